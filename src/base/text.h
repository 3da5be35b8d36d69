// Text helpers shared by the modules: UTF-8 validation and lossy conversion, trimming
// by the Unicode White_Space property, and the plain decimal form of floats.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

bool is_valid_utf8(std::string_view bytes);

// Every maximal invalid sequence becomes U+FFFD, as one replacement per maximal subpart.
std::string lossy_utf8(std::string_view bytes);

// The path as text, invalid UTF-8 replaced.
std::string path_display(const std::filesystem::path& path);

// Without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

// Shortest decimal that reads back as the same value, never with an exponent and
// without a fraction when whole ("0.5", "1", "inf", "-inf", "NaN").
std::string float_text(float value);
std::string float_text(double value);

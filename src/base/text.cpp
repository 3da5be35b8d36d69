/*
 * Walks UTF-8 one sequence at a time: utf8_sequence gives the length of each valid sequence, or
 * the negated length of an invalid prefix, and validation, lossy conversion and both ends of
 * trimming step by it. Trimming decodes each whole sequence and tests it against a fixed
 * White_Space list. Float text comes from to_chars in fixed form.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at the start of s, or the length of the maximal
// prefix of a valid sequence (at least 1) negated when it is invalid.
int utf8_sequence(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    int need;
    // These are the bounds for the second byte: E0 and F0 exclude overlong forms, ED excludes
    // surrogates and F4 excludes code points past U+10FFFF; later bytes take 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and a lone continuation byte start no sequence, so that one byte is
        // invalid.
        return -1;
    }
    for (int i = 1; i <= need; ++i) {
        // A sequence cut short by the end counts the bytes it had as invalid: E2 82 alone gives
        // -2.
        if (static_cast<size_t>(i) >= s.size()) return -i;
        const auto b = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
        if (b < lo || b > hi) return -i;
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

// Decodes the code point of a valid sequence of length len.
char32_t decode(std::string_view s, int len) {
    const auto b = [&](int i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[static_cast<size_t>(i)]));
    };
    switch (len) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

template <class F>
std::string shortest_fixed(F value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[512];
    // Without a precision, fixed to_chars gives the shortest digits that read back as the same
    // value.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<size_t>(n)));
            bytes.remove_prefix(static_cast<size_t>(n));
        } else {
            // Each maximal invalid prefix becomes one U+FFFD and is skipped whole: E2 82 41 gives
            // U+FFFD, then A.
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(static_cast<size_t>(-n));
        }
    }
    return out;
}

std::string path_display(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading: decode forward. Trailing: scan back over whole sequences.
    size_t begin = 0;
    while (begin < text.size()) {
        int n = utf8_sequence(text.substr(begin));
        // An invalid sequence ends leading trimming, as a character that is not white space does.
        if (n < 0 || !is_white_space(decode(text.substr(begin), n))) break;
        begin += static_cast<size_t>(n);
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        // Steps back over at most three continuation bytes to where the last sequence should
        // start.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        std::string_view tail = text.substr(start, end - start);
        int n = utf8_sequence(tail);
        // The tail must decode whole to white space; bytes that are invalid, or that belong to a
        // longer run, stop trimming there.
        if (n != static_cast<int>(tail.size()) || !is_white_space(decode(tail, n))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string float_text(float value) {
    return shortest_fixed(value);
}
std::string float_text(double value) {
    return shortest_fixed(value);
}

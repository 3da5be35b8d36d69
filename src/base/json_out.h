// The engine's JSON writer: nlohmann::ordered_json keeps declared key order,
// nlohmann::json sorts keys by bytes. Invalid UTF-8 in strings becomes U+FFFD.
#pragma once

#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

using OrderedJson = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

template <class J>
std::string json_compact(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class J>
std::string json_pretty(const J& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A 32-bit float as the double with the same shortest decimal form, so that 0.1f
// prints as 0.1 rather than 0.10000000149011612.
inline double json_f32(float value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    double out = value;
    std::from_chars(buf, res.ptr, out);
    return out;
}

// The engine's JSON writer: nlohmann::ordered_json keeps declared key order,
// nlohmann::json sorts keys by bytes. Invalid UTF-8 in strings becomes U+FFFD.
#pragma once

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

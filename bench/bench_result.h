// What a benchmark driver prints for bench/paired.py: one JSON object per run, with the
// timed seconds, a digest of what the run produced, and further figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_out.h"

// FNV-1a over every byte fed in: equal digests mean equal outputs, order included.
class Digest {
  public:
    Digest& add(std::string_view bytes) {
        for (unsigned char c : bytes) hash_ = (hash_ ^ c) * 0x100000001b3ull;
        return add_separator();
    }
    Digest& add(int64_t value) { return add(std::to_string(value)); }
    std::string hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash_));
        return text;
    }

  private:
    Digest& add_separator() {
        hash_ = (hash_ ^ 0xff) * 0x100000001b3ull;
        return *this;
    }
    uint64_t hash_ = 0xcbf29ce484222325ull;
};

// Prints {"seconds": ..., "values": ..., further figures...} on one line.
inline void print_run(double seconds, const std::string& values,
                      const std::vector<std::pair<std::string, double>>& figures = {}) {
    OrderedJson line;
    line["seconds"] = seconds;
    line["values"] = values;
    for (const auto& [name, value] : figures) line[name] = value;
    std::printf("%s\n", json_compact(line).c_str());
    std::fflush(stdout);
}

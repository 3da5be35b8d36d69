// Repetition handling for transcripts: how often one text recurs across segments, a
// filter that drops empty segments and overlong runs of one text, and the time-range
// label of the human-readable outputs. Texts compare by their trimmed form (Unicode
// White_Space removed at both ends), byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcribe/transcribe.h"

struct RepetitionStats {
    std::optional<std::string> most_repeated;  // absent when no trimmed text is non-empty
    size_t max_count = 0;
    size_t total = 0;           // every segment, empty ones included
    size_t distinct = 0;        // different non-empty trimmed texts
    double repeated_pct = 0.0;  // (max_count - 1) / total * 100, 0 unless a text recurs
};

// When several texts share the highest count, the first to reach it is reported.
RepetitionStats repetition_stats(std::span<const Segment> segments);

// The segments without empty texts and without the fourth and later segments of a run of
// one text; kept segments are copied whole, in order. Logs a warning when a run was cut.
std::vector<Segment> filter_repetitions(std::span<const Segment> segments);

// "[MM:SS.mmm -> MM:SS.mmm]" from centiseconds; each side switches to HH:MM:SS.mmm
// from one hour on.
std::string format_time_range(int64_t start, int64_t end);

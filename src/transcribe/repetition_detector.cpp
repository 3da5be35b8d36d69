/*
 * Counts and filters repeated segment texts and labels time ranges. Both scans trim each text and
 * skip empty ones, and they keep string_views into the segments, so those views are only valid
 * while the span's segments live. repetition_stats counts every text in a hash map.
 * filter_repetitions looks only at the previous non-empty text, so a run can continue across an
 * empty segment.
 */
#include "transcribe/repetition_detector.h"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"

namespace {

// Runs longer than this many repeats after the first segment are cut.
constexpr size_t kMaxRepeatsInRun = 2;

std::string format_time(int64_t centiseconds) {
    const int64_t ms = segment_time_ms(centiseconds);
    // 3599999 ms is the last moment below one hour. For example, 12345 centiseconds is 123450 ms,
    // giving "02:03.450", and 3600000 ms gives "01:00:00.000".
    if (ms <= 3599999) {
        return fmt::format("{:02}:{:02}.{:03}", ms / 60000, ms / 1000 % 60, ms % 1000);
    }
    return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

}  // namespace

RepetitionStats repetition_stats(std::span<const Segment> segments) {
    RepetitionStats stats;
    stats.total = segments.size();
    std::unordered_map<std::string_view, size_t> counts;
    std::string_view most;
    for (const Segment& segment : segments) {
        std::string_view text = trim_unicode_whitespace(segment.text);
        if (text.empty()) continue;
        size_t count = ++counts[text];
        if (count > stats.max_count) {
            stats.max_count = count;
            most = text;
        }
    }
    stats.distinct = counts.size();
    if (stats.max_count > 0) stats.most_repeated = std::string(most);
    // The total includes empty segments. For example, "a", "a", "b", "" gives a max_count of 2 and
    // a total of 4, so the figure is 1/4, which is 25%.
    if (stats.max_count >= 2) {
        stats.repeated_pct =
            static_cast<double>(stats.max_count - 1) / static_cast<double>(stats.total) * 100.0;
    }
    return stats;
}

std::vector<Segment> filter_repetitions(std::span<const Segment> segments) {
    std::vector<Segment> kept;
    kept.reserve(segments.size());
    std::optional<std::string_view> previous;
    size_t repeats = 0;
    size_t removed = 0;
    for (const Segment& segment : segments) {
        std::string_view text = trim_unicode_whitespace(segment.text);
        if (text.empty()) continue;
        if (previous == text) {
            // For five segments of "a", repeats goes 0, 1, 2, 3, 4, so the first three are kept
            // and two are removed.
            if (++repeats > kMaxRepeatsInRun) {
                ++removed;
                continue;
            }
        } else {
            previous = text;
            repeats = 0;
        }
        kept.push_back(segment);
    }
    if (removed > 0) {
        // The share is of every input segment, empty ones included.
        log_warn(log_targets::kRepetition, "Filtered {} repetitive segments ({:.1f}% of total)",
                 removed,
                 static_cast<double>(removed) / static_cast<double>(segments.size()) * 100.0);
    }
    return kept;
}

std::string format_time_range(int64_t start, int64_t end) {
    return fmt::format("[{} -> {}]", format_time(start), format_time(end));
}

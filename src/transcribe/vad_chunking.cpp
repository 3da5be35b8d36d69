#include "transcribe/vad_chunking.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include <whisper.h>

#include "base/finite_samples.h"
#include "base/library_guard.h"
#include "base/logging.h"
#include "base/sample_rate.h"
#include "base/saturate.h"
#include "base/text.h"
#include "transcribe/model_check.h"

namespace {

using log_targets::kTranscribe;
using Clock = std::chrono::steady_clock;

struct VadContextFree {
    void operator()(whisper_vad_context* context) const { whisper_vad_free(context); }
};
struct VadSegmentsFree {
    void operator()(whisper_vad_segments* segments) const { whisper_vad_free_segments(segments); }
};
using VadContext = std::unique_ptr<whisper_vad_context, VadContextFree>;
using VadSegments = std::unique_ptr<whisper_vad_segments, VadSegmentsFree>;

Report null_pointer(std::string message) {
    return Report(std::move(message)).cause("Whisper returned a null pointer.");
}

// Seconds to centiseconds in single precision, truncated toward zero and saturated.
int64_t chunk_shift_centiseconds(float seconds) {
    return saturating_i64(seconds * 100.0f);
}

// Lock order everywhere: the last percentage, then the callback. The caller's callback
// runs with both held, so its calls never overlap or come out of order.
void forward_percent(SharedLastPercent& last_percent, SharedCallback& callback, int32_t v) {
    std::lock_guard last_lock(last_percent.mutex);
    if (v <= last_percent.value) return;
    last_percent.value = v;
    std::lock_guard callback_lock(callback.mutex);
    if (callback.callback) callback.callback(v);
}

}  // namespace

// One thread. The detector computes one small graph per 512 samples, each of many nodes
// of microseconds, and the threads of a graph meet after every node: when waking a
// waiting thread is slow (a host that takes the CPUs of a virtual machine away, CPUs in
// deep idle states, busy neighbours, a short OpenMP spin of the user's) every node waits
// for it, and four threads took 10 to 70 times as long as one. One thread has no barrier
// to wait in, so its time does not depend on how waits end; on a quiet machine it takes
// up to about a third longer than four, a few tenths of a second per minute of audio.
whisper_vad_context_params vad_detector_context_params() {
    whisper_vad_context_params params = whisper_vad_default_context_params();
    params.n_threads = 1;
    params.use_gpu = false;
    params.gpu_device = 0;
    return params;
}

whisper_vad_params vad_detection_params() {
    whisper_vad_params params = whisper_vad_default_params();
    params.threshold = 0.5f;
    params.min_speech_duration_ms = 250;
    params.min_silence_duration_ms = 100;
    params.max_speech_duration_s = 600.0f;
    params.speech_pad_ms = 30;
    params.samples_overlap = 0.1f;
    return params;
}

std::vector<SpeechChunk> merge_vad_regions(std::span<const VadRegion> regions) {
    std::vector<SpeechChunk> chunks;
    for (const VadRegion& region : regions) {
        const float start = region.t0 / 100.0f;
        const float end = region.t1 / 100.0f;
        if (!chunks.empty()) {
            SpeechChunk& last = chunks.back();
            if (start - last.end <= kMaxChunkGapSeconds &&
                end - last.start <= kMaxChunkSpanSeconds) {
                last.end = end;
                continue;
            }
        }
        chunks.push_back({start, end});
    }
    return chunks;
}

void chunk_progress_callback(const ChunkProgressAggregator& aggregator, int32_t percent) {
    int32_t v = 0;
    if (aggregator.total_s > 0.0) {
        const double p = std::clamp(percent, 0, 100);
        v = clamped_percent((p / 100.0 * aggregator.chunk_len_s + aggregator.chunk_offset_s) /
                            aggregator.total_s * 100.0);
    }
    forward_percent(*aggregator.last_percent, *aggregator.callback, v);
}

void ChunkProgressAggregator::operator()(int32_t percent) const {
    chunk_progress_callback(*this, percent);
}

Result<VadGatedTranscription> vad_gated_transcribe(WhisperInstance& instance,
                                                   std::span<const float> samples,
                                                   const std::filesystem::path& model_path,
                                                   TranscribeOptions options) {
    const auto started = Clock::now();

    const std::string& path = model_path.native();
    if (!is_valid_utf8(path)) return Report("VAD model path is not valid UTF-8");
    if (path.find('\0') != std::string::npos) return Report("VAD model path contains null byte");

    if (Status checked = check_vad_model_file(model_path); !checked) {
        return std::move(checked).error().context("failed to load Silero VAD model");
    }
    auto loaded = library_call("failed to load Silero VAD model", [&] {
        return whisper_vad_init_from_file_with_params(path.c_str(), vad_detector_context_params());
    });
    if (!loaded) return std::move(loaded).error();
    VadContext detector(*loaded);
    if (!detector) return null_pointer("failed to load Silero VAD model");

    // whisper.cpp counts samples in an int; a longer buffer would wrap around.
    if (samples.size() > static_cast<size_t>(INT_MAX)) {
        return Report("failed to run VAD")
            .cause(fmt::format("Input sample buffer too long: {} samples, at most {} in one call.",
                               samples.size(), INT_MAX));
    }
    // The detector finds no speech in NaN and infinities, which would turn a damaged file
    // into an empty transcript; it gets the report the transcription would give.
    if (Status finite = check_finite_samples(samples); !finite) {
        return std::move(finite).error().context("failed to run whisper full");
    }
    const auto detection_started = Clock::now();
    auto detected = library_call("failed to run VAD", [&] {
        return whisper_vad_segments_from_samples(detector.get(), vad_detection_params(),
                                                 samples.data(), static_cast<int>(samples.size()));
    });
    if (!detected) return std::move(detected).error();
    VadSegments found(*detected);
    if (!found) return null_pointer("failed to run VAD");

    const int region_count = whisper_vad_segments_n_segments(found.get());
    std::vector<VadRegion> regions;
    regions.reserve(static_cast<size_t>(std::max(region_count, 0)));
    for (int i = 0; i < region_count; ++i) {
        regions.push_back({whisper_vad_segments_get_segment_t0(found.get(), i),
                           whisper_vad_segments_get_segment_t1(found.get(), i)});
    }
    found.reset();
    const uint64_t vad_time_ms = whole_milliseconds(Clock::now() - detection_started);

    log_info(kTranscribe, "VAD found {} speech regions in {}ms (of {:.1f}s of audio)", region_count,
             vad_time_ms, samples_to_seconds(samples.size()));
    if (region_count <= 0) {
        log_warn(kTranscribe, "VAD detected no speech in the audio");
        return VadGatedTranscription{TranscriptionResult{}, vad_time_ms};
    }

    const std::vector<SpeechChunk> chunks = merge_vad_regions(regions);
    regions = {};
    log_info(kTranscribe, "Merged {} VAD regions into {} chunks (target {}s, max gap {}s)",
             region_count, chunks.size(), float_text(kMaxChunkSpanSeconds),
             float_text(kMaxChunkGapSeconds));

    std::vector<double> chunk_len_s;
    std::vector<double> chunk_offset_s;
    double total_s = 0.0;
    for (const SpeechChunk& chunk : chunks) {
        const double len = static_cast<double>(chunk.end) - static_cast<double>(chunk.start);
        chunk_offset_s.push_back(total_s);
        chunk_len_s.push_back(len);
        total_s += len;
    }

    auto last_percent = std::make_shared<SharedLastPercent>();
    auto callback = std::make_shared<SharedCallback>();
    callback->callback = std::exchange(options.progress_callback, nullptr);

    VadGatedTranscription out{TranscriptionResult{}, vad_time_ms};
    TranscriptionResult& result = out.transcription;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const SpeechChunk& chunk = chunks[i];
        const size_t first =
            saturating_size(std::floor(static_cast<double>(chunk.start) * kEngineSampleRate));
        const size_t last =
            std::min(saturating_size(std::ceil(static_cast<double>(chunk.end) * kEngineSampleRate)),
                     samples.size());
        if (last <= first) continue;

        TranscribeOptions chunk_options = options;
        {
            std::lock_guard lock(callback->mutex);
            if (callback->callback) {
                chunk_options.progress_callback = ChunkProgressAggregator{
                    last_percent, callback, chunk_offset_s[i], chunk_len_s[i], total_s};
            }
        }

        auto transcribed =
            transcribe_samples(instance, samples.subspan(first, last - first), chunk_options);
        if (!transcribed) {
            return std::move(transcribed.error())
                .context(fmt::format("transcribe failed on merged chunk {}", i));
        }

        const int64_t shift = chunk_shift_centiseconds(chunk.start);
        for (Segment& segment : transcribed->segments) {
            segment.start += shift;
            segment.end += shift;
            result.segments.push_back(std::move(segment));
        }
        result.processing_time_ms += transcribed->processing_time_ms;
        result.gpu_used = result.gpu_used || transcribed->gpu_used;
        if (!result.language) result.language = std::move(transcribed->language);

        const int32_t v =
            total_s > 0.0 ? clamped_percent((chunk_len_s[i] + chunk_offset_s[i]) / total_s * 100.0)
                          : 0;
        forward_percent(*last_percent, *callback, v);
    }

    log_info(kTranscribe,
             "VAD-gated transcribe done: {} VAD regions → {} merged chunks → {} segments, {}ms "
             "whisper-inference, {}ms wall",
             region_count, chunks.size(), result.segments.size(), result.processing_time_ms,
             whole_milliseconds(Clock::now() - started));
    return out;
}

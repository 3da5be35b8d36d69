// Voice-activity-gated transcription (part of the transcribe module): whisper.cpp's
// Silero detector finds the speech regions of a whole recording, the regions are
// merged into chunks, and each chunk is transcribed on its own in one decoding state,
// with its segment times shifted back to file time and its progress folded into one
// percentage over all speech. Everything runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/report.h"
#include "transcribe/transcribe.h"

struct whisper_vad_context_params;
struct whisper_vad_params;

// One speech region as the detector reports it, in centiseconds.
struct VadRegion {
    float t0 = 0.0f;
    float t1 = 0.0f;
};

// Merged speech, in seconds of file time.
struct SpeechChunk {
    float start = 0.0f;
    float end = 0.0f;
};

// A region joins the previous chunk when the silence between them is at most this
// long and the chunk then spans at most kMaxChunkSpanSeconds.
inline constexpr float kMaxChunkGapSeconds = 30.0f;
inline constexpr float kMaxChunkSpanSeconds = 3600.0f;

// The detector's context: on the CPU, on the calling thread alone.
whisper_vad_context_params vad_detector_context_params();

// The detector's settings, with which it finds the regions of a whole recording.
whisper_vad_params vad_detection_params();

// Regions in detector order to chunks, in single precision (a NaN comparison is false,
// so a NaN region opens a chunk of its own).
std::vector<SpeechChunk> merge_vad_regions(std::span<const VadRegion> regions);

// The last overall percentage forwarded (-1 before the first). Written by every chunk's
// aggregator and by the driver's end-of-chunk report; always locked before the callback.
struct SharedLastPercent {
    std::mutex mutex;
    int32_t value = -1;
};

// The caller's progress callback, moved out of its options for the whole run.
struct SharedCallback {
    std::mutex mutex;
    ProgressCallback callback;
};

// The progress callback of one chunk: maps the chunk's own percentage onto the speech
// of the whole run. Owned by the chunk's options.
struct ChunkProgressAggregator {
    std::shared_ptr<SharedLastPercent> last_percent;
    std::shared_ptr<SharedCallback> callback;
    double chunk_offset_s = 0.0;  // speech before this chunk
    double chunk_len_s = 0.0;
    double total_s = 0.0;  // all speech of the run

    void operator()(int32_t percent) const;
};

// Forwards the overall percentage for `percent` of the aggregator's chunk when it
// exceeds the last one forwarded, so the caller sees strictly rising values in 0..100.
void chunk_progress_callback(const ChunkProgressAggregator& aggregator, int32_t percent);

struct VadGatedTranscription {
    TranscriptionResult transcription;  // all chunks' segments in file time
    uint64_t vad_time_ms = 0;           // the detection alone
};

// Transcribes the speech of `samples` chunk by chunk in `instance`. The progress
// callback of `options` receives overall percentages; every other field applies to each
// chunk. Audio without speech gives an empty transcription, not an error.
Result<VadGatedTranscription> vad_gated_transcribe(WhisperInstance& instance,
                                                   std::span<const float> samples,
                                                   const std::filesystem::path& model_path,
                                                   TranscribeOptions options);

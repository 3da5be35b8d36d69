// Whisper models and transcription: loads a GGML model into one whisper.cpp context on
// the GPU (ggml's Vulkan backend) or the CPU, creates the decoding state a run works
// in, and turns a range of 16 kHz mono samples into timed segments.
//
// Life cycle of a transcribing mode: load_model once, create_instance once, then any
// number of transcribe_samples calls on that instance, one at a time. Everything runs
// on the calling thread; whisper.cpp starts worker threads of its own inside its calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/report.h"
#include "transcribe/gpu_mode.h"

struct whisper_context;
struct whisper_state;
struct whisper_context_params;
struct whisper_full_params;

// The GPU backend this engine is built with; named in log lines whatever the mode.
inline constexpr std::string_view kCompiledGpuBackend = "vulkan";

// Shared handle of one loaded whisper.cpp context. Copies share it (the count is
// atomic); the context is freed when the last copy, model or instance, is released.
struct WhisperModel {
    std::shared_ptr<whisper_context> context;
};

struct WhisperStateFree {
    void operator()(whisper_state* state) const;
};

// One model reference with one decoding state, reused for consecutive transcriptions.
// Member order matters: the state is freed before the model reference is dropped.
struct WhisperInstance {
    WhisperModel model;
    std::unique_ptr<whisper_state, WhisperStateFree> state;
};

// The context parameters a mode hands to whisper.cpp: the GPU only unless ForceCpu,
// the device index only with ForceGpu, flash attention and DTW timestamps off.
whisper_context_params model_context_params(GpuMode mode);

// Loads the model at `path`. Returns the model and the load time in whole milliseconds.
Result<std::pair<WhisperModel, uint64_t>> load_model(const std::filesystem::path& path,
                                                     GpuMode mode);

// A new decoding state on the model's context, holding a further model reference.
Result<WhisperInstance> create_instance(const WhisperModel& model);

// Refuses a language whisper.cpp does not know (it would decode with a made-up language
// prompt instead of failing). Absent and exactly "auto" mean detection and pass, as does
// any code or English name in whisper.cpp's list. Called before the model is loaded.
Status check_language(const std::optional<std::string>& language);

// Receives percentages (0 to 100) of the range being transcribed, from inside the
// whisper.cpp call.
using ProgressCallback = std::function<void(int32_t percent)>;

// Settings of one transcribe_samples call. The defaults are what every mode uses;
// language, threads and translate come from the command line.
struct TranscribeOptions {
    std::optional<std::string> language;  // absent or exactly "auto": detect
    std::optional<std::string> initial_prompt;
    std::optional<int32_t> threads;      // absent: whisper.cpp's default
    std::optional<float> temperature;    // absent: whisper.cpp's default
    ProgressCallback progress_callback;  // empty: no progress; taken by the call
    int32_t beam_size = 5;               // below 1 acts as 1
    float entropy_thold = 2.8f;
    int32_t n_max_text_ctx = 128;
    bool translate = false;
    bool use_beam_search = true;
    bool no_context = true;
};

// The options every transcribing mode starts from: the command line's language, thread
// count and translate flag, everything else at the defaults above.
inline TranscribeOptions transcribe_options(std::optional<std::string> language,
                                            std::optional<int32_t> threads, bool translate) {
    TranscribeOptions options;
    options.language = std::move(language);
    options.threads = threads;
    options.translate = translate;
    return options;
}

struct Segment {
    std::string text;  // as whisper.cpp produced it (untrimmed), invalid UTF-8 replaced
    std::optional<int32_t> speaker_id;
    int64_t start = 0;  // centiseconds from the first sample of the range
    int64_t end = 0;
};

// A segment time in milliseconds, as the outputs show it. The multiply wraps: no
// overflow trap for absurd inputs, exact for every real one.
inline int64_t segment_time_ms(int64_t centiseconds) {
    return static_cast<int64_t>(static_cast<uint64_t>(centiseconds) * 10u);
}

struct TranscriptionResult {
    std::vector<Segment> segments;
    uint64_t processing_time_ms = 0;
    bool gpu_used = false;                // processing took less than half the audio's duration
    std::optional<std::string> language;  // requested, else detected
};

// Runs one full transcription of `samples` in `instance`. Takes the progress callback
// out of `options` (it is empty afterwards); every other field is left as it was.
// A failure leaves the instance usable for the next call.
Result<TranscriptionResult> transcribe_samples(WhisperInstance& instance,
                                               std::span<const float> samples,
                                               TranscribeOptions& options);

// The whisper.cpp parameters transcribe_samples decodes with, without its progress
// callback. Their texts point into `options`, which must outlive them.
whisper_full_params transcribe_params(const TranscribeOptions& options);

// Percentage of a range of `total_seconds` reached by a segment ending at `end`
// centiseconds: 0 for an empty (or NaN) range, clamped to 0..100.
int32_t progress_percent(int64_t end, double total_seconds);

// Language code of a whisper.cpp language id (0 "en" to 98 "su"); none outside.
std::optional<std::string_view> language_code(int id);

// Whole milliseconds of an elapsed time, truncated; 0 when the clock went backwards.
uint64_t whole_milliseconds(std::chrono::steady_clock::duration elapsed);

/*
 * Loads a Whisper model after the structural check in model_check, wraps the context in a shared
 * handle and makes one decoding state per instance. transcribe_samples turns the options into
 * whisper_full_params through transcribe_params. It refuses inputs that whisper.cpp would
 * mishandle and installs callbacks whose user data live on its own stack for the call. It then
 * runs whisper_full_with_state on the instance's context and state and copies the segments and
 * language out of that state.
 */
#include "transcribe/transcribe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <fstream>

#include <whisper.h>

#include "base/console.h"
#include "base/finite_samples.h"
#include "base/library_guard.h"
#include "base/logging.h"
#include "base/sample_rate.h"
#include "base/saturate.h"
#include "base/text.h"
#include "base/thread_probe.h"
#include "transcribe/graph_threads.h"
#include "transcribe/model_check.h"

namespace {

using log_targets::kTranscribe;
using Clock = std::chrono::steady_clock;

// whisper.cpp's language ids 0 to 98; its own list has one more (99, "yue").
constexpr std::array<std::string_view, 99> kLanguageCodes = {
    "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
    "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
    "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
    "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
    "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su",
};

// Handed to whisper.cpp as dtw_mem_size by model_context_params: 128 MiB, which is 134217728
// bytes.
constexpr size_t kDtwMemSize = size_t{128} * 1024 * 1024;

Report wrap_state_error() {
    return Report("Failed to create whisper state")
        .cause("Failed to create a new whisper context.");
}

Report whisper_full_error(std::string cause) {
    return Report("failed to run whisper full").cause(std::move(cause));
}

// Any code other than -1, 7 or 8 falls to the generic text, which carries the number.
std::string whisper_full_cause(int code) {
    switch (code) {
        case -1:
            return "Failed to calculate the spectrogram for some reason.";
        case 7:
            return "Failed to run the encoder.";
        case 8:
            return "Failed to run the decoder.";
        default:
            return fmt::format(
                "Generic whisper error. Varies depending on the function. Error code: {}", code);
    }
}

// What the new-segment callback of one transcribe_samples call works with.
struct SegmentProgress {
    ProgressCallback callback;
    double total_seconds;
};

// `end` is in centiseconds; progress_percent converts it against the range's length.
void segment_progress_callback(const SegmentProgress& progress, int64_t end) {
    progress.callback(progress_percent(end, progress.total_seconds));
}

// whisper.cpp calls this from inside whisper_full_with_state after appending n_new
// segments; only those are forwarded. noexcept: an exception must not unwind through C.
void new_segment_trampoline(whisper_context*, whisper_state* state, int n_new,
                            void* user_data) noexcept {
    const auto& progress = *static_cast<const SegmentProgress*>(user_data);
    const int n = whisper_full_n_segments_from_state(state);
    // Only the last n_new segments are new. For example, with n of 10 and n_new of 3, it reports
    // 7, 8 and 9. The max keeps the start at 0 if n_new ever exceeds n.
    for (int i = std::max(0, n - n_new); i < n; ++i) {
        segment_progress_callback(progress, whisper_full_get_segment_t1_from_state(state, i));
    }
}

// whisper.cpp asks before each graph of a call that has no thread count of its own.
int graph_threads_trampoline(whisper_graph_kind kind, int, void* user_data) noexcept {
    auto& threads = *static_cast<GraphThreads*>(user_data);
    // The count comes from next_graph_threads, fed with the shared GraphThreads and a fresh read
    // of its thread clocks.
    return next_graph_threads(
        threads, kind == WHISPER_GRAPH_ENCODER ? GraphKind::Encoder : GraphKind::Decoder,
        read_thread_clocks(threads));
}

// A limit from /proc/sys, or none when it cannot be read.
std::optional<int64_t> kernel_limit(const char* path) {
    std::ifstream file(path);
    int64_t value = 0;
    // A missing file or a non-numeric content yields no limit, and the check for that limit is
    // then skipped.
    if (file >> value) return value;
    return std::nullopt;
}

// whisper.cpp starts threads - 1 workers for the spectrogram and cannot unwind a failed
// start (the workers already started are still joinable, which ends the process).
// Holding as many threads alive at once first turns a count the system cannot start
// into a report. Counts beyond the kernel's process-wide limits (every thread is a task
// and needs a stack mapping) are refused without trying.
std::optional<std::string> thread_start_failure(int32_t threads) {
    for (const auto& [path, name] :
         {std::pair{"/proc/sys/kernel/threads-max", "kernel.threads-max"},
          std::pair{"/proc/sys/vm/max_map_count", "vm.max_map_count"}}) {
        // For example, 70000 threads against a threads-max of 63000 is refused before any thread
        // starts.
        if (auto limit = kernel_limit(path); limit && threads > *limit) {
            return fmt::format("Cannot start {} threads: the system limit {} is {}", threads, name,
                               *limit);
        }
    }
    // The probe starts the threads and holds them together; an error of 0 means all of them
    // started.
    const ThreadProbe probe = probe_threads(static_cast<unsigned>(threads));
    if (probe.error == 0) return std::nullopt;
    return fmt::format("Cannot start {} threads: {} (started {})", threads,
                       system_error_text(probe.error), probe.threads);
}

}  // namespace

void WhisperStateFree::operator()(whisper_state* state) const {
    whisper_free_state(state);
}

uint64_t whole_milliseconds(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // A negative duration becomes 0 rather than wrapping to a huge unsigned value.
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

whisper_context_params model_context_params(GpuMode mode) {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = mode.kind != GpuMode::Kind::ForceCpu;
    params.flash_attn = false;
    // In Auto mode the device stays 0, so only ForceGpu picks a device.
    params.gpu_device = mode.kind == GpuMode::Kind::ForceGpu ? mode.device : 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = {0, nullptr};
    params.dtw_mem_size = kDtwMemSize;
    return params;
}

Result<std::pair<WhisperModel, uint64_t>> load_model(const std::filesystem::path& path,
                                                     GpuMode mode) {
    // Taken before the existence check, so the reported load time includes the checks as well as
    // whisper.cpp's load.
    const auto started = Clock::now();
    const std::string& text = path.native();

    // A path holding a NUL names no file, so it fails here like any missing one.
    struct stat metadata {};
    // c_str() would stop at the first NUL and stat a shorter, different path, so the NUL test must
    // come first.
    if (text.find('\0') != std::string::npos || ::stat(text.c_str(), &metadata) != 0) {
        return Report(fmt::format("Model file does not exist: {}", path_display(path)));
    }

    log_info(kTranscribe, "Compiled GPU backend: {}", kCompiledGpuBackend);
    switch (mode.kind) {
        case GpuMode::Kind::Auto:
            log_info(kTranscribe, "GPU mode: Auto (will use {} if available)", kCompiledGpuBackend);
            break;
        case GpuMode::Kind::ForceGpu:
            log_info(kTranscribe, "GPU mode: Forced {} (device {})", kCompiledGpuBackend,
                     mode.device);
            break;
        case GpuMode::Kind::ForceCpu:
            log_info(kTranscribe, "GPU mode: CPU only (compiled backend {} disabled)",
                     kCompiledGpuBackend);
            break;
    }

    if (!is_valid_utf8(text)) return Report("Invalid model path encoding");
    log_info(kTranscribe, "Loading model: {}", text);

    // Runs before whisper.cpp sees the file, since whisper.cpp trusts the counts and lengths
    // inside it.
    if (Status checked = check_whisper_model_file(path); !checked) {
        return std::move(checked).error().context("Failed to load whisper model");
    }
    auto loaded = library_call("Failed to load whisper model", [&] {
        return whisper_init_from_file_with_params_no_state(text.c_str(),
                                                           model_context_params(mode));
    });
    // Failure can come two ways: library_call reports an error, or whisper.cpp returns a null
    // context.
    if (!loaded) return std::move(loaded).error();
    whisper_context* context = *loaded;
    if (context == nullptr) {
        return Report("Failed to load whisper model")
            .cause("Failed to create a new whisper context.");
    }
    // The deleter whisper_free runs when the last copy of the handle, in the model or in any
    // instance, is dropped.
    WhisperModel model{std::shared_ptr<whisper_context>(context, whisper_free)};

    const uint64_t load_ms = whole_milliseconds(Clock::now() - started);
    log_info(kTranscribe, "Model loaded in {}ms", load_ms);
    return std::pair{std::move(model), load_ms};
}

Result<WhisperInstance> create_instance(const WhisperModel& model) {
    auto created = library_call("Failed to create whisper state",
                                [&] { return whisper_init_state(model.context.get()); });
    if (!created) return std::move(created).error();
    whisper_state* state = *created;
    if (state == nullptr) return wrap_state_error();
    // The instance holds a copy of the model handle, so the context outlives this state.
    return WhisperInstance{model, std::unique_ptr<whisper_state, WhisperStateFree>(state)};
}

Status check_language(const std::optional<std::string>& language) {
    // whisper_lang_id gives a negative id for a name it does not know.
    if (!language || *language == "auto" || whisper_lang_id(language->c_str()) >= 0) return {};
    return Report(fmt::format("Unknown language: {}", lossy_utf8(*language)));
}

std::optional<std::string_view> language_code(int id) {
    // Ids outside 0..98 give no code, including 99, which whisper.cpp knows.
    if (id < 0 || id >= static_cast<int>(kLanguageCodes.size())) return std::nullopt;
    return kLanguageCodes[static_cast<size_t>(id)];
}

int32_t progress_percent(int64_t end, double total_seconds) {
    // The negated test also catches NaN, zero and negative totals. For example, an end of 3000
    // centiseconds is 30 s, which for a 120 s range gives 25.
    if (!(total_seconds > 0.0)) return 0;
    return clamped_percent((static_cast<double>(end) / 100.0) / total_seconds * 100.0);
}

whisper_full_params transcribe_params(const TranscribeOptions& options) {
    const bool detect = !options.language || *options.language == "auto";
    whisper_full_params params = whisper_full_default_params(
        options.use_beam_search ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
    if (options.use_beam_search) {
        // A beam size of 0 or below becomes 1.
        params.beam_search.beam_size = std::max(options.beam_size, 1);
        params.beam_search.patience = 1.0f;
    } else {
        params.greedy.best_of = 1;
    }
    // The pointer refers to the options' string, which is why the options must outlive the params.
    params.language = detect ? "auto" : options.language->c_str();
    params.translate = options.translate;
    // When absent, whisper.cpp's default n_threads stays, and transcribe_samples later uses it as
    // the start of the per-graph counts.
    if (options.threads) params.n_threads = *options.threads;
    if (options.temperature) params.temperature = *options.temperature;
    params.initial_prompt = options.initial_prompt ? options.initial_prompt->c_str() : nullptr;
    params.n_max_text_ctx = options.n_max_text_ctx;
    params.no_context = options.no_context;
    params.entropy_thold = options.entropy_thold;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // Token timestamps stay on even though DTW timestamps are off in the context.
    params.token_timestamps = true;
    return params;
}

Result<TranscriptionResult> transcribe_samples(WhisperInstance& instance,
                                               std::span<const float> samples,
                                               TranscribeOptions& options) {
    const auto started = Clock::now();

    if (options.use_beam_search) {
        log_info(kTranscribe, "Using BeamSearch sampling (beam_size={})", options.beam_size);
    } else {
        log_info(kTranscribe, "Using Greedy sampling");
    }
    std::optional<std::string> requested;
    if (!options.language || *options.language == "auto") {
        log_info(kTranscribe, "Language: auto-detection (multilingual)");
    } else {
        log_info(kTranscribe, "Language set to: {}", *options.language);
        // Copied here so that a requested language is reported as given, not replaced by the id
        // whisper.cpp reads back.
        requested = *options.language;
    }
    whisper_full_params params = transcribe_params(options);
    log_info(kTranscribe, "Anti-hallucination: entropy_thold={}, n_max_text_ctx={}, no_context={}",
             float_text(options.entropy_thold), options.n_max_text_ctx, options.no_context);

    // Lives until the call returns; whisper.cpp only calls back from inside whisper_full.
    std::optional<SegmentProgress> progress;
    if (options.progress_callback) {
        // The callback is taken out of the options even when one of the checks below then returns
        // early. The range length is the sample count divided by the engine rate.
        progress.emplace(std::exchange(options.progress_callback, nullptr),
                         static_cast<double>(samples.size()) / kEngineSampleRate);
        params.new_segment_callback = new_segment_trampoline;
        // Points at the optional's value on this stack frame, which stays valid because
        // whisper.cpp calls back only inside the call below.
        params.new_segment_callback_user_data = &*progress;
    }

    log_info(kTranscribe, "Starting transcription...");
    // An empty buffer is refused here, before any work is handed to whisper.cpp.
    if (samples.empty()) return whisper_full_error("Input sample buffer was empty.");
    // whisper.cpp counts samples in an int; a longer range would be silently cut short.
    if (samples.size() > static_cast<size_t>(INT_MAX)) {
        return whisper_full_error(
            fmt::format("Input sample buffer too long: {} samples, at most {} in one call.",
                        samples.size(), INT_MAX));
    }
    // whisper.cpp sizes its worker list from the count and throws on anything below 1.
    if (options.threads && *options.threads < 1) {
        return whisper_full_error(
            fmt::format("Thread count was {}; at least 1 is needed.", *options.threads));
    }
    // whisper.cpp takes NaN and infinities as audio and spends long on garbage for them.
    if (Status finite = check_finite_samples(samples); !finite) {
        return std::move(finite).error().context("failed to run whisper full");
    }
    // Lives until the call returns, like the progress above.
    std::optional<GraphThreads> graph_threads;
    // An explicit count is checked by actually starting that many threads; without one, the
    // GraphThreads callback chooses a count per graph, starting from params.n_threads.
    if (options.threads) {
        if (auto failure = thread_start_failure(*options.threads)) {
            return whisper_full_error(std::move(*failure));
        }
    } else {
        graph_threads = read_graph_threads(params.n_threads);
        params.graph_threads_callback = graph_threads_trampoline;
        params.graph_threads_callback_user_data = &*graph_threads;
    }
    whisper_context* context = instance.model.context.get();
    whisper_state* state = instance.state.get();
    auto decoded = library_call("failed to run whisper full", [&] {
        return whisper_full_with_state(context, state, params, samples.data(),
                                       static_cast<int>(samples.size()));
    });
    if (!decoded) return std::move(decoded).error();
    // A zero return is success; any other value is mapped to a cause text.
    if (*decoded != 0) return whisper_full_error(whisper_full_cause(*decoded));

    const int count = whisper_full_n_segments_from_state(state);
    const int lang_id = whisper_full_lang_id_from_state(state);
    if (const char* code = whisper_lang_str(lang_id)) {
        err("[Zorvanthel] Detected Language: {} (ID: {})\n", code, lang_id);
    }

    TranscriptionResult result;
    result.processing_time_ms = whole_milliseconds(Clock::now() - started);
    log_info(kTranscribe, "Found {} segments", count);

    // A negative count reserves nothing instead of converting to a huge size.
    result.segments.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        // The count is read again for each index before fetching, so no index past the state's
        // current segments is requested.
        if (i >= whisper_full_n_segments_from_state(state)) {
            return Report(fmt::format("segment index {} out of bounds", i));
        }
        const char* text = whisper_full_get_segment_text_from_state(state, i);
        if (text == nullptr) {
            return Report("Failed to get segment text").cause("Whisper returned a null pointer.");
        }
        // Invalid UTF-8 is replaced, no speaker is set, and t0 and t1 stay in whisper.cpp's
        // centiseconds.
        result.segments.push_back(Segment{lossy_utf8(text), std::nullopt,
                                          whisper_full_get_segment_t0_from_state(state, i),
                                          whisper_full_get_segment_t1_from_state(state, i)});
    }

    if (requested) {
        result.language = std::move(requested);
    } else if (auto code = language_code(whisper_full_lang_id_from_state(state))) {
        result.language = std::string(*code);
    }
    if (result.language) log_info(kTranscribe, "Detected language: {}", *result.language);

    result.gpu_used = result.processing_time_ms < samples.size() / 8;
    if (!result.gpu_used) {
        log_warn(kTranscribe,
                 "GPU backend '{}' compiled but inference was slow ({}ms for {} samples). GPU may "
                 "not be available or working correctly.",
                 kCompiledGpuBackend, result.processing_time_ms, samples.size());
    }
    return result;
}

/*
 * Turns 16 kHz float samples into speaker turns by driving sherpa-onnx's offline diarizer through
 * its C API, and maps those turns onto transcript segments. check_diarization_models validates
 * both model files once and keeps the segmentation framing in a DiarizationModels. The private
 * diarize then refuses unusable input and fills a C config struct whose string pointers borrow
 * from the models and the provider string. It creates the diarizer, runs it with an optional
 * progress callback, and copies the sorted turns into owned milliseconds. Those turns are checked
 * against the audio length before they are returned. assign_speakers and renumber_speakers then
 * label transcript segments with those turns and compact the labels to 0..n-1.
 */
#include "diarize/diarize.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <source_location>
#include <utility>

#include <fmt/format.h>

#include "base/console.h"
#include "base/finite_samples.h"
#include "base/library_guard.h"
#include "base/sample_rate.h"
#include "base/saturate.h"
#include "base/text.h"
#include "diarize/diarization_model_check.h"
#include "diarize/sherpa_api.h"

namespace {

// The library's "number of speakers unknown": cluster by the threshold.
constexpr int32_t kThresholdClustering = -1;

// Each deleter hands its pointer to the library's matching destroy function, so the unique_ptr
// aliases below free every library object on every early return.
struct DiarizerFree {
    void operator()(const SherpaOnnxOfflineSpeakerDiarization* sd) const {
        SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
    }
};
struct ResultFree {
    void operator()(const SherpaOnnxOfflineSpeakerDiarizationResult* r) const {
        SherpaOnnxOfflineSpeakerDiarizationDestroyResult(r);
    }
};
struct SegmentsFree {
    void operator()(const SherpaOnnxOfflineSpeakerDiarizationSegment* s) const {
        SherpaOnnxOfflineSpeakerDiarizationDestroySegment(s);
    }
};

using Diarizer = std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, DiarizerFree>;
using RawResult = std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationResult, ResultFree>;
using RawSegments = std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationSegment, SegmentsFree>;

// The defaulted source_location records the caller, so each report points at the return that
// failed rather than at this helper.
Report create_failed(std::source_location location = std::source_location::current()) {
    return Report("Failed to create diarizer", location)
        .cause("Failed to initialize offline speaker diarization");
}

// Any path that stat can describe counts, a directory included; only a failing stat (missing file,
// unreadable parent) makes it false.
bool file_exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// noexcept: an exception must not unwind through the library's C frames.
int32_t forward_progress(int32_t processed, int32_t total, void* arg) noexcept {
    // arg is always the address of the std::function inside diarize's `progress` optional, which
    // outlives the library call. If the callback throws, noexcept turns the exception into
    // std::terminate instead of unwinding.
    return (*static_cast<DiarizationProgressCallback*>(arg))(processed, total);
}

// Shared by three cases: the library returned no result, the result holds zero segments, or the
// sorted array came back null.
Report no_segments(std::source_location location = std::source_location::current()) {
    return Report("Diarization failed", location).cause("No segments found or invalid pointer.");
}

// The latest end a turn can have. The library times frame j at j * shift + size / 2 (a
// window's frames placed to the nearest frame of the file), so a turn whose last frame
// still hears the audio ends up to half a field and two shifts after the last sample.
// Times come in single precision, whose rounding grows with the length of the audio.
int64_t latest_turn_end_ms(size_t samples, const SegmentationFraming& framing) {
    // Worked example, if kEngineSampleRate is 16000: 16000 samples, field size 1000 and shift 300
    // give past = 500 + 600 = 1100. end_ms is then the ceiling of 17100 * 1000 / 16000, which is
    // 1069.
    const int64_t past = framing.receptive_field_size / 2 + 2 * framing.receptive_field_shift;
    const int64_t end_ms =
        ((static_cast<int64_t>(samples) + past) * 1000 + kEngineSampleRate - 1) / kEngineSampleRate;
    // The slack is 1 ms for every 2^20 ms of audio, for single-precision rounding, plus 1 ms. In
    // the example above this gives 1069 + 0 + 1 = 1070.
    return end_ms + end_ms / (1 << 20) + 1;
}

// A turn outside the audio comes from a model whose output does not fit its metadata,
// or one that hears speech in the silence that pads a short file to a whole window.
Status check_turns_inside(const std::vector<DiarizationSegment>& turns, size_t samples,
                          const SegmentationFraming& framing,
                          std::source_location location = std::source_location::current()) {
    const int64_t latest = latest_turn_end_ms(samples, framing);
    for (const auto& turn : turns) {
        // A turn passes only if it starts at or after 0, does not end before it starts, and ends
        // no later than the bound. The first turn that fails stops the loop.
        if (turn.start_ms >= 0 && turn.start_ms <= turn.end_ms && turn.end_ms <= latest) continue;
        // The message shows the audio's true length, floored to whole ms, not the padded bound
        // used by the test.
        return Report("Diarization failed", location)
            .cause(fmt::format(
                "the diarizer returned a turn from {} ms to {} ms, outside the audio (0 to {} ms)",
                turn.start_ms, turn.end_ms,
                static_cast<int64_t>(samples) * 1000 / kEngineSampleRate));
    }
    return {};
}

// Counts distinct labels by sorting and deduplicating a copy. For example, labels {2, 0, 2, 1}
// leave {0, 1, 2}, which gives 3. Empty input gives 0.
int32_t count_distinct_speakers(const std::vector<DiarizationSegment>& segments) {
    std::vector<int32_t> labels;
    labels.reserve(segments.size());
    for (const auto& s : segments) labels.push_back(s.speaker);
    std::sort(labels.begin(), labels.end());
    return static_cast<int32_t>(std::unique(labels.begin(), labels.end()) - labels.begin());
}

}  // namespace

int64_t seconds_to_ms(float seconds) {
    // The product is formed in float before saturating_i64, so large times carry float rounding,
    // e.g. 1.001f does not give exactly 1001.
    return saturating_i64(seconds * 1000.0f);
}

int32_t diarization_percent(int32_t processed, int32_t total) {
    // A zero or negative total gives 0 instead of dividing by zero. For example, 3 of 7 gives 300
    // / 7 = 42.
    if (total <= 0) return 0;
    // Widened so that a huge chunk count cannot overflow the product.
    return static_cast<int32_t>(static_cast<int64_t>(processed) * 100 / total);
}

Status check_diarization_provider(std::string_view provider) {
    // A ':' anywhere refuses the provider; an empty string has none and passes.
    if (provider.find(':') == std::string_view::npos) return {};
    return Report("Failed to create diarizer")
        .cause(fmt::format("Provider \"{}\" names a configuration file after its ':'; only a "
                           "provider name is taken",
                           provider));
}

Result<DiarizationModels> check_diarization_models(const std::filesystem::path& segment_model,
                                                   const std::filesystem::path& embedding_model) {
    // Existence is tested before encoding, so a missing file is reported by name even when its
    // path is not UTF-8.
    if (!file_exists(segment_model)) {
        return Report(fmt::format("Segmentation model not found: {}", path_display(segment_model)));
    }
    if (!file_exists(embedding_model)) {
        return Report(fmt::format("Embedding model not found: {}", path_display(embedding_model)));
    }
    if (!is_valid_utf8(segment_model.native())) {
        return Report("segment model path is not valid UTF-8");
    }
    if (!is_valid_utf8(embedding_model.native())) {
        return Report("embedding model path is not valid UTF-8");
    }
    // sherpa-onnx ends the process, or crashes later, on a model unfit for its role.
    Result<SegmentationFraming> framing = check_segmentation_model(segment_model);
    // The segmentation model is checked first, and its framing is kept for check_turns_inside; the
    // embedding model is checked only if that succeeds.
    if (!framing) return std::move(framing).error().context("Failed to create diarizer");
    Status fit = check_diarization_model(embedding_model, DiarizationModelRole::Embedding);
    if (!fit) return std::move(fit).error().context("Failed to create diarizer");
    // This is the only place a DiarizationModels is built, since its constructor is private to
    // this friend.
    return DiarizationModels(segment_model, embedding_model, *framing);
}

namespace {

Result<DiarizationResult> diarize(std::span<const float> samples, const DiarizationModels& models,
                                  DiarizeConfig config,
                                  std::optional<DiarizationProgressCallback> progress,
                                  std::chrono::steady_clock::time_point started) {
    // The library takes the count as a 32-bit integer; a longer buffer would wrap.
    constexpr auto kMaxSamples = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    // Refusing here keeps the int32_t cast of samples.size() below exact.
    if (samples.size() > kMaxSamples) {
        return Report(fmt::format("audio too long for diarization: {} samples (at most {})",
                                  samples.size(), kMaxSamples));
    }
    // sherpa-onnx takes NaN, infinities and huge values as audio: it returns turns made
    // up from them, or throws from its feature extraction when a later window holds one.
    if (Status finite = check_finite_samples(samples); !finite) {
        return std::move(finite).error().context("Diarization failed");
    }

    // provider must stay alive until the diarizer is created, because the config stores only its
    // c_str pointer. Both models use this one string.
    const std::string provider = config.provider.value_or(kDefaultDiarizationProvider);
    if (Status usable = check_diarization_provider(provider); !usable) {
        return std::move(usable).error();
    }
    // Declared outside the block so the diarizer outlives the config struct, which holds borrowed
    // pointers and is needed only for creation.
    Diarizer diarizer;
    {
        // Value-initialization zeroes every field not set below. That leaves window_shift_ratio at
        // 0 (the library default) and compute_confidence off.
        SherpaOnnxOfflineSpeakerDiarizationConfig sherpa{};
        sherpa.segmentation.pyannote.model = models.segmentation().c_str();
        sherpa.segmentation.num_threads = 1;
        sherpa.segmentation.debug = 0;
        sherpa.segmentation.provider = provider.c_str();
        sherpa.embedding.model = models.embedding().c_str();
        sherpa.embedding.num_threads = 1;
        sherpa.embedding.debug = 0;
        sherpa.embedding.provider = provider.c_str();
        // A positive count makes the library ignore the threshold and always split into
        // exactly that many clusters, so without a maximum the threshold decides.
        sherpa.clustering.num_clusters = config.max_speakers.value_or(kThresholdClustering);
        sherpa.clustering.threshold = config.threshold.value_or(kDefaultClusteringThreshold);
        sherpa.min_duration_on = config.min_duration_on.value_or(0.0f);
        sherpa.min_duration_off = config.min_duration_off.value_or(0.0f);
        auto created = library_call("Failed to create diarizer", [&] {
            return SherpaOnnxCreateOfflineSpeakerDiarization(&sherpa);
        });
        if (!created) return std::move(created).error();
        diarizer.reset(*created);
    }
    // This catches creation that completed but returned a null handle.
    if (!diarizer) return create_failed();

    // Progress is forwarded only when the optional holds a non-empty function; otherwise the
    // library gets a null callback and a null arg.
    const bool report_progress = progress && *progress;
    auto processed = library_call("Diarization failed", [&] {
        return SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
            diarizer.get(), samples.data(), static_cast<int32_t>(samples.size()),
            report_progress ? forward_progress : nullptr, report_progress ? &*progress : nullptr);
    });
    if (!processed) return std::move(processed).error();
    // Ownership passes to RawResult right away, so each later return destroys the result.
    RawResult result(*processed);
    if (!result) return no_segments();

    // The segment count and the sorted array are read together from the same result, and the array
    // is owned at once by RawSegments.
    auto sorted = library_call("Diarization failed", [&] {
        const int32_t count = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get());
        return std::pair{
            count,
            RawSegments(SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result.get()))};
    });
    if (!sorted) return std::move(sorted).error();
    auto& [count, turns] = *sorted;
    if (count <= 0 || !turns) return no_segments();

    DiarizationResult out;
    out.segments.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // turns points to an array of count segments, and each one is copied into owned
        // milliseconds.
        const auto& t = turns.get()[i];
        out.segments.push_back({seconds_to_ms(t.start), seconds_to_ms(t.end), t.speaker});
    }
    // The library array and result are freed once copied; the check and the counting that follow
    // read only out.segments.
    turns.reset();
    result.reset();
    if (Status inside = check_turns_inside(out.segments, samples.size(), models.framing());
        !inside) {
        return std::move(inside).error();
    }

    out.num_speakers = count_distinct_speakers(out.segments);
    // started comes from the caller, so the time covers whatever that overload did before this
    // call.
    out.processing_time_ms = whole_milliseconds(std::chrono::steady_clock::now() - started);
    return out;
}

}  // namespace

Result<DiarizationResult> run_diarization(std::span<const float> samples,
                                          const DiarizationModels& models, DiarizeConfig config,
                                          std::optional<DiarizationProgressCallback> progress) {
    // The clock starts here, so a run with models already checked does not count the model
    // reading.
    return diarize(samples, models, std::move(config), std::move(progress),
                   std::chrono::steady_clock::now());
}

Result<DiarizationResult> run_diarization(std::span<const float> samples,
                                          const std::filesystem::path& segment_model,
                                          const std::filesystem::path& embedding_model,
                                          DiarizeConfig config,
                                          std::optional<DiarizationProgressCallback> progress) {
    // The clock starts before the model check, so processing_time_ms includes reading both model
    // files.
    const auto started = std::chrono::steady_clock::now();
    Result<DiarizationModels> models = check_diarization_models(segment_model, embedding_model);
    if (!models) return std::move(models).error();
    return diarize(samples, *models, std::move(config), std::move(progress), started);
}

void assign_speakers(std::vector<Segment>& segments, const std::vector<DiarizationSegment>& turns) {
    for (auto& segment : segments) {
        // 5 * (start + end) is the midpoint in milliseconds when segment times count tens of
        // milliseconds, and it never halves an odd sum. For example, start 100 and end 150 give
        // 1250.
        const int64_t midpoint_ms = 5 * (segment.start + segment.end);
        // The linear search takes the first matching turn in list order; overlapping turns later
        // in the list are never chosen.
        const auto turn = std::find_if(turns.begin(), turns.end(), [&](const auto& t) {
            return t.start_ms <= midpoint_ms && midpoint_ms < t.end_ms;
        });
        segment.speaker_id =
            turn == turns.end() ? std::nullopt : std::optional<int32_t>(turn->speaker);
    }
}

int32_t renumber_speakers(std::vector<Segment>& segments) {
    std::vector<int32_t> ids;
    for (const auto& segment : segments) {
        if (segment.speaker_id) ids.push_back(*segment.speaker_id);
    }
    std::sort(ids.begin(), ids.end());
    // ids becomes the sorted distinct labels, so each label's lower_bound index is its new number.
    // For example, labels {7, 3, 7} give ids {3, 7}, so 3 becomes 0 and 7 becomes 1.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (auto& segment : segments) {
        // Segments with no speaker keep none and are not counted.
        if (!segment.speaker_id) continue;
        segment.speaker_id = static_cast<int32_t>(
            std::lower_bound(ids.begin(), ids.end(), *segment.speaker_id) - ids.begin());
    }
    const auto count = static_cast<int32_t>(ids.size());
    err("Renumbered {} speakers to sequential IDs\n", count);
    return count;
}

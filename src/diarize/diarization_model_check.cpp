#include "diarize/diarization_model_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "base/sample_rate.h"
#include "base/text.h"

namespace {

// Entries with an empty value count as absent, as they do for sherpa-onnx.
using Metadata = std::map<std::string, std::string, std::less<>>;

// Real segmentation models read 10 s windows. The library steps through the audio by a
// tenth of a window, so a window under 10 samples would make that step 0; a huge one
// would be allocated, and padded to, for every file.
constexpr int64_t kMinWindow = kEngineSampleRate;       // 1 s
constexpr int64_t kMaxWindow = 60 * kEngineSampleRate;  // 60 s
// sherpa-onnx computes 80-bin filter-bank features for every embedding model.
constexpr int64_t kFbankBins = 80;

constexpr std::array<std::string_view, 7> kSegmentationKeys = {
    "sample_rate",  "window_size",          "receptive_field_size", "receptive_field_shift",
    "num_speakers", "powerset_max_classes", "num_classes",
};
constexpr std::array<std::string_view, 5> kEmbeddingKeys = {
    "framework", "output_dim", "sample_rate", "normalize_samples", "language",
};
constexpr std::array<std::string_view, 2> kEmbeddingFrameworks = {"wespeaker", "3d-speaker"};

// The library reads its integers with atoi into 32 bits.
constexpr int64_t kIntegerMax = std::numeric_limits<int32_t>::max();

std::string subject_of(const std::filesystem::path& path, DiarizationModelRole role) {
    const char* name =
        role == DiarizationModelRole::Segmentation ? "segmentation model" : "embedding model";
    return fmt::format("{} {}", name, path_display(path));
}

// A text from the file as a report shows it: quoted, valid UTF-8, of bounded length.
std::string shown_text(std::string_view text) {
    constexpr size_t kShown = 60;
    if (text.size() <= kShown) return fmt::format("\"{}\"", lossy_utf8(text));
    return fmt::format("\"{}...\"", lossy_utf8(text.substr(0, kShown)));
}

Result<onnx::ModelProto> read_model(const std::filesystem::path& path, const std::string& subject) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return Report(fmt::format("{} is not a regular file", subject));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Report(fmt::format("{} cannot be read: {}", subject, system_error_text(errno)));
    }
    onnx::ModelProto model;
    if (!model.ParseFromIstream(&file) || !model.has_graph()) {
        return Report(fmt::format(
            "{} is not an ONNX model (the file is damaged, truncated or of another kind)",
            subject));
    }
    return model;
}

Metadata metadata_of(const onnx::ModelProto& model) {
    Metadata out;
    for (const auto& entry : model.metadata_props()) {
        if (!entry.value().empty()) out[entry.key()] = entry.value();
    }
    return out;
}

std::vector<std::string_view> missing_keys(const Metadata& metadata,
                                           std::span<const std::string_view> keys) {
    std::vector<std::string_view> out;
    for (std::string_view key : keys) {
        if (!metadata.contains(key)) out.push_back(key);
    }
    return out;
}

std::optional<int64_t> parse_integer(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// The entry is present (see missing_keys); it must be a whole number from `min` up.
Status check_integer(const Metadata& metadata, std::string_view key, int64_t min,
                     const std::string& subject) {
    const std::string& text = metadata.find(key)->second;
    const std::optional<int64_t> value = parse_integer(text);
    if (value && *value >= min && *value <= kIntegerMax) return {};
    return Report(fmt::format("{}: metadata {} is {}, expected a whole number from {} to {}",
                              subject, key, shown_text(text), min, kIntegerMax));
}

// An entry already checked by check_integer.
int64_t integer_of(const Metadata& metadata, std::string_view key) {
    return *parse_integer(metadata.find(key)->second);
}

// One dimension of a tensor as the role needs it: a fixed size, or any size. A size
// that the file leaves symbolic is accepted too: exported models keep the batch and
// time axes symbolic.
struct Dim {
    std::string shown;
    std::optional<int64_t> size;
};

Dim fixed(int64_t size) {
    return {std::to_string(size), size};
}
Dim free_dim(std::string name) {
    return {std::move(name), std::nullopt};
}

bool fits(const onnx::TypeProto& type, std::span<const Dim> dims) {
    if (!type.has_tensor_type()) return false;
    const auto& tensor = type.tensor_type();
    if (tensor.elem_type() != onnx::TensorProto::FLOAT || !tensor.has_shape()) return false;
    const auto& shape = tensor.shape();
    if (static_cast<size_t>(shape.dim_size()) != dims.size()) return false;
    for (size_t i = 0; i < dims.size(); ++i) {
        const auto& dim = shape.dim(static_cast<int>(i));
        if (dims[i].size && dim.has_dim_value() && dim.dim_value() != *dims[i].size) return false;
    }
    return true;
}

std::string type_text(const onnx::TypeProto& type) {
    if (!type.has_tensor_type()) return "not a tensor";
    const auto& tensor = type.tensor_type();
    std::string element = onnx::TensorProto_DataType_Name(tensor.elem_type());
    if (element.empty()) element = fmt::format("type {}", tensor.elem_type());
    std::transform(element.begin(), element.end(), element.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!tensor.has_shape()) return element + " of unknown shape";
    std::vector<std::string> dims;
    for (const auto& dim : tensor.shape().dim()) {
        if (dim.has_dim_value()) {
            dims.push_back(std::to_string(dim.dim_value()));
        } else if (dim.has_dim_param() && !dim.dim_param().empty()) {
            dims.push_back(lossy_utf8(dim.dim_param()));
        } else {
            dims.push_back("?");
        }
    }
    return fmt::format("{} [{}]", element, fmt::join(dims, ", "));
}

// The first graph input or output (`kind`) must be a float tensor of the given shape;
// `why` explains the expected shape in the report.
Status check_tensor(const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& values,
                    std::string_view kind, const std::vector<Dim>& dims, const std::string& subject,
                    std::string_view why = {}) {
    if (values.empty()) return Report(fmt::format("{} has no {}", subject, kind));
    const onnx::ValueInfoProto& value = values.Get(0);
    if (fits(value.type(), dims)) return {};
    std::vector<std::string_view> expected;
    for (const Dim& dim : dims) expected.push_back(dim.shown);
    return Report(fmt::format("{}: {} {} is {}, expected float [{}]{}", subject, kind,
                              shown_text(value.name()), type_text(value.type()),
                              fmt::join(expected, ", "), why));
}

// The library places frame i of a window at i * shift + size / 2 and sizes its frame
// tables from the shift: a field wider than the window, or a shift wider than the
// field, puts turns outside the audio or frames outside those tables.
Result<SegmentationFraming> framing_of(const Metadata& metadata, const std::string& subject) {
    const SegmentationFraming framing{
        .window_size = integer_of(metadata, "window_size"),
        .receptive_field_size = integer_of(metadata, "receptive_field_size"),
        .receptive_field_shift = integer_of(metadata, "receptive_field_shift"),
    };
    if (framing.window_size < kMinWindow || framing.window_size > kMaxWindow) {
        return Report(
            fmt::format("{}: metadata window_size is {}, expected {} to {} ({} to {} s of audio)",
                        subject, framing.window_size, kMinWindow, kMaxWindow,
                        kMinWindow / kEngineSampleRate, kMaxWindow / kEngineSampleRate));
    }
    if (framing.receptive_field_size > framing.window_size) {
        return Report(fmt::format(
            "{}: metadata receptive_field_size is {}, expected at most window_size ({})", subject,
            framing.receptive_field_size, framing.window_size));
    }
    if (framing.receptive_field_shift > framing.receptive_field_size) {
        return Report(fmt::format(
            "{}: metadata receptive_field_shift is {}, expected at most receptive_field_size ({})",
            subject, framing.receptive_field_shift, framing.receptive_field_size));
    }
    return framing;
}

Result<SegmentationFraming> check_segmentation(const onnx::ModelProto& model,
                                               const std::string& subject) {
    const Metadata metadata = metadata_of(model);
    if (const auto missing = missing_keys(metadata, kSegmentationKeys); !missing.empty()) {
        return Report(fmt::format(
            "{} lacks the metadata {}{}", subject, fmt::join(missing, ", "),
            metadata.contains("framework") ? " (it looks like a speaker-embedding model)" : ""));
    }
    for (std::string_view key : kSegmentationKeys) {
        if (Status valid = check_integer(metadata, key, 1, subject); !valid) {
            return std::move(valid).error();
        }
    }
    const int64_t sample_rate = integer_of(metadata, "sample_rate");
    // A segmentation model framed for another rate would put every turn at the wrong time.
    if (sample_rate != kEngineSampleRate) {
        return Report(fmt::format("{}: metadata sample_rate is {}, expected {} (the audio's rate)",
                                  subject, sample_rate, kEngineSampleRate));
    }
    const int64_t max_classes = integer_of(metadata, "powerset_max_classes");
    if (max_classes != 1 && max_classes != 2) {
        return Report(fmt::format("{}: metadata powerset_max_classes is {}, expected 1 or 2",
                                  subject, max_classes));
    }
    // The powerset classes: silence, each speaker alone and, with 2, each pair. The
    // library fills its class table from this count; more classes than the model
    // declares would write past it.
    const int64_t speakers = integer_of(metadata, "num_speakers");
    const int64_t classes = integer_of(metadata, "num_classes");
    const int64_t powerset = 1 + speakers + (max_classes == 2 ? speakers * (speakers - 1) / 2 : 0);
    if (classes != powerset) {
        return Report(fmt::format(
            "{}: metadata num_classes is {}, expected {} for {} speakers with up to {} at once",
            subject, classes, powerset, speakers, max_classes));
    }
    Result<SegmentationFraming> framing = framing_of(metadata, subject);
    if (!framing) return framing;
    if (Status input = check_tensor(model.graph().input(), "input",
                                    {fixed(1), fixed(1), fixed(framing->window_size)}, subject);
        !input) {
        return std::move(input).error();
    }
    // The library takes as many frames as the model gives; a fixed count must be the
    // one the metadata place.
    const int64_t frames = frames_per_window(*framing);
    if (Status output = check_tensor(
            model.graph().output(), "output", {fixed(1), fixed(frames), fixed(classes)}, subject,
            fmt::format(" ({} frames: (window_size - receptive_field_size) / "
                        "receptive_field_shift + 1)",
                        frames));
        !output) {
        return std::move(output).error();
    }
    return framing;
}

Status check_embedding(const onnx::ModelProto& model, const std::string& subject) {
    const Metadata metadata = metadata_of(model);
    if (const auto missing = missing_keys(metadata, kEmbeddingKeys); !missing.empty()) {
        const bool segmentation =
            metadata.contains("window_size") || metadata.contains("powerset_max_classes");
        return Report(fmt::format("{} lacks the metadata {}{}", subject, fmt::join(missing, ", "),
                                  segmentation ? " (it looks like a segmentation model)" : ""));
    }
    const std::string& framework = metadata.find("framework")->second;
    if (std::find(kEmbeddingFrameworks.begin(), kEmbeddingFrameworks.end(), framework) ==
        kEmbeddingFrameworks.end()) {
        return Report(fmt::format("{}: metadata framework is {}, expected {}", subject,
                                  shown_text(framework), fmt::join(kEmbeddingFrameworks, " or ")));
    }
    for (const auto& [key, min] : {std::pair<std::string_view, int64_t>{"output_dim", 1},
                                   {"sample_rate", 1},
                                   {"normalize_samples", 0}}) {
        if (Status valid = check_integer(metadata, key, min, subject); !valid) return valid;
    }
    if (Status input = check_tensor(model.graph().input(), "input",
                                    {fixed(1), free_dim("T"), fixed(kFbankBins)}, subject);
        !input) {
        return input;
    }
    return check_tensor(model.graph().output(), "output",
                        {fixed(1), fixed(integer_of(metadata, "output_dim"))}, subject);
}

}  // namespace

int64_t frames_per_window(const SegmentationFraming& framing) {
    return (framing.window_size - framing.receptive_field_size) / framing.receptive_field_shift + 1;
}

Status check_diarization_model(const std::filesystem::path& path, DiarizationModelRole role) {
    if (role == DiarizationModelRole::Segmentation) {
        Result<SegmentationFraming> framing = check_segmentation_model(path);
        if (!framing) return std::move(framing).error();
        return {};
    }
    const std::string subject = subject_of(path, role);
    Result<onnx::ModelProto> model = read_model(path, subject);
    if (!model) return std::move(model).error();
    return check_embedding(*model, subject);
}

Result<SegmentationFraming> check_segmentation_model(const std::filesystem::path& path) {
    const std::string subject = subject_of(path, DiarizationModelRole::Segmentation);
    Result<onnx::ModelProto> model = read_model(path, subject);
    if (!model) return std::move(model).error();
    return check_segmentation(*model, subject);
}

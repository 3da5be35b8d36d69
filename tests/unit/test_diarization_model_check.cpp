/*
 * Checks check_diarization_model, which vets a segmentation or embedding ONNX file for its role
 * and returns an error chain naming the role and the path. Each case loads a generated fixture and
 * changes one thing through the onnx_fixtures helpers. It then writes the model to a temporary
 * model.onnx and compares the chain with the expected report, where "{}" becomes that path. Other
 * tests cover the frame arithmetic of frames_per_window, the bounds on the framing metadata,
 * symbolic axes, and files that are not ONNX models at all.
 */
#include "diarize/diarization_model_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "onnx_fixtures.h"

namespace {

using Role = DiarizationModelRole;
using Change = std::function<void(onnx::ModelProto&)>;

// Each role has its own generated fixture; any role but segmentation uses the embedding one.
const char* fixture_of(Role role) {
    return role == Role::Segmentation ? "segmentation.onnx" : "embedding.onnx";
}

// The report of checking `model` (written to a file) in `role`; empty when it passes.
// "{}" in the expected texts stands for the file's path.
std::vector<std::string> check(const onnx::ModelProto& model, Role role, const TempDir& dir) {
    // Every call writes to the same model.onnx, overwriting the case before, so one TempDir serves
    // a whole table.
    const auto path = dir.path / "model.onnx";
    save_model(model, path);
    Status status = check_diarization_model(path, role);
    // A failing status yields its whole chain, so an extra or missing cause shows up in the
    // comparison.
    return status ? std::vector<std::string>{} : status.error().chain;
}

// The explanation after a frame count that does not fit the metadata.
std::string frames_rule(int frames) {
    return fmt::format(
        " ({} frames: (window_size - receptive_field_size) / receptive_field_shift + 1)", frames);
}

std::vector<std::string> expected(const std::string& text, const std::filesystem::path& path) {
    // fmt::runtime is needed because the pattern comes from a table at run time, not from a
    // literal checked at compile time.
    return {fmt::format(fmt::runtime(text), path.string())};
}

}  // namespace

TEST(DiarizationModelCheck, GeneratedModelsPassInTheirRoles) {
    for (Role role : {Role::Segmentation, Role::Embedding}) {
        EXPECT_TRUE(check_diarization_model(fixture_path(fixture_of(role)), role).ok())
            << fixture_of(role);
    }
}

TEST(DiarizationModelCheck, SymbolicBatchAndTimeAxesPass) {
    TempDir dir;
    auto seg = load_fixture_model("segmentation.onnx");
    // dim_param turns a fixed size into a named symbol; the check must accept symbols on the batch
    // and time axes.
    first_input_shape(seg).mutable_dim(0)->set_dim_param("N");
    first_input_shape(seg).mutable_dim(2)->set_dim_param("T");
    first_output_shape(seg).mutable_dim(0)->set_dim_param("N");
    // Clearing the value leaves the frame axis with neither size nor name, and that passes too.
    first_output_shape(seg).mutable_dim(1)->clear_dim_value();
    EXPECT_EQ(check(seg, Role::Segmentation, dir), std::vector<std::string>{});

    auto emb = load_fixture_model("embedding.onnx");
    // A 3d-speaker embedding model with global-mean normalization must pass as well.
    set_metadata(emb, "framework", "3d-speaker");
    set_metadata(emb, "feature_normalize_type", "global-mean");
    first_input_shape(emb).mutable_dim(0)->set_dim_param("N");
    first_output_shape(emb).mutable_dim(0)->set_dim_param("N");
    EXPECT_EQ(check(emb, Role::Embedding, dir), std::vector<std::string>{});
}

TEST(DiarizationModelCheck, FramesFollowTheConvolutionArithmetic) {
    // pyannote-segmentation-3.0: 10 s windows, 991-sample fields 270 samples apart, and
    // 589 frames out of its layers.
    EXPECT_EQ(frames_per_window({160000, 991, 270}), 589);
    // (16000 - 16000) / 16000 + 1 = 1: a field as wide as the window gives a single frame.
    EXPECT_EQ(frames_per_window({16000, 16000, 16000}), 1);
    // With field and shift of 1, every sample is a frame: 15999 / 1 + 1 = 16000.
    EXPECT_EQ(frames_per_window({16000, 1, 1}), 16000);
    // 15729 / 270 truncates to 58, giving 59 frames, so the division rounds down.
    EXPECT_EQ(frames_per_window({16000, 271, 270}), 59);

    auto framing = check_segmentation_model(fixture_path("segmentation.onnx"));
    ASSERT_TRUE(framing.ok());
    // The fixture's metadata carry the same framing, returned by check_segmentation_model when the
    // model passes.
    EXPECT_EQ(framing->window_size, 160000);
    EXPECT_EQ(framing->receptive_field_size, 991);
    EXPECT_EQ(framing->receptive_field_shift, 270);
}

TEST(DiarizationModelCheck, AFrameAxisLeftOpenTakesAnyFittingFraming) {
    // As exported, the real model leaves its time axes symbolic; only the metadata
    // bounds apply then. The edges of each bound pass.
    struct Case {
        const char* window;
        const char* field;
        const char* shift;
    } cases[] = {
        {"16000", "991", "270"},  {"960000", "991", "270"}, {"160000", "160000", "270"},
        {"160000", "991", "991"}, {"160000", "1", "1"},     {"16000", "16000", "16000"},
    };
    // Windows of 16000 and 960000 samples are 1 and 60 s at 16 kHz. A field may equal the window,
    // a shift may equal the field, and 1 is the least value of each.
    TempDir dir;
    for (const auto& c : cases) {
        auto model = load_fixture_model("segmentation.onnx");
        // With the input time axis and the output frame axis both symbolic, no frame count is
        // compared, so only the metadata bounds decide.
        first_input_shape(model).mutable_dim(2)->set_dim_param("T");
        first_output_shape(model).mutable_dim(1)->set_dim_param("T");
        set_metadata(model, "window_size", c.window);
        set_metadata(model, "receptive_field_size", c.field);
        set_metadata(model, "receptive_field_shift", c.shift);
        EXPECT_EQ(check(model, Role::Segmentation, dir), std::vector<std::string>{})
            << c.window << " " << c.field << " " << c.shift;
    }
}

TEST(DiarizationModelCheck, EachFaultIsNamedWithTheRoleAndPath) {
    // The frame cases follow frames_per_window: shift 300 gives 159009 / 300 = 530 plus 1, so 531,
    // and field 10000 gives 150000 / 270 = 555 plus 1, so 556. Seven classes for 3 speakers with
    // at most 2 at once are none, 3 singles and 3 pairs. 4294967299 is 2^32 + 3, which a 32-bit
    // read would take as the valid 3.
    struct Case {
        const char* what;
        Role role;
        const char* model;  // the fixture changed
        Change change;
        std::string report;
    } cases[] = {
        {"embedding model as segmentation", Role::Segmentation, "embedding.onnx", [](auto&) {},
         "segmentation model {} lacks the metadata window_size, receptive_field_size, "
         "receptive_field_shift, num_speakers, powerset_max_classes, num_classes (it looks like "
         "a speaker-embedding model)"},
        {"segmentation model as embedding", Role::Embedding, "segmentation.onnx", [](auto&) {},
         "embedding model {} lacks the metadata framework, output_dim, normalize_samples, "
         "language (it looks like a segmentation model)"},
        {"one key missing", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { remove_metadata(m, "num_classes"); },
         "segmentation model {} lacks the metadata num_classes"},
        {"empty language", Role::Embedding, "embedding.onnx",
         [](auto& m) { set_metadata(m, "language", ""); },
         "embedding model {} lacks the metadata language"},
        {"not a number", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "window_size", "160000 samples"); },
         "segmentation model {}: metadata window_size is \"160000 samples\", expected a whole "
         "number from 1 to 2147483647"},
        {"zero shift", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "receptive_field_shift", "0"); },
         "segmentation model {}: metadata receptive_field_shift is \"0\", expected a whole "
         "number from 1 to 2147483647"},
        {"beyond 32 bits", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "num_speakers", "4294967299"); },
         "segmentation model {}: metadata num_speakers is \"4294967299\", expected a whole "
         "number from 1 to 2147483647"},
        {"another rate", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "sample_rate", "8000"); },
         "segmentation model {}: metadata sample_rate is 8000, expected 16000 (the audio's rate)"},
        {"powerset of 3", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "powerset_max_classes", "3"); },
         "segmentation model {}: metadata powerset_max_classes is 3, expected 1 or 2"},
        {"class count", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "num_classes", "6"); },
         "segmentation model {}: metadata num_classes is 6, expected 7 for 3 speakers with up to "
         "2 at once"},
        {"window", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { first_input_shape(m).mutable_dim(2)->set_dim_value(16000); },
         "segmentation model {}: input \"x\" is float [1, 1, 16000], expected float [1, 1, "
         "160000]"},
        {"input rank", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { first_input_shape(m).mutable_dim()->RemoveLast(); },
         "segmentation model {}: input \"x\" is float [1, 1], expected float [1, 1, 160000]"},
        {"input type", Role::Segmentation, "segmentation.onnx",
         [](auto& m) {
             // Only the element type changes, so the report shows int64 against float with the
             // same dimensions.
             m.mutable_graph()
                 ->mutable_input(0)
                 ->mutable_type()
                 ->mutable_tensor_type()
                 ->set_elem_type(onnx::TensorProto::INT64);
         },
         "segmentation model {}: input \"x\" is int64 [1, 1, 160000], expected float [1, 1, "
         "160000]"},
        {"output classes", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { first_output_shape(m).mutable_dim(2)->set_dim_value(6); },
         "segmentation model {}: output \"y\" is float [1, 589, 6], expected float [1, 589, 7]" +
             frames_rule(589)},
        {"window under a second", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "window_size", "9"); },
         "segmentation model {}: metadata window_size is 9, expected 16000 to 960000 (1 to 60 s "
         "of audio)"},
        {"window over a minute", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "window_size", "960001"); },
         "segmentation model {}: metadata window_size is 960001, expected 16000 to 960000 (1 to "
         "60 s of audio)"},
        {"field wider than the window", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "receptive_field_size", "10000000"); },
         "segmentation model {}: metadata receptive_field_size is 10000000, expected at most "
         "window_size (160000)"},
        {"shift wider than the field", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "receptive_field_shift", "2000000000"); },
         "segmentation model {}: metadata receptive_field_shift is 2000000000, expected at most "
         "receptive_field_size (991)"},
        {"shift just wider than the field", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "receptive_field_shift", "992"); },
         "segmentation model {}: metadata receptive_field_shift is 992, expected at most "
         "receptive_field_size (991)"},
        {"frames the metadata do not give", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { first_output_shape(m).mutable_dim(1)->set_dim_value(588); },
         "segmentation model {}: output \"y\" is float [1, 588, 7], expected float [1, 589, 7]" +
             frames_rule(589)},
        {"another shift for the same frames", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "receptive_field_shift", "300"); },
         "segmentation model {}: output \"y\" is float [1, 589, 7], expected float [1, 531, 7]" +
             frames_rule(531)},
        {"another field for the same frames", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { set_metadata(m, "receptive_field_size", "10000"); },
         "segmentation model {}: output \"y\" is float [1, 589, 7], expected float [1, 556, 7]" +
             frames_rule(556)},
        {"no output", Role::Segmentation, "segmentation.onnx",
         [](auto& m) { m.mutable_graph()->clear_output(); }, "segmentation model {} has no output"},
        {"framework", Role::Embedding, "embedding.onnx",
         [](auto& m) { set_metadata(m, "framework", "nemo"); },
         "embedding model {}: metadata framework is \"nemo\", expected wespeaker or 3d-speaker"},
        {"negative flag", Role::Embedding, "embedding.onnx",
         [](auto& m) { set_metadata(m, "normalize_samples", "-1"); },
         "embedding model {}: metadata normalize_samples is \"-1\", expected a whole number from "
         "0 to 2147483647"},
        {"feature bins", Role::Embedding, "embedding.onnx",
         [](auto& m) { first_input_shape(m).mutable_dim(2)->set_dim_value(40); },
         "embedding model {}: input \"x\" is float [1, T, 40], expected float [1, T, 80]"},
        {"embedding size", Role::Embedding, "embedding.onnx",
         [](auto& m) { set_metadata(m, "output_dim", "32"); },
         "embedding model {}: output \"embedding\" is float [1, 16], expected float [1, 32]"},
    };
    // A shift of 2000000000 is reported against the field, 991, not the window. An output_dim of
    // 32 sets the expected embedding shape [1, 32] against the model's 16.
    TempDir dir;
    for (const auto& c : cases) {
        // A fresh fixture for each case keeps each change on its own.
        auto model = load_fixture_model(c.model);
        c.change(model);
        // expected() gets the same dir.path / "model.onnx" that check() writes, so "{}" matches
        // the reported path.
        EXPECT_EQ(check(model, c.role, dir), expected(c.report, dir.path / "model.onnx")) << c.what;
    }
}

TEST(DiarizationModelCheck, FilesThatAreNoOnnxModel) {
    TempDir dir;
    std::string bytes;
    {
        std::ifstream in(fixture_path("segmentation.onnx"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The cuts below only mean something if the file is well over 100 bytes.
    ASSERT_GT(bytes.size(), 1000u);
    // Every kind of damage, down to a single missing byte, gives this one report.
    const std::string not_onnx =
        "segmentation model {} is not an ONNX model (the file is damaged, truncated or of "
        "another kind)";
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"text", "not a model\n"},
        {"first bytes", bytes.substr(0, 100)},
        {"half", bytes.substr(0, bytes.size() / 2)},
        {"all but the last byte", bytes.substr(0, bytes.size() - 1)},
    };
    const auto path = dir.path / "cut.onnx";
    for (const auto& c : cases) {
        // trunc empties the file first, so a shorter case leaves no tail of the case before.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        Status status = check_diarization_model(path, Role::Segmentation);
        ASSERT_FALSE(status.ok()) << c.what;
        EXPECT_EQ(status.error().chain, expected(not_onnx, path)) << c.what;
    }

    // A directory is named as such rather than reported as a damaged model.
    Status directory = check_diarization_model(dir.path, Role::Embedding);
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().chain,
              expected("embedding model {} is not a regular file", dir.path));
}

// Variants of the generated diarization models, made with ONNX's protobuf classes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <onnx/onnx_pb.h>

#include "fixtures.h"

// A generated model of the fixture directory ("segmentation.onnx", "embedding.onnx").
inline onnx::ModelProto load_fixture_model(const std::string& name) {
    // An unreadable file or a failed parse only records a test failure; the returned model is then
    // empty or partly filled.
    std::ifstream file(fixture_path(name), std::ios::binary);
    onnx::ModelProto model;
    EXPECT_TRUE(model.ParseFromIstream(&file)) << name;
    return model;
}

inline void save_model(const onnx::ModelProto& model, const std::filesystem::path& path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // ASSERT_TRUE in a void helper returns from this function only, so the calling test keeps
    // running after a failed write.
    ASSERT_TRUE(model.SerializeToOstream(&file)) << path;
}

// Sets a metadata entry, adding it when absent.
inline void set_metadata(onnx::ModelProto& model, const std::string& key,
                         const std::string& value) {
    // Only the first entry with the key is updated; later duplicates stay as they are.
    for (auto& entry : *model.mutable_metadata_props()) {
        if (entry.key() == key) {
            entry.set_value(value);
            return;
        }
    }
    auto* entry = model.add_metadata_props();
    entry->set_key(key);
    entry->set_value(value);
}

inline void remove_metadata(onnx::ModelProto& model, const std::string& key) {
    auto* props = model.mutable_metadata_props();
    // Deletes only the first matching entry; an absent key records a failure without stopping the
    // test.
    for (int i = 0; i < props->size(); ++i) {
        if (props->Get(i).key() == key) {
            props->DeleteSubrange(i, 1);
            return;
        }
    }
    ADD_FAILURE() << "no metadata " << key;
}

// The shape of the first graph input or output.
inline onnx::TensorShapeProto& first_input_shape(onnx::ModelProto& model) {
    // Needs at least one graph input; the mutable accessors create any missing type, tensor type
    // or shape, so an unset shape comes back empty.
    return *model.mutable_graph()
                ->mutable_input(0)
                ->mutable_type()
                ->mutable_tensor_type()
                ->mutable_shape();
}
inline onnx::TensorShapeProto& first_output_shape(onnx::ModelProto& model) {
    return *model.mutable_graph()
                ->mutable_output(0)
                ->mutable_type()
                ->mutable_tensor_type()
                ->mutable_shape();
}

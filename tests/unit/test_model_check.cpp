#include "transcribe/model_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put_i32(Bytes& b, int32_t v) {
    unsigned char raw[4];
    std::memcpy(raw, &v, 4);
    b.insert(b.end(), raw, raw + 4);
}

void put_text(Bytes& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
}

struct Tensor {
    std::string name;
    int32_t type;  // 0 f32, 1 f16
    std::vector<int32_t> ne;
};

void put_tensor(Bytes& b, const Tensor& t) {
    put_i32(b, static_cast<int32_t>(t.ne.size()));
    put_i32(b, static_cast<int32_t>(t.name.size()));
    put_i32(b, t.type);
    size_t count = 1;
    for (int32_t n : t.ne) {
        put_i32(b, n);
        count *= static_cast<size_t>(n);
    }
    put_text(b, t.name);
    b.resize(b.size() + count * (t.type == 0 ? 4 : 2), 0);
}

// The tensors of a Whisper model of width 4, one layer each way, context 1.
std::vector<Tensor> whisper_tensors() {
    std::vector<Tensor> t;
    auto block = [&](const std::string& p, bool cross) {
        auto attn = [&](const std::string& a) {
            t.push_back({a + ".query.weight", 1, {4, 4}});
            t.push_back({a + ".query.bias", 0, {4}});
            t.push_back({a + ".key.weight", 1, {4, 4}});
            t.push_back({a + ".value.weight", 1, {4, 4}});
            t.push_back({a + ".value.bias", 0, {4}});
            t.push_back({a + ".out.weight", 1, {4, 4}});
            t.push_back({a + ".out.bias", 0, {4}});
        };
        attn(p + ".attn");
        t.push_back({p + ".attn_ln.weight", 0, {4}});
        t.push_back({p + ".attn_ln.bias", 0, {4}});
        if (cross) {
            attn(p + ".cross_attn");
            t.push_back({p + ".cross_attn_ln.weight", 0, {4}});
            t.push_back({p + ".cross_attn_ln.bias", 0, {4}});
        }
        t.push_back({p + ".mlp.0.weight", 1, {4, 16}});
        t.push_back({p + ".mlp.0.bias", 0, {16}});
        t.push_back({p + ".mlp.2.weight", 1, {16, 4}});
        t.push_back({p + ".mlp.2.bias", 0, {4}});
        t.push_back({p + ".mlp_ln.weight", 0, {4}});
        t.push_back({p + ".mlp_ln.bias", 0, {4}});
    };
    t.push_back({"encoder.positional_embedding", 0, {4, 1}});
    t.push_back({"encoder.conv1.weight", 1, {3, 80, 4}});
    t.push_back({"encoder.conv1.bias", 0, {1, 4}});
    t.push_back({"encoder.conv2.weight", 1, {3, 4, 4}});
    t.push_back({"encoder.conv2.bias", 0, {1, 4}});
    block("encoder.blocks.0", false);
    t.push_back({"encoder.ln_post.weight", 0, {4}});
    t.push_back({"encoder.ln_post.bias", 0, {4}});
    t.push_back({"decoder.positional_embedding", 0, {4, 1}});
    t.push_back({"decoder.token_embedding.weight", 1, {4, 51864}});
    block("decoder.blocks.0", true);
    t.push_back({"decoder.ln.weight", 0, {4}});
    t.push_back({"decoder.ln.bias", 0, {4}});
    return t;
}

// n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
// n_text_state, n_text_head, n_text_layer, n_mels, ftype
constexpr int32_t kWhisperHparams[11] = {51864, 1, 4, 1, 1, 1, 4, 1, 1, 80, 1};

Bytes whisper_model(const std::function<void(std::vector<Tensor>&)>& edit = {}) {
    Bytes b;
    put_i32(b, 0x67676d6c);
    for (int32_t v : kWhisperHparams) put_i32(b, v);
    put_i32(b, 80);
    put_i32(b, 201);
    b.resize(b.size() + 80 * 201 * 4, 0);
    put_i32(b, 2);  // two tokens; the loader adds the rest
    for (std::string_view token : {"a", "bc"}) {
        put_i32(b, static_cast<int32_t>(token.size()));
        put_text(b, token);
    }
    std::vector<Tensor> tensors = whisper_tensors();
    if (edit) edit(tensors);
    for (const Tensor& t : tensors) put_tensor(b, t);
    return b;
}

Bytes vad_model() {
    Bytes b;
    put_i32(b, 0x67676d6c);
    put_i32(b, 10);
    put_text(b, "silero-16k");
    for (int32_t v :
         {6, 2, 0, 512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1}) {
        put_i32(b, v);
    }
    const int32_t channels[5] = {129, 128, 64, 64, 128};
    for (int i = 0; i < 4; ++i) {
        put_tensor(b, {"_model.encoder." + std::to_string(i) + ".reparam_conv.weight",
                       1,
                       {3, channels[i], channels[i + 1]}});
        put_tensor(
            b,
            {"_model.encoder." + std::to_string(i) + ".reparam_conv.bias", 0, {channels[i + 1]}});
    }
    put_tensor(b, {"_model.decoder.rnn.weight_ih", 0, {128, 512}});
    put_tensor(b, {"_model.decoder.rnn.weight_hh", 0, {128, 512}});
    put_tensor(b, {"_model.decoder.rnn.bias_ih", 0, {512}});
    put_tensor(b, {"_model.decoder.rnn.bias_hh", 0, {512}});
    put_tensor(b, {"_model.decoder.decoder.2.weight", 1, {128}});
    put_tensor(b, {"_model.decoder.decoder.2.bias", 0, {}});
    put_tensor(b, {"_model.stft.forward_basis_buffer", 1, {256, 1, 258}});
    return b;
}

Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

std::string whisper_fault(const Bytes& b) {
    Status s = check_whisper_model_bytes(b);
    return s.ok() ? "ok" : s.error().chain.at(0);
}

std::string vad_fault(const Bytes& b) {
    Status s = check_vad_model_bytes(b);
    return s.ok() ? "ok" : s.error().chain.at(0);
}

// Byte offset of the first tensor record of the crafted Whisper model.
constexpr size_t kFirstTensor = 4 + 44 + 8 + 80 * 201 * 4 + 4 + 4 + 1 + 4 + 2;

}  // namespace

TEST(ModelCheck, CraftedWhisperModelsFailAtTheirFault) {
    const Bytes good = whisper_model();
    EXPECT_EQ(whisper_fault(good), "ok");

    Bytes flipped = good;
    flipped[0] ^= 0xff;
    Bytes bad_dims = good;
    bad_dims[kFirstTensor] = 7;
    Bytes trailing = good;
    trailing.resize(good.size() + 5);

    const struct {
        Bytes bytes;
        std::string fault;
    } cases[] = {
        {{}, "file ends inside the magic number (4 bytes needed at byte 0, the file has 0)"},
        {cut(good, 4),
         "file ends inside the hyper-parameters (44 bytes needed at byte 4, the "
         "file has 4)"},
        {cut(good, 1000),
         "file ends inside the mel filters (64320 bytes needed at byte 56, the file has 1000)"},
        {cut(good, kFirstTensor - 1),
         "file ends inside vocabulary token 1 of 2 (2 bytes needed at byte 64389, the file has "
         "64390)"},
        {cut(good, kFirstTensor), "the file holds no tensors; a model needs 50"},
        {cut(good, good.size() - 1),
         "file ends inside tensor 'decoder.ln.bias' (16 bytes needed at byte " +
             std::to_string(good.size() - 16) + ", the file has " +
             std::to_string(good.size() - 1) + ")"},
        {flipped, "not a GGML model file: the magic number is 0x67676d93, expected 0x67676d6c"},
        {bad_dims, "tensor record 0 at byte 64391 has 7 dimensions, expected 0 to 4"},
        {trailing, "file ends inside the header of tensor record 50 at byte " +
                       std::to_string(good.size()) + " (12 bytes needed at byte " +
                       std::to_string(good.size()) + ", the file has " +
                       std::to_string(good.size() + 5) + ")"},
        {whisper_model([](auto& t) { t.erase(t.begin() + 3); }),
         "tensor 'encoder.conv2.weight' is missing: the file holds 49 of the 50 tensors the "
         "model needs"},
        {whisper_model([](auto& t) { t.push_back(t[0]); }),
         "tensor 'encoder.positional_embedding' appears twice, in tensor records 0 and 50"},
        {whisper_model([](auto& t) { t[1].name = "encoder.conv9\n"; }),
         "unknown tensor 'encoder.conv9\\x0a' in tensor record 1 at byte 64455"},
        {whisper_model([](auto& t) {
             t[1].ne = {80, 3, 4};
         }),
         "tensor 'encoder.conv1.weight' has the shape [80, 3, 4], expected [3, 80, 4]"},
        {whisper_model([](auto& t) { t[1].type = 0; }),
         "tensor 'encoder.conv1.weight' is stored as f32, expected f16"},
        {whisper_model([](auto& t) { t[1].type = 5; }),
         "tensor 'encoder.conv1.weight' has the unknown ggml type 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(whisper_fault(c.bytes), c.fault);
    }
}

TEST(ModelCheck, WhisperHyperParametersOutsideWhatWhisperRunsFail) {
    const struct {
        int index;
        int32_t value;
        std::string fault;
    } cases[] = {
        {0, 51867, "hyper-parameter n_vocab is 51867, expected 51864 to 51866"},
        {1, 1501, "hyper-parameter n_audio_ctx is 1501, expected 1 to 1500"},
        {6, 8, "hyper-parameter n_text_state is 8, expected 4"},
        {3, 3, "hyper-parameter n_audio_state 4 is not a multiple of the head counts 3 and 1"},
        {4, 0, "hyper-parameter n_audio_layer is 0, expected 1 to 256"},
        {10, 4, "hyper-parameter ftype is 4, which names no weight type"},
        {10, 2, "hyper-parameter n_audio_state is 4, which q4_0 weights need as a multiple of 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Bytes b = whisper_model();
        std::memcpy(b.data() + 4 + 4 * c.index, &c.value, 4);
        EXPECT_EQ(whisper_fault(b), c.fault);
    }
}

TEST(ModelCheck, CraftedVadModelsFailAtTheirFault) {
    const Bytes good = vad_model();
    EXPECT_EQ(vad_fault(good), "ok");
    Bytes window = good;
    window[4 + 4 + 10 + 12 + 1] = 0;  // n_window 512 -> 0
    Bytes dims = good;
    dims[4 + 4 + 10 + 22 * 4] = 9;

    const struct {
        Bytes bytes;
        std::string fault;
    } cases[] = {
        {cut(good, 100),
         "file ends inside the hyper-parameters (64 bytes needed at byte 42, the file has 100)"},
        {window, "hyper-parameter n_window is 0, expected 512"},
        {dims, "tensor record 0 at byte 106 has 9 dimensions, expected 0 to 4"},
        {cut(good, 106), "the file holds no tensors; a model needs 15"},
        {cut(good, 4000),
         "file ends inside tensor '_model.encoder.0.reparam_conv.weight' (99072 bytes needed at "
         "byte 166, the file has 4000)"},
        {whisper_model(), "this is a Whisper model (n_vocab 51864), not a Silero VAD model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(vad_fault(c.bytes), c.fault);
    }
    EXPECT_EQ(whisper_fault(good),
              "this is a Silero VAD model (model type 'silero-16k'), not a Whisper model");
}

TEST(ModelCheck, GeneratedAndConvertedFixturesPass) {
    for (const char* name : {"whisper-en.bin", "whisper-multi.bin"}) {
        Status s = check_whisper_model_file(fixture_path(name));
        EXPECT_TRUE(s.ok()) << name << ": " << (s.ok() ? "" : s.error().outermost());
    }
    Status s = check_vad_model_file(fixture_path("silero-vad.bin"));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().outermost());
}

TEST(ModelCheck, FilesAreReadThroughTheSameWalker) {
    char dir_template[] = "/tmp/tarvikd-check-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string path = dir + "/cut.bin";
    const Bytes model = whisper_model();
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(model.data(), 1, model.size() - 1, f);
        std::fclose(f);
    }
    Status file = check_whisper_model_file(path);
    Status bytes = check_whisper_model_bytes(cut(model, model.size() - 1));
    ASSERT_FALSE(file.ok());
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(file.error().chain, bytes.error().chain);

    Status directory = check_whisper_model_file(dir);
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().outermost(), "this is a directory, not a model file");
    EXPECT_TRUE(check_vad_model_file(dir + "/missing.bin").ok());  // whisper.cpp's to refuse
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

/*
 * Builds GGML model files byte by byte in memory, a small Whisper model and a VAD model, and
 * checks that check_whisper_model_bytes and check_vad_model_bytes accept the well-formed ones. For
 * each corrupted copy the first fault must come back as the outermost message of the error chain.
 * put_i32, put_text and put_tensor append fields in host byte order, and whisper_model lets a test
 * edit the tensor list before it is written. Other tests cover the hyper-parameter bounds, the
 * size of the decoding state and its fit against a memory budget, fixture files, and reading from
 * disk.
 */
#include "transcribe/model_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the int's bytes as they lie in memory, so the file takes host byte order. The single-byte
// patches below (a low byte set to 7, the second byte of 512 cleared) rely on a little-endian
// host.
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

// Appends one tensor record: a 12-byte header of dimension count, name length and type, then one
// int per dimension and the name without a terminator. Zeroed data follows, sized as the product
// of the dimensions times 4 bytes for type 0 and 2 bytes for any other type. With no dimensions
// the product stays 1, so a scalar still gets one element.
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
    // Gives 50 tensors in all: 5 encoder inputs, a 15-tensor encoder block, 2 encoder norms, 2
    // decoder embeddings, a 24-tensor decoder block and 2 decoder norms. Tests pick tensors by
    // index, so the order matters: 0 is encoder.positional_embedding, 1 is encoder.conv1.weight
    // and 3 is encoder.conv2.weight.
    std::vector<Tensor> t;
    // A block is self-attention (7 tensors, key without a bias) and its norm, then optional
    // cross-attention with its norm, then the MLP and its norm. mlp.0 widens the width from 4 to
    // 16 and mlp.2 narrows it back.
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
    // The second dimension equals n_vocab 51864 in kWhisperHparams.
    t.push_back({"decoder.token_embedding.weight", 1, {4, 51864}});
    block("decoder.blocks.0", true);
    t.push_back({"decoder.ln.weight", 0, {4}});
    t.push_back({"decoder.ln.bias", 0, {4}});
    return t;
}

// n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
// n_text_state, n_text_head, n_text_layer, n_mels, ftype
constexpr int32_t kWhisperHparams[11] = {51864, 1, 4, 1, 1, 1, 4, 1, 1, 80, 1};

// Writes the magic number, the eleven hyper-parameters, the two mel-filter sizes and 80 x 201
// floats, a two-token vocabulary and the tensors. When edit is given it changes the tensor list
// first, so a case can drop, repeat or alter one record.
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

// Writes a VAD model: magic number, a length-prefixed model type string, 22 hyper-parameter ints
// and 15 tensors. Those are four encoder convolutions with weight and bias, four recurrent
// tensors, two decoder tensors and one STFT basis.
Bytes vad_model() {
    Bytes b;
    put_i32(b, 0x67676d6c);
    put_i32(b, 10);
    put_text(b, "silero-16k");
    for (int32_t v :
         {6, 2, 0, 512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1}) {
        put_i32(b, v);
    }
    // Encoder conv i maps channels[i] to channels[i + 1], so the five entries give the four
    // layers.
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
    // Even with no dimensions, put_tensor writes one f32 element here.
    put_tensor(b, {"_model.decoder.decoder.2.bias", 0, {}});
    put_tensor(b, {"_model.stft.forward_basis_buffer", 1, {256, 1, 258}});
    return b;
}

// Takes the bytes by value and truncates the copy, so good stays intact for the other cases.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

// Reduces a check to "ok" or the first chain entry, the outermost message, so each case compares
// one string.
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

    // On a little-endian host byte 0 is the magic number's lowest byte, and 0x6c ^ 0xff = 0x93
    // gives the 0x67676d93 in the expected message.
    Bytes flipped = good;
    flipped[0] ^= 0xff;
    Bytes bad_dims = good;
    // kFirstTensor is 4 + 44 + 8 + 64320 + 4 + (4 + 1) + (4 + 2) = 64391. The terms are the magic,
    // hyper-parameters, mel sizes, mel filters, token count, and the tokens 'a' and 'bc'. This
    // byte is the low byte of tensor 0's dimension count, which goes from 2 to 7.
    bad_dims[kFirstTensor] = 7;
    Bytes trailing = good;
    // Five zero bytes after the last record are too short for another 12-byte record header, so
    // the walk fails at record 50 instead of ignoring them.
    trailing.resize(good.size() + 5);

    // Record 0 takes 12 + 2 x 4 + 28 name bytes + 4 x 1 x 4 data bytes = 64, so record 1 starts at
    // 64391 + 64 = 64455, and its newline is printed escaped. Cut one byte before kFirstTensor,
    // the file has 64390 bytes while token 'bc' needs two bytes from 64389.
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
             // Same element count as [3, 80, 4], so only the shape check can fail, not the data
             // size.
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

// Indexes of the hyper-parameters in the header, after the magic number.
enum Field {
    kVocab,
    kAudioCtx,
    kAudioState,
    kAudioHead,
    kAudioLayer,
    kTextCtx,
    kTextState,
    kTextHead,
    kTextLayer,
    kMels,
    kFtype
};

// Overwrites the chosen hyper-parameters in place at byte 4 + 4 x field, just past the magic
// number, leaving the rest of the model as written.
Bytes with_fields(Bytes b, std::initializer_list<std::pair<Field, int32_t>> fields) {
    for (auto [field, value] : fields) std::memcpy(b.data() + 4 + 4 * field, &value, 4);
    return b;
}

// The first fields of released models: a header that passes the hyper-parameters is
// refused further on, at the missing mel filters.
Bytes header_only(const WhisperHparams& h) {
    // Copies the WhisperHparams struct raw after the magic number, which relies on its 11 int32
    // fields lying unpadded in header order. With sizeof h of 44 the file ends at byte 48, where
    // the mel filter header would start.
    Bytes b;
    put_i32(b, 0x67676d6c);
    b.resize(b.size() + sizeof h);
    std::memcpy(b.data() + 4, &h, sizeof h);
    return b;
}

constexpr WhisperHparams kLargeV3{51866, 1500, 1280, 20, 32, 448, 1280, 20, 32, 128, 1};
// The largest header the bounds admit.
constexpr WhisperHparams kLargestAdmitted{51866, 1500, 4096, 64, 48, 448, 4096, 64, 48, 128, 1};

// The cases show n_text_state tied to n_audio_state (8 against 4), and head bounds that depend on
// the width (1 to 4 at width 4, 1 to 64 at 4096). The width must be a multiple of both head
// counts, and q4_0 (ftype 2) needs a width that is a multiple of 32. With both states at 4097, the
// audio state is reported first.
TEST(ModelCheck, WhisperHyperParametersOutsideWhatWhisperRunsFail) {
    const struct {
        std::initializer_list<std::pair<Field, int32_t>> fields;
        std::string fault;
    } cases[] = {
        {{{kVocab, 51867}}, "hyper-parameter n_vocab is 51867, expected 51864 to 51866"},
        {{{kAudioCtx, 1501}}, "hyper-parameter n_audio_ctx is 1501, expected 1 to 1500"},
        {{{kTextState, 8}}, "hyper-parameter n_text_state is 8, expected 4"},
        {{{kAudioState, 4097}, {kTextState, 4097}},
         "hyper-parameter n_audio_state is 4097, expected 1 to 4096"},
        {{{kAudioHead, 5}}, "hyper-parameter n_audio_head is 5, expected 1 to 4"},
        {{{kAudioState, 4096}, {kTextState, 4096}, {kTextHead, 128}},
         "hyper-parameter n_text_head is 128, expected 1 to 64"},
        {{{kAudioHead, 3}},
         "hyper-parameter n_audio_state 4 is not a multiple of the head counts 3 and 1"},
        {{{kAudioLayer, 0}}, "hyper-parameter n_audio_layer is 0, expected 1 to 48"},
        {{{kTextLayer, 49}}, "hyper-parameter n_text_layer is 49, expected 1 to 48"},
        {{{kTextLayer, 256}}, "hyper-parameter n_text_layer is 256, expected 1 to 48"},
        {{{kTextCtx, 449}}, "hyper-parameter n_text_ctx is 449, expected 1 to 448"},
        {{{kTextCtx, 65536}}, "hyper-parameter n_text_ctx is 65536, expected 1 to 448"},
        {{{kTextCtx, 0}}, "hyper-parameter n_text_ctx is 0, expected 1 to 448"},
        {{{kFtype, 4}}, "hyper-parameter ftype is 4, which names no weight type"},
        {{{kFtype, 2}},
         "hyper-parameter n_audio_state is 4, which q4_0 weights need as a multiple of 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(whisper_fault(with_fields(whisper_model(), c.fields)), c.fault);
    }
}

// Passing means the check gets past every hyper-parameter and stops only because the file holds
// nothing beyond the header.
TEST(ModelCheck, ReleasedModelShapesPassTheHyperParameters) {
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
    // n_text_state, n_text_head, n_text_layer, n_mels, ftype
    const WhisperHparams models[] = {
        {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1},           // tiny.en
        {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1},           // base
        {51865, 1500, 768, 12, 12, 448, 768, 12, 12, 80, 2008},    // small, q5_0
        {51865, 1500, 1024, 16, 24, 448, 1024, 16, 24, 80, 1},     // medium
        {51865, 1500, 1280, 20, 32, 448, 1280, 20, 32, 80, 0},     // large-v2, f32
        kLargeV3,                                                  // large-v3
        {51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128, 1},     // large-v3-turbo
        {51866, 1500, 1280, 20, 32, 448, 1280, 20, 2, 128, 1007},  // distil-large-v3, q8_0
        kLargestAdmitted,
    };
    for (const WhisperHparams& h : models) {
        SCOPED_TRACE(testing::Message() << h.n_audio_state << " x " << h.n_text_layer);
        EXPECT_EQ(whisper_fault(header_only(h)),
                  "file ends inside the mel filter header (8 bytes needed at byte 48, the file "
                  "has 48)");
    }
}

// In bytes, the logits are 51866 x 448 x 4 = 92,943,872 and the scores 1500 x 1500 x 20 x 4 =
// 180,000,000. That makes a large-v3 total of 616,352,512.
TEST(ModelCheck, WhisperStateIsSizedAsWhisperCppAllocatesIt) {
    // whisper.cpp reports kv self 83.89 MB, kv cross 251.66 MB and kv pad 7.86 MB for
    // large-v3; the logits buffer holds 51866 x 448 floats and the encoder's attention
    // scores 1500 x 1500 x 20.
    EXPECT_EQ(whisper_state_bytes(kLargeV3),
              83'886'080u + 251'658'240u + 7'864'320u + 92'943'872u + 180'000'000u);
    // Whatever the header, within the bounds the state stays under 2.5 GB.
    EXPECT_EQ(whisper_state_bytes(kLargestAdmitted), 2'304'722'432u);
    // Fields far past every bound still give a size to compare, not a wrapped one.
    const WhisperHparams absurd{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
                                INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 1};
    EXPECT_EQ(whisper_state_bytes(absurd), UINT64_MAX);
}

TEST(ModelCheck, WhisperStateMustFitTheMachine) {
    constexpr uint64_t kMiB = 1 << 20;
    // A value-initialised budget, with both limits zero, is accepted.
    EXPECT_TRUE(whisper_state_fits(kLargeV3, {}).ok());
    // 616,352,512 bytes is 587.8 MiB, reported as 588. A 588 MiB budget (616,562,688 bytes) fits,
    // while 587 MiB plus one byte (615,514,113) falls short.
    EXPECT_TRUE(whisper_state_fits(kLargeV3, {588 * kMiB, 588 * kMiB}).ok());

    const std::string fields =
        "the decoding state needs at least 588 MiB for n_text_layer 32, n_text_state 1280, "
        "n_text_ctx 448, n_audio_ctx 1500 and n_audio_head 20: more than ";
    // Each failing case sets the other limit to UINT64_MAX so only one bound is short, and the
    // message names that bound.
    Status memory = whisper_state_fits(kLargeV3, {587 * kMiB + 1, UINT64_MAX});
    ASSERT_FALSE(memory.ok());
    EXPECT_EQ(memory.error().chain,
              std::vector<std::string>{fields + "the machine's 587 MiB of memory and swap"});
    Status address_space = whisper_state_fits(kLargeV3, {UINT64_MAX, 512 * kMiB});
    ASSERT_FALSE(address_space.ok());
    EXPECT_EQ(address_space.error().chain,
              std::vector<std::string>{fields + "the process's address-space limit of 512 MiB"});

    // This machine runs every released model's state, and the check asks it.
    const MemoryBudget machine = machine_memory_budget();
    // machine_memory_budget reads the host's own limits, so this part depends on the test machine
    // having room for large-v3's state.
    EXPECT_GT(machine.memory, whisper_state_bytes(kLargeV3));
    EXPECT_TRUE(whisper_state_fits(kLargeV3, machine).ok());
}

// The first cut shows the checker reading 64 bytes at byte 42, 24 bytes past the 18 bytes of
// magic, type length and 'silero-16k'.
TEST(ModelCheck, CraftedVadModelsFailAtTheirFault) {
    const Bytes good = vad_model();
    EXPECT_EQ(vad_fault(good), "ok");
    Bytes window = good;
    // 512 is 0x200, so on a little-endian host the 2 sits in the second byte of the fourth
    // hyper-parameter, at 18 + 12 + 1. Clearing it makes n_window 0.
    window[4 + 4 + 10 + 12 + 1] = 0;  // n_window 512 -> 0
    Bytes dims = good;
    // Byte 106 = 18 + 22 x 4 is the low byte of the first tensor record's dimension count.
    dims[4 + 4 + 10 + 22 * 4] = 9;

    // Record 0 takes 12 header bytes + 3 x 4 dimension bytes + 36 name bytes, which puts its data
    // at 166. Its 3 x 129 x 128 f16 elements need 99072 bytes.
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
    // Each checker recognises the other format from its header and names it, rather than failing
    // at a later field.
    EXPECT_EQ(whisper_fault(good),
              "this is a Silero VAD model (model type 'silero-16k'), not a Whisper model");
}

// The fixture files on disk must pass the same checks, and on failure the outermost message is
// printed.
TEST(ModelCheck, GeneratedAndConvertedFixturesPass) {
    for (const char* name : {"whisper-en.bin", "whisper-multi.bin"}) {
        Status s = check_whisper_model_file(fixture_path(name));
        EXPECT_TRUE(s.ok()) << name << ": " << (s.ok() ? "" : s.error().outermost());
    }
    Status s = check_vad_model_file(fixture_path("silero-vad.bin"));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().outermost());
}

// Writes the crafted model less its last byte into a fresh temporary directory. The file check
// must give the same error chain as the byte check on the same truncated bytes.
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

    // A directory is refused with its own message, while a path that does not exist passes the VAD
    // file check.
    Status directory = check_whisper_model_file(dir);
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().outermost(), "this is a directory, not a model file");
    EXPECT_TRUE(check_vad_model_file(dir + "/missing.bin").ok());  // whisper.cpp's to refuse
    // The file is removed before its directory because rmdir needs the directory empty.
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
}

/*
 * Checks Whisper and Silero VAD model files, given as a path or as bytes in memory, against what
 * whisper.cpp expects to load. Each entry builds a Reader over the bytes or an open descriptor and
 * passes it through run_walk to walk_whisper or walk_vad. A walker reads the header and checks
 * every hyper-parameter against fixed bounds. It then skips the filter and vocabulary data, and
 * check_tensors matches each tensor record to a list built from those hyper-parameters. The first
 * fault throws Invalid, which run_walk turns into a report. The Whisper walk also refuses a
 * decoding state that the machine's memory or the address-space limit cannot hold.
 */
#include "transcribe/model_check.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

#include "base/unique_fd.h"

namespace {

// Thrown inside this file only: the walkers stop at the first fault, and the entries
// turn it into a report.
struct Invalid {
    std::string message;
};

template <class... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
    // It throws rather than returns, so any nested check can stop the whole walk in one line. Only
    // run_walk catches it.
    throw Invalid{fmt::format(format, std::forward<Args>(args)...)};
}

// Model bytes read front to back. Memory input is one window over all of it; a file is
// read through a small window refilled at the read position, so skipped data is never
// read at all.
class Reader {
  public:
    // Memory input: the window is all of the bytes from offset 0, so read never calls load_window
    // and fd_ stays -1. The caller's bytes must outlive the Reader.
    explicit Reader(std::span<const unsigned char> bytes)
        : size_(bytes.size()), window_(bytes.data()), window_size_(bytes.size()) {}
    // File input: the window starts empty, so the first read loads it. The size is the stat size,
    // and it shrinks if reading finds the file shorter.
    Reader(int fd, uint64_t size) : fd_(fd), size_(size), buffer_(kWindow) {}

    uint64_t offset() const { return offset_; }
    uint64_t size() const { return size_; }
    // This stays right after a shrink, because load_window lowers size_.
    uint64_t remaining() const { return size_ - offset_; }

    // Copies the next n (at most kWindow) bytes; false when the file ends first.
    bool read(void* out, size_t n) {
        if (n == 0) return true;
        // The check against the known size comes first, so a request past the end never touches
        // the file.
        if (n > remaining()) return false;
        // A load happens only when the requested bytes lie outside the current window, so one 16
        // KiB window serves many small header reads.
        if (offset_ < window_start_ || offset_ + n > window_start_ + window_size_) load_window(n);
        if (offset_ + n > window_start_ + window_size_) return false;  // the file shrank
        std::memcpy(out, window_ + (offset_ - window_start_), n);
        offset_ += n;
        return true;
    }

    // Only the position moves; the window is refilled at the next read. Skipped tensor data and
    // token text are therefore never read.
    bool advance(uint64_t n) {
        if (n > remaining()) return false;
        offset_ += n;
        return true;
    }

    // The file is little-endian, as is every machine this engine runs on.
    template <class T>
    bool value(T& out) {
        // T must have the file's layout byte for byte, e.g. int32_t[3] for a tensor record's
        // header or a struct of int32_t fields.
        return read(&out, sizeof out);
    }

    // Where the file ends inside `what`, `needed` bytes on from the read position.
    [[noreturn]] void ends_inside(std::string_view what, uint64_t needed) const {
        // The message gives where the missing part starts, e.g. 12 bytes needed at byte 100 of a
        // 104-byte file.
        fail("file ends inside {} ({} bytes needed at byte {}, the file has {})", what, needed,
             offset_, size_);
    }

  private:
    static constexpr size_t kWindow = 16 * 1024;

    void load_window(size_t n) {
        // It reads up to kWindow bytes from the read position, fewer near the end: 3000 bytes when
        // only 3000 remain.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, remaining()));
        size_t got = 0;
        while (got < want) {
            ssize_t r =
                ::pread(fd_, buffer_.data() + got, want - got, static_cast<off_t>(offset_ + got));
            // An interrupted read is retried. Any other error ends the walk with a report.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0)
                fail("cannot read the file at byte {}: {}", offset_ + got,
                     system_error_text(errno));
            // The file ended before `want` bytes, so it shrank after it was stat'ed.
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        window_ = buffer_.data();
        window_start_ = offset_;
        window_size_ = got;
        // Fewer bytes than the caller asked for means the file now ends here. size_ drops, so
        // later remaining() checks in read and advance see the true end.
        if (got < n) size_ = offset_ + got;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    // This owns the window of file input. It stays empty for memory input, whose window points
    // into the caller's bytes.
    std::vector<unsigned char> buffer_;
    const unsigned char* window_ = nullptr;
    // The file offset of window_[0]. The window covers window_start_ up to window_start_ +
    // window_size_.
    uint64_t window_start_ = 0;
    uint64_t window_size_ = 0;
};

// A name from the file, shown so that the report stays one readable line.
std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // Backslash and quote are escaped as well, so a quoted name in a report is unambiguous:
        // a'b shows as a\x27b.
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

// What one tensor must look like, in ggml's order of dimensions (fastest first).
struct ExpectedTensor {
    std::string name;
    ggml_type type;
    // Unused trailing dimensions are 1, which matches the default check_tensors gives to
    // dimensions a record leaves out.
    std::array<int64_t, 4> ne;
};

std::string shape_text(std::span<const int64_t> ne) {
    // Trailing 1s are dropped, but one dimension always stays: {384,1,1,1} prints [384] and
    // {3,80,384,1} prints [3, 80, 384].
    size_t n = ne.size();
    while (n > 1 && ne[n - 1] == 1) --n;
    return fmt::format("[{}]", fmt::join(ne.first(n), ", "));
}

void check_range(std::string_view name, int64_t value, int64_t low, int64_t high) {
    // Both bounds are inclusive.
    if (value < low || value > high) {
        fail("{} is {}, expected {} to {}", name, value, low, high);
    }
}

void check_exact(std::string_view name, int64_t value, int64_t expected) {
    if (value != expected) fail("{} is {}, expected {}", name, value, expected);
}

void check_magic(Reader& r) {
    uint32_t magic = 0;
    if (!r.value(magic)) r.ends_inside("the magic number", sizeof magic);
    // Any other first four bytes mean the file is not in the ggml container that both kinds of
    // model use.
    if (magic != GGML_FILE_MAGIC) {
        fail("not a GGML model file: the magic number is 0x{:08x}, expected 0x{:08x}", magic,
             GGML_FILE_MAGIC);
    }
}

// Every ggml type a tensor may be stored in; removed and unknown codes are not.
bool known_type(int32_t code) {
    // A block size of 0 marks a code that has no type behind it.
    return code >= 0 && code < GGML_TYPE_COUNT && ggml_blck_size(static_cast<ggml_type>(code)) > 0;
}

// The tensor records after the header, to the end of the file. Each expected tensor
// must appear once, with its name, type and shape; nothing else may appear.
void check_tensors(Reader& r, std::span<const ExpectedTensor> expected) {
    // The keys are views into the names in `expected`, so that list must outlive the map.
    // record_of holds, for each expected tensor, the record that supplied it, or -1 while it is
    // unseen.
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < expected.size(); ++i) index.emplace(expected[i].name, i);
    std::vector<int64_t> record_of(expected.size(), -1);

    // GGML_MAX_NAME counts ggml's terminating zero, so a stored name may be one byte shorter.
    constexpr int32_t kMaxNameLength = GGML_MAX_NAME - 1;
    int64_t record = 0;
    // Records run to the end of the file, so any trailing bytes are parsed as one more record and
    // must form a valid one.
    for (; r.remaining() > 0; ++record) {
        const uint64_t start = r.offset();
        auto where = [&] { return fmt::format("tensor record {} at byte {}", record, start); };
        int32_t header[3];
        if (!r.value(header)) r.ends_inside("the header of " + where(), sizeof header);
        const auto [n_dims, name_length, type] = header;
        // whisper.cpp accepts 0 dimensions (a scalar); the real Silero model has one.
        if (n_dims < 0 || n_dims > 4) {
            fail("{} has {} dimensions, expected 0 to 4", where(), n_dims);
        }
        if (name_length < 1 || name_length > kMaxNameLength) {
            fail("{} has a name of {} bytes, expected 1 to {}", where(), name_length,
                 kMaxNameLength);
        }
        // Dimensions a record leaves out stay 1, so a two-dimensional [384, 51865] record compares
        // as {384, 51865, 1, 1}.
        std::array<int32_t, 4> dims{1, 1, 1, 1};
        const size_t dims_size = sizeof(int32_t) * static_cast<size_t>(n_dims);
        if (!r.read(dims.data(), dims_size)) r.ends_inside("the shape of " + where(), dims_size);
        // The buffer is sized by the bound checked above, so reading the name cannot overrun it.
        char name_bytes[kMaxNameLength];
        const auto name_size = static_cast<size_t>(name_length);
        if (!r.read(name_bytes, name_size)) r.ends_inside("the name of " + where(), name_size);
        const std::string_view name(name_bytes, name_size);

        auto found = index.find(name);
        if (found == index.end()) fail("unknown tensor '{}' in {}", printable(name), where());
        const ExpectedTensor& want = expected[found->second];
        // A second record with a known name fails here, and the report names both record numbers.
        if (record_of[found->second] >= 0) {
            fail("tensor '{}' appears twice, in tensor records {} and {}", want.name,
                 record_of[found->second], record);
        }
        record_of[found->second] = record;

        // The type is checked for being known before the comparison, so a report names a type only
        // through ggml_type_name of a real type.
        if (!known_type(type)) fail("tensor '{}' has the unknown ggml type {}", want.name, type);
        if (type != want.type) {
            fail("tensor '{}' is stored as {}, expected {}", want.name,
                 ggml_type_name(static_cast<ggml_type>(type)), ggml_type_name(want.type));
        }
        const std::array<int64_t, 4> ne{dims[0], dims[1], dims[2], dims[3]};
        if (ne != want.ne) {
            fail("tensor '{}' has the shape {}, expected {}", want.name, shape_text(ne),
                 shape_text(want.ne));
        }

        // The expected shapes are bounded by the hyper-parameter ranges: no overflow.
        const uint64_t bytes = ggml_type_size(want.type) *
                               static_cast<uint64_t>(want.ne[0] / ggml_blck_size(want.type)) *
                               static_cast<uint64_t>(want.ne[1] * want.ne[2] * want.ne[3]);
        // The record's data size is type size times blocks per row times the other dimensions. For
        // example, f32 [384] is 4 x 384 x 1 = 1536 bytes. It is skipped unread and fails if the
        // file is shorter.
        if (!r.advance(bytes)) r.ends_inside(fmt::format("tensor '{}'", want.name), bytes);
    }

    // An empty tail gets its own message instead of a missing-tensor report.
    if (record == 0) fail("the file holds no tensors; a model needs {}", expected.size());
    // This runs after the loop, so it reports only the first expected tensor that no record
    // supplied. At this point `record` is the number of records read.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (record_of[i] < 0) {
            fail("tensor '{}' is missing: the file holds {} of the {} tensors the model needs",
                 expected[i].name, record, expected.size());
        }
    }
}

// ---- Whisper model

// Every released model of the format has a text context of 448 tokens; the largest have
// 32 layers each way, 20 heads and a state of 1280. Layers, heads and state get room
// above that, the layers within what whisper.cpp's graphs hold (at most 4096 nodes: its
// decoder graph overflows at 55 layers). Together the bounds keep the decoding state
// under 2.5 GB.
constexpr int32_t kMaxTextCtx = 448;
constexpr int32_t kMaxLayers = 48;
constexpr int32_t kMaxHeads = 64;
constexpr int32_t kMaxState = 4096;

// The file types whisper.cpp maps to a weight type; ggml aborts on any other.
bool known_ftype(int32_t ftype) {
    switch (ftype) {
        case GGML_FTYPE_ALL_F32:
        case GGML_FTYPE_MOSTLY_F16:
        case GGML_FTYPE_MOSTLY_Q4_0:
        case GGML_FTYPE_MOSTLY_Q4_1:
        case GGML_FTYPE_MOSTLY_Q8_0:
        case GGML_FTYPE_MOSTLY_Q5_0:
        case GGML_FTYPE_MOSTLY_Q5_1:
        case GGML_FTYPE_MOSTLY_Q2_K:
        case GGML_FTYPE_MOSTLY_Q3_K:
        case GGML_FTYPE_MOSTLY_Q4_K:
        case GGML_FTYPE_MOSTLY_Q5_K:
        case GGML_FTYPE_MOSTLY_Q6_K:
        case GGML_FTYPE_MOSTLY_IQ2_XXS:
        case GGML_FTYPE_MOSTLY_IQ2_XS:
        case GGML_FTYPE_MOSTLY_IQ3_XXS:
        case GGML_FTYPE_MOSTLY_IQ1_S:
        case GGML_FTYPE_MOSTLY_IQ4_NL:
        case GGML_FTYPE_MOSTLY_IQ3_S:
        case GGML_FTYPE_MOSTLY_IQ2_S:
        case GGML_FTYPE_MOSTLY_IQ4_XS:
        case GGML_FTYPE_MOSTLY_IQ1_M:
        case GGML_FTYPE_MOSTLY_BF16:
        case GGML_FTYPE_MOSTLY_MXFP4:
        case GGML_FTYPE_MOSTLY_NVFP4:
        case GGML_FTYPE_MOSTLY_Q1_0:
            return true;
        default:
            return false;
    }
}

// The tensors whisper.cpp creates for these hyper-parameters (src/whisper.cpp,
// whisper_model_load), in file order.
std::vector<ExpectedTensor> whisper_tensors(const WhisperHparams& h, ggml_type wtype) {
    // Convolution kernels are f16 unless the whole model is f32. Biases, norms and positional
    // embeddings stay f32 whatever the file type.
    const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const int64_t s = h.n_audio_state;
    std::vector<ExpectedTensor> t;
    auto add = [&](std::string name, ggml_type type, int64_t ne0, int64_t ne1 = 1,
                   int64_t ne2 = 1) {
        // Missing dimensions are 1, the same default check_tensors gives to a record's omitted
        // ones.
        t.push_back({std::move(name), type, {ne0, ne1, ne2, 1}});
    };
    // One block under the prefix p: self-attention, then cross-attention in the decoder only, then
    // the two-layer MLP, each followed by its norm. The key projection has no bias.
    auto block = [&](const std::string& p, bool cross) {
        auto attn = [&](const std::string& a) {
            add(a + ".query.weight", wtype, s, s);
            add(a + ".query.bias", GGML_TYPE_F32, s);
            add(a + ".key.weight", wtype, s, s);
            add(a + ".value.weight", wtype, s, s);
            add(a + ".value.bias", GGML_TYPE_F32, s);
            add(a + ".out.weight", wtype, s, s);
            add(a + ".out.bias", GGML_TYPE_F32, s);
        };
        attn(p + ".attn");
        add(p + ".attn_ln.weight", GGML_TYPE_F32, s);
        add(p + ".attn_ln.bias", GGML_TYPE_F32, s);
        if (cross) {
            attn(p + ".cross_attn");
            add(p + ".cross_attn_ln.weight", GGML_TYPE_F32, s);
            add(p + ".cross_attn_ln.bias", GGML_TYPE_F32, s);
        }
        // The MLP widens to 4 x state and back, e.g. [384, 1536] and then [1536, 384].
        add(p + ".mlp.0.weight", wtype, s, 4 * s);
        add(p + ".mlp.0.bias", GGML_TYPE_F32, 4 * s);
        add(p + ".mlp.2.weight", wtype, 4 * s, s);
        add(p + ".mlp.2.bias", GGML_TYPE_F32, s);
        add(p + ".mlp_ln.weight", GGML_TYPE_F32, s);
        add(p + ".mlp_ln.bias", GGML_TYPE_F32, s);
    };

    add("encoder.positional_embedding", GGML_TYPE_F32, s, h.n_audio_ctx);
    add("encoder.conv1.weight", vtype, 3, h.n_mels, s);
    // Convolution biases are [1, state], one value per output channel.
    add("encoder.conv1.bias", GGML_TYPE_F32, 1, s);
    add("encoder.conv2.weight", vtype, 3, s, s);
    add("encoder.conv2.bias", GGML_TYPE_F32, 1, s);
    // Block numbers start at 0, as in encoder.blocks.0.attn.query.weight.
    for (int i = 0; i < h.n_audio_layer; ++i) block(fmt::format("encoder.blocks.{}", i), false);
    add("encoder.ln_post.weight", GGML_TYPE_F32, s);
    add("encoder.ln_post.bias", GGML_TYPE_F32, s);
    add("decoder.positional_embedding", GGML_TYPE_F32, s, h.n_text_ctx);
    add("decoder.token_embedding.weight", wtype, s, h.n_vocab);
    for (int i = 0; i < h.n_text_layer; ++i) block(fmt::format("decoder.blocks.{}", i), true);
    add("decoder.ln.weight", GGML_TYPE_F32, s);
    add("decoder.ln.bias", GGML_TYPE_F32, s);
    return t;
}

void walk_whisper(Reader& r) {
    check_magic(r);
    WhisperHparams h{};
    // The header is read in one piece, so the struct's fields must follow the file's order.
    if (!r.value(h)) r.ends_inside("the hyper-parameters", sizeof h);

    // A Silero file has its model type text where a Whisper file has n_vocab.
    if (h.n_vocab >= 6 && h.n_vocab <= 40) {
        // In a Silero file the type text follows the length, where a Whisper file holds its next
        // hyper-parameters, so the text is read back out of h's own bytes.
        const std::string_view text(reinterpret_cast<const char*>(&h) + sizeof h.n_vocab,
                                    static_cast<size_t>(h.n_vocab));
        if (text.starts_with("silero")) {
            fail("this is a Silero VAD model (model type '{}'), not a Whisper model",
                 printable(text));
        }
    }

    // whisper.cpp lays out its special tokens for these three vocabulary sizes only
    // (English, multilingual, large-v3); others index past its language table.
    check_range("hyper-parameter n_vocab", h.n_vocab, 51864, 51866);
    // The 30 s window gives 3000 mel frames, which the encoder halves.
    check_range("hyper-parameter n_audio_ctx", h.n_audio_ctx, 1, 1500);
    check_range("hyper-parameter n_audio_state", h.n_audio_state, 1, kMaxState);
    check_exact("hyper-parameter n_text_state", h.n_text_state, h.n_audio_state);
    // Example: state 384 allows up to 64 heads, and state 32 allows up to 32, so each head gets at
    // least one element.
    const int32_t max_heads = std::min(kMaxHeads, h.n_audio_state);
    check_range("hyper-parameter n_audio_head", h.n_audio_head, 1, max_heads);
    check_range("hyper-parameter n_text_head", h.n_text_head, 1, max_heads);
    if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0) {
        fail("hyper-parameter n_audio_state {} is not a multiple of the head counts {} and {}",
             h.n_audio_state, h.n_audio_head, h.n_text_head);
    }
    check_range("hyper-parameter n_audio_layer", h.n_audio_layer, 1, kMaxLayers);
    check_range("hyper-parameter n_text_layer", h.n_text_layer, 1, kMaxLayers);
    check_range("hyper-parameter n_text_ctx", h.n_text_ctx, 1, kMaxTextCtx);
    check_range("hyper-parameter n_mels", h.n_mels, 1, 512);
    // ftype holds the quantization version times GGML_QNT_VERSION_FACTOR plus the file type. The
    // remainder must be a known file type, and the quotient may be no newer than this ggml's
    // version.
    const int32_t ftype = h.ftype % GGML_QNT_VERSION_FACTOR;
    if (h.ftype < 0 || h.ftype / GGML_QNT_VERSION_FACTOR > GGML_QNT_VERSION ||
        !known_ftype(ftype)) {
        fail("hyper-parameter ftype is {}, which names no weight type", h.ftype);
    }
    const ggml_type wtype = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype));
    // Each row of state elements is stored in whole blocks, so state must be a multiple of the
    // block size.
    if (h.n_audio_state % ggml_blck_size(wtype) != 0) {
        fail("hyper-parameter n_audio_state is {}, which {} weights need as a multiple of {}",
             h.n_audio_state, ggml_type_name(wtype), ggml_blck_size(wtype));
    }
    // This is checked before any data past the header is read, so an oversized header fails at
    // once.
    if (Status fits = whisper_state_fits(h, machine_memory_budget()); !fits) {
        fail("{}", fits.error().outermost());
    }

    int32_t filters[2];
    if (!r.value(filters)) r.ends_inside("the mel filter header", sizeof filters);
    check_exact("mel filter count", filters[0], h.n_mels);
    check_exact("mel filter length", filters[1], 201);  // 1 + 400 / 2 frequency bins
    // The filters are f32: 80 mels give 4 x 80 x 201 = 64320 bytes, skipped unread.
    const uint64_t filter_bytes = uint64_t{4} * static_cast<uint64_t>(filters[0] * filters[1]);
    if (!r.advance(filter_bytes)) r.ends_inside("the mel filters", filter_bytes);

    int32_t n_tokens = 0;
    if (!r.value(n_tokens)) r.ends_inside("the vocabulary size", sizeof n_tokens);
    // There may be at most n_vocab tokens, and 0 is accepted.
    check_range("vocabulary size", n_tokens, 0, h.n_vocab);
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t length = 0;
        if (!r.value(length)) {
            r.ends_inside(fmt::format("vocabulary token {} of {}", i, n_tokens), sizeof length);
        }
        // The token text is skipped. A length that runs past the end of the file fails here.
        if (!r.advance(length)) {
            r.ends_inside(fmt::format("vocabulary token {} of {}", i, n_tokens), length);
        }
    }

    // Everything left after the vocabulary must be tensor records.
    check_tensors(r, whisper_tensors(h, wtype));
}

// ---- Silero voice-activity model

struct VadLayer {
    int32_t in_channels, out_channels, kernel_size;
};

// whisper.cpp's graph for the detector has these sizes built in
// (whisper_vad_build_graph), so the file must declare exactly them.
constexpr int32_t kVadWindow = 512;
constexpr int32_t kVadContext = 64;
constexpr std::array<VadLayer, 4> kVadEncoder{
    {{129, 128, 3}, {128, 64, 3}, {64, 64, 3}, {64, 128, 3}}};
constexpr int32_t kVadLstm = 128;
// This bounds the model type text, which is read into a stack buffer of this size.
constexpr int32_t kVadMaxTypeLength = 64;

std::vector<ExpectedTensor> vad_tensors() {
    std::vector<ExpectedTensor> t;
    auto add = [&](std::string name, ggml_type type, int64_t ne0, int64_t ne1 = 1,
                   int64_t ne2 = 1) {
        t.push_back({std::move(name), type, {ne0, ne1, ne2, 1}});
    };
    for (size_t i = 0; i < kVadEncoder.size(); ++i) {
        const VadLayer& l = kVadEncoder[i];
        // Convolution weights are [kernel, in, out] in f16, so layer 0 is [3, 129, 128].
        add(fmt::format("_model.encoder.{}.reparam_conv.weight", i), GGML_TYPE_F16, l.kernel_size,
            l.in_channels, l.out_channels);
        add(fmt::format("_model.encoder.{}.reparam_conv.bias", i), GGML_TYPE_F32, l.out_channels);
    }
    // The LSTM matrices stack the four gates: 4 x 128 = 512 rows.
    add("_model.decoder.rnn.weight_ih", GGML_TYPE_F32, kVadLstm, 4 * kVadLstm);
    add("_model.decoder.rnn.weight_hh", GGML_TYPE_F32, kVadLstm, 4 * kVadLstm);
    add("_model.decoder.rnn.bias_ih", GGML_TYPE_F32, 4 * kVadLstm);
    add("_model.decoder.rnn.bias_hh", GGML_TYPE_F32, 4 * kVadLstm);
    add("_model.decoder.decoder.2.weight", GGML_TYPE_F16, kVadLstm, 1);
    add("_model.decoder.decoder.2.bias", GGML_TYPE_F32, 1);
    add("_model.stft.forward_basis_buffer", GGML_TYPE_F16, 256, 1, 258);
    return t;
}

void walk_vad(Reader& r) {
    check_magic(r);
    int32_t type_length = 0;
    if (!r.value(type_length)) r.ends_inside("the model type", sizeof type_length);
    // A Whisper file has n_vocab where a Silero file has its type length, so the Whisper
    // vocabulary sizes identify the mix-up.
    if (type_length >= 51864 && type_length <= 51866) {
        fail("this is a Whisper model (n_vocab {}), not a Silero VAD model", type_length);
    }
    check_range("model type length", type_length, 1, kVadMaxTypeLength);
    char type[kVadMaxTypeLength];
    const auto type_size = static_cast<size_t>(type_length);
    // Only the text's length is bounded; the text itself is not compared.
    if (!r.read(type, type_size)) r.ends_inside("the model type", type_size);

    // This is read in one piece, so the field order must be the file's order.
    struct {
        int32_t version[3];
        int32_t n_window, n_context, n_encoder_layers;
    } head;
    if (!r.value(head)) r.ends_inside("the hyper-parameters", sizeof head);
    for (int32_t part : head.version) check_range("version number", part, 0, 9999);
    check_exact("hyper-parameter n_window", head.n_window, kVadWindow);
    check_exact("hyper-parameter n_context", head.n_context, kVadContext);
    check_exact("hyper-parameter n_encoder_layers", head.n_encoder_layers, kVadEncoder.size());

    struct {
        VadLayer encoder[4];
        int32_t lstm_input_size, lstm_hidden_size, final_conv_in, final_conv_out;
    } layers;
    if (!r.value(layers)) r.ends_inside("the hyper-parameters", sizeof layers);
    for (size_t i = 0; i < kVadEncoder.size(); ++i) {
        const VadLayer& got = layers.encoder[i];
        const VadLayer& want = kVadEncoder[i];
        if (got.in_channels != want.in_channels || got.out_channels != want.out_channels ||
            got.kernel_size != want.kernel_size) {
            fail("encoder layer {} is {} to {} channels with kernel {}, expected {} to {} with {}",
                 i, got.in_channels, got.out_channels, got.kernel_size, want.in_channels,
                 want.out_channels, want.kernel_size);
        }
    }
    check_exact("hyper-parameter lstm_input_size", layers.lstm_input_size, kVadLstm);
    check_exact("hyper-parameter lstm_hidden_size", layers.lstm_hidden_size, kVadLstm);
    check_exact("hyper-parameter final_conv_in", layers.final_conv_in, kVadLstm);
    check_exact("hyper-parameter final_conv_out", layers.final_conv_out, 1);

    check_tensors(r, vad_tensors());
}

// Only Invalid becomes a report. Any other exception passes through to the caller.
Status run_walk(void (*walk)(Reader&), Reader& reader) {
    try {
        walk(reader);
    } catch (Invalid& invalid) {
        return Report(std::move(invalid.message));
    }
    // An empty Status means the walk reached the end of the file without a fault.
    return {};
}

Status check_file(void (*walk)(Reader&), const std::filesystem::path& path) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. The type checks below then
    // refuse it.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return Report(fmt::format("cannot read the file: {}", system_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) return Report("this is a directory, not a model file");
    if (!S_ISREG(st.st_mode)) return Report("this is not a regular file");
    // The stat size is only the starting size. Reader lowers it if the file turns out to be
    // shorter.
    Reader reader(fd, static_cast<uint64_t>(st.st_size));
    return run_walk(walk, reader);
}

// Saturating, so that any header gives a size to compare, however absurd.
uint64_t times(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    // Example: times(2^40, 2^30) overflows and gives UINT64_MAX, which is larger than any budget.
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t plus(uint64_t a, uint64_t b) {
    // This saturates at UINT64_MAX in the same way as times.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t field_count(int32_t field) {
    // Zero and negative fields count as nothing, so a corrupt header cannot wrap around to a huge
    // unsigned count.
    return field > 0 ? static_cast<uint64_t>(field) : 0;
}

// whisper.cpp pads cache lengths to a multiple of 256 (GGML_PAD).
uint64_t padded(int32_t length) {
    // Example: 448 becomes 512, 1500 becomes 1536, and 0 stays 0.
    return (field_count(length) + 255) / 256 * 256;
}

// Keys and values of one cache, each state x layers x length in f16 (whisper.cpp's
// intermediate type), as whisper_kv_cache_init allocates them.
uint64_t cache_bytes(int32_t state, int32_t layers, int32_t length) {
    // Example: state 384, 4 layers and length 448 give 4 x 384 x 4 x 512 = 3145728 bytes, which is
    // 3 MiB.
    return times(times(2 * sizeof(ggml_fp16_t), field_count(state)),
                 times(field_count(layers), padded(length)));
}

std::string mib_up(uint64_t bytes) {
    // This rounds up, so a need of 3 MiB plus one byte prints 4 MiB and is never understated.
    return fmt::format("{} MiB", bytes / (1 << 20) + (bytes % (1 << 20) != 0));
}

std::string mib_down(uint64_t bytes) {
    // This rounds down, so a budget is never overstated.
    return fmt::format("{} MiB", bytes / (1 << 20));
}

}  // namespace

uint64_t whisper_state_bytes(const WhisperHparams& h) {
    const uint64_t self = cache_bytes(h.n_text_state, h.n_text_layer, h.n_text_ctx);
    const uint64_t cross = cache_bytes(h.n_text_state, h.n_text_layer, h.n_audio_ctx);
    const uint64_t pad = cache_bytes(h.n_audio_state, 1, h.n_audio_ctx);
    // Logits of every position of one decoder run, in f32.
    const uint64_t logits =
        times(times(field_count(h.n_vocab), field_count(h.n_text_ctx)), sizeof(float));
    // The encoder's graph holds every head's audio-context-square scores at once, in f32.
    const uint64_t scores = times(times(field_count(h.n_audio_ctx), field_count(h.n_audio_ctx)),
                                  times(field_count(h.n_audio_head), sizeof(float)));
    // The five parts are added with saturation. Example: logits of 51865 tokens over 448 positions
    // take 92942080 bytes, and scores for 1500 positions and 6 heads take 1500 x 1500 x 6 x 4 =
    // 54000000 bytes.
    return plus(plus(plus(self, cross), plus(pad, logits)), scores);
}

MemoryBudget machine_memory_budget() {
    // Where sysinfo or getrlimit cannot say, a field keeps MemoryBudget's default.
    MemoryBudget budget;
    struct sysinfo info {};
    if (::sysinfo(&info) == 0 && info.totalram > 0) {
        // RAM plus swap, counted in units of mem_unit, with saturation.
        budget.memory = times(plus(info.totalram, info.totalswap), info.mem_unit);
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // The soft limit is the one the process is held to now.
        budget.address_space = limit.rlim_cur;
    }
    return budget;
}

Status whisper_state_fits(const WhisperHparams& h, const MemoryBudget& budget) {
    const uint64_t need = whisper_state_bytes(h);
    std::string over;
    // Memory is checked first, so when both limits are exceeded the report names memory and swap.
    if (need > budget.memory) {
        over = fmt::format("the machine's {} of memory and swap", mib_down(budget.memory));
    } else if (need > budget.address_space) {
        over =
            fmt::format("the process's address-space limit of {}", mib_down(budget.address_space));
    } else {
        return {};
    }
    return Report(fmt::format(
        "the decoding state needs at least {} for n_text_layer {}, n_text_state {}, n_text_ctx "
        "{}, n_audio_ctx {} and n_audio_head {}: more than {}",
        mib_up(need), h.n_text_layer, h.n_text_state, h.n_text_ctx, h.n_audio_ctx, h.n_audio_head,
        over));
}

Status check_whisper_model_bytes(std::span<const unsigned char> bytes) {
    // The memory entry uses the same walk as a file, over one window that covers all the bytes.
    Reader reader(bytes);
    return run_walk(walk_whisper, reader);
}

Status check_vad_model_bytes(std::span<const unsigned char> bytes) {
    Reader reader(bytes);
    return run_walk(walk_vad, reader);
}

Status check_whisper_model_file(const std::filesystem::path& path) {
    return check_file(walk_whisper, path);
}

Status check_vad_model_file(const std::filesystem::path& path) {
    return check_file(walk_vad, path);
}

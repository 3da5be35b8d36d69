// The structural checks of the Whisper and Silero VAD model formats on arbitrary bytes,
// both on every input. Each check runs twice, on the bytes in memory and on the same
// bytes as a file, read through the checker's small window: the two must agree, so
// the windowed reader the loaders use is checked against the plain one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "memory_file.h"
#include "transcribe/model_check.h"

namespace {

std::string verdict(const Status& status) {
    if (status) return "ok";
    std::string text;
    for (const std::string& message : status.error().chain) text += message + "; ";
    return text;
}

void expect_same(const char* kind, const Status& in_memory, const Status& from_file) {
    const std::string a = verdict(in_memory), b = verdict(from_file);
    if (a == b) return;
    std::fprintf(stderr, "%s check differs: in memory \"%s\", from the file \"%s\"\n", kind,
                 a.c_str(), b.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    const MemoryFile& file = memory_file();
    replace_contents(file, data, size);

    expect_same("Whisper", check_whisper_model_bytes(bytes), check_whisper_model_file(file.path));
    expect_same("VAD", check_vad_model_bytes(bytes), check_vad_model_file(file.path));
    return 0;
}

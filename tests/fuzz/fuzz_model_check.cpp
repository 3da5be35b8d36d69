// The structural checks of the Whisper and Silero VAD model formats on arbitrary bytes,
// both on every input. Each check runs twice, on the bytes in memory and on the same
// bytes as a file, read through the checker's small window: the two must agree, so
// the windowed reader the loaders use is checked against the plain one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "transcribe/model_check.h"

namespace {

int memory_file() {
    static const int fd = [] {
        int made = ::memfd_create("fuzz-model", MFD_CLOEXEC);
        if (made < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return made;
    }();
    return fd;
}

void replace_contents(int fd, const uint8_t* data, size_t size) {
    if (::ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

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
    const int fd = memory_file();
    replace_contents(fd, data, size);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    expect_same("Whisper", check_whisper_model_bytes(bytes), check_whisper_model_file(path));
    expect_same("VAD", check_vad_model_bytes(bytes), check_vad_model_file(path));
    return 0;
}

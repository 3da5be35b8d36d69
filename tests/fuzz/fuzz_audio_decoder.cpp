// The built-in audio decoder on arbitrary file contents: FFmpeg's probe, demuxers and
// decoders behind the engine's format and codec restrictions, then its mixing and
// resampling. The input is a file in memory, opened by path like any audio file; the
// fallback through the ffmpeg program is never taken here.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/audio.h"

namespace {

// One in-memory file for the whole run, rewritten for every input.
int memory_file() {
    static const int fd = [] {
        int made = ::memfd_create("fuzz-audio", MFD_CLOEXEC);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memory_file();
    replace_contents(fd, data, size);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Result<std::vector<float>> samples = load_with_decoder(path);
    (void)samples;
    return 0;
}

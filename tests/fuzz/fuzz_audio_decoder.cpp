// The built-in audio decoder on arbitrary file contents: FFmpeg's probe, demuxers and
// decoders behind the engine's format and codec restrictions, then its mixing and
// resampling. The input is a file in memory, opened by path like any audio file; the
// fallback through the ffmpeg program is never taken here.
#include <cstddef>
#include <cstdint>

#include "audio/audio.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const MemoryFile& file = memory_file();
    replace_contents(file, data, size);
    Result<std::vector<float>> samples = load_with_decoder(file.path);
    (void)samples;
    return 0;
}

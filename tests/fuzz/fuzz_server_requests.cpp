// The server's request loop on an arbitrary byte stream: sample counts, chunks, refused
// and empty chunks back to back, the stream ending anywhere. The transcriber stands in
// for whisper.cpp only so that each chunk is answered at once; its reply text comes
// from the chunk's own bytes, so the replies' JSON sees arbitrary text too.
//
// The first input byte picks the reader's block size: small blocks reach the paths
// where a count or a chunk straddles two reads, which 64 KiB blocks reach only with
// inputs far larger than a fuzzer makes.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "memory_file.h"
#include "server/server.h"

namespace {

int null_output() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

// A chunk whose first sample is negative or not a number fails; any other is answered
// with a segment holding the chunk's first bytes as text.
Result<TranscriptionResult> answer(std::span<const float> chunk) {
    std::string text(reinterpret_cast<const char*>(chunk.data()),
                     std::min<size_t>(chunk.size_bytes(), 64));
    if (!chunk.empty() && !(chunk[0] >= 0)) return Report(text);
    TranscriptionResult result;
    result.segments.push_back(Segment{text, std::nullopt, 0, 1});
    result.language = "en";
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t block_size = InputReader::kDefaultBlockSize;
    if (size > 0) {
        if (data[0] < 0x80) block_size = size_t{data[0]} + 1;
        ++data;
        --size;
    }
    const MemoryFile& file = memory_file();
    replace_contents(file, data, size);
    InputReader input(file.fd, block_size);
    Status served = serve_requests(input, null_output(), answer);
    (void)served;
    return 0;
}

/*
 * Opens an audio file for FFmpeg through custom read and seek callbacks over a FileSource, which
 * can serve extra bytes past the file's recorded end. open_container builds the I/O context around
 * read_source and seek_source and marks it unseekable for pipes. Unless a format is given, it
 * probes one, refuses any format outside the accepted list, and opens the demuxer under a matching
 * whitelist. headers_only_tail builds the bytes that a headers-only Ogg or Matroska file lacks.
 * Once those bytes are set as the source's tail, reads and seeks track their own position over
 * file plus tail instead of the descriptor's offset.
 */
#include "audio/container_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavutil/crc.h>
#include <libavutil/mem.h>
}

#include "base/text.h"

namespace fs = std::filesystem;

namespace {

// Reads with pread below `end`, then copies from the tail. Example: end 100, tail 29 bytes,
// position 110, size 64 gives into_tail 10 and left 19, so 19 bytes are copied, position becomes
// 129, and the next call returns AVERROR_EOF.
int read_with_tail(FileSource& source, uint8_t* buf, int size) {
    if (source.position < source.end) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(size, source.end - source.position));
        for (;;) {
            const ssize_t n = ::pread(source.fd.get(), buf, want, source.position);
            if (n > 0) {
                source.position += n;
                return static_cast<int>(n);
            }
            if (n == 0) break;  // the file shrank: its tail follows at once
            // An interrupted pread is retried; any other error reaches FFmpeg as its negative
            // code.
            if (errno != EINTR) return AVERROR(errno);
        }
        // The position jumps to `end` here, so the missing bytes are skipped and the next call
        // starts at the tail.
        source.position = source.end;
    }
    const int64_t into_tail = source.position - source.end;
    const int64_t left = static_cast<int64_t>(source.tail.size()) - into_tail;
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<int64_t>(size, left));
    std::memcpy(buf, source.tail.data() + into_tail, static_cast<size_t>(n));
    source.position += n;
    return n;
}

int read_source(void* opaque, uint8_t* buf, int size) {
    FileSource& source = *static_cast<FileSource*>(opaque);
    // Without a tail the descriptor's own offset is used, so plain read and lseek work on pipes as
    // well.
    if (!source.tail.empty()) return read_with_tail(source, buf, size);
    for (;;) {
        const ssize_t n = ::read(source.fd.get(), buf, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t seek_source(void* opaque, int64_t offset, int whence) {
    FileSource& source = *static_cast<FileSource*>(opaque);
    if (!source.tail.empty()) {
        const int64_t size = source.end + static_cast<int64_t>(source.tail.size());
        if (whence & AVSEEK_SIZE) return size;
        // AVSEEK_FORCE is masked off before the whence is compared; any other whence counts from
        // 0, as SEEK_SET does.
        const int64_t base = (whence & ~AVSEEK_FORCE) == SEEK_CUR   ? source.position
                             : (whence & ~AVSEEK_FORCE) == SEEK_END ? size
                                                                    : 0;
        // Only a negative result is refused. A position past the size is accepted, and reads there
        // return EOF because `left` is not positive.
        if (offset < -base) return AVERROR(EINVAL);
        source.position = base + offset;
        return source.position;
    }
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(source.fd.get(), &st) != 0) return AVERROR(errno);
        // For a pipe or device the size is reported as ENOSYS rather than st_size.
        return S_ISREG(st.st_mode) ? st.st_size : AVERROR(ENOSYS);
    }
    const off_t at = ::lseek(source.fd.get(), offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

constexpr std::string_view kFormats[] = {"wav", "flac", "ogg", "matroska,webm"};
constexpr char kFormatWhitelist[] = "wav,flac,ogg,matroska,webm";

constexpr AVCodecID kCodecs[] = {
    AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE,     AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE,
    AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_PCM_S16BE,     AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_U32LE,
    AV_CODEC_ID_PCM_U32BE, AV_CODEC_ID_PCM_U24LE,     AV_CODEC_ID_PCM_U24BE, AV_CODEC_ID_PCM_U16LE,
    AV_CODEC_ID_PCM_U16BE, AV_CODEC_ID_PCM_U8,        AV_CODEC_ID_PCM_F32LE, AV_CODEC_ID_PCM_F32BE,
    AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE,     AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_PCM_MULAW,
    AV_CODEC_ID_ADPCM_MS,  AV_CODEC_ID_ADPCM_IMA_WAV, AV_CODEC_ID_FLAC,      AV_CODEC_ID_VORBIS,
};

}  // namespace

bool accepted_format(const AVInputFormat& format) {
    for (std::string_view name : kFormats) {
        if (name == format.name) return true;
    }
    return false;
}

bool accepted_codec(AVCodecID id) {
    for (AVCodecID c : kCodecs) {
        if (c == id) return true;
    }
    return false;
}

// Example: "/a.b/song.FLAC/" loses its trailing slash, its last component is "song.FLAC", and the
// result is "input.FLAC". A name like ".wav", whose only dot is its first character, gives "".
std::string probe_hint(const fs::path& path) {
    std::string_view s = path.native();
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const size_t slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return "";
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    const std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return "";
    return fmt::format("input.{}", extension);
}

std::string headers_only_tail(const AVInputFormat& format, int fd) {
    if (std::string_view(format.name) == "matroska,webm") {
        return {"\x1F\x43\xB6\x75\x80", 5};  // Cluster, size 0
    }
    if (std::string_view(format.name) != "ogg") return "";
    // The first page: "OggS", version, flags, granule, serial, sequence, checksum, the
    // segment count and table, then the first packet, whose start names the codec.
    uint8_t page[27 + 255 + 8] = {};
    const ssize_t got = ::pread(fd, page, sizeof page, 0);
    if (got < 27 || std::memcmp(page, "OggS", 4) != 0) return "";
    // Byte 26 is the segment count, and the first packet begins right after that many lacing
    // bytes.
    const size_t first_packet = 27 + size_t{page[26]};
    // The seven bytes compared below must lie inside what pread returned.
    if (static_cast<size_t>(got) < first_packet + 7) return "";
    const uint8_t* codec = page + first_packet;
    uint8_t data;  // a packet that the stream's header parser takes for audio
    if (std::memcmp(codec, "\x01vorbis", 7) == 0) {
        data = 0x00;  // type bit clear
    } else if (std::memcmp(codec, "\177FLAC", 5) == 0) {
        data = 0xFF;  // frame sync
    } else {
        return "";
    }
    uint8_t tail[27 + 1 + 1] = {'O', 'g', 'g', 'S'};
    // The copied serial ties the page to the first stream; version, flags, granule and sequence
    // stay zero.
    std::memcpy(tail + 14, page + 14, 4);  // serial
    tail[26] = 1;                          // one segment
    tail[27] = 1;                          // of one byte
    tail[28] = data;
    // The CRC is taken while the checksum field is still zero, then stored at offsets 22 to 25,
    // most significant byte first.
    const uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, tail, sizeof tail);
    for (int i = 0; i < 4; ++i) tail[22 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return {reinterpret_cast<const char*>(tail), sizeof tail};
}

Report probe_failure(const fs::path& path, std::string cause) {
    return Report(fmt::format("Failed to probe audio format: {}", path_display(path)))
        .cause(std::move(cause));
}

Opened open_container(FileSource& source, const std::string& hint,
                      const AVInputFormat* input_format) {
    Opened opened;
    constexpr int kIoBufferSize = 64 * 1024;
    // After a successful avio_alloc_context the I/O context owns this buffer, and IoFree releases
    // it; only a failed allocation frees it here.
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) return {{}, AVERROR(ENOMEM)};
    opened.container.io.reset(
        avio_alloc_context(buffer, kIoBufferSize, 0, &source, read_source, nullptr, seek_source));
    if (!opened.container.io) {
        av_free(buffer);
        return {{}, AVERROR(ENOMEM)};
    }
    AVIOContext* io = opened.container.io.get();
    // A pipe cannot go back. Taken for seekable, the WAV demuxer reads on past the data
    // chunk for metadata after it, then seeks back to samples that are gone for good.
    if (::lseek(source.fd.get(), 0, SEEK_CUR) < 0) io->seekable = 0;

    // Probing first, by hand, names the container before any demuxer reads a header, so a
    // format outside the accepted set is refused without running its parser.
    if (!input_format) {
        if (int ret = av_probe_input_buffer2(io, &input_format, hint.c_str(), nullptr, 0, 0);
            ret < 0) {
            opened.error = ret;
            return opened;
        }
    }
    opened.input_format = input_format;
    // A refused format returns with error still 0 and input_format set, so the caller tells it
    // apart by the format.
    if (!accepted_format(*input_format)) return opened;

    AVFormatContext* raw_format = avformat_alloc_context();
    if (!raw_format) {
        opened.error = AVERROR(ENOMEM);
        return opened;
    }
    raw_format->pb = io;
    // With this flag avformat_close_input leaves pb alone, since Container.io frees it, and the
    // I/O context must outlive the format context.
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    // Because pb is already set, the hint only names the input here and is not opened as a file.
    opened.error = avformat_open_input(&raw_format, hint.c_str(), input_format, &options);
    av_dict_free(&options);
    if (opened.error >= 0) opened.container.format.reset(raw_format);  // else freed by FFmpeg
    return opened;
}

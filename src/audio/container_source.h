// The container side of the in-process decoder: the file handed to FFmpeg through
// custom I/O (with a tail served past its end where needed), the accepted formats and
// codecs, the probe, and the tail that lets a file of headers alone open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/report.h"
#include "base/unique_fd.h"

// The open file behind the custom I/O context. Reading our own descriptor keeps the path
// away from FFmpeg's URL parsing, so names with ':' or invalid UTF-8 are plain files.
//
// A regular file may be given a tail: bytes served after its `end` as if they were part of
// it (see headers_only_tail). Positions are then kept here, over both.
struct FileSource {
    UniqueFd fd;
    std::string tail;
    int64_t end = 0;
    int64_t position = 0;
};

struct IoFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using IoPtr = std::unique_ptr<AVIOContext, IoFree>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

bool accepted_format(const AVInputFormat& format);
bool accepted_codec(AVCodecID id);

// The probe's hint is the extension of the last component, handed over as a file name
// ("input.EXT") because that is where FFmpeg looks for it; "" gives no hint.
std::string probe_hint(const std::filesystem::path& path);

// An Ogg or Matroska file that holds its headers and no audio ends while libavformat still
// looks for the first data packet (Ogg) or cluster (Matroska), which the demuxers need to
// finish reading the header, and they refuse the file. Such a file is opened again with
// what they look for served after its end: an empty cluster, or an Ogg page carrying one
// non-header packet of the first stream. These bytes are never decoded: the packet loop
// skips every packet from past the file's end. "" when the file is neither.
std::string headers_only_tail(const AVInputFormat& format, int fd);

Report probe_failure(const std::filesystem::path& path, std::string cause);

// A reader over the source: the I/O context outlives the format context that uses it.
struct Container {
    IoPtr io;
    FormatPtr format;
};

// The container opened as `input_format`, which a null format has the probe name first.
// On failure `error` holds FFmpeg's code, the probe's or the demuxer's; a format outside
// the accepted set is named and left unopened.
struct Opened {
    Container container;
    int error = 0;
    const AVInputFormat* input_format = nullptr;
};

Opened open_container(FileSource& source, const std::string& hint,
                      const AVInputFormat* input_format);

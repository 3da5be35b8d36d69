#include "audio/audio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "audio/container_source.h"
#include "audio/little_endian.h"
#include "audio/resampler.h"
#include "base/cpu_availability.h"
#include "base/logging.h"
#include "base/sample_rate.h"
#include "base/saturate.h"
#include "base/text.h"
#include "base/thread_probe.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;
using log_targets::kAudio;

namespace {

constexpr std::string_view kDecoderName = "libavcodec";
// FLAC's frame threads gain little past this many, and take more CPU time the more.
constexpr unsigned kMostFrameThreads = 4;
constexpr std::string_view kFfmpegLogTarget = "ffmpeg";

// Builds whole lines from FFmpeg's fragments; one buffer per thread, since FFmpeg may log
// from any thread that calls it.
void forward_ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
    // FFmpeg's errors are ours to report (or to recover from), so its lines are detail.
    const Level ours = level <= AV_LOG_INFO ? Level::Debug : Level::Trace;
    if (!log_enabled(ours)) return;
    thread_local int print_prefix = 1;
    thread_local std::string pending;
    char line[1024];
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
    pending += line;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl > start) {
            log_write(ours, kFfmpegLogTarget, lossy_utf8({pending.data() + start, nl - start}));
        }
    }
    pending.erase(0, start);
}

// FFmpeg sizes some buffers from header fields before it reads what they describe (the
// value of a WAV LIST/INFO entry, a bext chunk's history), so a header that lies asks for
// gigabytes and may touch them all. No real file of the accepted kinds needs a single
// allocation near this: FLAC frames take at most 65535 samples x 8 channels x 4 bytes
// (2 MiB), a FLAC metadata block (seek table, cover art) at most 16 MiB, and audio packets
// of the other codecs far less; whatever the length of the file, since the output is ours.
// A file that still needs more fails to open here and goes to the fallback.
constexpr size_t kMaxLibraryAllocation = size_t{64} << 20;

void init_ffmpeg_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(forward_ffmpeg_log);
        av_max_alloc(kMaxLibraryAllocation);
    });
}

// FFmpeg's error codes: POSIX ones read as the system's error, the rest as FFmpeg words.
std::string av_error_text(int code) {
    if (code < 0 && code > -4096) return system_error_text(-code);
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

std::string av_error_debug(int code) {
    return fmt::format("{} (code {})", av_error_text(code), code);
}

struct TrackParams {
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
};

// FLAC's rate and channel count live in its STREAMINFO block, which the demuxer passes on
// as extradata (bare, or behind the "fLaC" marker and a block header) without filling in
// the track's fields; the decoder would read them only when opened.
TrackParams flac_streaminfo(const AVCodecParameters& par) {
    const uint8_t* info = par.extradata;
    size_t size = par.extradata_size > 0 ? static_cast<size_t>(par.extradata_size) : 0;
    if (size >= 8 + 34 && std::memcmp(info, "fLaC", 4) == 0) {
        info += 8;
        size -= 8;
    }
    if (size < 34) return {};
    return {static_cast<uint32_t>(info[10] << 12 | info[11] << 4 | info[12] >> 4),
            static_cast<uint32_t>(((info[12] >> 1) & 7) + 1)};
}

// A Matroska track that names no rate gets the format's own default of 8000 Hz from the
// demuxer: that is the rate such a file declares, so it is taken (and resampled) as such.
TrackParams track_params(const AVCodecParameters& par) {
    TrackParams track{
        par.sample_rate > 0 ? static_cast<uint32_t>(par.sample_rate) : 0,
        par.ch_layout.nb_channels > 0 ? static_cast<uint32_t>(par.ch_layout.nb_channels) : 0};
    if (par.codec_id == AV_CODEC_ID_FLAC) {
        const TrackParams info = flac_streaminfo(par);
        if (track.sample_rate == 0) track.sample_rate = info.sample_rate;
        if (track.channels == 0) track.channels = info.channels;
    }
    if (track.channels == 0) track.channels = 1;
    return track;
}

// Upsampling by more than this factor keeps the input until its end (see
// StreamingResampler) unless the file's bytes already bound the output below the limit:
// at 8 kHz and above, the output held while decoding is at most twice the input.
constexpr uint32_t kLowestStreamedRate = kEngineSampleRate / 2;

// The most input samples (per channel) that one byte of the file can carry, as far as it
// is worth reserving for: for FLAC and Vorbis a ratio that real recordings stay under;
// past it the output grows as it is decoded.
double samples_per_byte(const AVCodecParameters& par) {
    switch (par.codec_id) {
        case AV_CODEC_ID_FLAC:
            return 8;  // a quarter of 16-bit PCM
        case AV_CODEC_ID_VORBIS:
            return 32;  // 16 kHz at 4 kbit/s
        default:
            return 1;
    }
}

// The output's length from the container's duration, with a margin, so the samples are
// written once into their final place; without one (or past it) the vector grows. The
// duration is only a header field: what the file's bytes can hold bounds it.
size_t expected_output(const AVFormatContext& format, const AVStream& stream, uint32_t sample_rate,
                       int64_t file_bytes) {
    double seconds = 0.0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    } else if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
        seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
    }
    const double held = static_cast<double>(std::max<int64_t>(file_bytes, 0)) *
                        samples_per_byte(*stream.codecpar) / sample_rate;
    seconds = std::min(seconds, held);
    return saturating_size((seconds * 1.01 + 1.0) * kEngineSampleRate);
}

// How many samples (per channel) a track holds, where its codec fixes that by the bytes
// present: at most `frames`, and exactly that many when `exact`.
struct InputBound {
    uint64_t frames = 0;
    bool exact = false;
};

// The bytes of a WAV file's data chunk that the demuxer reads, `data_start` being where
// it stands after the header: up to the chunk's declared end (RF64 and BW64 declare it
// in their ds64 chunk; RIFF's 0 and 0xFFFFFFFF mean "to the end"), or the file's end.
// Nothing when the bytes before `data_start` are not a data chunk's header.
std::optional<uint64_t> wav_data_bytes(int fd, int64_t data_start, int64_t file_bytes) {
    uint8_t riff[36];
    uint8_t data[8];
    if (data_start < 8 || data_start > file_bytes || ::pread(fd, riff, sizeof riff, 0) < 12 ||
        ::pread(fd, data, sizeof data, data_start - 8) != sizeof data ||
        std::memcmp(data, "data", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    const uint64_t present = static_cast<uint64_t>(file_bytes - data_start);
    uint64_t declared = UINT64_MAX;
    if (std::memcmp(riff, "RIFF", 4) == 0) {
        const uint64_t size = read_le(data + 4, 4);
        if (size != 0 && size != 0xFFFFFFFF) declared = size;
    } else if (std::memcmp(riff, "RF64", 4) == 0 || std::memcmp(riff, "BW64", 4) == 0) {
        if (std::memcmp(riff + 12, "ds64", 4) != 0) return std::nullopt;
        declared = read_le(riff + 28, 8);
    } else {
        return std::nullopt;
    }
    return std::min(declared, present);
}

// PCM kinds take a fixed number of bytes per frame, and ADPCM at least 2 bits per sample,
// so the bytes after the header bound the track's length; in a WAV file, whose packets
// are whole frames of its data chunk, PCM's length is exactly its bytes over the frame
// size. Nothing for FLAC and Vorbis, whose frames may hold any number of samples.
std::optional<InputBound> input_bound(const AVFormatContext& format, const AVStream& stream,
                                      const FileSource& source, int64_t file_bytes) {
    const AVCodecParameters& par = *stream.codecpar;
    if (file_bytes <= 0 || !source.tail.empty()) return std::nullopt;
    const uint64_t channels = static_cast<uint64_t>(std::max(par.ch_layout.nb_channels, 1));
    const int64_t header = std::clamp<int64_t>(avio_tell(format.pb), 0, file_bytes);
    const uint64_t after_header = static_cast<uint64_t>(file_bytes - header);
    switch (par.codec_id) {
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_VORBIS:
            return std::nullopt;
        case AV_CODEC_ID_ADPCM_MS:
        case AV_CODEC_ID_ADPCM_IMA_WAV: {
            const uint64_t bits =
                static_cast<uint64_t>(std::clamp(par.bits_per_coded_sample, 2, 4));
            return InputBound{after_header * 8 / (bits * channels), false};
        }
        default:
            break;
    }
    const int bits = av_get_bits_per_sample(par.codec_id);
    if (bits <= 0 || bits % 8 != 0) return std::nullopt;
    const uint64_t frame_bytes = channels * static_cast<uint64_t>(bits / 8);
    if (std::string_view(format.iformat->name) == "wav" &&
        static_cast<uint64_t>(par.block_align) == frame_bytes) {
        if (std::optional<uint64_t> data = wav_data_bytes(source.fd.get(), header, file_bytes)) {
            return InputBound{*data / frame_bytes, true};
        }
    }
    return InputBound{after_header / frame_bytes, false};
}

// The value mapping per decoded sample format. FFmpeg's PCM decoders hand out every PCM
// kind in one of these: unsigned 16/24/32 and signed 8-bit arrive re-biased, 24-bit
// shifted into 32 bits, big-endian swapped. Each of those re-encodings is exact, so the
// values below equal the per-kind formulas on the original samples.
float sample_value(uint8_t x) {
    return static_cast<float>(x) * (1.0f / 128) - 1.0f;
}
float sample_value(int16_t x) {
    return static_cast<float>(x) * (1.0f / 32768);
}
float sample_value(int32_t x) {
    // The value of x / 2^31 rounded to float: rounding first and scaling by the power of
    // two after gives the same bits for every x (checked over all of them), in a
    // conversion four samples wide instead of two.
    return static_cast<float>(x) * (1.0f / 2147483648.0f);
}
float sample_value(float x) {
    return x;
}
float sample_value(double x) {
    return static_cast<float>(x);
}

// One run of frames: channels summed in order, then divided by their count. Mono and
// stereo get loops of their own, which the compiler vectorises.
template <class T>
void mix_run(T* const* planes, bool planar, int channels, size_t first, size_t count, float* dst) {
    if (channels == 1) {
        const T* src = planes[0] + first;
        for (size_t j = 0; j < count; ++j) dst[j] = sample_value(src[j]);
    } else if (channels == 2 && planar) {
        const T* left = planes[0] + first;
        const T* right = planes[1] + first;
        for (size_t j = 0; j < count; ++j) {
            dst[j] = (sample_value(left[j]) + sample_value(right[j])) / 2.0f;
        }
    } else if (channels == 2) {
        const T* src = planes[0] + 2 * first;
        for (size_t j = 0; j < count; ++j) {
            dst[j] = (sample_value(src[2 * j]) + sample_value(src[2 * j + 1])) / 2.0f;
        }
    } else {
        const float divisor = static_cast<float>(channels);
        const size_t stride = planar ? 1 : static_cast<size_t>(channels);
        for (size_t j = 0; j < count; ++j) {
            const size_t at = (first + j) * stride;
            float sum = sample_value(planar ? planes[0][first + j] : planes[0][at]);
            for (int c = 1; c < channels; ++c) {
                sum += sample_value(planar ? planes[c][first + j] : planes[0][at + c]);
            }
            dst[j] = sum / divisor;
        }
    }
}

template <class T>
Status append_mixdown(const AVFrame& frame, int channels, StreamingResampler& out) {
    const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
    T* const* planes = reinterpret_cast<T* const*>(frame.extended_data);
    const size_t frames = static_cast<size_t>(frame.nb_samples);
    // Mixed down straight into the resampler's input.
    Result<float*> room = out.room(frames);
    if (!room) return std::move(room).error();
    mix_run(planes, planar, channels, 0, frames, *room);
    out.take(frames);
    return {};
}

// The sample rate of the frames decoded so far (0 before the first one).
struct DecodedRate {
    int rate = 0;
};

Status append_frame(const AVFrame& frame, DecodedRate& decoded, StreamingResampler& out) {
    const int channels = frame.ch_layout.nb_channels;
    if (frame.nb_samples <= 0) return {};
    if (channels <= 0) return Report("Fatal decode error: decoded buffer without channels");
    // Everything is resampled from one rate, the track's. A chained Ogg stream may change
    // its rate on the way, and its later part taken at the earlier part's rate would come
    // out stretched or squeezed, with every time after it wrong: the fallback, which
    // resamples each part at its own rate, takes such a file instead.
    if (frame.sample_rate > 0) {
        if (decoded.rate == 0) decoded.rate = frame.sample_rate;
        if (frame.sample_rate != decoded.rate) {
            return Report(
                fmt::format("Fatal decode error: the sample rate changed from {} to {} Hz",
                            decoded.rate, frame.sample_rate));
        }
    }
    switch (static_cast<AVSampleFormat>(frame.format)) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            return append_mixdown<uint8_t>(frame, channels, out);
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            return append_mixdown<int16_t>(frame, channels, out);
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            return append_mixdown<int32_t>(frame, channels, out);
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            return append_mixdown<float>(frame, channels, out);
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            return append_mixdown<double>(frame, channels, out);
        default: {
            const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format));
            return Report(fmt::format("Fatal decode error: unsupported sample format {}",
                                      name ? name : "unknown"));
        }
    }
}

// Feeds one packet (or, with null, the end of the stream) and appends what comes out.
// Only INVALIDDATA is one damaged packet: FFmpeg drops that packet and decodes the next.
// With frame threads, the damaged packet's error comes from whichever call collects its
// frame, while frames of later packets are already decoded on other threads: after it,
// every frame ready is still collected (the packet sent along has been taken, too).
Status decode_packet(AVCodecContext& codec, const AVPacket* packet, AVFrame& frame,
                     DecodedRate& decoded, StreamingResampler& out) {
    int ret = avcodec_send_packet(&codec, packet);
    if (ret == AVERROR_INVALIDDATA) {
        log_warn(kAudio, "Decode error: {}", av_error_text(ret));
    } else if (ret < 0) {
        return Report(fmt::format("Fatal decode error: {}", av_error_debug(ret)));
    }
    for (;;) {
        ret = avcodec_receive_frame(&codec, &frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
        if (ret == AVERROR_INVALIDDATA) {
            log_warn(kAudio, "Decode error: {}", av_error_text(ret));
            continue;
        }
        if (ret < 0) return Report(fmt::format("Fatal decode error: {}", av_error_debug(ret)));
        Status appended = append_frame(frame, decoded, out);
        av_frame_unref(&frame);
        if (!appended) return appended;
    }
}

// The decoder path. `conclusive` is set when its failure is the file's final answer: the
// fallback would decode the same samples into the same limit.
Result<std::vector<float>> decode(const fs::path& path, const DecoderOptions& options,
                                  bool& conclusive) {
    conclusive = false;
    init_ffmpeg_once();

    FileSource source;
    source.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd.get() < 0) {
        return Report(fmt::format("Failed to open audio file: {}", path_display(path)))
            .cause(system_error_text(errno));
    }
    struct stat st {};
    const bool regular = ::fstat(source.fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    const int64_t file_bytes = regular ? st.st_size : 0;

    const std::string hint = probe_hint(path);
    Opened opened = open_container(source, hint, nullptr);
    if (opened.input_format && !accepted_format(*opened.input_format)) {
        return probe_failure(path,
                             fmt::format("unsupported container: {}", opened.input_format->name));
    }
    if (opened.error == AVERROR_EOF && regular) {
        // Perhaps headers without audio (see headers_only_tail): tried once more with the
        // tail. Should that fail too, the first error stands.
        std::string tail = headers_only_tail(*opened.input_format, source.fd.get());
        if (!tail.empty()) {
            source.tail = std::move(tail);
            source.end = file_bytes;
            source.position = 0;
            Opened again = open_container(source, hint, opened.input_format);
            if (again.error >= 0) opened = std::move(again);
        }
    }
    if (opened.error < 0) {
        return probe_failure(path, opened.error == AVERROR_INVALIDDATA && !opened.input_format
                                       ? "no known container format"
                                       : av_error_text(opened.error));
    }
    AVFormatContext& format = *opened.container.format;
    // Packets from bytes served past the file's end are the tail's stand-in, never audio.
    const int64_t tail_start = source.tail.empty() ? INT64_MAX : source.end;

    // The first track the container lists, whatever it carries.
    if (format.nb_streams == 0) return Report("No audio track found");
    AVStream& stream = *format.streams[0];
    for (unsigned i = 1; i < format.nb_streams; ++i) format.streams[i]->discard = AVDISCARD_ALL;

    const TrackParams track = track_params(*stream.codecpar);
    log_debug(kAudio, "Audio: {}Hz, {} channels", track.sample_rate, track.channels);
    // Resampling from 0 Hz would have no bound; the fallback gets its chance instead.
    if (track.sample_rate == 0) return Report("Audio track declares a sample rate of 0");

    const AVCodecID codec_id = stream.codecpar->codec_id;
    const AVCodec* decoder = accepted_codec(codec_id) ? avcodec_find_decoder(codec_id) : nullptr;
    if (!decoder) {
        return Report("Failed to create audio decoder")
            .cause(fmt::format("no decoder for codec {}", avcodec_get_name(codec_id)));
    }
    CodecPtr codec(avcodec_alloc_context3(decoder));
    if (!codec) {
        return Report("Failed to create audio decoder").cause(av_error_text(AVERROR(ENOMEM)));
    }
    int ret = avcodec_parameters_to_context(codec.get(), stream.codecpar);
    if (ret >= 0) {
        codec->pkt_timebase = stream.time_base;
        // FLAC frames are decoded in parallel inside the library's calls (the other
        // decoders ignore this). A few threads pay off where CPUs are free for them; more
        // only contend, and on a busy machine even two lose to one.
        unsigned threads = options.threads;
        if (threads == 0) {
            threads = codec_id == AV_CODEC_ID_FLAC
                          ? frame_threads(read_cpu_availability(), kMostFrameThreads)
                          : 1;
            // The library fails to open the decoder when it cannot start them all (an
            // inherited process limit); its threads come beside the caller's.
            if (threads > 1) {
                const unsigned room = probe_threads(threads + 1).threads - 1;
                if (room < threads) threads = room >= 2 ? room : 1;
            }
        }
        codec->thread_count = static_cast<int>(threads);
        ret = avcodec_open2(codec.get(), decoder, nullptr);
    }
    if (ret < 0) return Report("Failed to create audio decoder").cause(av_error_text(ret));

    PacketPtr packet(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    if (!packet || !frame) {
        return Report(fmt::format("Fatal decode error: {}", av_error_debug(AVERROR(ENOMEM))));
    }

    // A chained Ogg stream that changes its parameters needs no reset here: the demuxer
    // sends the new headers along with the packet and the decoder re-initialises itself.
    // Where the bytes fix the length, a result past the limit is refused before any
    // decoding, and one within it gets its room at once.
    const std::optional<InputBound> bound = input_bound(format, stream, source, file_bytes);
    const size_t most_output =
        bound ? resampled_length(bound->frames, track.sample_rate) : SIZE_MAX;
    if (bound && bound->exact && most_output > options.max_samples) {
        conclusive = true;
        return too_long(options.max_samples);
    }
    const bool fits = most_output <= options.max_samples;
    const bool hold = !fits && track.sample_rate < kLowestStreamedRate;
    const size_t reserve = fits   ? most_output
                           : hold ? 0
                                  : expected_output(format, stream, track.sample_rate, file_bytes);
    StreamingResampler mono(track.sample_rate, reserve, options.max_samples, hold);
    DecodedRate decoded_rate;
    const auto failed = [&](Status status) {
        conclusive = mono.exceeded();
        return std::move(status).error();
    };
    for (;;) {
        ret = av_read_frame(&format, packet.get());
        if (ret == AVERROR_EOF) break;
        if (ret < 0) {
            // What was decoded up to a broken stream is kept.
            log_warn(kAudio, "Error reading packet: {}", av_error_debug(ret));
            break;
        }
        if (packet->stream_index != stream.index || packet->pos >= tail_start) {
            av_packet_unref(packet.get());
            continue;
        }
        Status decoded = decode_packet(*codec, packet.get(), *frame, decoded_rate, mono);
        av_packet_unref(packet.get());
        if (!decoded) return failed(std::move(decoded));
    }
    // Vorbis drops the priming half-block of its first packet, as the format requires, so
    // the sample count matches the stream's final granule position.
    if (Status drained = decode_packet(*codec, nullptr, *frame, decoded_rate, mono); !drained) {
        return failed(std::move(drained));
    }

    // Resampled on the way already; the line keeps its place after the decoding.
    if (track.sample_rate != kEngineSampleRate) {
        log_debug(kAudio, "Resampling from {}Hz to 16000Hz", track.sample_rate);
    }
    std::vector<float> samples = std::move(mono).finish();
    log_info(kAudio, "Loaded {} samples ({:.2f}s at 16000Hz) via {}", samples.size(),
             static_cast<double>(samples.size()) / kEngineSampleRate, kDecoderName);
    return samples;
}

}  // namespace

Result<std::vector<float>> load_audio(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Report(fmt::format("Audio file does not exist: {}", path_display(path)));
    }
    bool conclusive = false;
    Result<std::vector<float>> decoded = decode(path, DecoderOptions{}, conclusive);
    if (decoded || conclusive) return decoded;
    // A FIFO cannot be read a second time. What the decoder took is gone, and its writer
    // has gone too when that broke its pipe: ffmpeg would wait for a new one without end,
    // or take the rest of the stream for the whole of it.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        return std::move(decoded).error().context(fmt::format(
            "Audio from a pipe cannot go to the ffmpeg fallback: {}", path_display(path)));
    }
    log_debug(kAudio, "{} failed: {}, trying ffmpeg fallback", kDecoderName,
              decoded.error().outermost());
    return load_with_ffmpeg(path);
}

Result<std::vector<float>> load_with_decoder(const fs::path& path) {
    return load_with_decoder(path, DecoderOptions{});
}

Result<std::vector<float>> load_with_decoder(const fs::path& path, const DecoderOptions& options) {
    bool conclusive = false;
    return decode(path, options, conclusive);
}

// The floor under the loader, for the benchmark script: FFmpeg's demuxer and decoder on
// one file and nothing else (no conversion, no mixing, no resampling, no output kept).
// Prints the frame count and the wall and CPU time of the decode loop.
//
// `--hash` also decodes the file a second time, untimed, and prints the hash of what the
// decoder gave (every channel's samples as floats, interleaved), so that the script can
// check that every run decoded the same.
//
// `--reference` also builds the loader's result the plain way, as its definition reads
// (each decoded buffer rendered to floats, averaged over its channels and appended at
// the file's rate, then resampled as a whole by resample_linear), and prints its hash.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/audio.h"
#include "base/sample_rate.h"
#include "sample_hash.h"

namespace {

double seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

float value(const AVFrame& f, int channel, int i) {
    const auto format = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(format);
    const int channels = f.ch_layout.nb_channels;
    const int at = planar ? i : i * channels + channel;
    const uint8_t* plane = f.extended_data[planar ? channel : 0];
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            return plane[at] / 128.0f - 1.0f;
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t*>(plane)[at] / 32768.0f;
        case AV_SAMPLE_FMT_S32:
            return static_cast<float>(reinterpret_cast<const int32_t*>(plane)[at] / 2147483648.0);
        case AV_SAMPLE_FMT_FLT:
            return reinterpret_cast<const float*>(plane)[at];
        case AV_SAMPLE_FMT_DBL:
            return static_cast<float>(reinterpret_cast<const double*>(plane)[at]);
        default:
            fail("unexpected sample format");
    }
}

// Out of line, so that an instruction count can be limited to it
// (valgrind --tool=callgrind --toggle-collect=timed_decode*).
[[gnu::noinline]] long long timed_decode(const char* path, int threads, int& rate,
                                         std::vector<float>* mono, uint64_t* hash = nullptr) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path, nullptr, nullptr) < 0) fail("cannot open");
    if (format->nb_streams == 0) fail("no track");
    const AVStream* stream = format->streams[0];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0) fail("no decoder");
    codec->thread_count = threads;
    if (avcodec_open2(codec, decoder, nullptr) < 0) fail("cannot open decoder");
    rate = codec->sample_rate;  // FLAC's is known once the decoder has read STREAMINFO
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    long long frames = 0;
    const auto receive = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            frames += frame->nb_samples;
            if (hash) {
                const int channels = frame->ch_layout.nb_channels;
                for (int i = 0; i < frame->nb_samples; ++i) {
                    for (int c = 0; c < channels; ++c)
                        *hash = sample_hash_add(*hash, value(*frame, c, i));
                }
            }
            if (mono) {
                const int channels = frame->ch_layout.nb_channels;
                for (int i = 0; i < frame->nb_samples; ++i) {
                    float sum = value(*frame, 0, i);
                    for (int c = 1; c < channels; ++c) sum += value(*frame, c, i);
                    mono->push_back(channels == 1 ? sum : sum / static_cast<float>(channels));
                }
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0) {
            avcodec_send_packet(codec, packet);
            receive();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(codec, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    bool reference = false;
    bool hash = false;
    int threads = 1;
    int arg = 1;
    for (; arg < argc - 1; ++arg) {
        if (std::strcmp(argv[arg], "--reference") == 0) {
            reference = true;
        } else if (std::strcmp(argv[arg], "--hash") == 0) {
            hash = true;
        } else if (std::strcmp(argv[arg], "--threads") == 0 && arg + 1 < argc - 1) {
            threads = std::atoi(argv[++arg]);
        } else {
            break;
        }
    }
    if (arg != argc - 1) {
        std::fprintf(stderr, "usage: %s [--reference] [--hash] [--threads N] FILE\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    std::vector<float> mono;
    const double wall0 = seconds(CLOCK_MONOTONIC);
    const double cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    int rate = 0;
    const long long frames = timed_decode(argv[arg], threads, rate, reference ? &mono : nullptr);
    const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = seconds(CLOCK_MONOTONIC) - wall0;
    std::printf("frames %lld\nwall %.6f\ncpu %.6f\n", frames, wall, cpu);
    if (hash) {
        uint64_t decoded = kSampleHashStart;
        int again = 0;
        timed_decode(argv[arg], threads, again, nullptr, &decoded);
        std::printf("hash %016llx\n", static_cast<unsigned long long>(decoded));
    }
    if (reference) {
        const std::vector<float> samples =
            resample_linear(mono, rate > 0 ? static_cast<uint32_t>(rate) : kEngineSampleRate);
        std::printf("samples %zu\nhash %016llx\n", samples.size(),
                    static_cast<unsigned long long>(sample_hash(samples)));
    }
    return 0;
}

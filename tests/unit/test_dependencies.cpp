// One call into each real library of the link set, so a broken install fails at once.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}
#include <miniaudio.h>
#include <vorbis/vorbisenc.h>
#include <whisper.h>

#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/include/audio_processing.h"

#include "fixtures.h"
#include "sherpa_api.h"

TEST(Dependencies, WhisperLoadsGeneratedModelAndMakesState) {
    whisper_context_params params = whisper_context_default_params();
    // Both stay off, so only CPU code paths are exercised.
    params.use_gpu = false;
    params.flash_attn = false;
    // The context is made without state; whisper_init_state allocates one separately, and the
    // state is freed before the context.
    whisper_context* ctx =
        whisper_init_from_file_with_params_no_state(fixture_path("whisper-en.bin").c_str(), params);
    ASSERT_NE(ctx, nullptr);
    whisper_state* state = whisper_init_state(ctx);
    EXPECT_NE(state, nullptr);
    whisper_free_state(state);
    whisper_free(ctx);
}

TEST(Dependencies, SherpaCreatesDiarizerFromSyntheticModels) {
    const std::string seg = fixture_path("segmentation.onnx");
    const std::string emb = fixture_path("embedding.onnx");
    SherpaOnnxOfflineSpeakerDiarizationConfig config{};
    // The config holds raw pointers into seg and emb, so both strings must outlive the create
    // call.
    config.segmentation.pyannote.model = seg.c_str();
    config.segmentation.num_threads = 1;
    config.segmentation.provider = "cpu";
    config.embedding.model = emb.c_str();
    config.embedding.num_threads = 1;
    config.embedding.provider = "cpu";
    // A cluster count of -1 leaves the number of speakers to the threshold.
    config.clustering.num_clusters = -1;
    config.clustering.threshold = 0.5f;
    const auto* sd = SherpaOnnxCreateOfflineSpeakerDiarization(&config);
    ASSERT_NE(sd, nullptr);
    // The diarizer's rate must match the 16 kHz of the generated fixtures.
    EXPECT_EQ(SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(sd), 16000);
    SherpaOnnxDestroyOfflineSpeakerDiarization(sd);
}

TEST(Dependencies, EchoCancellerProcessesOneFrame) {
    webrtc::EchoCanceller3 aec(webrtc::EchoCanceller3Config(), absl::nullopt, 16000, 1, 1);
    webrtc::StreamConfig config(16000, 1);
    webrtc::AudioBuffer render(16000, 1, 16000, 1, 16000, 1);
    webrtc::AudioBuffer capture(16000, 1, 16000, 1, 16000, 1);
    // 160 samples are one 10 ms frame at 16 kHz, the size the echo canceller is fed in.
    std::vector<float> frame(160, 0.0f);
    float* channels[] = {frame.data()};
    render.CopyFrom(channels, config);
    capture.CopyFrom(channels, config);
    EXPECT_EQ(capture.num_bands(), 1u);
    aec.AnalyzeRender(&render);
    aec.AnalyzeCapture(&capture);
    // Render must be analysed before capture so the canceller knows the echo reference for this
    // frame.
    aec.ProcessCapture(&capture, false);
    capture.CopyTo(config, channels);
    // Silence in both streams must come out as silence.
    EXPECT_EQ(frame[0], 0.0f);
}

TEST(Dependencies, MiniaudioNullBackendListsDevices) {
    // The null backend needs no hardware, yet it still reports a capture device.
    ma_backend backends[] = {ma_backend_null};
    ma_context context;
    ASSERT_EQ(ma_context_init(backends, 1, nullptr, &context), MA_SUCCESS);
    ma_device_info* playback = nullptr;
    ma_device_info* capture = nullptr;
    ma_uint32 n_playback = 0, n_capture = 0;
    EXPECT_EQ(ma_context_get_devices(&context, &playback, &n_playback, &capture, &n_capture), MA_SUCCESS);
    EXPECT_GE(n_capture, 1u);
    ma_context_uninit(&context);
}

TEST(Dependencies, VorbisEncoderInitialisesForMono16k) {
    vorbis_info info;
    vorbis_info_init(&info);
    // VBR quality 0.5 for mono at 16 kHz; 0 means the encoder accepted the settings.
    EXPECT_EQ(vorbis_encode_init_vbr(&info, 1, 16000, 0.5f), 0);
    vorbis_info_clear(&info);
}

TEST(Dependencies, FfmpegProbesGeneratedWav) {
    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, fixture_path("speech.wav").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(avformat_find_stream_info(format, nullptr), 0);
    ASSERT_GE(format->nb_streams, 1u);
    // The probe must find the WAV's 16 kHz rate on its first stream.
    EXPECT_EQ(format->streams[0]->codecpar->sample_rate, 16000);
    avformat_close_input(&format);
}

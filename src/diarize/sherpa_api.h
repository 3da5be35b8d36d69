// The few declarations of sherpa-onnx's C API (version 2.0.3, x86-64) that the engine
// calls. The library ships no header; the layouts below were read off the library
// itself and differ from older releases, so they are pinned by static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// On this target, the 8-byte pointer plus the 4-byte float plus 4 bytes of tail padding make the
// 16 bytes asserted below.
struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
    const char* model;
    float window_shift_ratio;  // <= 0 means the library's 0.1
};

// The nested pyannote config fills bytes 0 to 15. num_threads and debug take 16 to 23, and the
// provider pointer sits at 24, for 32 bytes in all.
struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
    SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
};

// The model pointer takes 8 bytes and the two int32_t fields 8 more, so the provider pointer lands
// at offset 16 and the total is 24.
struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
    const char* model;
    int32_t num_threads;
    int32_t debug;
    const char* provider;
};

// Three 4-byte fields with no pointer need no padding, giving 12 bytes.
struct SherpaOnnxFastClusteringConfig {
    int32_t num_clusters;  // > 0 fixes the count and ignores the threshold
    float threshold;
    int32_t compute_confidence;
};

// The members lie at 0, 32, 56, 68 and 72, ending at 76; the size is rounded up to 80 for the
// 8-byte pointers inside.
struct SherpaOnnxOfflineSpeakerDiarizationConfig {
    SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
    SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
    SherpaOnnxFastClusteringConfig clustering;
    float min_duration_on;
    float min_duration_off;
};

// Four 4-byte fields make 16 bytes. start and end are seconds as floats, which diarize.cpp turns
// into milliseconds.
struct SherpaOnnxOfflineSpeakerDiarizationSegment {
    float start;
    float end;
    int32_t speaker;
    float confidence;
};

// Both types are opaque to the engine: they are only ever held by pointer and released by their
// destroy functions.
struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxOfflineSpeakerDiarizationResult;

using SherpaOnnxOfflineSpeakerDiarizationProgressCallback =
    int32_t (*)(int32_t num_processed_chunks, int32_t num_total_chunks, void* arg);

const SherpaOnnxOfflineSpeakerDiarization* SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(const SherpaOnnxOfflineSpeakerDiarization* sd);
int32_t SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(
    const SherpaOnnxOfflineSpeakerDiarization* sd);

const SherpaOnnxOfflineSpeakerDiarizationResult* SherpaOnnxOfflineSpeakerDiarizationProcess(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n);
// arg is handed back unchanged as the callback's third argument; diarize.cpp passes its
// std::function this way.
const SherpaOnnxOfflineSpeakerDiarizationResult*
SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples, int32_t n,
    SherpaOnnxOfflineSpeakerDiarizationProgressCallback callback, void* arg);

int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSpeakers(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
// Gives how many elements the sorted array returned below holds.
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
// NULL when the result has no segments.
const SherpaOnnxOfflineSpeakerDiarizationSegment*
SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(
    const SherpaOnnxOfflineSpeakerDiarizationSegment* s);
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);

}  // extern "C"

// These asserts stop the build if a layout above stops matching the byte offsets read off the
// library.
static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig) == 16);
static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationModelConfig) == 32);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, num_threads) == 16);
static_assert(offsetof(SherpaOnnxOfflineSpeakerSegmentationModelConfig, provider) == 24);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 24);
static_assert(offsetof(SherpaOnnxSpeakerEmbeddingExtractorConfig, provider) == 16);
static_assert(sizeof(SherpaOnnxFastClusteringConfig) == 12);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, segmentation) == 0);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding) == 32);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering) == 56);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on) == 68);
static_assert(offsetof(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off) == 72);
// The 4 bytes after min_duration_off are padding, required by the struct's 8-byte alignment.
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == 80);
// This equals four 4-byte fields, so indexing the returned array with this struct matches the
// library's stride.
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == 16);

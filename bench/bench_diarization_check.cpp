// One side of the diarization-check benchmark: sherpa-onnx's diarizer created from a
// segmentation and an embedding model (with the settings run_diarization passes), alone
// or after check_diarization_models read and checked both files, as the engine does it.
// Each process does it once, as an engine run pays it; the files are in the page cache.
// bench/diarization_check.sh runs the two sides in alternating pairs.
//
//   bench_diarization_check create|checked SEG EMB
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/report.h"
#include "bench_result.h"
#include "diarize/diarize.h"
#include "diarize/sherpa_api.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Creates the diarizer and digests what it reports of itself; empty when refused.
std::string create_diarizer(const std::filesystem::path& seg, const std::filesystem::path& emb) {
    SherpaOnnxOfflineSpeakerDiarizationConfig config{};
    config.segmentation.pyannote.model = seg.c_str();
    config.segmentation.num_threads = 1;
    config.segmentation.provider = "cpu";
    config.embedding.model = emb.c_str();
    config.embedding.num_threads = 1;
    config.embedding.provider = "cpu";
    config.clustering.num_clusters = -1;
    config.clustering.threshold = 0.5f;
    const auto* diarizer = SherpaOnnxCreateOfflineSpeakerDiarization(&config);
    if (!diarizer) return "";
    std::string values =
        Digest().add(SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(diarizer)).hex();
    SherpaOnnxDestroyOfflineSpeakerDiarization(diarizer);
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    const bool checked = argc > 1 && std::strcmp(argv[1], "checked") == 0;
    if (argc != 4 || (!checked && std::strcmp(argv[1], "create") != 0)) {
        std::fprintf(stderr, "usage: %s create|checked SEG EMB\n", argv[0]);
        return 2;
    }
    const std::filesystem::path seg = argv[2], emb = argv[3];
    const auto start = Clock::now();
    double check_seconds = 0;
    if (checked) {
        auto s = check_diarization_models(seg, emb);
        check_seconds = seconds_since(start);
        if (!s) {
            std::fprintf(stderr, "%s\n", render_report(s.error()).c_str());
            return 1;
        }
    }
    const std::string values = create_diarizer(seg, emb);
    const double seconds = seconds_since(start);
    if (values.empty()) {
        std::fprintf(stderr, "the diarizer was not created from %s and %s\n", seg.c_str(),
                     emb.c_str());
        return 1;
    }
    std::vector<std::pair<std::string, double>> figures;
    if (checked) figures.emplace_back("check_ms", check_seconds * 1e3);
    print_run(seconds, values, figures);
    return 0;
}

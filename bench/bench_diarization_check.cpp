// The cost of the diarization model checks beside the diarizer's own loading: for each
// pair of models, check_diarization_models (both files read and checked) and the
// creation of sherpa-onnx's diarizer from the same files (with the settings
// run_diarization passes), alternating over RUNS runs. The first run of each is what an
// engine process pays (it checks and loads once per run); the medians are warm figures.
//
//   bench_diarization_check SEG EMB [SEG EMB ...] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/report.h"
#include "diarize/diarize.h"
#include "diarize/sherpa_api.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

bool create_diarizer(const std::filesystem::path& seg, const std::filesystem::path& emb) {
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
    if (!diarizer) return false;
    SherpaOnnxDestroyOfflineSpeakerDiarization(diarizer);
    return true;
}

uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    std::vector<std::filesystem::path> models;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            models.emplace_back(argv[i]);
        }
    }
    if (models.empty() || models.size() % 2 != 0) {
        std::fprintf(stderr, "usage: %s SEG EMB [SEG EMB ...] [--runs N]\n", argv[0]);
        return 2;
    }

    std::printf("%-48s %6s  %-20s %-20s %s\n", "models (segmentation + embedding)", "MB",
                "check ms first/med", "create ms first/med", "share first/med");
    for (size_t m = 0; m < models.size(); m += 2) {
        const auto& seg = models[m];
        const auto& emb = models[m + 1];
        std::vector<double> checks, creates;
        for (int r = 0; r < runs; ++r) {
            auto start = Clock::now();
            Status checked = check_diarization_models(seg, emb);
            checks.push_back(ms_since(start));
            if (!checked) {
                std::fprintf(stderr, "%s\n", render_report(checked.error()).c_str());
                return 1;
            }
            start = Clock::now();
            if (!create_diarizer(seg, emb)) {
                std::fprintf(stderr, "the diarizer was not created from %s and %s\n", seg.c_str(),
                             emb.c_str());
                return 1;
            }
            creates.push_back(ms_since(start));
        }
        const double check = median(checks);
        const double create = median(creates);
        const std::string name = seg.filename().string() + " + " + emb.filename().string();
        std::printf("%-48s %6.1f  %8.2f/%-11.2f %8.2f/%-11.2f %5.1f%%/%.1f%%\n", name.c_str(),
                    static_cast<double>(size_of(seg) + size_of(emb)) / 1e6, checks[0], check,
                    creates[0], create, 100.0 * checks[0] / creates[0], 100.0 * check / create);
    }
    return 0;
}

// The compute-device choice made from the command line and handed to every mode
// that loads a model.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

struct GpuMode {
    enum class Kind : uint32_t { Auto = 0, ForceGpu = 1, ForceCpu = 2 };
    Kind kind = Kind::Auto;
    int32_t device = 0;  // meaningful for ForceGpu only

    static GpuMode automatic() { return {Kind::Auto, 0}; }
    static GpuMode force_gpu(int32_t device) { return {Kind::ForceGpu, device}; }
    static GpuMode force_cpu() { return {Kind::ForceCpu, 0}; }
};

// "Auto", "ForceGpu(3)" or "ForceCpu", as the "Mode: " banner lines print it.
inline std::string gpu_mode_debug(GpuMode mode) {
    switch (mode.kind) {
        case GpuMode::Kind::ForceGpu:
            return fmt::format("ForceGpu({})", mode.device);
        case GpuMode::Kind::ForceCpu:
            return "ForceCpu";
        case GpuMode::Kind::Auto:
            break;
    }
    return "Auto";
}

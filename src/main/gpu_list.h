// The `list-gpus` mode: ggml's Vulkan devices with their memory, joined by name with the
// device kinds that a separate Vulkan 1.0 instance reports, printed as one JSON line.
// The steps of the join are free functions so that they can be checked without a GPU.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

#include "base/report.h"

struct ggml_backend_buffer_type;

// One device of ggml's Vulkan backend, in ggml's order.
struct GpuDeviceInfo {
    int32_t id = 0;
    std::string name;
    uint64_t vram_free_bytes = 0;
    uint64_t vram_total_bytes = 0;
    // What ggml returned when asked to set the device up; never printed.
    ggml_backend_buffer_type* buffer_type = nullptr;
};

// Device name (compared byte for byte) to kind name.
using DeviceKinds = std::map<std::string, std::string>;

// Prints the listing on stdout. Fails only when ggml's backend throws after it has
// found its devices; an unusable Vulkan driver means an empty list.
Status list_gpus();

// The kinds of the loader's physical devices; empty whenever the loader cannot be used.
DeviceKinds vulkan_device_types();

// "integrated", "discrete", "virtual", "cpu", or "other" for any other value.
std::string_view vulkan_device_kind(int32_t device_type);

// One entry per distinct name; a later device of the same name wins.
DeviceKinds device_kind_map(const std::vector<std::pair<std::string, int32_t>>& named_types);

// The kind of a ggml device of this name, "unknown" when the loader has no such device.
std::string_view device_kind_for(const DeviceKinds& kinds, const std::string& name);

// A fixed-size name field up to its first zero byte, invalid UTF-8 replaced by U+FFFD.
std::string device_name_text(const char* field, size_t size);

// The listing as one compact JSON object (keys sorted), without the line break.
std::string gpu_list_json(const std::vector<GpuDeviceInfo>& devices, const DeviceKinds& kinds);

// vkEnumeratePhysicalDevices until the device array is complete, starting over whenever
// the count grew in between; nothing when the loader reports any other failure.
std::optional<std::vector<VkPhysicalDevice>> enumerate_physical_devices(
    VkInstance instance, PFN_vkEnumeratePhysicalDevices enumerate);

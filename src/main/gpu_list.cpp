/*
 * Lists GPUs by joining two sources. ggml's Vulkan backend supplies each device's index,
 * description and memory. A short-lived Vulkan 1.0 instance, opened through the loader library
 * loaded at run time, supplies each physical device's type. The two are matched only by device
 * name through a map built from the loader's answer, so a ggml device the loader does not report
 * gets "unknown". If the loader library or any needed entry point is missing, the map is simply
 * empty and the command does not fail. The result is one JSON line with sorted keys.
 */
#include "main/gpu_list.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "base/console.h"
#include "base/json_out.h"
#include "base/text.h"
#include "ggml-vulkan.h"

namespace {

// This deleter lets every early return in loader_devices close the library handle that dlopen
// gave.
struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using LoaderLibrary = std::unique_ptr<void, LibraryCloser>;

// The destroy function comes from the loader only once the instance exists.
struct InstanceOwner {
    // The handle stays null until vkCreateInstance has succeeded, so the destructor has nothing to
    // destroy on the paths before that.
    VkInstance handle = VK_NULL_HANDLE;
    PFN_vkDestroyInstance destroy = nullptr;

    InstanceOwner() = default;
    // Copying is deleted so that two owners can never destroy the same instance.
    InstanceOwner(const InstanceOwner&) = delete;
    InstanceOwner& operator=(const InstanceOwner&) = delete;
    // The instance is destroyed only when both the handle and the looked-up destroy function are
    // set.
    ~InstanceOwner() {
        if (handle != VK_NULL_HANDLE && destroy) destroy(handle, nullptr);
    }
};

// Looks a function up by name through vkGetInstanceProcAddr and casts it to its pointer type.
// Global functions such as vkCreateInstance are looked up with a null instance, and a name the
// loader does not know yields null.
template <class Fn>
Fn instance_function(PFN_vkGetInstanceProcAddr get_proc, VkInstance instance, const char* name) {
    return reinterpret_cast<Fn>(get_proc(instance, name));
}

// Name and raw type of each physical device, in enumeration order. The instance and the
// library are released when this returns, before anything is built from the answer.
std::optional<std::vector<std::pair<std::string, int32_t>>> loader_devices() {
    // If the loader cannot be opened, this returns nullopt, and vulkan_device_types turns that
    // into an empty kind map.
    LoaderLibrary library(dlopen("libvulkan.so.1", RTLD_LAZY));
    if (!library) {
        // Reading dlerror clears the pending message, so a later dlerror call elsewhere does not
        // report this failure.
        dlerror();
        return std::nullopt;
    }
    auto get_proc =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library.get(), "vkGetInstanceProcAddr"));
    if (!get_proc) {
        dlerror();
        return std::nullopt;
    }
    auto create =
        instance_function<PFN_vkCreateInstance>(get_proc, VK_NULL_HANDLE, "vkCreateInstance");
    if (!create) return std::nullopt;

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;

    VkInstance created = VK_NULL_HANDLE;
    // On failure no instance exists yet, so nothing needs destroying.
    if (create(&info, nullptr, &created) != VK_SUCCESS) return std::nullopt;
    // This owner is declared after `library`, so it is destroyed first: vkDestroyInstance runs
    // while the loader library is still open.
    InstanceOwner instance;
    instance.handle = created;
    instance.destroy =
        instance_function<PFN_vkDestroyInstance>(get_proc, created, "vkDestroyInstance");
    auto enumerate = instance_function<PFN_vkEnumeratePhysicalDevices>(
        get_proc, created, "vkEnumeratePhysicalDevices");
    auto properties = instance_function<PFN_vkGetPhysicalDeviceProperties>(
        get_proc, created, "vkGetPhysicalDeviceProperties");
    // All three entry points must resolve; if any one is missing, no kinds are reported at all.
    if (!instance.destroy || !enumerate || !properties) return std::nullopt;

    auto devices = enumerate_physical_devices(created, enumerate);
    if (!devices) return std::nullopt;
    std::vector<std::pair<std::string, int32_t>> named_types;
    named_types.reserve(devices->size());
    for (VkPhysicalDevice device : *devices) {
        VkPhysicalDeviceProperties props{};
        // deviceName is a fixed-size array; device_name_text reads at most sizeof that array and
        // stops at its first zero byte.
        properties(device, &props);
        named_types.emplace_back(device_name_text(props.deviceName, sizeof props.deviceName),
                                 static_cast<int32_t>(props.deviceType));
    }
    return named_types;
}

// Each device gets its index in ggml's order as its id, from 0 to count − 1.
Result<std::vector<GpuDeviceInfo>> ggml_vulkan_devices() {
    int count = 0;
    // ggml's backend throws from its first call when no Vulkan driver is usable; its own
    // device registry then has no devices, and so has the listing.
    try {
        count = ggml_backend_vk_get_device_count();
    } catch (const std::exception&) {
        // An empty list is returned rather than an error, so the command still prints a listing,
        // with no devices in it.
        return std::vector<GpuDeviceInfo>{};
    }

    std::vector<GpuDeviceInfo> devices;
    for (int i = 0; i < count; ++i) {
        GpuDeviceInfo device;
        device.id = i;
        try {
            // The buffer is zero-filled, and device_name_text later reads at most its 256 bytes,
            // stopping at the first zero.
            std::array<char, 256> name{};
            ggml_backend_vk_get_device_description(i, name.data(), name.size());
            size_t free = 0;
            size_t total = 0;
            ggml_backend_vk_get_device_memory(i, &free, &total);
            device.name = device_name_text(name.data(), name.size());
            device.vram_free_bytes = free;
            device.vram_total_bytes = total;
            // This call sits inside the try, so an exception from setting up the device also fails
            // the listing under that device's index.
            device.buffer_type = ggml_backend_vk_buffer_type(static_cast<size_t>(i));
        } catch (const std::exception& e) {
            // One failing device fails the whole listing, and the devices already queried are
            // discarded.
            return Report(fmt::format("failed to query Vulkan device {}", i)).cause(e.what());
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace

// ggml is queried first and is the only source that can fail the command; the loader query can
// only leave the kinds empty.
Status list_gpus() {
    Result<std::vector<GpuDeviceInfo>> devices = ggml_vulkan_devices();
    if (!devices) return std::move(devices).error();
    const DeviceKinds kinds = vulkan_device_types();
    out("{}\n", gpu_list_json(*devices, kinds));
    return {};
}

DeviceKinds vulkan_device_types() {
    auto named_types = loader_devices();
    if (!named_types) return {};
    return device_kind_map(*named_types);
}

// VK_PHYSICAL_DEVICE_TYPE_OTHER and any value outside the enum both map to "other".
std::string_view vulkan_device_kind(int32_t device_type) {
    switch (device_type) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return "integrated";
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return "discrete";
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return "virtual";
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return "cpu";
        default:
            return "other";
    }
}

DeviceKinds device_kind_map(const std::vector<std::pair<std::string, int32_t>>& named_types) {
    DeviceKinds kinds;
    // operator[] overwrites an existing entry. For two devices named "X", first integrated and
    // then discrete, the map holds "discrete" for "X".
    for (const auto& [name, type] : named_types) kinds[name] = vulkan_device_kind(type);
    return kinds;
}

std::string_view device_kind_for(const DeviceKinds& kinds, const std::string& name) {
    auto found = kinds.find(name);
    // The view points into the map's own string, so it is valid only while `kinds` lives
    // unchanged; gpu_list_json copies it into a std::string at once.
    return found == kinds.end() ? std::string_view("unknown") : std::string_view(found->second);
}

std::string device_name_text(const char* field, size_t size) {
    // strnlen caps the length at `size`, so a field with no zero byte yields exactly `size` bytes
    // before the UTF-8 repair.
    return lossy_utf8(std::string_view(field, strnlen(field, size)));
}

std::string gpu_list_json(const std::vector<GpuDeviceInfo>& devices, const DeviceKinds& kinds) {
    SortedJson list = SortedJson::array();
    for (const GpuDeviceInfo& device : devices) {
        // A name the loader did not report gets kind "unknown", which makes is_discrete false.
        const std::string kind(device_kind_for(kinds, device.name));
        SortedJson entry;
        entry["device_type"] = kind;
        entry["id"] = device.id;
        entry["is_discrete"] = kind == "discrete";
        entry["name"] = device.name;
        entry["vram_free_bytes"] = device.vram_free_bytes;
        entry["vram_total_bytes"] = device.vram_total_bytes;
        list.push_back(std::move(entry));
    }
    SortedJson listing;
    listing["backend"] = "vulkan";
    listing["devices"] = std::move(list);
    // The keys are sorted, so each entry prints as device_type, id, is_discrete, name,
    // vram_free_bytes, vram_total_bytes, and the object as backend, devices.
    return json_compact(listing);
}

std::optional<std::vector<VkPhysicalDevice>> enumerate_physical_devices(
    VkInstance instance, PFN_vkEnumeratePhysicalDevices enumerate) {
    for (;;) {
        uint32_t count = 0;
        // The first call passes a null array and so asks only for the count.
        if (enumerate(instance, &count, nullptr) != VK_SUCCESS) return std::nullopt;
        // A null array would make the second call another count query.
        if (count == 0) return std::vector<VkPhysicalDevice>{};
        std::vector<VkPhysicalDevice> devices(count);
        const VkResult result = enumerate(instance, &count, devices.data());
        if (result == VK_INCOMPLETE) continue;  // devices appeared between the two calls
        if (result != VK_SUCCESS) return std::nullopt;
        // On success the call may have written fewer devices than requested, and `count` then
        // holds that number. For example, 3 counted and 2 written leaves 2. The min guards against
        // a count above the buffer size.
        devices.resize(std::min<size_t>(count, devices.size()));
        return devices;
    }
}

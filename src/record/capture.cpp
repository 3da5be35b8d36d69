/*
 * Opens an audio input through miniaudio, either a microphone or, for system audio, a monitor
 * source or a loopback of a playback device, and passes each block of 16-bit mono samples to the
 * caller's callback on miniaudio's device thread. capture_start drops the null back end from the
 * enabled list; capture_start_on then builds a context, lists its devices, lets
 * capture_choose_device pick one by name while collecting explanatory lines, and opens and starts
 * the device, retrying a failed system-audio open as plain capture. The CaptureHandle is shared by
 * the caller and the device thread: the data callback forwards samples, and the notification
 * callback marks the device lost. capture_stop sets the stop flag before stopping, so the stop it
 * causes prints no line, and it frees the handle. The device listing uses the same back-end
 * filtering and writes its JSON array to standard output.
 */
#include "record/capture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "base/console.h"
#include "base/logging.h"
#include "base/sample_rate.h"
#include "base/text.h"

// One per started capture: allocated by capture_start_on and freed either by capture_stop or by
// capture_start_on's own failure paths. The device's user data points at it, so the device is
// uninitialised before the handle is deleted.
struct CaptureHandle {
    ma_context audio_context;
    ma_device audio_device;  // its pUserData points back at this handle
    // Called on the device thread with callback_user_data as its first argument.
    CaptureSampleCallback sample_callback;
    void* callback_user_data;
    // Written on the device thread, read by capture_is_alive.
    std::atomic<int32_t> device_lost;
    // Written by capture_stop, read on the device thread.
    std::atomic<int32_t> stop_requested;
};

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Other bytes pass unchanged: the "id" must come back to `record` byte
                // for byte, since names are compared exactly.
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// `out` starts as "[", so a size above 1 means an object already precedes and needs a comma. "id"
// and "name" both carry the device name, because devices are later found by comparing names, not
// miniaudio IDs.
void append_device(std::string& out, const ma_device_info& info, std::string_view type) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    append_json_string(out, info.name);
    out += ",\"name\":";
    append_json_string(out, info.name);
    out += ",\"type\":\"";
    out += type;
    out += "\",\"is_default\":";
    out += info.isDefault ? "true" : "false";
    out += '}';
}

// Scans in list order and returns the first match, so among duplicate names the earliest wins;
// nullptr when none matches or the count is zero.
const ma_device_info* find_device(const ma_device_info* devices, ma_uint32 count, auto&& matches) {
    for (ma_uint32 i = 0; i < count; ++i) {
        if (matches(std::string_view(devices[i].name))) return &devices[i];
    }
    return nullptr;
}

// The target is the explicit name, else the default playback device's name. The capture list is
// searched three ways in turn: the target itself when it already contains "Monitor", then "Monitor
// of <target>", then any name containing both "Monitor" and the target. A monitor found this way
// is opened as an ordinary capture device.
void choose_system_device(CaptureDeviceChoice& choice, const char* device_name,
                          const ma_device_info* playback, ma_uint32 playback_count,
                          const ma_device_info* capture, ma_uint32 capture_count) {
    std::string& lines = choice.messages;
    std::string target;
    if (device_name) {
        target = device_name;
        lines += fmt::format("[miniaudio] Explicit Target Requested: {}\n", target);
    } else {
        const ma_device_info* fallback = nullptr;
        for (ma_uint32 i = 0; i < playback_count && !fallback; ++i) {
            if (playback[i].isDefault) fallback = &playback[i];
        }
        // Without a default playback device there is nothing to look for.
        if (!fallback) return;
        target = fallback->name;
        lines += fmt::format("[miniaudio] Default Playback Device found: {}\n", target);
    }

    const ma_device_info* monitor = nullptr;
    if (contains(target, "Monitor")) {
        lines += fmt::format("[miniaudio] Target name looks like a Monitor already: {}\n", target);
        monitor = find_device(capture, capture_count,
                              [&](std::string_view name) { return name == target; });
        if (monitor)
            lines += fmt::format("[miniaudio] Found Explicit Monitor: {}\n", monitor->name);
    }
    if (!monitor) {
        std::string wanted = "Monitor of " + target;
        if (wanted.size() > 511) wanted.resize(511);
        lines += fmt::format("[miniaudio] Looking for monitor: '{}'\n", wanted);
        monitor = find_device(capture, capture_count,
                              [&](std::string_view name) { return name == wanted; });
        if (monitor) {
            lines += fmt::format("[miniaudio] Found Exact Monitor Match: {}\n", monitor->name);
        }
    }
    if (!monitor) {
        lines += "[miniaudio] Exact match not found, trying fuzzy match...\n";
        monitor = find_device(capture, capture_count, [&](std::string_view name) {
            // For example, target "Speakers" matches a capture device named "Monitor of Speakers
            // (analog)" when no exact name did.
            return contains(name, "Monitor") && contains(name, target);
        });
        if (monitor) {
            lines += fmt::format("[miniaudio] Found Fuzzy Monitor Match: {}\n", monitor->name);
        }
    }
    if (monitor) {
        choice.device = monitor;
        choice.device_type = ma_device_type_capture;
        return;
    }

    lines +=
        "[miniaudio] Monitor not found in capture devices. Trying loopback on playback "
        "device (WASAPI style)...\n";
    // An explicit name must equal a playback device's name exactly. When none does, the device
    // stays null and the loopback opens on the back end's default.
    if (device_name) {
        choice.device = find_device(playback, playback_count,
                                    [&](std::string_view name) { return name == target; });
        if (choice.device) {
            lines += fmt::format("[miniaudio] Found Playback Device for Loopback: {}\n",
                                 choice.device->name);
        }
    } else {
        lines += "[miniaudio] Default target: using un-pinned default loopback (auto-routing)\n";
    }
}

constexpr std::string_view kAlsaLogTarget = "alsa";

// alsa-lib's error handler (snd_lib_error_handler_t) and its error texts.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int err,
                                  const char* format, ...);
using AlsaErrorText = const char* (*)(int err);

// Written once, before forward_alsa_message is installed; read by it on any thread.
AlsaErrorText g_alsa_error_text = nullptr;

// The line alsa-lib's default handler prints, as a debug log line.
void forward_alsa_message(const char* file, int line, const char* function, int err,
                          const char* format, ...) {
    // Checked first, so nothing is formatted while debug logging is off.
    if (!log_enabled(Level::Debug) || !format) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    // A message longer than the buffer is cut to 1023 bytes plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = fmt::format("ALSA lib {}:{}:({}) {}", file ? file : "", line,
                                      function ? function : "", text);
    // Never null here: the handler is installed only when this function pointer was found too.
    if (err) message += fmt::format(": {}", g_alsa_error_text(err));
    log_write(Level::Debug, kAlsaLogTarget, lossy_utf8(message));
}

// miniaudio loads alsa-lib at run time and leaves its error handler as it is, which prints
// every failed lookup in ALSA's configuration on standard error: about a hundred lines
// for a device list on a machine without sound cards, before any line of ours. Loaded
// here first and never unloaded, the library keeps the handler while miniaudio loads and
// unloads it for each context.
void route_alsa_messages_to_debug_log() {
    // call_once runs the load once, even with concurrent callers. If the library or either symbol
    // is missing, nothing is installed and alsa-lib's own handler stays in place.
    static std::once_flag once;
    std::call_once(once, [] {
        void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!alsa) return;
        auto set_handler =
            reinterpret_cast<int (*)(AlsaErrorHandler)>(::dlsym(alsa, "snd_lib_error_set_handler"));
        g_alsa_error_text = reinterpret_cast<AlsaErrorText>(::dlsym(alsa, "snd_strerror"));
        if (set_handler && g_alsa_error_text) set_handler(forward_alsa_message);
    });
}

// The variables through which the sound server's client library finds the server.
constexpr const char* kSoundServerVariables[] = {"PULSE_SERVER", "XDG_RUNTIME_DIR",
                                                 "PULSE_RUNTIME_PATH"};

// Empty when the context is on the sound server or was not asked to try one; else what
// is missing, for the lines that explain a list of unusable devices or a failed open.
std::string missing_sound_server(const ma_context& context, const ma_backend* backends,
                                 ma_uint32 backend_count) {
    // Returns empty when the context ended up on PulseAudio or PulseAudio was not in the requested
    // list. Otherwise each variable is shown as NAME=value or "NAME unset", joined with ", ".
    if (context.backend == ma_backend_pulseaudio ||
        std::find(backends, backends + backend_count, ma_backend_pulseaudio) ==
            backends + backend_count) {
        return {};
    }
    std::string looked;
    for (const char* name : kSoundServerVariables) {
        if (!looked.empty()) looked += ", ";
        const char* value = std::getenv(name);
        looked += value ? fmt::format("{}={}", name, value) : fmt::format("{} unset", name);
    }
    return fmt::format("no sound server reachable (looked at {})", looked);
}

// Owns an initialised context until released.
struct ContextGuard {
    // Declared only after ma_context_init succeeds, so every later return of
    // capture_list_devices_on releases the context.
    ma_context* context;
    ~ContextGuard() {
        if (context) ma_context_uninit(context);
    }
};

}  // namespace

// Microphones come first, then system devices. One of each gives
// "[{...microphone...},{...system...}]" plus a line feed; no devices gives "[]" and a line feed.
std::string capture_device_list_json(const ma_device_info* playback, ma_uint32 playback_count,
                                     const ma_device_info* capture, ma_uint32 capture_count) {
    std::string out = "[";
    for (ma_uint32 i = 0; i < capture_count; ++i) append_device(out, capture[i], "microphone");
    for (ma_uint32 i = 0; i < playback_count; ++i) append_device(out, playback[i], "system");
    out += "]\n";
    return out;
}

CaptureDeviceChoice capture_choose_device(const char* device_name, bool system_audio,
                                          const ma_device_info* playback, ma_uint32 playback_count,
                                          const ma_device_info* capture, ma_uint32 capture_count) {
    CaptureDeviceChoice choice;
    // choose_system_device may switch this to capture when it finds a monitor. A microphone
    // request with no name leaves `device` null, which opens the default capture device.
    choice.device_type = system_audio ? ma_device_type_loopback : ma_device_type_capture;
    choice.messages = fmt::format("[miniaudio] Device Discovery: {} playback, {} capture\n",
                                  playback_count, capture_count);
    if (system_audio) {
        choose_system_device(choice, device_name, playback, playback_count, capture, capture_count);
    } else if (device_name) {
        choice.device = find_device(capture, capture_count,
                                    [&](std::string_view name) { return name == device_name; });
        if (choice.device) {
            choice.messages +=
                fmt::format("[miniaudio] Found Microphone: {}\n", choice.device->name);
        }
    }
    return choice;
}

namespace {

// miniaudio's default order without its null back-end. When no real one opens (a
// descriptor limit, no sound system at all), the default order ends there, and a
// recording of silence from a device that does not exist would pass for a good one.
struct BackendOrder {
    ma_backend backends[MA_BACKEND_COUNT];
    ma_uint32 count = 0;
};

// Keeps the enabled order and drops only the null back end. The count is 0 when the query fails or
// only the null back end is enabled, and the callers then open nothing at all.
BackendOrder real_backends() {
    ma_backend enabled[MA_BACKEND_COUNT];
    size_t enabled_count = 0;
    BackendOrder order;
    if (ma_get_enabled_backends(enabled, MA_BACKEND_COUNT, &enabled_count) != MA_SUCCESS) {
        return order;
    }
    for (size_t i = 0; i < enabled_count; ++i) {
        if (enabled[i] != ma_backend_null) order.backends[order.count++] = enabled[i];
    }
    return order;
}

}  // namespace

void capture_list_devices() {
    const BackendOrder order = real_backends();
    // With no real back end nothing is printed.
    if (order.count > 0) capture_list_devices_on(order.backends, order.count);
}

void capture_list_devices_on(const ma_backend* backends, ma_uint32 backend_count) {
    route_alsa_messages_to_debug_log();
    ma_context context;
    // On a failed context initialisation nothing is printed.
    if (ma_context_init(backends, backend_count, nullptr, &context) != MA_SUCCESS) return;
    ContextGuard guard{&context};
    // Without a sound server the list is what the next back end finds: on a machine
    // without sound cards, ALSA's plugins, none of which opens.
    if (std::string missing = missing_sound_server(context, backends, backend_count);
        !missing.empty()) {
        note_line(fmt::format("[miniaudio] Listing {} devices: {}\n",
                              ma_get_backend_name(context.backend), missing));
    }
    ma_device_info* playback = nullptr;
    ma_device_info* capture = nullptr;
    ma_uint32 playback_count = 0, capture_count = 0;
    if (ma_context_get_devices(&context, &playback, &playback_count, &capture, &capture_count) !=
        MA_SUCCESS) {
        // A failed listing also prints nothing, not even an empty array.
        return;
    }
    // The list is the command's one result: a write that fails is the same crash as in
    // every other mode, not a success with nothing printed.
    print_stdout(capture_device_list_json(playback, playback_count, capture, capture_count));
}

CaptureHandle* capture_start(const char* device_name, int system_audio,
                             CaptureSampleCallback sample_callback, void* user_data) {
    const BackendOrder order = real_backends();
    if (order.count == 0) return nullptr;
    return capture_start_on(order.backends, order.count, device_name, system_audio, sample_callback,
                            user_data);
}

CaptureHandle* capture_start_on(const ma_backend* backends, ma_uint32 backend_count,
                                const char* device_name, int system_audio,
                                CaptureSampleCallback sample_callback, void* user_data) {
    route_alsa_messages_to_debug_log();
    // Value-initialised, so both atomic flags start at 0: not lost, no stop requested.
    auto* handle = new (std::nothrow) CaptureHandle{};
    if (!handle) return nullptr;
    handle->sample_callback = sample_callback;
    handle->callback_user_data = user_data;

    // The context lives inside the handle because the device uses it for as long as the device
    // exists.
    if (ma_context_init(backends, backend_count, nullptr, &handle->audio_context) != MA_SUCCESS) {
        delete handle;
        return nullptr;
    }

    ma_device_config config =
        ma_device_config_init(system_audio ? ma_device_type_loopback : ma_device_type_capture);
    config.sampleRate = kEngineSampleRate;
    config.capture.format = ma_format_s16;
    config.capture.channels = 1;
    // A null ID means the back end's default device; it stays null when listing fails or no device
    // was chosen.
    config.capture.pDeviceID = nullptr;
    config.dataCallback = capture_data_callback;
    config.notificationCallback = capture_notification_callback;
    config.pUserData = handle;

    ma_device_info* playback = nullptr;
    ma_device_info* capture = nullptr;
    ma_uint32 playback_count = 0, capture_count = 0;
    // If the listing fails, the configuration keeps the device type taken from `system_audio` and
    // the default device.
    if (ma_context_get_devices(&handle->audio_context, &playback, &playback_count, &capture,
                               &capture_count) == MA_SUCCESS) {
        CaptureDeviceChoice choice = capture_choose_device(device_name, system_audio != 0, playback,
                                                           playback_count, capture, capture_count);
        note_line(choice.messages);
        config.deviceType = choice.device_type;
        // This points into the context's device arrays, which stay valid while the context exists.
        if (choice.device) config.capture.pDeviceID = &choice.device->id;
    }

    ma_result result = ma_device_init(&handle->audio_context, &config, &handle->audio_device);
    // Only a system-audio request gets a second attempt, with the same device ID but as a capture
    // device. A failed microphone open goes straight to the failure path.
    if (result != MA_SUCCESS && system_audio) {
        note_line(
            fmt::format("[miniaudio] Device Init Failed with code {}. Attempting fallback to "
                        "Capture type...\n",
                        static_cast<int>(result)));
        config.deviceType = ma_device_type_capture;
        result = ma_device_init(&handle->audio_context, &config, &handle->audio_device);
    }
    // Undoes the context and the allocation, and explains the failure with the missing sound
    // server when that check applies.
    if (result != MA_SUCCESS) {
        note_line(
            fmt::format("[miniaudio] FINAL Device Init Failed: {}\n", static_cast<int>(result)));
        if (std::string missing =
                missing_sound_server(handle->audio_context, backends, backend_count);
            !missing.empty()) {
            std::string_view why = ma_result_description(result);
            // The trailing period is dropped because the description is placed inside parentheses.
            if (why.ends_with('.')) why.remove_suffix(1);
            note_line(fmt::format("[miniaudio] {} opened no device ({}): {}\n",
                                  ma_get_backend_name(handle->audio_context.backend), why,
                                  missing));
        }
        ma_context_uninit(&handle->audio_context);
        delete handle;
        return nullptr;
    }

    note_line("[miniaudio] Device Init Success. Starting device...\n");
    // A failed start undoes both initialisations in reverse order before freeing the handle.
    if (ma_device_start(&handle->audio_device) != MA_SUCCESS) {
        note_line("[miniaudio] Device Start Failed.\n");
        ma_device_uninit(&handle->audio_device);
        ma_context_uninit(&handle->audio_context);
        delete handle;
        return nullptr;
    }
    return handle;
}

void capture_stop(CaptureHandle* handle) {
    if (!handle) return;
    // Set first, so that the stop notification that follows stays quiet.
    handle->stop_requested.store(1);
    // The device is stopped and uninitialised before the context, because it depends on the
    // context. The handle, which the callbacks reach through the device, is deleted last.
    ma_device_stop(&handle->audio_device);
    ma_device_uninit(&handle->audio_device);
    ma_context_uninit(&handle->audio_context);
    delete handle;
}

int capture_is_alive(const CaptureHandle* handle) {
    // Reports 0 for a null handle or a lost device; otherwise it reports whether miniaudio still
    // has the device started.
    if (!handle || handle->device_lost.load() != 0) return 0;
    return ma_device_is_started(&handle->audio_device) ? 1 : 0;
}

int capture_is_loopback(const CaptureHandle* handle) {
    // Reflects the type the device actually opened with, so a system request that fell back to
    // capture reports 0.
    return handle && handle->audio_device.type == ma_device_type_loopback ? 1 : 0;
}

// Runs on miniaudio's device thread. Because capture was configured as mono s16, `frame_count`
// equals the number of int16 samples in `input`.
void capture_data_callback(ma_device* device, void* output, const void* input,
                           ma_uint32 frame_count) {
    (void)output;
    auto* handle = device ? static_cast<CaptureHandle*>(device->pUserData) : nullptr;
    if (!handle || !input || !handle->sample_callback) return;
    handle->sample_callback(handle->callback_user_data, static_cast<const int16_t*>(input),
                            frame_count);
}

void capture_notification_callback(const ma_device_notification* notification) {
    if (!notification || !notification->pDevice) return;
    auto* handle = static_cast<CaptureHandle*>(notification->pDevice->pUserData);
    if (!handle) return;
    switch (notification->type) {
        // Marked lost even after a requested stop, so capture_is_alive returns 0 either way; only
        // the note is suppressed.
        case ma_device_notification_type_stopped:
            if (!handle->stop_requested.load()) {
                note_line(
                    "[miniaudio] Device stopped notification (device lost or backend "
                    "restarted)\n");
            }
            handle->device_lost.store(1);
            break;
        case ma_device_notification_type_rerouted:
            // A reroute only writes a note, and the capture keeps running.
            note_line("[miniaudio] Device rerouted notification (default device changed)\n");
            break;
        default:
            break;
    }
}

// Capture layer: a flat interface over miniaudio for the recorder and for
// `list-devices`. It opens one capture device (a microphone, or the system audio
// through the sound server's monitor source of a playback device) as 16 kHz mono s16,
// hands every period to the caller's callback on miniaudio's device thread, and tells
// whether the device is still alive. Its lines go to standard error with the prefix
// "[miniaudio] " (a failed write is ignored); failures show only as a null handle. When
// no sound server answers, a line says so and names the variables looked at; ALSA's own
// messages become debug log lines (target "alsa").
//
// Every capture attempt gets a fresh miniaudio context, so a restart after a lost
// device searches the devices again. Nothing is kept outside the returned handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <miniaudio.h>

// Called on miniaudio's device thread with `frame_count` mono samples in host byte
// order, valid only during the call.
using CaptureSampleCallback = void (*)(void* user_data, const int16_t* samples,
                                       uint32_t frame_count);

// One open, started device. Created by capture_start, released only by capture_stop.
struct CaptureHandle;

// Prints the capture devices, then the playback devices, as one compact JSON array on
// standard output; prints nothing when miniaudio cannot list them.
void capture_list_devices();

// Opens and starts a capture device. `device_name` (may be null) is read only during
// the call; `system_audio` non-zero looks for the monitor source of a playback device.
// Returns null when no device could be opened or started; nothing is left to release.
CaptureHandle* capture_start(const char* device_name, int system_audio,
                             CaptureSampleCallback sample_callback, void* user_data);

// Stops and closes the device and frees the handle; no callback runs after it returns.
// A null handle does nothing.
void capture_stop(CaptureHandle* handle);

// The owner of a handle from capture_start: capture_stop runs when it goes, on every path.
struct CaptureStop {
    void operator()(CaptureHandle* handle) const { capture_stop(handle); }
};
using UniqueCapture = std::unique_ptr<CaptureHandle, CaptureStop>;

// 1 while the device has neither reported a stop nor stopped running; 0 for null.
int capture_is_alive(const CaptureHandle* handle);

// 1 when the device was opened with miniaudio's loopback device type; 0 for null.
int capture_is_loopback(const CaptureHandle* handle);

// miniaudio's callbacks for the devices opened here (device thread).
void capture_data_callback(ma_device* device, void* output, const void* input,
                           ma_uint32 frame_count);
void capture_notification_callback(const ma_device_notification* notification);

// The same operations on an explicit list of miniaudio back ends; the functions above
// use miniaudio's default order without its null back end, which records silence from
// a device that does not exist. Tests run these on the null back end.
void capture_list_devices_on(const ma_backend* backends, ma_uint32 backend_count);
CaptureHandle* capture_start_on(const ma_backend* backends, ma_uint32 backend_count,
                                const char* device_name, int system_audio,
                                CaptureSampleCallback sample_callback, void* user_data);

// The device list line for these devices (capture devices first), with its newline.
std::string capture_device_list_json(const ma_device_info* playback, ma_uint32 playback_count,
                                     const ma_device_info* capture, ma_uint32 capture_count);

// Which device capture_start opens, and with which device type, for the devices that
// miniaudio listed; `messages` holds the lines of the search, in order.
struct CaptureDeviceChoice {
    const ma_device_info* device = nullptr;  // null: the back end's default device
    ma_device_type device_type = ma_device_type_capture;
    std::string messages;
};

CaptureDeviceChoice capture_choose_device(const char* device_name, bool system_audio,
                                          const ma_device_info* playback, ma_uint32 playback_count,
                                          const ma_device_info* capture, ma_uint32 capture_count);

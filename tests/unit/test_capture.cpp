/*
 * Tests for the capture module, covering three areas: the JSON device listing, the rules for
 * choosing a device (including the exact log text each path writes), and starting and stopping
 * real capture on miniaudio's null backend. The helpers build device records and count callback
 * deliveries in atomics, because the capture callback runs on the device's worker thread while the
 * test thread reads the counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "record/capture.h"

namespace {

// Builds a zeroed device record. strncpy is bounded to size-1, so a name that is too long is cut
// short and still ends with a terminator from the value-initialised record.
ma_device_info device(const char* name, bool is_default = false) {
    ma_device_info info{};
    std::strncpy(info.name, name, sizeof info.name - 1);
    info.isDefault = is_default ? MA_TRUE : MA_FALSE;
    return info;
}

// Restricting capture to the null backend lets these tests run without audio hardware. That
// backend exposes one "NULL Capture Device" and one "NULL Playback Device", as the expected output
// below shows.
const ma_backend kNullBackend[] = {ma_backend_null};

// Shared between the test and the capture callback. Every field is atomic because the callback
// thread writes while the test thread polls.
struct Counter {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> frames{0};
    // Starts true and is only ever cleared, so it stays true only if every sample seen was zero.
    std::atomic<bool> all_silent{true};
};

// Matches the callback shape capture_start_on expects, with user_data carrying the Counter. It
// scans frame_count samples, then adds them to the frame total before counting the call.
void count_samples(void* user_data, const int16_t* samples, uint32_t frame_count) {
    auto* counter = static_cast<Counter*>(user_data);
    for (uint32_t i = 0; i < frame_count; ++i) {
        if (samples[i] != 0) counter->all_silent = false;
    }
    counter->frames += frame_count;
    ++counter->calls;
}

// Polls up to 200 times at 10 ms, roughly two seconds. A stalled device then fails the assertion
// instead of hanging the test run, and the final check reports whether the target was reached.
bool wait_for_calls(const Counter& counter, int calls) {
    for (int i = 0; i < 200 && counter.calls < calls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return counter.calls >= calls;
}

}  // namespace

TEST(Capture, DeviceListPutsCaptureDevicesFirstAndEscapesNames) {
    std::vector<ma_device_info> playback = {device("Speakers", true), device("HDMI")};
    std::vector<ma_device_info> capture = {device("Mic \"A\" \\ B", true), device("Tab\there\x01")};
    EXPECT_EQ(capture_device_list_json(playback.data(), 2, capture.data(), 2),
              "[{\"id\":\"Mic \\\"A\\\" \\\\ B\",\"name\":\"Mic \\\"A\\\" \\\\ B\","
              "\"type\":\"microphone\",\"is_default\":true},"
              "{\"id\":\"Tab\\there\\u0001\",\"name\":\"Tab\\there\\u0001\","
              "\"type\":\"microphone\",\"is_default\":false},"
              "{\"id\":\"Speakers\",\"name\":\"Speakers\",\"type\":\"system\","
              "\"is_default\":true},"
              "{\"id\":\"HDMI\",\"name\":\"HDMI\",\"type\":\"system\",\"is_default\":false}]\n");
}

// Empty inputs give "[]\n". Non-ASCII UTF-8 bytes such as the é pass through unescaped, and a lone
// device is typed by the list it came from.
TEST(Capture, DeviceListOfOneKindOrNone) {
    ma_device_info only = device("Caf\xC3\xA9");
    EXPECT_EQ(capture_device_list_json(nullptr, 0, nullptr, 0), "[]\n");
    EXPECT_EQ(capture_device_list_json(nullptr, 0, &only, 1),
              "[{\"id\":\"Caf\xC3\xA9\",\"name\":\"Caf\xC3\xA9\",\"type\":\"microphone\","
              "\"is_default\":false}]\n");
    EXPECT_EQ(capture_device_list_json(&only, 1, nullptr, 0),
              "[{\"id\":\"Caf\xC3\xA9\",\"name\":\"Caf\xC3\xA9\",\"type\":\"system\","
              "\"is_default\":false}]\n");
}

// Each case gives the requested name, the system-audio flag, the expected device pointer and type,
// and the exact log. The cases show that microphone names match case-sensitively ("built-in mic"
// finds nothing), that an exact "Monitor of Speakers" (capture[3]) beats capture[2], which only
// contains it, and that a substring such as "(analog" is found by the fuzzy pass.
TEST(Capture, DeviceSearchFollowsTheMonitorRules) {
    const std::vector<ma_device_info> playback = {device("HDMI"), device("Speakers", true)};
    const std::vector<ma_device_info> capture = {
        device("Built-in Mic", true), device("Monitor of HDMI"),
        device("Monitor of Speakers (analog stereo)"), device("Monitor of Speakers")};
    const std::string discovery = "[miniaudio] Device Discovery: 2 playback, 4 capture\n";
    const std::string looking = "[miniaudio] Looking for monitor: 'Monitor of ";
    const std::string fuzzy = "[miniaudio] Exact match not found, trying fuzzy match...\n";
    const std::string not_found =
        "[miniaudio] Monitor not found in capture devices. Trying loopback on playback device "
        "(WASAPI style)...\n";
    struct Case {
        const char* name;
        bool system;
        const ma_device_info* chosen;
        ma_device_type type;
        std::string messages;
    } cases[] = {
        {nullptr, false, nullptr, ma_device_type_capture, discovery},
        {"Built-in Mic", false, &capture[0], ma_device_type_capture,
         discovery + "[miniaudio] Found Microphone: Built-in Mic\n"},
        {"built-in mic", false, nullptr, ma_device_type_capture, discovery},
        {nullptr, true, &capture[3], ma_device_type_capture,
         discovery + "[miniaudio] Default Playback Device found: Speakers\n" + looking +
             "Speakers'\n[miniaudio] Found Exact Monitor Match: Monitor of Speakers\n"},
        {"HDMI", true, &capture[1], ma_device_type_capture,
         discovery + "[miniaudio] Explicit Target Requested: HDMI\n" + looking +
             "HDMI'\n[miniaudio] Found Exact Monitor Match: Monitor of HDMI\n"},
        {"Monitor of HDMI", true, &capture[1], ma_device_type_capture,
         discovery + "[miniaudio] Explicit Target Requested: Monitor of HDMI\n"
                     "[miniaudio] Target name looks like a Monitor already: Monitor of HDMI\n"
                     "[miniaudio] Found Explicit Monitor: Monitor of HDMI\n"},
        // A monitor-like name that no source has falls through to the later rules.
        {"Monitor X", true, nullptr, ma_device_type_loopback,
         discovery +
             "[miniaudio] Explicit Target Requested: Monitor X\n"
             "[miniaudio] Target name looks like a Monitor already: Monitor X\n" +
             looking + "Monitor X'\n" + fuzzy + not_found},
        {"(analog", true, &capture[2], ma_device_type_capture,
         discovery + "[miniaudio] Explicit Target Requested: (analog\n" + looking + "(analog'\n" +
             fuzzy +
             "[miniaudio] Found Fuzzy Monitor Match: Monitor of Speakers (analog stereo)\n"},
        {"Built-in Mic", true, nullptr, ma_device_type_loopback,
         discovery + "[miniaudio] Explicit Target Requested: Built-in Mic\n" + looking +
             "Built-in Mic'\n" + fuzzy + not_found},
    };
    // A label is attached to each expectation so that a failure names its case.
    for (const Case& c : cases) {
        CaptureDeviceChoice choice =
            capture_choose_device(c.name, c.system, playback.data(), 2, capture.data(), 4);
        // The name can be null, and streaming a null char pointer is undefined, so "(none)" stands
        // in.
        const char* label = c.name ? c.name : "(none)";
        EXPECT_EQ(choice.device, c.chosen) << label;
        EXPECT_EQ(choice.device_type, c.type) << label;
        EXPECT_EQ(choice.messages, c.messages) << label;
    }
}

// With no monitor source, a named target resolves to that playback device with loopback type. An
// unnamed target leaves the device null, so loopback uses the default device.
TEST(Capture, SystemAudioWithoutMonitorUsesLoopbackOnThePlaybackDevice) {
    const std::vector<ma_device_info> playback = {device("HDMI"), device("Speakers", true)};
    const ma_device_info mic = device("Mic", true);
    const std::string head = "[miniaudio] Device Discovery: 2 playback, 1 capture\n";
    const std::string tail =
        "[miniaudio] Exact match not found, trying fuzzy match...\n"
        "[miniaudio] Monitor not found in capture devices. Trying loopback on playback device "
        "(WASAPI style)...\n";

    CaptureDeviceChoice named = capture_choose_device("HDMI", true, playback.data(), 2, &mic, 1);
    EXPECT_EQ(named.device, &playback[0]);
    EXPECT_EQ(named.device_type, ma_device_type_loopback);
    EXPECT_EQ(named.messages, head +
                                  "[miniaudio] Explicit Target Requested: HDMI\n"
                                  "[miniaudio] Looking for monitor: 'Monitor of HDMI'\n" +
                                  tail + "[miniaudio] Found Playback Device for Loopback: HDMI\n");

    CaptureDeviceChoice unnamed = capture_choose_device(nullptr, true, playback.data(), 2, &mic, 1);
    EXPECT_EQ(unnamed.device, nullptr);
    EXPECT_EQ(unnamed.device_type, ma_device_type_loopback);
    EXPECT_EQ(unnamed.messages, head +
                                    "[miniaudio] Default Playback Device found: Speakers\n"
                                    "[miniaudio] Looking for monitor: 'Monitor of Speakers'\n" +
                                    tail +
                                    "[miniaudio] Default target: using un-pinned default loopback "
                                    "(auto-routing)\n");

    // No default playback device: nothing to search for, default loopback device.
    ma_device_info plain = device("HDMI");
    // Without a default playback device there is no monitor name to search for, so the log stops
    // after the discovery line.
    CaptureDeviceChoice no_default = capture_choose_device(nullptr, true, &plain, 1, &mic, 1);
    EXPECT_EQ(no_default.device, nullptr);
    EXPECT_EQ(no_default.device_type, ma_device_type_loopback);
    EXPECT_EQ(no_default.messages, "[miniaudio] Device Discovery: 1 playback, 1 capture\n");
}

// The built monitor name is capped at 511 characters: "Monitor of " (11) plus 500 of the 600 x's.
// This shows the search string is truncated rather than overflowing.
TEST(Capture, LongTargetIsCutInTheMonitorName) {
    std::string target(600, 'x');
    ma_device_info mic = device("Mic");
    CaptureDeviceChoice choice = capture_choose_device(target.c_str(), true, nullptr, 0, &mic, 1);
    std::string wanted = ("Monitor of " + target).substr(0, 511);
    EXPECT_NE(choice.messages.find("'" + wanted + "'\n"), std::string::npos);
}

// "no such mic" matches nothing, so the default capture device is opened with no "Found
// Microphone" line. The null backend delivers only zeros, which keeps all_silent true.
TEST(Capture, MicrophoneOnTheNullBackendDeliversPeriodsUntilStopped) {
    Counter counter;
    testing::internal::CaptureStderr();
    UniqueCapture handle(
        capture_start_on(kNullBackend, 1, "no such mic", 0, count_samples, &counter));
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(wait_for_calls(counter, 3));
    EXPECT_EQ(capture_is_alive(handle.get()), 1);
    EXPECT_EQ(capture_is_loopback(handle.get()), 0);
    // Releasing the handle ends delivery. The call count taken afterwards must stay fixed across a
    // 30 ms sleep.
    handle.reset();
    const int calls_at_stop = counter.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(counter.calls, calls_at_stop);
    EXPECT_TRUE(counter.all_silent);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[miniaudio] Device Discovery: 1 playback, 1 capture\n"
              "[miniaudio] Device Init Success. Starting device...\n");
}

// The null backend cannot open loopback, so initialisation fails with the logged code and the
// module retries as a plain capture device. capture_is_loopback then reports 0 even though system
// audio was requested.
TEST(Capture, SystemAudioFallsBackToCaptureWhenLoopbackIsUnsupported) {
    Counter counter;
    testing::internal::CaptureStderr();
    UniqueCapture handle(capture_start_on(kNullBackend, 1, nullptr, 1, count_samples, &counter));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(capture_is_loopback(handle.get()), 0);
    EXPECT_TRUE(wait_for_calls(counter, 1));
    EXPECT_EQ(capture_is_alive(handle.get()), 1);
    handle.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[miniaudio] Device Discovery: 1 playback, 1 capture\n"
              "[miniaudio] Default Playback Device found: NULL Playback Device\n"
              "[miniaudio] Looking for monitor: 'Monitor of NULL Playback Device'\n"
              "[miniaudio] Exact match not found, trying fuzzy match...\n"
              "[miniaudio] Monitor not found in capture devices. Trying loopback on playback "
              "device (WASAPI style)...\n"
              "[miniaudio] Default target: using un-pinned default loopback (auto-routing)\n"
              "[miniaudio] Device Init Failed with code -201. Attempting fallback to Capture "
              "type...\n"
              "[miniaudio] Device Init Success. Starting device...\n");
}

// Null handles report neither alive nor loopback, and stopping a null handle must return without
// crashing.
TEST(Capture, NullHandleIsDeadAndStopsAsANoOp) {
    EXPECT_EQ(capture_is_alive(nullptr), 0);
    EXPECT_EQ(capture_is_loopback(nullptr), 0);
    capture_stop(nullptr);
}

// capture_list_devices_on writes its JSON to stdout. The null backend yields one device of each
// kind, both marked default, microphone first.
TEST(Capture, ListingOnTheNullBackend) {
    testing::internal::CaptureStdout();
    capture_list_devices_on(kNullBackend, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[{\"id\":\"NULL Capture Device\",\"name\":\"NULL Capture Device\","
              "\"type\":\"microphone\",\"is_default\":true},"
              "{\"id\":\"NULL Playback Device\",\"name\":\"NULL Playback Device\","
              "\"type\":\"system\",\"is_default\":true}]\n");
}

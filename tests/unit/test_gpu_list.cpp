/*
 * Tests the GPU listing. Vulkan device type numbers map to kind names, and device names join to
 * kinds by exact string. Fixed-size name fields become valid UTF-8, and the listing renders as one
 * JSON line with sorted keys. Physical devices are enumerated through a scripted fake of the
 * enumeration call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "main/gpu_list.h"

TEST(GpuList, KindsFollowTheVulkanDeviceType) {
    struct Case {
        int32_t type;
        std::string_view kind;
    } cases[] = {
        {0, "other"}, {1, "integrated"}, {2, "discrete"}, {3, "virtual"},
        {4, "cpu"},   {5, "other"},      {-1, "other"},   {0x7FFFFFFF, "other"},
    };
    // Types 1 to 4 get their own kind; 0 and every value outside 0..4, negative or huge, read
    // other.
    for (const auto& c : cases) EXPECT_EQ(vulkan_device_kind(c.type), c.kind) << c.type;
}

TEST(GpuList, JoinByExactNameWithTheLastDeviceWinning) {
    const DeviceKinds kinds = device_kind_map({
        {"Radeon RX 7600", 2},
        {"Twin", 1},
        {"llvmpipe", 4},
        {"Twin", 2},
    });
    // The duplicate Twin collapses to one key, and its later type, discrete, wins.
    EXPECT_EQ(kinds.size(), 3u);
    EXPECT_EQ(device_kind_for(kinds, "Twin"), "discrete");
    EXPECT_EQ(device_kind_for(kinds, "Radeon RX 7600"), "discrete");
    EXPECT_EQ(device_kind_for(kinds, "Radeon RX 7601"), "unknown");
    // Lookups are exact: a case change or a trailing space gives unknown, as does an empty map.
    EXPECT_EQ(device_kind_for(kinds, "radeon rx 7600"), "unknown");
    EXPECT_EQ(device_kind_for(kinds, "llvmpipe "), "unknown");
    EXPECT_EQ(device_kind_for({}, "llvmpipe"), "unknown");
}

TEST(GpuList, NamesStopAtTheFirstZeroAndReplaceInvalidUtf8) {
    char field[256];
    std::memset(field, 0, sizeof field);
    // Ten bytes are copied, so the embedded zero ends the name and tail is ignored; 0xFF becomes
    // the replacement character EF BF BD.
    std::memcpy(field, "GPU\xFFX\0tail", 10);
    EXPECT_EQ(device_name_text(field, sizeof field), "GPU\xEF\xBF\xBDX");

    std::memset(field, 'a', sizeof field);  // no terminator: the whole field
    EXPECT_EQ(device_name_text(field, sizeof field), std::string(256, 'a'));
}

TEST(GpuList, EmptyListing) {
    EXPECT_EQ(gpu_list_json({}, {}), R"({"backend":"vulkan","devices":[]})");
    // Kinds for devices that are not listed add nothing.
    EXPECT_EQ(gpu_list_json({}, {{"x", "cpu"}}), R"({"backend":"vulkan","devices":[]})");
}

TEST(GpuList, DevicesInIndexOrderWithSortedKeysAndFullMemoryValues) {
    std::vector<GpuDeviceInfo> devices(2);
    // 24 << 30 is 25769803776, and both memory values appear in full as integers.
    devices[0] = {0, "Big GPU", 24ull << 30, 25769803776ull + 1, nullptr};
    devices[1] = {1, "Other GPU", 0, 0, nullptr};
    // Other GPU has no entry in kinds, so its device_type is unknown and is_discrete false.
    const DeviceKinds kinds = {{"Big GPU", "discrete"}, {"Small GPU", "integrated"}};
    EXPECT_EQ(gpu_list_json(devices, kinds),
              R"({"backend":"vulkan","devices":[)"
              R"({"device_type":"discrete","id":0,"is_discrete":true,"name":"Big GPU",)"
              R"("vram_free_bytes":25769803776,"vram_total_bytes":25769803777},)"
              R"({"device_type":"unknown","id":1,"is_discrete":false,"name":"Other GPU",)"
              R"("vram_free_bytes":0,"vram_total_bytes":0}]})");
}

TEST(GpuList, OddNamesAreEscaped) {
    struct Case {
        std::string name, json;
    } cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tnl\ncr\rbs\bff\f", R"("tab\tnl\ncr\rbs\bff\f")"},
        {"ctl\x01\x1F", R"("ctl\u0001\u001f")"},
        {"Gr\xC3\xA4"
         "fik \xE2\x9C\x93",
         "\"Gr\xC3\xA4"
         "fik \xE2\x9C\x93\""},
        {device_name_text("bad\xC0", 4), "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // The name is both the device and its kind key, so device_type stays virtual and only the
        // escaping of the name varies.
        const std::string line = gpu_list_json({{0, c.name, 1, 2, nullptr}}, {{c.name, "virtual"}});
        EXPECT_EQ(line, R"({"backend":"vulkan","devices":[{"device_type":"virtual","id":0,)"
                        R"("is_discrete":false,"name":)" +
                            c.json + R"(,"vram_free_bytes":1,"vram_total_bytes":2}]})")
            << c.name;
    }
}

namespace {

// A scripted loader: each call takes the next answer; the instance handle points at it.
struct FakeEnumeration {
    struct Answer {
        VkResult result;
        uint32_t count;
    };
    std::vector<Answer> answers;
    size_t next = 0;
    // Whether each call passed an array, telling counting calls from filling calls.
    std::vector<bool> with_array;
};

VkResult fake_enumerate(VkInstance instance, uint32_t* count, VkPhysicalDevice* devices) {
    auto* fake = reinterpret_cast<FakeEnumeration*>(instance);
    // Answers are taken in order; at() throws if more calls are made than scripted.
    const auto answer = fake->answers.at(fake->next++);
    fake->with_array.push_back(devices != nullptr);
    if (devices) {
        // Writes no more than the caller's capacity, with handles 0x100 plus the index, then
        // reports the scripted count.
        for (uint32_t i = 0; i < std::min(answer.count, *count); ++i)
            devices[i] = reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x100} + i);
    }
    *count = answer.count;
    return answer.result;
}

std::optional<std::vector<VkPhysicalDevice>> run(FakeEnumeration& fake) {
    return enumerate_physical_devices(reinterpret_cast<VkInstance>(&fake), fake_enumerate);
}

}  // namespace

TEST(GpuList, EnumerationStartsOverOnIncomplete) {
    FakeEnumeration fake;
    // Count 1, an incomplete fill, then a fresh count of 3 and a fill that returns only 2.
    fake.answers = {{VK_SUCCESS, 1}, {VK_INCOMPLETE, 1}, {VK_SUCCESS, 3}, {VK_SUCCESS, 2}};
    auto devices = run(fake);
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ(fake.with_array, (std::vector<bool>{false, true, false, true}));
    ASSERT_EQ(devices->size(), 2u);  // as many as the filling call wrote
    EXPECT_EQ((*devices)[1], reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x101}));
}

TEST(GpuList, EnumerationFailuresGiveNothing) {
    FakeEnumeration count_fails;
    count_fails.answers = {{VK_ERROR_INITIALIZATION_FAILED, 0}};
    EXPECT_FALSE(run(count_fails).has_value());

    // A failure in either the counting or the filling call gives no list.
    FakeEnumeration fill_fails;
    fill_fails.answers = {{VK_SUCCESS, 2}, {VK_ERROR_OUT_OF_HOST_MEMORY, 0}};
    EXPECT_FALSE(run(fill_fails).has_value());

    FakeEnumeration none;
    none.answers = {{VK_SUCCESS, 0}};
    auto devices = run(none);
    ASSERT_TRUE(devices.has_value());
    EXPECT_TRUE(devices->empty());
    // A zero count ends after the counting call, with no filling call.
    EXPECT_EQ(none.next, 1u);
}

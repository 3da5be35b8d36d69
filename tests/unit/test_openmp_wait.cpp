/*
 * Tests environment_value, a getenv-style lookup over a null-terminated array of NAME=value
 * strings. The first entry whose name matches exactly wins, and its value is everything after the
 * first '='. For GOMP_SPINCOUNT, when neither it nor OMP_WAIT_POLICY is set, even to an empty
 * value, the lookup answers kOpenmpSpinCount.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/openmp_wait.h"

namespace {

// Every library of the engine reads its environment through this lookup, so it must
// answer as libc's getenv does, with the one bounded spin added.
TEST(OpenmpWait, LooksUpLikeGetenvAndBoundsTheSpinWhenNothingIsSet) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char* name;
        const char* expected;  // null: not set
    } cases[] = {
        {"a plain value", {"HOME=/root", "LANG=C"}, "LANG", "C"},
        {"the first of two entries", {"A=1", "A=2"}, "A", "1"},
        {"an empty value", {"A="}, "A", ""},
        {"a value holding '='", {"A=b=c"}, "A", "b=c"},
        {"a longer name is another name", {"AB=1"}, "A", nullptr},
        {"a shorter name is another name", {"A=1"}, "AB", nullptr},
        {"an entry without '='", {"A"}, "A", nullptr},
        {"an empty name", {"=x"}, "", nullptr},
        {"an empty environment", {}, "A", nullptr},
        {"no setting: the bounded spin", {"HOME=/root"}, "GOMP_SPINCOUNT", kOpenmpSpinCount},
        {"the user's spin count", {"GOMP_SPINCOUNT=250000"}, "GOMP_SPINCOUNT", "250000"},
        {"the user's empty spin count", {"GOMP_SPINCOUNT="}, "GOMP_SPINCOUNT", ""},
        {"the user's wait policy", {"OMP_WAIT_POLICY=passive"}, "GOMP_SPINCOUNT", nullptr},
        {"an empty wait policy", {"OMP_WAIT_POLICY="}, "GOMP_SPINCOUNT", nullptr},
        {"the policy itself is not made up", {}, "OMP_WAIT_POLICY", nullptr},
        {"a name that only begins like it", {}, "GOMP_SPINCOUNTS", nullptr},
    };
    for (const Case& c : cases) {
        // Copies the entries so that env can hold the non-const char* pointers an environ-style
        // array uses. storage must outlive the lookup.
        std::vector<std::string> storage = c.env;
        std::vector<char*> env;
        for (std::string& entry : storage) env.push_back(entry.data());
        // A null pointer ends the array as it ends environ, and the lookup stops there.
        env.push_back(nullptr);
        const char* got = environment_value(env.data(), c.name);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.what;
        } else {
            ASSERT_NE(got, nullptr) << c.what;
            EXPECT_STREQ(got, c.expected) << c.what;
        }
    }
    // A cleared environment (a null array) sets nothing either.
    EXPECT_EQ(environment_value(nullptr, "A"), nullptr);
    // Even with a null array, the bounded spin is still supplied for GOMP_SPINCOUNT.
    EXPECT_STREQ(environment_value(nullptr, "GOMP_SPINCOUNT"), kOpenmpSpinCount);
}

}  // namespace

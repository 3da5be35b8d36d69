/*
 * Checks that library_call runs a callable and turns anything it throws into a failure. The error
 * chain starts with the given context, then holds the exception's what() text, or a fixed message
 * when the thrown value is not a std::exception. A normal return passes its value through.
 */
#include "base/library_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

TEST(LibraryCall, ThrownExceptionBecomesTheCallsFailure) {
    auto threw = library_call("Failed to load whisper model", [] {
        const std::map<int, int> empty;
        return empty.at(1);
    });
    ASSERT_FALSE(threw.ok());
    EXPECT_EQ(threw.error().chain, (std::vector<std::string>{"Failed to load whisper model",
                                                             "the library threw: map::at"}));

    auto odd = library_call("failed to run VAD", []() -> int { throw 7; });
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().chain,
              (std::vector<std::string>{"failed to run VAD",
                                        "the library threw a non-standard exception"}));

    auto fine = library_call("failed to run whisper full", [] { return 3; });
    ASSERT_TRUE(fine.ok());
    EXPECT_EQ(*fine, 3);
}

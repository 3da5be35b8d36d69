/*
 * Checks the text helpers against fixed cases: lossy UTF-8 repair and the matching validity check,
 * trimming of Unicode white space at both ends, and shortest decimal text for floating-point
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/text.h"

TEST(Text, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // 4-byte emoji
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
    };
    // Input counts as valid exactly when repair leaves it unchanged, so one table checks both
    // lossy_utf8 and is_valid_utf8.
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_whitespace("  hello world \n"), "hello world");
    EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");         // U+3000, U+00A0
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\xA8\xC2\x85 a b\t"), "a b");  // U+2028, U+0085
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"),
              "\xE2\x80\x8Bx");  // U+200B is not White_Space
    EXPECT_EQ(trim_unicode_whitespace(" \t\r\n"), "");
    // An invalid byte is kept as it is, not repaired or trimmed; only the trailing space goes.
    EXPECT_EQ(trim_unicode_whitespace("x\xFF "), "x\xFF");
}

TEST(Text, FloatTextIsShortestWithoutExponent) {
    EXPECT_EQ(float_text(0.5f), "0.5");
    EXPECT_EQ(float_text(1.0f), "1");
    EXPECT_EQ(float_text(2.8f), "2.8");
    EXPECT_EQ(float_text(0.1), "0.1");
    EXPECT_EQ(float_text(1e20), "100000000000000000000");
    // Infinities and NaN get fixed words instead of digits.
    EXPECT_EQ(float_text(INFINITY), "inf");
    EXPECT_EQ(float_text(-INFINITY), "-inf");
    EXPECT_EQ(float_text(NAN), "NaN");
}

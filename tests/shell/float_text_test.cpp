/*
 * Runs a table of floats through the JSON and plain formatters, compares the exact text and parses
 * the JSON form back.
 */
#include "shell/float_text.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(FloatText, ShortestFormsReadBackToTheSameFloat) {
    struct Case {
        float value;
        const char* json;
        const char* plain;
    };
    // JSON text keeps .0 on whole numbers and writes 1e13 with an exponent, while plain text
    // spells out the digits.
    const Case cases[] = {
        {320.0f, "320.0", "320"},
        {300.5f, "300.5", "300.5"},
        {0.1f, "0.1", "0.1"},
        {1.7f, "1.7", "1.7"},
        {14.0f, "14.0", "14"},
        {0.0f, "0.0", "0"},
        {-2.5f, "-2.5", "-2.5"},
        {1e20f, "1e20", "100000000000000000000"},
        {1.5e-7f, "1.5e-7", "0.00000015"},
        {0.00001f, "0.00001", "0.00001"},
        {1234567.0f, "1234567.0", "1234567"},
        {1e13f, "1e13", "10000000000000"},
        {1.7f * 16.0f / 13.0f, "2.0923078", "2.0923078"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(kivo::format_json_float(c.value), c.json);
        EXPECT_EQ(kivo::format_plain_float(c.value), c.plain);
        // Exact equality, because the shortened digits must still name the same float.
        EXPECT_EQ(std::strtof(kivo::format_json_float(c.value).c_str(), nullptr), c.value);
    }
}

/*
 * Checks `append_float_text` from two sides: a table of values with their exact texts, and a long
 * sweep of pseudo-random doubles set against the JSON library's own writer. Both take the text
 * through `text_of`. The sweep parses each text back and compares the bits, then compares length
 * and shape with the library's text for the same value.
 */
#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halyard {
namespace {

std::string text_of(double v) {
    std::string out;
    append_float_text(out, v);
    return out;
}

// Rows stand on both sides of each change of layout: 0.0001 stays fixed while 1e-5 takes an
// exponent, and 999999999999999.9 stays fixed while 1e15 does not.
TEST(FloatText, ShortestDigitsInTheLayoutOfTheJsonLibrary) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1725265243.784217, "1725265243.784217"},  // the library wrote 1725265243.7842169
        {0.033285714285714287, "0.03328571428571429"},
        {0.95, "0.95"},
        {0.65, "0.65"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},  // needs all 17 digits
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {48000.0, "48000.0"},
        {123456.789, "123456.789"},
        {123456789012345.0, "123456789012345.0"},
        {999999999999999.9, "999999999999999.9"},
        {1e15, "1e+15"},
        {1.5e15, "1.5e+15"},
        {1.25e17, "1.25e+17"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {1.5e-5, "1.5e-05"},
        {1e-7, "1e-07"},
        {1e100, "1e+100"},
        {-1e-100, "-1e-100"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {static_cast<double>(0.015f), "0.014999999664723873"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.text;
}

// Over many values: the text reads back as the same double, is never longer than the JSON
// library's, and has its shape (point and exponent in the same places) when as long.
TEST(FloatText, ReadsBackAndIsNeverLongerThanTheLibraryText) {
    // The seed is fixed, so a failing value comes up again on the next run.
    std::mt19937_64 random(20240902);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    int shorter = 0;
    for (int i = 0; i < 200000; ++i) {
        double v;
        if (i % 2 == 0) {
            v = std::pow(10.0, exponent(random)) * (i % 4 == 0 ? -1.0 : 1.0);
        } else {
            // Raw bits reach subnormals and extreme exponents that the even steps, held between
            // 1e-30 and 1e30, cannot. They also give NaN and infinities, which `append_float_text`
            // does not take.
            const std::uint64_t bits = random();
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        }
        const std::string text = text_of(v);
        double back = 0;
        const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << text;
        ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
        // Comparing bytes also tells -0.0 from 0.0, which `==` would not.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
        char buf[64];
        const std::string library(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, v));
        ASSERT_LE(text.size(), library.size()) << text << " " << library;
        if (text.size() < library.size()) {
            ++shorter;
        } else {
            EXPECT_EQ(text.find('.'), library.find('.')) << text << " " << library;
            EXPECT_EQ(text.find('e'), library.find('e')) << text << " " << library;
        }
    }
    // Without one shorter text the sweep would pass even if both writers gave the same digits
    // throughout.
    EXPECT_GT(shorter, 0);
}

}  // namespace
}  // namespace halyard

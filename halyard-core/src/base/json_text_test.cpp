#include "base/json_text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json_util.hpp"

namespace halyard {
namespace {

// The direct writer must give exactly the library's text, around texts long enough for the
// eight-byte steps and with escapes on both sides of a step's edge.
TEST(JsonText, StringsAreWrittenAsTheLibraryWritesThem) {
    const std::string ascii(11, 'a');
    const std::string cases[] = {
        "",
        ascii,
        "termin 1\tterm 1\ntermin 2\tterm 2\r\n",
        ascii + "\"" + ascii + "\\" + ascii,
        std::string("\x01\x1f\x7f", 3) + ascii + std::string(1, '\0'),
        "\b\f" + ascii + "/",
        "za\u017C\u00F3\u0142\u0107 \u65E5\u672C \U0001F600" + ascii + "\n",
        ascii + "\xFF" + ascii,               // invalid UTF-8: replaced
        std::string(7, 'x') + "\xE2\x82",      // cut short at the end
        std::string(8, 'x') + "\t" + std::string(8, 'y') + "\"",
    };
    for (const auto& text : cases) {
        std::string out = "[";
        write_json_string(out, text);
        EXPECT_EQ(out, "[" + dump_json(Json(text))) << dump_json(Json(text));
    }
}

// Documents keep the library's layout, compact and indented; only float digits may differ,
// and none of these floats has shorter digits than the library finds.
TEST(JsonText, DocumentsAreLaidOutAsTheLibraryLaysThemOut) {
    const Json doc = Json::parse(R"({"b":[1,-2,18446744073709551615,true,false,null,[],{},1.5,0.0,48000.0],
        "a":{"nested":{"deep":[{"x":"y"}]},"empty":[]},"text":"line\nnext \"q\" \u00e9","n":-9223372036854775808})");
    Json with_bad_text = doc;
    with_bad_text["bad"] = std::string("a\xFF" "b");
    for (const Json& j : {doc, with_bad_text, Json::array(), Json::object(), Json("x"), Json(3)}) {
        const auto library = [&](int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); };
        EXPECT_EQ(dump_json(j), library(-1));
        EXPECT_EQ(dump_json_pretty(j), library(2));
        EXPECT_EQ(dump_json_pretty(j, 4), library(4));
        EXPECT_EQ(dump_json_pretty(j, 0), library(0));
    }
}

TEST(JsonText, FloatsAreWrittenInTheirShortestForm) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1725265243.784217, "1725265243.784217"},
        {0.033285714285714287, "0.03328571428571429"},
        {0.1 + 0.2, "0.30000000000000004"},
        {12.345, "12.345"},
        {0.0, "0.0"},
        {3.0, "3.0"},
        {1e16, "1e+16"},
        {json_f32(0.015f), "0.015"},
        {json_f32_widened(0.015f), "0.014999999664723873"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        std::string direct;
        write_json_double(direct, c.value);
        EXPECT_EQ(direct, c.text);
        // The same through a document, compact and indented.
        EXPECT_EQ(dump_json(Json{{"t", c.value}}), std::string("{\"t\":") + c.text + "}");
        EXPECT_EQ(dump_json_pretty(Json::array({c.value})), std::string("[\n  ") + c.text + "\n]");
    }
}

}  // namespace
}  // namespace halyard

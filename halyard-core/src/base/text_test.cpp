/*
 * Checks the text and JSON helpers against exact expected results, largely through tables of cases
 * walked by one loop. The text cases sit where bytes and scalar values part ways: multi-byte
 * characters, broken sequences, spaces outside ASCII and case mappings that change the length. The
 * JSON cases fix how floats are spelled, how keys are ordered and which records the reader
 * refuses, down to the wording of its messages. The tests share no state, so they can run in any
 * order.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/json_util.hpp"

namespace halyard {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\u00A0\u3000x\u2003\n", "x"},
        {"\u200Bx", "\u200Bx"},  // zero-width space is not White_Space
        {"", ""},
        {" \t ", ""},
    };
    // The input is streamed into the failure message, since a loop over a table would otherwise
    // not tell which case failed.
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
    EXPECT_TRUE(is_blank("\u2028 \u00A0"));
    EXPECT_FALSE(is_blank(" x"));
}

TEST(Text, CountsScalarsAndWords) {
    EXPECT_EQ(char_count("zażółć"), 6u);
    EXPECT_EQ(char_count("日本"), 2u);
    const auto words = split_words(" one\u00A0two\u3000 three ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "two");
    EXPECT_EQ(word_count(" one\u00A0two\u3000 three "), 3u);
    EXPECT_EQ(word_count(""), 0u);
}

TEST(Text, ReplacesInvalidUtf8) {
    // The literal is split because a hex escape takes as many hex digits as follow it, so "\xFFb"
    // would be read as one escape.
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\uFFFDb");
    // A sequence cut short is replaced byte by byte, not as a whole: two bytes without their third
    // give two U+FFFD.
    EXPECT_EQ(to_valid_utf8("\xE2\x82"), "\uFFFD\uFFFD");
    // A genuine U+FFFD in the input is valid text and has to come through unchanged.
    EXPECT_EQ(to_valid_utf8("ok \uFFFD"), "ok \uFFFD");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(Text, CutsOutsideTextOnACharacterBoundaryWithAMark) {
    const std::string mark(outside_text_cut_mark);
    // The mark counts as 13 characters (the ellipsis, a space and the 11 of "[truncated]"), so 987
    // characters of the text itself remain out of 1000.
    const std::size_t kept = outside_text_max_chars - char_count(mark);
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case {
        const char* name;
        std::string in;
        std::string expected;
    };
    // The bound is tested on both sides: 1000 characters pass whole, while 1001 are cut to 987
    // plus the mark. The multi-byte rows would fail if the cut counted bytes, and the leading "x"
    // shifts the four-byte characters off any multiple of four.
    const Case cases[] = {
        {"short", "whisper says no", "whisper says no"},
        {"empty", "", ""},
        {"exactly the bound", repeat("a", 1000), repeat("a", 1000)},
        {"one over", repeat("a", 1001), repeat("a", kept) + mark},
        {"two-byte characters", repeat("\u017C", 5000), repeat("\u017C", kept) + mark},
        {"four-byte characters after one ASCII", "x" + repeat("\U0001F600", 2000),
         "x" + repeat("\U0001F600", kept - 1) + mark},
        {"invalid bytes, short", "a\xFF" "b", "a\uFFFDb"},
        {"invalid bytes, long", repeat("\xFF", 3000), repeat("\uFFFD", kept) + mark},
        {"eight megabytes", std::string(8u << 20, 'e'), std::string(kept, 'e') + mark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = cut_outside_text(c.in);
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(is_valid_utf8(out));
        EXPECT_LE(char_count(out), outside_text_max_chars);
    }
}

TEST(Text, ValidatesUtf8AcrossLongAsciiRuns) {
    const std::string ascii(13, 'a');  // past one eight-byte step, not a whole second one
    struct Case {
        std::string text;
        bool valid;
    };
    // The ASCII prefixes of 7, 8, 9 and 16 bytes move the interesting sequence across, onto and
    // past the edge of an eight-byte step, so both the long stride and the remainder after it are
    // exercised.
    const Case cases[] = {
        {ascii, true},
        {ascii + "\u00E9" + ascii, true},
        {ascii + "\xFF", false},
        {std::string(8, 'a') + "\xC3", false},  // a sequence cut short at the very end
        {std::string(7, 'a') + "\xF0\x9F\x98\x80" + ascii, true},
        {std::string(16, 'a') + "\xED\xA0\x80", false},  // surrogate
        {std::string(9, 'a') + "\xC0\xAF", false},        // overlong
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text.size();
}

TEST(Text, TrimsMixedAsciiAndUnicodeSpaceAtBothEnds) {
    EXPECT_EQ(trim(" \u3000\t termin 1 \u00A0\r"), "termin 1");
    EXPECT_EQ(trim("\u00A0 \u2003"), "");
    EXPECT_EQ(trim("x\u00E9 "), "x\u00E9");
}

TEST(Text, SlugFilter) {
    // Replacements are not merged: the space, the slash and the next space each give their own
    // '-', hence three in a row.
    EXPECT_EQ(slug_filter("Main Hall / Day 1"), "Main-Hall---Day-1");
    EXPECT_EQ(slug_filter("a.b_c-9"), "a.b_c-9");
    // Characters of two, three and four bytes give one '-' apiece, which shows that scalars are
    // counted here, not bytes.
    EXPECT_EQ(slug_filter("é日😀"), "---");
}

TEST(Text, CaseHelpers) {
    EXPECT_TRUE(ascii_iequals("en-US", "EN-us"));
    EXPECT_FALSE(ascii_iequals("en", "en-"));
    EXPECT_EQ(unicode_lower("ZAŻÓŁĆ"), "zażółć");
    EXPECT_EQ(unicode_upper("en-gb"), "EN-GB");
    EXPECT_EQ(unicode_upper("zażółć straße"), "ZAŻÓŁĆ STRASSE");
}

TEST(Text, FullCaseMappingEachWay) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    // Upper-casing and lower-casing are checked separately because they do not undo each other:
    // "Straße" becomes "STRASSE", from which the ß cannot be regained.
    const Case cases[] = {
        {"", "", ""},
        {"@AZ[`az{09", "@az[`az{09", "@AZ[`AZ{09"},  // the bytes around both letter ranges stay
        {"İzmir", "i\u0307zmir", "İZMIR"},          // İ lower-cases to two scalars, and stays upper
        {"Straße", "straße", "STRASSE"},             // ß stays lower and upper-cases to two letters
        {"Ärger ÉTÉ", "ärger été", "ÄRGER ÉTÉ"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
    }
}

TEST(EscapeHtml, TheFiveMarkupCharactersOnly) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {R"(<script>alert("x")</script>)", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
        {"Tom & Jerry's", "Tom &amp; Jerry&#39;s"},
        {"&amp;", "&amp;amp;"},
        {"Zażółć gęślą jaźń ✓", "Zażółć gęślą jaźń ✓"},
        {"plain / text = ok", "plain / text = ok"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_html(c.in), c.out) << c.in;
}

TEST(Json, FloatForms) {
    // The two float helpers differ in the digits they give: json_f32 prints 0.1f as the short 0.1,
    // while json_f32_widened shows the digits of the float's value as a double.
    EXPECT_EQ(dump_json(Json(json_f32(0.1f))), "0.1");
    EXPECT_EQ(dump_json(Json(json_f32_widened(0.015f))), "0.014999999664723873");
    EXPECT_EQ(dump_json(Json(1.0)), "1.0");
    EXPECT_EQ(dump_json(Json(json_f32(std::numeric_limits<float>::quiet_NaN()))), "null");
    EXPECT_EQ(dump_json(Json(std::string("a\xFF"))), "\"a\uFFFD\"");
}

TEST(Json, SortedKeysAtEveryLevel) {
    Json j = Json::object();
    // Both levels are filled out of order, so sorting the top level alone would not pass.
    j["b"] = Json::object({{"z", 1}, {"a", 2}});
    j["a"] = 1;
    EXPECT_EQ(dump_json(sorted_keys(j)), R"({"a":1,"b":{"a":2,"z":1}})");
}

TEST(Json, RecordReaderRefusals) {
    struct Rec {
        std::string mode;
        std::optional<std::string> device;
        std::uint16_t port = 7;
    };
    // Takes the path of a real record: strict parsing first, then the field reads, whose refusal
    // is collected by finish(). The duplicate keys found by the parser are handed to the reader,
    // which refuses a repeat of a field it reads.
    auto read = [](std::string_view text) -> Result<Rec> {
        auto doc = parse_json_strict(text, "a test");
        if (!doc) return fail(doc.error().error);
        Rec r;
        RecordReader rd(doc->value, "Rec", &doc->duplicate_keys);
        rd.required("mode", r.mode);
        rd.optional("device", r.device);
        rd.optional("port", r.port);
        if (auto s = rd.finish(); !s) return fail(s.error());
        return r;
    };
    // Unknown keys are skipped, a null optional reads as none, and a port that is absent keeps its
    // default of 7.
    auto ok = read(R"({"mode":"demo","extra":[1,{"x":2}],"device":null})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->mode, "demo");
    EXPECT_FALSE(ok->device);
    EXPECT_EQ(ok->port, 7);

    EXPECT_EQ(read(R"({"device":"x"})").error().message(), "missing field `mode`");
    EXPECT_EQ(read(R"({"mode":"a","mode":"b"})").error().message(), "duplicate field `mode`");
    EXPECT_TRUE(read(R"({"mode":"a","x":1,"x":2})"));  // unknown keys may repeat
    EXPECT_TRUE(read(R"({"mode":1})").error().message().starts_with("mode: invalid type: integer `1`"));
    // 70000 is above 65535, the largest 16-bit port, and -1 below zero; both must be refused
    // rather than wrapped into range.
    EXPECT_TRUE(read(R"({"mode":"a","port":70000})").error().message().starts_with("port: invalid value:"));
    EXPECT_TRUE(read(R"({"mode":"a","port":-1})").error().message().starts_with("port: invalid value:"));
    EXPECT_FALSE(read(R"({"mode":)"));
    EXPECT_FALSE(read(R"([1])"));
}

}  // namespace
}  // namespace halyard

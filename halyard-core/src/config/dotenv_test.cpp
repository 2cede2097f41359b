/*
 * Checks the dotenv reader against a table of texts, then the writer against the reader, then the
 * rule for variable names. The reading cases list the entries expected and whether a line is
 * refused, while the writing cases go through format_dotenv_value and parse_dotenv and must come
 * back unchanged.
 */
#include "config/dotenv.hpp"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(Dotenv, ParsesLines) {
    struct Case {
        std::string text;
        std::vector<DotenvEntry> entries;
        // Whether parse_dotenv must report an error; the entries are compared in either case, so
        // those before a refused line are checked too.
        bool refused;
    };
    const Case cases[] = {
        {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, false},
        {"  export  A = 1  \r\nB=\n", {{"A", "1"}, {"B", ""}}, false},
        {"# comment\n\n   \nA=x # note\nB=x#y\n", {{"A", "x"}, {"B", "x#y"}}, false},
        {"A='a \"b\" \\n' # c\n", {{"A", "a \"b\" \\n"}}, false},
        {"A=\"q\\\"u\\\\o\\nt\\$e\\x\" \n", {{"A", "q\"u\\o\nt$e\\x"}}, false},
        {"A=\"#not a comment\"\n", {{"A", "#not a comment"}}, false},
        {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}, false},
        {"export=1\n", {{"export", "1"}}, false},
        {"\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}, false},
        {"A=zażółć\u00A0ok\n", {{"A", "zażółć\u00A0ok"}}, false},
        // Refused lines end the reading; earlier entries stay.
        {"A=1\nnot a line\nB=2\n", {{"A", "1"}}, true},
        {"A=1\nB 2\n", {{"A", "1"}}, true},
        {"1A=1\n", {}, true},
        {"A=\"open\nB=2\n", {}, true},
        {"A='open\n", {}, true},
        {"A=\"x\" tail\n", {}, true},
        {"A=1\nB=\xFF\n", {{"A", "1"}}, true},
        {std::string("A=1\nB=a\0b\n", 11), {{"A", "1"}}, true},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_dotenv(c.text);
        EXPECT_EQ(parsed.entries, c.entries) << c.text;
        EXPECT_EQ(parsed.error.has_value(), c.refused) << c.text;
    }
}

TEST(Dotenv, WrittenValuesReadBackUnchanged) {
    const std::string values[] = {
        "plain",       "with space", "q\"uote",  "back\\slash", "#hash",    "a #b",  "'single'",
        "$HOME",       "tab\tin",    "zażółć",   "=eq=",        "ends\\",   "\"",    "a'b\"c\\d#e",
        "x\u00A0y",    "",           "sk-123_AbC.def/+=", "`cmd`",
    };
    for (const auto& v : values) {
        // The value is put into a whole line, so a wrongly bare "#", quote or blank would show up
        // as a cut value or a refused line.
        const std::string line = "KEY=" + format_dotenv_value(v) + "\n";
        const auto parsed = parse_dotenv(line);
        ASSERT_FALSE(parsed.error.has_value()) << line << *parsed.error;
        ASSERT_EQ(parsed.entries.size(), 1u) << line;
        EXPECT_EQ(parsed.entries[0].value, v) << line;
    }
    // The round trip would also pass if every value were quoted; this shows that a plain one stays
    // bare.
    EXPECT_EQ(format_dotenv_value("abc-123"), "abc-123");
}

TEST(Dotenv, KeyNames) {
    for (const char* ok : {"A", "_x", "HALYARD_RELAY_TOKEN", "a1_B2"}) EXPECT_TRUE(is_dotenv_key(ok)) << ok;
    // "A\n" shows that the whole name is checked to its end, and "Ä" that letters outside ASCII
    // are not accepted.
    for (const char* bad : {"", "1A", "A B", "A=B", "A-B", "A.B", "Ä", "A\n"}) EXPECT_FALSE(is_dotenv_key(bad)) << bad;
}

}  // namespace
}  // namespace halyard

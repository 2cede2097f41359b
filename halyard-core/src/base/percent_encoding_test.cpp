/*
 * Checks both directions of percent-encoding against tables of input and expected text. Each row
 * is an EXPECT that prints its input, so a wrong row does not stop the ones after it.
 */
#include "base/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace halyard {
namespace {

// Encoding goes byte by byte: the two bytes of é give two escapes, and the lone 0xFF, which is not
// UTF-8, still gives %FF.
TEST(PercentEncoding, OnlyUnreservedCharactersStay) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"http://127.0.0.1:8876/auth/callback", "http%3A%2F%2F127.0.0.1%3A8876%2Fauth%2Fcallback"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c&d=e?f#g%h", "a%20b%2Bc%26d%3De%3Ff%23g%25h"},
        {"\xC3\xA9\xFF", "%C3%A9%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(PercentDecoding, EscapesDecodeAndStraySignsStay) {
    using std::string_literals::operator""s;
    const struct {
        std::string_view in;
        PlusSign plus;
        // A std::string, because one expected text starts with a NUL: the `s` suffix keeps both
        // characters, where a plain literal would end at the NUL.
        std::string out;
    } cases[] = {
        {"", PlusSign::literal, ""},
        {"a%20b%2fc%2F", PlusSign::literal, "a b/c/"},
        {"%e2%82%AC", PlusSign::literal, "\xE2\x82\xAC"},
        // A '%' without two hex digits after it is kept, and so are the characters after it.
        {"%", PlusSign::literal, "%"},
        {"%4", PlusSign::literal, "%4"},
        {"%zz%4g%%41", PlusSign::literal, "%zz%4g%A"},
        {"100%", PlusSign::literal, "100%"},
        // Decoding is one pass: an escaped '%' does not start another escape.
        {"%2541", PlusSign::literal, "%41"},
        {"%00x", PlusSign::literal, "\0x"s},
        {"%FF", PlusSign::literal, "\xFF"},
        {"a+b%2B", PlusSign::literal, "a+b+"},
        {"a+b%2B", PlusSign::space, "a b+"},
        {"++", PlusSign::space, "  "},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.out) << c.in;
}

}  // namespace
}  // namespace halyard

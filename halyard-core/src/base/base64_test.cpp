/*
 * Checks the encoders against fixed pairs of bytes and text, and checks that appending leaves
 * earlier text intact. Each table row also ties base64_length to the real output size.
 */
#include "base/base64.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace halyard {
namespace {

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(Base64, StandardAndUnpaddedUrlForms) {
    using std::string_view_literals::operator""sv;
    // The sv suffix keeps bytes after a NUL, which a plain literal would drop. For fb ff the
    // six-bit groups are 62, 63 and 60, hence "+/8" and one "=".
    const struct {
        std::string_view bytes;
        std::string_view standard;
        std::string_view url;
    } cases[] = {
        // RFC 4648, section 10.
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        // The two characters the alphabets differ in, and bytes no text holds.
        {"\xfb\xff", "+/8=", "-_8"},
        {"\xfb\xef\xbe", "++++", "----"},
        {"\xff\xff\xff", "////", "____"},
        {"\0"sv, "AA==", "AA"},
        {"a\0b"sv, "YQBi", "YQBi"},
        // The WebSocket key of RFC 6455, section 1.3.
        {"the sample nonce", "dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(base64(bytes_of(c.bytes)), c.standard);
        EXPECT_EQ(base64_length(c.bytes.size()), c.standard.size());
        EXPECT_EQ(base64url_unpadded(bytes_of(c.bytes)), c.url);
    }
}

// The encoder's closing NUL must land on the string's terminator, or the text added afterwards
// would not follow the eight encoded characters directly.
TEST(Base64, AppendKeepsWhatIsThere) {
    std::string out = R"({"data":")";
    append_base64(out, bytes_of("foob"));
    out += "\"}";
    EXPECT_EQ(out, R"({"data":"Zm9vYg=="})");
}

}  // namespace
}  // namespace halyard

/*
 * Checks the content-type rule and the query decoding through tables of inputs and expected
 * results. Both functions are pure, so the rows need no setup and do not affect each other.
 */
#include "http/request_input.hpp"

#include <string>

#include <gtest/gtest.h>

namespace halyard {
namespace {

// The near misses matter most: text/json has the wrong type, and application/jsonx and json-seq
// only begin like json. An empty value is refused just like an absent one.
TEST(ContentTypeCheck, AcceptsJsonMediaTypesOnly) {
    const struct {
        std::optional<std::string_view> value;
        bool accepted;
    } cases[] = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/vnd.api+json", true},
        {"application/problem+json;q=1", true},
        {std::nullopt, false},
        {"", false},
        {"text/plain", false},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json-seq", false},
        {"application/x-www-form-urlencoded", false},
        {"multipart/form-data", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<none>"));
        const auto refusal = check_json_content_type(c.value);
        EXPECT_EQ(!refusal.has_value(), c.accepted);
        if (refusal) {
            EXPECT_EQ(refusal->status, 415u);
            EXPECT_EQ(refusal->text, "Expected request with `Content-Type: application/json`");
        }
    }
    EXPECT_EQ(body_too_large_refusal(), (Refusal{413, "Failed to buffer the request body: length limit exceeded"}));
}

// Malformed escapes such as %zz and %4 stay as written, while %ff decodes to a byte that is not
// UTF-8 and becomes U+FFFD.
TEST(QueryReading, MapDecodesFormData) {
    const struct {
        std::string query;
        QueryMap expected;
    } cases[] = {
        {"", {}},
        {"view=overlay&view=operator", {{"view", "operator"}}},
        {"lang=en%2DGB+x", {{"lang", "en-GB x"}}},
        {"a&b=&&c=1=2", {{"a", ""}, {"b", ""}, {"c", "1=2"}}},
        {"%zz=%4", {{"%zz", "%4"}}},
        {"k=%E2%82%AC%ff", {{"k", "\xe2\x82\xac\xef\xbf\xbd"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(query_string_map(c.query), c.expected);
    }
}

}  // namespace
}  // namespace halyard

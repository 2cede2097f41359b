/*
 * Checks the formality mapping word by word and the timeout of a client built with default
 * options, without sending a request.
 */
#include "deepl/deepl_client.hpp"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(TextFormality, MapsTheKnownWordsAndNothingElse) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // The last rows pin that whole texts are compared: an outer space or one extra character gives
    // no value.
    const Case cases[] = {
        {"more", "prefer_more"},       {"FORMAL", "prefer_more"}, {"Prefer_More", "prefer_more"},
        {"less", "prefer_less"},       {"informal", "prefer_less"}, {"PREFER_LESS", "prefer_less"},
        {"default", std::nullopt},     {"auto", std::nullopt},    {"", std::nullopt},
        {" formal", std::nullopt},     {"formal ", std::nullopt}, {"prefer_more_", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(text_formality(c.in), c.out) << c.in;
}

TEST(DeepLClient, BoundsEveryRequestByTwentySeconds) {
    const DeepLClient client(DeepLConfig{});
    // This has to stop the test on failure, since the next line dereferences the pointer.
    ASSERT_TRUE(client.http_client);
    EXPECT_EQ(client.http_client->options().timeout, std::chrono::milliseconds(20000));
}

}  // namespace
}  // namespace halyard

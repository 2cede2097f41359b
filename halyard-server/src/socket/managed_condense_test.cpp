/*
 * Checks the address and body functions by direct calls, and the whole exchange against a fake
 * HTTP peer on this machine. Tables of cases pair each input with the exact address, number text
 * or error expected. The fixture runs the coroutine to its end on its own runtime, so a test can
 * look at the peer's recorded requests as soon as the call returns.
 */
#include "socket/managed_condense.hpp"

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_peer.hpp"

namespace halyard {
namespace {

using testkit::FakePeer;
using testkit::PeerResponse;

// Id and token carry spaces on purpose: the tests can then tell a value that was trimmed from one
// sent as stored.
ManagedSessionInfo session(std::optional<std::string> voice, std::optional<std::string> base) {
    return ManagedSessionInfo{" sess-1 ", "  tok-9  ", std::move(voice), std::move(base)};
}

TEST(ManagedServiceBaseUrl, LicenseAddressFirstThenTheVoiceAddress) {
    struct Case {
        std::optional<std::string> voice;
        std::optional<std::string> base;
        const char* result;  // address or error message
        bool ok;
    };
    // The first row gives both addresses and shows that the license one wins; the second shows a
    // blank one giving way to the voice address. The failing rows cover each of the three error
    // messages.
    const Case cases[] = {
        {"wss://v.example/session/voice/1", "  https://lic.example/api//  ", "https://lic.example/api", true},
        {"wss://v.example/api/session/voice/abc?x=1", "   ", "https://v.example/api", true},
        {"ws://127.0.0.1:9/session/voice/abc", std::nullopt, "http://127.0.0.1:9", true},
        {"wss://v.example//session/voice/x", std::nullopt, "https://v.example", true},
        {std::nullopt, std::nullopt, "managed license base URL missing", false},
        {std::nullopt, " ", "managed license base URL missing", false},
        {"WSS://v.example/session/voice/1", std::nullopt, "managed voice websocket URL is invalid", false},
        {"ws:/", std::nullopt, "managed voice websocket URL is invalid", false},
        {" wss://v.example/session/voice/1", std::nullopt, "managed voice websocket URL is invalid", false},
        {"wss://v.example/session/other/1", std::nullopt,
         "managed voice websocket URL does not contain /session/voice/", false},
    };
    for (const Case& c : cases) {
        const auto r = managed_service_base_url(session(c.voice, c.base));
        // Must stop the test on a mismatch, since the next line reads either the value or the
        // error depending on `c.ok`.
        ASSERT_EQ(r.has_value(), c.ok) << c.result;
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.result);
    }
}

TEST(ManagedCondenseBody, FieldOrderAndValuesAsStored) {
    const CondenseRequest request{"a b c", " de ", 12, 12.34};
    // Comparing the whole string fixes the order of the fields as well as their values, and shows
    // the spaces around id and language kept.
    EXPECT_EQ(managed_condense_body(session(std::nullopt, "x"), request),
              R"({"session_id":" sess-1 ","text":"a b c","language":" de ","target_words":12,"backlog_seconds":12.34})");
    // Backlogs in their shortest form; an integral one keeps its ".0".
    struct Case {
        double backlog_seconds;
        const char* text;
    };
    // 0.1 + 0.2 is not the double nearest to 0.3, so its shortest exact text needs 17 digits; the
    // first value is written with one digit more than it needs.
    const Case cases[] = {{0.033285714285714287, "0.03328571428571429"}, {0.1 + 0.2, "0.30000000000000004"},
                          {12.0, "12.0"}};
    for (const Case& c : cases) {
        const std::string body = managed_condense_body(session(std::nullopt, "x"), {"a", "de", 1, c.backlog_seconds});
        // Works because backlog_seconds is the last field: the key before the number and the brace
        // after it leave no room for extra digits.
        EXPECT_TRUE(body.ends_with(std::string(R"("backlog_seconds":)") + c.text + "}")) << body;
    }
}

class ManagedCondenseTest : public ::testing::Test {
protected:
    AsyncRuntime rt{2};
    FakePeer peer;
    CondenseRequest request{"one two three four five six seven eight", "de", 6, 11.5};

    // The added "/" makes every call depend on slash trimming; without it the request would go to
    // "//session/condense".
    Result<std::string> condense() {
        return rt.block_on(condense_with_managed_service(session(std::nullopt, peer.base_url() + "/"), request));
    }
};

TEST_F(ManagedCondenseTest, PostsWithTheTrimmedTokenAndReturnsTheText) {
    // The unknown field "x" must be ignored, and the spaces around the text must be gone from the
    // result.
    peer.on("POST", "/session/condense", PeerResponse::json(200, R"({"condensed_text":"  one eight ","x":1})"));
    const auto r = condense();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, "one eight");
    // Guards the `front()` below, which needs at least one recorded request.
    ASSERT_EQ(peer.request_count(), 1u);
    const auto req = peer.requests().front();
    EXPECT_EQ(req.target, "/session/condense");
    EXPECT_EQ(req.header("authorization"), "Bearer tok-9");
    // The expected body comes from a session with another base address, which is fine because no
    // address enters the body.
    EXPECT_EQ(req.body, managed_condense_body(session(std::nullopt, "x"), request));
}

TEST_F(ManagedCondenseTest, FailingRepliesKeepTheirErrors) {
    struct Case {
        PeerResponse reply;
        const char* message_part;
    };
    // Only the body is set. The decoding error expected for it means the default status gets past
    // the status check.
    PeerResponse html;
    html.body = "<html></html>";
    const Case cases[] = {
        {PeerResponse::json(500, "{}"), "HTTP status server error (500"},
        {PeerResponse::json(403, "{}"), "HTTP status client error (403"},
        {html, "error decoding response body"},
        {PeerResponse::json(200, R"({"text":"x"})"), "error decoding response body"},
        {PeerResponse::json(200, R"({"condensed_text":"  "})"), "managed condense returned empty text"},
    };
    // The peer answers its queued replies in order.
    for (const Case& c : cases) peer.on("POST", "/session/condense", c.reply);
    // Each case makes one call, so the n-th call meets the n-th queued reply; an extra request
    // would shift all later cases.
    for (const Case& c : cases) {
        const auto r = condense();
        ASSERT_FALSE(r) << c.message_part;
        EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().full();
        if (c.reply.body == R"({"text":"x"})") {
            // The missing field is looked for in the full chain, because message() is only
            // expected to carry the outer decoding text.
            EXPECT_NE(r.error().full().find("missing field `condensed_text`"), std::string::npos);
        }
    }
}

TEST_F(ManagedCondenseTest, BadAddressSendsNothing) {
    const auto r = rt.block_on(condense_with_managed_service(session("http://x/session/voice/1", std::nullopt), request));
    EXPECT_EQ(r.error().message(), "managed voice websocket URL is invalid");
    EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace halyard

/*
 * Checks the relay address and body as plain functions, then single publishes, the publisher and
 * the session runtime against a fake HTTP peer. The peer records requests and can hold an answer
 * back, which lets the tests fix the moment at which a publish is in flight. The fixture supplies
 * a relay configuration, an async runtime and a client.
 */
#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "config/config_json.hpp"
#include "runtime/relay_publisher.hpp"
#include "runtime/runtime.hpp"
#include "testkit/fake_peer.hpp"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using testkit::FakePeer;
using testkit::PeerResponse;

// Sets a single field, so a test can tell snapshots apart by looking for their text in a request
// body.
SnapshotPtr snapshot_text(const std::string& final_source) {
    CaptionSnapshot s;
    s.final_source_pl = final_source;
    return std::make_shared<const PublishedSnapshot>(std::move(s));
}

TEST(RelayAddress, PercentEncodesTheTrimmedSlug) {
    struct Case {
        std::string base, slug, url;
    };
    // Covers trimming, several trailing slashes, a character of two UTF-8 bytes, which becomes two
    // escapes, and the marks "-", ".", "_" and "~", which stay as they are while "/" is escaped.
    const Case cases[] = {
        {"https://relay.example", "  Main Hall ", "https://relay.example/api/events/Main%20Hall/publish"},
        {"https://relay.example//", "x", "https://relay.example/api/events/x/publish"},
        {"https://relay.example", "é", "https://relay.example/api/events/%C3%A9/publish"},
        {"https://relay.example", "a-b.c_d~e/f", "https://relay.example/api/events/a-b.c_d~e%2Ff/publish"},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_publish_url(c.base, c.slug), c.url) << c.slug;
}

TEST(RelayPayload, SnapshotCaptionsAndPermissionInOrder) {
    std::string out;
    CaptionsConfig captions;
    write_relay_payload("{\"k\":1}", captions, false, out);
    std::string expected_captions;
    // The expected captions come from the same writer, so the test fixes the order and framing of
    // the parts and not the content of the configuration.
    write_captions_config_json(captions, expected_captions);
    EXPECT_EQ(out, "{\"snapshot\":{\"k\":1},\"captions\":" + expected_captions + ",\"tts_audio_allowed\":false}");
}

class RelayTest : public ::testing::Test {
protected:
    // The extra slash and the blanks around slug and token are deliberate input: each test that
    // uses this configuration also checks that they are removed.
    RelayConfig relay_for(const FakePeer& peer) {
        RelayConfig relay;
        relay.enabled = true;
        relay.base_url = peer.base_url() + "/";
        relay.event_slug = " Main Hall ";
        relay.publish_token = "  secret-token ";
        return relay;
    }
    AsyncRuntime async_{2};
    std::shared_ptr<HttpClient> http_ = HttpClient::create();
};

TEST_F(RelayTest, SuccessSendsOneRequestWithBearerAndPayload) {
    FakePeer peer;
    peer.on("POST", "/api/events/Main%20Hall/publish", PeerResponse{204});
    auto snapshot = snapshot_text("hello");
    async_.block_on(publish_to_relay(http_, relay_for(peer), CaptionsConfig{}, snapshot));
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/events/Main%20Hall/publish");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    std::string expected;
    // The permission is expected to be false because relay_for leaves it at its default.
    write_relay_payload(snapshot->json(), CaptionsConfig{}, false, expected);
    EXPECT_EQ(requests[0].body, expected);
}

TEST_F(RelayTest, RefusedPayloadIsFollowedByTheBareSnapshotOnce) {
    // Whether the second answer is a success, a refusal or a server error, the number of requests
    // must stay at two.
    for (int second_status : {200, 401, 503}) {
        FakePeer peer;
        peer.on("POST", "/api/events/Main%20Hall/publish", PeerResponse{404});
        peer.on("POST", "/api/events/Main%20Hall/publish", PeerResponse{second_status});
        auto snapshot = snapshot_text("bare");
        async_.block_on(publish_to_relay(http_, relay_for(peer), CaptionsConfig{}, snapshot));
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 2u) << second_status;
        EXPECT_EQ(requests[1].body, snapshot->json());
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret-token");
    }
}

TEST_F(RelayTest, UnreachableRelayMakesNoSecondRequest) {
    FakePeer peer;
    // Built while the peer still runs, since the address comes from it; after the stop nobody
    // answers there.
    RelayConfig relay = relay_for(peer);
    peer.stop();
    async_.block_on(publish_to_relay(http_, relay, CaptionsConfig{}, snapshot_text("x")));
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(RelayTest, AHungRelayKeepsOnePublishInFlightAndSendsTheNewestNext) {
    FakePeer peer;
    PeerResponse held{204};
    held.hold = true;
    peer.on("POST", "/api/events/Main%20Hall/publish", held);
    RelayPublisher publisher(async_.executor(), http_);
    publisher.offer(relay_for(peer), CaptionsConfig{}, snapshot_text("one"));
    // Makes sure that "one" is in flight before the next offers; otherwise they could not be
    // relied on to find the publisher busy.
    ASSERT_TRUE(peer.wait_for_requests(1));
    publisher.offer(relay_for(peer), CaptionsConfig{}, snapshot_text("two"));
    // Takes the place of "two" in the waiting slot, so "two" is never sent.
    publisher.offer(relay_for(peer), CaptionsConfig{}, snapshot_text("three"));
    EXPECT_EQ(peer.open_connections(), 1u);
    // The answer for the next publish is set up before the held one is released, because the drain
    // goes on to "three" straight away.
    peer.on("POST", "/api/events/Main%20Hall/publish", PeerResponse{204});
    peer.release_held();
    ASSERT_TRUE(peer.wait_for_requests(2));
    const auto requests = peer.requests();
    EXPECT_NE(requests[1].body.find("three"), std::string::npos);
    EXPECT_EQ(requests[1].body.find("two"), std::string::npos);
}

TEST_F(RelayTest, RuntimePublishesAreRateLimitedAndNeedAToken) {
    FakePeer peer;
    peer.on("POST", "/api/events/Main%20Hall/publish", PeerResponse{204});
    AppConfig config;
    config.logs.enabled = false;
    config.relay = relay_for(peer);
    // A minute is far longer than the test runs, so the second call below falls within the
    // interval.
    config.relay.publish_interval_ms = 60000;
    auto runtime = SessionRuntime::with_config(std::filesystem::temp_directory_path(), config, async_.executor());
    runtime->publish_state(CaptionSnapshot{});
    runtime->publish_state(CaptionSnapshot{});  // within the interval: skipped
    ASSERT_TRUE(peer.wait_for_requests(1));

    // After a stop the token is gone: nothing more reaches the relay.
    async_.block_on(runtime->stop());
    auto cfg = async_.block_on(runtime->current_config());
    EXPECT_EQ(cfg.relay.publish_token, "");
    // Proving that nothing comes takes a bounded wait; 300 ms without a second request counts as
    // none.
    EXPECT_FALSE(peer.wait_for_requests(2, 300ms));
}

// The session runtime goes (the program's server with it) while a publish waits for a relay
// that never answers: the publish ends with the runtime, its connection closes at once, and
// an answer that comes later finds nobody to hand it to.
TEST_F(RelayTest, APublishInFlightWhenTheRuntimeGoesEndsWithIt) {
    FakePeer peer;
    PeerResponse held{204};
    held.hold = true;
    peer.on("POST", "/api/events/Main%20Hall/publish", held);
    // A weak pointer, so that the test itself does not keep the client alive.
    std::weak_ptr<HttpClient> client;
    {
        // Owned by a pointer so that it can be destroyed in the middle of the test, unlike the
        // fixture's own, which lives until the end.
        auto async = std::make_unique<AsyncRuntime>(2);
        AppConfig config;
        config.logs.enabled = false;
        config.relay = relay_for(peer);
        auto runtime = SessionRuntime::with_config(std::filesystem::temp_directory_path(), config, async->executor());
        client = runtime->http();
        runtime->publish_state(CaptionSnapshot{});
        // The request has arrived and its answer is held, so the publish is surely suspended when
        // the runtime goes.
        ASSERT_TRUE(peer.wait_for_requests(1));
        runtime.reset();
        // Goes after the session runtime; the publish left on its executor must end here and let
        // go of its client.
        async.reset();
    }
    EXPECT_TRUE(client.expired()) << "the publish keeps its client";
    EXPECT_TRUE(peer.wait_for_open_connections(0)) << "the publish is still waiting";
    // Releases the late answer when its receiver is already gone; the connection count must stay
    // at zero.
    peer.release_held();
    EXPECT_TRUE(peer.wait_for_open_connections(0));
}

}  // namespace
}  // namespace halyard

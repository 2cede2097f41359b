// The desktop-service routes through the server: the headless answers, a desktop fake's
// answers, and blocking desktop calls kept off the network threads.

#include "api/desktop_handlers.hpp"

#include <chrono>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "testkit/server_fixture.hpp"

namespace halyard {
namespace {

using namespace testing;  // the server fixture, its clients and the Boost names

// No desktop is passed to start, so the answers are those of HeadlessDesktop. A failed start shows
// its error text under "detail", while a cancelled pick is a null directory.
TEST_F(ServerTest, HeadlessDesktopServices) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const Reply status = get("/api/native-overlay/status");
    EXPECT_EQ(status.status, 200u);
    const Json s = Json::parse(status.body);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["command"], Json::array({"canopy", "native-overlay"}));
    EXPECT_EQ(post_json("/api/native-overlay/start", "{}").body, R"({"detail":"no displays available"})");
    EXPECT_EQ(post_json("/api/system/pick-directory", "{}").body, R"({"directory":null})");
    // Stopping succeeds with no overlay running, because the headless version just returns its
    // status.
    EXPECT_EQ(request(http::verb::post, "/api/native-overlay/stop").status, 200u);
}

// Holds a folder dialog open and shows that HTTP and WebSocket traffic still flows meanwhile.
TEST_F(ServerTest, DesktopCallsNeverHoldTheNetworkThread) {
    auto desktop = std::make_shared<BlockingDesktop>();
    // One network thread: a dialog on it would freeze every other connection.
    ReleaseAtEnd release_at_end{*desktop};
    ASSERT_TRUE(start({.port = 0, .desktop = desktop}, 1).has_value());
    auto ws = open_socket("/ws/captions");
    // The idle status comes first on the socket and must be read here, or the later read would get
    // it instead of the published caption.
    EXPECT_EQ(read_text(ws), R"({"public_status":"idle"})");

    // The request gets its reply only after release(), so it needs a thread of its own.
    auto picked = std::async(std::launch::async, [&] { return post_json("/api/system/pick-directory", "{}"); });
    // Without this wait the checks below could pass before the dialog call had even begun.
    desktop->wait_opened();
    EXPECT_EQ(get("/").status, 307u);
    feed->publish(std::string("while the dialog is open"));
    EXPECT_EQ(read_text(ws), "while the dialog is open");
    desktop->release();
    EXPECT_EQ(picked.get().body, R"({"directory":"/picked"})");
}

// Proves that the pool given in the options is the one used: while the dialog occupies its single
// thread, another job on that pool cannot run.
TEST_F(ServerTest, BlockingCallsRunOnTheGivenPool) {
    asio::thread_pool pool(1);
    auto desktop = std::make_shared<BlockingDesktop>();
    ReleaseAtEnd release_at_end{*desktop};
    ASSERT_TRUE(start({.port = 0, .desktop = desktop, .blocking_pool = &pool}).has_value());
    auto picked = std::async(std::launch::async, [&] { return post_json("/api/system/pick-directory", "{}"); });
    desktop->wait_opened();
    // The pool's one thread is inside the dialog: a job posted to it waits its turn.
    std::promise<void> ran;
    asio::post(pool, [&] { ran.set_value(); });
    // Taking the future after the post is fine: the promise's shared state exists from its
    // construction and keeps a value set earlier.
    auto ran_future = ran.get_future();
    // A zero timeout only polls; a ready future here would mean the dialog was running somewhere
    // else.
    EXPECT_EQ(ran_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    desktop->release();
    EXPECT_EQ(picked.get().body, R"({"directory":"/picked"})");
    ran_future.get();
    // The pool is a local of this test and the server holds a pointer to it, so the server stops
    // before the pool is joined and destroyed.
    stop();
    pool.join();
}

// The fake is released before the server starts, so its calls answer at once and the test can run
// on one thread.
TEST_F(ServerTest, DesktopServiceEndpoints) {
    auto desktop = std::make_shared<BlockingDesktop>();
    desktop->release();
    ASSERT_TRUE(start({.port = 0, .desktop = desktop}).has_value());
    EXPECT_EQ(post_json("/api/system/pick-directory", R"({"directory":"cancel"})").body, R"({"directory":null})");
    EXPECT_EQ(post_json("/api/system/copy-text", R"({"text":"  a b "})").body, R"({"copied":true})");
    // The clipboard text arrives with its outer spaces intact, unlike a URL, which is trimmed.
    EXPECT_EQ(desktop->copied, "  a b ");
    EXPECT_EQ(post_json("/api/native-overlay/start", R"({"font_size":30})").body, R"({"running":true,"font_size":30})");
    EXPECT_EQ(post_json("/api/native-overlay/start", R"({"screen":2})").body,
              R"({"detail":"display index not found: 2"})");

    // Covers both accepted prefixes and near misses: a loopback address without a port, a host
    // name in its place, an upper-case scheme and other schemes.
    const struct {
        std::string url;
        bool opened;
    } urls[] = {
        {"  https://example.com/x \n", true},
        {"http://127.0.0.1:8876/captions", true},
        {"http://127.0.0.1/captions", false},
        {"http://localhost:8876/", false},
        {"HTTPS://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& u : urls) {
        SCOPED_TRACE(u.url);
        // Cleared for each case, so that a URL opened by an earlier one cannot be mistaken for
        // this one's.
        desktop->opened_url.clear();
        const Reply r = post_json("/api/system/open-url", Json{{"url", u.url}}.dump());
        if (u.opened) {
            EXPECT_EQ(r.body, R"({"opened":true})");
            EXPECT_EQ(desktop->opened_url, std::string(trim(u.url)));
        } else {
            EXPECT_EQ(r.body, R"({"detail":"unsupported URL for system browser"})");
            EXPECT_EQ(desktop->opened_url, "");
        }
    }
}

}  // namespace
}  // namespace halyard

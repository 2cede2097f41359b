// The caption socket over real sockets: the current snapshot then every published one,
// sockets that lag, break or leave, the feed's end, pings beside large frames, the
// feeds it runs over, and pages that answer nothing.

#include "socket/caption_socket.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/channel.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "testkit/server_fixture.hpp"

namespace halyard {
namespace {

using namespace testing;  // the server fixture, its clients and the Boost names

TEST_F(ServerTest, SocketSendsTheCurrentSnapshotThenEveryPublishedOne) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    for (const char* target : {"/ws/captions", "/ws/captions?view=operator", "/ws/captions?view=Overlay&lang=de",
                               "/ws/captions?view=overlay"}) {
        SCOPED_TRACE(target);
        auto ws = open_socket(target);
        EXPECT_EQ(read_text(ws), R"({"public_status":"idle"})");
        feed->publish(std::string(R"({"public_status":"running"})"));
        EXPECT_EQ(read_text(ws), R"({"public_status":"running"})");
        // Frames from the page change nothing.
        ws.write(asio::buffer(std::string("hello")));
        feed->publish(std::string(R"({"public_status":"idle"})"));
        EXPECT_EQ(read_text(ws), R"({"public_status":"idle"})");
        ws.close(websocket::close_code::normal);
    }
}

TEST_F(ServerTest, EveryPlainSocketGetsTheSameSharedText) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto a = open_socket("/ws/captions");
    auto b = open_socket("/ws/captions?lang=de");
    read_text(a);
    read_text(b);
    const std::string big(100 * 1024, 'x');  // one frame, however long
    feed->publish(big);
    beast::flat_buffer buffer;
    a.read(buffer);
    EXPECT_TRUE(a.is_message_done());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), big);
    EXPECT_EQ(read_text(b), big);
}

TEST_F(ServerTest, SocketRouteRefusesPlainRequests) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const Reply r = get("/ws/captions");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Connection header did not include 'upgrade'");
    EXPECT_EQ(request(http::verb::post, "/ws/captions").status, 405u);
}

// A snapshot that says its place in the run, padded to make the frame large.
std::string numbered(int seq, const std::string& pad) {
    return fmt::format(R"({{"seq":{},"pad":"{}"}})", seq, pad);
}

TEST_F(ServerTest, LaggingSocketSkipsWhatItLost) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto ws = open_slow_socket();

    constexpr int published = 1500;
    const std::string pad(64 * 1024, 'p');
    for (int i = 0; i < published; ++i) feed->publish(numbered(i, pad));

    std::vector<int> seen;
    while (seen.empty() || seen.back() != published - 1) {
        seen.push_back(Json::parse(read_text(ws))["seq"].get<int>());
    }
    ASSERT_LT(seen.size(), static_cast<std::size_t>(published));
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
    // The socket may fall behind more than once while the publishes keep coming; each
    // time it goes on with the oldest snapshot still held, so it skips whole runs but
    // never reorders, and the run after its last gap reaches the newest snapshot.
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < seen.size(); ++i)
        if (seen[i] != seen[i - 1] + 1) ++gaps;
    EXPECT_GE(gaps, 1u);
}

// Every socket's first frame is the newest snapshot, also for one that opens while
// others are served and for one that opens after all the others have left.
TEST_F(ServerTest, LaterSocketsStartWithTheNewestSnapshot) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    {
        auto a = open_socket("/ws/captions");
        EXPECT_EQ(read_text(a), R"({"public_status":"idle"})");
        for (const char* text : {"one", "two", "three"}) {
            feed->publish(std::string(text));
            EXPECT_EQ(read_text(a), text);
        }
        auto b = open_socket("/ws/captions");
        EXPECT_EQ(read_text(b), "three");
        feed->publish(std::string("four"));
        EXPECT_EQ(read_text(a), "four");
        EXPECT_EQ(read_text(b), "four");
        a.close(websocket::close_code::normal);
        b.close(websocket::close_code::normal);
    }
    feed->publish(std::string("five"));
    auto c = open_socket("/ws/captions");
    EXPECT_EQ(read_text(c), "five");
    feed->publish(std::string("six"));
    EXPECT_EQ(read_text(c), "six");
}

// A page whose connection breaks loses its socket; the others go on.
TEST_F(ServerTest, ABrokenSocketLeavesTheOthersServed) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto broken = open_socket("/ws/captions");
    auto kept = open_socket("/ws/captions");
    read_text(broken);
    read_text(kept);
    broken.next_layer().set_option(asio::socket_base::linger(true, 0));  // its close resets the connection
    broken.next_layer().close();
    const std::string pad(16 * 1024, 'p');
    for (int i = 0; i < 50; ++i) {
        feed->publish(numbered(i, pad));
        ASSERT_EQ(Json::parse(read_text(kept))["seq"].get<int>(), i);
    }
}

// When the feed ends, each socket still gets what was published before, then closes.
TEST_F(ServerTest, FeedEndClosesSocketsAfterWhatTheyHold) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto ws = open_socket("/ws/captions");
    read_text(ws);
    feed->publish(std::string("last but one"));
    feed->publish(std::string("last"));
    feed->close();
    EXPECT_EQ(read_text(ws), "last but one");
    EXPECT_EQ(read_text(ws), "last");
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    EXPECT_TRUE(ec) << "the socket stayed open after the feed ended";
}

// Snapshot frames go out beside the WebSocket library's own writes: a pong that the
// page's ping asks for while a large frame is only half written must wait for its end,
// or the page would read a broken stream.
TEST_F(ServerTest, PingsWhileLargeFramesAreWrittenKeepTheStreamWhole) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto ws = open_slow_socket();

    constexpr int published = 8;
    const std::string pad(512 * 1024, 'p');
    for (int i = 0; i < published; ++i) feed->publish(numbered(i, pad));
    int pongs = 0;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
    });
    for (int i = 0; i < published; ++i) {
        ws.ping({});
        const Json frame = Json::parse(read_text(ws));
        EXPECT_EQ(frame["seq"].get<int>(), i);
        EXPECT_EQ(frame["pad"].get<std::string>().size(), pad.size());
    }
    EXPECT_GE(pongs, 1);
}

// --- Feeds ------------------------------------------------------------------------------

// The feed over the program's broadcast channel, as the session runtime offers it.
class ChannelFeed final : public CaptionFeed {
public:
    std::unique_ptr<CaptionSubscription> subscribe() override {
        return make_caption_subscription(sender.subscribe());
    }
    asio::awaitable<SharedText> current() override { co_return std::make_shared<const std::string>("now"); }
    BroadcastSender<SharedText> sender = broadcast_channel<SharedText>(256);
};

TEST_F(ServerTest, SocketOverTheBroadcastChannel) {
    auto channel = std::make_shared<ChannelFeed>();
    ASSERT_TRUE(start({.port = 0, .captions = channel}).has_value());
    {
        auto ws = open_socket("/ws/captions");
        EXPECT_EQ(read_text(ws), "now");
        EXPECT_EQ(channel->sender.receiver_count(), 1u);
        channel->sender.send(std::make_shared<const std::string>("published"));
        EXPECT_EQ(read_text(ws), "published");
        ws.close(websocket::close_code::normal);
    }
    // The page's close ends the connection, and its subscription with it (released by
    // the server's task just after the close handshake).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (channel->sender.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(channel->sender.receiver_count(), 0u);
}

TEST_F(ServerTest, SocketOverTheSessionRuntime) {
    auto runtime = SessionRuntime::with_config(project.root, AppConfig{}, ioc.get_executor());
    ASSERT_TRUE(start({.port = 0, .captions = make_runtime_caption_feed(runtime)}).has_value());
    auto ws = open_socket("/ws/captions");
    const Json first = Json::parse(read_text(ws));
    EXPECT_EQ(first.size(), 21u);
    EXPECT_EQ(first["public_status"], "idle");
    CaptionSnapshot changed;
    changed.public_status = "running";
    runtime->publish_state(changed);
    EXPECT_EQ(Json::parse(read_text(ws))["public_status"], "running");
}

// Sockets that open while the captions stay the same get one shared first frame, so no
// connection holds a snapshot copy of its own; a change gives a new text.
TEST_F(ServerTest, RuntimeFeedSharesTheCurrentTextUntilTheCaptionsChange) {
    asio::io_context ctx;
    auto runtime = SessionRuntime::with_config(project.root, AppConfig{}, ctx.get_executor());
    auto captions = make_runtime_caption_feed(runtime);
    auto run = [&](auto aw) {
        auto result = asio::co_spawn(ctx, std::move(aw), asio::use_future);
        ctx.restart();
        ctx.run();
        return result.get();
    };
    const SharedText a = run(captions->current());
    const SharedText b = run(captions->current());
    EXPECT_EQ(a.get(), b.get());
    run(runtime->update_captions([](CaptionState& state) { return state.set_status("running"); }));
    const SharedText c = run(captions->current());
    EXPECT_NE(*c, *a);
    EXPECT_EQ(run(captions->current()).get(), c.get());
}

TEST_F(ServerTest, IdleFeedSendsTheIdleSnapshot) {
    ServeOptions o;
    o.port = 0;
    o.captions = nullptr;
    feed = nullptr;
    ASSERT_TRUE(start(o).has_value());
    auto ws = open_socket("/ws/captions");
    const Json first = Json::parse(read_text(ws));
    EXPECT_EQ(first.size(), 21u);
    EXPECT_EQ(first["public_status"], "idle");
    EXPECT_EQ(first["target_languages"], Json::array({"en-US"}));
}

// --- Pages that answer nothing ----------------------------------------------------------

TEST_F(ServerTest, PageThatAnswersNoPingIsDropped) {
    // The answering page has half the idle time to answer each ping: long enough for a test
    // thread that a loaded machine leaves waiting, also under ThreadSanitizer (where half of
    // 3 s was too short, in a loop that published without a pause).
    ASSERT_TRUE(start({.port = 0, .caption_idle_timeout_ms = std::chrono::seconds(8)}).has_value());
    // A page that answers pings stays, well past the idle time.
    auto alive = open_socket("/ws/captions");
    EXPECT_EQ(read_text(alive), R"({"public_status":"idle"})");
    std::atomic<int> pings{0};
    alive.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
    });
    // A page that completed the handshake and then reads and answers nothing.
    auto silent = connect();
    const std::string head = answer_head(silent, fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\n"
                                                             "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                                             "Sec-WebSocket-Key: {}\r\n\r\n",
                                                             host_header(), good_key));
    ASSERT_EQ(status_of(head), 101u);
    std::jthread reader([&] {
        // Reads without answering: only the server's close ends this.
        beast::error_code ec;
        while (!ec) {
            char chunk[512];
            silent.read_some(asio::buffer(chunk), ec);
        }
    });
    // Meanwhile the answering page sees pings (its reads answer them) and keeps its socket,
    // for more than the idle time (a ping goes out after half of it).
    while (pings.load() < 3) {
        feed->publish(std::string(R"({"public_status":"idle"})"));
        (void)read_text(alive);
        // A page's pace, not a flood that keeps the server's threads from the pongs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reader.join();  // the silent page was dropped
    feed->publish(std::string("still here"));
    std::string text;
    while (text != "still here") text = read_text(alive);
    EXPECT_EQ(text, "still here");
}

TEST_F(ServerTest, PageThatTakesInNoFrameIsDropped) {
    auto channel = std::make_shared<ChannelFeed>();
    ASSERT_TRUE(start({.port = 0, .captions = channel, .caption_write_timeout_ms = std::chrono::milliseconds(300)})
                    .has_value());
    tcp::socket s(client_ioc);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.handshake(host_header(), "/ws/captions");
    EXPECT_EQ(read_text(ws), "now");
    EXPECT_EQ(channel->sender.receiver_count(), 1u);
    // A frame larger than the socket buffers on both sides, and a page that reads no more
    // (and keeps answering nothing): the write cannot finish, the bound ends it.
    channel->sender.send(std::make_shared<const std::string>(std::string(32 * 1024 * 1024, 'x')));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (channel->sender.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(channel->sender.receiver_count(), 0u);
}

TEST_F(ServerTest, FramesSentWithTheUpgradeAreNotLost) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto s = connect();
    // Lost frames would leave the server waiting: the reads below give up instead.
    const timeval give_up{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    // The upgrade, a masked ping "hi" and a masked close in one write.
    std::string bytes = fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
                                    host_header(), good_key);
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    auto masked_frame = [&](unsigned char opcode, std::string_view payload) {
        std::string f;
        f += static_cast<char>(0x80 | opcode);
        f += static_cast<char>(0x80 | payload.size());
        for (const auto m : mask) f += static_cast<char>(m);
        for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        return f;
    };
    bytes += masked_frame(0x9, "hi");
    bytes += masked_frame(0x8, std::string("\x03\xe8", 2));
    asio::write(s, asio::buffer(bytes));
    const std::string received = read_to_close(s);
    ASSERT_THAT(received, ::testing::StartsWith("HTTP/1.1 101"));
    const std::string frames = received.substr(received.find("\r\n\r\n") + 4);
    EXPECT_NE(frames.find(std::string("\x8a\x02hi", 4)), std::string::npos);  // the pong
    EXPECT_NE(frames.find(std::string("\x88\x02\x03\xe8", 4)), std::string::npos);  // the close answered
}

}  // namespace
}  // namespace halyard

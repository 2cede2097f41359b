// The listener over real sockets: start-up and its failures, the connection caps that
// come from the descriptor limit, an accept loop that outlives passing failures, and the
// server's end on a stop.

#include "http/server.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/serve.hpp"
#include "config/config.hpp"
#include "http/open_connection.hpp"
#include "http/socket_upgrade.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_socket.hpp"
#include "testkit/accept_faults.hpp"
#include "testkit/server_fixture.hpp"

namespace halyard {
namespace {

using namespace testing;  // the server fixture, its clients and the Boost names

// --- Start-up -------------------------------------------------------------------------

TEST_F(ServerTest, ReportsTheBoundPortAndServes) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    EXPECT_NE(port, 0);
    EXPECT_EQ(get("/").status, 307u);
}

// Two causes that arise before anything is bound: a host name where a literal address is required,
// and a runtime that cannot be created.
TEST_F(ServerTest, StartUpFailuresOpenNoSocket) {
    ServeOptions named;
    named.host = "localhost";
    named.port = 0;
    EXPECT_EQ(start(named), fail("invalid socket address syntax"));
    stop();

    ServeOptions broken;
    broken.port = 0;
    broken.create_runtime = [](const fs::path&, boost::asio::any_io_executor) -> Result<std::shared_ptr<SessionRuntime>> {
        return fail(Error("bad key").context("parsing Vireo app config"));
    };
    // The message is the outermost context, not the inner "bad key".
    EXPECT_EQ(start(broken).error().message(), "parsing Vireo app config");
    // No port was reported, so the listener was never announced.
    EXPECT_EQ(port, 0);
}

TEST(ServeEntry, ConfigurationErrorEndsServeBeforeAnySocket) {
    // A project folder without its configuration files.
    const fs::path empty = fs::temp_directory_path() / ("halyard-no-config-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs in parallel from sharing the folder.
    fs::create_directories(empty);
    asio::io_context ioc;
    std::optional<Status> result;
    asio::co_spawn(ioc, serve("127.0.0.1", 0, empty, std::make_shared<HeadlessDesktop>()),
                   [&](std::exception_ptr, Status s) { result = s; });
    // Returns once no work is left, so an empty result afterwards means that serve was dropped
    // without finishing.
    ioc.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    // The expected text is taken from the loader itself, so a change of its wording does not break
    // this test.
    EXPECT_EQ(result->error().message(), load_app_config(empty).error().message());
    fs::remove_all(empty);
}

TEST_F(ServerTest, PortInUseFailsWithTheSystemMessage) {
    // This acceptor already listens on a port chosen by the system. The server's address reuse
    // option does not let it share a port with a live listener, so its bind fails.
    tcp::acceptor taken(client_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ServeOptions o;
    o.port = taken.local_endpoint().port();
    const auto r = start(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("in use"));
}

// The refused texts cover, in order: a name, IPv6 without brackets, no port, an empty port, a port
// one above the range, a shortened IPv4 form, a bracket without its colon, a number above 255 and
// a signed port.
TEST(SocketAddress, LiteralAddressesOnly) {
    EXPECT_EQ(parse_socket_address("127.0.0.1:8876")->port, 8876);
    EXPECT_EQ(parse_socket_address("[::1]:80")->address, "::1");
    for (const char* bad : {"localhost:8876", "::1:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.1:80",
                            "[::1]80", "300.0.0.1:1", "127.0.0.1:+80"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_socket_address(bad), fail("invalid socket address syntax"));
    }
}

// --- Connection caps ------------------------------------------------------------------

// The process's descriptor limit for the length of a test.
struct LoweredDescriptorLimit {
    rlimit saved{};
    explicit LoweredDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // Only the soft limit changes. The hard limit stays as it was, so the destructor may raise
        // the soft one again without special rights.
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// The limit is lowered before the start because the server derives its caps once, at that point.
// Both ends of 96 sockets take 192 descriptors, which leaves 64 of the 256 for everything else in
// the process.
TEST_F(ServerTest, IdleCaptionSocketsCannotExhaustTheDescriptors) {
    // With 256 descriptors the server takes 128 connections, 96 of them caption sockets;
    // this process holds both ends of every socket.
    LoweredDescriptorLimit limit(256);
    auto runtime = SessionRuntime::with_config(project.root, AppConfig{}, ioc.get_executor());
    ServeOptions options;
    options.port = 0;
    options.create_runtime = [runtime](const fs::path&, asio::any_io_executor) -> Result<std::shared_ptr<SessionRuntime>> {
        return runtime;
    };
    ASSERT_TRUE(start(std::move(options)).has_value());
    const std::size_t cap = connection_limits(256).websockets;
    std::vector<websocket::stream<tcp::socket>> open;
    std::size_t refused = 0;
    // 104 attempts: the first 96 are kept open, the last 8 find the cap reached.
    for (std::size_t i = 0; i < cap + 8; ++i) {
        websocket::stream<tcp::socket> ws(connect());
        websocket::response_type res;
        beast::error_code ec;
        ws.handshake(res, host_header(), "/ws/captions", ec);
        if (!ec) {
            // Kept alive until the end of the test, since a closed socket would give its place
            // back and let a later attempt through.
            open.push_back(std::move(ws));
            continue;
        }
        EXPECT_EQ(res.result_int(), 503u);
        EXPECT_EQ(res.body(), "Service Unavailable: too many open caption sockets");
        ++refused;
    }
    EXPECT_EQ(open.size(), cap);
    EXPECT_EQ(refused, 8u);
    // The WebSocket cap is 32 below the connection cap, so a plain request still finds a place.
    const Reply status = get("/api/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(Json::parse(status.body)["running"], false);
}

TEST_F(ServerTest, ConnectionsOverTheCapAreRefusedBeforeAnyRead) {
    ASSERT_TRUE(start({.port = 0, .max_connections = 4}).has_value());
    std::vector<tcp::socket> idle;
    // These send nothing: a connection takes its place when it is accepted, not when its first
    // request arrives. They are queued before the extra one and so are accepted before it.
    for (int i = 0; i < 4; ++i) idle.push_back(connect());
    // The server has not read a byte of this one: it answers at once.
    auto extra = connect();
    const std::string answer = read_to_close(extra);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(answer, ::testing::HasSubstr("too many open connections"));
    EXPECT_FALSE(has_server_header(answer));
    // One idle connection leaves; its place is free again once the server has seen it go.
    idle.pop_back();
    // The limit only bounds a broken run.
    unsigned status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The server learns of the closed connection at its own pace, so early attempts may still get
    // 503. Each try uses a new connection, because a refused one is closed.
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
        auto s = connect();
        status = status_of(answer_head(s, "GET /operator HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n"));
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200u);
}

// --- Accept loop ----------------------------------------------------------------------

TEST_F(ServerTest, AcceptFailuresThatPassDoNotEndTheServer) {
    // Thirteen errors with a pause of 50 ms after each: the loop reaches its first real accept
    // after about 650 ms, and the request below waits in the backlog until then.
    auto faults = std::make_shared<std::vector<int>>(std::vector<int>{
        ENFILE, EMFILE, ECONNABORTED, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
        ENETUNREACH, ENOBUFS, ENOMEM});
    // The hook runs on a thread of the server while the test looks at the same list at its end.
    auto mutex = std::make_shared<std::mutex>();
    ServeOptions options;
    options.port = 0;
    // Installed before the start so that the first round of the loop already sees it. A return of
    // 0 means a real accept.
    const testing::AcceptFaults injected([faults, mutex] {
        std::lock_guard lock(*mutex);
        if (faults->empty()) return 0;
        const int err = faults->front();
        faults->erase(faults->begin());
        return err;
    });
    ASSERT_TRUE(start(std::move(options)).has_value());
    EXPECT_EQ(get("/operator").status, 200u);
    std::lock_guard lock(*mutex);
    // An empty list shows that the loop really went through all the errors, not that the request
    // got in before them.
    EXPECT_TRUE(faults->empty());
}

TEST(ServeAcceptLoop, ALostListenerEndsServe) {
    asio::io_context ioc;
    ServeOptions options;
    options.port = 0;
    options.project_root = fs::temp_directory_path();
    options.desktop = std::make_shared<HeadlessDesktop>();
    int calls = 0;
    // The first call gives an error that passes, the second one that ends the server, so exactly
    // two calls show both that the loop went on and that it then stopped.
    const testing::AcceptFaults injected([&calls] { return ++calls == 1 ? ECONNABORTED : EBADF; });
    std::optional<Status> result;
    asio::co_spawn(ioc, serve(std::move(options)), [&](std::exception_ptr, Status s) { result = s; });
    ioc.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, fail(std::generic_category().message(EBADF)));
    EXPECT_EQ(calls, 2);
}

// --- The server's end ------------------------------------------------------------------

TEST_F(ServerTest, AStopClosesTheListenerAndEveryOpenConnection) {
    auto [stop_serving, stop] = oneshot();
    ServeOptions options;
    options.port = 0;
    options.stop = std::move(stop);
    ASSERT_TRUE(start(std::move(options)).has_value());
    // A keep-alive connection between two requests, and a caption socket past its first
    // frame, whose view waits for the next snapshot.
    auto idle = connect();
    beast::flat_buffer buffer;
    // Reading the whole answer puts the connection between two requests, where the server waits
    // for the next head.
    EXPECT_EQ(exchange(idle, buffer, http::request<http::string_body>{http::verb::get, "/", 11}).status, 307u);
    auto captions = open_socket("/ws/captions");
    EXPECT_FALSE(read_text(captions).empty());

    stop_serving.send();
    // Empty text means that the server closed the connection without writing another answer.
    EXPECT_EQ(read_to_close(idle), "");
    beast::error_code ec;
    beast::flat_buffer frames;
    // A read that succeeded would mean that frames still flow after the stop.
    captions.read(frames, ec);
    EXPECT_TRUE(ec) << "the caption socket is still open";
    // The listener closed before the connections did.
    tcp::socket late(client_ioc);
    // serve_http closes its acceptor before it touches the connections, and both of those were
    // seen to end above, so this attempt must be refused.
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec) << "the listener still accepts";
}

// A socket handler that holds the connection itself until the server's end has reached
// it, then lets go and starts the caption socket: the end comes while nobody holds the
// socket, as it can between the hand-over and the moment the socket sets its close.
asio::awaitable<void> caption_socket_after_the_end(SocketUpgrade upgrade, std::shared_ptr<CaptionSources> sources,
                                                   std::shared_ptr<std::promise<void>> handed_over) {
    auto [reached, reached_wait] = oneshot();
    auto sender = std::make_shared<StopSender>(std::move(reached));
    // Set as the action for the connection's end, so the stop wakes this coroutine instead of
    // closing a socket. The callback holds a share of the sender, which keeps it alive for as long
    // as the callback is.
    upgrade.open->hold([sender] { sender->send(); });
    // Tells the test that the hold is in place. A stop sent earlier would not hit the moment this
    // test is about.
    handed_over->set_value();
    co_await reached_wait.wait();
    // From here until the caption socket sets its own close, nobody holds the connection, and the
    // stop has already passed. The socket has to learn of it from the connection's state, as no
    // second call comes.
    upgrade.open->let_go();
    co_await run_caption_socket(std::move(upgrade.stream), std::move(upgrade.request), std::move(upgrade.early_bytes),
                                std::move(upgrade.query), std::move(sources), std::move(upgrade.on_open),
                                CaptionSocketTimeouts{}, std::move(upgrade.open));
}

TEST_F(ServerTest, AStopBeforeACaptionSocketSetsItsCloseIsKeptForIt) {
    auto [stop_serving, stop] = oneshot();
    // The promises are shared because the callbacks that fulfil them are copied into the server
    // and run on its threads.
    auto handed_over = std::make_shared<std::promise<void>>();
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto served = std::make_shared<std::promise<Status>>();
    HttpServerOptions options;
    options.port = 0;
    options.routes = {Route{"GET", "/ws/captions", "captions_websocket", RouteInput::websocket, {}}};
    options.socket = [sources = std::make_shared<CaptionSources>(feed, nullptr), handed_over](SocketUpgrade&& upgrade) {
        return caption_socket_after_the_end(std::move(upgrade), sources, handed_over);
    };
    options.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    options.stop = std::move(stop);
    // An exception is turned into a failed status, so the comparison at the end reports it instead
    // of leaving the future waiting.
    asio::co_spawn(ioc, serve_http(std::move(options)),
                   [served](std::exception_ptr e, Status s) { served->set_value(e ? fail("serve_http threw") : s); });
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    auto bound = listening->get_future();
    // The waits are bounded so that a server that hangs fails the test rather than blocking the
    // whole run.
    ASSERT_EQ(bound.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    port = bound.get();

    auto page = connect();
    // Written as plain text because a WebSocket client's handshake would block this thread until
    // the answer arrives, and this thread still has to send the stop.
    asio::write(page, asio::buffer("GET /ws/captions HTTP/1.1\r\nHost: " + host_header() +
                                   "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: " + std::string(good_key) + "\r\n\r\n"));
    // The stop may go out only after the handler has set its hold; this wait fixes that order.
    ASSERT_EQ(handed_over->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    stop_serving.send();
    auto ended = served->get_future();
    // serve_http returns only when its last connection has ended, so a caption socket that missed
    // the stop would show up here as a timeout.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "still serving after the stop: the caption socket streams on";
    EXPECT_EQ(ended.get(), Status{});
    // The handshake was completed, then the socket closed.
    EXPECT_THAT(read_to_close(page), ::testing::StartsWith("HTTP/1.1 101"));
}

}  // namespace
}  // namespace halyard

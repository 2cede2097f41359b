#include "net/websocket_client.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "net/detail/name_lookup.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/slow_name_lookup.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
using testkit::FakeRealtimeOptions;
using testkit::FakeRealtimeService;
using testkit::RealtimeAction;
using testkit::RealtimeFrame;
using testkit::RealtimeStep;
using testkit::RealtimeTrigger;

TEST(WebSocketUrl, ParsesUsableAddressesAndRefusesOthers) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case cases[] = {
        {"ws://example.com", true, false, "example.com", "80", "/"},
        {"WSS://example.com/a/b?token=x&y=1", true, true, "example.com", "443", "/a/b?token=x&y=1"},
        {"ws://127.0.0.1:9000/s", true, false, "127.0.0.1", "9000", "/s"},
        {"wss://[::1]:8443/", true, true, "::1", "8443", "/"},
        {"ws://host:/x", true, false, "host", "80", "/x"},
        {"https://example.com/", false},
        {"ws:///path", false},
        {"ws://example.com/#frag", false},
        {"ws://example.com:0/", false},
        {"ws://example.com:70000/", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = parse_websocket_url(c.url);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (!c.ok) continue;
        EXPECT_EQ(r->tls, c.tls);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->target, c.target);
    }
}

TEST(WebSocketUrl, ErrorsNeverShowTheQuery) {
    auto r = parse_websocket_url("http://example.com/s?token=secret123");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("http://example.com/s"), std::string::npos);
    EXPECT_EQ(r.error().full().find("secret123"), std::string::npos);
    EXPECT_EQ(url_without_query("wss://h/p?token=a#f"), "wss://h/p");
}

class WebSocketClientTest : public ::testing::Test {
protected:
    AsyncRuntime rt{2};

    Result<WebSocketHalves> connect(const std::string& url, WebSocketOptions options = {}) {
        return rt.block_on(websocket_connect(url, std::move(options)));
    }
    Result<std::optional<WebSocketMessage>> receive(WebSocketReceiver& r) { return rt.block_on(r.receive()); }
};

TEST_F(WebSocketClientTest, ExchangesTextAndBinaryFramesWithExtraHeaders) {
    FakeRealtimeService service;
    service.script({
        {RealtimeTrigger::connected, RealtimeAction::ping()},
        {RealtimeTrigger::connected, RealtimeAction::text(R"({"hello":1})")},
        {RealtimeTrigger::connected, RealtimeAction::binary(std::string("\x00\x01\xff", 3))},
        {RealtimeTrigger::connected, RealtimeAction::text(std::string(70000, 'x'))},
    });
    WebSocketOptions options;
    options.headers.push_back({"authorization", "Bearer abc"});
    auto halves = connect(service.ws_url("/stream?token=t%2B1"), options);
    ASSERT_TRUE(halves) << halves.error().full();

    auto upgrade = service.upgrade_request();
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/stream?token=t%2B1");
    EXPECT_EQ(upgrade->header("authorization"), "Bearer abc");
    EXPECT_EQ(upgrade->header("host"), fmt::format("127.0.0.1:{}", service.port()));

    auto m1 = receive(halves->receiver);
    ASSERT_TRUE(m1 && *m1);
    EXPECT_EQ((*m1)->kind, WebSocketMessageKind::text);
    EXPECT_EQ((*m1)->data, R"({"hello":1})");
    auto m2 = receive(halves->receiver);
    ASSERT_TRUE(m2 && *m2);
    EXPECT_EQ((*m2)->kind, WebSocketMessageKind::binary);
    EXPECT_EQ((*m2)->data, std::string("\x00\x01\xff", 3));
    auto m3 = receive(halves->receiver);
    ASSERT_TRUE(m3 && *m3);
    EXPECT_EQ((*m3)->data.size(), 70000u);

    const std::string big(100000, 'b');
    ASSERT_TRUE(rt.block_on(halves->sender.send_text(R"({"a":"b"})")));
    ASSERT_TRUE(rt.block_on(halves->sender.send_binary(big)));
    ASSERT_TRUE(rt.block_on(halves->sender.send_binary(std::string(3200, '\x7f'))));
    ASSERT_TRUE(service.wait_for_frames(3));
    const auto frames = service.frames();
    EXPECT_EQ(frames[0].kind, RealtimeFrame::Kind::text);
    EXPECT_EQ(frames[0].data, R"({"a":"b"})");
    EXPECT_EQ(frames[1].kind, RealtimeFrame::Kind::binary);
    EXPECT_EQ(frames[1].data, big);
    EXPECT_EQ(frames[2].data.size(), 3200u);
}

TEST_F(WebSocketClientTest, OnlyTheServiceCloseFrameEndsTheStreamAnyOtherEndIsALostConnection) {
    struct Case {
        const char* name;
        bool tls;
        RealtimeAction end;
        const char* error_part;  // none: a normal end
    };
    const Case cases[] = {
        {"close frame", false, RealtimeAction::close(), nullptr},
        {"close frame over TLS", true, RealtimeAction::close(), nullptr},
        {"TCP close", false, RealtimeAction::end_without_close(), "connection lost"},
        {"TCP drop", false, RealtimeAction::abrupt_close(), "connection lost"},
        {"TLS close_notify, no close frame", true, RealtimeAction::end_without_close(), "connection lost"},
        {"TLS end without close_notify", true, RealtimeAction::abrupt_close(), "connection lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service({.tls = c.tls});
        service.script({{RealtimeTrigger::connected, RealtimeAction::text("last")},
                        {RealtimeTrigger::connected, c.end}});
        const testing::TrustedAuthority trust(service.ca_file());
        auto halves = connect(service.ws_url("/s?token=secret"));
        ASSERT_TRUE(halves) << halves.error().full();
        auto m = receive(halves->receiver);
        ASSERT_TRUE(m && *m);
        EXPECT_EQ((*m)->data, "last");
        for (int again = 0; again < 2; ++again) {  // and stays so
            auto end = receive(halves->receiver);
            if (!c.error_part) {
                ASSERT_TRUE(end) << end.error().full();
                EXPECT_FALSE(*end);
                continue;
            }
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().message(),
                      fmt::format("WebSocket connection lost for url ({}): the stream ended without a close frame",
                                  service.ws_url("/s")));
        }
    }
}

// A service that takes the connection and then never goes on: no TLS, or no answer to the
// upgrade. Reaching it gives up at the time-out, connect, TLS and upgrade together.
TEST_F(WebSocketClientTest, AStalledConnectOrUpgradeFailsAtTheTimeOut) {
    using testkit::RealtimeStall;
    // Where the upgrade request must get through first (TLS included, which alone can take
    // half a second on a loaded machine), the time-out is far from that work.
    constexpr std::chrono::milliseconds short_timeout{300};
    constexpr std::chrono::milliseconds long_timeout{5000};
    struct Case {
        const char* name;
        bool tls;
        RealtimeStall stall;
        std::chrono::milliseconds timeout;
        const char* within;  // as the error tells the time-out
    };
    const Case cases[] = {
        {"no upgrade answer", false, RealtimeStall::upgrade_answer, long_timeout, "5 s"},
        {"no upgrade answer over TLS", true, RealtimeStall::upgrade_answer, long_timeout, "5 s"},
        {"no TLS handshake", true, RealtimeStall::after_accept, short_timeout, "300 ms"},
        {"nothing read", false, RealtimeStall::after_accept, short_timeout, "300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service({.tls = c.tls, .stall = c.stall});
        const testing::TrustedAuthority trust(service.ca_file());
        WebSocketOptions options;
        options.connect_timeout = c.timeout;
        auto halves = connect(service.ws_url("/s?token=secret"), options);
        ASSERT_FALSE(halves);
        EXPECT_EQ(halves.error().message(),
                  fmt::format("WebSocket connection timed out for url ({}): no connection, TLS and upgrade within {}",
                              service.ws_url("/s"), c.within));
        // The service may take the connection after our side gave up on it: one, no more.
        EXPECT_TRUE(service.wait_for_connections(1));
        EXPECT_EQ(service.connection_count(), 1u);
        EXPECT_EQ(service.upgrade_request().has_value(), c.stall == RealtimeStall::upgrade_answer);
        // Our side is closed: the service sees the connection end.
        EXPECT_TRUE(service.wait_until_ended());
    }
    // A connect that goes through stays well within its time.
    FakeRealtimeService quick;
    WebSocketOptions options;
    options.connect_timeout = long_timeout;
    const auto started = std::chrono::steady_clock::now();
    auto halves = connect(quick.ws_url(), options);
    ASSERT_TRUE(halves) << halves.error().full();
    // Past the deadline: nothing cuts it.
    rt.block_on(sleep_for(long_timeout + std::chrono::milliseconds(100) - (std::chrono::steady_clock::now() - started)));
    ASSERT_TRUE(rt.block_on(halves->sender.send_text("still here")));
    ASSERT_TRUE(quick.wait_for_frames(1));
}

TEST_F(WebSocketClientTest, OurCloseKeepsDeliveringWhatTheServiceStillSends) {
    FakeRealtimeService service;
    service.script({{RealtimeTrigger::client_close, RealtimeAction::text("after our close 1")},
                    {RealtimeTrigger::client_close, RealtimeAction::text("after our close 2")}});
    auto halves = connect(service.ws_url());
    ASSERT_TRUE(halves) << halves.error().full();
    ASSERT_TRUE(rt.block_on(halves->sender.close()));
    ASSERT_TRUE(rt.block_on(halves->sender.close()));  // a second close sends nothing
    auto s = rt.block_on(halves->sender.send_text("late"));
    EXPECT_FALSE(s);
    for (const char* expected : {"after our close 1", "after our close 2"}) {
        auto m = receive(halves->receiver);
        ASSERT_TRUE(m) << m.error().full();
        ASSERT_TRUE(*m);
        EXPECT_EQ((*m)->data, expected);
    }
    auto end = receive(halves->receiver);
    ASSERT_TRUE(end) << end.error().full();
    EXPECT_FALSE(*end);
    ASSERT_TRUE(service.wait_until_ended());
    const auto frames = service.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, RealtimeFrame::Kind::close);
}

TEST_F(WebSocketClientTest, ReaderAndWriterRunAtTheSameTime) {
    FakeRealtimeService service;
    service.script({{RealtimeTrigger::end_of_media, RealtimeAction::text("done")}});
    auto halves = connect(service.ws_url());
    ASSERT_TRUE(halves);
    // The read waits while the sends go out on the same connection.
    auto reader = rt.spawn([](WebSocketReceiver& r) -> asio::awaitable<Status> {
        auto m = co_await r.receive();
        if (!m) co_return fail(m.error());
        if (!*m || (*m)->data != "done") co_return fail("unexpected end");
        co_return Status{};
    }(halves->receiver));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(rt.block_on(halves->sender.send_binary(std::string(3200, 'a'))));
    ASSERT_TRUE(rt.block_on(halves->sender.send_text(R"({"end_of_source_media":{}})")));
    auto outcome = rt.block_on(reader.join());
    EXPECT_TRUE(outcome.is_ok()) << outcome.error().full();
    EXPECT_EQ(service.frames().size(), 21u);
}

TEST_F(WebSocketClientTest, AbortingAWaitingReceiveEndsItsTask) {
    FakeRealtimeService service;
    auto halves = connect(service.ws_url());
    ASSERT_TRUE(halves);
    auto reader = rt.spawn([](WebSocketReceiver& r) -> asio::awaitable<Status> {
        auto m = co_await r.receive();  // the service never sends
        co_return m ? Status{} : Status(std::unexpected(m.error()));
    }(halves->receiver));
    EXPECT_FALSE(rt.block_on(reader.wait_for(std::chrono::milliseconds(50))));
    reader.abort();
    EXPECT_TRUE(rt.block_on(reader.join()).is_aborted());
    ASSERT_TRUE(service.wait_until_ended());
}

TEST_F(WebSocketClientTest, TlsIsVerifiedAgainstTrustedCertificatesAndTheHostName) {
    FakeRealtimeService service({.tls = true});
    service.script({{RealtimeTrigger::connected, RealtimeAction::text("secure")}});
    {
        const testing::TrustedAuthority trust(service.ca_file());
        auto ok = connect(service.ws_url("/s?token=abc"));
        ASSERT_TRUE(ok) << ok.error().full();
        auto m = receive(ok->receiver);
        ASSERT_TRUE(m && *m);
        EXPECT_EQ((*m)->data, "secure");
    }

    // Not trusted: the system store does not know the throw-away authority.
    auto untrusted = connect(service.ws_url("/s?token=abc"));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message().find("TLS handshake failed"), std::string::npos);
    EXPECT_EQ(untrusted.error().full().find("token=abc"), std::string::npos);

    // Trusted, but issued for another name.
    FakeRealtimeService other({.tls = true, .subject_alt_names = "DNS:other.invalid"});
    const testing::TrustedAuthority trust_other(other.ca_file());
    auto wrong_name = connect(other.ws_url());
    ASSERT_FALSE(wrong_name);
    EXPECT_NE(wrong_name.error().message().find("TLS handshake failed"), std::string::npos);
}

TEST_F(WebSocketClientTest, RefusedUpgradeAndUnusableInputFailClearly) {
    FakeRealtimeService refusing({.refuse_upgrade_status = 401});
    auto refused = connect(refusing.ws_url("/s?token=topsecret"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("401"), std::string::npos);
    EXPECT_EQ(refused.error().full().find("topsecret"), std::string::npos);

    FakeRealtimeService service;
    WebSocketOptions bad_header;
    bad_header.headers.push_back({"authorization", "Bearer a\nb"});
    auto refused_header = connect(service.ws_url(), bad_header);
    ASSERT_FALSE(refused_header);
    EXPECT_NE(refused_header.error().message().find("control character"), std::string::npos);
    EXPECT_EQ(service.connection_count(), 0u);

    // Nobody listens on the port any more.
    std::string url;
    {
        FakeRealtimeService gone;
        url = gone.ws_url();
    }
    auto no_peer = connect(url);
    ASSERT_FALSE(no_peer);
    EXPECT_NE(no_peer.error().message().find("connection failed"), std::string::npos);
}

// The service's close frame ends the stream; what it said is told as it came and its status
// echoed. A frame that breaks the rules for it (one byte, a status no peer may send, a
// reason that is not UTF-8) fails the connection, and the service is told so with 1002.
TEST_F(WebSocketClientTest, ThePeersCloseFrameIsToldWithItsStatusAndReason) {
    struct Case {
        const char* name;
        RealtimeAction close;
        std::optional<std::uint16_t> status;  // of the close told
        const char* reason;
        const char* error;  // {} stands for the address; none: a close is told
        std::uint16_t answered;  // the status of our close frame; 0: none given
    };
    const Case cases[] = {
        {"normal", RealtimeAction::close(), 1000, "", nullptr, 1000},
        {"internal error", RealtimeAction::close(1011, "internal error"), 1011, "internal error", nullptr, 1011},
        {"no status", RealtimeAction::close(0, ""), std::nullopt, "", nullptr, 0},
        {"UTF-8 reason", RealtimeAction::close(4001, "zbyt du\u017co"), 4001, "zbyt du\u017co", nullptr, 4001},
        {"reason not UTF-8", RealtimeAction::close(1000, "bad \xC3\x28"), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close reason is not valid UTF-8", 1002},
        {"one byte", RealtimeAction::close_frame(std::string(1, '\x03')), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close frame holds one byte, where a status takes two", 1002},
        {"1005, no status", RealtimeAction::close(1005, ""), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close status 1005 is not one a peer may send", 1002},
        {"1006, no close frame", RealtimeAction::close(1006, "gone"), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close status 1006 is not one a peer may send", 1002},
        {"1015, TLS failed", RealtimeAction::close(1015, ""), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close status 1015 is not one a peer may send", 1002},
        {"below 1000", RealtimeAction::close(999, ""), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close status 999 is not one a peer may send", 1002},
        {"unassigned", RealtimeAction::close(2999, ""), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close status 2999 is not one a peer may send", 1002},
        {"last assigned below the unassigned", RealtimeAction::close(1014, "bad gateway"), 1014, "bad gateway",
         nullptr, 1014},
        {"first of the registered", RealtimeAction::close(3000, ""), 3000, "", nullptr, 3000},
        {"last of the private", RealtimeAction::close(4999, "own"), 4999, "own", nullptr, 4999},
        {"first above the private", RealtimeAction::close(5000, ""), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close status 5000 is not one a peer may send", 1002},
        {"highest", RealtimeAction::close(65535, "x"), std::nullopt, "",
         "WebSocket protocol error for url ({}): the close status 65535 is not one a peer may send", 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service;
        service.script({{RealtimeTrigger::connected, c.close}});
        auto halves = connect(service.ws_url("/s?token=secret"));
        ASSERT_TRUE(halves) << halves.error().full();
        auto end = receive(halves->receiver);
        if (c.error) {
            ASSERT_FALSE(end);
            EXPECT_EQ(end.error().message(), fmt::format(fmt::runtime(c.error), service.ws_url("/s")));
            EXPECT_FALSE(halves->receiver.peer_close());
        } else {
            ASSERT_TRUE(end) << end.error().full();
            EXPECT_FALSE(*end);
            const auto& close = halves->receiver.peer_close();
            ASSERT_TRUE(close);
            EXPECT_EQ(close->status, c.status);
            EXPECT_EQ(close->reason, c.reason);
        }
        ASSERT_TRUE(service.wait_until_ended());
        const auto frames = service.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].kind, RealtimeFrame::Kind::close);
        EXPECT_EQ(frames[0].close_status, c.answered);
    }
}

// Any other frame that breaks the protocol fails the connection the same way: the service is
// told with 1002 before the connection ends.
TEST_F(WebSocketClientTest, AFrameThatBreaksTheProtocolFailsTheConnectionAndIsAnsweredWith1002) {
    struct Case {
        const char* name;
        std::vector<RealtimeAction> sent;
        const char* error;  // after "WebSocket protocol error for url (...): "
    };
    const Case cases[] = {
        {"reserved bit", {RealtimeAction::raw_frame(0xC1, "x")}, "reserved frame bits set"},
        {"ping in pieces", {RealtimeAction::raw_frame(0x09, "")}, "invalid control frame"},
        {"ping too long", {RealtimeAction::raw_frame(0x89, std::string(126, 'p'))}, "invalid control frame"},
        {"unknown opcode", {RealtimeAction::raw_frame(0x83, "x")}, "unknown frame type"},
        {"continuation first", {RealtimeAction::raw_frame(0x80, "x")}, "a continuation frame without a message"},
        {"new message inside a fragmented one",
         {RealtimeAction::raw_frame(0x01, "a"), RealtimeAction::raw_frame(0x81, "b")},
         "a new message inside a fragmented one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service;
        std::vector<RealtimeStep> script;
        for (const auto& a : c.sent) script.push_back({RealtimeTrigger::connected, a});
        service.script(std::move(script));
        auto halves = connect(service.ws_url("/s"));
        ASSERT_TRUE(halves) << halves.error().full();
        auto end = receive(halves->receiver);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().message(),
                  fmt::format("WebSocket protocol error for url ({}): {}", service.ws_url("/s"), c.error));
        ASSERT_TRUE(service.wait_until_ended());
        const auto frames = service.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].kind, RealtimeFrame::Kind::close);
        EXPECT_EQ(frames[0].close_status, 1002);
        // Nothing more goes out.
        EXPECT_EQ(rt.block_on(halves->sender.send_text("late")).error().message(), end.error().message());
    }
}

asio::awaitable<Status> receive_one(WebSocketReceiver& receiver) {
    auto message = co_await receiver.receive();
    if (!message) co_return fail(message.error());
    co_return Status{};
}

asio::awaitable<Status> send_binary(WebSocketSender& sender, std::string bytes) {
    co_return co_await sender.send_binary(bytes);
}

// A peer that broke the protocol and reads nothing more cannot hold the failure, not even
// with a send of ours stuck behind it: the connection is cut without our close frame.
TEST_F(WebSocketClientTest, APeerThatBrokeTheProtocolAndReadsNothingIsCutOff) {
    FakeRealtimeService service;
    service.script({{RealtimeTrigger::connected, RealtimeAction::close_frame(std::string("\x13\x88", 2))},
                    {RealtimeTrigger::connected, RealtimeAction::stop_reading()}});
    auto halves = connect(service.ws_url("/s"));
    ASSERT_TRUE(halves) << halves.error().full();
    // Far more than the socket buffers hold: the send waits for a peer that never reads.
    TaskHandle send = rt.spawn(send_binary(halves->sender, std::string(64u * 1024u * 1024u, 'a')));
    ASSERT_FALSE(rt.block_on(send.wait_for(std::chrono::milliseconds(500))));
    TaskHandle receive = rt.spawn(receive_one(halves->receiver));
    ASSERT_TRUE(rt.block_on(receive.wait_for(std::chrono::seconds(20))));
    ASSERT_EQ(receive.outcome()->kind(), TaskOutcome::Kind::error);
    EXPECT_EQ(receive.outcome()->error().message(),
              fmt::format("WebSocket protocol error for url ({}): the close status 5000 is not one a peer may send",
                          service.ws_url("/s")));
    ASSERT_TRUE(rt.block_on(send.wait_for(std::chrono::seconds(10))));
    EXPECT_EQ(send.outcome()->kind(), TaskOutcome::Kind::error);
}

asio::awaitable<Status> connect_only(std::string url, WebSocketOptions options) {
    auto halves = co_await websocket_connect(std::move(url), std::move(options));
    if (!halves) co_return fail(halves.error());
    co_return Status{};
}

// A cancel while the connect waits, at whatever step, ends it at once, and nothing is opened
// afterwards: not when a name lookup that ignored the cancel answers later either.
TEST_F(WebSocketClientTest, ACancelledConnectEndsAtOnceAndOpensNothingAfterwards) {
    using testkit::RealtimeStall;
    struct Case {
        const char* name;
        bool slow_lookup;
        FakeRealtimeOptions service;
    };
    const Case cases[] = {
        {"name lookup", true, {.stall = RealtimeStall::after_accept}},
        {"TLS", false, {.tls = true, .stall = RealtimeStall::after_accept}},
        {"upgrade", false, {.stall = RealtimeStall::upgrade_answer}},
        {"upgrade over TLS", false, {.tls = true, .stall = RealtimeStall::upgrade_answer}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service(c.service);  // counts every TCP connection it takes
        const testing::TrustedAuthority trust(service.ca_file());
        testkit::SlowNameLookup lookup;
        const std::string url = c.slow_lookup ? fmt::format("ws://{}:{}/s", testkit::slow_lookup_host, service.port())
                                              : service.ws_url("/s");
        WebSocketOptions options;
        options.connect_timeout = std::chrono::seconds(120);  // only the cancel ends it here
        TaskHandle task = rt.spawn(connect_only(url, options));
        if (c.slow_lookup) ASSERT_TRUE(lookup.wait_for_lookups(1));
        else ASSERT_TRUE(service.wait_for_connections(1));
        task.abort();
        ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));  // the lookup is still held
        EXPECT_TRUE(task.outcome()->is_aborted());
        if (c.slow_lookup) {
            lookup.release();
            // The answer goes nowhere: a connect made from it would arrive within moments.
            EXPECT_FALSE(service.wait_for_connections(1, std::chrono::seconds(1)));
        } else {
            EXPECT_TRUE(service.wait_until_ended());
            EXPECT_EQ(service.connection_count(), 1u);
        }
    }
}

TEST_F(WebSocketClientTest, TheTimeOutEndsAConnectWaitingForItsNameLookup) {
    FakeRealtimeService service({.stall = testkit::RealtimeStall::after_accept});
    testkit::SlowNameLookup lookup;
    WebSocketOptions options;
    options.connect_timeout = std::chrono::milliseconds(300);
    TaskHandle task =
        rt.spawn(connect_only(fmt::format("ws://{}:{}/s?token=secret", testkit::slow_lookup_host, service.port()),
                              options));
    ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));  // the lookup is still held
    ASSERT_EQ(task.outcome()->kind(), TaskOutcome::Kind::error);
    EXPECT_EQ(task.outcome()->error().message(),
              fmt::format("WebSocket connection timed out for url (ws://{}:{}/s): no connection, TLS and upgrade "
                          "within 300 ms",
                          testkit::slow_lookup_host, service.port()));
    lookup.release();
    EXPECT_FALSE(service.wait_for_connections(1, std::chrono::seconds(1)));
}

// A name lookup the system does not answer holds only its own thread: once the connect that
// waited for it is cancelled, a connect to a numeric address goes through at once, and so
// does one with a name lookup of its own (both well within the 10 s connect deadline that a
// connect queued behind the stuck lookup would run into).
TEST_F(WebSocketClientTest, ALookupLeftWaitingHoldsUpNoLaterConnect) {
    FakeRealtimeService service;
    testkit::SlowNameLookup lookup;
    WebSocketOptions options;
    options.connect_timeout = std::chrono::seconds(120);  // only the cancel ends it
    TaskHandle stuck =
        rt.spawn(connect_only(fmt::format("ws://{}:{}/s", testkit::slow_lookup_host, service.port()), options));
    ASSERT_TRUE(lookup.wait_for_lookups(1));
    stuck.abort();
    ASSERT_TRUE(rt.block_on(stuck.wait_for(std::chrono::seconds(10))));  // the lookup is still held
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TaskHandle next = rt.spawn(connect_only(fmt::format("ws://{}:{}/s", host, service.port()), {}));
        ASSERT_TRUE(rt.block_on(next.wait_for(std::chrono::seconds(5))));
        EXPECT_TRUE(next.outcome()->is_ok()) << next.outcome()->error().full();
    }
    EXPECT_EQ(service.connection_count(), 2u);
}

// Lookup threads of this process that have not ended yet: none once `timeout` has passed.
bool no_lookup_waits_within(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (detail::waiting_name_lookups() != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Lookups left waiting are bounded: once that many are left by connects that gave up, a
// connect that needs one more fails at once and says what to do, while a numeric address
// still connects; when the system answers them, lookups go again.
TEST_F(WebSocketClientTest, AtTheBoundOfLookupsLeftWaitingAConnectNeedingOneFailsAtOnce) {
    FakeRealtimeService service;
    ASSERT_TRUE(no_lookup_waits_within(std::chrono::seconds(10)));  // none left from earlier tests
    testkit::SlowNameLookup lookup;
    WebSocketOptions options;
    options.connect_timeout = std::chrono::seconds(120);  // only the cancel ends them
    std::vector<TaskHandle> stuck;
    for (std::size_t i = 0; i < detail::max_waiting_name_lookups; ++i)
        stuck.push_back(
            rt.spawn(connect_only(fmt::format("ws://{}:{}/s", testkit::slow_lookup_host, service.port()), options)));
    ASSERT_TRUE(lookup.wait_for_lookups(detail::max_waiting_name_lookups));
    for (auto& task : stuck) task.abort();
    for (auto& task : stuck) ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));

    const std::string by_name = fmt::format("ws://localhost:{}/s", service.port());
    auto refused = connect(by_name + "?token=secret");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("WebSocket name lookup failed for url ({}): {} earlier name lookups are still waiting for "
                          "the system's answer; check this computer's network connection and its name server (DNS), "
                          "then start again",
                          by_name, detail::max_waiting_name_lookups));
    auto numeric = connect(service.ws_url());
    EXPECT_TRUE(numeric) << numeric.error().full();

    lookup.release();
    ASSERT_TRUE(no_lookup_waits_within(std::chrono::seconds(10)));
    auto again = connect(by_name);
    EXPECT_TRUE(again) << again.error().full();
}

// Only lookups left waiting count: a burst of connects many times the bound goes through,
// whether each lookup answers at once or all wait for their answers at the same moment.
TEST_F(WebSocketClientTest, ABurstOfConnectsBeyondTheBoundAllConnectOnceTheirLookupsAnswer) {
    struct Case {
        const char* name;
        bool all_wait_together;  // answered only once every lookup has been asked
    };
    const Case cases[] = {{"each answered at once", false}, {"all waiting together", true}};
    FakeRealtimeService service;
    ASSERT_TRUE(no_lookup_waits_within(std::chrono::seconds(10)));  // none left from earlier tests
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SlowNameLookup lookup;
        if (!c.all_wait_together) lookup.release();
        WebSocketOptions options;
        options.connect_timeout = std::chrono::seconds(120);  // none gives up meanwhile
        const std::size_t before = service.connection_count();
        std::vector<TaskHandle> burst;
        for (std::size_t i = 0; i < 6 * detail::max_waiting_name_lookups; ++i)
            burst.push_back(rt.spawn(
                connect_only(fmt::format("ws://{}:{}/s", testkit::slow_lookup_host, service.port()), options)));
        if (c.all_wait_together) {
            ASSERT_TRUE(lookup.wait_for_lookups(burst.size()));
            EXPECT_EQ(detail::waiting_name_lookups(), 0u);
            lookup.release();
        }
        for (auto& task : burst) {
            ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(30))));
            EXPECT_TRUE(task.outcome()->is_ok()) << task.outcome()->error().full();
        }
        EXPECT_EQ(service.connection_count() - before, burst.size());
    }
}

// The lookup's thread outlives the connect, the client and the whole runtime it ran on: the
// answer that comes after all of them are gone is dropped there, touching none of them.
TEST(WebSocketNameLookup, AnAnswerAfterTheClientsRuntimeHasGoneIsDropped) {
    testkit::SlowNameLookup lookup;
    {
        AsyncRuntime rt{2};
        WebSocketOptions options;
        options.connect_timeout = std::chrono::seconds(120);
        // Port 9 (discard): nothing is meant to connect there.
        rt.spawn(connect_only(fmt::format("ws://{}:9/s", testkit::slow_lookup_host), options));
        ASSERT_TRUE(lookup.wait_for_lookups(1));
    }  // the connect goes with its runtime, still waiting for the lookup
    lookup.release();
    EXPECT_TRUE(no_lookup_waits_within(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace halyard

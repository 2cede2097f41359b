// One connection over real sockets: what the HTTP layer answers before any handler, the
// host and origin checks, body and header limits, hostile bytes, keep-alive, and the
// bound on each read and write.

#include "http/connection.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/server_fixture.hpp"

namespace halyard {
namespace {

using namespace testing;  // the server fixture, its clients and the Boost names

// Each case here is settled by the path and the method alone: an unmatched path gives 404, a known
// path with an unsupported method gives 405, and both come with an empty body. Matching is exact
// about a trailing slash, so `/api/status/` is not `/api/status`, and a static mount matches whole
// path segments, so `/static/operatorx` does not fall under `/static/operator`.
TEST_F(ServerTest, AnswersOfTheHttpLayer) {
    // Port 0 lets the system choose a free port, so tests can run next to other servers. ASSERT
    // rather than EXPECT, because nothing below means anything without a running server.
    ASSERT_TRUE(start({.port = 0}).has_value());
    const struct {
        http::verb method;
        std::string target;
        unsigned status;
    } cases[] = {
        {http::verb::get, "/operator/", 404},
        {http::verb::get, "/api/status/", 404},
        {http::verb::get, "/nowhere", 404},
        {http::verb::get, "/static/operatorx", 404},
        {http::verb::post, "/api/status", 405},
        {http::verb::get, "/api/control/start", 405},
        {http::verb::options, "/api/status", 405},
        {http::verb::options, "/api/control/start", 405},
        {http::verb::put, "/operator", 405},
        {http::verb::post, "/static/operator/app.js", 405},
        {http::verb::delete_, "/static/captions", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = request(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "");
        // OPTIONS is answered 405 like any other unsupported method, and no answer here grants
        // cross-origin access, so a browser's preflight for these routes fails.
        EXPECT_EQ(r.header(http::field::access_control_allow_origin), "");
    }
}

// Compares two live answers instead of fixed values, for a page, a static file and an API route.
// The API route must therefore give a body of the same length both times.
TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    for (const char* target : {"/operator", "/static/operator/app.js", "/api/status"}) {
        SCOPED_TRACE(target);
        const Reply g = get(target);
        const Reply h = request(http::verb::head, target);
        EXPECT_EQ(h.status, g.status);
        EXPECT_EQ(h.body, "");
        // The length announced for HEAD is that of the body GET would send, although no body
        // follows. A length of 0 here would misinform clients that use HEAD to learn a size.
        EXPECT_EQ(h.header(http::field::content_length), std::to_string(g.body.size()));
        EXPECT_EQ(h.header(http::field::content_type), g.header(http::field::content_type));
    }
}

TEST_F(ServerTest, RoutesReadTheirInputKindBeforeTheHandler) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    // A JSON body is read and refused by the HTTP layer first.
    EXPECT_EQ(post_json("/api/captions/test", "{}").status, 422u);
    // A route without input ignores any body and its content type.
    const Reply started = request(http::verb::post, "/api/auth/supabase/start", "garbage", "text/plain");
    // `garbage` sent as text/plain would get 415 on a route that takes JSON; 200 shows that this
    // route looks at neither the body nor its type.
    EXPECT_EQ(started.status, 200u);
    EXPECT_TRUE(started.body.starts_with(R"({"auth_url":")")) << started.body;
}

// Sends three requests over one socket. HTTP/1.1 connections persist unless a side asks to close,
// so no request needs a keep-alive header, and the second exchange fails if the server hangs up
// after the first answer.
TEST_F(ServerTest, KeepsTheConnectionAlive) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto s = connect();
    // One buffer must serve all exchanges on this socket: a read may take in bytes beyond the
    // current answer, and they would be lost with a buffer made anew for each round.
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        http::request<http::string_body> req{http::verb::get, "/operator", 11};
        const Reply r = exchange(s, buffer, std::move(req));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "<h1>operator</h1>");
    }
}

TEST_F(ServerTest, MalformedRequestEndsOnlyItsConnection) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    // Only the absence of 200 is checked, so both an error answer and a bare close pass. The exact
    // status for this input is pinned in the raw socket table further down.
    EXPECT_EQ(raw("NOT A REQUEST\r\n\r\n").find("200"), std::string::npos);
    // 102400 bytes without a single line end: the request line never finishes, so the server has
    // to stop reading at a limit of its own rather than wait for the end of the line.
    EXPECT_EQ(raw(std::string(100 * 1024, 'A')).find("200"), std::string::npos);
    EXPECT_EQ(get("/operator").status, 200u);
}

// --- Host -----------------------------------------------------------------------------

TEST_F(ServerTest, ForeignHostIsRefused) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    // The connection still goes to the local server and only the Host header differs, as when a
    // foreign name resolves to this machine. The port is the right one, so it is the name that
    // causes the 403.
    const Reply foreign = request(http::verb::get, "/api/status", {}, std::nullopt, "evil.example:" + std::to_string(port));
    EXPECT_EQ(foreign.status, 403u);
    EXPECT_EQ(foreign.header(http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(request(http::verb::get, "/operator", {}, std::nullopt, "localhost:" + std::to_string(port)).status, 200u);
    // HTTP/1.0 does not require a Host header, so the request is well formed, yet a missing host
    // is refused like a foreign one. The answer carries the version of the request.
    const std::string missing = raw("GET /operator HTTP/1.0\r\n\r\n");
    EXPECT_THAT(missing, ::testing::StartsWith("HTTP/1.0 403"));
    // A refused upgrade: a page of another site cannot open the socket by name either.
    websocket::stream<tcp::socket> ws(connect());
    beast::error_code ec;
    // The first argument becomes the Host header of the upgrade request. With the `error_code`
    // overload a refusal is reported in `ec` instead of being thrown.
    ws.handshake("evil.example:" + std::to_string(port), "/ws/captions", ec);
    EXPECT_TRUE(ec);
}

// --- Request refusals -----------------------------------------------------------------

TEST_F(ServerTest, RefusesBodiesAndQueriesInPlainText) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    // The checks run in order: content type (415), JSON syntax (400), then the shape of the data
    // (422). Columns count the bytes consumed: `{"mode":` is 8 long, hence column 8; in the
    // duplicate case the second `"mode"` takes columns 13 to 18, so the error is placed at 18; an
    // empty body gives column 0. The texts are compared whole, so rewording a parser message
    // breaks this test.
    const struct {
        std::string target;
        std::string body;
        // `nullopt` sends no Content-Type at all, which is refused just like a wrong one. A
        // charset parameter and a `+json` suffix are both accepted as JSON.
        std::optional<std::string> content_type;
        unsigned status;
        std::string text;
    } cases[] = {
        {"/api/control/start", R"({"mode":"demo"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"/api/control/start", R"({"mode":"demo"})", std::nullopt, 415,
         "Expected request with `Content-Type: application/json`"},
        {"/api/control/start", R"({"mode":)", "application/json", 400,
         "Failed to parse the request body as JSON: mode: EOF while parsing a value at line 1 column 8"},
        {"/api/control/start", R"({"mode":"a","mode":"b"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `mode` at line 1 column 18"},
        {"/api/native-overlay/start", R"({"font_size":-1})", "application/json; charset=utf-8", 422,
         "Failed to deserialize the JSON body into the target type: font_size: invalid value: integer `-1`, expected "
         "u32 at line 1 column 15"},
        {"/api/system/copy-text", "[]", "application/vnd.halyard+json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
         "CopyTextRequest with 1 element at line 1 column 2"},
        {"/api/system/open-url", "", "application/json", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const Reply r = request(http::verb::post, c.target, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(r.header(http::field::content_type), "text/plain; charset=utf-8");
    }
    // Query errors are all 400, whether the field is missing or given twice, unlike the JSON body,
    // where a duplicate field is 422.
    const Reply no_state = get("/api/auth/supabase/status");
    EXPECT_EQ(no_state.status, 400u);
    EXPECT_EQ(no_state.body, "Failed to deserialize query string: missing field `state`");
    EXPECT_EQ(get("/api/auth/supabase/status?state=a&state=b").body,
              "Failed to deserialize query string: duplicate field `state`");
    EXPECT_EQ(get("/api/auth/supabase/status?state=a").status, 200u);
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const std::string head = R"({"mode":"demo","pad":")";
    // Pads the JSON to exactly `size` bytes: the head is 22 bytes and the closing quote and brace
    // are 2, so 2097152 leaves 2097128 for the `x` run. `size` must be at least 24, or the
    // unsigned subtraction wraps round.
    auto body_of = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
    const Reply fits = post_json("/api/control/start", body_of(2 * 1024 * 1024));
    // Read whole and handed to the handler (this server has no runtime).
    EXPECT_EQ(fits.body, R"({"detail":"the session runtime is not available"})");
    // One byte past the limit. Together with the body above this pins the bound as inclusive:
    // 2097152 bytes pass and 2097153 do not.
    const Reply over = post_json("/api/control/start", body_of(2 * 1024 * 1024 + 1));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(get("/operator").status, 200u);
}

TEST_F(ServerTest, ChunkedAndContinuedBodies) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    // A chunked request announces no total length, so the server cannot refuse it from the head
    // and has to count while it reads. The JSON around the text adds 11 bytes: `size` 10 makes a
    // body of 21.
    auto send_chunked = [&](std::size_t size) {
        auto s = connect();
        beast::flat_buffer buffer;
        http::request<http::string_body> req{http::verb::post, "/api/system/copy-text", 11};
        req.set(http::field::host, host_header());
        req.set(http::field::content_type, "application/json");
        req.body() = R"({"text":")" + std::string(size, 'x') + R"("})";
        req.chunked(true);
        // The whole body is written before anything is read, and this overload throws on failure.
        // A server that reset the connection while the client was still sending would fail the
        // test here instead of delivering its 413.
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buffer, res);
        return res;
    };
    EXPECT_EQ(send_chunked(10).body(), R"({"detail":"the clipboard is not available without the desktop shell"})");
    // The text alone fills the limit, so the 11 bytes of JSON around it push the body to 2097163.
    const auto over = send_chunked(2 * 1024 * 1024);
    EXPECT_EQ(over.result_int(), 413u);
    EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");

    // A client that waits for "100 Continue" before it sends the body.
    auto s = connect();
    const std::string body = R"({"url":"ftp://x"})";
    // Sends the head only, up to its blank line, and announces the 17 bytes of `body` that are
    // held back until the server asks for them.
    asio::write(s, asio::buffer(fmt::format("POST /api/system/open-url HTTP/1.1\r\nHost: {}\r\nContent-Type: "
                                            "application/json\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                                            host_header(), body.size())));
    beast::flat_buffer buffer;
    http::response<http::empty_body> interim;
    // The interim answer is a complete message of its own and has no body, hence `empty_body`. It
    // must be read before the final answer, and if the server never sent it, this read would get
    // nothing to return.
    http::read(s, buffer, interim);
    EXPECT_EQ(interim.result_int(), 100u);
    asio::write(s, asio::buffer(body));
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    // The handler's own complaint about the URL proves that the body sent after the 100 was joined
    // to the earlier head and parsed.
    EXPECT_EQ(res.body(), R"({"detail":"unsupported URL for system browser"})");
}

// --- Hostile requests -------------------------------------------------------------------

TEST_F(ServerTest, HostileRequestsOverARawSocket) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const std::string own = host_header();
    const std::string p = std::to_string(port);
    // `extra` is either empty or whole header lines, each ending in CRLF, because the CRLF after
    // it closes the head. A line without its ending would merge with the blank line and leave the
    // request unfinished.
    auto upgrade = [&](std::string extra, std::string_view key = good_key) {
        return fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n{}\r\n",
                           own, key, extra);
    };
    // No runtime here: a POST that reaches its handler answers that the runtime is missing.
    const std::string handler_ran = R"({"detail":"the session runtime is not available"})";
    // text/plain is a type that a browser sends across sites without a preflight, so the Origin
    // check has to stop such a request by itself. `Connection: close` makes the server end the
    // connection after its answer, which the reading loop below relies on.
    auto post_stop = [&](std::string extra) {
        return fmt::format("POST /api/control/stop HTTP/1.1\r\nHost: {}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 4\r\nConnection: close\r\n{}\r\nstop",
                           own, extra);
    };
    // Adds no Host of its own: each case supplies one, two or none through `head_lines`.
    auto get_operator = [&](std::string head_lines) {
        return fmt::format("GET /operator HTTP/1.1\r\n{}Connection: close\r\n\r\n", head_lines);
    };
    // Each case is raw bytes, since an HTTP client library would correct or reject many of them
    // before sending. Origin is checked for upgrades and POSTs but not for a plain GET of a page,
    // and it must match in port as well as name. In an absolute-form target the authority replaces
    // the Host header, both to accept and to refuse.
    const struct {
        std::string name;
        std::string bytes;
        unsigned status;
        // Needed where the status is ambiguous: the handler's answer about the missing runtime is
        // a 400 too, so only the text separates a request that reached its handler from one
        // refused earlier. `gzip, chunked` gets through because chunked comes last and so marks
        // where the body ends.
        std::string body = {};  // a part of what follows the head, when given
    } cases[] = {
        // Who may open the caption socket.
        {"upgrade, foreign origin", upgrade("Origin: http://evil.example\r\n"), 403,
         "requests from other sites are not accepted"},
        {"upgrade, null origin", upgrade("Origin: null\r\n"), 403},
        {"upgrade, file origin", upgrade("Origin: file://\r\n"), 403},
        {"upgrade, own origin on another port", upgrade("Origin: http://127.0.0.1:1\r\n"), 403},
        {"upgrade, two origins", upgrade("Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n"), 403},
        {"upgrade, own origin", upgrade("Origin: http://127.0.0.1:" + p + "\r\n"), 101},
        {"upgrade, own origin by name", upgrade("Origin: http://localhost:" + p + "\r\n"), 101},
        {"upgrade, own origin in IPv6", upgrade("Origin: http://[::1]:" + p + "\r\n"), 101},
        {"upgrade, no origin", upgrade(""), 101},
        // Who may drive the control interface.
        {"post, foreign origin", post_stop("Origin: http://evil.example\r\n"), 403},
        {"post, null origin", post_stop("Origin: null\r\n"), 403},
        {"post, own origin", post_stop("Origin: http://127.0.0.1:" + p + "\r\n"), 400, handler_ran},
        {"post, no origin", post_stop(""), 400, handler_ran},
        {"get page, foreign origin", get_operator("Host: " + own + "\r\nOrigin: http://evil.example\r\n"), 200,
         "<h1>operator</h1>"},
        // The WebSocket key.
        {"upgrade, no key",
         fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n",
                     own),
         400, "`Sec-WebSocket-Key` header missing"},
        {"upgrade, short key", upgrade("", "abc"), 400, "`Sec-WebSocket-Key` header is not valid"},
        {"upgrade, long key", upgrade("", "dGhlIHNhbXBsZSBub25jZSBsb25nZXIgdGhhbiAxNg=="), 400},
        {"upgrade, two keys", upgrade("Sec-WebSocket-Key: " + std::string(good_key) + "\r\n"), 400},
        // Host.
        {"two hosts", get_operator("Host: " + own + "\r\nHost: " + own + "\r\n"), 400, "Invalid `Host` header"},
        {"host list", get_operator("Host: " + own + ", evil.example\r\n"), 400},
        // Framing.
        {"te gzip",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own + "\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
         400, "Invalid `Transfer-Encoding` header"},
        {"te chunked then gzip",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         400},
        {"te chunked twice",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own +
             "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"te with a length",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own +
             "\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         400},
        {"te in http/1.0",
         "POST /api/control/stop HTTP/1.0\r\nHost: " + own + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"te gzip then chunked",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own +
             "\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
         400, handler_ran},
        // Request line and headers.
        {"no version", "GET /operator\r\nHost: " + own + "\r\n\r\n", 400},
        {"not a request", "NOT A REQUEST\r\n\r\n", 400},
        {"header without colon", "GET /operator HTTP/1.1\r\nHost " + own + "\r\n\r\n", 400},
        {"bad header name", "GET /operator HTTP/1.1\r\nHo(st: x\r\n\r\n", 400},
        {"oversized headers", "GET /operator HTTP/1.1\r\nHost: " + own + "\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
         431},
        {"relative target", get_operator("").replace(4, 9, "operator"), 400, "Invalid request target"},
        // Absolute form.
        {"absolute form", "GET http://" + own + "/operator HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n",
         200, "<h1>operator</h1>"},
        {"absolute form, its authority counts",
         "GET http://" + own + "/operator HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 200},
        {"absolute form, another server",
         "GET http://evil.example/operator HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n", 403},
        {"absolute form with a query",
         "GET http://" + own + "/static/operator/index.html?v=3 HTTP/1.1\r\nHost: " + own +
             "\r\nConnection: close\r\n\r\n",
         200, "<h1>operator</h1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, because after a framing error the two sides no longer
        // agree on where the next request would begin.
        auto s = connect();
        std::string head = answer_head(s, c.bytes);
        EXPECT_EQ(status_of(head), c.status) << head.substr(0, 200);
        EXPECT_FALSE(has_server_header(head)) << head.substr(0, 400);
        if (!c.body.empty()) {
            // The rest of a short answer, up to the close.
            beast::error_code ec;
            // The body may arrive with the head or in later pieces, so the search runs over
            // everything received so far. The loop ends at the first match or when the connection
            // does, and in the latter case the expectation below shows what came instead.
            while (!ec && head.find(c.body) == std::string::npos) {
                char chunk[4096];
                const std::size_t n = s.read_some(asio::buffer(chunk), ec);
                head.append(chunk, n);
            }
            EXPECT_THAT(head, ::testing::HasSubstr(c.body));
        }
    }
    // The refused request never ran its handler, and the server goes on.
    EXPECT_EQ(get("/operator").status, 200u);
}

// --- Read and write time-outs ---------------------------------------------------------

// Reads until the server ends the connection; false when it is still open after
// `give_up_s` seconds.
bool read_until_closed(tcp::socket& s, std::string& received, int give_up_s = 10) {
    const timeval give_up{give_up_s, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    beast::error_code ec;
    // Only an error ends the loop, and the end of the stream is reported as one. Bytes are
    // appended before `ec` is looked at again.
    while (!ec) {
        char chunk[16 * 1024];
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        received.append(chunk, n);
    }
    // A reset counts as closed as well as an orderly end: TCP sends one when a side closes while
    // data it has received is still unread.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST_F(ServerTest, RequestsThatStallAreCutAfterTheBound) {
    // 300 ms keeps the test short; the default bound is a minute.
    ASSERT_TRUE(start({.port = 0, .request_io_timeout_ms = 300}).has_value());
    struct Case {
        const char* what;
        std::string bytes;
        const char* answer_begins;  // empty: no answer
    };
    // The three cases stall in different reads: the first head lacks its closing blank line, the
    // second sends 8 of the 100 bytes it announced (`{{` is the formatter's escape for one brace),
    // and the third is complete and answered, then stalls the wait for the next request on the
    // same connection.
    const Case cases[] = {
        {"a head that stops halfway", fmt::format("GET /operator HTTP/1.1\r\nHost: {}\r\n", host_header()), ""},
        {"a body that stops halfway",
         fmt::format("POST /api/control/failover HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100\r\n\r\n{{\"mode\":",
                     host_header()),
         ""},
        {"an idle keep-alive connection", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host_header()),
         "HTTP/1.1 307"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = connect();
        asio::write(s, asio::buffer(c.bytes));
        std::string received;
        EXPECT_TRUE(read_until_closed(s, received));
        // A stalled request is closed without any error answer, so nothing at all may have
        // arrived. The idle connection must still have received the answer to its finished
        // request.
        if (*c.answer_begins) EXPECT_THAT(received, ::testing::StartsWith(c.answer_begins));
        else EXPECT_EQ(received, "");
    }
}

TEST_F(ServerTest, SteadyRequestsOutlastTheBound) {
    // Each request well within the bound, all of them together well past it.
    ASSERT_TRUE(start({.port = 0, .request_io_timeout_ms = 300}).has_value());
    auto s = connect();
    beast::flat_buffer buffer;
    // Twelve pauses of 100 ms add up to at least 1200 ms, four times the bound, while each pause
    // alone is a third of it. The test would fail if the time ran from the start of the connection
    // instead of anew for each request.
    for (int i = 0; i < 12; ++i) {
        http::request<http::string_body> req{http::verb::get, "/operator", 11};
        EXPECT_EQ(exchange(s, buffer, std::move(req)).status, 200u) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(ServerTest, HandlerTimeIsNotBounded) {
    auto desktop = std::make_shared<BlockingDesktop>();
    ReleaseAtEnd release_at_end{*desktop};
    ASSERT_TRUE(
        start({.port = 0, .desktop = desktop, .request_io_timeout_ms = 300}).has_value());
    // Posted from another thread, because the call does not return until the dialog is released,
    // and releasing it is this thread's job.
    auto picked = std::async(std::launch::async, [&] { return post_json("/api/system/pick-directory", "{}"); });
    // Without this wait the pause below could pass before the handler has begun, and the test
    // would prove nothing about its run time.
    desktop->wait_opened();
    // The dialog stays open for several bounds: the request is still answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    desktop->release();
    // `get` waits for the posting thread. The full answer shows that the connection outlived more
    // than three bounds spent in the handler and that the write after it got a time allowance of
    // its own.
    EXPECT_EQ(picked.get().body, R"({"directory":"/picked"})");
}

// Covers the writing side of the bound: the client asks for 32 MiB and then takes nothing in, so
// the server's write stops making progress.
TEST_F(ServerTest, AnswerThatIsNotTakenInIsCutAfterTheBound) {
    const std::size_t size = 32 * 1024 * 1024;
    write_all(project.root / "frontend/operator-panel/large.txt", std::string(size, 'x'));
    ASSERT_TRUE(start({.port = 0, .request_io_timeout_ms = 300}).has_value());
    tcp::socket s(client_ioc);
    s.open(tcp::v4());
    // Set between open and connect because the receive window is negotiated from this size when
    // the connection is made. A small window leaves most of the answer waiting on the server's
    // side.
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(fmt::format("GET /static/operator/large.txt HTTP/1.1\r\nHost: {}\r\n\r\n", host_header())));
    // The answer is far larger than the socket buffers and nothing is read for several
    // bounds: the server gives up on it and closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string received;
    EXPECT_TRUE(read_until_closed(s, received));
    // The head left before the write stalled, so the status is 200 even though the answer is cut.
    // A client can tell only from the missing bytes, which is why the size is checked next.
    EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_LT(received.size(), size);
}

}  // namespace
}  // namespace halyard

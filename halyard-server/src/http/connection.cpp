// The HTTP/1.1 side of the server. Each request goes through five steps: read its head,
// decide what to do from the head alone (http/request_decision.hpp), read the body a
// handler needs, handle it, and write the answer.

#include "http/connection.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "async/continuation.hpp"
#include "async/run_blocking.hpp"
#include "base/text.hpp"
#include "http/http_types.hpp"
#include "http/io_watchdog.hpp"
#include "http/request_decision.hpp"
#include "http/request_input.hpp"
#include "http/request_log.hpp"
#include "http/request_rules.hpp"
#include "http/response_head.hpp"
#include "http/socket_upgrade.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t header_limit = 16 * 1024;

using Parser = http::request_parser<http::string_body>;

// --- Time-outs --------------------------------------------------------------------------

// The connection's socket with its time-out.
struct Conn {
    tcp::socket& socket;
    IoWatchdog& watchdog;
};

// Writes an answer's head and body: straight away while the socket takes them (a small
// answer always fits), whatever is left through the library, within the time-out. The
// direct write spares the round through the scheduler, and with it the wake-up of another
// worker, that a completion costs.
asio::awaitable<beast::error_code> write_bytes(Conn c, std::string_view head, std::string_view body) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    beast::error_code ec;
    if (!c.socket.non_blocking()) c.socket.non_blocking(true, ec);
    std::size_t written = 0;
    if (!ec) written = asio::write(c.socket, buffers, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
    rest.consume(written);
    c.watchdog.begin();
    auto [wec, n] = co_await asio::async_write(c.socket, rest, use_tuple);
    (void)n;
    c.watchdog.end();
    co_return wec;
}

// --- Read -------------------------------------------------------------------------------

enum class HeadRead {
    read,
    ended,      // closed, reset or timed out: nobody to answer
    malformed,  // a request line or header that does not parse: 400
    too_large,  // the head is over the limit: 431
};

HeadRead read_head(const beast::error_code& ec) {
    if (!ec) return HeadRead::read;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return HeadRead::too_large;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return HeadRead::ended;
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) return HeadRead::malformed;
    return HeadRead::ended;
}

asio::awaitable<HeadRead> read_head(Conn c, beast::flat_buffer& buffer, Parser& parser) {
    parser.header_limit(header_limit);
    // The length is checked against the limit once the route is known, so that a long
    // body is answered 413 rather than dropped with the connection.
    parser.body_limit(boost::none);
    c.watchdog.begin();
    auto [ec, n] = co_await http::async_read_header(c.socket, buffer, parser, as_continuation(use_tuple));
    (void)n;
    c.watchdog.end();
    co_return read_head(ec);
}

// The request as handlers see it; an absolute-form target gives the same path and query
// as its origin form.
ServerRequest request_record(const http::request_header<>& req) {
    ServerRequest request;
    request.method = std::string(req.method_string());
    const auto target = parse_request_target(req.target());
    if (target) {
        request.path = target->path;
        request.query = target->query;
        request.target = request.query.empty() ? request.path : request.path + "?" + request.query;
    } else {
        request.target = std::string(req.target());
        request.path = request.target;
    }
    if (auto ct = req.find(http::field::content_type); ct != req.end()) request.content_type = std::string(ct->value());
    return request;
}

// --- Body -------------------------------------------------------------------------------

enum class BodyRead { read, refused, connection_lost };

// Reads the body of a request for a handler into `request.body`. A body over the limit or
// one that cannot be read leaves the stream unusable; a JSON route answers it with its
// refusal, any other route ends the connection when the client is gone.
asio::awaitable<BodyRead> read_body(Conn c, beast::flat_buffer& buffer, Parser& parser, Decision& d,
                                    ServerRequest& request) {
    auto& req = parser.get();
    const bool json = d.route->input == RouteInput::json_body;
    parser.body_limit(max_json_body_bytes);
    if (req[http::field::expect] == "100-continue") {
        const std::string cont = fmt::format("HTTP/{}.{} 100 Continue\r\n\r\n", req.version() / 10, req.version() % 10);
        const beast::error_code wec = co_await write_bytes(c, cont, {});
        if (wec) co_return BodyRead::connection_lost;
    }
    c.watchdog.begin();
    auto [rec, rn] = co_await http::async_read(c.socket, buffer, parser, as_continuation(use_tuple));
    (void)rn;
    c.watchdog.end();
    if (rec == http::error::body_limit) {
        if (json) d = answer_with(refusal_response(body_too_large_refusal()), d.answer_body);
        co_return BodyRead::refused;
    }
    if (rec) {
        // The client is gone or the body is malformed: the stream is not usable.
        if (!json) co_return BodyRead::connection_lost;
        d = answer_with(refusal_response(body_read_refusal(rec.message())), d.answer_body);
        co_return BodyRead::refused;
    }
    request.body = std::move(req.body());
    co_return BodyRead::read;
}

// --- Handle -----------------------------------------------------------------------------

asio::awaitable<ServerResponse> handle(const std::shared_ptr<ServerCore>& core, Decision& d,
                                       const ServerRequest& request) {
    switch (d.kind) {
        case Decision::Kind::static_file: {
            auto read_file = [core, mount = d.mount, rest = d.mount_rest, path = request.path] {
                return serve_static(*mount, rest, path);
            };
            const auto index = static_cast<std::size_t>(d.mount - core->mounts.data());
            co_return co_await core->mount_reads.at(index).run(std::move(read_file));
        }
        case Decision::Kind::route: {
            const Route& route = *d.route;
            try {
                co_return co_await route.handler(request);
            } catch (const std::exception& e) {
                core->http_log->error("handler {} failed: {}", route.handler_name, to_valid_utf8(e.what()));
            } catch (...) {
                core->http_log->error("handler {} failed", route.handler_name);
            }
            co_return text_response(500, "Internal Server Error");
        }
        case Decision::Kind::answer:
        case Decision::Kind::websocket: break;
    }
    co_return std::move(d.answer);
}

// --- Write ------------------------------------------------------------------------------

// What a closing connection takes in after its answer, up to `limit_bytes`, until the
// client stops sending or the caller's time bound closes the stream. The caller has shut
// its sending side down.
template <class Stream>
asio::awaitable<void> drain_input(Stream& stream, std::size_t limit_bytes) {
    std::array<char, 16 * 1024> sink;
    for (std::size_t taken = 0; taken < limit_bytes;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        taken += n;
    }
}

asio::awaitable<void> drain_unread(Conn c) {
    // One bound for the whole drain, not for each read.
    c.watchdog.begin(std::chrono::seconds(5));
    co_await drain_input(c.socket, 4 * max_json_body_bytes);
    c.watchdog.end();
}

// What a closing connection takes in after its answer: the rest of a body left unread, or
// whatever the client still sends (after a request that could not be framed).
enum class Drain { unread_body, everything };

// Writes the answer; false when the connection ends with it.
asio::awaitable<bool> write_answer(Conn c, const Parser& parser, ServerResponse answer, AnswerBody body,
                                   AfterAnswer after, RequestLog& log, Drain drain) {
    log.finished(answer.status);
    const std::string answer_head = response_head(answer, parser.get().version(), after, answer.body.size());
    const std::string_view sent_body = body == AnswerBody::send ? std::string_view(answer.body) : std::string_view();
    const beast::error_code wec = co_await write_bytes(c, answer_head, sent_body);
    if (wec) co_return false;
    log.end_of_stream();
    if (after == AfterAnswer::keep_alive) co_return true;
    beast::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    // A body left unread would make the close a reset, and the client could lose the
    // answer: take in what it still sends, up to a bound.
    if (drain == Drain::everything || !parser.is_done()) co_await drain_unread(c);
    co_return false;
}

// The answer to a head that could not be read: the connection ends after it.
asio::awaitable<void> refuse_head(Conn c, HeadRead why) {
    const ServerResponse answer = why == HeadRead::too_large ? text_response(431, "Request Header Fields Too Large")
                                                             : text_response(400, "Bad Request");
    const std::string head = response_head(answer, 11, AfterAnswer::close, answer.body.size());
    const beast::error_code wec = co_await write_bytes(c, head, answer.body);
    if (wec) co_return;
    beast::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await drain_unread(c);
}

// --- The connection ---------------------------------------------------------------------

// Holds one of the WebSocket places while the socket runs.
struct WebSocketPlace {
    std::atomic<std::size_t>* open = nullptr;
    WebSocketPlace(std::atomic<std::size_t>& count, std::size_t limit) {
        if (count.fetch_add(1) < limit) open = &count;
        else count.fetch_sub(1);
    }
    WebSocketPlace(const WebSocketPlace&) = delete;
    WebSocketPlace& operator=(const WebSocketPlace&) = delete;
    ~WebSocketPlace() {
        if (open) open->fetch_sub(1);
    }
};

asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<ServerCore> core,
                                     std::shared_ptr<OpenConnection> open) {
    // Until an upgrade hands the socket over, the server's end closes it here; the socket
    // goes before this lets go.
    struct LetGo {
        OpenConnection& open;
        ~LetGo() { open.let_go(); }
    } let_go{*open};
    open->hold([&socket] {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    });
    const WatchdogStop watchdog{IoWatchdog::closing(socket, core->io_timeout_ms)};
    const Conn c{socket, *watchdog.watchdog};
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        const HeadRead head = co_await read_head(c, buffer, parser);
        if (head == HeadRead::ended) co_return;
        if (head != HeadRead::read) {
            co_await refuse_head(c, head);
            co_return;
        }
        const auto& req = parser.get();
        ServerRequest request = request_record(req);
        RequestLog log(core->http_log, request.method, std::string_view(req.target().data(), req.target().size()), req.version());

        const ServedTable table{core->routes, core->mounts, core->host, core->port};
        const auto length = parser.content_length();
        Decision d = decide_request(table, req, length ? std::optional<std::uint64_t>(*length) : std::nullopt);
        bool close_after = d.framing == RequestFraming::lost;
        if (d.kind == Decision::Kind::websocket) {
            WebSocketPlace place(core->open_websockets, core->limits.websockets);
            if (place.open) {
                // Named, not temporaries: g++ 12 mishandles temporaries with destructors that
                // live across a suspension inside one full-expression.
                auto upgrade = parser.release();
                std::string early = beast::buffers_to_string(buffer.data());
                std::function<void()> opened = [&log] { log.finished(101); };
                // The socket keeps its own time-outs; it starts as a fresh connection would.
                watchdog.watchdog->stop();
                beast::error_code ignored;
                socket.non_blocking(false, ignored);
                // The handler holds it with its own close; a server's end that comes in
                // between is kept for it.
                open->let_go();
                SocketUpgrade taken{beast::tcp_stream(std::move(socket)), std::move(upgrade), std::move(early),
                                    std::move(request.query), std::move(opened), open};
                co_await core->socket(std::move(taken));
                co_return;
            }
            // The text clients have always been given, kept as it is.
            d = answer_with(text_response(503, "Service Unavailable: too many open caption sockets"));
            close_after = true;
        }

        if (d.kind == Decision::Kind::route && !parser.is_done()) {
            const BodyRead body = co_await read_body(c, buffer, parser, d, request);
            if (body == BodyRead::connection_lost) co_return;
            if (body == BodyRead::refused) close_after = true;
        }
        if (!parser.is_done()) close_after = true;  // an unread body: the stream cannot go on

        ServerResponse answer = co_await handle(core, d, request);
        const AfterAnswer after =
            parser.get().keep_alive() && !close_after ? AfterAnswer::keep_alive : AfterAnswer::close;
        const Drain drain = d.framing == RequestFraming::lost ? Drain::everything : Drain::unread_body;
        if (!co_await write_answer(c, parser, std::move(answer), d.answer_body, after, log, drain)) co_return;
    }
}

}  // namespace

asio::awaitable<void> refuse_connection(tcp::socket socket, std::shared_ptr<ServerCore> core) {
    // While many refusals are still being written, further ones are only closed: the
    // refusals must not take the descriptors they protect.
    constexpr std::size_t refusing_limit = 64;
    const std::size_t before = core->refusing.fetch_add(1);
    struct Release {
        std::atomic<std::size_t>& n;
        ~Release() { n.fetch_sub(1); }
    } release{core->refusing};
    if (before >= refusing_limit) co_return;
    beast::tcp_stream stream(std::move(socket));
    const ServerResponse answer = text_response(503, "Service Unavailable: too many open connections");
    const std::string head = response_head(answer, 11, AfterAnswer::close, answer.body.size());
    stream.expires_after(std::chrono::seconds(2));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(answer.body)};
    auto [wec, wn] = co_await asio::async_write(stream, buffers, use_tuple);
    (void)wn;
    if (wec) co_return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // A request already sent would turn the close into a reset that can take the answer
    // with it: take in what the client still sends, briefly.
    stream.expires_after(std::chrono::seconds(1));
    co_await drain_input(stream, 64 * 1024);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ServerCore> core,
                                       std::shared_ptr<OpenConnection> open) {
    if (!open) open = std::make_shared<OpenConnection>(socket.get_executor());
    try {
        co_await run_connection(std::move(socket), core, std::move(open));
    } catch (const std::exception& e) {
        core->http_log->error("connection failed: {}", to_valid_utf8(e.what()));
    } catch (...) {
        core->http_log->error("connection failed");
    }
}

}  // namespace halyard

// The protocol side of the server: listener, HTTP/1.1 connections, the route dispatch
// with the refusals of the HTTP layer, request logging and the caption socket. The only
// file of the server that includes the protocol library.

#include "http/server.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "api/request_records.hpp"
#include "api/routes.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/http_types.hpp"
#include "http/logging.hpp"
#include "http/static_files.hpp"
#include "sign_in/sign_in.hpp"
#include "socket/caption_feed.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Reading a request (head and body) and writing an answer; a handler's own run time is
// not limited.
constexpr std::chrono::seconds io_timeout{60};
constexpr std::size_t header_limit = 16 * 1024;
constexpr std::size_t page_frame_limit = 1024 * 1024;

struct ServerCore {
    ServerState state;
    ServerServices services;
    std::vector<StaticMount> mounts;
    std::string host;
    std::uint16_t port = 0;  // bound
    std::shared_ptr<spdlog::logger> http_log;
    std::shared_ptr<asio::thread_pool> blocking;
};

using WsStream = websocket::stream<beast::tcp_stream>;

// --- Caption socket -----------------------------------------------------------------

asio::awaitable<bool> send_text(WsStream& ws, const SharedText& text) {
    auto [ec, n] = co_await ws.async_write(asio::buffer(*text), use_tuple);
    (void)n;
    co_return !ec;
}

// Frames from the page are read and dropped; the end of the page's stream (or a read
// error, after which the stream is done) stops the sender.
asio::awaitable<void> drain_page(std::shared_ptr<WsStream> ws, std::shared_ptr<asio::cancellation_signal> stop) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        (void)n;
        if (ec) break;
        buffer.consume(buffer.size());
    }
    stop->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> forward_updates(std::shared_ptr<WsStream> ws, CaptionSubscription* sub) {
    for (;;) {
        const CaptionUpdate u = co_await sub->next();
        switch (u.kind) {
            case CaptionUpdate::Kind::snapshot:
                if (!co_await send_text(*ws, u.text)) co_return;
                break;
            case CaptionUpdate::Kind::lagged: break;  // the lost snapshots are skipped
            case CaptionUpdate::Kind::closed: co_return;
        }
    }
}

// The snapshot view: the current snapshot at once, then every published one.
asio::awaitable<void> run_snapshot_view(std::shared_ptr<WsStream> ws, CaptionFeed& feed) {
    auto sub = feed.subscribe();  // first, so that nothing published from here on is missed
    const SharedText first = co_await feed.current();
    if (!co_await send_text(*ws, first)) co_return;
    const auto ex = co_await asio::this_coro::executor;
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, drain_page(ws, stop), asio::detached);
    auto forward = forward_updates(ws, sub.get());
    auto [e] = co_await asio::co_spawn(ex, std::move(forward), asio::bind_cancellation_slot(stop->slot(), use_tuple));
    (void)e;  // a send failure, the end of the feed or the page's end: the connection ends
    stop->slot().clear();
    sub.reset();  // before the page can see the end
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
}

// The overlay view pages its frames by itself; until that lands it gets the snapshot view.
asio::awaitable<void> run_overlay_view(std::shared_ptr<WsStream> ws, CaptionFeed& feed,
                                       std::optional<std::string> /*lang*/) {
    co_await run_snapshot_view(std::move(ws), feed);
}

asio::awaitable<void> run_caption_socket(std::shared_ptr<WsStream> ws, std::shared_ptr<ServerCore> core,
                                         std::string view, QueryMap query) {
    ws->auto_fragment(false);  // one frame per snapshot
    ws->text(true);
    ws->read_message_max(page_frame_limit);
    if (!core->services.captions) co_return;
    if (view == "overlay") {
        std::optional<std::string> lang;
        if (auto it = query.find("lang"); it != query.end()) lang = it->second;
        co_await run_overlay_view(std::move(ws), *core->services.captions, std::move(lang));
    } else {
        co_await run_snapshot_view(std::move(ws), *core->services.captions);
    }
}

bool header_has_token(std::string_view value, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t comma = value.find(',', pos);
        if (comma == std::string_view::npos) comma = value.size();
        if (ascii_iequals(trim(value.substr(pos, comma - pos)), token)) return true;
        pos = comma + 1;
    }
    return false;
}

// The refusal of a request to the socket route that is no WebSocket upgrade.
std::optional<ServerResponse> upgrade_refusal(const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get) return text_response(405, "Request method must be `GET`");
    if (!header_has_token(req[http::field::connection], "upgrade"))
        return text_response(400, "Connection header did not include 'upgrade'");
    if (!ascii_iequals(trim(req[http::field::upgrade]), "websocket"))
        return text_response(400, "`Upgrade` header did not include 'websocket'");
    if (trim(req[http::field::sec_websocket_version]) != "13")
        return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (req.find(http::field::sec_websocket_key) == req.end())
        return text_response(400, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

// --- HTTP -----------------------------------------------------------------------------

struct Resolved {
    const Route* route = nullptr;
    const StaticMount* mount = nullptr;
    std::string_view mount_rest;
    bool head = false;
    std::optional<ServerResponse> answer;  // the HTTP layer's own answer (404, 405)
};

Resolved resolve(const ServerCore& core, std::string_view method, std::string_view path) {
    Resolved r;
    const bool is_head = method == "HEAD";
    bool path_known = false;
    for (const auto& route : route_table()) {
        if (route.path != path) continue;
        path_known = true;
        if (route.method == method || (is_head && route.method == "GET")) {
            r.route = &route;
            r.head = is_head;
            return r;
        }
    }
    if (path_known) {
        r.answer = empty_response(405);
        return r;
    }
    for (const auto& mount : core.mounts) {
        if (path == mount.prefix || (path.starts_with(mount.prefix) && path[mount.prefix.size()] == '/')) {
            if (method != "GET" && !is_head) {
                r.answer = empty_response(405);
                return r;
            }
            r.mount = &mount;
            r.mount_rest = path.substr(mount.prefix.size());
            r.head = is_head;
            return r;
        }
    }
    r.answer = empty_response(404);
    return r;
}

std::string_view version_text(unsigned version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

class RequestLog {
public:
    RequestLog(const std::shared_ptr<spdlog::logger>& log, std::string_view method, std::string_view target,
               unsigned version)
        : log_(log),
          span_(fmt::format("request{{method={} uri={} version={}}}", method, to_valid_utf8(target),
                            version_text(version))),
          start_(std::chrono::steady_clock::now()) {
        log_->debug("{}: started processing request", span_);
    }
    void finished(unsigned status) {
        const double ms = latency_ms();
        log_->debug("{}: finished processing request latency={:.3} ms status={}", span_, ms, status);
        if (status >= 500) {
            log_->error("{}: response failed classification=Status code: {} {} latency={:.3} ms", span_, status,
                        std::string_view(http::obsolete_reason(static_cast<http::status>(status))), ms);
        }
    }
    void end_of_stream() { log_->debug("{}: end of stream", span_); }

private:
    double latency_ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }
    const std::shared_ptr<spdlog::logger>& log_;
    std::string span_;
    std::chrono::steady_clock::time_point start_;
};

http::response<http::string_body> to_beast(ServerResponse r, unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    for (auto& [name, value] : r.headers) res.set(name, value);
    const std::size_t length = r.body.size();
    if (!head) res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    res.content_length(length);
    return res;
}

asio::awaitable<void> drain_unread(beast::tcp_stream& stream) {
    constexpr std::size_t limit = 4 * max_json_body_bytes;
    stream.expires_after(std::chrono::seconds(5));
    std::array<char, 16 * 1024> sink;
    std::size_t drained = 0;
    while (drained < limit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        drained += n;
    }
}

// Serves one connection: requests one after another while the client keeps it alive;
// a WebSocket upgrade hands the connection to the caption socket.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<ServerCore> core) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        // The length is checked against the limit once the route is known, so that a
        // long body is answered 413 rather than dropped with the connection.
        parser.body_limit(boost::none);
        stream.expires_after(io_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        (void)n;
        if (ec) co_return;  // closed, timed out or malformed: this connection ends

        auto& req = parser.get();
        const std::string method(req.method_string());
        const std::string target(req.target());
        RequestLog log(core->http_log, method, target, req.version());

        const auto qpos = target.find('?');
        ServerRequest request;
        request.method = method;
        request.target = target;
        request.path = target.substr(0, qpos);
        request.query = qpos == std::string::npos ? std::string() : target.substr(qpos + 1);
        if (auto ct = req.find(http::field::content_type); ct != req.end()) request.content_type = std::string(ct->value());

        bool close_after = false;
        bool head = false;
        std::optional<ServerResponse> answer;
        const Route* route = nullptr;

        if (!host_names_this_server(req[http::field::host], core->port, core->host)) {
            answer = text_response(403, "Forbidden: this server answers only requests addressed to itself");
        } else {
            Resolved found = resolve(*core, method, request.path);
            head = found.head;
            if (found.answer) {
                answer = std::move(found.answer);
            } else if (found.mount) {
                // Named, not a temporary: g++ 12 mishandles temporaries with destructors
                // that live across a suspension inside one full-expression.
                const StaticMount* mount = found.mount;
                const std::string_view rest = found.mount_rest;
                const std::string_view path = request.path;
                auto read_file = [mount, rest, path]() -> asio::awaitable<ServerResponse> {
                    co_return serve_static(*mount, rest, path);
                };
                answer = co_await asio::co_spawn(*core->services.blocking, std::move(read_file), asio::use_awaitable);
            } else {
                route = found.route;
            }
        }

        if (route && route->input == RouteInput::websocket) {
            if (auto refusal = upgrade_refusal(req)) {
                answer = std::move(refusal);
            } else {
                std::string view = "operator";
                QueryMap query = query_string_map(request.query);
                if (auto it = query.find("view"); it != query.end()) view = it->second;
                stream.expires_never();
                auto ws = std::make_shared<WsStream>(std::move(stream));
                websocket::stream_base::timeout timeouts{};
                timeouts.handshake_timeout = std::chrono::seconds(30);
                timeouts.idle_timeout = websocket::stream_base::none();
                timeouts.keep_alive_pings = false;
                ws->set_option(timeouts);
                const http::request<http::string_body> upgrade = parser.release();
                auto [aec] = co_await ws->async_accept(upgrade, use_tuple);
                if (aec) co_return;  // the upgrade failed: end without a trace
                log.finished(101);
                co_await run_caption_socket(std::move(ws), core, std::move(view), std::move(query));
                co_return;
            }
        }

        const bool has_body = !parser.is_done();
        if (route && !answer && route->input == RouteInput::json_body) {
            if (auto refused = check_json_content_type(request.content_type)) {
                answer = refusal_response(*refused);
            } else if (auto len = parser.content_length(); len && *len > max_json_body_bytes) {
                answer = refusal_response(body_too_large_refusal());
            }
        }
        if (route && !answer && has_body) {
            parser.body_limit(max_json_body_bytes);
            if (req[http::field::expect] == "100-continue") {
                http::response<http::empty_body> cont{http::status::continue_, req.version()};
                auto [wec, wn] = co_await http::async_write(stream, cont, use_tuple);
                (void)wn;
                if (wec) co_return;
            }
            auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
            (void)rn;
            if (rec == http::error::body_limit) {
                close_after = true;
                if (route->input == RouteInput::json_body) answer = refusal_response(body_too_large_refusal());
            } else if (rec) {
                // The client is gone or the body is malformed: the stream is not usable.
                close_after = true;
                if (route->input == RouteInput::json_body) answer = refusal_response(body_read_refusal(rec.message()));
                else co_return;
            } else {
                request.body = std::move(req.body());
            }
        }
        if (!parser.is_done()) close_after = true;  // an unread body: the stream cannot go on

        if (!answer && route) {
            stream.expires_never();
            try {
                answer = co_await route->handler(RequestContext{core->state, core->services, route->handler_name, request});
            } catch (const std::exception& e) {
                core->http_log->error("handler {} failed: {}", route->handler_name, to_valid_utf8(e.what()));
                answer = text_response(500, "Internal Server Error");
            } catch (...) {
                core->http_log->error("handler {} failed", route->handler_name);
                answer = text_response(500, "Internal Server Error");
            }
        }
        if (!answer) answer = empty_response(404);

        log.finished(answer->status);
        const bool keep_alive = req.keep_alive() && !close_after;
        auto res = to_beast(std::move(*answer), req.version(), head, keep_alive);
        stream.expires_after(io_timeout);
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        (void)wn;
        if (wec) co_return;
        log.end_of_stream();
        if (!keep_alive) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            // A body left unread would make the close a reset, and the client could lose
            // the answer: take in what it still sends, up to a bound.
            if (!parser.is_done()) co_await drain_unread(stream);
            co_return;
        }
    }
}

// No exception leaves a connection: whatever happens ends this connection only.
asio::awaitable<void> guarded_connection(tcp::socket socket, std::shared_ptr<ServerCore> core) {
    try {
        co_await run_connection(std::move(socket), core);
    } catch (const std::exception& e) {
        core->http_log->error("connection failed: {}", to_valid_utf8(e.what()));
    } catch (...) {
        core->http_log->error("connection failed");
    }
}

bool transient_accept_error(const beast::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

}  // namespace

Result<SocketAddressText> parse_socket_address(const std::string& text) {
    const auto invalid = fail("invalid socket address syntax");
    std::string_view t = text;
    SocketAddressText out;
    std::string_view port_text;
    if (!t.empty() && t.front() == '[') {
        const auto close = t.find("]:");
        if (close == std::string_view::npos) return invalid;
        out.address = std::string(t.substr(1, close - 1));
        port_text = t.substr(close + 2);
        out.v6 = true;
        beast::error_code ec;
        asio::ip::make_address_v6(out.address, ec);
        if (ec || out.address.find('%') != std::string::npos) return invalid;
    } else {
        const auto colon = t.rfind(':');
        if (colon == std::string_view::npos) return invalid;
        out.address = std::string(t.substr(0, colon));
        port_text = t.substr(colon + 1);
        beast::error_code ec;
        asio::ip::make_address_v4(out.address, ec);
        if (ec) return invalid;
    }
    if (port_text.empty() || port_text.size() > 5) return invalid;
    unsigned long port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return invalid;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port > 65535) return invalid;
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

asio::awaitable<Status> serve(ServeOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    // 1. The session runtime.
    std::shared_ptr<SessionRuntime> runtime;
    if (options.create_runtime) {
        auto created = options.create_runtime(options.project_root, ex);
        if (!created) co_return fail(created.error());
        runtime = std::move(*created);
    }
    // 2.-4. Sign-in state and server state.
    const std::string redirect = fmt::format("http://{}:{}/auth/callback", options.host, options.port);
    auto core = std::make_shared<ServerCore>();
    core->state = ServerState{runtime, options.project_root, options.desktop, SignInState::from_env(redirect)};
    // 5. Routes (a static table), the two static folders and the request logging.
    core->mounts = {
        StaticMount{"/static/operator", options.project_root / "frontend" / "operator-panel"},
        StaticMount{"/static/captions", options.project_root / "frontend" / "captions-overlay"},
    };
    core->http_log = log_target(http_log_target);
    if (options.captions) core->services.captions = options.captions;
    else if (runtime) core->services.captions = make_runtime_caption_feed(runtime);
    else core->services.captions = std::make_shared<SnapshotBroadcast>(idle_snapshot_text());
    // 6. The literal socket address.
    const std::string address_text = fmt::format("{}:{}", options.host, options.port);
    auto address = parse_socket_address(address_text);
    if (!address) co_return fail(address.error());
    // 7. Bind.
    tcp::acceptor acceptor(ex);
    {
        beast::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address(address->address), address->port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) co_return fail(ec.message());
        core->port = acceptor.local_endpoint(ec).port();
        if (ec) co_return fail(ec.message());
    }
    core->host = options.host;
    if (options.blocking_pool) {
        core->services.blocking = options.blocking_pool;
    } else {
        core->blocking =
            std::make_shared<asio::thread_pool>(options.blocking_threads == 0 ? 1 : options.blocking_threads);
        core->services.blocking = core->blocking.get();
    }
    // 8. Announce.
    log_target(server_log_target)
        ->info("Lumora Live local server listening address={}",
               address->v6 ? fmt::format("[{}]:{}", address->address, address->port) : address_text);
    if (options.on_listening) options.on_listening(core->port);
    // 9. Serve.
    auto& ioc_ex = ex;
    for (;;) {
        // Each connection on a strand of its own.
        const auto strand = asio::make_strand(ioc_ex);
        auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
        if (ec) {
            if (!transient_accept_error(ec)) co_return fail(ec.message());
            // Out of descriptors and the like: wait a little rather than end the server.
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        const auto conn_ex = socket.get_executor();
        asio::co_spawn(conn_ex, guarded_connection(std::move(socket), core), asio::detached);
    }
}

}  // namespace halyard

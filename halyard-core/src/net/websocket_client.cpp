// The WebSocket client: TCP and TLS from Asio, the HTTP upgrade from Beast, and the frame
// layer here. Beast's own websocket stream is not used for the frames because its close
// reads and throws away every data frame until the peer's close frame arrives, and the
// realtime services send their last transcripts after our close.

#include "net/websocket_client.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "async/async_lock.hpp"
#include "base/base64.hpp"
#include "base/header_list.hpp"
#include "base/text.hpp"
#include "net/detail/name_lookup.hpp"
#include "net/tls_trust.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace halyard {

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
    const std::string shown = url_without_query(url);
    auto bad = [&](std::string_view why) { return fail("invalid WebSocket URL ({}): {}", shown, why); };
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return bad(parsed.error().message());
    const auto& u = *parsed;
    WebSocketUrl out;
    const std::string scheme = ascii_lower(std::string(u.scheme()));
    if (scheme == "wss") out.tls = true;
    else if (scheme != "ws") return bad("the scheme must be ws or wss");
    if (u.has_fragment()) return bad("a WebSocket address has no fragment");
    out.host = u.host_address();  // without the brackets of an IPv6 literal
    if (out.host.empty()) return bad("no host");
    if (u.has_port() && !u.port().empty()) {
        const auto port = u.port();
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
            return bad("the port must be a number from 1 to 65535");
        out.port = std::string(port);
    } else {
        out.port = out.tls ? "443" : "80";
    }
    out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

namespace {

constexpr std::uint8_t op_continuation = 0x0;
constexpr std::uint8_t op_text = 0x1;
constexpr std::uint8_t op_binary = 0x2;
constexpr std::uint8_t op_close = 0x8;
constexpr std::uint8_t op_ping = 0x9;
constexpr std::uint8_t op_pong = 0xA;

std::string accept_key(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    return base64(digest);
}

// A TCP close, or a TLS end with or without close_notify.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// A close status that may stand in a close frame: not one of those below 1000, not 1004
// (reserved), 1005 (no status) or 1006 (no close frame), which only stand for what a frame
// did not say, not 1015 (a failed TLS handshake), and none of 1016 to 2999, which no
// protocol document has assigned yet. 3000 to 3999 are registered for libraries and
// applications, 4000 to 4999 are theirs to use privately; none is defined from 5000 up.
bool may_be_sent(std::uint16_t status) {
    if (status < 1000) return false;
    if (status == 1004 || status == 1005 || status == 1006 || status == 1015) return false;
    return status < 1016 || (status >= 3000 && status <= 4999);
}

// How long a peer that broke the protocol has to take our close frame saying so, a send
// already under way included, before the connection is cut without it.
constexpr std::chrono::milliseconds protocol_close_timeout{1000};

// Thrown out of an operation only when its task was cancelled.
asio::awaitable<void> throw_if_cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit WebSocketConnection(Strand s)
        : strand(std::move(s)), socket(strand), deadline(strand), lookup_wake(strand) {}
    // The lookup goes first: its thread may hand an answer to the strand only while the
    // connection, and so its context, stands.
    ~WebSocketConnection() {
        lookup.reset();
        close_socket();
    }

    Strand strand;
    tcp::socket socket;
    std::optional<ssl::context> tls_context;
    std::optional<ssl::stream<tcp::socket>> tls;  // holds the socket once TLS is set up
    std::string shown_url;
    std::size_t max_message_bytes = 0;
    // While connecting: the name lookup to abandon and the deadline that cuts the attempt off.
    std::optional<detail::NameLookup> lookup;
    asio::steady_timer deadline;
    bool connecting = false;
    bool timed_out = false;
    // Given up (cancelled or timed out): every step ends and none opens anything more.
    bool aborted = false;
    // The lookup's answer, and the timer whose cancel wakes the connect for it or for abort().
    std::optional<Result<std::vector<tcp::endpoint>>> lookup_answer;
    asio::steady_timer lookup_wake;

    // Strand only from here on.
    std::string rd;  // received, not yet parsed
    std::size_t rd_pos = 0;
    bool close_sent = false;
    bool ended = false;  // the peer's close frame was seen
    std::optional<WebSocketClose> peer_close;
    std::optional<Error> broken;        // the read side failed: nothing more to send or read
    std::optional<Error> write_broken;  // a send failed: what was received can still be read
    AsyncMutex<std::monostate> write_lock;

    Error error(std::string_view what, const error_code& ec) const {
        return Error(fmt::format("WebSocket {} for url ({}): {}", what, shown_url, ec.message()));
    }
    Error error(std::string_view what, std::string_view detail) const {
        return Error(fmt::format("WebSocket {} for url ({}): {}", what, shown_url, detail));
    }

    tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

    // What a connect step gives once the connect was aborted (the caller sees its own
    // cancellation or the time-out instead).
    std::unexpected<Error> given_up() const { return fail(error("connection failed", "given up")); }

    void close_socket() {
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
    }

    // Ends whatever the connection is waiting for: a lookup, a connect, TLS, the upgrade, a
    // read or a write. Strand only.
    void abort() {
        aborted = true;
        lookup.reset();
        lookup_wake.cancel();
        close_socket();
    }

    asio::awaitable<std::size_t> read_some(asio::mutable_buffer b, error_code& ec) {
        if (tls) co_return co_await tls->async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
        co_return co_await socket.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> write_all(asio::const_buffer b, error_code& ec) {
        if (tls) co_await asio::async_write(*tls, b, asio::redirect_error(asio::use_awaitable, ec));
        else co_await asio::async_write(socket, b, asio::redirect_error(asio::use_awaitable, ec));
    }

    // ---- connecting ----

    // A service that takes the connection and never completes TLS or the upgrade, or a name
    // lookup that does not end, must not hold the caller: at the deadline the connect is
    // aborted, which ends whatever step is waiting.
    asio::awaitable<Status> connect(WebSocketUrl url, WebSocketOptions options) {
        max_message_bytes = options.max_message_bytes;
        const auto timeout = options.connect_timeout;
        connecting = true;
        deadline.expires_after(timeout);
        deadline.async_wait([weak = weak_from_this()](const error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || !self->connecting) return;
            self->timed_out = true;
            self->abort();
        });
        Status connected = co_await connect_steps(url, options);
        connecting = false;
        deadline.cancel();
        lookup.reset();
        if (timed_out)
            co_return fail(error("connection timed out",
                                 fmt::format("no connection, TLS and upgrade within {}", duration_text(timeout))));
        co_return connected;
    }

    // A numeric host needs no lookup. A name is looked up on a thread of its own
    // (net/detail/name_lookup.hpp), which cannot be interrupted there, so the connect does
    // not wait on it directly: it waits for whichever comes first, the answer or abort(),
    // which abandons the lookup. An answer that comes later is dropped.
    asio::awaitable<Result<std::vector<tcp::endpoint>>> look_up(const WebSocketUrl& url) {
        if (aborted) co_return given_up();
        const auto port = static_cast<unsigned short>(std::stoul(url.port));  // checked by the parse
        error_code not_numeric;
        const auto address = asio::ip::make_address(url.host, not_numeric);
        if (!not_numeric) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
        lookup_answer.reset();
        lookup_wake.expires_at(asio::steady_timer::time_point::max());
        // On the lookup's thread, while the lookup is not abandoned (so the connection stands).
        auto deliver = [weak = weak_from_this(), strand = strand](detail::NameLookupAnswer answer) {
            asio::post(strand, [weak, answer = std::move(answer)]() mutable {
                auto self = weak.lock();
                if (!self || self->aborted || self->lookup_answer) return;
                self->lookup_answer = std::move(answer);
                self->lookup_wake.cancel();
            });
        };
        auto started = detail::NameLookup::start(url.host, port, std::move(deliver));
        if (!started) co_return fail(error("name lookup failed", started.error().message()));
        lookup.emplace(std::move(*started));
        while (!lookup_answer && !aborted) {
            error_code woken;
            co_await lookup_wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        lookup.reset();
        if (aborted) co_return given_up();
        if (!*lookup_answer) co_return fail(error("name lookup failed", lookup_answer->error().message()));
        co_return std::move(*lookup_answer);
    }

    asio::awaitable<Status> connect_steps(const WebSocketUrl& url, const WebSocketOptions& options) {
        // After each step: given up while it waited, nothing more is opened. (A fresh socket
        // for the connect would not be closed by an abort that came before.)
        error_code ec;
        auto endpoints = co_await look_up(url);
        if (aborted) co_return given_up();
        if (!endpoints) co_return fail(endpoints.error());
        co_await asio::async_connect(socket, *endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (aborted) co_return given_up();
        if (ec) co_return fail(error("connection failed", ec));
        socket.set_option(tcp::no_delay(true), ec);

        if (url.tls) {
            tls_context.emplace(ssl::context::tls_client);
            load_trust_roots(tls_context->native_handle());
            tls_context->set_verify_mode(ssl::verify_peer);
            tls.emplace(std::move(socket), *tls_context);
            tls->set_verify_callback(ssl::host_name_verification(url.host));
            error_code addr_ec;
            asio::ip::make_address(url.host, addr_ec);
            // SNI carries names only, never address literals.
            if (addr_ec && !SSL_set_tlsext_host_name(tls->native_handle(), url.host.c_str()))
                co_return fail(error("TLS set-up failed", "server name refused"));
            co_await tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            if (aborted) co_return given_up();
            if (ec) co_return fail(error("TLS handshake failed", ec));
        }
        co_return co_await upgrade(url, options);
    }

    asio::awaitable<Status> upgrade(const WebSocketUrl& url, const WebSocketOptions& options) {
        unsigned char nonce[16];
        RAND_bytes(nonce, sizeof nonce);
        const std::string key = base64(nonce);
        http::request<http::empty_body> req{http::verb::get, url.target, 11};
        const bool default_port = url.port == (url.tls ? "443" : "80");
        const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
        req.set(http::field::host, default_port ? host : host + ":" + url.port);
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::sec_websocket_key, key);
        req.set(http::field::sec_websocket_version, "13");
        for (const auto& h : options.headers) req.set(h.name, h.value);

        error_code ec;
        if (tls) co_await http::async_write(*tls, req, asio::redirect_error(asio::use_awaitable, ec));
        else co_await http::async_write(socket, req, asio::redirect_error(asio::use_awaitable, ec));
        if (aborted) co_return given_up();
        if (ec) co_return fail(error("handshake failed", ec));

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024);
        if (tls) co_await http::async_read_header(*tls, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        else co_await http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (aborted) co_return given_up();
        if (ec) co_return fail(error("handshake failed", ec));
        const auto& res = parser.get();
        if (res.result_int() != 101)
            co_return fail(error("handshake failed",
                                 fmt::format("HTTP status {} {}", res.result_int(), std::string(res.reason()))));
        if (!ascii_iequals(std::string(res[http::field::upgrade]), "websocket") ||
            !header_has_token(res[http::field::connection], "upgrade"))
            co_return fail(error("handshake failed", "the answer is no WebSocket upgrade"));
        if (std::string(res[http::field::sec_websocket_accept]) != accept_key(key))
            co_return fail(error("handshake failed", "wrong Sec-WebSocket-Accept"));
        // Frames that came with the answer.
        const auto data = buffer.data();
        rd.assign(static_cast<const char*>(data.data()), data.size());
        co_return Status{};
    }

    // ---- frames ----

    // True when `n` unread bytes are buffered; false at the end of the stream.
    asio::awaitable<Result<bool>> fill(std::size_t n) {
        while (rd.size() - rd_pos < n) {
            if (rd_pos > 0) {
                rd.erase(0, rd_pos);
                rd_pos = 0;
            }
            const std::size_t old = rd.size();
            const std::size_t want = std::max<std::size_t>(16 * 1024, n - old);
            rd.resize(old + want);
            error_code ec;
            const std::size_t got = co_await read_some(asio::buffer(rd.data() + old, want), ec);
            rd.resize(old + got);
            co_await throw_if_cancelled();
            if (is_end_of_stream(ec)) co_return false;
            if (ec) co_return fail(error("read failed", ec));
        }
        co_return true;
    }

    struct Frame {
        std::uint8_t opcode = 0;
        bool fin = true;
        std::string payload;
    };

    // The next frame, or what in it breaks the protocol; neither at the end of the stream
    // between frames.
    struct FrameRead {
        std::optional<Frame> frame;
        const char* breach = nullptr;
    };

    asio::awaitable<Result<FrameRead>> read_frame() {
        auto have = co_await fill(2);
        if (!have) co_return fail(have.error());
        if (!*have) {
            if (rd.size() == rd_pos) co_return FrameRead{};
            co_return fail(error("read failed", "the stream ended inside a frame"));
        }
        const auto b0 = static_cast<std::uint8_t>(rd[rd_pos]);
        const auto b1 = static_cast<std::uint8_t>(rd[rd_pos + 1]);
        Frame f;
        f.fin = (b0 & 0x80) != 0;
        f.opcode = b0 & 0x0F;
        if (b0 & 0x70) co_return FrameRead{.breach = "reserved frame bits set"};
        if (b1 & 0x80) co_return FrameRead{.breach = "masked frame from the server"};
        std::uint64_t len = b1 & 0x7F;
        std::size_t header = 2;
        if (len == 126) header = 4;
        else if (len == 127) header = 10;
        have = co_await fill(header);
        if (!have) co_return fail(have.error());
        if (!*have) co_return fail(error("read failed", "the stream ended inside a frame"));
        if (len == 126) {
            len = (std::uint64_t(std::uint8_t(rd[rd_pos + 2])) << 8) | std::uint8_t(rd[rd_pos + 3]);
        } else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(rd[rd_pos + 2 + i]);
        }
        const bool control = (f.opcode & 0x8) != 0;
        if (control && (len > 125 || !f.fin)) co_return FrameRead{.breach = "invalid control frame"};
        if (len > max_message_bytes) co_return fail(error("read failed", "message too big"));
        have = co_await fill(header + len);
        if (!have) co_return fail(have.error());
        if (!*have) co_return fail(error("read failed", "the stream ended inside a frame"));
        f.payload.assign(rd, rd_pos + header, len);
        rd_pos += header + len;
        co_return FrameRead{.frame = std::move(f)};
    }

    asio::awaitable<Status> send_frame(std::uint8_t opcode, std::string_view payload) {
        auto guard = co_await write_lock.lock();
        if (broken) co_return fail(*broken);
        if (write_broken) co_return fail(*write_broken);
        if (close_sent) co_return fail(error("send failed", "the connection is closing"));
        if (opcode == op_close) close_sent = true;
        co_return co_await write_frame(opcode, payload);
    }

    // Masks and writes one frame. Only under the write lock.
    asio::awaitable<Status> write_frame(std::uint8_t opcode, std::string_view payload) {
        std::string frame;
        frame.reserve(payload.size() + 14);
        frame.push_back(static_cast<char>(0x80 | opcode));
        const std::size_t n = payload.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else if (n <= 0xFFFF) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>((n >> 8) & 0xFF));
            frame.push_back(static_cast<char>(n & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xFF));
        }
        unsigned char mask[4];
        RAND_bytes(mask, sizeof mask);
        frame.append(reinterpret_cast<const char*>(mask), 4);
        const std::size_t start = frame.size();
        frame.append(payload);
        for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
        error_code ec;
        co_await write_all(asio::buffer(frame), ec);
        co_await throw_if_cancelled();
        if (ec) {
            // A peer that went away shows on whichever side notices first: a send then
            // tells the same loss the reader would have told.
            const bool lost = is_end_of_stream(ec) || ec == asio::error::broken_pipe ||
                              ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
            write_broken = error(lost ? "connection lost" : "send failed", ec);
            co_return fail(*write_broken);
        }
        co_return Status{};
    }

    asio::awaitable<Result<std::optional<WebSocketMessage>>> receive() {
        if (broken) co_return fail(*broken);
        if (ended) co_return std::nullopt;
        std::optional<WebSocketMessageKind> assembling;
        std::string message;
        for (;;) {
            auto read = co_await read_frame();
            if (!read) {
                broken = read.error();
                close_socket();
                co_return fail(read.error());
            }
            if (read->breach) co_return co_await protocol_failure(read->breach);
            if (!read->frame) {
                // No close frame: the service went away, or something between cut us off.
                broken = error("connection lost", "the stream ended without a close frame");
                close_socket();
                co_return fail(*broken);
            }
            Frame& f = *read->frame;
            switch (f.opcode) {
            case op_ping:
                // A failed answer shows up on the next read or send.
                (void)co_await send_frame(op_pong, f.payload);
                continue;
            case op_pong:
                continue;
            case op_close: {
                // Empty, or a status of two bytes that a peer may send, then the reason, which
                // must be UTF-8.
                WebSocketClose close;
                if (f.payload.size() == 1)
                    co_return co_await protocol_failure("the close frame holds one byte, where a status takes two");
                if (f.payload.size() >= 2) {
                    close.status =
                        static_cast<std::uint16_t>((std::uint8_t(f.payload[0]) << 8) | std::uint8_t(f.payload[1]));
                    if (!may_be_sent(*close.status)) {
                        std::string what = fmt::format("the close status {} is not one a peer may send", *close.status);
                        co_return co_await protocol_failure(what);
                    }
                    close.reason = f.payload.substr(2);
                    if (!is_valid_utf8(close.reason))
                        co_return co_await protocol_failure("the close reason is not valid UTF-8");
                }
                peer_close = std::move(close);
                ended = true;
                if (!close_sent) {
                    // Echo the peer's status code, as the closing handshake asks.
                    const std::string_view code = std::string_view(f.payload).substr(0, f.payload.size() >= 2 ? 2 : 0);
                    (void)co_await send_frame(op_close, code);
                }
                close_socket();
                co_return std::nullopt;
            }
            case op_text:
            case op_binary:
                if (assembling) co_return co_await protocol_failure("a new message inside a fragmented one");
                if (f.fin)
                    co_return std::optional<WebSocketMessage>(WebSocketMessage{
                        f.opcode == op_text ? WebSocketMessageKind::text : WebSocketMessageKind::binary,
                        std::move(f.payload)});
                assembling = f.opcode == op_text ? WebSocketMessageKind::text : WebSocketMessageKind::binary;
                message = std::move(f.payload);
                continue;
            case op_continuation:
                if (!assembling) co_return co_await protocol_failure("a continuation frame without a message");
                if (message.size() + f.payload.size() > max_message_bytes) {
                    broken = error("read failed", "message too big");
                    close_socket();
                    co_return fail(*broken);
                }
                message += f.payload;
                if (f.fin) co_return std::optional<WebSocketMessage>(WebSocketMessage{*assembling, std::move(message)});
                continue;
            default:
                co_return co_await protocol_failure("unknown frame type");
            }
        }
    }

    // The peer broke the protocol: nothing more is sent or read, and the peer is told why
    // with a close frame of status 1002 (protocol error) unless ours went out already or
    // sending failed. The frame waits for a send under way; at protocol_close_timeout the
    // connection is cut all the same, so a peer that takes nothing more cannot hold us.
    asio::awaitable<std::unexpected<Error>> protocol_failure(std::string_view what) {
        broken = error("protocol error", what);
        asio::steady_timer cutoff(strand, protocol_close_timeout);
        cutoff.async_wait([weak = weak_from_this()](const error_code& ec) {
            auto self = weak.lock();
            if (!ec && self) self->close_socket();
        });
        {
            auto guard = co_await write_lock.lock();
            if (!close_sent && !write_broken) {
                const char code[2] = {0x03, static_cast<char>(0xEA)};  // 1002, protocol error
                (void)co_await write_frame(op_close, std::string_view(code, 2));
            }
        }
        cutoff.cancel();
        close_socket();
        co_return fail(*broken);
    }
};

namespace {

// Runs one operation of the connection on its strand. A cancellation of the caller aborts
// the connection, which ends the operation at once; co_spawn's own forwarding is not used
// because it emits through a pointer that dangles once the operation has completed.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<WebSocketConnection>& conn, asio::awaitable<T> op) {
    auto state = co_await asio::this_coro::cancellation_state;
    // Cancelled before the operation began: it does not begin.
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    auto slot = state.slot();
    if (slot.is_connected()) {
        std::weak_ptr<WebSocketConnection> weak = conn;
        slot.assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto c = weak.lock()) asio::post(c->strand, [c] { c->abort(); });
        });
    }
    // Named first: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto spawned = asio::co_spawn(conn->strand, std::move(op),
                                  asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    T result = co_await std::move(spawned);
    if (slot.is_connected()) slot.clear();
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return result;
}

asio::awaitable<Status> send_op(std::shared_ptr<WebSocketConnection> conn, std::uint8_t opcode, std::string payload) {
    co_return co_await conn->send_frame(opcode, payload);
}

asio::awaitable<Status> close_op(std::shared_ptr<WebSocketConnection> conn) {
    {
        auto guard = co_await conn->write_lock.lock();
        if (conn->close_sent) co_return Status{};
    }
    // Status 1000, normal closure.
    const char code[2] = {0x03, static_cast<char>(0xE8)};
    co_return co_await conn->send_frame(op_close, std::string_view(code, 2));
}

struct Received {
    Result<std::optional<WebSocketMessage>> message;
    std::optional<WebSocketClose> close;  // with the nullopt message of the peer's close
};

asio::awaitable<Received> receive_op(std::shared_ptr<WebSocketConnection> conn) {
    auto message = co_await conn->receive();
    Received out{std::move(message), std::nullopt};
    if (out.message && !*out.message) out.close = conn->peer_close;
    co_return out;
}

asio::awaitable<Status> connect_op(std::shared_ptr<WebSocketConnection> conn, WebSocketUrl url,
                                   WebSocketOptions options) {
    co_return co_await conn->connect(std::move(url), std::move(options));
}

}  // namespace

asio::awaitable<Status> WebSocketSender::send_text(std::string_view text) {
    if (!conn_) co_return fail("WebSocket send failed: not connected");
    std::string payload(text);
    auto op = send_op(conn_, op_text, std::move(payload));
    co_return co_await on_strand(conn_, std::move(op));
}

asio::awaitable<Status> WebSocketSender::send_binary(std::string_view bytes) {
    if (!conn_) co_return fail("WebSocket send failed: not connected");
    std::string payload(bytes);
    auto op = send_op(conn_, op_binary, std::move(payload));
    co_return co_await on_strand(conn_, std::move(op));
}

asio::awaitable<Status> WebSocketSender::close() {
    if (!conn_) co_return Status{};
    auto op = close_op(conn_);
    co_return co_await on_strand(conn_, std::move(op));
}

asio::awaitable<Result<std::optional<WebSocketMessage>>> WebSocketReceiver::receive() {
    if (!conn_) co_return std::nullopt;
    auto op = receive_op(conn_);
    Received received = co_await on_strand(conn_, std::move(op));
    if (received.close) peer_close_ = std::move(received.close);
    co_return std::move(received.message);
}

asio::awaitable<Result<WebSocketHalves>> websocket_connect(std::string url, WebSocketOptions options) {
    auto parsed = parse_websocket_url(url);
    if (!parsed) co_return fail(parsed.error());
    for (const auto& h : options.headers)
        if (auto ok = check_header(h); !ok) co_return fail(ok.error());
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<WebSocketConnection>(asio::make_strand(ex));
    conn->shown_url = url_without_query(url);
    auto op = connect_op(conn, std::move(*parsed), std::move(options));
    auto connected = co_await on_strand(conn, std::move(op));
    if (!connected) co_return fail(connected.error());
    co_return WebSocketHalves{WebSocketSender(conn), WebSocketReceiver(conn)};
}

}  // namespace halyard

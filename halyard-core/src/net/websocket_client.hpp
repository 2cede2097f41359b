#pragma once
// The WebSocket client of the realtime services: "ws://" and "wss://" addresses, TLS
// verified against the roots of net/tls_trust.hpp (SNI and host-name check always on), extra
// handshake headers, text and binary messages, pings answered, a clean close.
//
//     auto halves = co_await websocket_connect(url, {});
//     if (!halves) ...;                       // halves->sender, halves->receiver
//     co_await halves->sender.send_text(R"({"a":1})");
//     auto message = co_await halves->receiver.receive();  // nullopt after the peer's close
//
// Threading: the connection splits into a sending and a receiving half; one task may send
// while another receives, each half used by one task at a time. All I/O of a connection
// runs on a strand of its own, so the halves may be used from any executor. Cancelling a
// waiting task (abort) ends its operation at once with operation_aborted; the connection is
// then unusable.
//
// Our close frame ends only our sending side: the receiving half goes on delivering the
// peer's messages until the peer's close frame, so nothing the peer still sends is thrown
// away. A stream that ends without that frame (a TCP close, a TLS end with or without
// close_notify) is a lost connection, never a normal end. The peer's close frame tells its
// status and reason (peer_close); a close frame of one byte, with a status no peer may send
// (1005, 1006, 1015, below 1000, unassigned, 5000 and above) or with a reason that is not
// UTF-8 fails the connection, as does any other frame that breaks the protocol. Such a peer
// is told so with a close frame of status 1002 before the connection ends, unless our close
// frame went out already; one that takes nothing more is cut off after a second.
//
// Error texts never hold the address's query, which may carry a session token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/http_client.hpp"

namespace halyard {

// How long reaching a WebSocket may take unless the options say otherwise.
inline constexpr std::chrono::milliseconds websocket_connect_timeout{10000};

struct WebSocketOptions {
    // Sent with the handshake request after its own headers.
    std::vector<HttpHeader> headers;
    // A longer incoming message fails the connection.
    std::size_t max_message_bytes = 16u * 1024u * 1024u;
    // Name lookup, connect, TLS and the upgrade together; a longer wait fails the connect.
    std::chrono::milliseconds connect_timeout = websocket_connect_timeout;
};

// The parts of a usable WebSocket address.
struct WebSocketUrl {
    bool tls = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // explicit or the scheme's default
    std::string target;  // path ("/" when empty) with its query
};

// "ws" or "wss" (any case), a host, an optional port, no fragment. The error names the
// fault and the address without its query.
Result<WebSocketUrl> parse_websocket_url(std::string_view url);

enum class WebSocketMessageKind { text, binary };

struct WebSocketMessage {
    WebSocketMessageKind kind = WebSocketMessageKind::text;
    std::string data;
};

// What the peer's close frame said.
struct WebSocketClose {
    std::optional<std::uint16_t> status;  // none: the frame carried no status
    std::string reason;                   // valid UTF-8, at most 123 bytes
};

class WebSocketConnection;

class WebSocketSender {
public:
    WebSocketSender() = default;
    explicit WebSocketSender(std::shared_ptr<WebSocketConnection> c) : conn_(std::move(c)) {}

    // One frame each, sent and flushed before the call returns.
    boost::asio::awaitable<Status> send_text(std::string_view text);
    boost::asio::awaitable<Status> send_binary(std::string_view bytes);
    // Sends a normal close frame (once); later sends fail.
    boost::asio::awaitable<Status> close();

private:
    std::shared_ptr<WebSocketConnection> conn_;
};

class WebSocketReceiver {
public:
    WebSocketReceiver() = default;
    explicit WebSocketReceiver(std::shared_ptr<WebSocketConnection> c) : conn_(std::move(c)) {}

    // The next whole message; nullopt after the peer's close frame. The end of the stream
    // without that frame fails ("WebSocket connection lost ..."), and so does every later
    // call. Pings are answered and pongs skipped on the way.
    boost::asio::awaitable<Result<std::optional<WebSocketMessage>>> receive();
    // Once receive() has given nullopt: the peer's close frame.
    const std::optional<WebSocketClose>& peer_close() const { return peer_close_; }

private:
    std::shared_ptr<WebSocketConnection> conn_;
    std::optional<WebSocketClose> peer_close_;
};

struct WebSocketHalves {
    WebSocketSender sender;
    WebSocketReceiver receiver;
};

// Connects, completes TLS (for "wss") and the handshake within `connect_timeout`; cancel the
// caller to give up earlier. Either ends the connect at once, whatever step it is in (a
// name lookup the system has not answered yet is left to finish on its own thread, its
// answer unused, and holds up no later connect), and nothing is opened afterwards. A
// numeric host is not looked up. While as many lookups as net/detail/name_lookup.hpp allows
// are left waiting for the system by connects that gave up, a connect that needs one more
// fails at once; the lookups of connects under way never count. Errors: the URL error, an
// invalid header, name lookup, connection, TLS and handshake failures and the time-out,
// each naming the address without its query.
boost::asio::awaitable<Result<WebSocketHalves>> websocket_connect(std::string url, WebSocketOptions options);

}  // namespace halyard

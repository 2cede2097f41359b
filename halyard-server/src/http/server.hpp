#pragma once
// The HTTP/1.1 listener: `serve_http` binds one literal socket address and serves the
// routes, the static folders and the WebSocket upgrades it is given until serving fails
// or it is stopped. It knows nothing of what the routes do; the wiring of the server
// builds them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "http/route.hpp"
#include "http/static_files.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

struct SocketUpgrade;

// Takes over a connection whose upgrade to a WebSocket route was accepted
// (http/socket_upgrade.hpp) and serves it to its end.
using SocketHandler = std::function<boost::asio::awaitable<void>(SocketUpgrade&&)>;

// The connection caps for a soft descriptor limit: half the descriptors for connections
// (the rest stays for files, child processes and service clients), at most 8192, and
// three quarters of those for WebSocket connections, so that requests always find room.
struct ConnectionLimits {
    std::size_t connections = 0;
    std::size_t websockets = 0;
};
ConnectionLimits connection_limits(std::uint64_t descriptor_limit);

// How the accept loop takes a failed accept: most failures concern one connection or a
// passing shortage (descriptors, memory, the network) and the loop pauses and goes on;
// only a listener that is really gone (closed, not a socket) ends `serve_http`.
enum class AcceptFailure { transient, fatal };
AcceptFailure classify_accept_error(int err);

// Raises the soft limit of open descriptors to the hard limit; the program does this once
// at start-up, before serving, so that many pages cannot exhaust it.
void raise_descriptor_limit();

// "{host}:{port}" read as a literal IPv4 address with port or a bracketed IPv6 address
// with port; no name lookup. The error is "invalid socket address syntax".
struct SocketAddressText {
    std::string address;  // without brackets
    std::uint16_t port = 0;
    bool v6 = false;
};
Result<SocketAddressText> parse_socket_address(const std::string& text);

// The threads of the blocking pool one static folder's reads may hold at once.
inline constexpr std::size_t static_folder_share = 2;

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8876;
    // Resolved in this order, before the static folders.
    std::vector<Route> routes;
    std::vector<StaticMount> mounts;
    // Serves the upgrades to the WebSocket routes.
    SocketHandler socket;
    // Static files are read on this pool, each folder's at most `static_folder_share` at
    // once; `owned_blocking`, when given, is kept for as long as a connection may use it.
    boost::asio::thread_pool* blocking = nullptr;
    std::shared_ptr<boost::asio::thread_pool> owned_blocking;
    // Connections served at once, and WebSocket connections among them; a connection
    // beyond the first is answered 503 before anything is read from it, an upgrade
    // beyond the second 503 too. A zero: derived from the descriptor limit.
    ConnectionLimits limits;
    // A connection whose request (head or body) takes longer than this to arrive, or whose
    // answer takes longer to be taken in, is closed; the time a handler runs is not
    // counted. Between keep-alive requests the wait for the next head counts too.
    std::chrono::milliseconds io_timeout_ms{60'000};
    // Told the bound port once the listener is open (the given port, or the one the
    // system assigned for port 0).
    std::function<void(std::uint16_t)> on_listening;
    // Ends serving when sent (or its sender dropped): the listener closes, then every open
    // connection, upgraded ones too, and `serve_http` returns success once the last has
    // ended. Without one, serving goes on until it fails.
    std::optional<StopReceiver> stop;
};

// Runs on the shared io_context (co_spawn it); returns when serving fails, with the
// error, or after a stop. Address and bind errors return before any socket is open.
boost::asio::awaitable<Status> serve_http(HttpServerOptions options);

}  // namespace halyard

// The listener of the server: builds what every connection shares, binds the one literal
// socket address and accepts connections, each served on a strand of its own.

#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/log.hpp"
#include "http/connection.hpp"
#include "http/detail/accept_fault.hpp"

namespace halyard {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {
namespace {
// Null unless a test installs a hook. The accept loop loads it anew on each round, possibly on
// another thread than the one that sets it, hence the atomic.
std::atomic<AcceptFaultHook> accept_fault_hook{nullptr};
}  // namespace

void set_accept_fault_hook(AcceptFaultHook hook) { accept_fault_hook.store(hook); }
}  // namespace detail

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so that the
// accept loop can classify the error and go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

// Counts the connection while it is served; the socket is closed before the count drops.
// The last one to end while the server's end waits tells it so.
asio::awaitable<void> counted_connection(tcp::socket socket, std::shared_ptr<ServerCore> core, std::uint64_t id,
                                         std::shared_ptr<OpenConnection> open) {
    // A destructor does the release so that it also happens when serve_connection throws. The
    // reference to the core stays valid because the coroutine's own shared pointer outlives this
    // local.
    struct Release {
        ServerCore& core;
        std::uint64_t id;
        ~Release() {
            core.open_connections.fetch_sub(1);
            std::optional<StopSender> last;  // dropped after the lock is released, which tells the waiter
            std::lock_guard lock(core.open_mutex);
            core.open.erase(id);
            // The exchange empties the shared slot, so the waiter is told once.
            if (core.open.empty() && core.all_closed) last = std::exchange(core.all_closed, std::nullopt);
        }
    } release{*core, id};
    co_await serve_connection(std::move(socket), core, std::move(open));
}

// The server's end: every open connection closed on its own strand, then awaited. A
// handler still running holds its connection until it returns.
asio::awaitable<void> close_open_connections(ServerCore& core) {
    std::optional<StopReceiver> ended;
    {
        std::lock_guard lock(core.open_mutex);
        if (core.open.empty()) co_return;
        auto [sender, receiver] = oneshot();
        core.all_closed.emplace(std::move(sender));
        ended.emplace(std::move(receiver));
        // Posted rather than called, because a connection's state belongs to its strand. The
        // lambda holds its own share of the entry, which may leave the map before the post runs.
        for (const auto& [id, open] : core.open) asio::post(open->strand(), [open] { open->stop(); });
    }
    // Awaited outside the lock, which the ending connections need to take themselves off the map.
    co_await ended->wait();
}

// With no limit, or none that can be read, this gives 1048576, which connection_limits then cuts
// down to its upper bound.
std::uint64_t soft_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return lim.rlim_cur;
}

}  // namespace

// A limit of 1024 gives 512 connections and 384 WebSockets. As half is never below 16, at least 4
// places remain for plain requests even under the smallest limit.
ConnectionLimits connection_limits(std::uint64_t descriptor_limit) {
    const std::uint64_t half = std::clamp<std::uint64_t>(descriptor_limit / 2, 16, 8192);
    return ConnectionLimits{static_cast<std::size_t>(half), static_cast<std::size_t>(half - half / 4)};
}

AcceptFailure classify_accept_error(int err) {
    switch (err) {
        // Gone before it was taken, or refused by a firewall rule: this connection only.
        case ECONNABORTED:
        case ECONNRESET:
        case EPERM:
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where both names have the same value, a second label for it would not compile.
        case EWOULDBLOCK:
#endif
        // Out of descriptors, buffers or memory: passes when connections close.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        // Network errors that Linux reports on accept for the pending connection.
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT: return AcceptFailure::transient;
        // An error not listed above counts as fatal, so that the loop does not retry for ever on a
        // listener that cannot recover.
        default: return AcceptFailure::fatal;
    }
}

// Must run before serve_http, which derives its caps from the soft limit once at its start. A
// failure is only logged: the server then runs with the smaller caps that follow from the old
// limit.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        log_target(log_targets::server)->warn("could not raise the descriptor limit: {}", os_error_text(errno));
}

Result<SocketAddressText> parse_socket_address(const std::string& text) {
    const auto invalid = fail("invalid socket address syntax");
    std::string_view t = text;
    SocketAddressText out;
    std::string_view port_text;
    if (!t.empty() && t.front() == '[') {
        const auto close = t.find("]:");
        if (close == std::string_view::npos) return invalid;
        // For "[::1]:80" the closing bracket is at index 4, so three characters from index 1 give
        // "::1".
        out.address = std::string(t.substr(1, close - 1));
        port_text = t.substr(close + 2);
        out.v6 = true;
        boost::system::error_code ec;
        asio::ip::make_address_v6(out.address, ec);
        // The address parser accepts a zone after a percent sign, as in "fe80::1%eth0"; such an
        // address is refused here.
        if (ec || out.address.find('%') != std::string::npos) return invalid;
    } else {
        // Splitting at the last colon turns an unbracketed "::1:80" into "::1" and "80", and the
        // IPv4 parser then refuses the first part.
        const auto colon = t.rfind(':');
        if (colon == std::string_view::npos) return invalid;
        out.address = std::string(t.substr(0, colon));
        port_text = t.substr(colon + 1);
        boost::system::error_code ec;
        asio::ip::make_address_v4(out.address, ec);
        if (ec) return invalid;
    }
    // Five digits reach at most 99999, so the sum below cannot overflow; 65536 passes here and is
    // refused by the range check after the loop.
    if (port_text.empty() || port_text.size() > 5) return invalid;
    unsigned long port = 0;
    for (const char c : port_text) {
        // Checked digit by digit, so a sign or a space, as in "+80", is refused.
        if (c < '0' || c > '9') return invalid;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port > 65535) return invalid;
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

// Shared state is filled before the first connection is spawned, since connections read it from
// then on without this function's help. The bind errors return early, and the acceptor closes
// itself on the way out.
asio::awaitable<Status> serve_http(HttpServerOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<ServerCore>();
    core->routes = std::move(options.routes);
    core->mounts = std::move(options.mounts);
    core->socket = std::move(options.socket);
    core->blocking = options.blocking;
    core->owned_blocking = std::move(options.owned_blocking);
    // One entry is made for each mount in the same order, so an index into the mounts also finds
    // that folder's read share.
    if (core->blocking)
        for (std::size_t i = 0; i < core->mounts.size(); ++i)
            core->mount_reads.emplace_back(*core->blocking, static_folder_share);
    core->http_log = log_target(log_targets::http);
    // The literal socket address.
    const std::string address_text = fmt::format("{}:{}", options.host, options.port);
    // An IPv6 host has to be given with its brackets: "[::1]" and 80 join to "[::1]:80", while a
    // bare "::1" fails here.
    auto address = parse_socket_address(address_text);
    if (!address) co_return fail(address.error());
    // Bind.
    tcp::acceptor acceptor(ex);
    {
        boost::system::error_code ec;
        const tcp::endpoint endpoint(asio::ip::make_address(address->address), address->port);
        acceptor.open(endpoint.protocol(), ec);
        // Has to come before the bind to have an effect. It lets a restarted server take its port
        // while old connections still linger in the system. Each step here runs only if the one
        // before it succeeded.
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) co_return fail(ec.message());
        // Asked of the socket, because a given port of 0 makes the system choose one.
        core->port = acceptor.local_endpoint(ec).port();
        if (ec) co_return fail(ec.message());
    }
    core->host = options.host;
    {
        const ConnectionLimits derived = connection_limits(soft_descriptor_limit());
        core->limits.connections = options.limits.connections ? options.limits.connections : derived.connections;
        core->limits.websockets = options.limits.websockets ? options.limits.websockets : derived.websockets;
        core->io_timeout_ms = options.io_timeout_ms;
    }
    // Announce.
    log_target(log_targets::server)
        ->info("Lumora Live local server listening address={}",
               address->v6 ? fmt::format("[{}]:{}", address->address, address->port) : address_text);
    // The socket already listens, so a client that connects from within this callback waits in the
    // backlog until the loop below accepts it.
    if (options.on_listening) options.on_listening(core->port);
    // Serve.
    auto& ioc_ex = ex;
    for (;;) {
        // Each connection on a strand of its own.
        const auto strand = asio::make_strand(ioc_ex);
        boost::system::error_code ec;
        tcp::socket socket(strand);
        const detail::AcceptFaultHook fault = detail::accept_fault_hook.load();
        // An injected error takes the place of a real accept for this round and then follows the
        // same path as a system error.
        if (const int injected = fault ? fault() : 0; injected != 0) {
            ec.assign(injected, boost::system::system_category());
        } else if (!options.stop) {
            std::tie(ec, socket) = co_await acceptor.async_accept(strand, use_tuple);
        } else {
            // Named before it is awaited (g++ 12); the stop cancels the accept.
            auto accepted = acceptor.async_accept(strand, use_tuple) || options.stop->wait();
            auto first = co_await std::move(accepted);
            // Index 1 means the stop came first. The acceptor is closed before the open
            // connections are, so that no new one can join while they are being awaited.
            if (first.index() == 1) {
                acceptor.close(ec);
                co_await close_open_connections(*core);
                co_return Status{};
            }
            std::tie(ec, socket) = std::move(std::get<0>(first));
        }
        if (ec) {
            // Error numbers have their errno meaning only in the system category; a code from any
            // other category ends the server.
            const bool from_system = ec.category() == boost::system::system_category();
            if (!from_system || classify_accept_error(ec.value()) == AcceptFailure::fatal)
                co_return fail(ec.message());
            core->http_log->debug("accept failed, going on: {}", ec.message());
            // Out of descriptors and the like: wait a little rather than end the server.
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            // When descriptors run out, the pending connection stays in the backlog and the next
            // accept fails at once. Without the pause the loop would spin at full load.
            co_await pause.async_wait(use_tuple);
            continue;
        }
        const auto conn_ex = socket.get_executor();
        // This loop alone raises the count and connections only lower it, so the check and the
        // later increment cannot overshoot the cap. A refused connection is not added to the count
        // here.
        if (core->open_connections.load() >= core->limits.connections) {
            asio::co_spawn(conn_ex, refuse_connection(std::move(socket), core), asio::detached);
            continue;
        }
        // Counted and registered before the coroutine is spawned. The next round then sees the
        // right number even if the connection has not begun to run, and its release finds the
        // entry it has to erase.
        core->open_connections.fetch_add(1);
        auto open = std::make_shared<OpenConnection>(conn_ex);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(core->open_mutex);
            id = ++core->next_open_id;
            core->open.emplace(id, open);
        }
        asio::co_spawn(conn_ex, counted_connection(std::move(socket), core, id, std::move(open)), asio::detached);
    }
}

}  // namespace halyard

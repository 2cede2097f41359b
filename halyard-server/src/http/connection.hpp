#pragma once
// One HTTP/1.1 connection of the server: requests one after another while the client
// keeps it alive, each read, decided, given its body, handled and answered in turn; a
// WebSocket upgrade to a socket route hands the connection to the server's socket
// handler. Runs on the connection's own strand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <spdlog/logger.h>

#include "async/channel.hpp"
#include "async/pool_share.hpp"
#include "http/open_connection.hpp"
#include "http/route.hpp"
#include "http/server.hpp"
#include "http/static_files.hpp"

namespace halyard {

// What every connection shares: built by `serve_http` before the first accept, then only
// read.
struct ServerCore {
    std::vector<Route> routes;
    std::vector<StaticMount> mounts;
    SocketHandler socket;
    boost::asio::thread_pool* blocking = nullptr;               // static files are read here
    // Each static folder's share of that pool, in the order of `mounts`: a folder whose disk
    // stops answering holds at most its share, and the routes and other folders go on.
    std::vector<PoolShare> mount_reads;
    std::shared_ptr<boost::asio::thread_pool> owned_blocking;  // the pool made for the server, if any
    std::string host;
    std::uint16_t port = 0;  // bound
    std::shared_ptr<spdlog::logger> http_log;
    ConnectionLimits limits;
    // Reading a request (head and body) and writing an answer; a handler's own run time
    // is not limited.
    std::chrono::milliseconds io_timeout_ms{60'000};
    // Counted by the accept loop and by the upgrades; beyond the limits new ones get 503.
    std::atomic<std::size_t> open_connections{0};
    std::atomic<std::size_t> open_websockets{0};
    std::atomic<std::size_t> refusing{0};  // 503 answers still being written
    // The connections being served, which the server's end closes and then waits for;
    // `all_closed` is set while it waits, and sent when the last one has ended.
    std::mutex open_mutex;
    std::map<std::uint64_t, std::shared_ptr<OpenConnection>> open;
    std::uint64_t next_open_id = 0;
    std::optional<StopSender> all_closed;
};

// Answers a connection over the cap with 503 before reading anything from it.
boost::asio::awaitable<void> refuse_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core);

// Serves the connection to its end. No exception leaves it: whatever happens ends this
// connection only. `open`, when given, is how the server's end closes it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerCore> core,
                                              std::shared_ptr<OpenConnection> open = nullptr);

}  // namespace halyard

#pragma once
// Load-side helpers of the server benchmarks: caption-socket pages on an io_context of
// their own (connected one after another, each past its first frame, then read by a few
// threads).
//
// Threading: `connect` on one thread before `run`; `read` starts a page's read chain and
// may be called once per page; the destructor closes every page and joins the threads.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "process_clock.hpp"

namespace halyard::bench {

using PageSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

class SocketPages {
public:
    SocketPages() = default;
    SocketPages(const SocketPages&) = delete;
    SocketPages& operator=(const SocketPages&) = delete;
    ~SocketPages() {
        for (auto& ws : sockets_) {
            boost::beast::error_code ec;
            ws->next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
            ws->next_layer().close(ec);
        }
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    // Opens a page on `target` (e.g. "/ws/captions") and takes in its first frame.
    PageSocket& connect(std::uint16_t port, const std::string& target) {
        auto ws = std::make_unique<PageSocket>(ioc_);
        ws->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws->handshake("127.0.0.1:" + std::to_string(port), target);
        boost::beast::flat_buffer first;
        ws->read(first);
        sockets_.push_back(std::move(ws));
        return *sockets_.back();
    }

    std::vector<std::unique_ptr<PageSocket>>& sockets() { return sockets_; }

    // Serves the read chains on `threads` threads.
    void run(int threads) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }

    double cpu_seconds() {
        double total = 0;
        for (auto& t : threads_) total += thread_cpu_seconds(t.native_handle());
        return total;
    }

private:
    boost::asio::io_context ioc_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<PageSocket>> sockets_;
};

}  // namespace halyard::bench

/*
 * Listens from construction on, so a client can connect before start() hands the accept loop to
 * the one thread; the connection then waits in the backlog.
 */
#include "testkit/loopback_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace halyard::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

LoopbackListener::~LoopbackListener() { stop_and_join(); }

void LoopbackListener::start(asio::awaitable<void> accept_loop) {
    asio::co_spawn(io_, std::move(accept_loop), asio::detached);
    thread_ = std::thread([this] {
        // An exception that left the thread function would end the process.
        try {
            io_.run();
        } catch (...) {
        }
    });
}

void LoopbackListener::stop_and_join() {
    io_.stop();
    // Not joinable when start() was never called or an earlier call joined already.
    if (thread_.joinable()) thread_.join();
}

}  // namespace halyard::testkit

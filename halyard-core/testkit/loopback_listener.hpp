#pragma once
// The listening half of a fake peer: a TCP acceptor on 127.0.0.1 at a port the system
// picks, and the one thread that runs its I/O context. The owner's accept loop and all
// it spawns run on that thread; the other members may be used from any thread.
//
//   LoopbackListener listener;                 // listening already
//   listener.start(accept_loop());             // the loop awaits listener.acceptor()
//   ... listener.port() ...
//   listener.stop_and_join();                  // or let the destructor do it

#include <cstdint>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace halyard::testkit {

class LoopbackListener {
public:
    // Opens, binds and listens; throws when the system refuses.
    LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    // Spawns `accept_loop` on the context and starts the thread.
    void start(boost::asio::awaitable<void> accept_loop);
    // Stops the context and joins the thread: nothing of the owner's runs afterwards.
    void stop_and_join();
    // Whether the thread was started and the context still runs.
    bool running() const { return thread_.joinable() && !io_.stopped(); }

    boost::asio::io_context& io() { return io_; }
    boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
    std::uint16_t port() const { return port_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::uint16_t port_ = 0;
};

}  // namespace halyard::testkit

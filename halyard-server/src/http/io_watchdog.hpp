#pragma once
// The time-out of one connection's reads and writes, with one timer per connection
// rather than one per operation: arming and cancelling a timer for every request or
// frame costs a system call and a wake-up of another worker each time, more than
// serving a small request or writing a frame. An operation only notes its deadline; the
// timer, armed when an operation starts while it sleeps (or when the new deadline is
// sooner), looks at the note when it fires and, if the operation is still in flight
// past it, calls `expire`, which closes the connection so that the stuck operation
// fails.
//
//     auto watchdog = IoWatchdog::closing(socket, std::chrono::seconds(60));
//     watchdog->begin();  co_await a read or write;  watchdog->end();
//
// Threading: used on the connection's strand only; `expire` is called there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace halyard {

class IoWatchdog : public std::enable_shared_from_this<IoWatchdog> {
public:
    using Clock = boost::asio::steady_timer::clock_type;

    // `bound`: the time a read or write may take.
    IoWatchdog(const boost::asio::any_io_executor& executor, Clock::duration bound, std::function<void()> expire);
    // One that closes `socket`, which must outlive it or its stop().
    static std::shared_ptr<IoWatchdog> closing(boost::asio::ip::tcp::socket& socket, Clock::duration bound);

    // An operation starts, bounded by `bound` or the default one.
    void begin() { begin(bound_); }
    void begin(Clock::duration bound);
    void end() { busy_ = false; }
    // The connection ends or hands its socket on: the timer lets go of it.
    void stop();

private:
    void arm();
    void fired(const boost::system::error_code& ec, std::uint64_t round);

    boost::asio::steady_timer timer_;
    Clock::duration bound_;
    std::function<void()> expire_;
    Clock::time_point deadline_{};
    std::uint64_t round_ = 0;
    bool busy_ = false;
    bool armed_ = false;
};

// Stops the watchdog however the scope that owns the connection ends.
struct WatchdogStop {
    std::shared_ptr<IoWatchdog> watchdog;
    ~WatchdogStop() { watchdog->stop(); }
};

}  // namespace halyard

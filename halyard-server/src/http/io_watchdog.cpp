/*
 * Bounds reads and writes with one timer that sleeps across operations. begin notes a deadline and
 * arms the timer only when needed; fired then either lets it rest, sleeps on to a later deadline
 * or calls expire_ once.
 */
#include "http/io_watchdog.hpp"

#include <utility>

namespace halyard {

namespace asio = boost::asio;

IoWatchdog::IoWatchdog(const asio::any_io_executor& executor, Clock::duration bound, std::function<void()> expire)
    : timer_(executor), bound_(bound), expire_(std::move(expire)) {}

std::shared_ptr<IoWatchdog> IoWatchdog::closing(asio::ip::tcp::socket& socket, Clock::duration bound) {
    return std::make_shared<IoWatchdog>(socket.get_executor(), bound, [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
}

void IoWatchdog::begin(Clock::duration bound) {
    deadline_ = Clock::now() + bound;
    busy_ = true;
    if (!armed_ || deadline_ < timer_.expiry()) arm();
}

void IoWatchdog::stop() {
    // Cleared first, since a wait that has already completed still reaches fired after the cancel.
    expire_ = nullptr;
    timer_.cancel();
}

void IoWatchdog::arm() {
    armed_ = true;
    // Setting a new expiry aborts the pending wait, whose handler still runs; its old number keeps
    // it from clearing armed_.
    const std::uint64_t round = ++round_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), round](const boost::system::error_code& ec) { self->fired(ec, round); });
}

void IoWatchdog::fired(const boost::system::error_code& ec, std::uint64_t round) {
    if (round != round_) return;  // re-armed for a sooner deadline since
    armed_ = false;
    if (ec || !expire_ || !busy_) return;
    if (Clock::now() < deadline_) {  // a later operation is in flight: wait for its deadline
        arm();
        return;
    }
    if (auto expire = std::exchange(expire_, nullptr)) expire();
}

}  // namespace halyard

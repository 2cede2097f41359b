#include "async/async_lock.hpp"

#include <cstdint>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace halyard {
namespace detail {

struct LockState : std::enable_shared_from_this<LockState> {
    using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
    struct Waiter {
        std::uint64_t id;
        bool write;
        Handler handler;
        asio::any_io_executor executor;
    };

    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    // A list: erasing from a deque move-assigns the waiters behind, and Boost 1.81's
    // any_completion_handler move assignment recurses without end.
    std::list<Waiter> queue;
    std::uint64_t next_id = 0;

    static void complete(Handler h, const asio::any_io_executor& ex, boost::system::error_code ec) {
        asio::post(ex, [h = std::move(h), ec]() mutable {
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

    // Grants the lock to waiters at the front of the queue, in order. Mutex held.
    void dispatch_locked() {
        while (!queue.empty()) {
            Waiter& w = queue.front();
            if (w.write) {
                if (writer || readers > 0) return;
                writer = true;
            } else {
                if (writer) return;
                ++readers;
            }
            Waiter granted = std::move(w);
            queue.pop_front();
            complete(std::move(granted.handler), granted.executor, {});
            if (writer) return;
        }
    }

    void cancel(std::uint64_t id) {
        std::lock_guard lock(mutex);
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->id != id) continue;
            Waiter w = std::move(*it);
            queue.erase(it);
            complete(std::move(w.handler), w.executor, asio::error::operation_aborted);
            // A writer that gave up may have been all that kept readers out.
            dispatch_locked();
            return;
        }
    }

    template <class H>
    void enqueue(bool write, H handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(mutex);
        const bool free_now = queue.empty() && !writer && (!write || readers == 0);
        if (free_now) {
            if (write) writer = true;
            else ++readers;
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        const std::uint64_t id = ++next_id;
        Handler erased(std::move(handler));
        auto slot = erased.get_cancellation_slot();
        if (slot.is_connected()) {
            std::weak_ptr<LockState> weak = shared_from_this();
            slot.assign([weak, id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto s = weak.lock()) s->cancel(id);
            });
        }
        queue.push_back(Waiter{id, write, std::move(erased),
                               asio::prefer(ex, asio::execution::outstanding_work.tracked)});
    }
};

}  // namespace detail

LockCore::LockCore() : state_(std::make_shared<detail::LockState>()) {}

bool LockCore::try_read() {
    std::lock_guard lock(state_->mutex);
    if (state_->writer || !state_->queue.empty()) return false;
    ++state_->readers;
    return true;
}

bool LockCore::try_write() {
    std::lock_guard lock(state_->mutex);
    if (state_->writer || state_->readers > 0 || !state_->queue.empty()) return false;
    state_->writer = true;
    return true;
}

asio::awaitable<void> LockCore::read() {
    // A free lock is taken at once: a round through the scheduler costs a wake-up of
    // another worker on every uncontended acquire. A cancelled caller takes the queued
    // road, which reports the cancellation.
    if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none && try_read())
        co_return;
    auto s = state_;
    // A named initiation: g++ 12 destroys a temporary lambda inside a co_await
    // expression twice, which would drop the shared state one time too many.
    auto init = [s](auto handler) { s->enqueue(false, std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(init,
                                                                                               asio::use_awaitable);
}

asio::awaitable<void> LockCore::write() {
    // A free lock is taken at once: a round through the scheduler costs a wake-up of
    // another worker on every uncontended acquire. A cancelled caller takes the queued
    // road, which reports the cancellation.
    if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none && try_write())
        co_return;
    auto s = state_;
    // A named initiation: g++ 12 destroys a temporary lambda inside a co_await
    // expression twice, which would drop the shared state one time too many.
    auto init = [s](auto handler) { s->enqueue(true, std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(init,
                                                                                               asio::use_awaitable);
}

void LockCore::release_read() {
    std::lock_guard lock(state_->mutex);
    if (state_->readers > 0) --state_->readers;
    state_->dispatch_locked();
}

std::size_t LockCore::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

void LockCore::release_write() {
    std::lock_guard lock(state_->mutex);
    state_->writer = false;
    state_->dispatch_locked();
}

}  // namespace halyard

#include "async/async_lock.hpp"

#include <atomic>
#include <chrono>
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

#include "async/detail/wait_list.hpp"

namespace asio = boost::asio;

namespace halyard {
namespace detail {

struct LockState : std::enable_shared_from_this<LockState> {
    struct Waiter {
        LockAccess access;
        ParkedWait wait;
    };

    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    // A list: erasing from a deque move-assigns the waiters behind, and Boost 1.81's
    // any_completion_handler move assignment recurses without end.
    std::list<Waiter> queue;
    std::uint64_t next_id = 0;

    // What the three members above say, for callers that wait in place without the
    // mutex; written under it whenever one of them changes.
    static constexpr std::uint32_t held_by_writer = 1, has_queue = 2, held_by_readers = 4;
    std::atomic<std::uint32_t> shape{0};

    void note_shape_locked() {
        shape.store((writer ? held_by_writer : 0) | (queue.empty() ? 0 : has_queue) | (readers ? held_by_readers : 0),
                    std::memory_order_release);
    }
    bool looks_free(LockAccess access) const {
        const std::uint32_t s = shape.load(std::memory_order_acquire);
        return access == LockAccess::write ? s == 0 : (s & (held_by_writer | has_queue)) == 0;
    }

    // Grants the lock to waiters at the front of the queue, in order. Mutex held; the
    // granted waits are posted once the caller has released it (see Wakeups).
    [[nodiscard]] Wakeups dispatch_locked() {
        ParkedWaits granted;
        grant_locked(granted);
        note_shape_locked();
        return Wakeups(std::move(granted));
    }

    void grant_locked(ParkedWaits& granted) {
        while (!queue.empty()) {
            Waiter& w = queue.front();
            if (w.access == LockAccess::write) {
                if (writer || readers > 0) return;
                writer = true;
            } else {
                if (writer) return;
                ++readers;
            }
            granted.push_back(std::move(w.wait));
            queue.pop_front();
            if (writer) return;
        }
    }

    void cancel(std::uint64_t id) {
        Wakeups woken;  // declared before the lock: posted after it
        std::lock_guard lock(mutex);
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (it->wait.id != id) continue;
            ParkedWaits cancelled;
            cancelled.push_back(std::move(it->wait));
            cancelled.back().result = asio::error::operation_aborted;
            queue.erase(it);
            woken.take(Wakeups(std::move(cancelled)));
            // A writer that gave up may have been all that kept readers out.
            woken.take(dispatch_locked());
            return;
        }
    }

    template <class H>
    void enqueue(LockAccess access, H handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        const bool write = access == LockAccess::write;
        std::unique_lock lock(mutex);
        const bool free_now = queue.empty() && !writer && (!write || readers == 0);
        if (free_now) {
            if (write) writer = true;
            else ++readers;
            note_shape_locked();
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        const std::uint64_t id = ++next_id;
        WaitList::Handler erased(std::move(handler));
        auto slot = erased.get_cancellation_slot();
        if (slot.is_connected()) {
            std::weak_ptr<LockState> weak = shared_from_this();
            slot.assign([weak, id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto s = weak.lock()) s->cancel(id);
            });
        }
        queue.push_back(Waiter{
            access, ParkedWait{id, std::move(erased), asio::prefer(ex, asio::execution::outstanding_work.tracked), {}}});
        note_shape_locked();
    }
};

}  // namespace detail

LockCore::LockCore() : state_(std::make_shared<detail::LockState>()) {}

bool LockCore::try_read() {
    std::lock_guard lock(state_->mutex);
    if (state_->writer || !state_->queue.empty()) return false;
    ++state_->readers;
    state_->note_shape_locked();
    return true;
}

bool LockCore::try_write() {
    std::lock_guard lock(state_->mutex);
    if (state_->writer || state_->readers > 0 || !state_->queue.empty()) return false;
    state_->writer = true;
    state_->note_shape_locked();
    return true;
}

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool try_take(LockCore& core, LockAccess access) {
    return access == LockAccess::write ? core.try_write() : core.try_read();
}

}  // namespace

// A holder that runs on another worker lets go within a few microseconds; waiting that
// long in place costs far less than queueing, whose grant hands the waiter's resumption
// to the scheduler and so, most of the time, wakes another worker. Bounded, so a holder
// that is itself suspended only costs the waiter this much before it queues.
bool LockCore::wait_in_place(LockAccess access) {
    constexpr auto budget = std::chrono::microseconds(4);
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (state_->looks_free(access) && try_take(*this, access)) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

bool LockCore::take_without_queueing(LockAccess access) {
    return try_take(*this, access) || wait_in_place(access);
}

asio::awaitable<void> LockCore::read() {
    auto s = state_;
    // A named initiation: g++ 12 destroys a temporary lambda inside a co_await
    // expression twice, which would drop the shared state one time too many.
    auto init = [s](auto handler) { s->enqueue(LockAccess::read, std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(init,
                                                                                               asio::use_awaitable);
}

asio::awaitable<void> LockCore::write() {
    auto s = state_;
    auto init = [s](auto handler) { s->enqueue(LockAccess::write, std::move(handler)); };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(init,
                                                                                               asio::use_awaitable);
}

void LockCore::release_read() {
    detail::Wakeups granted;
    std::lock_guard lock(state_->mutex);
    if (state_->readers > 0) --state_->readers;
    granted.take(state_->dispatch_locked());
}

std::size_t LockCore::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

void LockCore::release_write() {
    detail::Wakeups granted;
    std::lock_guard lock(state_->mutex);
    state_->writer = false;
    granted.take(state_->dispatch_locked());
}

}  // namespace halyard

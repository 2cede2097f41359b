#pragma once
// The parked waits beneath the channels, the task handles and run_blocking: a shared
// state with a plain mutex parks completion handlers in a WaitList and wakes them all
// when it changes (posting them once the mutex is released); each waiter then looks
// again. The async lock queues its waiters in a list of its own and hands the granted
// ones out as Wakeups. Included through those headers and the lock's source only.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace halyard::detail {

// One parked completion handler.
struct ParkedWait {
    std::uint64_t id;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor executor;  // counts as outstanding work while parked
    boost::system::error_code result;
};
// A list: erasing from a vector move-assigns the entries behind, and Boost 1.81's
// any_completion_handler move assignment recurses without end. Entries are only ever
// handed on by splicing.
using ParkedWaits = std::list<ParkedWait>;

// Parked waits taken off a WaitList under its owner's mutex, posted (each on its own
// executor) when this goes, which must be after that mutex has been released: a post may
// destroy its handler on the spot (a strand of a context that is being torn down does), and
// the coroutine destroyed with it may take the same mutex on its way out (a channel end).
// Declared before the lock, it goes after it.
class Wakeups {
public:
    Wakeups() = default;
    explicit Wakeups(ParkedWaits waits) : waits_(std::move(waits)) {}
    Wakeups(Wakeups&&) = default;
    Wakeups& operator=(Wakeups&&) = delete;
    // Takes over `other`'s waits besides its own.
    void take(Wakeups&& other) { waits_.splice(waits_.end(), other.waits_); }
    ~Wakeups() {
        for (auto& w : waits_) {
            boost::asio::post(w.executor, [h = std::move(w.handler), ec = w.result]() mutable {
                auto slot = h.get_cancellation_slot();
                if (slot.is_connected()) slot.clear();
                std::move(h)(ec);
            });
        }
    }

private:
    ParkedWaits waits_;
};

// Parked completion handlers of one shared state. Not synchronised itself: every
// call is made while the owner's mutex is held; `mutex` is that mutex.
class WaitList {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Parks `handler` until wake_all(); hooks its cancellation slot so that a
    // cancellation completes it with operation_aborted. `self` keeps the owning
    // state alive for the cancellation hook.
    template <class Owner>
    void park(Handler handler, boost::asio::any_io_executor ex, const std::shared_ptr<Owner>& self) {
        const std::uint64_t id = ++next_id_;
        auto slot = handler.get_cancellation_slot();
        if (slot.is_connected()) {
            std::weak_ptr<Owner> weak = self;
            slot.assign([weak, id](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                auto owner = weak.lock();
                if (!owner) return;
                Wakeups cancelled;
                std::unique_lock lock(owner->mutex);
                cancelled.take(owner->waiters.cancel(id));
            });
        }
        // A parked wait is outstanding work, like any pending asio operation.
        waits_.push_back(ParkedWait{
            id, std::move(handler),
            boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked), {}});
    }

    // Every parked handler, completed with success once the mutex is released.
    [[nodiscard]] Wakeups wake_all() {
        ParkedWaits woken;
        woken.swap(waits_);
        return Wakeups(std::move(woken));
    }

    bool empty() const { return waits_.empty(); }

private:
    [[nodiscard]] Wakeups cancel(std::uint64_t id) {
        ParkedWaits cancelled;
        for (auto it = waits_.begin(); it != waits_.end(); ++it) {
            if (it->id == id) {
                it->result = boost::asio::error::operation_aborted;
                cancelled.splice(cancelled.end(), waits_, it);
                break;
            }
        }
        return Wakeups(std::move(cancelled));
    }

    ParkedWaits waits_;
    std::uint64_t next_id_ = 0;
};

// Waits on `state` (which has `mutex`, `waiters` and `bool ready_locked() const`)
// until ready. Throws system_error(operation_aborted) when cancelled.
template <class State>
boost::asio::awaitable<void> wait_until_ready(std::shared_ptr<State> state) {
    auto init = [state](auto handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        std::unique_lock lock(state->mutex);
        if (state->ready_locked()) {
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        state->waiters.park(WaitList::Handler(std::move(handler)), std::move(ex), state);
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        init, boost::asio::use_awaitable);
}

}  // namespace halyard::detail

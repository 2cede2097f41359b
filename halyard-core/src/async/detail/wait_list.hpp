#pragma once
// The parked waits beneath the channels, the task handles and run_blocking: a shared
// state with a plain mutex parks completion handlers in a WaitList and wakes them all
// when it changes; each waiter then looks again. Included through those headers only.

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
                std::unique_lock lock(owner->mutex);
                owner->waiters.cancel(id);
            });
        }
        // A parked wait is outstanding work, like any pending asio operation.
        entries_.push_back(Entry{id, std::move(handler),
                                 boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked)});
    }

    // Completes every parked handler (on its own executor) with success.
    void wake_all() {
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& e : entries) complete(std::move(e.handler), e.executor, {});
    }

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        Handler handler;
        boost::asio::any_io_executor executor;
    };

    void cancel(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Handler h = std::move(it->handler);
                auto ex = std::move(it->executor);
                entries_.erase(it);
                complete(std::move(h), ex, boost::asio::error::operation_aborted);
                return;
            }
        }
    }

    // Always posts: the caller holds a mutex and may be a foreign thread or the
    // cancellation hook itself, which must not be destroyed while it runs.
    static void complete(Handler h, const boost::asio::any_io_executor& ex, boost::system::error_code ec) {
        boost::asio::post(ex, [h = std::move(h), ec]() mutable {
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

    // A list: erasing from a vector move-assigns the entries behind, and Boost 1.81's
    // any_completion_handler move assignment recurses without end.
    std::list<Entry> entries_;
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

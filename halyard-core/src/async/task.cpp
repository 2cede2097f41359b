/*
 * Runs coroutines as tasks and lets others poll, await or abort them through a state shared with
 * the handle. Each task runs on a strand of its own with a cancellation slot attached; its
 * completion handler turns an exception, a failed Status or success into a TaskOutcome, which is
 * stored under the mutex before the waiters wake. An abort goes the other way, posted to the
 * strand as a cancellation signal. The bounded wait is a race between the task's end and a timer.
 */
#include "async/task.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/channel.hpp"

namespace asio = boost::asio;

namespace halyard {

namespace detail {

struct TaskState {
    explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;  // used on the strand only
    std::atomic<bool> abort_requested{false};

    std::mutex mutex;
    std::optional<TaskOutcome> outcome;
    WaitList waiters;
    bool ready_locked() const { return outcome.has_value(); }

    void finish(TaskOutcome o) {
        detail::Wakeups woken;
        std::lock_guard lock(mutex);
        outcome = std::move(o);
        woken.take(waiters.wake_all());
    }
};

namespace {

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Once an abort was requested, whatever exception ends the task counts as the abort. A task that
// returns normally after the request still ends as ok or failed.
TaskOutcome outcome_of_exception(const TaskState& st, const std::exception_ptr& e) {
    if (st.abort_requested.load()) return TaskOutcome::aborted();
    return TaskOutcome::panicked(exception_text(e));
}

template <class Aw, class OnDone>
TaskHandle spawn_impl(const asio::any_io_executor& ex, Aw task, OnDone on_done) {
    auto state = std::make_shared<TaskState>(asio::make_strand(ex));
    // The completion handler holds the state, so the signal behind the slot outlives the coroutine
    // even when no handle is left.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->cancel.slot(),
                       asio::bind_executor(state->strand, [state, on_done](auto&&... args) {
                           on_done(*state, std::forward<decltype(args)>(args)...);
                       })));
    return TaskHandle(state);
}

}  // namespace
}  // namespace detail

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<Status> task) {
    return detail::spawn_impl(ex, std::move(task), [](detail::TaskState& st, std::exception_ptr e, Status r) {
        if (e)
            st.finish(detail::outcome_of_exception(st, e));
        else if (r)
            st.finish(TaskOutcome::ok());
        else
            st.finish(TaskOutcome::failed(std::move(r.error())));
    });
}

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    return detail::spawn_impl(ex, std::move(task), [](detail::TaskState& st, std::exception_ptr e) {
        st.finish(e ? detail::outcome_of_exception(st, e) : TaskOutcome::ok());
    });
}

bool TaskHandle::is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
}

// Empty while the task runs, but also for a handle without state, which is_finished() reports as
// finished.
std::optional<TaskOutcome> TaskHandle::outcome() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->outcome;
}

void TaskHandle::abort() const {
    if (!state_) return;
    // Only the first request posts a signal.
    if (state_->abort_requested.exchange(true)) return;
    auto st = state_;
    // The signal is not thread-safe, so it is emitted on the strand, where the coroutine also
    // runs.
    asio::post(st->strand, [st] {
        {
            std::lock_guard lock(st->mutex);
            if (st->outcome) return;
        }
        st->cancel.emit(asio::cancellation_type::all);
    });
}

asio::awaitable<void> TaskHandle::ready() const {
    if (state_) co_await detail::wait_until_ready(state_);
}

asio::awaitable<TaskOutcome> TaskHandle::join() const {
    if (!state_) co_return TaskOutcome::ok();
    auto st = state_;
    co_await detail::wait_until_ready(st);
    std::lock_guard lock(st->mutex);
    // An outcome once set is never cleared, so it is still there after the wait.
    co_return *st->outcome;
}

asio::awaitable<bool> TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) const {
    if (!state_) co_return true;
    if (is_finished()) co_return true;
    // A timeout ends only this wait; the task runs on. The state is asked again afterwards, so a
    // task that finishes just as the timer fires still counts.
    co_await first_ready(ready(), sleep_for(timeout));
    co_return is_finished();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::size_t> first_ready(std::vector<asio::awaitable<void>> sources) {
    if (sources.empty()) co_return 0;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::move(sources.front()), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(sources.size());
    // Deferred, so no source starts before the group is launched.
    for (auto& s : sources) ops.push_back(asio::co_spawn(ex, std::move(s), asio::deferred));
    // Named, not a temporary inside the co_await: g++ 12 may destroy such
    // temporaries twice.
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // The first to finish cancels the others, but the group completes only when all have ended, so
    // a source slow to react to cancellation delays the return. If the second of two ends first,
    // order is {1, 0} and the winner is 1.
    auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t winner = order.front();
    // Only the winner's exception is passed on; those of the cancelled losers are dropped.
    if (errors[winner]) std::rethrow_exception(errors[winner]);
    co_return winner;
}

}  // namespace halyard

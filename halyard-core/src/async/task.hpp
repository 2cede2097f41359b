#pragma once
// Long-lived tasks on the shared io_context: spawn, look at, wait for with a
// time-out, abort, and read the outcome. Dropping a TaskHandle detaches the task
// (it is neither awaited nor aborted).
//
// Each task runs on a strand of its own. abort() emits a terminal cancellation on
// that strand; it reaches whatever operation the task is suspended in (timers,
// channel and stop waits, HTTP requests, first_ready, run_blocking), which then
// ends with operation_aborted, and every later wait of the task fails the same way.
//
// Two coroutine rules that g++ 12 makes matter:
// - A coroutine lambda must not capture: the frame keeps only a pointer to the
//   closure, which is gone once the spawn expression ends. Pass what it needs as
//   parameters (by value, or by reference to something that outlives the task).
// - Name a lambda or other object that owns resources before using it in a
//   co_await expression (`auto init = [...]; co_await async_initiate<...>(init, ...)`):
//   a temporary inside the co_await expression can be destroyed twice.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace halyard {

// How a task ended.
class TaskOutcome {
public:
    enum class Kind {
        ok,        // returned success
        error,     // returned an Error
        panicked,  // ended by an uncaught exception
        aborted,   // ended by abort()
    };

    static TaskOutcome ok() { return TaskOutcome(Kind::ok, {}); }
    static TaskOutcome failed(Error e) { return TaskOutcome(Kind::error, std::move(e)); }
    static TaskOutcome panicked(const std::string& what) {
        return TaskOutcome(Kind::panicked, Error(fmt::format("task panicked: {}", what)));
    }
    static TaskOutcome aborted() { return TaskOutcome(Kind::aborted, Error("task was cancelled")); }

    Kind kind() const { return kind_; }
    bool is_ok() const { return kind_ == Kind::ok; }
    // True when the task ran to its end (success or a returned error).
    bool ran_to_end() const { return kind_ == Kind::ok || kind_ == Kind::error; }
    bool is_aborted() const { return kind_ == Kind::aborted; }
    bool is_panicked() const { return kind_ == Kind::panicked; }
    // The returned error, or the task failure ("task panicked: ...",
    // "task was cancelled"); empty for ok.
    const Error& error() const { return error_; }
    // What the task returned; a task failure becomes its error.
    Status result() const {
        if (kind_ == Kind::ok) return {};
        return std::unexpected(error_);
    }

private:
    TaskOutcome(Kind k, Error e) : kind_(k), error_(std::move(e)) {}
    Kind kind_;
    Error error_;
};

namespace detail {
struct TaskState;
}

class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

    // False for a default-constructed handle.
    bool valid() const { return state_ != nullptr; }
    bool is_finished() const;
    // The outcome once finished.
    std::optional<TaskOutcome> outcome() const;

    // Requests the end of the task; returns at once. Await join() to see it end.
    void abort() const;

    // Waits for the end and gives the outcome. Cancelling the wait does not
    // touch the task.
    boost::asio::awaitable<TaskOutcome> join() const;
    // True when the task finished within `timeout`.
    boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const;
    // Completes once the task has finished; for first_ready.
    boost::asio::awaitable<void> ready() const;

private:
    std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on a new strand of `ex`. The coroutine's own executor must be
// `ex` or convertible from a strand of it (the default any_io_executor is).
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<Status> task);
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// Waits until the first of `sources` completes and gives its index; the others
// are cancelled and awaited before it returns. Meant for the `ready()` waits of
// channels, stop signals and task handles, which never take an item: the caller
// then takes from the source that is ready (try_recv), so an item another source
// had delivered meanwhile is still queued for the next pass, never lost.
// A source that is permanently ready (an ended queue) must be left out by the
// caller, or the loop spins. An exception of the winning source is rethrown.
boost::asio::awaitable<std::size_t> first_ready(std::vector<boost::asio::awaitable<void>> sources);

template <class... Rest>
boost::asio::awaitable<std::size_t> first_ready(boost::asio::awaitable<void> first, Rest... rest) {
    std::vector<boost::asio::awaitable<void>> v;
    v.reserve(1 + sizeof...(Rest));
    v.push_back(std::move(first));
    (v.push_back(std::move(rest)), ...);
    return first_ready(std::move(v));
}

// A timer wait as a readiness source (and a plain cancellable sleep).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace halyard

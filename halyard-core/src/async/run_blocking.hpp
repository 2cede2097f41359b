#pragma once
// Runs a blocking call on a thread pool and resumes the awaiting coroutine on its own
// executor with the call's result (or rethrows its exception). The one way the program
// leaves its connection and session threads for file, device and desktop work.
//
// Cancelling the wait abandons the result: the call itself runs on to its end on the
// pool, so it must own (capture by value) whatever it uses.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/detail/wait_list.hpp"

namespace halyard {

namespace detail {
template <class R>
struct BlockingCall {
    std::mutex mutex;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
    bool done = false;
    bool waiter_gone = false;  // nobody will take the result any more
    WaitList waiters;
    bool ready_locked() const { return done; }
    bool waiter_gone_now() {
        std::lock_guard lock(mutex);
        return waiter_gone;
    }
};

// On the pool: runs `fn` and hands its outcome to the waiter.
template <class R, class F>
void complete_blocking_call(BlockingCall<R>& call, F& fn) {
    decltype(call.value) value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            value.emplace();
        } else {
            value.emplace(fn());
        }
    } catch (...) {
        error = std::current_exception();
    }
    Wakeups woken;
    std::lock_guard lock(call.mutex);
    call.value = std::move(value);
    call.error = error;
    call.done = true;
    woken.take(call.waiters.wake_all());
}

// Marks the call's result as unwanted when the waiting coroutine goes, however it goes.
template <class R>
struct LeaveBlockingCall {
    BlockingCall<R>& call;
    ~LeaveBlockingCall() {
        std::lock_guard lock(call.mutex);
        call.waiter_gone = true;
    }
};

// The waiter's side: the result once the call is done.
template <class R>
boost::asio::awaitable<R> take_blocking_result(std::shared_ptr<BlockingCall<R>> call) {
    const LeaveBlockingCall<R> leaving{*call};
    co_await wait_until_ready(call);
    std::lock_guard lock(call->mutex);
    if (call->error) std::rethrow_exception(call->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    auto call = std::make_shared<detail::BlockingCall<R>>();
    boost::asio::post(pool, [call, fn = std::move(fn)]() mutable { detail::complete_blocking_call(*call, fn); });
    co_return co_await detail::take_blocking_result(std::move(call));
}

}  // namespace halyard

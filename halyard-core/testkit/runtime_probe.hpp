#pragma once
// Whether a runtime's I/O threads are free: a task spawned now runs to its end within the
// limit only if no worker is held (by a disk call, say) for longer.

#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/async_runtime.hpp"

namespace halyard::testkit {

namespace detail {
inline boost::asio::awaitable<void> say_ran(std::shared_ptr<std::promise<void>> ran) {
    ran->set_value();
    co_return;
}
}  // namespace detail

inline bool runs_a_task_within(AsyncRuntime& async, std::chrono::milliseconds limit) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    async.spawn(detail::say_ran(ran));
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace halyard::testkit

#pragma once
// The shared asynchronous runtime: one multi-threaded io_context and a pool for
// blocking calls. The destructor stops both and joins their threads; whatever is
// still suspended then is dropped without running further.

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/channel.hpp"
#include "async/run_blocking.hpp"
#include "async/task.hpp"

namespace halyard {

class AsyncRuntime {
public:
    // `threads` == 0: one worker per logical processor.
    explicit AsyncRuntime(std::size_t threads = 0, std::size_t blocking_threads = 4);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }
    boost::asio::thread_pool& blocking_pool() { return pool_; }
    std::size_t worker_count() const { return workers_.size(); }

    TaskHandle spawn(boost::asio::awaitable<Status> task) { return spawn_task(executor(), std::move(task)); }
    TaskHandle spawn(boost::asio::awaitable<void> task) { return spawn_task(executor(), std::move(task)); }

    // Runs `fn` on the blocking pool and resumes the caller with its result (or
    // rethrows its exception). Cancelling the wait abandons the result: the call
    // itself runs on to its end on the pool.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
        return halyard::run_blocking(pool_, std::move(fn));
    }

    // Runs a coroutine to its end on the runtime and gives its result; blocks the
    // calling thread, which must not be one of the workers. For tests and main.
    template <class T>
    T block_on(boost::asio::awaitable<T> aw) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        spawn(deliver(std::move(aw), promise));
        return future.get();
    }

    // Stops the workers and the pool and joins them; also done by the destructor.
    void shutdown();

private:
    template <class T>
    static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> aw, std::shared_ptr<std::promise<T>> p) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(aw);
                p->set_value();
            } else {
                p->set_value(co_await std::move(aw));
            }
        } catch (...) {
            p->set_exception(std::current_exception());
        }
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> workers_;
    boost::asio::thread_pool pool_;
    bool stopped_ = false;
};

}  // namespace halyard

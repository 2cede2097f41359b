/*
 * Worker threads share one io_context, kept running while idle by a work guard; a separately sized
 * pool is stopped after those workers have been joined.
 */
#include "async/async_runtime.hpp"

#include <spdlog/spdlog.h>
#include <algorithm>

namespace halyard {

AsyncRuntime::AsyncRuntime(std::size_t threads, std::size_t blocking_threads)
    : io_(static_cast<int>(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads)),
      pool_(blocking_threads == 0 ? 1 : blocking_threads) {
    guard_.emplace(io_.get_executor());
    const std::size_t n = threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads;
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        workers_.emplace_back([this] {
            // A handler that throws must not end the worker or the program.
            for (;;) {
                // After a throw, run() may be entered again without restart(); it returns normally
                // once the context is stopped.
                try {
                    io_.run();
                    return;
                } catch (const std::exception& e) {
                    spdlog::error("uncaught exception in runtime worker: {}", e.what());
                } catch (...) {
                    spdlog::error("uncaught exception in runtime worker");
                }
            }
        });
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::shutdown() {
    // The destructor also comes here, so a repeated call does nothing. Called on a worker, this
    // would make the thread join itself.
    if (stopped_) return;
    stopped_ = true;
    guard_.reset();
    // Handlers still queued stay unrun.
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    pool_.stop();
    pool_.join();
}

}  // namespace halyard

/*
 * Ends the program by way of the session: keep_runtime wraps the factory so that the last runtime
 * made is remembered, and the first request stops that runtime before it calls then. A mutex
 * guards both the remembered runtime and the flag that marks a request.
 */
#include "http/program_quit.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

RuntimeFactory ProgramQuit::keep_runtime(RuntimeFactory make) {
    return [self = shared_from_this(), make = std::move(make)](const std::filesystem::path& project_root,
                                                               boost::asio::any_io_executor executor)
               -> Result<std::shared_ptr<SessionRuntime>> {
        auto made = make(project_root, std::move(executor));
        if (made) {
            std::lock_guard lock(self->mutex_);
            self->runtime_ = *made;
        }
        return made;
    };
}

ProgramQuit::Step ProgramQuit::request(std::function<void()> then) {
    std::shared_ptr<SessionRuntime> runtime;
    {
        std::lock_guard lock(mutex_);
        // A second request does not wait for the stop, and its then is not called.
        if (requested_) return Step::end_now;
        requested_ = true;
        runtime = runtime_;
    }
    if (!runtime) {
        then();
        return Step::stopping;
    }
    log_target(log_targets::server)->info("stopping the session before the program ends");
    auto stop = [](std::shared_ptr<SessionRuntime> rt) -> boost::asio::awaitable<void> { co_await rt->stop(); };
    const auto executor = runtime->executor();
    // The runtime moves into the coroutine's parameter, which keeps it alive during stop; then
    // runs even if stop throws.
    boost::asio::co_spawn(executor, stop(std::move(runtime)),
                          [then = std::move(then)](std::exception_ptr) { then(); });
    return Step::stopping;
}

}  // namespace halyard

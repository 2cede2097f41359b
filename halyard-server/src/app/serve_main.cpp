// The program's way into `serve`: kept apart because it is the one place that loads the
// configuration, so that tests can start the server with a state of their own.

#include <memory>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "app/serve.hpp"
#include "async/run_blocking.hpp"
#include "base/log.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

Result<std::shared_ptr<SessionRuntime>> create_session_runtime(const std::filesystem::path& project_root,
                                                               boost::asio::any_io_executor executor) {
    return SessionRuntime::create(project_root, std::move(executor));
}

boost::asio::awaitable<Status> serve(std::string host, std::uint16_t port, std::filesystem::path project_root,
                                     std::shared_ptr<DesktopIntegration> desktop) {
    raise_descriptor_limit();
    ServeOptions options;
    options.host = std::move(host);
    options.port = port;
    options.project_root = std::move(project_root);
    options.desktop = std::move(desktop);
    options.create_runtime = create_session_runtime;
    co_return co_await serve(std::move(options));
}

namespace {

void log_stopped(const Status& result) {
    if (!result) log_target(log_targets::desktop)->error("embedded server stopped error={}", result.error().message());
}

}  // namespace

boost::asio::awaitable<void> run_server_task(std::string host, std::uint16_t port, std::filesystem::path project_root,
                                             std::shared_ptr<DesktopIntegration> desktop) {
    const Status result = co_await serve(std::move(host), port, std::move(project_root), std::move(desktop));
    log_stopped(result);
}

boost::asio::awaitable<void> run_server_task(ServeOptions options, ServerProgram program,
                                             std::function<void(const StartFailure&)> on_failed) {
    const std::uint16_t port = options.port;
    const std::filesystem::path project_root = options.project_root;
    boost::asio::thread_pool* const given_pool = options.blocking_pool;
    // Which step failed decides the advice: a runtime that cannot be made is a load of the
    // settings that failed.
    auto step = std::make_shared<ServeStep>(ServeStep::serving);
    if (options.create_runtime) {
        options.create_runtime = [make = std::move(options.create_runtime), step](
                                     const std::filesystem::path& root, boost::asio::any_io_executor executor) {
            auto made = make(root, std::move(executor));
            if (!made) *step = ServeStep::runtime;
            return made;
        };
    }
    const Status result = co_await serve(std::move(options));
    log_stopped(result);
    if (result) co_return;
    // Telling the cause reads the settings files again: that is file work, so it runs off the
    // I/O thread, on the caller's pool or, the server's own being gone with `serve`, on one
    // made for it.
    std::optional<boost::asio::thread_pool> own_pool;
    boost::asio::thread_pool& pool = given_pool ? *given_pool : own_pool.emplace(1);
    auto describe = [error = result.error(), step = *step, port, project_root, program] {
        return describe_start_failure(error, step, port, project_root, program);
    };
    const StartFailure failure = co_await run_blocking(pool, std::move(describe));
    // Without this line an operator sees nothing: the event above is not written by default.
    std::string causes;
    for (const auto& cause : failure.causes) causes += (causes.empty() ? "" : ": ") + cause;
    if (causes.empty())
        log_target(log_targets::server)->error("Lumora Live local server is not running: {}", failure.summary);
    else
        log_target(log_targets::server)->error("Lumora Live local server is not running: {} cause={}", failure.summary,
                                               causes);
    if (on_failed) on_failed(failure);
}

}  // namespace halyard

// The program's way into `serve`: kept apart because it is the one place that loads the
// configuration, so that tests can start the server with a state of their own.

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/serve.hpp"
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

std::string server_failure_text(std::uint16_t port, const Error& error) {
    // The listener reports the operating system's own text for a taken address.
    if (error.message() == std::system_category().message(EADDRINUSE))
        return fmt::format("port {} is already in use: is the program already running?", port);
    return fmt::format("the local server stopped: {}", error.message());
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

boost::asio::awaitable<void> run_server_task(ServeOptions options, std::function<void(const std::string&)> on_failed) {
    const std::uint16_t port = options.port;
    const Status result = co_await serve(std::move(options));
    log_stopped(result);
    if (result) co_return;
    // Without this line an operator sees nothing: the event above is not written by default.
    const std::string text = server_failure_text(port, result.error());
    log_target(log_targets::server)->error("Lumora Live local server is not running: {}", text);
    if (on_failed) on_failed(text);
}

}  // namespace halyard

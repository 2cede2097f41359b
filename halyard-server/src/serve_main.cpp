// The program's way into `serve`: kept apart because it is the one place that loads the
// configuration, so that tests can start the server with a state of their own.

#include "config.hpp"
#include "server.hpp"

namespace halyard {

Result<std::shared_ptr<SessionRuntime>> create_session_runtime(const std::filesystem::path& project_root) {
    auto config = load_app_config(project_root);
    if (!config) return fail(config.error());
    // The session runtime takes the loaded configuration once it is part of the build.
    return std::shared_ptr<SessionRuntime>();
}

boost::asio::awaitable<Status> serve(std::string host, std::uint16_t port, std::filesystem::path project_root,
                                     std::shared_ptr<DesktopIntegration> desktop) {
    ServeOptions options;
    options.host = std::move(host);
    options.port = port;
    options.project_root = std::move(project_root);
    options.desktop = std::move(desktop);
    options.create_runtime = create_session_runtime;
    co_return co_await serve(std::move(options));
}

}  // namespace halyard

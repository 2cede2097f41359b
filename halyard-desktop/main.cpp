// The desktop program: logging, then the desktop application with the embedded server.
#include <cstdio>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/logging.hpp"
#include "app/program_quit.hpp"
#include "app/serve.hpp"
#include "async/async_runtime.hpp"
#include "desktop_app.hpp"
#include "desktop_bridge.hpp"
#include "pages/pages.hpp"
#include "startup.hpp"

namespace {

// The one shared runtime of the process; created on first use and never torn down: the
// process ends with its tasks still running.
halyard::AsyncRuntime& shared_runtime() {
    static auto* runtime = new halyard::AsyncRuntime();
    return *runtime;
}

}  // namespace

int main(int argc, char** argv) {
    halyard::init_logging();
    const auto quit = halyard::ProgramQuit::create();
    auto failed = halyard::desktop::run_desktop(
        argc, argv,
        [quit](std::string host, std::uint16_t port, std::filesystem::path root,
               std::shared_ptr<halyard::desktop::DesktopBridge> bridge, halyard::desktop::ServerEvents events) {
            halyard::ServeOptions options;
            options.host = std::move(host);
            options.port = port;
            options.project_root = std::move(root);
            options.desktop = std::move(bridge);
            options.create_runtime = quit->keep_runtime(halyard::create_session_runtime);
            options.on_listening = [listening = std::move(events.listening)](std::uint16_t) { listening(); };
            shared_runtime().spawn(halyard::run_server_task(std::move(options), std::move(events.failed)));
        },
        [] { return halyard::infer_project_root(); }, quit);
    if (!failed) {
        std::fprintf(stderr, "Lumora Live desktop failed: %s\n", halyard::desktop::error_report(failed.error()).c_str());
    }
    return 1;
}

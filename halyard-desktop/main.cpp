// The desktop program: logging, then the desktop application with the embedded server.
#include <csignal>
#include <cstdio>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/logging.hpp"
#include "app/program_quit.hpp"
#include "app/serve.hpp"
#include "async/async_runtime.hpp"
#include "desktop/desktop_app.hpp"
#include "desktop/desktop_bridge.hpp"
#include "desktop/quit_signals.hpp"
#include "desktop/startup.hpp"
#include "pages/pages.hpp"

namespace {

// The one shared runtime of the process; created on first use and never torn down: the
// process ends with its tasks still running.
halyard::AsyncRuntime& shared_runtime() {
    static auto* runtime = new halyard::AsyncRuntime();
    return *runtime;
}

int report_failure(const halyard::Error& error) {
    std::fprintf(stderr, "Lumora Live desktop failed: %s\n", halyard::error_report(error).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to an output whose reader has gone (a closed pipe, a `| tee` that ended)
    // fails with EPIPE instead of ending the program before the session's log is written.
    std::signal(SIGPIPE, SIG_IGN);
    // Before anything slow: a quit signal during the start is kept for the event loop.
    auto quit_signals = halyard::desktop::QuitSignals::install();
    if (!quit_signals) return report_failure(quit_signals.error());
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
            shared_runtime().spawn(
                halyard::run_server_task(std::move(options), halyard::ServerProgram::desktop, std::move(events.failed)));
        },
        [] { return halyard::infer_project_root(); }, quit, std::move(*quit_signals));
    if (!failed) return report_failure(failed.error());
    return 1;
}

// The server without the desktop shell, for tests and browser tests:
//   halyard-server-headless --project-root DIR [--port N]
// serves on 127.0.0.1 with the headless desktop services until serving fails (status 1)
// or until SIGTERM, SIGINT or SIGHUP, which stop the session first, so that its
// translation log is written, and then end the program with status 0; a second SIGTERM or
// SIGINT meanwhile ends it at once. Started with SIGHUP ignored (nohup), it keeps ignoring
// it. A reader of its output that has gone, or that stops reading, costs nothing but that
// output.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/desktop_integration.hpp"
#include "app/logging.hpp"
#include "app/program_quit.hpp"
#include "app/serve.hpp"
#include "http/server.hpp"
#include "pages/pages.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: halyard-server-headless [--project-root DIR] [--port N]\n");
    return 2;
}

// The end of the program once the session has been stopped: the session tasks, the
// connections and the server end with the process rather than one by one.
[[noreturn]] void end_program(int code) { halyard::end_process(code); }

}  // namespace

int main(int argc, char** argv) {
    // A write to an output whose reader has gone (a closed pipe, a `| tee` that ended)
    // fails with EPIPE instead of ending the program before the session's log is written.
    std::signal(SIGPIPE, SIG_IGN);
    // The quit signals are caught from here on; one that comes before the server runs is
    // handled once it does, and ends the program as the quit does.
    boost::asio::io_context ioc;
    const auto quit = halyard::ProgramQuit::create();
    const halyard::QuitSignals signals(ioc.get_executor(), quit, [] { end_program(0); });

    halyard::init_logging();
    std::filesystem::path root;
    unsigned long port = 8876;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--project-root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || port > 65535) return usage();
        } else {
            return usage();
        }
    }
    if (root.empty()) {
        auto inferred = halyard::infer_project_root();
        if (!inferred) {
            std::fprintf(stderr, "%s\n", inferred.error().message().c_str());
            return 1;
        }
        root = *inferred;
    }
    std::error_code ec;
    root = std::filesystem::canonical(root, ec);
    if (ec) {
        std::fprintf(stderr, "project root: %s\n", ec.message().c_str());
        return 1;
    }

    int exit_code = 0;
    halyard::raise_descriptor_limit();
    halyard::ServeOptions options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(port);
    options.project_root = root;
    options.desktop = std::make_shared<halyard::HeadlessDesktop>();
    options.create_runtime = quit->keep_runtime(halyard::create_session_runtime);
    // The failure, its causes and what to do go to the error output: under the default log
    // filter the log's own line tells only the summary. The report is written once the
    // server's threads have ended, after that line: none of them waits for the log.
    std::optional<std::string> failure_report;
    auto on_failed = [&failure_report](const halyard::StartFailure& failure) {
        failure_report = halyard::start_failure_text(failure);
    };
    boost::asio::co_spawn(ioc, halyard::run_server_task(std::move(options), halyard::ServerProgram::headless, on_failed),
                          [&](std::exception_ptr e) {
                              if (e) std::fprintf(stderr, "embedded server stopped\n");
                              // Serving ends only by failing here: the program has no stop of its own.
                              exit_code = 1;
                              ioc.stop();
                          });
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    if (failure_report) {
        (void)halyard::flush_log();
        std::fputs(failure_report->c_str(), stderr);
        std::fflush(stderr);
    }
    // Not a return: the io_context would be destroyed while a capture that a session or the
    // level monitor left running still wakes its tasks on it from the driver's thread.
    end_program(exit_code);
}

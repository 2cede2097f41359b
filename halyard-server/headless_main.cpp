// The server without the desktop shell, for tests and browser tests:
//   halyard-server-headless --project-root DIR [--port N]
// serves on 127.0.0.1 with the headless desktop services until serving fails.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/desktop_integration.hpp"
#include "http/logging.hpp"
#include "http/server.hpp"
#include "pages/pages.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: halyard-server-headless [--project-root DIR] [--port N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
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

    boost::asio::io_context ioc;
    int exit_code = 0;
    boost::asio::co_spawn(ioc,
                          halyard::serve("127.0.0.1", static_cast<std::uint16_t>(port), root,
                                         std::make_shared<halyard::HeadlessDesktop>()),
                          [&](std::exception_ptr e, halyard::Status s) {
                              if (e) {
                                  std::fprintf(stderr, "embedded server stopped\n");
                              } else if (!s) {
                                  std::fprintf(stderr, "embedded server stopped: %s\n", s.error().message().c_str());
                              }
                              exit_code = 1;
                              ioc.stop();
                          });
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    return exit_code;
}

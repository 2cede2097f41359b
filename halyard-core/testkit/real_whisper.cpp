/*
 * Prepares what a test needs to run whisper-server: the constructor checks the binary, writes a
 * model and a shell launcher into a fresh folder and picks a port. It starts no process itself;
 * whoever runs the launcher does. The launcher leaves its process id and arguments as files in
 * that folder, and the destructor uses the id to end the server before it removes the folder.
 */
#include "testkit/real_whisper.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/test_util.hpp"
#include "testkit/whisper_model.hpp"

namespace halyard::testkit {

namespace fs = std::filesystem;

fs::path real_whisper_server_path() {
    if (const char* p = std::getenv("HALYARD_WHISPER_SERVER"); p && *p) return p;
    const char* cache = std::getenv("HALYARD_CACHE_DIR");
    const fs::path base = cache && *cache ? fs::path(cache) : fs::path("/var/cache/halyard");
    return base / "whisper-server-nodejs-whisper-0.3.1" / "bin" / "whisper-server";
}

// Binds a socket to port 0 so that the kernel chooses, reads the choice back and closes the socket
// again, which leaves the port free for the server; 0 when a socket call fails.
std::uint16_t unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

RealWhisper::RealWhisper() {
    const fs::path server = real_whisper_server_path();
    if (::access(server.c_str(), X_OK) != 0) {
        error_ = "no whisper-server at " + server.string() + " (scripts/whisper-server.sh builds it)";
        return;
    }
    dir_ = testing::fresh_temp_dir("halyard-real-whisper");
    model_ = dir_ / "ggml-random.bin";
    if (auto s = write_random_whisper_model(model_); !s) {
        error_ = s.error().full();
        return;
    }
    launcher_ = dir_ / "whisper-server";
    // exec keeps the shell's process id, so the $$ written before it is the server's own id.
    testing::write_all(launcher_, "#!/bin/sh\n"
                                  "echo $$ > '" + (dir_ / "pid").string() + "'\n"
                                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / "args").string() + "'\n"
                                  "exec '" + server.string() + "' \"$@\"\n");
    fs::permissions(launcher_, fs::perms::owner_all);
    port_ = unused_loopback_port();
}

std::optional<pid_t> RealWhisper::pid() const {
    std::ifstream in(dir_ / "pid");
    long pid = 0;
    // No file yet, or one without a number, gives no id; zero and negative ids are refused because
    // kill() would take them for groups of processes.
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::string RealWhisper::arguments() const { return testing::read_all(dir_ / "args"); }

namespace {

// True once the process has exited: gone, or a zombie its parent has not reaped yet.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name in parentheses may hold a ')' itself, so the last one counts: in "7 (a) b) Z 1" the
    // text from there starts with ") Z".
    const auto name_end = line.rfind(')');
    return name_end == std::string::npos || line.compare(name_end, 3, ") Z") == 0;
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

RealWhisper::~RealWhisper() {
    // Only the server started on this folder's model: a server that already ended may have
    // left its id to another process.
    const auto p = pid();
    if (p && testing::read_all("/proc/" + std::to_string(*p) + "/cmdline").find(model_.string()) != std::string::npos) {
        // The folder goes once the server has ended; a server busy with a request may take a
        // while to, and is killed past the bound.
        ::kill(*p, SIGTERM);
        if (!ends_within(*p, std::chrono::seconds(10))) {
            ::kill(*p, SIGKILL);
            ends_within(*p, std::chrono::seconds(10));
        }
    }
    std::error_code ec;
    // Empty when the binary was missing, as the constructor then stopped before making the folder;
    // the error code keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace halyard::testkit

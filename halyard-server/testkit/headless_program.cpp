/*
 * Spawns the program with its own environment, signal state and output target, and tracks it by
 * pid until it is reaped. In file mode the output is read back from disk on request; in pipe mode
 * a reader thread collects it in a string guarded by a mutex. `ended_` records that `wait_for_end`
 * has reaped the process, which decides whether the destructor still has to kill it.
 */
#include "testkit/headless_program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "testkit/test_util.hpp"

extern char** environ;

namespace halyard::testkit {

namespace fs = std::filesystem;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so bind lets the system choose one and getsockname reads the
    // choice back.
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

HeadlessProgram::HeadlessProgram(HeadlessLaunch launch)
    : port_(launch.port != 0 ? launch.port : free_port()),
      output_mode_(launch.output),
      output_(launch.project / "program.log") {
    std::vector<std::string> env{"HALYARD_CONFIG_DIR=" + launch.config_dir.string(), "NO_COLOR=1"};
    // The inherited value is left out, so that the variable stands in the list only once.
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("HALYARD_CONFIG_DIR=")) env.emplace_back(*e);
    const std::vector<std::string> args{HALYARD_HEADLESS_PROGRAM, "--project-root", launch.project.string(), "--port",
                                        std::to_string(port_)};
    // These pointers lead into the strings of `args` and `env`, which must stay unchanged until
    // the spawn.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_ends[2] = {-1, -1};
    if (output_mode_ == HeadlessOutput::pipe) {
        // Close-on-exec keeps the raw ends out of the program, while the copy that dup2 makes
        // stays open. If the program held the read end itself, its writes would not fail after
        // `close_output`.
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // File actions run in order, so stderr follows stdout only when this comes after it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The test's own signal set-up (a blocked or ignored SIGINT, a SIGHUP ignored by
    // nohup) is not the program's.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, quit_signals;
    sigemptyset(&none);
    sigemptyset(&quit_signals);
    sigaddset(&quit_signals, SIGINT);
    sigaddset(&quit_signals, SIGTERM);
    sigaddset(&quit_signals, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &quit_signals);
    // Without these flags the mask and the default signals set above are ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int err = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the test kept its write end open, the reader would never see end of file.
    if (output_mode_ == HeadlessOutput::pipe) {
        ::close(pipe_ends[1]);
        pipe_read_end_ = pipe_ends[0];
        reader_ = std::jthread([this](std::stop_token stop) { read_pipe(stop); });
    }
    if (err != 0) throw std::runtime_error(std::string("cannot start the headless program: ") + std::strerror(err));
}

HeadlessProgram::~HeadlessProgram() {
    // A reaped pid may already belong to another process, so it gets no signal.
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    close_output();
}

std::string HeadlessProgram::url(std::string_view target) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

std::string HeadlessProgram::output() const {
    if (output_mode_ == HeadlessOutput::file) return testing::read_all(output_);
    std::lock_guard lock(piped_mutex_);
    return piped_;
}

void HeadlessProgram::close_output() {
    // The reader is joined before the descriptor is closed, since it could otherwise poll a number
    // that has been reused. A second call finds nothing left to do.
    if (reader_.joinable()) {
        reader_.request_stop();
        reader_.join();
    }
    if (pipe_read_end_ >= 0) ::close(pipe_read_end_);
    pipe_read_end_ = -1;
}

void HeadlessProgram::send_signal(int signal_number) const { ::kill(pid_, signal_number); }

std::optional<int> HeadlessProgram::wait_for_end(std::chrono::seconds limit) {
    int status = 0;
    // WNOHANG returns 0 while the program runs. The result is the raw wait status, to be read with
    // WIFEXITED, WTERMSIG and the like.
    const bool done = testing::poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return std::nullopt;
    ended_ = true;
    return status;
}

void HeadlessProgram::read_pipe(const std::stop_token& stop) {
    char buffer[4096];
    while (!stop.stop_requested()) {
        if (paused_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd ready{pipe_read_end_, POLLIN, 0};
        // The 100 ms limit lets the loop notice a stop or pause request even when the program
        // writes nothing.
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = ::read(pipe_read_end_, buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard lock(piped_mutex_);
        piped_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace halyard::testkit

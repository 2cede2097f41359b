// The built headless program run as its own process: a quit signal in the middle of a
// session stops it, writes its log and ends the program with 0.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "base/json_util.hpp"
#include "net/http_client.hpp"
#include "testkit/test_util.hpp"

extern char** environ;

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;  // temporary folders and whole-file reads and writes

// Polls until `done` holds; the limit only bounds a broken run.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A port that was free a moment ago (the system's choice for port 0).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

// Where the program's output goes: a file, or a pipe that the test reads until it
// closes it (as a `| tee` that ends).
enum class Output { file, pipe };

// The built headless program on a project folder of its own, with its translation logs
// switched on in that folder; its output goes to a file there, or to a pipe.
class HeadlessProgram {
public:
    explicit HeadlessProgram(const fs::path& project, Output output = Output::file)
        : port_(free_port()), output_mode_(output), output_(project / "program.log") {
        write_all(project / "vireo" / "config" / "default.toml", "");
        const fs::path config_dir = project / "config-home";
        write_all(config_dir / "local.toml",
                  fmt::format("[logs]\nenabled = true\ndirectory = \"{}\"\n", (project / "logs").string()));

        std::vector<std::string> env{"HALYARD_CONFIG_DIR=" + config_dir.string(), "NO_COLOR=1"};
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("HALYARD_CONFIG_DIR=")) env.emplace_back(*e);
        const std::vector<std::string> args{HALYARD_HEADLESS_PROGRAM, "--project-root", project.string(), "--port",
                                            std::to_string(port_)};
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipe_ends[2] = {-1, -1};
        if (output == Output::pipe) {
            if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
            posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
        }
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
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int err = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (output == Output::pipe) {
            ::close(pipe_ends[1]);
            pipe_read_end_ = pipe_ends[0];
            reader_ = std::jthread([this](std::stop_token stop) { read_pipe(stop); });
        }
        if (err != 0) throw std::runtime_error(std::string("cannot start the headless program: ") + std::strerror(err));
    }
    ~HeadlessProgram() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        close_output();
    }

    std::string url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", port_, target); }
    // What the program has written so far; of a pipe, what came before it was closed.
    std::string output() const {
        if (output_mode_ == Output::file) return read_all(output_);
        std::lock_guard lock(piped_mutex_);
        return piped_;
    }
    // Closes the test's end of the output pipe: from now on every write of the program's
    // to its output fails.
    void close_output() {
        if (reader_.joinable()) {
            reader_.request_stop();
            reader_.join();
        }
        if (pipe_read_end_ >= 0) ::close(pipe_read_end_);
        pipe_read_end_ = -1;
    }
    void send_signal(int signal_number) const { ::kill(pid_, signal_number); }

    // The wait status once the program has ended, or none within the limit.
    std::optional<int> wait_for_end(std::chrono::seconds limit = 30s) {
        int status = 0;
        const bool done = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!done) return std::nullopt;
        ended_ = true;
        return status;
    }

private:
    // Takes what the program writes, so that its pipe never fills, until asked to stop.
    void read_pipe(const std::stop_token& stop) {
        char buffer[4096];
        while (!stop.stop_requested()) {
            pollfd ready{pipe_read_end_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::read(pipe_read_end_, buffer, sizeof buffer);
            if (n <= 0) return;
            std::lock_guard lock(piped_mutex_);
            piped_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    std::uint16_t port_;
    Output output_mode_;
    fs::path output_;
    bool ended_ = false;
    int pipe_read_end_ = -1;
    mutable std::mutex piped_mutex_;
    std::string piped_;
    std::jthread reader_;
};

class HeadlessQuitTest : public ::testing::Test {
protected:
    void TearDown() override {
        async.shutdown();
        fs::remove_all(project);
    }

    std::optional<Json> send(HttpRequest request) {
        auto sent = async.block_on(http->send(std::move(request)));
        if (!sent || sent->status != 200) return std::nullopt;
        return Json::parse(sent->body);
    }

    // Starts a demo session once the program answers; the path of its log, or empty.
    std::string start_demo(const HeadlessProgram& program) {
        if (!wait_until([&] { return send(HttpRequest::get(program.url("/api/status"))).has_value(); })) return {};
        auto started = send(HttpRequest::post_json(program.url("/api/control/start"), R"({"mode":"demo"})"));
        return started ? (*started)["translation_log"]["current_path"].get<std::string>() : std::string();
    }

    // Signals the program and waits for it to end with status 0.
    static ::testing::AssertionResult ends_with_zero(HeadlessProgram& program, int signal_number) {
        program.send_signal(signal_number);
        const auto status = program.wait_for_end();
        if (!status) return ::testing::AssertionFailure() << "the program did not end: " << program.output();
        if (!WIFEXITED(*status))
            return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(*status) << ": " << program.output();
        if (WEXITSTATUS(*status) != 0)
            return ::testing::AssertionFailure() << "status " << WEXITSTATUS(*status) << ": " << program.output();
        return ::testing::AssertionSuccess();
    }

    fs::path project = fresh_temp_dir("halyard-headless-quit");
    AsyncRuntime async{2};
    std::shared_ptr<HttpClient> http = HttpClient::create({.timeout = std::chrono::seconds(10)});
};

// SIGTERM (a service manager) and SIGINT (Ctrl+C) in the middle of a demo session: the
// session is stopped first, its log is written whole, and the program ends with 0.
TEST_F(HeadlessQuitTest, ASignalDuringASessionWritesItsLogAndEndsWithZero) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        fs::remove_all(project);
        fs::create_directories(project);
        HeadlessProgram program(project);
        const std::string log_path = start_demo(program);
        ASSERT_FALSE(log_path.empty()) << program.output();
        ASSERT_TRUE(wait_until([&] {
            auto status = send(HttpRequest::get(program.url("/api/status")));
            return status && !(*status)["snapshot"]["final_source_pl"].get<std::string>().empty();
        })) << program.output();

        ASSERT_TRUE(ends_with_zero(program, signal_number));

        EXPECT_EQ(files_in(project / "logs"), std::vector<fs::path>{log_path});
        const Json log = Json::parse(read_all(log_path));
        EXPECT_EQ(log["session"]["mode"], "demo");
        EXPECT_TRUE(log["session"]["stopped_at_unix"].is_number());
        EXPECT_FALSE(log["final_result"]["source_text"].get<std::string>().empty());
    }
}

// SIGHUP (the terminal closed, which hangs up twice: its shell passes the hangup on, then
// the system sends its own) in the middle of a demo session is a quit as SIGTERM is; and
// every quit signal ends the same way when the reader of the program's output has gone
// (a closed pipe, a `| tee` that ended), so that its own lines about the end cannot be
// written.
TEST_F(HeadlessQuitTest, AHangupOrAClosedOutputStillWritesTheLogAndEndsWithZero) {
    struct Case {
        int signal_number;
        Output output;
        int times;
    };
    const Case cases[] = {
        {SIGHUP, Output::file, 1}, {SIGHUP, Output::file, 2}, {SIGTERM, Output::pipe, 1},
        {SIGINT, Output::pipe, 1}, {SIGHUP, Output::pipe, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} x{}, output to a {}", strsignal(c.signal_number), c.times,
                                 c.output == Output::file ? "file" : "pipe closed before the signal"));
        fs::remove_all(project);
        fs::create_directories(project);
        HeadlessProgram program(project, c.output);
        const std::string log_path = start_demo(program);
        ASSERT_FALSE(log_path.empty()) << program.output();
        if (c.output == Output::pipe) program.close_output();

        for (int i = 1; i < c.times; ++i) program.send_signal(c.signal_number);
        ASSERT_TRUE(ends_with_zero(program, c.signal_number));

        EXPECT_EQ(files_in(project / "logs"), std::vector<fs::path>{log_path});
        EXPECT_TRUE(Json::parse(read_all(log_path))["session"]["stopped_at_unix"].is_number());
    }
}

// What the end's stop cannot write is in the program's output under the default filter,
// and the program still ends with 0.
TEST_F(HeadlessQuitTest, ALogThatCannotBeWrittenAtTheEndIsInTheProgramsOutput) {
    HeadlessProgram program(project);
    const std::string log_path = start_demo(program);
    ASSERT_FALSE(log_path.empty()) << program.output();
    fs::remove_all(project / "logs");
    write_all(project / "logs", "not a folder");

    ASSERT_TRUE(ends_with_zero(program, SIGTERM));
    EXPECT_NE(program.output().find("error halyard_server: translation log could not be written to " + log_path +
                                    ": Not a directory (os error 20)"),
              std::string::npos)
        << program.output();
}

}  // namespace
}  // namespace halyard

// The built headless program run as its own process: a quit signal in the middle of a
// session stops it, writes its log and ends the program with 0.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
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

// The built headless program on a project folder of its own, with its translation logs
// switched on in that folder; its output goes to a file there.
class HeadlessProgram {
public:
    explicit HeadlessProgram(const fs::path& project) : port_(free_port()), output_(project / "program.log") {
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
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // The test's own signal set-up (a blocked or ignored SIGINT) is not the program's.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, quit_signals;
        sigemptyset(&none);
        sigemptyset(&quit_signals);
        sigaddset(&quit_signals, SIGINT);
        sigaddset(&quit_signals, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &quit_signals);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int err = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (err != 0) throw std::runtime_error(std::string("cannot start the headless program: ") + std::strerror(err));
    }
    ~HeadlessProgram() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    std::string url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", port_, target); }
    std::string output() const { return read_all(output_); }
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
    pid_t pid_ = -1;
    std::uint16_t port_;
    fs::path output_;
    bool ended_ = false;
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

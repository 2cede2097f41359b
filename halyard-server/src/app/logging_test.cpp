#include "app/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/serve.hpp"
#include "async/async_runtime.hpp"
#include "base/json_util.hpp"
#include "base/log.hpp"
#include "config/glossary.hpp"
#include "net/tls_trust.hpp"
#include "runtime/runtime.hpp"
#include "runtime/whisper_tasks.hpp"
#include "testkit/audio_fake_backend.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/test_util.hpp"

extern char** environ;

namespace halyard {
namespace {

using spdlog::level::level_enum;
namespace lv = spdlog::level;
using namespace std::chrono_literals;

// How long a test waits for the lines it logged to reach the output: a bound on waiting
// for the log's own thread, which a loaded machine may be slow to run.
constexpr auto written_limit = 10s;

TEST(LogFilterParsing, ValidAndInvalidExpressions) {
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"info", true},
        {"halyard_server=debug", true},
        {"halyard_core::runtime=trace,halyard_server=warn", true},
        {" debug , halyard_desktop=ERROR ", true},
        {"halyard_core", true},
        {"halyard_server=off", true},
        {"", false},
        {",", false},
        {"halyard_server=loud", false},
        {"=info", false},
        {"halyard server=info", false},
        {"halyard_server[span]=info", false},
        {"info,??", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LogFilter::parse(c.text).has_value(), c.valid);
    }
}

TEST(LogFilterParsing, MostSpecificTargetWins) {
    const auto f = LogFilter::parse("warn,halyard_core=info,halyard_core::audio=debug,halyard_desktop=off");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->level_for("halyard_core::audio"), lv::debug);
    EXPECT_EQ(f->level_for("halyard_core::runtime"), lv::info);
    EXPECT_EQ(f->level_for("halyard_desktop"), lv::off);
    EXPECT_EQ(f->level_for("hyper"), lv::warn);
    EXPECT_EQ(f->lowest_level(), lv::debug);
    // A bare target enables every level for it.
    EXPECT_EQ(LogFilter::parse("halyard_core")->level_for("halyard_core::audio"), lv::trace);
    EXPECT_EQ(LogFilter::parse("halyard_core")->level_for("halyard_server"), lv::off);
}

TEST(LogFilterParsing, DefaultEnablesTheServerAndItsRequestLogging) {
    const LogFilter f = LogFilter::default_filter();
    EXPECT_EQ(f.level_for("halyard_server"), lv::info);
    EXPECT_EQ(f.level_for(log_targets::http), lv::info);
    EXPECT_EQ(f.level_for("halyard_core::runtime"), lv::off);
    EXPECT_EQ(f.level_for("halyard_desktop"), lv::off);
}

TEST(LogFilterParsing, EnvironmentVariable) {
    ::setenv(log_filter_variable, "halyard_desktop=debug", 1);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_desktop"), lv::debug);
    ::setenv(log_filter_variable, "no such=filter", 1);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_desktop"), lv::off);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_server"), lv::info);
    ::setenv(log_filter_variable, "\xff", 1);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_server"), lv::info);
    ::unsetenv(log_filter_variable);
    EXPECT_EQ(log_filter_from_env().level_for("halyard_server"), lv::info);
}

TEST(LogOutput, DefaultFilterAppliesToEveryLogger) {
    static std::ostringstream out;
    install_logging(LogFilter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    log_target("halyard_server")->info("Lumora Live local server listening address={}", "127.0.0.1:8876");
    log_target("halyard_server")->debug("debug of the server");
    log_target("halyard_core::runtime")->info("info of the runtime");
    log_target(log_targets::http)->error("response failed");
    // A logger made the library's way, as a clone of the default one.
    auto clone = spdlog::default_logger()->clone("halyard_core::audio");
    clone->warn("audio warning");
    ASSERT_TRUE(flush_log(written_limit));
    const std::string text = out.str();
    EXPECT_NE(text.find("info halyard_server: Lumora Live local server listening address=127.0.0.1:8876"),
              std::string::npos);
    EXPECT_NE(text.find("error halyard_server::http: response failed"), std::string::npos);
    EXPECT_EQ(text.find("debug of the server"), std::string::npos);
    EXPECT_EQ(text.find("info of the runtime"), std::string::npos);
    EXPECT_EQ(text.find("audio warning"), std::string::npos);
    // The time comes first, in UTC.
    EXPECT_EQ(text.substr(0, 2), "20");
    EXPECT_NE(text.find("Z "), std::string::npos);
}

// As a client does before each connection.
void load_roots_into_a_new_context() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    load_trust_roots(ctx);
    SSL_CTX_free(ctx);
}

// Warnings of the core about a file or variable that is skipped: an operator running with
// the default filter sees each of them.
TEST(LogOutput, SkippedFilesAndVariablesAreToldByDefault) {
    static std::ostringstream out;
    install_logging(LogFilter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    const auto root = testing::fresh_temp_dir("halyard-log-warnings");
    testing::SavedEnv env({"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"});
    const struct {
        const char* name;
        std::function<void()> provoke;
        std::string line;
    } cases[] = {
        {"a glossary file over the bound",
         [&] {
             testing::write_all(root / "config" / "glossary.tsv", std::string(max_glossary_file_bytes + 1, '#'));
             EXPECT_EQ(load_local_glossary(root, GlossaryConfig{}, "").entry_count, 0u);
         },
         "warning halyard_server: glossary file is larger than 1048576 bytes and is shown without entries path=" +
             (root / "config" / "glossary.tsv").string()},
        {"SSL_CERT_DIR naming a missing folder",
         [&] {
             env.set("SSL_CERT_DIR", (root / "no-such-folder").string());
             load_roots_into_a_new_context();
         },
         "warning halyard_server: TLS roots: SSL_CERT_DIR names no readable certificate folder, skipped path=" +
             (root / "no-such-folder").string()},
        {"SSL_CERT_FILE naming a file without certificates",
         [&] {
             testing::write_all(root / "empty.pem", "");
             env.unset("SSL_CERT_DIR");
             env.set("SSL_CERT_FILE", (root / "empty.pem").string());
             load_roots_into_a_new_context();
         },
         "warning halyard_server: TLS roots: SSL_CERT_FILE names no readable certificate file, skipped path=" +
             (root / "empty.pem").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.provoke();
        ASSERT_TRUE(flush_log(written_limit));
        EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
    }
    std::filesystem::remove_all(root);
}

// Recognition slower than speech drops audio; the program's own log set-up, with no
// filter variable, writes the dropped seconds for the operator.
TEST(LogOutput, DroppedSpeechIsToldByDefault) {
    static std::ostringstream out;
    testing::SavedEnv env({log_filter_variable});
    env.unset(log_filter_variable);
    install_logging(log_filter_from_env(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));

    const auto root = testing::fresh_temp_dir("halyard-log-dropped");
    testkit::FakePeer whisper;
    whisper.on("GET", "/", testkit::PeerResponse::json(200, "{}"));
    auto held = testkit::PeerResponse::json(200, dump_json(Json{{"text", "raz"}}));
    held.hold = true;
    whisper.on("POST", "/inference", held);
    AppConfig config;
    config.logs.enabled = false;
    config.audio.preferred_device_name_contains.clear();
    config.whisper.server_port = whisper.port();
    config.whisper.max_segment_seconds = 0.2f;  // two chunks of speech close a segment
    config.deepl.target_language.clear();       // no translation: recognition alone
    config.deepl.target_languages.clear();
    auto fake = std::make_shared<testing::FakeAudioBackend>();
    fake->devices.push_back(testing::fake_device("Mic", {SupportedInputRange{1, 16000, 16000, SampleFormat::F32}}));
    const AudioBackendFactory backend = [fake] { return Result<std::shared_ptr<AudioBackend>>(fake); };

    AsyncRuntime async{2};
    auto runtime = SessionRuntime::with_config(root, config, async.executor());
    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle task = async.spawn(
        run_whisper_microphone(runtime, std::nullopt, WhisperRoad::local_whisper, std::move(stop_rx), backend));
    ASSERT_TRUE(fake->wait_until_playing());
    const std::vector<float> speech(2 * 1600, 0.5f);
    ASSERT_TRUE(fake->deliver(std::span<const float>(speech)));
    const auto segment_posted = [&] {
        for (const auto& r : whisper.requests())
            if (r.method == "POST") return true;
        return false;
    };
    ASSERT_TRUE(testing::poll_until(segment_posted, std::chrono::seconds(60)));
    // While the recognition is held, 64 chunks fit the capture's queue and 6 are dropped.
    const std::vector<float> quiet(70 * 1600, 0.0f);
    ASSERT_TRUE(fake->deliver(std::span<const float>(quiet)));
    whisper.release_held();
    // The operator's error follows the log line once the task reads on.
    const std::string told = "audio input is arriving faster than it is transcribed: some speech was dropped";
    EXPECT_TRUE(testing::poll_until(
        [&] {
            const auto errors = async.block_on(runtime->caption_snapshot()).errors;
            return std::find(errors.begin(), errors.end(), told) != errors.end();
        },
        std::chrono::seconds(60)));
    stop_tx.send();
    async.block_on(task.join());
    async.block_on(runtime->stop());
    runtime.reset();
    std::filesystem::remove_all(root);
    ASSERT_TRUE(flush_log(written_limit));
    const std::string text = out.str();
    EXPECT_NE(text.find("warning halyard_server: audio input dropped while transcribing seconds=0.6 "
                        "session_seconds=0.6"),
              std::string::npos)
        << text;
}

TEST(LogOutput, ServerTaskReportsTheStopWithTheSystemMessageOnly) {
    static std::ostringstream out;
    install_logging(*LogFilter::parse("halyard_desktop=error"), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ServeOptions options;
    options.port = taken.local_endpoint().port();
    options.project_root = std::filesystem::temp_directory_path();
    boost::asio::co_spawn(ioc, run_server_task(std::move(options), ServerProgram::desktop), boost::asio::detached);
    ioc.run();  // serve fails at once: nothing keeps the context busy
    ASSERT_TRUE(flush_log(written_limit));
    const std::string text = out.str();
    EXPECT_NE(text.find("error halyard_desktop: embedded server stopped error=Address already in use"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("listening"), std::string::npos);
}

TEST(LogOutput, TakenPortIsToldInPlainWordsByDefault) {
    static std::ostringstream out;
    install_logging(LogFilter::default_filter(), std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ServeOptions options;
    options.port = taken.local_endpoint().port();
    options.project_root = std::filesystem::temp_directory_path();
    std::vector<std::string> told;
    boost::asio::co_spawn(
        ioc,
        run_server_task(std::move(options), ServerProgram::desktop,
                        [&](const StartFailure& f) { told.push_back(f.summary); }),
        boost::asio::detached);
    ioc.run();
    const std::string expected =
        fmt::format("port {} is already in use: is the program already running?", taken.local_endpoint().port());
    ASSERT_EQ(told, std::vector<std::string>{expected});
    ASSERT_TRUE(flush_log(written_limit));
    const std::string text = out.str();
    EXPECT_NE(text.find("error halyard_server: Lumora Live local server is not running: " + expected), std::string::npos)
        << text;
}

// A child process that runs the program's own log set-up with its standard output a pipe
// that the test reads only when it chooses, as a paused terminal or a pager nobody scrolls
// would: it logs `lines` warnings from each of `threads` threads, says when they have all
// returned, and on the test's word ends the way the programs end. The child is this test
// program started again, fresh (no thread of the test's in it), which takes its part
// before any test runs. A child still running at the end is killed.
class StalledLogChild {
public:
    static constexpr int threads = 4;
    static constexpr int lines = 2000;  // far more than the pipe and the queue hold together
    static std::string line_text(int thread, int line) { return fmt::format("thread={} line={}", thread, line); }
    // Logged once all threads have returned: the last line, which no later one pushes out.
    static constexpr std::string_view last_line = "every thread has logged";

    StalledLogChild() {
        int log[2], returned[2], end[2];
        if (::pipe2(log, O_CLOEXEC) != 0 || ::pipe2(returned, O_CLOEXEC) != 0 || ::pipe2(end, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        std::vector<std::string> env{std::string(role_variable) + "=1", "NO_COLOR=1"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with(std::string(log_filter_variable) + "=") && !entry.starts_with("NO_COLOR="))
                env.emplace_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        char* argv[] = {self.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, log[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, returned[1], returned_fd);
        posix_spawn_file_actions_adddup2(&actions, end[0], end_fd);
        const int err = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(log[1]);
        ::close(returned[1]);
        ::close(end[0]);
        log_ = log[0];
        returned_ = returned[0];
        end_ = end[1];
        if (err != 0) throw std::runtime_error(std::string("cannot start the child: ") + std::strerror(err));
    }
    ~StalledLogChild() {
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {log_, returned_, end_})
            if (fd >= 0) ::close(fd);
    }
    StalledLogChild(const StalledLogChild&) = delete;
    StalledLogChild& operator=(const StalledLogChild&) = delete;

    // True once every thread's logging has returned within the limit.
    bool logging_returned(std::chrono::milliseconds limit) const {
        pollfd ready{returned_, POLLIN, 0};
        char byte = 0;
        return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 && ::read(returned_, &byte, 1) == 1;
    }
    // Reads the log's output until `done` holds for what was read, the output ends or the
    // limit passes.
    void read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (!done(output) && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{log_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::read(log_, buffer, sizeof buffer);
            if (n <= 0) return;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void read_to_end(std::chrono::milliseconds limit) {
        read_until([](const std::string&) { return false; }, limit);
    }
    // Lets the child end; its exit status once it has, within the limit.
    std::optional<int> end(std::chrono::milliseconds limit) {
        ::close(end_);
        end_ = -1;
        int status = 0;
        if (!testing::poll_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
        ended_ = true;
        return status;
    }

    // The child's part, when this program runs as the child; else nothing.
    static bool run_if_child() {
        if (std::getenv(role_variable) == nullptr) return false;
        init_logging();
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t)
            loggers.emplace_back([t] {
                for (int i = 0; i < lines; ++i) log_target(log_targets::server)->warn("{}", line_text(t, i));
            });
        for (auto& l : loggers) l.join();
        log_target(log_targets::server)->warn("{}", last_line);
        const char byte = 1;
        if (::write(returned_fd, &byte, 1) != 1) std::_Exit(3);
        char word = 0;
        (void)::read(end_fd, &word, 1);  // the test closes its end
        end_process(0);
    }

    std::string output;

private:
    static constexpr const char* role_variable = "HALYARD_TEST_STALLED_LOG_CHILD";
    static constexpr int returned_fd = 3;
    static constexpr int end_fd = 4;

    pid_t pid_ = -1;
    int log_ = -1;
    int returned_ = -1;
    int end_ = -1;
    bool ended_ = false;
};

// Before any test, when this program runs as the child.
[[maybe_unused]] const bool runs_as_stalled_log_child = StalledLogChild::run_if_child();

// The program's own log set-up writing into a pipe nobody reads: logging from several
// threads returns at once, the lines that do not fit are dropped in place of waiting, and
// the end waits for the output no longer than its bound. Once the pipe is read again one
// line tells how many were dropped, and the lines written plus those told as dropped are all
// that was logged, each thread's in order.
TEST(LogOutput, AnOutputNobodyReadsHoldsUpNoThread) {
    constexpr int threads = StalledLogChild::threads;
    constexpr int lines = StalledLogChild::lines;
    const std::string notice = "warning halyard_server: log lines dropped while standard output was not being read lines=";
    for (const bool read_again : {true, false}) {
        SCOPED_TRACE(read_again ? "the pipe is read again" : "the pipe is never read");
        StalledLogChild child;
        ASSERT_TRUE(child.logging_returned(written_limit)) << "logging waits for the output";
        if (!read_again) {
            const auto status = child.end(written_limit);
            ASSERT_TRUE(status) << "the end waits for the output";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
            continue;
        }
        child.read_until(
            [](const std::string& out) { return out.find(StalledLogChild::last_line) != std::string::npos; }, 30s);
        const auto status = child.end(written_limit);
        child.read_to_end(30s);
        ASSERT_TRUE(status) << "the end waits for the output";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

        std::vector<int> next(threads, 0);
        std::size_t written = 0, notices = 0, dropped = 0;
        std::istringstream text(child.output);
        for (std::string line; std::getline(text, line);) {
            SCOPED_TRACE(line);
            EXPECT_EQ(line.substr(0, 2), "20");  // the layout is the same: time first
            if (const auto at = line.find(notice); at != std::string::npos) {
                ++notices;
                dropped += std::stoul(line.substr(at + notice.size()));
                continue;
            }
            if (line.ends_with(StalledLogChild::last_line)) continue;
            int t = -1, i = -1;
            const auto at = line.find("Z warning halyard_server: thread=");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(std::sscanf(line.c_str() + at, "Z warning halyard_server: thread=%d line=%d", &t, &i), 2);
            ASSERT_TRUE(t >= 0 && t < threads);
            EXPECT_GE(i, next[t]) << "out of order";
            next[t] = i + 1;
            ++written;
        }
        // One notice for the stall at least; the threads' burst may outrun even an output
        // that takes lines, and that is told too.
        EXPECT_GE(notices, 1u) << child.output;
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(written + dropped, std::size_t{threads * lines});
    }
}

TEST(ServerFailureText, NamesTheTakenPortOrTheCause) {
    EXPECT_EQ(server_failure_text(8876, Error(std::system_category().message(EADDRINUSE))),
              "port 8876 is already in use: is the program already running?");
    // Only the outermost message, as everywhere an error is shown.
    EXPECT_EQ(server_failure_text(8876, Error("Address already in use").context("cannot listen")),
              "the local server stopped: cannot listen");
    EXPECT_EQ(server_failure_text(80, Error("Permission denied")), "the local server stopped: Permission denied");
}

}  // namespace
}  // namespace halyard

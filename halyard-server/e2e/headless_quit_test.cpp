// The built headless program run as its own process: a quit signal in the middle of a
// session stops it, writes its log and ends the program with 0.

#include <signal.h>
#include <sys/wait.h>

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
#include "testkit/headless_program.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;  // temporary folders and whole-file reads and writes
using testkit::HeadlessLaunch;
using testkit::HeadlessOutput;
using testkit::HeadlessProgram;

bool wait_until(const std::function<bool()>& done) { return poll_until(done, 30s); }

// The program's launch on a project folder of its own, with its translation logs switched
// on in that folder.
HeadlessLaunch logging_project(const fs::path& project, HeadlessOutput output = HeadlessOutput::file) {
    write_all(project / "vireo" / "config" / "default.toml", "");
    const fs::path config_dir = project / "config-home";
    write_all(config_dir / "local.toml",
              fmt::format("[logs]\nenabled = true\ndirectory = \"{}\"\n", (project / "logs").string()));
    return {.project = project, .config_dir = config_dir, .output = output};
}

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
        HeadlessProgram program(logging_project(project));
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
        HeadlessOutput output;
        int times;
    };
    const Case cases[] = {
        {SIGHUP, HeadlessOutput::file, 1}, {SIGHUP, HeadlessOutput::file, 2}, {SIGTERM, HeadlessOutput::pipe, 1},
        {SIGINT, HeadlessOutput::pipe, 1}, {SIGHUP, HeadlessOutput::pipe, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} x{}, output to a {}", strsignal(c.signal_number), c.times,
                                 c.output == HeadlessOutput::file ? "file" : "pipe closed before the signal"));
        fs::remove_all(project);
        fs::create_directories(project);
        HeadlessProgram program(logging_project(project, c.output));
        const std::string log_path = start_demo(program);
        ASSERT_FALSE(log_path.empty()) << program.output();
        if (c.output == HeadlessOutput::pipe) program.close_output();

        for (int i = 1; i < c.times; ++i) program.send_signal(c.signal_number);
        ASSERT_TRUE(ends_with_zero(program, c.signal_number));

        EXPECT_EQ(files_in(project / "logs"), std::vector<fs::path>{log_path});
        EXPECT_TRUE(Json::parse(read_all(log_path))["session"]["stopped_at_unix"].is_number());
    }
}

// What the end's stop cannot write is in the program's output under the default filter,
// and the program still ends with 0.
TEST_F(HeadlessQuitTest, ALogThatCannotBeWrittenAtTheEndIsInTheProgramsOutput) {
    HeadlessProgram program(logging_project(project));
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

// The built headless program with its standard output a pipe that stops being read (a
// terminal paused with Ctrl-S, a pager nobody scrolls, a launcher that stops draining its
// pipe) while its I/O threads log every request: far more requests than the pipe and the
// log's queue hold lines for are answered, the status record, the snapshot and a new
// caption socket answer, and SIGTERM ends the program, whether the pipe is read again or
// never; read again, it tells how many log lines were dropped.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/logging.hpp"
#include "async/async_runtime.hpp"
#include "net/http_client.hpp"
#include "testkit/caption_socket_client.hpp"
#include "testkit/headless_program.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::CaptionSocketClient;
using testkit::HeadlessOutput;
using testkit::HeadlessProgram;

// How long an answer, or the end after SIGTERM, may take while the output is not read, which
// lasts for as long as the test wants: a bound on waiting, not on speed.
constexpr auto answer_limit = 10s;

// Each request writes three lines of the request log (at debug) on the I/O thread that runs
// it: 8 x 200 requests fill the pipe and the queue several times over.
constexpr int senders = 8;
constexpr int requests_per_sender = 200;

class StalledOutputTest : public ::testing::Test {
protected:
    void TearDown() override {
        async.shutdown();
        fs::remove_all(project);
    }

    bool answered(const std::string& url) {
        auto sent = async.block_on(http->send(HttpRequest::get(url)));
        return sent && sent->status == 200;
    }

    // Every request of every sender answered, each one within the limit.
    bool all_answered(const HeadlessProgram& program) {
        std::vector<std::future<bool>> sending;
        for (int s = 0; s < senders; ++s)
            sending.push_back(std::async(std::launch::async, [&, s] {
                for (int i = 0; i < requests_per_sender; ++i)
                    if (!answered(program.url(fmt::format("/api/captions/snapshot?sender={}&request={}", s, i))))
                        return false;
                return true;
            }));
        bool all = true;
        for (auto& s : sending) all = s.get() && all;
        return all;
    }

    fs::path project = testing::fresh_temp_dir("halyard-stalled-output");
    testing::SavedEnv env{{log_filter_variable}};
    AsyncRuntime async{2};
    std::shared_ptr<HttpClient> http = HttpClient::create({.timeout = answer_limit});
};

TEST_F(StalledOutputTest, AnOutputNobodyReadsHoldsUpNoRequestAndNoQuit) {
    const std::string notice = "warning halyard_server: log lines dropped while standard output was not being read lines=";
    env.set(log_filter_variable, "halyard_server=info,halyard_server::http=debug");
    for (const bool read_again : {true, false}) {
        SCOPED_TRACE(read_again ? "the pipe is read again" : "the pipe is never read again");
        fs::remove_all(project);
        testing::write_all(project / "vireo" / "config" / "default.toml", "");
        HeadlessProgram program({.project = project, .config_dir = project / "config-home", .output = HeadlessOutput::pipe});
        ASSERT_TRUE(testing::poll_until([&] { return answered(program.url("/api/status")); }, 30s)) << program.output();
        program.pause_output();

        ASSERT_TRUE(all_answered(program)) << "a request waits for the output";
        EXPECT_TRUE(answered(program.url("/api/status"))) << "the status record waits for the output";
        EXPECT_TRUE(answered(program.url("/api/captions/snapshot"))) << "the snapshot waits for the output";
        {
            CaptionSocketClient socket(program.port(), "view=operator");
            EXPECT_TRUE(socket.next(answer_limit)) << "a new caption socket gets no snapshot";
        }

        if (read_again) {
            program.resume_output();
            EXPECT_TRUE(testing::poll_until([&] { return program.output().find(notice) != std::string::npos; }, 30s))
                << program.output();
            const std::string out = program.output();
            if (const auto at = out.find(notice); at != std::string::npos) {
                EXPECT_GT(std::stoul(out.substr(at + notice.size())), 0u);
            }
        }
        program.send_signal(SIGTERM);
        const auto status = program.wait_for_end(answer_limit);
        ASSERT_TRUE(status) << "SIGTERM waits for the output";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

}  // namespace
}  // namespace halyard

#include "app/program_quit.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "base/json_util.hpp"
#include "runtime/runtime.hpp"
#include "testkit/disk_flushes.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::files_in;
using testing::fresh_temp_dir;
using testing::read_all;
using testing::write_all;

class ProgramQuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fresh_temp_dir("halyard-quit");
        AppConfig config;
        config.logs.enabled = true;
        config.logs.directory = (root / "logs").string();
        quit = ProgramQuit::create();
        RuntimeFactory make = [this, config](const fs::path&, boost::asio::any_io_executor executor)
            -> Result<std::shared_ptr<SessionRuntime>> { return SessionRuntime::with_config(root, config, executor); };
        factory = quit->keep_runtime(std::move(make));
    }
    void TearDown() override {
        async.shutdown();
        fs::remove_all(root);
    }

    AsyncRuntime async{2};
    fs::path root;
    std::shared_ptr<ProgramQuit> quit;
    RuntimeFactory factory;
};

TEST_F(ProgramQuitTest, FirstRequestStopsTheSessionAndWritesItsLogAnotherEndsAtOnce) {
    auto runtime = factory(root, async.executor());
    ASSERT_TRUE(runtime);
    auto started = async.block_on((*runtime)->start(StartRequest{"demo"}));
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(started->translation_log.current_path);

    std::promise<void> stopped;
    std::atomic<int> calls{0};
    ASSERT_EQ(quit->request([&] {
        if (calls++ == 0) stopped.set_value();
    }),
              ProgramQuit::Step::stopping);
    EXPECT_EQ(quit->request([&] { ++calls; }), ProgramQuit::Step::end_now);
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);

    const auto status = async.block_on((*runtime)->status());
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.snapshot->snapshot().operator_status, "stopped");
    EXPECT_EQ(status.translation_log.last_path, started->translation_log.current_path);
    const Json log = Json::parse(read_all(*started->translation_log.current_path));
    EXPECT_FALSE(log["session"]["stopped_at_unix"].is_null());
    EXPECT_EQ(calls.load(), 1);  // the second request's follow-up is dropped
}

// A terminal that closes hangs up twice (its shell passes the hangup on, then the system
// sends its own): a hangup while the stop runs lets it finish; the operator asking again
// still ends the program at once.
TEST_F(ProgramQuitTest, AHangupWhileTheStopRunsLetsItFinish) {
    auto runtime = factory(root, async.executor());
    ASSERT_TRUE(runtime);
    auto started = async.block_on((*runtime)->start(StartRequest{"demo"}));
    ASSERT_TRUE(started) << started.error().message();

    std::promise<void> stopped;
    std::atomic<int> later_calls{0};
    ASSERT_EQ(quit->request([&] { stopped.set_value(); }, ProgramQuit::Asker::hangup), ProgramQuit::Step::stopping);
    EXPECT_EQ(quit->request([&] { ++later_calls; }, ProgramQuit::Asker::hangup), ProgramQuit::Step::already_stopping);
    EXPECT_EQ(quit->request([&] { ++later_calls; }, ProgramQuit::Asker::operator_request),
              ProgramQuit::Step::end_now);
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    const Json log = Json::parse(read_all(*started->translation_log.current_path));
    EXPECT_TRUE(log["session"]["stopped_at_unix"].is_number());
    EXPECT_EQ(later_calls.load(), 0);
}

// Once the program is ending no session starts: not while the end's stop runs, whose log
// would be lost with the process, nor after it. Nothing changes; the session that ran is
// stopped and its log written, and no other log file appears.
TEST_F(ProgramQuitTest, AStartOnceTheProgramIsEndingIsRefusedAndChangesNothing) {
    auto runtime = factory(root, async.executor());
    ASSERT_TRUE(runtime);
    auto started = async.block_on((*runtime)->start(StartRequest{"demo"}));
    ASSERT_TRUE(started) << started.error().message();
    std::promise<void> stopped;
    ASSERT_EQ(quit->request([&] { stopped.set_value(); }), ProgramQuit::Step::stopping);

    auto during = async.block_on((*runtime)->start(StartRequest{"demo"}));
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().message(), "the program is ending");
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    auto after = async.block_on((*runtime)->start(StartRequest{"demo"}));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "the program is ending");

    const auto status = async.block_on((*runtime)->status());
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.snapshot->snapshot().operator_status, "stopped");
    EXPECT_EQ(status.translation_log.last_path, started->translation_log.current_path);
    EXPECT_EQ(files_in(root / "logs"), std::vector<fs::path>{*started->translation_log.current_path});
    const Json log = Json::parse(read_all(*started->translation_log.current_path));
    EXPECT_TRUE(log["session"]["stopped_at_unix"].is_number());
}

// The error list ends with the program: a log that the end's stop cannot write is told in
// the program's own log, under the target the default filter shows.
TEST_F(ProgramQuitTest, ALogThatCannotBeWrittenAtTheEndIsToldInTheProgramsLog) {
    auto runtime = factory(root, async.executor());
    ASSERT_TRUE(runtime);
    auto started = async.block_on((*runtime)->start(StartRequest{"demo"}));
    ASSERT_TRUE(started) << started.error().message();
    const std::string announced = *started->translation_log.current_path;
    fs::remove_all(root / "logs");
    write_all(root / "logs", "not a folder");

    testkit::LogCapture log(log_targets::server);
    std::promise<void> stopped;
    ASSERT_EQ(quit->request([&] { stopped.set_value(); }), ProgramQuit::Step::stopping);
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(log.count("error translation log could not be written to " + announced + ": Not a directory (os error 20)"),
              1u)
        << ::testing::PrintToString(log.lines());
}

// Asked again while the stop still writes the session's log, the program ends at once: what
// that costs is told first, in the log the default filter shows, naming the log left
// unwritten. Once the stop has finished nothing is lost, and nothing more is told.
TEST_F(ProgramQuitTest, EndingAtOnceDuringTheStopNamesTheLogLeftUnwritten) {
    auto runtime = factory(root, async.executor());
    ASSERT_TRUE(runtime);
    auto started = async.block_on((*runtime)->start(StartRequest{"demo"}));
    ASSERT_TRUE(started) << started.error().message();
    const std::string announced = *started->translation_log.current_path;

    testing::DiskFlushes disk;
    disk.hold();
    testkit::LogCapture log(log_targets::server);
    std::promise<void> stopped;
    ASSERT_EQ(quit->request([&] { stopped.set_value(); }), ProgramQuit::Step::stopping);
    ASSERT_TRUE(disk.wait_for_held(1));  // the stop is writing the log
    EXPECT_EQ(quit->request([] {}), ProgramQuit::Step::end_now);
    const std::string told = "error the program ends at once, before the session was stopped: its translation log " +
                             announced + " was not written";
    EXPECT_EQ(log.count(told), 1u) << ::testing::PrintToString(log.lines());

    disk.release();
    ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(quit->request([] {}), ProgramQuit::Step::end_now);
    EXPECT_EQ(log.count("the program ends at once"), 1u) << ::testing::PrintToString(log.lines());
}

TEST_F(ProgramQuitTest, WithoutARuntimeTheProgramMayEndAtOnce) {
    bool ended = false;
    EXPECT_EQ(quit->request([&] { ended = true; }), ProgramQuit::Step::stopping);
    EXPECT_TRUE(ended);
    EXPECT_EQ(quit->request([] {}), ProgramQuit::Step::end_now);
}

}  // namespace
}  // namespace halyard

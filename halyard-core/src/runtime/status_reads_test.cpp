#include "runtime/status_reads.hpp"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "testkit/disk_holds.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/runtime_probe.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DiskCall;
using testing::DiskHolds;
using testing::fresh_temp_dir;
using testing::write_all;

asio::awaitable<void> deliver(StatusReads& reads, std::shared_ptr<const StatusSettings> settings,
                              std::shared_ptr<std::promise<StatusFiles>> answer) {
    answer->set_value(co_await reads.read(std::move(settings)));
}

std::vector<std::string> sources_of(const StatusFiles& files) {
    std::vector<std::string> out;
    if (files.glossary)
        for (const auto& e : files.glossary->info.entries) out.push_back(e.source);
    return out;
}

// One I/O thread: a read made on it would hold up everything else the runtime runs.
class StatusReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fresh_temp_dir("halyard-status-reads");
        settings = std::make_shared<const StatusSettings>(root, AppConfig{});
        write_all(root / "config" / "glossary.tsv", "kot\tcat\n");
        write_all(root / "test-audio" / "talk.wav", "RIFF");
    }
    void TearDown() override {
        async.shutdown();
        fs::remove_all(root);
    }

    std::future<StatusFiles> ask(StatusReads& reads) {
        auto answer = std::make_shared<std::promise<StatusFiles>>();
        auto future = answer->get_future();
        async.spawn(deliver(reads, settings, answer));
        return future;
    }
    static StatusFiles answer_of(std::future<StatusFiles>& f) {
        if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the status record never answered");
        return f.get();
    }

    // Longer than any stall of a slow machine, so a held read is never given up on here.
    static constexpr auto held_patience = std::chrono::minutes(10);

    AsyncRuntime async{1, 2};
    fs::path root;
    std::shared_ptr<const StatusSettings> settings;
};

// Each read a disk can hold: while it waits, the runtime's one I/O thread runs other work, and
// the record, once the read goes on, shows the files.
TEST_F(StatusReadsTest, AHeldReadHoldsNoIOThreadAndItsRecordShowsTheFiles) {
    for (const DiskCall held : {DiskCall::read_glossary, DiskCall::check_recognition_files, DiskCall::list_test_audio}) {
        SCOPED_TRACE(static_cast<int>(held));
        StatusReads reads(async.executor(), async.blocking_pool(), test_audio_folder(root),
                          {.patience = held_patience});
        DiskHolds holds;
        holds.hold(held);
        auto record = ask(reads);
        ASSERT_TRUE(holds.wait_for_held(held));
        EXPECT_TRUE(testkit::runs_a_task_within(async, 10s));
        EXPECT_EQ(record.wait_for(0s), std::future_status::timeout);
        holds.release();
        const StatusFiles files = answer_of(record);
        EXPECT_EQ(sources_of(files), std::vector<std::string>{"kot"});
        EXPECT_EQ(files.test_audio_files, std::vector<std::string>{"test-audio/talk.wav"});
        EXPECT_FALSE(files.whisper_available);
    }
}

// A record that asks while a round is under way shares it while the round is younger than
// the freshness: one read of each file for them all, and what it found. Allowed no freshness,
// a record shows the files as they are once it asks: it waits for the next round, which every
// record that asked meanwhile shares.
TEST_F(StatusReadsTest, RecordsThatAskDuringARoundShareItWhileItIsYoungElseTheNextOne) {
    const struct {
        const char* name;
        std::chrono::milliseconds freshness;
        std::vector<std::string> later_shown;
        std::size_t glossary_reads;
    } cases[] = {
        {"the round under way is young", 10min, {"kot"}, 1},
        {"no freshness", 0ms, {"pies"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(root / "config" / "glossary.tsv", "kot\tcat\n");
        StatusReads reads(async.executor(), async.blocking_pool(), test_audio_folder(root),
                          {.patience = held_patience, .freshness = c.freshness, .refresh_after = c.freshness});
        DiskHolds holds;
        holds.hold(DiskCall::list_test_audio);  // after the glossary has been read
        auto first = ask(reads);
        ASSERT_TRUE(holds.wait_for_held(DiskCall::list_test_audio));
        write_all(root / "config" / "glossary.tsv", "pies\tdog\n");
        std::vector<std::future<StatusFiles>> later;
        for (int i = 0; i < 20; ++i) later.push_back(ask(reads));
        ASSERT_TRUE(testkit::runs_a_task_within(async, 10s));
        EXPECT_EQ(holds.made(DiskCall::read_glossary), 1u);  // no pool thread more while one round waits
        holds.release();

        EXPECT_EQ(sources_of(answer_of(first)), std::vector<std::string>{"kot"});
        for (auto& f : later) EXPECT_EQ(sources_of(answer_of(f)), c.later_shown);
        EXPECT_EQ(holds.made(DiskCall::read_glossary), c.glossary_reads);
    }
}

// A disk that never answers holds back only the reads: once the round under way has waited its
// patience, records show what was read last (before any round, nothing), at once for later
// ones, and the operator's log tells once which read waits on which file.
TEST_F(StatusReadsTest, ADiskThatDoesNotAnswerIsToldAndWhatWasReadLastStandsIn) {
    // No freshness: each record asked below waits for a round of its own.
    StatusReads reads(async.executor(), async.blocking_pool(), test_audio_folder(root),
                      {.patience = 200ms, .freshness = 0ms});
    testkit::LogCapture log(log_targets::server);
    DiskHolds holds;
    const std::string told = "warning the status record has waited 0.2 s for the glossary file " +
                             path_to_utf8_lossy(root / "config" / "glossary.tsv");
    {
        holds.hold(DiskCall::read_glossary);
        auto before_any = ask(reads);
        const StatusFiles files = answer_of(before_any);
        ASSERT_TRUE(files.glossary);
        EXPECT_EQ(files.glossary->info.local_path, path_to_utf8_lossy(root / "config" / "glossary.tsv"));
        EXPECT_EQ(files.glossary->info.entry_count, 0u);
        EXPECT_FALSE(files.whisper_available);
        EXPECT_TRUE(files.test_audio_files.empty());
        holds.release();
    }
    // Until the held round has ended, records still show what was read before it.
    const auto shows = [&](std::vector<std::string> sources) {
        return testing::poll_until(
            [&] {
                auto record = ask(reads);
                return sources_of(answer_of(record)) == sources;
            },
            10s);
    };
    EXPECT_TRUE(shows({"kot"}));

    holds.hold(DiskCall::read_glossary);
    write_all(root / "config" / "glossary.tsv", "pies\tdog\n");
    auto held = ask(reads);
    ASSERT_TRUE(holds.wait_for_held(DiskCall::read_glossary));
    EXPECT_EQ(sources_of(answer_of(held)), std::vector<std::string>{"kot"});
    auto again = ask(reads);
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sources_of(again.get()), std::vector<std::string>{"kot"});
    EXPECT_EQ(log.count(told), 2u) << ::testing::PrintToString(log.lines());  // once for each held round

    holds.release();
    EXPECT_TRUE(shows({"pies"}));
}

// Both sides of the freshness: a record asked within it after a finished round is answered
// from that round, without a read; one asked once it has passed since an edit shows the edit.
TEST_F(StatusReadsTest, AFinishedRoundServesRecordsForItsFreshnessAndAnEditShowsOnceItHasPassed) {
    const struct {
        const char* name;
        StatusReadTimes times;
        std::chrono::milliseconds after_the_edit;
        std::vector<std::string> shown;
        std::size_t glossary_reads;
    } cases[] = {
        {"asked within the freshness", {.patience = held_patience, .freshness = 10min, .refresh_after = 10min}, 0ms,
         {"kot"}, 1},
        {"asked once it has passed", {.patience = held_patience, .freshness = 20ms, .refresh_after = 20ms}, 20ms,
         {"pies"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_all(root / "config" / "glossary.tsv", "kot\tcat\n");
        StatusReads reads(async.executor(), async.blocking_pool(), test_audio_folder(root), c.times);
        DiskHolds holds;
        auto before = ask(reads);
        ASSERT_EQ(sources_of(answer_of(before)), std::vector<std::string>{"kot"});
        write_all(root / "config" / "glossary.tsv", "pies\tdog\n");
        std::this_thread::sleep_for(c.after_the_edit);
        auto after = ask(reads);
        EXPECT_EQ(sources_of(answer_of(after)), c.shown);
        EXPECT_EQ(holds.made(DiskCall::read_glossary), c.glossary_reads);
    }
}

// A record answered from a round past `refresh_after` starts the next round and does not wait
// for it; a later record shows what that round read.
TEST_F(StatusReadsTest, ARecordFromAnAgeingRoundRefreshesItWithoutWaiting) {
    StatusReads reads(async.executor(), async.blocking_pool(), test_audio_folder(root),
                      {.patience = held_patience, .freshness = 10min, .refresh_after = 0ms});
    DiskHolds holds;
    auto first = ask(reads);
    ASSERT_EQ(sources_of(answer_of(first)), std::vector<std::string>{"kot"});
    write_all(root / "config" / "glossary.tsv", "pies\tdog\n");
    holds.hold(DiskCall::read_glossary);
    auto meanwhile = ask(reads);
    EXPECT_TRUE(holds.wait_for_held(DiskCall::read_glossary)) << "no round started";
    ASSERT_EQ(meanwhile.wait_for(10s), std::future_status::ready) << "the record waits for the refresh";
    EXPECT_EQ(sources_of(meanwhile.get()), std::vector<std::string>{"kot"});
    holds.release();
    EXPECT_TRUE(testing::poll_until(
        [&] {
            auto record = ask(reads);
            return sources_of(answer_of(record)) == std::vector<std::string>{"pies"};
        },
        10s));
}

// What a first record shows when the disk stops answering before it asks, and what the log
// then says: nothing read, unless a round was read ahead, whose files then stand in.
TEST_F(StatusReadsTest, AFirstRecordOnAHungDiskShowsTheRoundReadAheadOrNothing) {
    enum class ReadAhead { no, yes };
    const struct {
        const char* name;
        ReadAhead read_ahead;
        std::vector<std::string> shown;
        std::string told;
    } cases[] = {
        {"nothing read ahead", ReadAhead::no, {},
         "until the disk answers it shows no glossary entries, no recognition and no test audio files, since "
         "nothing has been read from the disk yet; check the drive or network folder that holds it"},
        {"a round read ahead", ReadAhead::yes, {"kot"},
         "until the disk answers it shows the glossary, the recognition model and the test audio files as last "
         "read; check the drive or network folder that holds it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Long enough for the round read ahead, which nothing holds, to end within it anywhere.
        StatusReads reads(async.executor(), async.blocking_pool(), test_audio_folder(root),
                          {.patience = 1s, .freshness = 0ms});
        testkit::LogCapture log(log_targets::server);
        DiskHolds holds;
        if (c.read_ahead == ReadAhead::yes) {
            reads.read_ahead(settings);
            // At its last read, so that the hold below catches only the record's round.
            ASSERT_TRUE(testing::poll_until([&] { return holds.made(DiskCall::list_test_audio) == 1; }, 10s));
        }
        holds.hold(DiskCall::read_glossary);
        auto record = ask(reads);
        EXPECT_EQ(sources_of(answer_of(record)), c.shown);
        EXPECT_EQ(log.count(c.told), 1u) << ::testing::PrintToString(log.lines());
        holds.release();
        // The held round goes on to its last read, which the next case must not count.
        EXPECT_TRUE(testing::poll_until(
            [&] { return holds.made(DiskCall::list_test_audio) == holds.made(DiskCall::read_glossary); }, 10s));
    }
}

// The runtime reads the files once as it is made, before any record asks.
TEST_F(StatusReadsTest, MakingTheRuntimeReadsTheFilesOnce) {
    DiskHolds holds;
    AppConfig config;
    config.logs.enabled = false;
    const auto runtime = SessionRuntime::with_config(root, config, async.executor());
    EXPECT_TRUE(testing::poll_until([&] { return holds.made(DiskCall::list_test_audio) == 1; }, 10s));
    EXPECT_EQ(holds.made(DiskCall::read_glossary), 1u);
    EXPECT_EQ(holds.made(DiskCall::check_recognition_files), 1u);
}

}  // namespace
}  // namespace halyard

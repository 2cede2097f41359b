// A disk that stops answering holds up what waits for it and nothing else: the whole server
// on a runtime of two I/O threads, with its own disk calls held (the translation log's
// flush at a stop, its folder's creation at a start, the status record's glossary read) and
// more status requests waiting than there are I/O threads. The status record, the caption
// snapshot, caption sockets and a second quit signal are each answered long before the
// held call is let go.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/program_quit.hpp"
#include "testkit/api_test_server.hpp"
#include "testkit/caption_socket_client.hpp"
#include "testkit/disk_flushes.hpp"
#include "testkit/disk_holds.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/status_freshness.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ApiReply;
using testing::ApiServer;
using testing::DiskCall;
using testing::DiskFlushes;
using testing::DiskHolds;
using testing::TranslationLogs;
using testkit::CaptionSocketClient;

// How long an answer may take while a disk call is held: far below the hold, which lasts
// until the test lets it go. A bound on waiting, not on speed.
constexpr auto answer_limit = 10s;

// More status requests than the runtime has I/O threads, each on a connection of its own,
// sent while a disk call is held.
class WaitingPolls {
public:
    WaitingPolls(ApiServer& server, int count) {
        for (int i = 0; i < count; ++i)
            polls_.push_back(std::async(std::launch::async, [&server] { return server.get("/api/status"); }));
    }
    // True when every poll has been answered 200 within the limit.
    bool all_answered(std::chrono::milliseconds limit = answer_limit) {
        for (auto& p : polls_)
            if (p.wait_for(limit) != std::future_status::ready || p.get().status != 200) return false;
        return true;
    }

private:
    std::vector<std::future<ApiReply>> polls_;
};

std::optional<ApiReply> answer_within(const std::function<ApiReply()>& send) {
    auto reply = std::async(std::launch::async, send);
    if (reply.wait_for(answer_limit) != std::future_status::ready) return std::nullopt;
    return reply.get();
}

// The status record, the snapshot and a newly opened caption socket all answer.
void expect_the_server_answers(ApiServer& server) {
    const auto status = answer_within([&] { return server.get("/api/status"); });
    ASSERT_TRUE(status) << "the status record waits for the held disk call";
    EXPECT_EQ(status->status, 200);
    const auto snapshot = answer_within([&] { return server.get("/api/captions/snapshot"); });
    ASSERT_TRUE(snapshot) << "the caption snapshot waits for the held disk call";
    EXPECT_EQ(snapshot->status, 200);
    CaptionSocketClient socket(server.port, "view=operator");
    EXPECT_TRUE(socket.next(answer_limit)) << "a new caption socket gets no snapshot";
}

// The status requests whose handling the server's request log has begun.
std::size_t begun_status_requests(const testkit::LogCapture& requests) {
    const auto lines = requests.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("/api/status") != std::string::npos &&
               line.find("started processing request") != std::string::npos;
    }));
}

fs::path only_log_in(const fs::path& folder) {
    const auto files = testing::files_in(folder);
    if (files.size() != 1) throw std::runtime_error("expected one translation log");
    return files.front();
}

TEST(DiskWaits, AStopsHeldLogFlushHoldsUpNoRouteNoCaptionAndLosesNothing) {
    ApiServer server(ApiServer::test_config(), TranslationLogs::in_project);
    ASSERT_EQ(server.post("/api/control/start", R"({"mode":"demo"})").status, 200);
    CaptionSocketClient watching(server.port, "view=operator");
    DiskFlushes flushes;
    flushes.hold();
    auto stop = std::async(std::launch::async, [&] { return server.post("/api/control/stop"); });
    ASSERT_TRUE(flushes.wait_for_held(1));
    WaitingPolls polls(server, 6);

    expect_the_server_answers(server);
    EXPECT_TRUE(polls.all_answered());
    // A caption change during the write reaches the caption sockets.
    const auto test_caption = answer_within(
        [&] { return server.post("/api/captions/test", R"({"source":"w trakcie","target":"meanwhile"})"); });
    ASSERT_TRUE(test_caption) << "a test caption waits for the held flush";
    EXPECT_EQ(test_caption->status, 200);
    EXPECT_TRUE(watching.wait_for(
        [](const std::vector<Json>& frames) {
            return !frames.empty() && frames.back().value("final_target_en", "") == "meanwhile";
        },
        answer_limit));
    EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);  // the stop itself waits for the disk

    flushes.release();
    ASSERT_EQ(stop.get().status, 200);
    const Json log = Json::parse(testing::read_all(only_log_in(server.logs_dir())));
    EXPECT_EQ(log["session"]["mode"], "demo");
    EXPECT_TRUE(log["session"]["stopped_at_unix"].is_number());
    const Json status = server.get("/api/status").json();
    EXPECT_EQ(status["translation_log"]["last_path"], only_log_in(server.logs_dir()).string());
    EXPECT_TRUE(status["translation_log"]["current_path"].is_null());
}

// The program's own quit signals, as the headless program catches them: asked again while
// the first one's stop waits for the disk, the program ends at once.
TEST(DiskWaits, ASecondQuitSignalDuringAHeldLogFlushEndsAtOnce) {
    ApiServer server(ApiServer::test_config(), TranslationLogs::in_project);
    ASSERT_EQ(server.post("/api/control/start", R"({"mode":"demo"})").status, 200);
    const auto quit = ProgramQuit::create();
    (void)quit->keep_runtime([rt = server.runtime](const fs::path&, boost::asio::any_io_executor)
                                 -> Result<std::shared_ptr<SessionRuntime>> { return rt; })(server.root,
                                                                                            server.async.executor());
    std::atomic<int> ends{0};
    std::promise<void> ended;
    DiskFlushes flushes;
    {
        const QuitSignals signals(server.async.executor(), quit, [&] {
            if (ends++ == 0) ended.set_value();
        });
        flushes.hold();
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_TRUE(flushes.wait_for_held(1));
        const testkit::LogCapture requests(log_targets::http, spdlog::level::debug);
        WaitingPolls polls(server, 6);
        // The second signal comes only once the server has begun every poll, so that polls
        // waiting for the disk would have taken the I/O threads it needs.
        ASSERT_TRUE(testing::poll_until([&] { return begun_status_requests(requests) >= 6; }, answer_limit));
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_EQ(ended.get_future().wait_for(answer_limit), std::future_status::ready);
        EXPECT_EQ(ends.load(), 1);
        flushes.release();
        EXPECT_TRUE(polls.all_answered());
    }
    // The first signal's stop then finishes, and calls its end as well.
    EXPECT_TRUE(testing::poll_until([&] { return ends.load() == 2; }, 30s));
}

TEST(DiskWaits, AStartsHeldLogFolderCreationHoldsUpNoRouteNoCaption) {
    ApiServer server(ApiServer::test_config(), TranslationLogs::in_project);
    DiskHolds holds;
    holds.hold(DiskCall::create_folder);
    auto start = std::async(std::launch::async, [&] { return server.post("/api/control/start", R"({"mode":"demo"})"); });
    ASSERT_TRUE(holds.wait_for_held(DiskCall::create_folder));
    WaitingPolls polls(server, 6);

    expect_the_server_answers(server);
    EXPECT_TRUE(polls.all_answered());
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);

    holds.release();
    const ApiReply started = start.get();
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_TRUE(started.json()["translation_log"]["current_path"].is_string());
}

// A glossary on a disk that does not answer: the polls wait for it no longer than the status
// record's patience, and the snapshot and caption sockets not at all.
TEST(DiskWaits, AHeldGlossaryReadHoldsUpNoSnapshotNoCaption) {
    ApiServer server;
    DiskHolds holds;
    holds.hold(DiskCall::read_glossary);
    testing::wait_out_status_freshness();  // the polls must read, not show the runtime's first reads
    WaitingPolls polls(server, 6);
    ASSERT_TRUE(holds.wait_for_held(DiskCall::read_glossary));

    const auto snapshot = answer_within([&] { return server.get("/api/captions/snapshot"); });
    ASSERT_TRUE(snapshot) << "the caption snapshot waits for the held glossary read";
    EXPECT_EQ(snapshot->status, 200);
    CaptionSocketClient socket(server.port, "view=operator");
    EXPECT_TRUE(socket.next(answer_limit)) << "a new caption socket gets no snapshot";
    EXPECT_TRUE(polls.all_answered());  // still held: from what was read before
    holds.release();
}

}  // namespace
}  // namespace halyard

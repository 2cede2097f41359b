// A share of the blocking pool: how many of its calls hold threads, what the others hold
// while they wait, and which calls run once nobody waits for them.

#include "async/pool_share.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

using namespace std::chrono_literals;

// Calls that wait until the test lets them go, counting how many run at once.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++inside_;
        most_ = std::max(most_, inside_);
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [this] { return open_; });
        --inside_;
    }
    bool wait_inside(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return inside_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int most() {
        std::lock_guard lock(mutex_);
        return most_;
    }
    ~Gate() { open(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    int most_ = 0;
    bool open_ = false;
};

boost::asio::awaitable<void> through(const PoolShare& share, Gate& gate, std::atomic<int>& done,
                                     Unwaited unwaited = Unwaited::is_skipped) {
    co_await share.run([&gate] { gate.pass(); }, unwaited);
    ++done;
}

TEST(PoolShare, HoldsAtMostItsLimitWhileTheRestOfThePoolServesOthers) {
    AsyncRuntime async{1, 3};
    const PoolShare share(async.blocking_pool(), 2);
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i) async.spawn(through(share, gate, done));
    ASSERT_TRUE(gate.wait_inside(2));
    // The four waiting calls hold no thread: the pool's third one answers another kind.
    auto other = std::async(std::launch::async, [&] { return async.block_on(async.run_blocking([] { return 7; })); });
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 7);
    gate.open();
    EXPECT_TRUE(testing::poll_until([&] { return done.load() == 6; }, 10s));
    EXPECT_EQ(gate.most(), 2);
}

TEST(PoolShare, ACallNobodyWaitsForBeforeItsTurnRunsOnlyWhenItMust) {
    AsyncRuntime async{1, 2};
    const PoolShare share(async.blocking_pool(), 1);
    Gate gate;
    std::atomic<int> done{0};
    async.spawn(through(share, gate, done));
    ASSERT_TRUE(gate.wait_inside(1));

    std::atomic<int> ran{0};
    auto count = [&ran] { ++ran; };
    struct Row {
        Unwaited unwaited;
        int runs;
    };
    for (const Row row : {Row{Unwaited::is_skipped, 0}, Row{Unwaited::still_runs, 1}}) {
        SCOPED_TRACE(row.runs);
        ran = 0;
        auto waiting = [&]() -> boost::asio::awaitable<void> { co_await share.run(count, row.unwaited); };
        TaskHandle task = async.spawn(waiting());
        task.abort();
        EXPECT_TRUE(async.block_on(task.join()).is_aborted());
        share.post(count);  // a posted call has nobody waiting from the start, and runs
        const bool first_row = row.unwaited == Unwaited::is_skipped;
        if (first_row) gate.open();
        // The share runs its queue in order: once the posted call has run, so has the other.
        EXPECT_TRUE(testing::poll_until([&] { return ran.load() >= 1; }, 10s));
        async.block_on(share.run([] {}));
        EXPECT_EQ(ran.load(), row.runs + 1);
    }
}

}  // namespace
}  // namespace halyard

#include "async/async_lock.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "async/channel.hpp"

namespace asio = boost::asio;
using namespace halyard;

namespace {

using Lock = AsyncRwLock<std::vector<std::string>>;

// Takes the lock, notes who got it, and holds it until `release` fires.
asio::awaitable<void> hold(Lock& lock, bool write, std::string who, StopReceiver release) {
    if (write) {
        auto g = co_await lock.write();
        g->push_back(who);
        co_await release.wait();
    } else {
        auto g = co_await lock.read();
        // Readers note themselves through a side channel-free trick: the writer
        // order is what the tests check; readers only need to get in.
        co_await release.wait();
    }
}

void wait_until_waiting(const Lock& lock, std::size_t n) {
    while (lock.waiting() < n) std::this_thread::yield();
}

}  // namespace

class AsyncLockTest : public ::testing::Test {
protected:
    AsyncRuntime rt{4};
    Lock lock;
};

TEST_F(AsyncLockTest, TryReadFailsWhileAWriterHoldsOrWaits) {
    {
        auto w = lock.try_write();
        ASSERT_TRUE(w);
        EXPECT_FALSE(lock.try_read());
        EXPECT_FALSE(lock.try_write());
    }
    auto r = lock.try_read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(lock.try_read());  // readers share
    EXPECT_FALSE(lock.try_write());
    auto [go, go_rx] = oneshot();
    auto writer = rt.spawn(hold(lock, true, "w", go_rx));
    wait_until_waiting(lock, 1);
    EXPECT_FALSE(lock.try_read()) << "a waiting writer keeps new readers out";
    { auto done = std::move(r); }
    go.send();
    EXPECT_TRUE(rt.block_on(writer.join()).is_ok());
    EXPECT_TRUE(lock.try_read());
}

TEST_F(AsyncLockTest, WaitersAreServedInArrivalOrder) {
    auto first = lock.try_write();
    ASSERT_TRUE(first);
    std::vector<StopSender> releases;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = oneshot();
        releases.push_back(std::move(tx));
        tasks.push_back(rt.spawn(hold(lock, true, "w" + std::to_string(i), rx)));
        wait_until_waiting(lock, static_cast<std::size_t>(i) + 1);
    }
    { auto done = std::move(first); }
    for (auto& r : releases) r.send();
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).is_ok());
    auto g = lock.try_read();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, (std::vector<std::string>{"w0", "w1", "w2"}));
}

TEST_F(AsyncLockTest, AbortedWaitingWriterLetsQueuedReadersIn) {
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    auto [wgo, wgo_rx] = oneshot();
    auto writer = rt.spawn(hold(lock, true, "w", wgo_rx));
    wait_until_waiting(lock, 1);
    auto [rgo, rgo_rx] = oneshot();
    auto late_reader = rt.spawn(hold(lock, false, "r", rgo_rx));
    wait_until_waiting(lock, 2);
    writer.abort();
    EXPECT_TRUE(rt.block_on(writer.join()).is_aborted());
    // The reader behind the aborted writer now shares the lock with the first.
    rgo.send();
    EXPECT_TRUE(rt.block_on(late_reader.join()).is_ok());
    EXPECT_EQ(lock.waiting(), 0u);
    { auto done = std::move(reader); }
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_TRUE((*w)->empty()) << "the aborted writer never got the lock";
}

TEST_F(AsyncLockTest, MutexKeepsUpdatesWhole) {
    AsyncMutex<int> counter(0);
    auto bump = [](AsyncMutex<int>& m) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            auto g = co_await m.lock();
            const int seen = *g;
            // Yield while holding the lock: others must wait, not interleave.
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
            *g = seen + 1;
        }
    };
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(rt.spawn(bump(counter)));
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).is_ok());
    auto g = counter.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, 1600);
}

#include "async/async_lock.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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

namespace {

// Emits a terminal cancellation when it goes.
struct CancelWhenDestroyed {
    explicit CancelWhenDestroyed(std::shared_ptr<asio::cancellation_signal> s) : signal(std::move(s)) {}
    CancelWhenDestroyed(CancelWhenDestroyed&&) = default;
    ~CancelWhenDestroyed() {
        if (signal) signal->emit(asio::cancellation_type::terminal);
    }
    std::shared_ptr<asio::cancellation_signal> signal;
};

// The completion of a coroutine that gives it a cancellation slot and nothing else: with no
// executor of its own, a cancellation reaches the coroutine at once, also while its
// context goes.
struct CancellableDetached {
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
    void operator()(std::exception_ptr) const {}
    asio::cancellation_slot slot;
};

// What the waits of a case refer to.
struct Kept {
    std::shared_ptr<Lock> lock;
    std::shared_ptr<asio::cancellation_signal> signal;
};

// Posts work that the context never runs and that emits the case's cancellation when it
// is destroyed with the context.
std::shared_ptr<void> cancelled_when_it_goes(asio::io_context& ctx, Kept kept) {
    asio::post(ctx, [c = CancelWhenDestroyed(kept.signal)] {});
    return std::make_shared<Kept>(std::move(kept));
}

asio::awaitable<void> wait_to_write(Lock& lock) { co_await lock.write(); }
asio::awaitable<void> wait_to_write_holding(Lock& lock, Lock::ReadGuard held) {
    (void)held;
    co_await lock.write();
}
asio::awaitable<void> wait_to_read_holding(Lock& lock, Lock::ReadGuard held) {
    (void)held;
    co_await lock.read();
}
asio::awaitable<void> wait_to_write_owning(std::shared_ptr<Lock> lock) { co_await lock->write(); }

}  // namespace

// A coroutine on a strand waits for the lock, and what ends its wait is held by work its
// context never runs. When the context goes, that work goes after the strands, so the
// wait's completion destroys the coroutine on the spot, with what it owns: a guard of the
// same lock, whose release takes the lock's mutex, or the lock itself. The completion must
// come after the mutex is released.
TEST(AsyncLockTeardown, AWaitOnAStrandOfAContextThatGoesIsDroppedWithoutDeadlock) {
    struct Case {
        const char* name;
        // Parks the wait and posts what ends it; gives what must outlive the context.
        std::function<std::shared_ptr<void>(asio::io_context&)> park;
    };
    const Case cases[] = {
        {"a cancelled wait of a reader for the write lock",
         [](asio::io_context& ctx) -> std::shared_ptr<void> {
             auto lock = std::make_shared<Lock>();
             auto signal = std::make_shared<asio::cancellation_signal>();
             auto held = lock->try_read();
             asio::co_spawn(asio::make_strand(ctx), wait_to_write_holding(*lock, std::move(*held)),
                            CancellableDetached{signal->slot()});
             ctx.poll();
             EXPECT_EQ(lock->waiting(), 1u);
             return cancelled_when_it_goes(ctx, Kept{lock, signal});
         }},
        {"a reader granted once the writer ahead of it gives up",
         [](asio::io_context& ctx) -> std::shared_ptr<void> {
             auto lock = std::make_shared<Lock>();
             auto signal = std::make_shared<asio::cancellation_signal>();
             auto held = lock->try_read();
             asio::co_spawn(asio::make_strand(ctx), wait_to_write(*lock),
                            CancellableDetached{signal->slot()});
             ctx.poll();
             // A waiting writer keeps the second read of the holder out.
             asio::co_spawn(asio::make_strand(ctx), wait_to_read_holding(*lock, std::move(*held)), asio::detached);
             ctx.poll();
             EXPECT_EQ(lock->waiting(), 2u);
             return cancelled_when_it_goes(ctx, Kept{lock, signal});
         }},
        {"a writer granted by a release, owning the lock",
         [](asio::io_context& ctx) -> std::shared_ptr<void> {
             auto lock = std::make_shared<Lock>();
             auto held = lock->try_write();
             Lock& raw = *lock;
             asio::co_spawn(asio::make_strand(ctx), wait_to_write_owning(std::move(lock)), asio::detached);
             ctx.poll();
             EXPECT_EQ(raw.waiting(), 1u);
             asio::post(ctx, [g = std::move(*held)] {});
             return nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = std::make_unique<asio::io_context>();
        auto keep = c.park(*ctx);
        // On a thread of its own, so that a deadlock fails the test rather than hanging it.
        auto done = std::make_shared<std::promise<void>>();
        auto gone = done->get_future();
        std::thread([ctx = std::move(ctx), keep = std::move(keep), done]() mutable {
            ctx.reset();
            done->set_value();
        }).detach();
        ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the context never went";
    }
}

/*
 * Runs spawned tasks, first_ready and run_blocking on real AsyncRuntime threads and checks how
 * they end. The test thread stays outside the runtime: it spawns a coroutine, blocks in
 * rt.block_on() on the handle's join() or wait_for(), and steers the task through abort() or the
 * channel and stop ends held in Blockers. Where a test looks at a queue after an abort, it joins
 * the task first, so that the cancelled wait is over by then.
 */
#include "async/task.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "async/channel.hpp"

namespace asio = boost::asio;
using namespace halyard;
using namespace std::chrono_literals;

namespace {

asio::awaitable<Status> returns(Status s) { co_return s; }
asio::awaitable<void> throws(std::string what) {
    // Without a co_await or co_return this would be a plain function, and the exception would
    // leave the call itself instead of ending the task.
    co_await asio::this_coro::executor;
    throw std::runtime_error(what);
}

// Sources every kind of wait a task can be blocked in. The channels' other ends
// stay alive in the fixture so that no wait ends by itself.
struct Blockers {
    BoundedSender<int> bounded_tx;
    BoundedReceiver<int> bounded_rx;
    UnboundedSender<int> unbounded_tx;
    UnboundedReceiver<int> unbounded_rx;
    BroadcastSender<int> broadcast_tx = broadcast_channel<int>(256);
    // Built from broadcast_tx, so it must stay declared after it: members are initialised in
    // declaration order.
    BroadcastReceiver<int> broadcast_rx = broadcast_tx.subscribe();
    StopSender stop_tx;
    StopReceiver stop_rx;
    Blockers() {
        std::tie(bounded_tx, bounded_rx) = bounded_channel<int>(4);
        std::tie(unbounded_tx, unbounded_rx) = unbounded_channel<int>();
        std::tie(stop_tx, stop_rx) = oneshot();
    }
};

// The wait_* coroutines keep a reference to the Blockers, so the object has to live until the task
// was joined.
asio::awaitable<void> wait_bounded(Blockers& b) { (void)co_await b.bounded_rx.recv(); }
asio::awaitable<void> wait_unbounded(Blockers& b) { (void)co_await b.unbounded_rx.recv(); }
asio::awaitable<void> wait_broadcast(Blockers& b) { (void)co_await b.broadcast_rx.recv(); }
asio::awaitable<void> wait_stop(Blockers& b) { co_await b.stop_rx.wait(); }
asio::awaitable<void> wait_timer(Blockers&) { co_await sleep_for(1h); }
asio::awaitable<void> wait_select(Blockers& b) {
    (void)co_await first_ready(b.stop_rx.ready(), b.bounded_rx.ready(), b.broadcast_rx.ready());
}
asio::awaitable<void> wait_task(Blockers& b) {
    // A task joining another task that never ends.
    auto inner = spawn_task(co_await asio::this_coro::executor, wait_stop(b));
    (void)co_await inner.join();
}
// Waits again after swallowing the abort: that next wait must fail at once.
asio::awaitable<void> wait_swallowing(Blockers& b) {
    try {
        co_await b.stop_rx.wait();
    } catch (const boost::system::system_error&) {
    }
    // If the abort were forgotten once caught, this would sleep for an hour and the join in the
    // test would hang.
    co_await sleep_for(1h);
}

}  // namespace

class TaskTest : public ::testing::Test {
protected:
    // Lets a blocking call end; declared first so that it outlives the pool.
    std::atomic<bool> release{false};
    AsyncRuntime rt{4};
};

TEST_F(TaskTest, OutcomeTellsSuccessErrorPanicAndAbort) {
    auto ok = rt.spawn(returns({}));
    auto err = rt.spawn(returns(fail("segment failed")));
    auto boom = rt.spawn(throws("boom"));
    EXPECT_TRUE(rt.block_on(ok.join()).is_ok());
    auto e = rt.block_on(err.join());
    EXPECT_EQ(e.kind(), TaskOutcome::Kind::error);
    EXPECT_TRUE(e.ran_to_end());
    EXPECT_EQ(e.error().message(), "segment failed");
    auto p = rt.block_on(boom.join());
    EXPECT_TRUE(p.is_panicked());
    EXPECT_FALSE(p.ran_to_end());
    EXPECT_EQ(p.error().message(), "task panicked: boom");
    // join() does not use the outcome up: the handle still answers is_finished() and outcome()
    // afterwards.
    EXPECT_TRUE(ok.is_finished());
    ASSERT_TRUE(err.outcome().has_value());
    EXPECT_EQ(err.outcome()->result().error().message(), "segment failed");
}

TEST_F(TaskTest, AbortEndsTaskBlockedOnEveryKindOfWait) {
    struct Case {
        const char* name;
        // A plain function pointer, so no coroutine frame refers to a closure.
        asio::awaitable<void> (*wait)(Blockers&);
    };
    const Case cases[] = {
        {"bounded recv", wait_bounded}, {"unbounded recv", wait_unbounded}, {"broadcast recv", wait_broadcast},
        {"stop signal", wait_stop},     {"timer", wait_timer},              {"first_ready", wait_select},
        {"join of another task", wait_task}, {"wait after swallowed abort", wait_swallowing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so that nothing sent or closed in one case can end a wait in the
        // next.
        Blockers b;
        auto task = rt.spawn(c.wait(b));
        // Shows that the wait does not end by itself, and gives the task time to suspend before
        // the abort comes.
        EXPECT_FALSE(rt.block_on(task.wait_for(20ms)));
        EXPECT_FALSE(task.is_finished());
        task.abort();
        auto outcome = rt.block_on(task.join());
        EXPECT_TRUE(outcome.is_aborted());
        EXPECT_EQ(outcome.error().message(), "task was cancelled");
    }
}

TEST_F(TaskTest, AbortedWaitLosesNoItem) {
    Blockers b;
    auto task = rt.spawn(wait_bounded(b));
    EXPECT_FALSE(rt.block_on(task.wait_for(10ms)));
    task.abort();
    (void)rt.block_on(task.join());
    // Sent only after the join. Were the aborted recv() still waiting, it could take the 9 and
    // try_recv() would find nothing.
    EXPECT_TRUE(b.bounded_tx.try_send(9));
    EXPECT_EQ(b.bounded_rx.try_recv(), 9);
}

TEST_F(TaskTest, WaitForSeesAnEndThatComesInTime) {
    Blockers b;
    auto task = rt.spawn(wait_stop(b));
    b.stop_tx.send();
    // The 60 s are an upper bound, not a delay. The stop may be sent before or after the task
    // starts to wait; both orders must pass.
    EXPECT_TRUE(rt.block_on(task.wait_for(60s)));
    EXPECT_TRUE(task.outcome()->is_ok());
}

TEST_F(TaskTest, DroppedHandleDetachesTheTask) {
    Blockers b;
    auto [done_tx, done_rx] = oneshot();
    auto body = [](StopReceiver stop, StopSender done) -> asio::awaitable<void> {
        co_await stop.wait();
        done.send();
    };
    { auto detached = rt.spawn(body(b.stop_rx, std::move(done_tx))); }
    // Checked before the stop is sent: the task must still be waiting although its only handle is
    // gone.
    EXPECT_FALSE(done_rx.is_stopped());
    b.stop_tx.send();
    rt.block_on(done_rx.wait());
    // Checks for the send itself, which shows that the body got past stop.wait().
    EXPECT_TRUE(done_rx.was_sent());
}

TEST_F(TaskTest, FirstReadyNeverTakesAnItem) {
    Blockers b;
    ASSERT_TRUE(b.bounded_tx.try_send(1));
    ASSERT_TRUE(b.unbounded_tx.send(2));
    b.stop_tx.send();
    // All three are ready; whichever wins, both items are still queued.
    auto idx = rt.block_on(first_ready(b.stop_rx.ready(), b.bounded_rx.ready(), b.unbounded_rx.ready()));
    // Only the range is checked, because the winner among three ready sources is left open.
    EXPECT_LT(idx, 3u);
    EXPECT_EQ(b.bounded_rx.try_recv(), 1);
    EXPECT_EQ(b.unbounded_rx.try_recv(), 2);
}

TEST_F(TaskTest, FirstReadyNamesTheSourceThatBecameReady) {
    Blockers b;
    auto waiter = [](Blockers& bl) -> asio::awaitable<std::size_t> {
        co_return co_await first_ready(bl.stop_rx.ready(), bl.bounded_rx.ready(), bl.broadcast_rx.ready());
    };
    // Runs beside the wait, so the item may arrive before or after first_ready starts; the index
    // must be 2 either way.
    std::jthread sender([&] { b.broadcast_tx.send(5); });
    auto idx = rt.block_on(waiter(b));
    sender.join();
    // Indices follow the argument order: stop 0, bounded 1, broadcast 2.
    EXPECT_EQ(idx, 2u);
    auto r = b.broadcast_rx.try_recv();
    ASSERT_TRUE(r && r->is_item());
    EXPECT_EQ(r->value(), 5);
}

TEST_F(TaskTest, RunBlockingGivesResultOrRethrows) {
    auto body = [](AsyncRuntime& r) -> asio::awaitable<int> {
        const int v = co_await r.run_blocking([] { return 41; });
        try {
            co_await r.run_blocking([] { throw std::runtime_error("disk"); });
        } catch (const std::runtime_error& e) {
            // 42 needs both halves: 41 from the first call and the rethrown "disk" from the
            // second. A second call that did not throw would lead to 0.
            if (std::string(e.what()) == "disk") co_return v + 1;
        }
        co_return 0;
    };
    EXPECT_EQ(rt.block_on(body(rt)), 42);
}

TEST_F(TaskTest, AbortReachesRunBlocking) {
    auto body = [](AsyncRuntime& r, std::atomic<bool>& rel) -> asio::awaitable<void> {
        co_await r.run_blocking([&rel] {
            while (!rel.load()) std::this_thread::sleep_for(1ms);
        });
    };
    auto task = rt.spawn(body(rt, release));
    EXPECT_FALSE(rt.block_on(task.wait_for(10ms)));
    task.abort();
    // The flag is still false here, so the join has to return while the blocking call is still
    // looping.
    EXPECT_TRUE(rt.block_on(task.join()).is_aborted());
    // The abort ended the task, not the function on the pool thread; this lets that one return.
    release = true;
}

TEST(AsyncRuntimeTest, BlockingCallsRunOffTheWorkers) {
    AsyncRuntime rt{3, 2};
    EXPECT_EQ(rt.worker_count(), 3u);
    auto body = [](AsyncRuntime& r) -> asio::awaitable<bool> {
        // Read before the co_await, because the coroutine may resume on another worker.
        const auto worker = std::this_thread::get_id();
        const auto pool = co_await r.run_blocking([] { return std::this_thread::get_id(); });
        co_return pool != worker;
    };
    EXPECT_TRUE(rt.block_on(body(rt)));
    EXPECT_GE(AsyncRuntime().worker_count(), 1u);
}

#include "async/channel.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace halyard;

namespace {

// Runs one coroutine to its end on a private io_context.
template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
    ctx.run();
    return fut.get();
}

// Every item until the end; coroutines take their state as parameters so that
// nothing in the frame refers to a dead lambda.
template <class Rx>
asio::awaitable<std::vector<int>> drain(Rx& rx) {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
}

// Items and lag notices ("lagN") until closed.
asio::awaitable<std::vector<std::string>> drain_broadcast(BroadcastReceiver<int>& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto r = co_await rx.recv();
        if (r.is_closed()) break;
        out.push_back(r.is_lagged() ? "lag" + std::to_string(r.lost()) : std::to_string(r.value()));
    }
    co_return out;
}

}  // namespace

TEST(BoundedChannel, FullQueueRefusesWithoutWaitingAndKeepsOrder) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(tx.try_send(4));
    EXPECT_EQ(rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), 4);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(BoundedChannel, ReceiverSeesEndOnlyAfterDrainingOnceEverySenderIsGone) {
    auto [tx, rx] = bounded_channel<int>(8);
    auto tx2 = tx;
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx2.try_send(2));
    tx.reset();
    EXPECT_FALSE(rx.senders_gone());  // the copy still counts
    tx2.reset();
    EXPECT_TRUE(rx.senders_gone());
    auto got = run(drain(rx));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BoundedChannel, DroppedReceiverClosesForSenders) {
    auto [tx, rx] = bounded_channel<std::string>(4);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.try_send("late"));
}

TEST(BoundedChannel, SendFromForeignThreadWakesWaitingReceiver) {
    auto [tx, rx] = bounded_channel<int>(64);
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, drain(rx), asio::use_future);
    std::jthread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i)
            while (!tx.try_send(i)) std::this_thread::yield();
    });
    ctx.run();
    producer.join();
    auto got = fut.get();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

// Starts `wait` on `ctx`, lets it park, cancels it: true when it then ends with
// operation_aborted.
bool cancelled_wait_ends_aborted(asio::io_context& ctx, asio::awaitable<void> wait) {
    asio::cancellation_signal signal;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(ctx, std::move(wait), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    ctx.poll();
    if (done) return false;
    signal.emit(asio::cancellation_type::terminal);
    ctx.run();
    if (!done || !failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    }
}

asio::awaitable<void> receive_one(BoundedReceiver<int>& rx) { (void)co_await rx.recv(); }
asio::awaitable<void> send_one(BoundedSender<int>& tx, int value) { (void)co_await tx.send(value); }

TEST(BoundedChannel, CancelledRecvEndsAbortedAndLosesNothing) {
    auto [tx, rx] = bounded_channel<int>(4);
    asio::io_context ctx;
    EXPECT_TRUE(cancelled_wait_ends_aborted(ctx, receive_one(rx)));
    EXPECT_TRUE(tx.try_send(7));
    EXPECT_EQ(rx.try_recv(), 7);
}

// Sends `n` items (1, 2, ...) waiting for room, recording each outcome.
asio::awaitable<void> send_waiting(BoundedSender<int>& tx, int n, std::vector<bool>& results) {
    for (int i = 1; i <= n; ++i) results.push_back(co_await tx.send(i));
}

TEST(BoundedChannel, WaitingSendWaitsForRoomAndEndsWhenTheReceiverGoes) {
    {  // every taken item lets one waiting item in; nothing is lost or reordered
        auto [tx, rx] = bounded_channel<int>(2);
        asio::io_context ctx;
        std::vector<bool> results;
        asio::co_spawn(ctx, send_waiting(tx, 5, results), asio::detached);
        ctx.poll();
        EXPECT_EQ(results.size(), 2u);
        EXPECT_EQ(rx.size(), 2u);
        std::vector<int> got;
        while (got.size() < 5) {
            auto v = rx.try_recv();
            ASSERT_TRUE(v);
            got.push_back(*v);
            ctx.poll();
            EXPECT_LE(rx.size(), 2u);
        }
        EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(results, std::vector<bool>(5, true));
    }
    {  // a sender waiting for room gives up when the receiver goes, from another thread too
        auto [tx, rx] = bounded_channel<int>(1);
        asio::io_context ctx;
        std::vector<bool> results;
        asio::co_spawn(ctx, send_waiting(tx, 3, results), asio::detached);
        ctx.poll();
        EXPECT_EQ(results, (std::vector<bool>{true}));
        std::jthread closer([rx = std::move(rx)]() mutable { rx.close(); });
        closer.join();
        ctx.run();
        EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    }
    {  // a cancelled wait ends aborted and the queue goes on
        auto [tx, rx] = bounded_channel<int>(1);
        ASSERT_TRUE(tx.try_send(1));
        asio::io_context ctx;
        EXPECT_TRUE(cancelled_wait_ends_aborted(ctx, send_one(tx, 2)));
        EXPECT_EQ(rx.try_recv(), 1);
        EXPECT_EQ(rx.try_recv(), std::nullopt);
        EXPECT_TRUE(tx.try_send(3));
    }
}

TEST(BoundedChannel, ReadyDoesNotConsume) {
    auto [tx, rx] = bounded_channel<int>(4);
    EXPECT_TRUE(tx.try_send(5));
    run(rx.ready());
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_recv(), 5);
}

TEST(UnboundedChannel, SendFailsOnlyWhenReceiverGone) {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.size(), 10000u);
    rx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(tx.is_closed());
}

TEST(StopSignal, WaitEndsWhenSentOrWhenSenderDropped) {
    {
        auto [tx, rx] = oneshot();
        EXPECT_FALSE(rx.is_stopped());
        EXPECT_TRUE(tx.send());
        EXPECT_FALSE(tx.send());
        run(rx.wait());
        EXPECT_TRUE(rx.was_sent());
    }
    {
        auto [tx, rx] = oneshot();
        asio::io_context ctx;
        bool woke = false;
        auto copy = rx;
        asio::co_spawn(
            ctx, [](StopReceiver r, bool& flag) -> asio::awaitable<void> { co_await r.wait(); flag = true; }(copy, woke),
            asio::detached);
        ctx.poll();
        EXPECT_FALSE(woke);
        { auto dropped = std::move(tx); }
        ctx.run();
        EXPECT_TRUE(woke);
        EXPECT_TRUE(rx.is_stopped());
        EXPECT_FALSE(rx.was_sent());
    }
}

TEST(Broadcast, SendCountsReceiversAndSharesTheItem) {
    auto tx = broadcast_channel<std::shared_ptr<const std::string>>(256);
    EXPECT_EQ(tx.send(std::make_shared<const std::string>("nobody")), 0u);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto item = std::make_shared<const std::string>("snap");
    EXPECT_EQ(tx.send(item), 2u);
    auto ra = a.try_recv();
    auto rb = b.try_recv();
    ASSERT_TRUE(ra && ra->is_item());
    ASSERT_TRUE(rb && rb->is_item());
    EXPECT_EQ(ra->value().get(), item.get());
    EXPECT_EQ(rb->value().get(), item.get());
    { auto gone = std::move(b); }
    EXPECT_EQ(tx.send(item), 1u);
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItLostAndGoesOnWithOldestKept) {
    auto tx = broadcast_channel<int>(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 10; ++i) tx.send(i);
    tx.reset();
    auto got = run(drain_broadcast(rx));
    EXPECT_EQ(got, (std::vector<std::string>{"lag6", "6", "7", "8", "9"}));
}

TEST(Broadcast, ExactlyCapacityBehindLosesNothing) {
    auto tx = broadcast_channel<int>(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < 4; ++i) tx.send(i);
    for (int i = 0; i < 4; ++i) {
        auto r = rx.try_recv();
        ASSERT_TRUE(r && r->is_item());
        EXPECT_EQ(r->value(), i);
    }
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, WaitingReceiverWokenFromForeignThreadAndClosedWhenSenderGone) {
    auto tx = broadcast_channel<int>(256);
    auto rx = tx.subscribe();
    asio::io_context ctx;
    auto fut = asio::co_spawn(ctx, drain_broadcast(rx), asio::use_future);
    std::jthread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    ctx.run();
    producer.join();
    auto got = fut.get();
    // Whatever arrived came in order (the producer may outrun the ring and
    // produce lag notices); the last item always arrives.
    std::vector<int> items;
    for (auto& g : got)
        if (g.rfind("lag", 0) != 0) items.push_back(std::stoi(g));
    ASSERT_FALSE(items.empty());
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_LT(items[i - 1], items[i]);
    EXPECT_EQ(items.back(), 99);
}

namespace halyard {
namespace {

// Receivers on threads of their own read the ring without a lock while a sender
// outruns them: each sees its items in order, every item is either received or counted
// as lost (nothing twice, nothing unaccounted), and the last one always arrives.
TEST(Broadcast, ConcurrentReceiversAccountForEveryItem) {
    constexpr int items = 20000;
    auto tx = broadcast_channel<std::shared_ptr<const int>>(8);
    struct Seen {
        std::vector<int> values;
        std::uint64_t lost = 0;
    };
    std::vector<Seen> seen(4);
    std::vector<std::jthread> readers;
    for (auto& s : seen) {
        readers.emplace_back([&s, rx = tx.subscribe()]() mutable {
            run([](BroadcastReceiver<std::shared_ptr<const int>>& rx, Seen& s) -> asio::awaitable<void> {
                for (;;) {
                    auto r = co_await rx.recv();
                    if (r.is_closed()) co_return;
                    if (r.is_lagged()) s.lost += r.lost();
                    else s.values.push_back(*r.value());
                }
            }(rx, s));
        });
    }
    for (int i = 0; i < items; ++i) tx.send(std::make_shared<const int>(i));
    tx.reset();
    for (auto& t : readers) t.join();
    for (const auto& s : seen) {
        ASSERT_FALSE(s.values.empty());
        EXPECT_TRUE(std::is_sorted(s.values.begin(), s.values.end()));
        EXPECT_EQ(std::adjacent_find(s.values.begin(), s.values.end()), s.values.end());
        EXPECT_EQ(s.values.size() + s.lost, static_cast<std::size_t>(items));
        EXPECT_EQ(s.values.back(), items - 1);
    }
}

// A kept item is released as soon as every receiver has it (or has gone), so a ring of
// large snapshots does not pin memory.
TEST(BroadcastMemory, ItemsAreReleasedOnceEveryReceiverHasThem) {
    auto tx = broadcast_channel<std::shared_ptr<int>>(256);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto item = std::make_shared<int>(7);
    std::weak_ptr<int> watch = item;
    tx.send(std::move(item));
    {
        auto got = a.try_recv();
        ASSERT_TRUE(got && got->is_item());
    }
    EXPECT_FALSE(watch.expired());  // b has not taken it yet
    {
        auto got = b.try_recv();
        ASSERT_TRUE(got && got->is_item());
        EXPECT_EQ(*got->value(), 7);
    }
    EXPECT_TRUE(watch.expired());

    auto second = std::make_shared<int>(8);
    std::weak_ptr<int> watch2 = second;
    tx.send(std::move(second));
    ASSERT_TRUE(a.try_recv());
    b.reset();  // b never takes it
    EXPECT_TRUE(watch2.expired());
}

}  // namespace
}  // namespace halyard

#include "async/async_runtime.hpp"

namespace halyard {
namespace {

// Cancelling one of several parked waits (a caption socket that closes while others
// wait) must leave the others waiting and woken by the next item.
TEST(Broadcast, CancellingOneOfSeveralWaitersKeepsTheOthers) {
    AsyncRuntime rt(2);
    auto tx = broadcast_channel<int>(16);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(rt.spawn([](BroadcastReceiver<int> rx) -> boost::asio::awaitable<Status> {
            auto r = co_await rx.recv();
            if (!r.is_item()) co_return fail("no item");
            co_return Status{};
        }(tx.subscribe())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let all four park
    tasks[0].abort();
    EXPECT_TRUE(rt.block_on(tasks[0].join()).is_aborted());
    tx.send(1);
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(rt.block_on(tasks[i].join()).is_ok()) << i;
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

// A coroutine on a strand waits on a channel whose receiving end it owns, and the last
// sender is held by work its context never runs. When the context goes, that work goes
// after the strands, so waking the wait destroys the coroutine (and its receiving end) on
// the spot: that must not wait for the lock the wake came from.
TEST(ChannelTeardown, AWaitOnAStrandOfAContextThatGoesIsDroppedWithoutDeadlock) {
    struct Case {
        const char* name;
        std::function<void(asio::io_context&)> park;  // parks the wait; posts the sender
    };
    const auto park = [](asio::io_context& ctx, auto rx, auto tx, auto wait) {
        asio::co_spawn(asio::make_strand(ctx), wait(std::move(rx)), asio::detached);
        ctx.poll();
        asio::post(ctx, [t = std::move(tx)] {});  // never run: destroyed with the context
    };
    const Case cases[] = {
        {"unbounded queue",
         [&](asio::io_context& ctx) {
             auto [tx, rx] = unbounded_channel<int>();
             park(ctx, std::move(rx), std::move(tx),
                  [](UnboundedReceiver<int> r) -> asio::awaitable<void> { co_await r.ready(); });
         }},
        {"bounded queue",
         [&](asio::io_context& ctx) {
             auto [tx, rx] = bounded_channel<int>(1);
             park(ctx, std::move(rx), std::move(tx),
                  [](BoundedReceiver<int> r) -> asio::awaitable<void> { co_await r.recv(); });
         }},
        {"broadcast",
         [&](asio::io_context& ctx) {
             auto tx = broadcast_channel<int>(4);
             auto rx = tx.subscribe();
             park(ctx, std::move(rx), std::move(tx),
                  [](BroadcastReceiver<int> r) -> asio::awaitable<void> { co_await r.recv(); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = std::make_unique<asio::io_context>();
        c.park(*ctx);
        // On a thread of its own, so that a deadlock fails the test rather than hanging it.
        auto done = std::make_shared<std::promise<void>>();
        auto gone = done->get_future();
        std::thread([c = std::move(ctx), done]() mutable {
            c.reset();
            done->set_value();
        }).detach();
        ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the context never went";
    }
}

}  // namespace
}  // namespace halyard

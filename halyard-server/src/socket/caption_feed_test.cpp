/*
 * Drives the broadcast feed on an io_context run by the test's own thread, so each test decides
 * what happens while readers wait. poll() takes the coroutines as far as their wait and returns;
 * the test body then publishes or cancels, and run() carries them to their end. The cases cover
 * many waiters, a reader that lags, where a subscription starts, and cancelled waits.
 */
#include "socket/caption_feed.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace halyard {
namespace {

namespace asio = boost::asio;

// Lagged and closed updates have a null text; the marker makes a comparison fail instead of
// dereferencing it.
std::string text_of(const CaptionUpdate& u) { return u.text ? *u.text : std::string("<none>"); }

TEST(SnapshotBroadcast, ManySubscribersWaitingAtOnce) {
    asio::io_context ioc;
    SnapshotBroadcast feed("idle");
    constexpr int subscribers = 100;
    std::vector<std::string> got(subscribers);
    // Each waits with a cancellation slot, as the caption socket's sender does.
    std::vector<asio::cancellation_signal> signals(subscribers);
    // The subscription is made in the lambda's capture, so each reader has its place in the
    // channel before its coroutine first runs.
    for (int i = 0; i < subscribers; ++i) {
        asio::co_spawn(
            ioc,
            [&, i, sub = feed.subscribe()]() mutable -> asio::awaitable<void> {
                got[static_cast<std::size_t>(i)] = text_of(co_await sub->next());
            },
            asio::bind_cancellation_slot(signals[static_cast<std::size_t>(i)].slot(), asio::detached));
    }
    ioc.poll();  // every subscriber is now waiting
    feed.publish(std::string("first"));
    ioc.run();
    for (const auto& g : got) EXPECT_EQ(g, "first");
}

TEST(SnapshotBroadcast, SubscriberThatFallsBehindSkipsTheLostOnes) {
    asio::io_context ioc;
    SnapshotBroadcast feed("idle", 4);
    auto sub = feed.subscribe();
    // No reader runs yet, so ten texts meet room for four: 0 to 5 are lost, the 6 counted below,
    // and 6 to 9 remain.
    for (int i = 0; i < 10; ++i) feed.publish(std::to_string(i));
    std::vector<std::string> seen;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto u = co_await sub->next();
            EXPECT_EQ(u.kind, CaptionUpdate::Kind::lagged);
            EXPECT_EQ(u.skipped, 6u);
            for (int i = 0; i < 4; ++i) seen.push_back(text_of(co_await sub->next()));
            // All four held texts are taken by now, so without this close the next read would wait
            // with nothing to wake it.
            feed.close();
            EXPECT_EQ((co_await sub->next()).kind, CaptionUpdate::Kind::closed);
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"6", "7", "8", "9"}));
}

TEST(SnapshotBroadcast, CurrentIsTheNewestAndSubscriptionsStartAfterIt) {
    asio::io_context ioc;
    SnapshotBroadcast feed("idle");
    feed.publish(std::string("before"));
    auto sub = feed.subscribe();
    feed.publish(std::string("after"));
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            EXPECT_EQ(*co_await feed.current(), "after");
            // "before" was sent ahead of the subscription and never reaches it, while "after"
            // arrives here and is the current text too.
            EXPECT_EQ(text_of(co_await sub->next()), "after");
        },
        asio::detached);
    ioc.run();
}

TEST(SnapshotBroadcast, CancellingOneOfSeveralWaitersLeavesTheOthers) {
    asio::io_context ioc;
    SnapshotBroadcast feed("idle");
    std::vector<asio::cancellation_signal> signals(3);
    // A waiter that is never woken keeps this marker and so fails the final comparison.
    std::vector<std::string> got(3, "<waiting>");
    for (std::size_t i = 0; i < 3; ++i) {
        asio::co_spawn(
            ioc,
            [&, i, sub = feed.subscribe()]() mutable -> asio::awaitable<void> { got[i] = text_of(co_await sub->next()); },
            asio::bind_cancellation_slot(signals[i].slot(), [&, i](std::exception_ptr e) {
                // The aborted wait leaves the coroutine as an exception; a reader that finished
                // normally passes null here and keeps its text.
                if (e) got[i] = "<aborted>";
            }));
    }
    ioc.poll();
    signals[0].emit(asio::cancellation_type::terminal);  // the first of three
    // Lets the abort run to its end first, so the publish meets just the two remaining waiters.
    ioc.poll();
    feed.publish(std::string("next"));
    ioc.run();
    EXPECT_EQ(got, (std::vector<std::string>{"<aborted>", "next", "next"}));
}

TEST(SnapshotBroadcast, CancelledWaitLosesNothing) {
    asio::io_context ioc;
    SnapshotBroadcast feed("idle");
    // Held outside the coroutines, so the subscription outlives the cancelled one and a second can
    // read on from it.
    auto sub = feed.subscribe();
    asio::cancellation_signal cancel;
    bool aborted = false;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { co_await sub->next(); },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
    ioc.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ioc.run();
    // run() came back for lack of work and left the context stopped; without the restart the later
    // run() would return at once and `got` would stay empty.
    ioc.restart();
    EXPECT_TRUE(aborted);
    // Nobody waits at this point: the subscription itself must hold the text until the second
    // reader comes.
    feed.publish(std::string("kept"));
    std::string got;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { got = text_of(co_await sub->next()); }, asio::detached);
    ioc.run();
    EXPECT_EQ(got, "kept");
}

}  // namespace
}  // namespace halyard

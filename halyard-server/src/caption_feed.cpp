/*
 * Hands each published caption snapshot to any number of subscribers without letting a slow one
 * hold up the publisher. A bounded window of numbered snapshots sits behind one mutex, and each
 * subscription keeps its own position in it. Publishing appends, drops the oldest beyond the
 * capacity and wakes the waiting subscribers, which then look at the window again for themselves.
 * A second kind of subscription offers the same interface over a broadcast channel's receiver.
 */
#include "caption_feed.hpp"

#include <deque>
#include <list>
#include <optional>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "captions.hpp"
#include "channel.hpp"
#include "config.hpp"

namespace halyard {

namespace asio = boost::asio;

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Shared by the broadcast and its subscriptions, so a subscription can still read after the
// broadcast is gone. Under the mutex, next_seq equals first_seq + items.size(). With capacity 2,
// three publishes leave numbers 1 and 2 in items, first_seq at 1 and next_seq at 3.
struct SnapshotBroadcast::State {
    std::mutex mutex;
    std::size_t capacity;
    std::deque<SharedText> items;  // items[k] has sequence number first_seq + k
    std::uint64_t first_seq = 0;
    std::uint64_t next_seq = 0;
    SharedText current;
    bool closed = false;
    std::uint64_t next_waiter_id = 0;
    struct Waiter {
        std::uint64_t id;
        WakeHandler handler;
    };
    // A list, so that removing one waiter never move-assigns the others: the move
    // assignment of Boost 1.81's any_completion_handler recurses without end.
    std::list<Waiter> waiters;

    static void complete(WakeHandler h, boost::system::error_code ec) {
        // Never inline: the caller holds the mutex, and may be the cancellation hook itself.
        auto ex = asio::prefer(asio::get_associated_executor(h), asio::execution::blocking.never);
        // The slot is cleared here, on the handler's executor, and not in complete: when the
        // cancellation hook is the caller, clearing at once would destroy the hook while it runs.
        // It must happen before the handler is called, since the resumed coroutine may put a new
        // hook into the same slot.
        ex.execute([h = std::move(h), ec]() mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

    // Called with the mutex held.
    void wake_all() {
        // Emptying the list gives each handler a single completion: a cancellation that comes
        // later no longer finds its id and does nothing.
        auto ws = std::move(waiters);
        waiters.clear();
        for (auto& w : ws) complete(std::move(w.handler), {});
    }
};

namespace {

// cursor_ is the sequence number of the next snapshot to hand out.
class Subscription final : public CaptionSubscription {
public:
    Subscription(std::shared_ptr<SnapshotBroadcast::State> state, std::uint64_t cursor)
        : state_(std::move(state)), cursor_(cursor) {}

    asio::awaitable<CaptionUpdate> next() override {
        for (;;) {
            {
                // The lock ends with this block, before the wait: held across the suspension, it
                // would block every publish. A wake-up carries no data, hence the loop.
                std::lock_guard lock(state_->mutex);
                if (auto u = take_locked()) co_return *u;
            }
            co_await wait();
        }
    }

private:
    std::optional<CaptionUpdate> take_locked() {
        auto& s = *state_;
        // The order of the checks matters: loss is told first, then what is left in the window,
        // and closed only once that is used up. With capacity 2, cursor 0 and five publishes,
        // first_seq is 3: the calls give lagged with 3 lost, then snapshots 3 and 4.
        if (cursor_ < s.first_seq) {
            CaptionUpdate u{CaptionUpdate::Kind::lagged, nullptr, s.first_seq - cursor_};
            cursor_ = s.first_seq;
            return u;
        }
        if (cursor_ < s.next_seq) {
            CaptionUpdate u{CaptionUpdate::Kind::snapshot, s.items[cursor_ - s.first_seq], 0};
            ++cursor_;
            return u;
        }
        if (s.closed) return CaptionUpdate{CaptionUpdate::Kind::closed, nullptr, 0};
        return std::nullopt;
    }

    // Completes when something was published or the broadcast closed (or at once when
    // that happened meanwhile); the caller looks again.
    asio::awaitable<void> wait() {
        auto state = state_;
        const std::uint64_t cursor = cursor_;
        auto init = [state, cursor](WakeHandler handler) {
            std::unique_lock lock(state->mutex);
            // Looks again under the lock, because a publish or close after take_locked found no
            // waiter to wake; without this the subscriber would sleep through it.
            if (cursor < state->next_seq || cursor < state->first_seq || state->closed) {
                lock.unlock();
                SnapshotBroadcast::State::complete(std::move(handler), {});
                return;
            }
            const std::uint64_t id = ++state->next_waiter_id;
            // The slot is taken while the handler is still here, before it moves into the list.
            // The mutex stays held until the waiter is listed, so a hook that runs meanwhile waits
            // and then finds its id.
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                std::weak_ptr<SnapshotBroadcast::State> weak = state;
                slot.assign([weak, id](asio::cancellation_type type) {
                    if (type == asio::cancellation_type::none) return;
                    auto s = weak.lock();
                    if (!s) return;
                    std::lock_guard l(s->mutex);
                    for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                        if (it->id == id) {
                            WakeHandler h = std::move(it->handler);
                            s->waiters.erase(it);
                            SnapshotBroadcast::State::complete(std::move(h), asio::error::operation_aborted);
                            return;
                        }
                    }
                });
            }
            state->waiters.push_back({id, std::move(handler)});
        };
        // use_awaitable turns operation_aborted into an exception, so a cancelled wait leaves
        // next() by throwing, with the cursor unchanged.
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            init, asio::use_awaitable);
    }

    std::shared_ptr<SnapshotBroadcast::State> state_;
    std::uint64_t cursor_;
};

class ChannelSubscription final : public CaptionSubscription {
public:
    explicit ChannelSubscription(BroadcastReceiver<SharedText> receiver) : receiver_(std::move(receiver)) {}

    asio::awaitable<CaptionUpdate> next() override {
        auto r = co_await receiver_.recv();
        if (r.is_item()) co_return CaptionUpdate{CaptionUpdate::Kind::snapshot, std::move(r.value()), 0};
        if (r.is_lagged()) co_return CaptionUpdate{CaptionUpdate::Kind::lagged, nullptr, r.lost()};
        co_return CaptionUpdate{CaptionUpdate::Kind::closed, nullptr, 0};
    }

private:
    BroadcastReceiver<SharedText> receiver_;
};

}  // namespace

std::unique_ptr<CaptionSubscription> make_caption_subscription(BroadcastReceiver<SharedText> receiver) {
    return std::make_unique<ChannelSubscription>(std::move(receiver));
}

// Built from a default configuration, not the loaded one.
std::string idle_snapshot_text() {
    const AppConfig defaults;
    CaptionState state(defaults.captions, defaults.deepl.source_language,
                       effective_target_languages(defaults.deepl));
    return state.snapshot().to_json_text();
}

SnapshotBroadcast::SnapshotBroadcast(std::string initial_text, std::size_t capacity)
    : state_(std::make_shared<State>()) {
    // With capacity 0, publish would drop each snapshot as it came and subscribers would see only
    // losses. The initial text goes into current alone, so next() does not deliver it.
    state_->capacity = capacity == 0 ? 1 : capacity;
    state_->current = std::make_shared<const std::string>(std::move(initial_text));
}

// Subscriptions keep the state alive, so without this close a waiting one would never be woken.
SnapshotBroadcast::~SnapshotBroadcast() { close(); }

void SnapshotBroadcast::publish(std::string text) { publish(std::make_shared<const std::string>(std::move(text))); }

void SnapshotBroadcast::publish(SharedText text) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.closed) return;
    s.current = text;
    s.items.push_back(std::move(text));
    ++s.next_seq;
    while (s.items.size() > s.capacity) {
        s.items.pop_front();
        ++s.first_seq;
    }
    s.wake_all();
}

void SnapshotBroadcast::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
}

// Starts at next_seq, so only later publishes are delivered. Subscribing before reading current()
// leaves no gap, though one snapshot may then be seen twice.
std::unique_ptr<CaptionSubscription> SnapshotBroadcast::subscribe() {
    std::lock_guard lock(state_->mutex);
    return std::make_unique<Subscription>(state_, state_->next_seq);
}

// The body runs when awaited, not when called, so the broadcast must live until then.
asio::awaitable<SharedText> SnapshotBroadcast::current() {
    std::lock_guard lock(state_->mutex);
    co_return state_->current;
}

}  // namespace halyard

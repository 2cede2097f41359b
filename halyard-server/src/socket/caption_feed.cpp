/*
 * Carries snapshot texts from one publisher to many readers: a mutex keeps the newest text and the
 * broadcast channel in step, and each subscription turns what its receiver yields into updates. A
 * reader that subscribes first and then asks for the current text misses no publish, though it may
 * meet the same text in both. A read waits only when its receiver holds nothing.
 */
#include "socket/caption_feed.hpp"

#include <mutex>

#include "async/channel.hpp"
#include "captions/captions.hpp"
#include "config/config.hpp"

namespace halyard {

namespace asio = boost::asio;

// The feed's own publisher: the program's broadcast channel of snapshot texts, and the
// newest text for connections that open later.
struct SnapshotBroadcast::State {
    explicit State(std::size_t capacity) : sender(broadcast_channel<SharedText>(capacity == 0 ? 1 : capacity)) {}
    std::mutex mutex;
    BroadcastSender<SharedText> sender;
    SharedText current;
    bool closed = false;
};

namespace {

class ChannelSubscription final : public CaptionSubscription {
public:
    explicit ChannelSubscription(BroadcastReceiver<SharedText> receiver) : receiver_(std::move(receiver)) {}

    std::optional<CaptionUpdate> try_next() override {
        auto r = receiver_.try_recv();
        if (!r) return std::nullopt;
        if (r->is_item()) return CaptionUpdate{CaptionUpdate::Kind::snapshot, std::move(r->value()), 0};
        // A gap takes a turn of its own and carries no text, so callers must check the kind before
        // they read through `text`.
        if (r->is_lagged()) return CaptionUpdate{CaptionUpdate::Kind::lagged, nullptr, r->lost()};
        return CaptionUpdate{CaptionUpdate::Kind::closed, nullptr, 0};
    }
    asio::awaitable<void> ready() override { return receiver_.ready(); }

private:
    BroadcastReceiver<SharedText> receiver_;
};

}  // namespace

asio::awaitable<CaptionUpdate> CaptionSubscription::next() {
    for (;;) {
        if (auto u = try_next()) co_return std::move(*u);
        // ready() hands over no value, so the loop goes back to try_next() to take the update.
        co_await ready();
    }
}

std::unique_ptr<CaptionSubscription> make_caption_subscription(BroadcastReceiver<SharedText> receiver) {
    return std::make_unique<ChannelSubscription>(std::move(receiver));
}

std::string idle_snapshot_text() {
    const AppConfig defaults;
    CaptionState state(defaults.captions, defaults.deepl.source_language,
                       effective_target_languages(defaults.deepl));
    return state.snapshot().to_json_text();
}

SnapshotBroadcast::SnapshotBroadcast(std::string initial_text, std::size_t capacity)
    : state_(std::make_shared<State>(capacity)) {
    state_->current = std::make_shared<const std::string>(std::move(initial_text));
}

SnapshotBroadcast::~SnapshotBroadcast() { close(); }

void SnapshotBroadcast::publish(std::string text) { publish(std::make_shared<const std::string>(std::move(text))); }

void SnapshotBroadcast::publish(SharedText text) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // The copy must come before the move below, which empties `text`. Both steps share one lock,
    // so concurrent publishers leave the last text sent as the current one.
    state_->current = text;
    state_->sender.send(std::move(text));
}

void SnapshotBroadcast::close() {
    std::lock_guard lock(state_->mutex);
    // publish() tests this flag under the same lock, so nothing is sent through the sender once it
    // is reset.
    state_->closed = true;
    state_->sender.reset();  // subscriptions end once they have taken what is held
}

std::unique_ptr<CaptionSubscription> SnapshotBroadcast::subscribe() {
    std::lock_guard lock(state_->mutex);
    return make_caption_subscription(state_->sender.subscribe());
}

asio::awaitable<SharedText> SnapshotBroadcast::current() {
    // The body starts when the caller awaits it, so the text is the newest at that moment, not at
    // the call.
    std::lock_guard lock(state_->mutex);
    co_return state_->current;
}

}  // namespace halyard

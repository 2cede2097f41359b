#include "socket/caption_feed.hpp"

#include <mutex>

#include "runtime/runtime.hpp"

namespace halyard {

namespace {

class RuntimeSubscription final : public CaptionSubscription {
public:
    explicit RuntimeSubscription(BroadcastReceiver<SnapshotPtr> receiver) : receiver_(std::move(receiver)) {}

    std::optional<CaptionUpdate> try_next() override {
        auto r = receiver_.try_recv();
        if (!r) return std::nullopt;
        if (r->is_item()) {
            const SnapshotPtr published = std::move(r->value());
            // The text lives in the published snapshot, which the pointer keeps alive.
            SharedText text(published, &published->json());
            return CaptionUpdate{CaptionUpdate::Kind::snapshot, std::move(text), 0};
        }
        if (r->is_lagged()) return CaptionUpdate{CaptionUpdate::Kind::lagged, nullptr, r->lost()};
        return CaptionUpdate{CaptionUpdate::Kind::closed, nullptr, 0};
    }
    boost::asio::awaitable<void> ready() override { return receiver_.ready(); }

private:
    BroadcastReceiver<SnapshotPtr> receiver_;
};

class RuntimeFeed final : public CaptionFeed {
public:
    explicit RuntimeFeed(std::shared_ptr<SessionRuntime> runtime) : runtime_(std::move(runtime)) {}

    std::unique_ptr<CaptionSubscription> subscribe() override {
        return std::make_unique<RuntimeSubscription>(runtime_->subscribe_updates());
    }

    // Sockets that open while the captions stay the same share one text: a connection
    // holds no snapshot copy of its own, however many open at once.
    boost::asio::awaitable<SharedText> current() override {
        const CaptionSnapshot snapshot = co_await runtime_->caption_snapshot();
        std::string text = snapshot.to_json_text();
        std::lock_guard lock(mutex_);
        if (!current_ || *current_ != text) current_ = std::make_shared<const std::string>(std::move(text));
        co_return current_;
    }

private:
    std::shared_ptr<SessionRuntime> runtime_;
    std::mutex mutex_;
    SharedText current_;
};

}  // namespace

std::shared_ptr<CaptionFeed> make_runtime_caption_feed(std::shared_ptr<SessionRuntime> runtime) {
    return std::make_shared<RuntimeFeed>(std::move(runtime));
}

}  // namespace halyard

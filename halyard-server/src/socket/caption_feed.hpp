#pragma once
// The source that feeds the caption socket: the current snapshot and a subscription to
// every snapshot published afterwards. Snapshots travel as their JSON text, written once
// per publish and shared by every connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace halyard {

using SharedText = std::shared_ptr<const std::string>;

struct CaptionUpdate {
    enum class Kind {
        snapshot,  // `text` holds the next snapshot
        lagged,    // the subscriber fell behind; `skipped` snapshots are lost
        closed,    // nothing more will come
    };
    Kind kind = Kind::closed;
    SharedText text;
    std::uint64_t skipped = 0;
};

class CaptionSubscription {
public:
    virtual ~CaptionSubscription() = default;
    // The next update when one is there, without waiting (and, for the broadcast
    // subscriptions, without a lock or an allocation); nullopt otherwise.
    virtual std::optional<CaptionUpdate> try_next() = 0;
    // Completes once try_next() would give something; takes nothing. A terminal
    // cancellation of the awaiting coroutine ends the wait with
    // boost::asio::error::operation_aborted and loses nothing.
    virtual boost::asio::awaitable<void> ready() = 0;
    // Waits for the next update (try_next, then ready, in turn).
    boost::asio::awaitable<CaptionUpdate> next();
};

class SessionRuntime;

class CaptionFeed {
public:
    virtual ~CaptionFeed() = default;
    // Every snapshot published after this call reaches the subscription.
    virtual std::unique_ptr<CaptionSubscription> subscribe() = 0;
    // The current snapshot.
    virtual boost::asio::awaitable<SharedText> current() = 0;
};

template <class T>
class BroadcastReceiver;

// A subscription over a receiver of the program's broadcast channel of snapshot texts.
std::unique_ptr<CaptionSubscription> make_caption_subscription(BroadcastReceiver<SharedText> receiver);

// The session runtime's feed: its snapshot broadcast (each snapshot's text written once
// and shared by every socket) and its current caption state.
std::shared_ptr<CaptionFeed> make_runtime_caption_feed(std::shared_ptr<SessionRuntime> runtime);

// The JSON text of the caption state before any session: the built-in caption settings
// and languages, nothing recognised yet.
std::string idle_snapshot_text();

// A feed that is also the publisher: keeps the newest `capacity` snapshots for its
// subscribers; one that falls further behind skips the lost ones. Publishing never
// waits for a subscriber and may be called from any thread.
class SnapshotBroadcast final : public CaptionFeed {
public:
    explicit SnapshotBroadcast(std::string initial_text, std::size_t capacity = 256);
    ~SnapshotBroadcast() override;

    void publish(std::string text);
    void publish(SharedText text);
    // Ends every subscription once it has taken what is still held.
    void close();

    std::unique_ptr<CaptionSubscription> subscribe() override;
    boost::asio::awaitable<SharedText> current() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halyard

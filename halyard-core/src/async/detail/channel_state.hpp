#pragma once
// The shared states of the channels in channel.hpp (queue, stop signal, broadcast) and
// the queue's sending and receiving sides, which the public channel types derive from.
// Included through channel.hpp only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/detail/wait_list.hpp"

namespace halyard::detail {

// Whether a push refuses once the queue holds its capacity.
enum class QueueBound { unbounded, bounded };

// Queue state shared by the bounded and the unbounded channel.
template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;  // 0 = unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList waiters;  // the receiver, waiting for an item or the end

    // Senders of a bounded queue waiting for room (or for the receiver to go), as a
    // state of its own for wait_until_ready; it shares the queue's mutex.
    struct Room {
        explicit Room(QueueState& q) : queue(q), mutex(q.mutex) {}
        QueueState& queue;
        std::mutex& mutex;
        WaitList waiters;
        bool ready_locked() const { return !queue.receiver_alive || queue.items.size() < queue.capacity; }
    };
    Room room{*this};

    bool ready_locked() const { return !items.empty() || senders == 0; }

    bool push(T&& value, QueueBound bound) {
        Wakeups woken;
        std::lock_guard lock(mutex);
        return push_locked(std::move(value), bound, woken);
    }
    // The woken receiver goes to `woken`, which the caller releases after the mutex.
    bool push_locked(T&& value, QueueBound bound, Wakeups& woken) {
        if (!receiver_alive) return false;
        if (bound == QueueBound::bounded && items.size() >= capacity) return false;
        items.push_back(std::move(value));
        woken.take(waiters.wake_all());
        return true;
    }
    // Under the mutex, after an item left the queue; as push_locked.
    void taken_locked(Wakeups& woken) {
        if (!room.waiters.empty()) woken.take(room.waiters.wake_all());
    }
    std::optional<T> pop() {
        Wakeups woken;
        std::lock_guard lock(mutex);
        if (items.empty()) return std::nullopt;
        T v = std::move(items.front());
        items.pop_front();
        taken_locked(woken);
        return v;
    }
    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        Wakeups woken;
        std::lock_guard lock(mutex);
        if (--senders == 0) woken.take(waiters.wake_all());
    }
    void drop_receiver() {
        Wakeups woken;
        std::lock_guard lock(mutex);
        receiver_alive = false;
        items.clear();
        woken.take(room.waiters.wake_all());
    }
};

template <class T, QueueBound Bound>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
    QueueSender(const QueueSender& o) : state_(o.state_) {
        if (state_) state_->add_sender();
    }
    QueueSender(QueueSender&& o) noexcept : state_(std::move(o.state_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~QueueSender() { reset(); }

    // Drops this sender now.
    void reset() {
        if (state_) {
            state_->drop_sender();
            state_.reset();
        }
    }
    // True when the receiver is gone (or this sender was reset).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }
    explicit operator bool() const { return state_ != nullptr; }

protected:
    bool push(T&& value) { return state_ && state_->push(std::move(value), Bound); }

    // Waits while the queue is full; false when the receiver is gone (the item is dropped).
    boost::asio::awaitable<bool> push_waiting(T value) {
        auto state = state_;
        if (!state) co_return false;
        for (;;) {
            {
                Wakeups woken;
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return false;
                if (state->items.size() < state->capacity)
                    co_return state->push_locked(std::move(value), QueueBound::bounded, woken);
            }
            co_await wait_until_ready(std::shared_ptr<typename QueueState<T>::Room>(state, &state->room));
        }
    }

private:
    std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : state_(std::move(s)) {}
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    QueueReceiver(QueueReceiver&& o) noexcept : state_(std::move(o.state_)) {}
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~QueueReceiver() { close(); }

    // The next item; nullopt once every sender is gone and the queue is drained.
    boost::asio::awaitable<std::optional<T>> recv() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                Wakeups woken;
                std::lock_guard lock(state->mutex);
                if (!state->items.empty()) {
                    T v = std::move(state->items.front());
                    state->items.pop_front();
                    state->taken_locked(woken);
                    co_return std::optional<T>(std::move(v));
                }
                if (state->senders == 0) co_return std::nullopt;
            }
            co_await wait_until_ready(state);
        }
    }
    // Completes when recv() would not wait; takes nothing.
    boost::asio::awaitable<void> ready() {
        if (state_) co_await wait_until_ready(state_);
    }
    // The next item when one is queued right now.
    std::optional<T> try_recv() { return state_ ? state_->pop() : std::nullopt; }
    // True when no sender is left (items may still be queued).
    bool senders_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }
    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    // Closes the channel for senders and drops what is queued.
    void close() {
        if (state_) {
            state_->drop_receiver();
            state_.reset();
        }
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<QueueState<T>> state_;
};

// ---- one-shot stop signal ----

struct StopState {
    std::mutex mutex;
    bool sent = false;
    bool sender_gone = false;
    WaitList waiters;
    bool ready_locked() const { return sent || sender_gone; }
};

// ---- broadcast ----

template <class T>
struct BroadcastState {
    // One sent item, shared by every receiver that has yet to take it.
    struct Frame {
        Frame(std::uint64_t s, std::size_t takers, T v) : seq(s), remaining(takers), value(std::move(v)) {}
        const std::uint64_t seq;
        // Receivers that have yet to take it; the one that takes it last empties its
        // slot, so a ring of large items does not hold them after everybody has them.
        std::atomic<std::size_t> remaining;
        const T value;
    };
    using FramePtr = std::shared_ptr<Frame>;

    explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}

    // The frame of `seq` sits in slot seq % size. Receivers read slots and `next_seq`
    // without the mutex; senders, subscriptions, departures and parking take it.
    std::vector<std::atomic<FramePtr>> ring;
    std::atomic<std::uint64_t> next_seq{0};  // sequence number the next item gets
    std::atomic<std::size_t> senders{1};
    std::size_t receivers = 0;  // under the mutex
    std::mutex mutex;
    WaitList waiters;  // parked receivers of all cursors; each re-checks its own
    // At least the number of parked receivers (a cancelled wait may leave it high for a
    // while): a send with none parked takes no part in waking anybody.
    std::atomic<std::size_t> parked{0};

    std::atomic<FramePtr>& slot(std::uint64_t seq) { return ring[seq % ring.size()]; }
    static std::uint64_t oldest_for(std::uint64_t next, std::size_t size) { return next > size ? next - size : 0; }
    std::uint64_t oldest_locked() const { return oldest_for(next_seq.load(), ring.size()); }

    // The receiver at `seq` takes its frame: the last one empties the slot.
    void taken(const FramePtr& f) {
        if (f->remaining.fetch_sub(1) != 1) return;
        FramePtr expected = f;
        slot(f->seq).compare_exchange_strong(expected, nullptr);
    }
    // One receiver will not take the item of `seq`; under the mutex.
    void release_locked(std::uint64_t seq) {
        FramePtr f = slot(seq).load();
        if (f && f->seq == seq) taken(f);
    }
};

}  // namespace halyard::detail

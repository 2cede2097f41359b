#pragma once
// The shared states of the channels in channel.hpp (queue, stop signal, broadcast) and
// the queue's sending and receiving sides, which the public channel types derive from.
// Included through channel.hpp only.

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

// Queue state shared by the bounded and the unbounded channel.
template <class T>
struct QueueState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> items;
    std::size_t capacity;  // 0 = unbounded
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitList waiters;

    bool ready_locked() const { return !items.empty() || senders == 0; }

    bool push(T&& value, bool bounded) {
        std::lock_guard lock(mutex);
        if (!receiver_alive) return false;
        if (bounded && items.size() >= capacity) return false;
        items.push_back(std::move(value));
        waiters.wake_all();
        return true;
    }
    std::optional<T> pop() {
        std::lock_guard lock(mutex);
        if (items.empty()) return std::nullopt;
        T v = std::move(items.front());
        items.pop_front();
        return v;
    }
    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        std::lock_guard lock(mutex);
        if (--senders == 0) waiters.wake_all();
    }
    void drop_receiver() {
        std::lock_guard lock(mutex);
        receiver_alive = false;
        items.clear();
    }
};

template <class T, bool Bounded>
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
    bool push(T&& value) { return state_ && state_->push(std::move(value), Bounded); }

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
                std::lock_guard lock(state->mutex);
                if (!state->items.empty()) {
                    T v = std::move(state->items.front());
                    state->items.pop_front();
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
    explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap), remaining(ring.size(), 0) {}
    std::mutex mutex;
    std::vector<std::optional<T>> ring;
    // Receivers that have yet to take each kept item; the item is released at 0, so a
    // ring of large items does not hold them after everybody has them.
    std::vector<std::size_t> remaining;
    std::uint64_t next_seq = 0;  // sequence number the next item gets
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitList waiters;  // receivers of all cursors; each re-checks its own

    std::uint64_t oldest_locked() const {
        return next_seq > ring.size() ? next_seq - ring.size() : 0;
    }
    // One receiver will not take the item of `seq`.
    void release_locked(std::uint64_t seq) {
        const std::size_t i = seq % ring.size();
        if (remaining[i] > 0 && --remaining[i] == 0) ring[i].reset();
    }
};

}  // namespace halyard::detail

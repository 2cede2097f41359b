#pragma once
// Channels between tasks of the shared io_context and foreign threads.
//
// All state sits behind a plain mutex, so every sending side may be used from any
// thread (the audio driver's callback included). A receiver that has to wait parks
// one completion handler; a sender never runs receiver code: it only posts that
// handler to the receiver's own executor. Waits are cancellable through the
// handler's cancellation slot and then end with `operation_aborted`; because a
// wake-up only says "look again" and never carries the item, an aborted wait can
// never lose an item: it stays queued for the next receive.
//
// A sender of a bounded queue may also wait for room (`send`); taking an item wakes
// the senders waiting so, each of which then looks again.
//
// Every receiver also has `ready()`, which completes once a receive would not wait,
// without taking anything. Waiting for the first of several sources is built on it
// (see `first_ready` in task.hpp).
//
// Cancellation emitted on a slot must come from the waiting coroutine's own strand
// (which is how TaskHandle::abort does it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/detail/channel_state.hpp"
#include "async/detail/wait_list.hpp"

namespace halyard {


// ---- bounded queue ----

template <class T>
class BoundedSender : public detail::QueueSender<T, detail::QueueBound::bounded> {
public:
    using detail::QueueSender<T, detail::QueueBound::bounded>::QueueSender;
    // Never waits: false when the queue is full or the receiver is gone.
    bool try_send(T value) { return this->push(std::move(value)); }
    // Waits while the queue is full (cancellable, the item then dropped); false when the
    // receiver is gone.
    boost::asio::awaitable<bool> send(T value) { return this->push_waiting(std::move(value)); }
};

template <class T>
class BoundedReceiver : public detail::QueueReceiver<T> {
public:
    using detail::QueueReceiver<T>::QueueReceiver;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

// ---- unbounded queue ----

template <class T>
class UnboundedSender : public detail::QueueSender<T, detail::QueueBound::unbounded> {
public:
    using detail::QueueSender<T, detail::QueueBound::unbounded>::QueueSender;
    // False only when the receiver is gone.
    bool send(T value) { return this->push(std::move(value)); }
};

template <class T>
class UnboundedReceiver : public detail::QueueReceiver<T> {
public:
    using detail::QueueReceiver<T>::QueueReceiver;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::QueueState<T>>(0);
    return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

// ---- one-shot stop signal ----


// The sending side; moving keeps one sender. Dropping it without send() also
// releases the waiters (a dropped sender counts as sent).
class StopSender {
public:
    StopSender() = default;
    explicit StopSender(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    StopSender(StopSender&& o) noexcept : state_(std::move(o.state_)) {}
    StopSender& operator=(StopSender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~StopSender() { drop(); }

    // Sends the signal; later calls do nothing. False when it was already sent.
    bool send() {
        if (!state_) return false;
        detail::Wakeups woken;
        std::lock_guard lock(state_->mutex);
        if (state_->sent) return false;
        state_->sent = true;
        woken.take(state_->waiters.wake_all());
        return true;
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    void drop() {
        if (!state_) return;
        {
            detail::Wakeups woken;
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            woken.take(state_->waiters.wake_all());
        }
        state_.reset();
    }
    std::shared_ptr<detail::StopState> state_;
};

// The waiting side; copies observe the same signal.
class StopReceiver {
public:
    StopReceiver() = default;
    explicit StopReceiver(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}

    // Completes when the signal was sent or its sender dropped.
    boost::asio::awaitable<void> wait() const {
        if (state_) co_await detail::wait_until_ready(state_);
    }
    boost::asio::awaitable<void> ready() const { return wait(); }
    // True when sent or the sender is gone.
    bool is_stopped() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->ready_locked();
    }
    // True only for an explicit send().
    bool was_sent() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->sent;
    }

private:
    std::shared_ptr<detail::StopState> state_;
};

inline std::pair<StopSender, StopReceiver> oneshot() {
    auto state = std::make_shared<detail::StopState>();
    return {StopSender(state), StopReceiver(state)};
}

// ---- broadcast ----

// What one broadcast receive gives: an item, the number of items lost because the
// receiver fell more than the capacity behind, or the end of the channel.
template <class T>
class BroadcastRecv {
public:
    static BroadcastRecv item(T v) { return BroadcastRecv(std::move(v), 0, false); }
    static BroadcastRecv lagged(std::uint64_t n) { return BroadcastRecv(std::nullopt, n, false); }
    static BroadcastRecv closed() { return BroadcastRecv(std::nullopt, 0, true); }

    bool is_item() const { return value_.has_value(); }
    bool is_lagged() const { return lost_ > 0; }
    bool is_closed() const { return closed_; }
    // The item; only valid when is_item().
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    // Items skipped; only non-zero when is_lagged().
    std::uint64_t lost() const { return lost_; }

private:
    BroadcastRecv(std::optional<T> v, std::uint64_t lost, bool closed)
        : value_(std::move(v)), lost_(lost), closed_(closed) {}
    std::optional<T> value_;
    std::uint64_t lost_;
    bool closed_;
};


template <class T>
class BroadcastReceiver;

// Copyable; each copy counts as a sender. send() never waits and never runs
// receiver code.
//
// The items sit in a ring of shared frames read by sequence number: a receiver whose
// next item is there takes it without a lock and without allocating; only receivers
// that wait are parked, and a send wakes only those.
template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
        if (state_) ++state_->senders;
    }
    BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BroadcastSender() { reset(); }

    void reset() {
        if (!state_) return;
        {
            detail::Wakeups woken;
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) woken.take(wake_locked());
        }
        state_.reset();
    }

    // Sends to every current receiver; returns how many there are (0: nobody
    // listens, the item is dropped and that is no error).
    std::size_t send(T value) {
        if (!state_) return 0;
        auto& s = *state_;
        typename detail::BroadcastState<T>::FramePtr evicted;  // destroyed after the lock is released
        detail::Wakeups woken;                                   // posted after it, too
        std::lock_guard lock(s.mutex);
        if (s.receivers == 0) return 0;
        const std::uint64_t seq = s.next_seq.load();
        auto frame = std::make_shared<typename detail::BroadcastState<T>::Frame>(seq, s.receivers, std::move(value));
        evicted = s.slot(seq).exchange(std::move(frame));
        s.next_seq.store(seq + 1);
        // After the store: a receiver that parks from here on sees the new item, one
        // that parked before is counted (both are sequentially consistent).
        if (s.parked.load() != 0) woken.take(wake_locked());
        return s.receivers;
    }

    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    [[nodiscard]] detail::Wakeups wake_locked() {
        state_->parked.store(0);
        return state_->waiters.wake_all();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

// Move-only; starts with the items sent after it subscribed.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), cursor_(o.cursor_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            reset();
            state_ = std::move(o.state_);
            cursor_ = o.cursor_;
        }
        return *this;
    }
    ~BroadcastReceiver() { reset(); }

    // The next item, a lag notice (after which reception goes on with the oldest
    // item kept), or closed once every sender is gone and nothing is left.
    boost::asio::awaitable<BroadcastRecv<T>> recv() {
        for (;;) {
            if (auto r = try_recv()) co_return std::move(*r);
            co_await ready();
        }
    }

    // A receive that does not wait: nullopt when nothing is there yet. Takes no lock.
    std::optional<BroadcastRecv<T>> try_recv() {
        if (!state_) return BroadcastRecv<T>::closed();
        auto& s = *state_;
        for (;;) {
            // `senders` before the ring: a sender that is gone has made all its sends.
            const bool senders_gone = s.senders.load() == 0;
            auto frame = s.slot(cursor_).load();
            if (frame && frame->seq == cursor_) {
                ++cursor_;
                BroadcastRecv<T> r = BroadcastRecv<T>::item(frame->value);
                s.taken(frame);
                return r;
            }
            std::uint64_t next = s.next_seq.load();
            // A frame newer than `next` is one being sent right now.
            if (frame && frame->seq >= next) next = frame->seq + 1;
            const std::uint64_t oldest = detail::BroadcastState<T>::oldest_for(next, s.ring.size());
            if (cursor_ < oldest) {
                const std::uint64_t lost = oldest - cursor_;
                cursor_ = oldest;
                return BroadcastRecv<T>::lagged(lost);
            }
            if (cursor_ < next) continue;  // its frame is being stored: look again
            if (senders_gone) return BroadcastRecv<T>::closed();
            return std::nullopt;
        }
    }

    // Completes when recv() would not wait; takes nothing.
    boost::asio::awaitable<void> ready() {
        if (!state_) co_return;
        if (ready_now()) co_return;
        auto wait = std::make_shared<CursorWait>(state_, cursor_);
        co_await detail::wait_until_ready(wait);
    }

    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
            // Items this receiver never took no longer wait for it.
            for (std::uint64_t seq = std::max(cursor_, state_->oldest_locked()); seq < state_->next_seq.load(); ++seq)
                state_->release_locked(seq);
        }
        state_.reset();
    }

private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t cursor)
        : state_(std::move(s)), cursor_(cursor) {}

    bool ready_now() const { return cursor_ != state_->next_seq.load() || state_->senders.load() == 0; }

    // Adapter so the generic wait sees this receiver's readiness. It parks on the
    // shared wait list under the shared mutex, counted in `parked` before it looks.
    struct CursorWait {
        CursorWait(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t c)
            : state(std::move(s)), cursor(c), mutex(state->mutex), waiters(*this) {}
        std::shared_ptr<detail::BroadcastState<T>> state;
        std::uint64_t cursor;
        std::mutex& mutex;
        struct Park {
            CursorWait& self;
            template <class Owner>
            void park(detail::WaitList::Handler h, boost::asio::any_io_executor ex, const std::shared_ptr<Owner>&) {
                // The cancellation hook must find the list by the shared state.
                self.state->waiters.park(std::move(h), std::move(ex), self.state);
            }
        } waiters;
        bool ready_locked() const {
            ++state->parked;
            if (cursor != state->next_seq.load() || state->senders.load() == 0) {
                --state->parked;
                return true;
            }
            return false;
        }
    };

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t cursor_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!state_) return BroadcastReceiver<T>();
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq.load());
}

template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace halyard

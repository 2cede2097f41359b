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
// Every receiver also has `ready()`, which completes once a receive would not wait,
// without taking anything. Waiting for the first of several sources is built on it
// (see `first_ready` in task.hpp).
//
// Cancellation emitted on a slot must come from the waiting coroutine's own strand
// (which is how TaskHandle::abort does it).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace halyard {

namespace detail {

// Parked completion handlers of one shared state. Not synchronised itself: every
// call is made while the owner's mutex is held; `mutex` is that mutex.
class WaitList {
public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // Parks `handler` until wake_all(); hooks its cancellation slot so that a
    // cancellation completes it with operation_aborted. `self` keeps the owning
    // state alive for the cancellation hook.
    template <class Owner>
    void park(Handler handler, boost::asio::any_io_executor ex, const std::shared_ptr<Owner>& self) {
        const std::uint64_t id = ++next_id_;
        auto slot = handler.get_cancellation_slot();
        if (slot.is_connected()) {
            std::weak_ptr<Owner> weak = self;
            slot.assign([weak, id](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                auto owner = weak.lock();
                if (!owner) return;
                std::unique_lock lock(owner->mutex);
                owner->waiters.cancel(id);
            });
        }
        // A parked wait is outstanding work, like any pending asio operation.
        entries_.push_back(Entry{id, std::move(handler),
                                 boost::asio::prefer(std::move(ex), boost::asio::execution::outstanding_work.tracked)});
    }

    // Completes every parked handler (on its own executor) with success.
    void wake_all() {
        auto entries = std::move(entries_);
        entries_.clear();
        for (auto& e : entries) complete(std::move(e.handler), e.executor, {});
    }

    bool empty() const { return entries_.empty(); }

private:
    struct Entry {
        std::uint64_t id;
        Handler handler;
        boost::asio::any_io_executor executor;
    };

    void cancel(std::uint64_t id) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                Handler h = std::move(it->handler);
                auto ex = std::move(it->executor);
                entries_.erase(it);
                complete(std::move(h), ex, boost::asio::error::operation_aborted);
                return;
            }
        }
    }

    // Always posts: the caller holds a mutex and may be a foreign thread or the
    // cancellation hook itself, which must not be destroyed while it runs.
    static void complete(Handler h, const boost::asio::any_io_executor& ex, boost::system::error_code ec) {
        boost::asio::post(ex, [h = std::move(h), ec]() mutable {
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
        });
    }

    // A list: erasing from a vector move-assigns the entries behind, and Boost 1.81's
    // any_completion_handler move assignment recurses without end.
    std::list<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

// Waits on `state` (which has `mutex`, `waiters` and `bool ready_locked() const`)
// until ready. Throws system_error(operation_aborted) when cancelled.
template <class State>
boost::asio::awaitable<void> wait_until_ready(std::shared_ptr<State> state) {
    auto init = [state](auto handler) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
        std::unique_lock lock(state->mutex);
        if (state->ready_locked()) {
            lock.unlock();
            boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        state->waiters.park(WaitList::Handler(std::move(handler)), std::move(ex), state);
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        init, boost::asio::use_awaitable);
}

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

}  // namespace detail

// ---- bounded queue ----

template <class T>
class BoundedSender : public detail::QueueSender<T, true> {
public:
    using detail::QueueSender<T, true>::QueueSender;
    // Never waits: false when the queue is full or the receiver is gone.
    bool try_send(T value) { return this->push(std::move(value)); }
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
class UnboundedSender : public detail::QueueSender<T, false> {
public:
    using detail::QueueSender<T, false>::QueueSender;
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

namespace detail {
struct StopState {
    std::mutex mutex;
    bool sent = false;
    bool sender_gone = false;
    WaitList waiters;
    bool ready_locked() const { return sent || sender_gone; }
};
}  // namespace detail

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
        std::lock_guard lock(state_->mutex);
        if (state_->sent) return false;
        state_->sent = true;
        state_->waiters.wake_all();
        return true;
    }
    explicit operator bool() const { return state_ != nullptr; }

private:
    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            state_->waiters.wake_all();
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

namespace detail {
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
}  // namespace detail

template <class T>
class BroadcastReceiver;

// Copyable; each copy counts as a sender. send() never waits and never runs
// receiver code.
template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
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
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->waiters.wake_all();
        }
        state_.reset();
    }

    // Sends to every current receiver; returns how many there are (0: nobody
    // listens, the item is dropped and that is no error).
    std::size_t send(T value) {
        if (!state_) return 0;
        std::optional<T> evicted;  // destroyed after the lock is released
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return 0;
        auto& s = *state_;
        const std::size_t i = s.next_seq % s.ring.size();
        evicted = std::move(s.ring[i]);
        s.ring[i] = std::move(value);
        s.remaining[i] = s.receivers;
        ++s.next_seq;
        s.waiters.wake_all();
        return s.receivers;
    }

    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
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

    // A receive that does not wait: nullopt when nothing is there yet.
    std::optional<BroadcastRecv<T>> try_recv() {
        if (!state_) return BroadcastRecv<T>::closed();
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        const std::uint64_t oldest = s.oldest_locked();
        if (cursor_ < oldest) {
            const std::uint64_t lost = oldest - cursor_;
            cursor_ = oldest;
            return BroadcastRecv<T>::lagged(lost);
        }
        if (cursor_ < s.next_seq) {
            const std::size_t i = cursor_ % s.ring.size();
            ++cursor_;
            if (s.remaining[i] == 1) {
                // The last receiver to take it: hand over the item itself.
                s.remaining[i] = 0;
                T v = std::move(*s.ring[i]);
                s.ring[i].reset();
                return BroadcastRecv<T>::item(std::move(v));
            }
            --s.remaining[i];
            return BroadcastRecv<T>::item(*s.ring[i]);
        }
        if (s.senders == 0) return BroadcastRecv<T>::closed();
        return std::nullopt;
    }

    // Completes when recv() would not wait; takes nothing.
    boost::asio::awaitable<void> ready() {
        if (!state_) co_return;
        auto wait = std::make_shared<CursorWait>(state_, cursor_);
        co_await detail::wait_until_ready(wait);
    }

    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
            // Items this receiver never took no longer wait for it.
            for (std::uint64_t seq = std::max(cursor_, state_->oldest_locked()); seq < state_->next_seq; ++seq)
                state_->release_locked(seq);
        }
        state_.reset();
    }

private:
    friend class BroadcastSender<T>;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t cursor)
        : state_(std::move(s)), cursor_(cursor) {}

    // Adapter so the generic wait sees this receiver's readiness. It parks on the
    // shared wait list under the shared mutex.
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
        bool ready_locked() const { return cursor != state->next_seq || state->senders == 0; }
    };

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t cursor_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!state_) return BroadcastReceiver<T>();
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
}

template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
    return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity));
}

}  // namespace halyard

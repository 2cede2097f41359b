#pragma once
// Asynchronous locks for state shared between tasks: a fair read/write lock and a
// mutex built on it. Waiters are served first come, first served; a waiting
// writer keeps new readers out, so try_read() fails while a writer holds the
// lock or waits for it. A wait is cancellable (operation_aborted, lock not
// taken); a lock granted just before the cancellation arrives is held and is
// released by its guard as usual. Guards must not outlive their lock. A caller that
// finds the lock held first waits in place for a few microseconds (a holder on another
// worker is usually done by then), and only then queues.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace halyard {

namespace detail {
struct LockState;
}

// What a caller takes the lock for: shared reading or sole writing.
enum class LockAccess { read, write };

// The lock without data; AsyncRwLock and AsyncMutex wrap it.
class LockCore {
public:
    LockCore();
    bool try_read();
    bool try_write();
    // At once, or after waiting a few microseconds in place; false: the caller queues.
    bool take_without_queueing(LockAccess access);
    // Acquire through the queue; throw system_error(operation_aborted) when cancelled.
    boost::asio::awaitable<void> read();
    boost::asio::awaitable<void> write();
    void release_read();
    void release_write();
    // Waiters queued right now.
    std::size_t waiting() const;

private:
    // Briefly, while the lock is held by a running holder; true when it was taken.
    bool wait_in_place(LockAccess access);

    std::shared_ptr<detail::LockState> state_;
};

template <class T>
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (lock_) lock_->core_.release_read();
        }
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
        AsyncRwLock* lock_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (lock_) lock_->core_.release_write();
        }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
        AsyncRwLock* lock_;
    };

    explicit AsyncRwLock(T value = T()) : value_(std::move(value)) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // A lock taken without queueing costs no further coroutine: a round through the
    // scheduler would wake another worker on every uncontended acquire. A cancelled caller
    // takes the queued road, which reports the cancellation.
    boost::asio::awaitable<ReadGuard> read() {
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none ||
            !core_.take_without_queueing(LockAccess::read))
            co_await core_.read();
        co_return ReadGuard(this);
    }
    boost::asio::awaitable<WriteGuard> write() {
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none ||
            !core_.take_without_queueing(LockAccess::write))
            co_await core_.write();
        co_return WriteGuard(this);
    }
    // Fails at once while a writer holds the lock or waits for it.
    std::optional<ReadGuard> try_read() {
        if (!core_.try_read()) return std::nullopt;
        return ReadGuard(this);
    }
    std::optional<WriteGuard> try_write() {
        if (!core_.try_write()) return std::nullopt;
        return WriteGuard(this);
    }
    std::size_t waiting() const { return core_.waiting(); }

private:
    LockCore core_;
    T value_;
};

template <class T>
class AsyncMutex {
public:
    using Guard = typename AsyncRwLock<T>::WriteGuard;
    explicit AsyncMutex(T value = T()) : lock_(std::move(value)) {}
    boost::asio::awaitable<Guard> lock() { return lock_.write(); }
    std::optional<Guard> try_lock() { return lock_.try_write(); }
    std::size_t waiting() const { return lock_.waiting(); }

private:
    AsyncRwLock<T> lock_;
};

}  // namespace halyard

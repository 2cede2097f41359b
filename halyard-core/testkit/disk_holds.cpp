/*
 * Counts the program's disk calls by kind and makes chosen kinds wait inside the hook. The hook is
 * a free function, so its state is a set of namespace arrays, indexed by `DiskCall` and guarded by
 * one mutex. One condition variable serves both directions: tests wait for calls to arrive, and
 * calls wait for the release.
 */
#include "testkit/disk_holds.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

namespace halyard::testing {

namespace {

// Sizes the arrays from the last enumerator: a kind added after `check_dialog_folder` would index
// past their end.
constexpr std::size_t kinds = static_cast<std::size_t>(DiskCall::check_dialog_folder) + 1;

std::mutex holds_mutex;
std::condition_variable holds_changed;
std::array<bool, kinds> holding{};
std::array<std::size_t, kinds> held{};
std::array<std::size_t, kinds> calls{};

// The longest a held call waits: a test that never releases still ends.
constexpr auto hold_limit = std::chrono::seconds(60);

std::size_t index(DiskCall call) { return static_cast<std::size_t>(call); }

void on_call(DiskCall call, const std::filesystem::path&) {
    const std::size_t i = index(call);
    std::unique_lock lock(holds_mutex);
    ++calls[i];
    if (!holding[i]) return;
    ++held[i];
    holds_changed.notify_all();
    holds_changed.wait_for(lock, hold_limit, [i] { return !holding[i]; });
    --held[i];
    // Wakes the destructor, which waits until each count in `held` is back to zero.
    holds_changed.notify_all();
}

}  // namespace

DiskHolds::DiskHolds() {
    {
        std::lock_guard lock(holds_mutex);
        // `held` needs no reset, since the destructor of the previous instance returns only once
        // it is all zero.
        holding.fill(false);
        calls.fill(0);
    }
    detail::set_disk_call_hook(&on_call);
}

DiskHolds::~DiskHolds() {
    release();
    detail::set_disk_call_hook(nullptr);
    // A call that was held may still be on its way out of the hook.
    std::unique_lock lock(holds_mutex);
    holds_changed.wait(lock, [] {
        for (const std::size_t n : held)
            if (n != 0) return false;
        return true;
    });
}

void DiskHolds::hold(DiskCall call) {
    std::lock_guard lock(holds_mutex);
    holding[index(call)] = true;
}

bool DiskHolds::wait_for_held(DiskCall call, std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(holds_mutex);
    return holds_changed.wait_for(lock, timeout, [i = index(call), n] { return held[i] >= n; });
}

std::size_t DiskHolds::made(DiskCall call) const {
    std::lock_guard lock(holds_mutex);
    return calls[index(call)];
}

void DiskHolds::release() {
    std::lock_guard lock(holds_mutex);
    holding.fill(false);
    holds_changed.notify_all();
}

}  // namespace halyard::testing

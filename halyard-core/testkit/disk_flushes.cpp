/*
 * Logs the flushes that reach its hook, and can stall them or answer them with a chosen errno. The
 * hook is a free function, so the log, the planned failures and the hold flag are namespace
 * variables under one mutex. A flush is logged first, then waits while a hold is on, and last gets
 * its result.
 */
#include "testkit/disk_flushes.hpp"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "base/detail/disk_flush_hook.hpp"

namespace halyard::testing {

namespace {

std::mutex flushes_mutex;
std::vector<DiskFlush> recorded;
std::map<std::filesystem::path, int> failing;
bool holding = false;
std::size_t held = 0;
std::condition_variable flushes_changed;

// The longest a held flush waits: a test that never releases still ends.
constexpr auto hold_limit = std::chrono::seconds(60);

int record(int fd) {
    DiskFlush flush;
    std::error_code ec;
    // The kernel's link for the descriptor gives the path; through `ec`, a failed read leaves the
    // path empty instead of throwing.
    flush.path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) flush.file_size = static_cast<std::uintmax_t>(st.st_size);
    std::unique_lock lock(flushes_mutex);
    // Logged before the wait, so `seen` also shows flushes that are still held.
    recorded.push_back(flush);
    if (holding) {
        ++held;
        flushes_changed.notify_all();
        flushes_changed.wait_for(lock, hold_limit, [] { return !holding; });
        --held;
    }
    // Looked up after the wait, so a `fail` made during a hold also reaches the flushes already
    // waiting.
    const auto it = failing.find(flush.path);
    return it == failing.end() ? 0 : it->second;
}

}  // namespace

DiskFlushes::DiskFlushes() {
    {
        std::lock_guard lock(flushes_mutex);
        recorded.clear();
        failing.clear();
    }
    detail::set_disk_flush_hook(&record);
}

DiskFlushes::~DiskFlushes() {
    // The constructor does not reset `holding`; this call lets the next instance start without a
    // hold.
    release();
    detail::set_disk_flush_hook(nullptr);
    // A flush that was held may still be on its way out of the hook.
    std::unique_lock lock(flushes_mutex);
    flushes_changed.wait(lock, [] { return held == 0; });
    recorded.clear();
    failing.clear();
}

void DiskFlushes::hold() {
    std::lock_guard lock(flushes_mutex);
    holding = true;
}

bool DiskFlushes::wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(flushes_mutex);
    return flushes_changed.wait_for(lock, timeout, [n] { return held >= n; });
}

void DiskFlushes::release() {
    std::lock_guard lock(flushes_mutex);
    holding = false;
    flushes_changed.notify_all();
}

std::vector<DiskFlush> DiskFlushes::seen() const {
    std::lock_guard lock(flushes_mutex);
    return recorded;
}

void DiskFlushes::fail(const std::filesystem::path& path, int err) {
    std::lock_guard lock(flushes_mutex);
    failing[path] = err;
}

}  // namespace halyard::testing

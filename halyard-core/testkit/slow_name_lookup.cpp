#include "testkit/slow_name_lookup.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/detail/name_lookup_hook.hpp"

namespace halyard::testkit {

namespace {

struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t asked = 0;
    // Each SlowNameLookup is a generation; a lookup waits until its own is released, so
    // one of an earlier generation that has yet to wake is not held by the next.
    std::uint64_t generation = 0;
    std::uint64_t released_through = 0;
};

// Never destroyed: a lookup thread may still be on its way out of take() at exit.
Held& held() {
    static Held* const h = new Held;
    return *h;
}

// On the lookup's thread, where the system's lookup would block it.
std::optional<Result<std::vector<std::string>>> take(const std::string& host) {
    if (host != slow_lookup_host) return std::nullopt;
    Held& h = held();
    std::unique_lock lock(h.mutex);
    ++h.asked;
    const std::uint64_t mine = h.generation;
    h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.released_through >= mine; });
    return std::vector<std::string>{"127.0.0.1"};
}

}  // namespace

SlowNameLookup::SlowNameLookup() {
    Held& h = held();
    {
        std::lock_guard lock(h.mutex);
        h.asked = 0;
        ++h.generation;
    }
    detail::set_name_lookup_hook(&take);
}

SlowNameLookup::~SlowNameLookup() {
    detail::set_name_lookup_hook(nullptr);
    release();
}

std::size_t SlowNameLookup::lookups() const {
    Held& h = held();
    std::lock_guard lock(h.mutex);
    return h.asked;
}

bool SlowNameLookup::wait_for_lookups(std::size_t n, std::chrono::milliseconds timeout) const {
    Held& h = held();
    std::unique_lock lock(h.mutex);
    return h.changed.wait_for(lock, timeout, [&] { return h.asked >= n; });
}

void SlowNameLookup::release() {
    Held& h = held();
    {
        std::lock_guard lock(h.mutex);
        h.released_through = h.generation;
    }
    h.changed.notify_all();
}

}  // namespace halyard::testkit

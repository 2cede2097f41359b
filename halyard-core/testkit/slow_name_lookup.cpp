#include "testkit/slow_name_lookup.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/detail/name_lookup_hook.hpp"

namespace halyard::testkit {

namespace {

std::mutex mutex;
std::condition_variable changed;
std::vector<detail::NameLookupAnswer> held;
std::size_t asked = 0;
bool released = false;

const std::vector<std::string> loopback{"127.0.0.1"};

bool take(const std::string& host, detail::NameLookupAnswer answer) {
    if (host != slow_lookup_host) return false;
    bool now = false;
    {
        std::lock_guard lock(mutex);
        ++asked;
        now = released;
        if (!now) held.push_back(std::move(answer));
    }
    changed.notify_all();
    if (now) answer(loopback);
    return true;
}

}  // namespace

SlowNameLookup::SlowNameLookup() {
    {
        std::lock_guard lock(mutex);
        held.clear();
        asked = 0;
        released = false;
    }
    detail::set_name_lookup_hook(&take);
}

SlowNameLookup::~SlowNameLookup() {
    detail::set_name_lookup_hook(nullptr);
    release();
}

std::size_t SlowNameLookup::lookups() const {
    std::lock_guard lock(mutex);
    return asked;
}

bool SlowNameLookup::wait_for_lookups(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [n] { return asked >= n; });
}

void SlowNameLookup::release() {
    std::vector<detail::NameLookupAnswer> answers;
    {
        std::lock_guard lock(mutex);
        released = true;
        answers.swap(held);
    }
    for (auto& answer : answers) answer(loopback);
}

}  // namespace halyard::testkit

#include "net/detail/name_lookup.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/slow_name_lookup.hpp"

namespace halyard::detail {
namespace {

// What the lookup handed on.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    int answers = 0;

    NameLookup::Deliver deliver() {
        return [this](NameLookupAnswer) {
            {
                std::lock_guard lock(mutex);
                ++answers;
            }
            changed.notify_all();
        };
    }
    bool wait_for_answer() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return answers > 0; });
    }
};

bool left_waiting_becomes(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting_name_lookups() != n) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A lookup counts against the bound exactly while it is left waiting: from an abandon before
// the system's answer until that answer, never while its caller still waits for it, and
// never twice or for good.
TEST(NameLookup, CountsOnlyWhileLeftWaitingForTheSystem) {
    enum class Step { answer, abandon };
    struct Case {
        const char* name;
        Step first;
        std::size_t left_between;  // after the first step
        int delivered;
    };
    const Case cases[] = {
        {"answered, then abandoned", Step::answer, 0, 1},
        {"abandoned, then answered", Step::abandon, 1, 0},
    };
    ASSERT_TRUE(left_waiting_becomes(0));  // none left from earlier tests
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SlowNameLookup held;
        Delivered delivered;
        auto lookup = NameLookup::start(testkit::slow_lookup_host, 443, delivered.deliver());
        ASSERT_TRUE(lookup) << lookup.error().full();
        ASSERT_TRUE(held.wait_for_lookups(1));
        EXPECT_EQ(waiting_name_lookups(), 0u);  // its caller still waits for it
        if (c.first == Step::answer) {
            held.release();
            ASSERT_TRUE(delivered.wait_for_answer());
            lookup->abandon();
        } else {
            lookup->abandon();
        }
        EXPECT_EQ(waiting_name_lookups(), c.left_between);
        lookup->abandon();  // a second abandon changes nothing
        EXPECT_EQ(waiting_name_lookups(), c.left_between);
        held.release();
        EXPECT_TRUE(left_waiting_becomes(0));
        std::lock_guard lock(delivered.mutex);
        EXPECT_EQ(delivered.answers, c.delivered);
    }
}

}  // namespace
}  // namespace halyard::detail

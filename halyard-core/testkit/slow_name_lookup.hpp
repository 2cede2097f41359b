#pragma once
// A host name whose lookup the test holds: while a SlowNameLookup lives, the lookup of
// `slow_lookup_host` blocks its lookup thread until release(), where the system's lookup
// would block it, as a resolver that takes seconds does. Like the system's lookup, the
// wait ignores the connect's cancellation and its time-out: the answer, 127.0.0.1, comes
// at release() all the same. Other names go to the system's lookup as usual.
//
//     SlowNameLookup lookup;
//     ... connect to fmt::format("ws://{}:{}/", slow_lookup_host, service.port()) ...
//     lookup.wait_for_lookups(1);
//     ... cancel the connect, check it has ended ...
//     lookup.release();             // now the answer comes
//
// Threading: any thread. One at a time in a process.

#include <chrono>
#include <cstddef>

namespace halyard::testkit {

inline constexpr const char* slow_lookup_host = "slow-lookup.test";

class SlowNameLookup {
public:
    SlowNameLookup();
    // Answers the lookups still held.
    ~SlowNameLookup();
    SlowNameLookup(const SlowNameLookup&) = delete;
    SlowNameLookup& operator=(const SlowNameLookup&) = delete;

    // Lookups of the host asked for so far.
    std::size_t lookups() const;
    bool wait_for_lookups(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Answers every held lookup now, and each later one at once.
    void release();
};

}  // namespace halyard::testkit

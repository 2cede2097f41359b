#pragma once
// Failed accepts on demand, for the tests of the accept loop: while an `AcceptFaults`
// lives, every accept loop in the process asks its source before each accept; an errno
// the source returns is handled as if accept had failed with it, 0 lets the accept go
// ahead. One at a time.
//
// Threading: the source is called on the accept loops' threads, never two calls at once.

#include <functional>

namespace halyard::testing {

class AcceptFaults {
public:
    explicit AcceptFaults(std::function<int()> source);
    ~AcceptFaults();
    AcceptFaults(const AcceptFaults&) = delete;
    AcceptFaults& operator=(const AcceptFaults&) = delete;
};

}  // namespace halyard::testing

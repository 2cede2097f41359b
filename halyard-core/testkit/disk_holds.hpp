#pragma once
// Holds of the program's own disk calls, for the tests that show nothing else waits on a
// disk that has stopped answering: while a `DiskHolds` lives, every call of a kind given to
// `hold` waits until `release` (at most a minute, so that a broken test ends). The calls
// are those of base/detail/disk_call_hook.hpp: the translation log's folder creation, the
// status record's reads, the speech segments' files, the audio layer's set-up and the
// look-up of the folder dialog's starting folder; flushes are held by `DiskFlushes`. One at
// a time.
//
// Threading: any thread may make the calls while it lives; the methods may be called
// meanwhile.

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "base/detail/disk_call_hook.hpp"

namespace halyard::testing {

using detail::DiskCall;

class DiskHolds {
public:
    DiskHolds();
    ~DiskHolds();
    DiskHolds(const DiskHolds&) = delete;
    DiskHolds& operator=(const DiskHolds&) = delete;

    // From now on every call of this kind waits in the hook until `release`.
    void hold(DiskCall call);
    // True once `n` calls of this kind wait at once.
    bool wait_for_held(DiskCall call, std::size_t n = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Calls of this kind made so far, held or not.
    std::size_t made(DiskCall call) const;
    // Lets every held call go on, and holds no more.
    void release();
};

}  // namespace halyard::testing

#pragma once
// What the program flushes to disk, for the tests of durable writes: while a
// `DiskFlushes` lives, every flush of file_util.hpp is recorded (the path of the file or
// folder and, for a file, its size at that moment), and a flush of a path given to
// `fail` fails with that errno instead. Between `hold` and `release` every flush waits, as
// on a disk that has stopped answering (at most a minute, so that a broken test ends).
// One at a time.
//
// Threading: any thread may flush while it lives; `seen` and `fail` may be called meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

namespace halyard::testing {

struct DiskFlush {
    std::filesystem::path path;
    std::optional<std::uintmax_t> file_size;  // none for a folder

    bool operator==(const DiskFlush&) const = default;
};

// For test failure messages.
inline void PrintTo(const DiskFlush& flush, std::ostream* out) {
    *out << flush.path;
    if (flush.file_size) *out << " (" << *flush.file_size << " bytes)";
}

class DiskFlushes {
public:
    DiskFlushes();
    ~DiskFlushes();
    DiskFlushes(const DiskFlushes&) = delete;
    DiskFlushes& operator=(const DiskFlushes&) = delete;

    // In the order they were made, failed ones included.
    std::vector<DiskFlush> seen() const;
    // From now on a flush of `path` fails with `err`.
    void fail(const std::filesystem::path& path, int err);
    // From now on every flush waits in the hook until `release` (or the destructor).
    void hold();
    // True once `n` flushes wait at once.
    bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void release();
};

}  // namespace halyard::testing

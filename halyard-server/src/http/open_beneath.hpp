#pragma once
// Opening a file below a folder so that no symbolic link, however it got there and
// whenever it was swapped in, can lead the open outside that folder: the folder's
// descriptor is the root of the lookup and no link on the way is followed. Where the
// kernel has it (Linux 5.6 and later, when no sandbox hides it) this is one `openat2`
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; elsewhere a walk from descriptor to
// descriptor, one name at a time, each opened with O_NOFOLLOW.
//
// Thread-safe; the only shared state is the remembered "the kernel lacks openat2".
//
//   UniqueFd folder = ...;  // the mount folder, opened by its configured path
//   auto file = open_beneath(folder.get(), {"sub", "index.html"});
//   if (file) read_descriptor_bytes(file->get());

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace halyard {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

enum class BeneathLookup {
    best,           // the kernel's own lookup when it has one, else the walk
    by_descriptor,  // always the walk (what older kernels get)
};

// Opens the folder itself, by its path; links in that path are followed (it is the
// program's own configuration, not a request).
Result<UniqueFd> open_folder(const std::string& path);

// Opens `names` (each one path segment: not empty, not "." or "..", no "/") below the
// folder open as `folder_fd`, read-only and non-blocking (a FIFO never holds the open).
// An empty list opens the folder itself again. Any symbolic link on the way, the last
// name included, fails the open with the system's error.
Result<UniqueFd> open_beneath(int folder_fd, std::span<const std::string_view> names,
                              BeneathLookup lookup = BeneathLookup::best);

}  // namespace halyard

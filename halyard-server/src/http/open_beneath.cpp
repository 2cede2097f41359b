#include "http/open_beneath.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/file_util.hpp"

namespace halyard {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

constexpr int file_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Set once the kernel (or a sandbox in front of it) has refused the call itself.
std::atomic<bool> kernel_lacks_openat2{false};

int open_retrying(int dir, const char* name, int flags) {
    int fd;
    do fd = ::openat(dir, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// One name at a time: each step opens a single component relative to the folder that
// the previous step opened, so no ".." and no link can take the walk outside.
Result<UniqueFd> walk(int folder_fd, std::span<const std::string_view> names) {
    if (names.empty()) {
        const int fd = open_retrying(folder_fd, ".", file_flags | O_DIRECTORY);
        if (fd < 0) return fail(os_error_text(errno));
        return UniqueFd(fd);
    }
    UniqueFd current;
    int dir = folder_fd;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        const bool last = i + 1 == names.size();
        const int flags = last ? file_flags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int fd = open_retrying(dir, name.c_str(), flags);
        if (fd < 0) return fail(os_error_text(errno));
        current = UniqueFd(fd);
        dir = current.get();
    }
    return current;
}

}  // namespace

Result<UniqueFd> open_folder(const std::string& path) {
    const int fd = open_retrying(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(int folder_fd, std::span<const std::string_view> names, BeneathLookup lookup) {
    for (const auto name : names) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
            name.find('\0') != std::string_view::npos)
            return fail(os_error_text(EINVAL));
    }
    if (lookup == BeneathLookup::by_descriptor || names.empty() || kernel_lacks_openat2.load()) {
        return walk(folder_fd, names);
    }
    std::string relative;
    for (const auto name : names) {
        if (!relative.empty()) relative += '/';
        relative += name;
    }
    open_how how{};
    how.flags = file_flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, folder_fd, relative.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Older kernels lack the call; some sandboxes refuse unknown calls with EPERM.
    if (errno == ENOSYS || errno == EPERM) {
        kernel_lacks_openat2.store(true);
        return walk(folder_fd, names);
    }
    // EAGAIN: the lookup raced a rename elsewhere on the system; the walk has no such limit.
    if (errno == EAGAIN) return walk(folder_fd, names);
    return fail(os_error_text(static_cast<int>(errno)));
}

}  // namespace halyard

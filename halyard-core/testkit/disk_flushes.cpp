#include "testkit/disk_flushes.hpp"

#include <sys/stat.h>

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

int record(int fd) {
    DiskFlush flush;
    std::error_code ec;
    flush.path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) flush.file_size = static_cast<std::uintmax_t>(st.st_size);
    std::lock_guard lock(flushes_mutex);
    recorded.push_back(flush);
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
    detail::set_disk_flush_hook(nullptr);
    std::lock_guard lock(flushes_mutex);
    recorded.clear();
    failing.clear();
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

/*
 * Reads, flushes and replaces files through POSIX descriptors, turning errno values into failed
 * results by way of os_error_text. A replacement is written to a temporary file beside the target,
 * flushed, then renamed over it, so whoever opens the path finds either the old contents or the
 * new ones whole. The two hooks are the only state shared between calls; they are atomic because
 * they are set and read on different threads.
 */
#include "base/file_util.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/detail/disk_call_hook.hpp"
#include "base/detail/disk_flush_hook.hpp"
#include "base/text.hpp"

namespace halyard {

namespace {

std::atomic<detail::DiskFlushHook> disk_flush_hook{nullptr};
std::atomic<detail::DiskCallHook> disk_call_hook{nullptr};

}  // namespace

void detail::set_disk_flush_hook(DiskFlushHook hook) { disk_flush_hook.store(hook); }
void detail::set_disk_call_hook(DiskCallHook hook) { disk_call_hook.store(hook); }

void detail::before_disk_call(DiskCall call, const std::filesystem::path& path) {
    // One load into a local: a hook removed between the test and the call cannot turn into a null
    // call.
    if (const DiskCallHook hook = disk_call_hook.load()) hook(call, path);
}

Status flush_to_disk(int fd) {
    if (const detail::DiskFlushHook hook = disk_flush_hook.load()) {
        if (const int err = hook(fd); err != 0) return fail(os_error_text(err));
    }
    // EINVAL means the descriptor's file does not support syncing, which counts as success here.
    if (::fsync(fd) != 0 && errno != EINVAL) return fail(os_error_text(errno));
    return {};
}

Status flush_folder_to_disk(const std::filesystem::path& folder) {
    // An empty folder, as the parent of a bare file name is, stands for the current one.
    // O_DIRECTORY makes the open fail on anything but a folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    auto flushed = flush_to_disk(fd);
    ::close(fd);
    return flushed;
}

// Works on the text alone, without touching the disk: "/a/b/" and "a/b/." both give "b". "/" and
// "." give nothing, and neither does "a/..", whose last part names no entry.
std::optional<std::filesystem::path> last_path_component(const std::filesystem::path& path) {
    std::optional<std::filesystem::path> last;
    for (const auto& part : path.relative_path()) {
        // A trailing separator shows up as an empty element.
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

Result<std::string> read_descriptor_bytes(int fd) {
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Stops at max_bytes without an error, so a longer file comes back cut: with a limit of 20000 the
// reads ask for 16384 and then 3616 bytes.
Result<std::string> read_regular_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    std::string out;
    char buf[16384];
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(os_error_text(err));
        }
        out.append(buf, static_cast<std::size_t>(n));
        // A regular file returns less than asked for only at its end, so this saves a last empty
        // read. On a pipe a short read would not mean the end; read_descriptor_bytes waits for a
        // zero read instead.
        if (static_cast<std::size_t>(n) < want) break;
    }
    ::close(fd);
    return out;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    auto out = read_descriptor_bytes(fd);
    ::close(fd);
    return out;
}

Status write_file_atomic(const std::filesystem::path& link_or_path, std::string_view contents,
                         std::optional<unsigned> mode) {
    // A symbolic link stays in place; the file it points to is replaced. A link whose file
    // is missing (a dotfiles folder not there yet, say) is refused: writing a regular file
    // in the link's place would part the settings from where their owner keeps them.
    std::filesystem::path path = link_or_path;
    std::error_code ec;
    if (std::filesystem::is_symlink(link_or_path, ec)) {
        const auto target = std::filesystem::status(link_or_path, ec);
        if (target.type() == std::filesystem::file_type::not_found)
            return fail("{} is a symbolic link to {}, which does not exist; the link was left unchanged",
                        path_to_utf8_lossy(link_or_path),
                        path_to_utf8_lossy(std::filesystem::read_symlink(link_or_path, ec)));
        if (ec) return fail("{}: {}", path_to_utf8_lossy(link_or_path), os_error_text(ec.value()));
        // Renaming onto the link itself would replace the link, so the path is resolved to the
        // file behind it first.
        path = std::filesystem::weakly_canonical(link_or_path, ec);
        if (ec) return fail("{}: {}", path_to_utf8_lossy(link_or_path), os_error_text(ec.value()));
    }
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary file shares the target's folder because rename cannot cross file systems.
    // mkstemp writes the chosen name over the X's in tmpl, which later steps use.
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(os_error_text(errno));
    // Takes the error by value, since close and unlink may overwrite errno.
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(os_error_text(err));
    };

    // An explicit mode wins, then the mode of the file being replaced, then 0644 less the umask.
    mode_t perm = 0;
    if (mode) {
        perm = static_cast<mode_t>(*mode);
    } else {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            perm = st.st_mode & 07777;
        } else {
            // The umask can only be read by setting it, so it is put back at once. A mask of 027
            // gives 0640.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            perm = 0644 & ~mask;
        }
    }
    if (::fchmod(fd, perm) != 0) return abandon(errno);

    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushing must come before the rename; otherwise a crash could leave the target's name on a
    // file whose contents never reached the disk.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail(os_error_text(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail(os_error_text(err));
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    (void)flush_folder_to_disk(dir);
    return {};
}

}  // namespace halyard

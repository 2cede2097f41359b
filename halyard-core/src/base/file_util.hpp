#pragma once
// Whole-file reading, crash-safe replacement of small files, flushing to disk, and the
// name a path ends in.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halyard {

// The file's bytes; a folder or an unreadable file is an error with the system's message.
Result<std::string> read_file_bytes(const std::filesystem::path& path);
// The same in as few reads as can be, for a file read on every request: a read that comes
// back short is taken as the end, as it is for a regular file (a pipe or a device named
// here may be cut short). Never more than `max_bytes`: a longer file gives its first
// `max_bytes`.
Result<std::string> read_regular_file_bytes(const std::filesystem::path& path,
                                            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// The remaining bytes of an open descriptor, read to its end; the descriptor stays open.
Result<std::string> read_descriptor_bytes(int fd);

// Writes `contents` to a temporary file in the same folder, flushes it to disk and renames
// it over `path`, so a crash leaves either the old or the new file, never a truncated one.
// `mode` is the permission of the new file (POSIX); without it an existing file keeps its
// permissions and a new file gets 0644 less the umask. A symbolic link stays: the file it
// points to is replaced, and a link to a missing file is an error that writes nothing.
Status write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                         std::optional<unsigned> mode = std::nullopt);

// Flushes what has been written through the open descriptor to the disk (fsync), so that
// it lasts a power cut. A file system that cannot flush this kind of file (EINVAL) has
// nothing more to do.
Status flush_to_disk(int fd);
// The same for the folder's own entries: a file created in it, or renamed into it, lasts
// a power cut under its name only once its folder has been flushed too.
Status flush_folder_to_disk(const std::filesystem::path& folder);

// The last component of the path, trailing separators and "." components not counting:
// "test-audio/" gives "test-audio", "x/." gives "x". None when the path ends in ".." or
// has no component beyond its root ("/", "", ".").
std::optional<std::filesystem::path> last_path_component(const std::filesystem::path& path);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace halyard

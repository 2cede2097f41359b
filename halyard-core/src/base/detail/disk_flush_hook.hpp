#pragma once
// A seam for the tests of what is flushed to disk, set only by test support
// (testkit/disk_flushes.hpp), never by the program: while a hook is set, every flush of
// file_util.hpp asks it first with the descriptor about to be flushed, and an errno it
// returns is handled as if the flush had failed with it (0 lets the flush go ahead).
//
// Threading: set from any thread; the flushes read it on theirs.

namespace halyard::detail {

using DiskFlushHook = int (*)(int fd);

// nullptr removes the hook.
void set_disk_flush_hook(DiskFlushHook hook);

}  // namespace halyard::detail

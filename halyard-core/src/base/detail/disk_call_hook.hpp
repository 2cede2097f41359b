#pragma once
// A seam for the tests of work that waits on a disk, set only by test support
// (testkit/disk_holds.hpp), never by the program: while a hook is set, each call named
// below tells it first what it is about to touch, and goes ahead once the hook returns.
// So a test can hold one kind of call, as a disk that has stopped answering would, and
// see that nothing else waits for it.
//
// Threading: set from any thread; the calls read it on theirs.

#include <filesystem>

namespace halyard::detail {

enum class DiskCall {
    create_folder,            // the translation log's folder, made at a session's start
    read_glossary,            // the local glossary file
    check_recognition_files,  // the recognition model and program, looked for on disk
    list_test_audio,          // the test-audio folder
    write_segment,            // a speech segment's WAV file for the recognition server
    set_up_audio_layer,       // the audio layer's set-up, which reads the sound system's configuration files
    check_dialog_folder,      // the folder dialog's starting folder, looked up before it opens
};

using DiskCallHook = void (*)(DiskCall call, const std::filesystem::path& path);

// nullptr removes the hook.
void set_disk_call_hook(DiskCallHook hook);
// Called by the program right before each such call.
void before_disk_call(DiskCall call, const std::filesystem::path& path);

}  // namespace halyard::detail

#pragma once
// A project folder as the status record reads it: a local glossary of
// 20 entries and a test-audio folder with a few files. Shared by the benchmarks of the
// status record.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace halyard::bench {

// A file or folder of this process's own, removed when the process ends so that runs
// leave nothing behind in the temporary folder.
struct RemovedAtExit {
    std::filesystem::path path;
    ~RemovedAtExit() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline std::filesystem::path status_project() {
    namespace fs = std::filesystem;
    static const RemovedAtExit root{[] {
        const fs::path dir = fs::temp_directory_path() / ("halyard-status-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "test-audio");
        std::ofstream glossary(dir / "config" / "glossary.tsv");
        glossary << "# source term\ttarget term\n";
        for (int i = 0; i < 20; ++i) glossary << "termin " << i << "\tterm " << i << "\n";
        for (const char* name : {"talk.wav", "intro.mp3", "panel.flac", "notes.txt"})
            std::ofstream(dir / "test-audio" / name) << "x";
        return dir;
    }()};
    return root.path;
}

}  // namespace halyard::bench

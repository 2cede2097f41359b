#pragma once
// The built headless program run as its own process, for the end-to-end tests of what the
// program does as a whole (its signals, its output, its exit status): it serves a project
// folder on a port of its own with the per-user settings in a folder of the test's, and
// its output (standard output and error together) goes to a file, or to a pipe that the
// test reads until it closes it (as a `| tee` that ends) and may stop reading for a while
// (as a paused terminal). A program still running at the end is killed.
//
//     HeadlessProgram program({.project = root, .config_dir = root / "config-home"});
//     program.send_signal(SIGTERM);
//     auto status = program.wait_for_end();
//
// Threading: one test thread; the pipe is read on a thread of its own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace halyard::testkit {

// Where the program's output goes.
enum class HeadlessOutput { file, pipe };

struct HeadlessLaunch {
    std::filesystem::path project;
    // HALYARD_CONFIG_DIR of the program (the rest of the environment is the test's).
    std::filesystem::path config_dir;
    // 0: a port that was free a moment ago.
    std::uint16_t port = 0;
    HeadlessOutput output = HeadlessOutput::file;
};

// A port that was free a moment ago (the system's choice for port 0).
std::uint16_t free_port();

class HeadlessProgram {
public:
    explicit HeadlessProgram(HeadlessLaunch launch);
    ~HeadlessProgram();
    HeadlessProgram(const HeadlessProgram&) = delete;
    HeadlessProgram& operator=(const HeadlessProgram&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view target) const;
    // What the program has written so far; of a pipe, what came before it was closed.
    std::string output() const;
    // Closes the test's end of the output pipe: from now on every write of the program's
    // to its output fails.
    void close_output();
    // Stops reading the output pipe until `resume_output`: once the pipe is full, every
    // write of the program's to its output waits.
    void pause_output() { paused_ = true; }
    void resume_output() { paused_ = false; }
    void send_signal(int signal_number) const;
    // The wait status once the program has ended, or none within the limit.
    std::optional<int> wait_for_end(std::chrono::seconds limit = std::chrono::seconds(30));

private:
    // Takes what the program writes, so that its pipe never fills, until asked to stop.
    void read_pipe(const std::stop_token& stop);

    pid_t pid_ = -1;
    std::uint16_t port_;
    HeadlessOutput output_mode_;
    std::filesystem::path output_;
    bool ended_ = false;
    int pipe_read_end_ = -1;
    std::atomic<bool> paused_{false};
    mutable std::mutex piped_mutex_;
    std::string piped_;
    std::jthread reader_;
};

}  // namespace halyard::testkit

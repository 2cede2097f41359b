/*
 * Pipes a text into a child program and turns what happens into a Status. `copy_text` makes one
 * pipe for the child's input and one for its error output, starts the child, closes its own copies
 * of the child's ends, and then serves both pipes from one poll loop until both are closed. Only
 * then does it wait for the exit status. A failed write is reported in preference to that status.
 */
#include "clipboard.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

extern char** environ;

namespace halyard::desktop {

// `copy_text` passes WEXITSTATUS, which lies between 0 and 255, so its own messages show the
// decimal form.
std::string exit_status_text(std::uint32_t code) {
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

std::string clipboard_failure_message(std::string_view program, std::string_view status_text,
                                      std::string_view error_output) {
    // Repaired before trimming, so the message is valid UTF-8 whatever bytes the tool wrote.
    const std::string cleaned = to_valid_utf8(error_output);
    const std::string_view detail = trim(cleaned);
    if (detail.empty()) return fmt::format("{} exited with {}", program, status_text);
    return fmt::format("{} exited with {}: {}", program, status_text, detail);
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Owns one descriptor, so every early return closes what was opened. -1 means closed; the poll
// loop reads that as its state, and a second `reset` does nothing.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Blocks SIGPIPE on this thread while writing to a child that may have gone away, so a
// write to a closed pipe fails with EPIPE instead of ending the process.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    // A failed write leaves SIGPIPE pending on this thread, and restoring the mask would deliver
    // it. The zero timeout takes pending signals without waiting and ends the loop when there are
    // none.
    ~SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

}  // namespace

Status ClipboardTool::copy_text(const std::string& text) {
    int in_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the parent's ends out of the child; the copies made by dup2 stay open. A
    // child holding the write end of its own input would never see that input end.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
    Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
    Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);

    std::vector<char*> argv;
    argv.push_back(program_.data());
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    if (spawned != 0) return fail(os_error(spawned));
    // With `err_write` still open here, the error output would never reach its end; with `in_read`
    // open, a write to a tool that has gone would not fail with EPIPE.
    in_read.reset();
    err_write.reset();

    // Write the text and read the error output together, so that a tool that writes much
    // to its error output while we still write cannot stall both sides.
    std::string error_output;
    Status written;
    {
        // Entered after the spawn, because a child inherits the signal mask and would otherwise
        // start with SIGPIPE blocked.
        SigpipeGuard guard;
        ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
        std::size_t offset = 0;
        if (text.empty()) in_write.reset();
        char buffer[4096];
        // Once the text is written, the loop goes on until the error output ends, which needs
        // every process holding it, including the tool's own children, to close it.
        while (in_write.fd >= 0 || err_read.fd >= 0) {
            pollfd fds[2];
            int n = 0;
            int in_slot = -1, err_slot = -1;
            if (in_write.fd >= 0) {
                fds[n] = {in_write.fd, POLLOUT, 0};
                in_slot = n++;
            }
            if (err_read.fd >= 0) {
                fds[n] = {err_read.fd, POLLIN, 0};
                err_slot = n++;
            }
            if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
                if (errno == EINTR) continue;
                written = fail(os_error(errno));
                break;
            }
            // Any event counts, not just POLLOUT: when the reader has gone, poll reports an error
            // and the write then yields EPIPE.
            if (in_slot >= 0 && fds[in_slot].revents) {
                const ssize_t w = ::write(in_write.fd, text.data() + offset, text.size() - offset);
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    written = fail(os_error(errno));
                    break;
                }
                // The pipe may take only part of the text, so the next write resumes at `offset`;
                // EAGAIN and EINTR leave it unchanged for another round.
                if (w > 0) offset += static_cast<std::size_t>(w);
                if (offset == text.size()) in_write.reset();
            }
            if (err_slot >= 0 && fds[err_slot].revents) {
                const ssize_t r = ::read(err_read.fd, buffer, sizeof buffer);
                if (r > 0) {
                    error_output.append(buffer, static_cast<std::size_t>(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // A read error merely ends the collecting of error output; the copy itself can
                    // still succeed.
                    err_read.reset();
                }
            }
        }
    }
    in_write.reset();
    if (!written) {
        // The tool is not waited for after a failed write; reap it without blocking.
        err_read.reset();
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return written;
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error(errno));
    }
    // Error output from a tool that exits with 0 is dropped.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    const std::string status_text = WIFEXITED(status)
                                        ? exit_status_text(static_cast<std::uint32_t>(WEXITSTATUS(status)))
                                        : fmt::format("signal: {}", WTERMSIG(status));
    return fail(clipboard_failure_message(program_, status_text, error_output));
}

}  // namespace halyard::desktop

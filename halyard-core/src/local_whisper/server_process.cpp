/*
 * Prepares file actions, signal attributes and an argument array for one posix_spawn call, then
 * passes the child's pid to a detached thread that reaps it. The posix_spawn family returns error
 * numbers instead of setting errno, so each step runs only while err is 0 and the first failure
 * becomes the result. Once the spawn succeeds, the pid is returned without waiting for the child.
 */
#include "local_whisper/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file_util.hpp"

extern char** environ;

namespace halyard {

namespace {

// Each flag is set only after its init succeeds, so an early return destroys exactly what was
// initialised.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<pid_t> spawn_detached_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    SpawnSetup s;
    if (int err = posix_spawn_file_actions_init(&s.actions); err != 0) return fail(os_error_text(err));
    s.actions_ok = true;
    if (int err = posix_spawnattr_init(&s.attr); err != 0) return fail(os_error_text(err));
    s.attr_ok = true;

    int err = posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Every descriptor above the standard three is closed in the child, whatever its
    // close-on-exec flag: sockets and log files of ours must not live on in the server.
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
    if (err != 0) return fail(os_error_text(err));

    // A child inherits the caller's signal mask, and ignored signals stay ignored across exec. The
    // empty mask and the default actions keep SIGTERM, for example, able to end the server.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    err = posix_spawnattr_setsigmask(&s.attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&s.attr, &defaults);
    if (err == 0)
        err = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    if (err != 0) return fail(os_error_text(err));

    std::vector<std::string> argv_text;
    argv_text.reserve(arguments.size() + 1);
    argv_text.push_back(executable.string());
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete, since a later reallocation could leave
    // them dangling. Two arguments give three strings and four pointers, the last null.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    err = posix_spawn(&pid, executable.c_str(), &s.actions, &s.attr, argv.data(), environ);
    if (err != 0) return fail(os_error_text(err));

    // The pid is captured by value because this function returns first. Only an interrupted wait
    // is retried.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace halyard

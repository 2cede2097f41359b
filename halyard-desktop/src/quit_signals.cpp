#include "desktop/quit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/program_quit.hpp"

namespace halyard::desktop {

namespace {

// The pipe's writing end, for the handler; -1 while no QuitSignals is installed.
volatile std::sig_atomic_t signal_pipe = -1;

extern "C" void on_quit_signal(int signal_number) {
    const int saved_errno = errno;
    const int fd = signal_pipe;
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal_number);
        // A full pipe already holds a signal that has not been read: nothing is lost.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

}  // namespace

Result<std::unique_ptr<QuitSignals>> QuitSignals::install() {
    std::unique_ptr<QuitSignals> installed(new QuitSignals());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("signal pipe: {}", std::strerror(errno));
    installed->read_end_ = fds[0];
    installed->write_end_ = fds[1];
    signal_pipe = installed->write_end_;

    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < caught.size(); ++i) {
        if (caught[i] == SIGHUP && ProgramQuit::hangup_ignored()) continue;
        if (::sigaction(caught[i], &action, &installed->earlier_[i]) != 0)
            return fail("installing the signal handlers: {}", std::strerror(errno));
        installed->installed_[i] = true;
    }
    return installed;
}

void QuitSignals::deliver_to(std::function<void(int signal_number)> on_signal) {
    on_signal_ = std::move(on_signal);
    // A pipe that holds signals already reads as ready on the event loop's first look.
    notifier_ = std::make_unique<QSocketNotifier>(read_end_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { read_pipe(); });
}

QuitSignals::~QuitSignals() {
    for (std::size_t i = 0; i < caught.size(); ++i)
        if (installed_[i]) ::sigaction(caught[i], &earlier_[i], nullptr);
    signal_pipe = -1;
    notifier_.reset();
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
}

void QuitSignals::read_pipe() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(read_end_, bytes, sizeof bytes);
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) on_signal_(bytes[i]);
    }
}

}  // namespace halyard::desktop

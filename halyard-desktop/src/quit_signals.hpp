#pragma once
// SIGTERM, SIGINT and SIGHUP as events of the GUI thread. The signal handler only writes
// the signal's number into a pipe, which is all a handler may safely do; a socket notifier
// on the GUI thread reads the pipe and calls the program's handler there. The handlers are
// installed before the application object exists, so that a signal during the slow start
// of the window system is kept for the event loop rather than ending the program.

#include <array>
#include <csignal>
#include <functional>
#include <memory>

#include <QSocketNotifier>

#include "base/error.hpp"

namespace halyard::desktop {

class QuitSignals {
public:
    // Catches the signals from now on (SIGHUP only when it is not ignored: started under
    // nohup, the program keeps ignoring it); any thread, one at a time in a process. Needs
    // no application object: main calls it before anything slow.
    static Result<std::unique_ptr<QuitSignals>> install();
    // GUI thread, once the application object exists, once: `on_signal` runs on the GUI
    // thread with each signal's number, those caught since install() included.
    void deliver_to(std::function<void(int signal_number)> on_signal);
    // Puts the earlier handlers back.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    static constexpr std::array<int, 3> caught{SIGTERM, SIGINT, SIGHUP};

private:
    QuitSignals() = default;
    void read_pipe();

    int read_end_ = -1;
    int write_end_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(int)> on_signal_;
    std::array<struct sigaction, caught.size()> earlier_{};
    std::array<bool, caught.size()> installed_{};
};

}  // namespace halyard::desktop

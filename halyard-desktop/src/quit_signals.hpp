#pragma once
// SIGTERM and SIGINT as events of the GUI thread. The signal handler only writes the
// signal's number into a pipe, which is all a handler may safely do; a socket notifier on
// the GUI thread reads the pipe and calls the program's handler there.

#include <csignal>
#include <functional>
#include <memory>

#include <QSocketNotifier>

#include "base/error.hpp"

namespace halyard::desktop {

class QuitSignals {
public:
    // GUI thread, once the application object exists; one at a time in a process.
    // `on_signal` runs on the GUI thread with the signal's number.
    static Result<std::unique_ptr<QuitSignals>> install(std::function<void(int signal_number)> on_signal);
    // Puts the earlier handlers back.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    QuitSignals() = default;
    void read_pipe();

    int read_end_ = -1;
    int write_end_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(int)> on_signal_;
    struct sigaction earlier_term_ {};
    struct sigaction earlier_int_ {};
};

}  // namespace halyard::desktop

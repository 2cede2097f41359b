#pragma once
// Ending the program without losing the session: the first request to quit runs the
// session's stop operation (the wait for the session task, the abort, and the translation
// log that the stop writes) and only then lets the program end; a request made while that
// stop runs ends the program at once, unless it is a hangup. From the first request on, a
// session start is refused ("the program is ending"); a log that could not be written, and
// one that an end at once leaves unwritten, are told in the program's own log (target
// halyard_server), since the error list ends with the program.
// Both programs ask through one `ProgramQuit`: the desktop for its menu's Quit, its last
// window and its signals, the headless server for its signals.
//
// Threading: every call may come from any thread; the stop runs on the runtime's executor.

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "app/serve.hpp"

namespace halyard {

class ProgramQuit : public std::enable_shared_from_this<ProgramQuit> {
public:
    static std::shared_ptr<ProgramQuit> create() { return std::shared_ptr<ProgramQuit>(new ProgramQuit()); }

    // Wraps the runtime factory of `serve`, so that the runtime it makes is the one stopped.
    RuntimeFactory keep_runtime(RuntimeFactory make);

    // Who asks. The operator (the menu's Quit, the last window, SIGTERM, SIGINT) asks
    // again to end at once. A terminal that closes hangs up more than once (its shell
    // passes the hangup on, and the system sends its own once the shell has gone), so a
    // hangup never hurries a stop under way.
    enum class Asker { operator_request, hangup };
    // SIGHUP is a hangup; every other quit signal the operator's request.
    static Asker asker_of_signal(int signal_number);
    // Whoever started the program had it ignore SIGHUP (nohup): it goes on ignoring it,
    // as they asked, and only the other quit signals are caught.
    static bool hangup_ignored();

    enum class Step {
        stopping,          // the stop runs; `then` follows once it has finished
        already_stopping,  // a hangup while the stop runs: the first request's `then` follows
        end_now,           // the operator asked again: end without waiting
    };
    // The first request starts the stop and calls `then` once it has finished, on the
    // runtime's executor (at once, on this thread, when no runtime has been made yet);
    // every later request drops its `then` and answers `end_now` (a hangup:
    // `already_stopping`).
    Step request(std::function<void()> then, Asker asker = Asker::operator_request);

private:
    ProgramQuit() = default;

    std::mutex mutex_;
    std::shared_ptr<SessionRuntime> runtime_;
    bool requested_ = false;
    bool stop_finished_ = false;
};

// The quit signals of a program without a window system of its own: SIGTERM and SIGINT,
// and SIGHUP unless it is ignored (`hangup_ignored`), caught on `executor` for as long as
// this lives, each handed to `quit`. `end_program` ends the program: once the stop has
// finished, or at once when the operator asks again. Only a free I/O thread of the executor
// takes a signal in, so nothing the program does there may wait for a disk.
class QuitSignals {
public:
    QuitSignals(boost::asio::any_io_executor executor, std::shared_ptr<ProgramQuit> quit,
                std::function<void()> end_program);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    struct Watch;
    std::shared_ptr<Watch> watch_;
};

}  // namespace halyard

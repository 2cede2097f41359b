#pragma once
// Ending the program without losing the session: the first request to quit runs the
// session's stop operation (the wait for the session task, the abort, and the translation
// log that the stop writes) and only then lets the program end; a request made while that
// stop runs ends the program at once. From the first request on, a session start is refused
// ("the program is ending"), and a log that could not be written is told in the program's
// own log (target halyard_server, level error), since the error list ends with the program. Both programs ask through one `ProgramQuit`: the
// desktop for its menu's Quit, its last window and its signals, the headless server for
// its signals.
//
// Threading: every call may come from any thread; the stop runs on the runtime's executor.

#include <functional>
#include <memory>
#include <mutex>

#include "app/serve.hpp"

namespace halyard {

class ProgramQuit : public std::enable_shared_from_this<ProgramQuit> {
public:
    static std::shared_ptr<ProgramQuit> create() { return std::shared_ptr<ProgramQuit>(new ProgramQuit()); }

    // Wraps the runtime factory of `serve`, so that the runtime it makes is the one stopped.
    RuntimeFactory keep_runtime(RuntimeFactory make);

    enum class Step {
        stopping,  // the stop runs; `then` follows once it has finished
        end_now,   // a quit was asked for already: end without waiting
    };
    // The first request starts the stop and calls `then` once it has finished, on the
    // runtime's executor (at once, on this thread, when no runtime has been made yet);
    // every later request answers `end_now` and drops its `then`.
    Step request(std::function<void()> then);

private:
    ProgramQuit() = default;

    std::mutex mutex_;
    std::shared_ptr<SessionRuntime> runtime_;
    bool requested_ = false;
};

}  // namespace halyard

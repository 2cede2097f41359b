/*
 * Turns requests to end the program, from a caller or a caught signal, into one stop of the
 * session followed by the caller's follow-up. The runtime is picked up as the wrapped factory
 * makes it, so that factory has to be the one in use for a request to find a session to stop.
 * `request` decides under the mutex from two flags, then logs, calls back and spawns with the
 * mutex released. The signal watch feeds the same `request` and ends the program itself only when
 * told `end_now`.
 */
#include "app/program_quit.hpp"

#include <csignal>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

// The returned factory shares ownership of this object, so it may outlive the caller's pointer. A
// failed make leaves the kept runtime as it was; a later success replaces it.
RuntimeFactory ProgramQuit::keep_runtime(RuntimeFactory make) {
    return [self = shared_from_this(), make = std::move(make)](const std::filesystem::path& project_root,
                                                               boost::asio::any_io_executor executor)
               -> Result<std::shared_ptr<SessionRuntime>> {
        auto made = make(project_root, std::move(executor));
        if (made) {
            std::lock_guard lock(self->mutex_);
            self->runtime_ = *made;
        }
        return made;
    };
}

ProgramQuit::Asker ProgramQuit::asker_of_signal(int signal_number) {
    return signal_number == SIGHUP ? Asker::hangup : Asker::operator_request;
}

// Passing a null new action only reads the current disposition. Ask before SIGHUP is added to a
// signal set, which installs its own handler and would make this answer false.
bool ProgramQuit::hangup_ignored() {
    struct sigaction current {};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

namespace {

// The program ends without waiting: the operator must hear what that costs, in the log the
// default filter shows, before it is gone.
void tell_ending_before_the_stop(const SessionRuntime& runtime) {
    if (const auto unwritten = runtime.unwritten_translation_log())
        log_target(log_targets::server)
            ->error("the program ends at once, before the session was stopped: its translation log {} was not written",
                    *unwritten);
    else
        log_target(log_targets::server)->warn("the program ends at once, before the session was stopped");
}

}  // namespace

ProgramQuit::Step ProgramQuit::request(std::function<void()> then, Asker asker) {
    std::shared_ptr<SessionRuntime> runtime;
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        again = requested_;
        // Holds even after the stop has finished. Hangup, hangup, operator gives `stopping`,
        // `already_stopping`, `end_now`.
        if (again && asker == Asker::hangup) return Step::already_stopping;
        requested_ = true;
        // Asked again: the stop under way is the one cut short, unless it has finished.
        if (!again || !stop_finished_) runtime = runtime_;
    }
    if (again) {
        // Null here means that the stop has finished or no runtime was made, so there is no loss
        // to tell.
        if (runtime) tell_ending_before_the_stop(*runtime);
        return Step::end_now;
    }
    if (!runtime) {
        then();
        return Step::stopping;
    }
    log_target(log_targets::server)->info("stopping the session before the program ends");
    // `keep` holds the runtime while its stop runs.
    auto stop = [](std::shared_ptr<SessionRuntime> keep, boost::asio::awaitable<Status> stopping)
        -> boost::asio::awaitable<void> {
        (void)keep;
        // The error list goes with the program: the operator reads it in the program's log.
        if (auto written = co_await std::move(stopping); !written)
            log_target(log_targets::server)->error("{}", written.error().message());
    };
    // Taken first, because `runtime` is moved away in the spawn below.
    const auto executor = runtime->executor();
    auto stopping = runtime->stop_for_exit();  // from here on no session starts
    // The runtime goes in as a coroutine parameter, which lives in the coroutine's frame; a lambda
    // capture would die with the lambda when this function returns. The handler ignores the
    // exception, so `then` runs even if the stop throws.
    boost::asio::co_spawn(executor, stop(std::move(runtime), std::move(stopping)),
                          [self = shared_from_this(), then = std::move(then)](std::exception_ptr) {
                              {
                                  // Set before `then` runs, and released first, so that `then` may
                                  // itself call `request` without deadlock.
                                  std::lock_guard lock(self->mutex_);
                                  self->stop_finished_ = true;
                              }
                              then();
                          });
    return Step::stopping;
}

struct QuitSignals::Watch : std::enable_shared_from_this<Watch> {
    Watch(boost::asio::any_io_executor executor, std::shared_ptr<ProgramQuit> q, std::function<void()> end)
        : signals(executor, SIGTERM, SIGINT), quit(std::move(q)), end_program(std::move(end)) {
        if (!ProgramQuit::hangup_ignored()) signals.add(SIGHUP);
    }

    void wait() {
        // One wait delivers one signal, hence the new wait at the end of the handler. The weak
        // pointer keeps a pending wait from holding the watch alive.
        signals.async_wait([weak = weak_from_this()](const boost::system::error_code& error, int signal_number) {
            if (error) return;
            const auto self = weak.lock();
            if (!self) return;
            const auto asker = ProgramQuit::asker_of_signal(signal_number);
            if (self->quit->request(self->end_program, asker) == ProgramQuit::Step::end_now) self->end_program();
            self->wait();
        });
    }

    boost::asio::signal_set signals;
    std::shared_ptr<ProgramQuit> quit;
    std::function<void()> end_program;
};

QuitSignals::QuitSignals(boost::asio::any_io_executor executor, std::shared_ptr<ProgramQuit> quit,
                         std::function<void()> end_program)
    : watch_(std::make_shared<Watch>(std::move(executor), std::move(quit), std::move(end_program))) {
    // Not done in the constructor of `Watch`: `weak_from_this` is empty until `make_shared` has
    // returned.
    watch_->wait();
}

QuitSignals::~QuitSignals() {
    boost::system::error_code ignored;
    // The pending wait completes with an error, which ends the chain of waits.
    watch_->signals.cancel(ignored);
}

}  // namespace halyard

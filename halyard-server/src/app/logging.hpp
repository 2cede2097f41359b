#pragma once
// The process's log set-up: one formatted line per event on standard output, filtered by
// target and level. The filter comes from HALYARD_LOG, a comma-separated list of
// directives "target=level" or a bare "level" for every target; a target matches the
// events whose target begins with it, the longest match wins, and an event that no
// directive matches is not written. Levels: trace, debug, info, warn, error, off.
//
// No thread that logs waits for the output: the lines go through a bounded queue that one
// worker of the log's own writes out (LogQueue), and a stalled output costs lines, not
// threads. Nothing but that worker may touch standard output's stream while the program
// runs, nor at its end (end_process): a worker stuck in a write holds that stream's lock.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

namespace halyard {

inline constexpr const char* log_filter_variable = "HALYARD_LOG";

class LogFilter {
public:
    struct Directive {
        std::string target;  // empty: every target
        spdlog::level::level_enum level;
    };

    // Nothing when the text is not a valid filter expression (an empty text included).
    static std::optional<LogFilter> parse(std::string_view text);
    // `halyard_server` and the HTTP request logging at level info, nothing else.
    static LogFilter default_filter();

    // The lowest level written for the target; `off` when no directive matches.
    spdlog::level::level_enum level_for(std::string_view target) const;
    // The lowest level any directive enables.
    spdlog::level::level_enum lowest_level() const;

private:
    std::vector<Directive> directives_;
};

// The filter of HALYARD_LOG, or the default when it is unset, not valid or not UTF-8.
LogFilter log_filter_from_env();

// Makes every logger write through the filter, then the queue, to `output`, with the line
// layout (UTC time, level, target, message and fields). Call before other threads log. A
// later call leaves the earlier output's queue running, unused.
void install_logging(const LogFilter& filter, spdlog::sink_ptr output);

// Installs standard output once; a second call changes nothing. Colour codes are left out
// when NO_COLOR is set to a non-empty value.
void init_logging();

// How long the end of a program waits for its log's lines to be written.
inline constexpr std::chrono::milliseconds log_flush_limit{1000};

// Waits until every line logged before the call has been written and the output flushed,
// or until `limit` has passed; false when the output did not take them in time. True at
// once before any set-up.
bool flush_log(std::chrono::milliseconds limit = log_flush_limit);

// Ends the process with `status` at once, without destructors or the C library's clean-up
// (the session tasks, connections and windows end with it): the log's lines get up to
// log_flush_limit to be written and standard error is flushed; standard output's stream is
// left alone.
[[noreturn]] void end_process(int status);

}  // namespace halyard

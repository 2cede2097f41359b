#pragma once
// The process's log set-up: one formatted line per event on standard output, filtered by
// target and level. The filter comes from HALYARD_LOG, a comma-separated list of
// directives "target=level" or a bare "level" for every target; a target matches the
// events whose target begins with it, the longest match wins, and an event that no
// directive matches is not written. Levels: trace, debug, info, warn, error, off.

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

// The filtering sink in front of `output`, with the line layout (UTC time, level, target,
// message and fields).
spdlog::sink_ptr make_log_sink(const LogFilter& filter, spdlog::sink_ptr output);
// Makes every logger write through the filter to `output`. Call before other threads log.
void install_logging(const LogFilter& filter, spdlog::sink_ptr output);

// Installs the output once; a second call changes nothing. Colour codes are left out
// when NO_COLOR is set to a non-empty value.
void init_logging();

}  // namespace halyard

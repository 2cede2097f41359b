/*
 * Keeps a process-wide table with one spdlog logger per target name and points all of them at new
 * sinks when the output is set up. Loggers may be requested before that; one mutex covers lookup,
 * creation and set-up, so no logger misses the change.
 */
#include "base/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace halyard {

namespace {

struct LogSetup {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::vector<spdlog::sink_ptr> sinks;
    LogLevelOf level_of;
    bool installed = false;
};

LogSetup& setup() {
    static LogSetup s;
    return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
    auto& s = setup();
    std::lock_guard lock(s.mutex);
    if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
    std::shared_ptr<spdlog::logger> logger;
    if (s.installed) {
        logger = std::make_shared<spdlog::logger>(std::string(target), s.sinks.begin(), s.sinks.end());
        logger->set_level(s.level_of(target));
    } else {
        // Before the set-up: the library's default output at level info.
        const auto& defaults = spdlog::default_logger()->sinks();
        logger = std::make_shared<spdlog::logger>(std::string(target), defaults.begin(), defaults.end());
        logger->set_level(spdlog::level::info);
    }
    s.loggers.emplace(std::string(target), logger);
    return logger;
}

void install_log_output(std::vector<spdlog::sink_ptr> sinks, LogLevelOf level_of) {
    auto& s = setup();
    std::lock_guard lock(s.mutex);
    s.sinks = std::move(sinks);
    s.level_of = std::move(level_of);
    s.installed = true;
    // Loggers are changed in place, so pointers handed out earlier follow the new set-up.
    // `level_of` runs with the mutex held and must not call `log_target`, which would lock it
    // again.
    for (auto& [name, logger] : s.loggers) {
        logger->sinks() = s.sinks;
        logger->set_level(s.level_of(name));
    }
}

}  // namespace halyard

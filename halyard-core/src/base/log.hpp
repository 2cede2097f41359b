#pragma once
// Log events go through loggers named by their target, after the component and module
// ("halyard_server", "halyard_core::runtime"). The process's log set-up (done once at
// start) decides where lines go and which targets are written at which level.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace halyard {

// The logger of a target, made on first use.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

using LogLevelOf = std::function<spdlog::level::level_enum(std::string_view target)>;

// Sends every target's events to `sinks`, each at the level `level_of` names for it;
// applies to loggers made before and after the call.
void install_log_output(std::vector<spdlog::sink_ptr> sinks, LogLevelOf level_of);

}  // namespace halyard

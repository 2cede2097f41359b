#pragma once
// Log events go through loggers named by their target. The process's log set-up (done
// once at start) decides where lines go and which targets are written at which level.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace halyard {

// Every target of the program, each named only here: the component, then "::" and the
// module for the core's modules. The server's modules log under the server's name (the
// default filter enables it), its request logging under its own target. A core warning
// that an operator must see without setting a filter (a file or variable that is skipped)
// goes under the server's name too.
namespace log_targets {
inline constexpr std::string_view audio = "halyard_core::audio";
inline constexpr std::string_view local_whisper = "halyard_core::local_whisper";
inline constexpr std::string_view runtime = "halyard_core::runtime";
inline constexpr std::string_view server = "halyard_server";
inline constexpr std::string_view http = "halyard_server::http";
inline constexpr std::string_view desktop = "halyard_desktop";
}  // namespace log_targets

// The logger of a target, made on first use.
std::shared_ptr<spdlog::logger> log_target(std::string_view target);

using LogLevelOf = std::function<spdlog::level::level_enum(std::string_view target)>;

// Sends every target's events to `sinks`, each at the level `level_of` names for it;
// applies to loggers made before and after the call.
void install_log_output(std::vector<spdlog::sink_ptr> sinks, LogLevelOf level_of);

}  // namespace halyard

#pragma once
// Log events of the desktop shell (target "halyard_desktop").

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace halyard::desktop {

inline constexpr std::string_view kLogTarget = "halyard_desktop";

template <class... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
    log_target(kLogTarget)->debug(f, std::forward<Args>(args)...);
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    log_target(kLogTarget)->error(f, std::forward<Args>(args)...);
}

}  // namespace halyard::desktop

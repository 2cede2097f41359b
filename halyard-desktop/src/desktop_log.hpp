#pragma once
// Log events of the desktop shell (target "halyard_desktop").

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace halyard::desktop {

inline constexpr const char* kLogTarget = "halyard_desktop";

template <class... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
    spdlog::debug("{}: {}", kLogTarget, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    spdlog::error("{}: {}", kLogTarget, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace halyard::desktop

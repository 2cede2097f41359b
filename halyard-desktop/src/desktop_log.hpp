#pragma once
// Log events of the desktop shell, under its own target.

#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace halyard::desktop {

template <class... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
    log_target(log_targets::desktop)->debug(f, std::forward<Args>(args)...);
}
template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
    log_target(log_targets::desktop)->error(f, std::forward<Args>(args)...);
}

}  // namespace halyard::desktop

#pragma once
// Log events of the desktop shell, under its own target; the warnings an operator must see
// without setting a log filter go under the server's, which the default filter writes.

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

template <class... Args>
void log_operator_warning(fmt::format_string<Args...> f, Args&&... args) {
    log_target(log_targets::server)->warn(f, std::forward<Args>(args)...);
}

}  // namespace halyard::desktop

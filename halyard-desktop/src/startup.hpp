#pragma once
// Start-up decisions of the desktop program that need no window system: the server port,
// the configuration folder, the project-folder search and the report of a failed start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/start_failure.hpp"
#include "base/error.hpp"

namespace halyard::desktop {

inline constexpr std::string_view server_host = "127.0.0.1";
inline constexpr std::uint16_t default_port = 8876;
inline constexpr std::string_view app_identifier = "app.halyard.desktop";
inline constexpr std::string_view missing_project_message =
    "Could not find project resources. Set HALYARD_PROJECT_ROOT to the repository root.";

// The port from the value of HALYARD_DESKTOP_PORT: an optional "+", then ASCII digits only,
// at most 65535; no trimming. Anything else (or no value) gives the default port.
std::uint16_t parse_port(const std::optional<std::string>& value);

// "http://{host}:{port}".
std::string base_url(std::string_view host, std::uint16_t port);

// The per-user roaming configuration folder joined with the application identifier:
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::filesystem::path> config_dir_from_env(const std::optional<std::string>& xdg_config_home,
                                                  const std::optional<std::string>& home);

// Both markers "frontend" and "vireo/Project.toml" exist (any kind of entry, links followed).
bool is_project_root(const std::filesystem::path& folder);

// Everything the project-folder search looks at, so that tests can stand in for it.
struct ProjectRootInputs {
    // HALYARD_PROJECT_ROOT; a value that is not valid UTF-8 counts as unset.
    std::optional<std::string> env_project_root;
    // The running executable; absent when it cannot be had.
    std::optional<std::filesystem::path> executable;
    // Guess from the current directory; an error only skips that rule.
    std::function<Result<std::filesystem::path>()> infer_project_root;
    // The application's resource folder; an error fails the search.
    std::function<Result<std::filesystem::path>()> resource_dir;
};

// First match wins: the environment (canonical, no marker test), the executable's folder
// and its ancestors, the inferred folder, the resource folder holding "frontend".
Result<std::filesystem::path> find_project_root(const ProjectRootInputs& inputs);

// The local page the operator window shows instead of the panel when the local server
// is not running: the failure, its causes and what to do about it.
std::string server_failure_page(const StartFailure& failure, std::string_view base_url);

}  // namespace halyard::desktop

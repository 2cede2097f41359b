#pragma once
// The start failures an operator meets, each arranged on a project folder of its own, for
// the tests of what the desktop's page and the headless program's output tell of them:
// the port taken, a value refused in each of the two local settings files, a NUL in the
// log folder's name, shipped defaults that are not TOML, and a folder without them.
//
//     for (const auto& c : start_failure_cases()) {
//         c.arrange(project);                     // then start the server on it
//         ... expect c.told(program, project, port) in order, none of c.not_told(program)
//     }
//
// Threading: plain values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/start_failure.hpp"

namespace halyard::testkit {

// Where a case's project keeps its per-user settings (HALYARD_CONFIG_DIR).
std::filesystem::path start_case_config_dir(const std::filesystem::path& project);

struct StartFailureCase {
    std::string name;
    // Writes the project folder (and its per-user settings folder).
    std::function<void(const std::filesystem::path& project)> arrange;
    // The start needs the port held by another program.
    bool port_taken = false;
    StartFailureCause cause = StartFailureCause::other;
    // The texts the operator reads, in this order.
    std::function<std::vector<std::string>(ServerProgram program, const std::filesystem::path& project,
                                           std::uint16_t port)>
        told;
    // Advice that does not fit this cause.
    std::function<std::vector<std::string>(ServerProgram program)> not_told;
};

std::vector<StartFailureCase> start_failure_cases();

}  // namespace halyard::testkit

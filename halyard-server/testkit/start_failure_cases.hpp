#pragma once
// The start failures an operator meets, each arranged on a project folder of its own, for
// the tests of what the desktop's page, the headless program's output and the log tell of
// them: the port taken, a value refused in each of the two local settings files, a NUL in
// the log folder's name, settings files that are not TOML (the shipped defaults, with and
// without local files after them, and a local one), shipped defaults that are missing, a
// link to nothing or a folder in the project folder, and a folder that is not the project
// folder.
//
//     for (const auto& c : start_failure_cases()) {
//         c.arrange(project);                     // then start the server on it
//         const auto told = c.told(program, project, port);
//         expect_in_order(report, told.report()); // and the log's line: told.logged()
//         ... none of c.not_told(program)
//     }
//
// Threading: plain values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/start_failure.hpp"

namespace halyard::testkit {

// Where a case's project keeps its per-user settings (HALYARD_CONFIG_DIR).
std::filesystem::path start_case_config_dir(const std::filesystem::path& project);

// What the operator reads of one failure.
struct StartFailureTexts {
    std::string summary;
    // A piece of each cause, outermost first.
    std::vector<std::string> causes;
    // The settings files read and not read, then the advice.
    std::vector<std::string> rest;

    // What the report tells (the desktop's page, the headless program's error output), in order.
    std::vector<std::string> report() const;
    // What the log's line tells, in order: the failure and its causes.
    std::vector<std::string> logged() const;
};

// The start of the log's line on a failed start.
inline constexpr std::string_view start_failure_log_lead = "Lumora Live local server is not running: ";

struct StartFailureCase {
    std::string name;
    // Writes the project folder (and its per-user settings folder).
    std::function<void(const std::filesystem::path& project)> arrange;
    // The start needs the port held by another program.
    bool port_taken = false;
    StartFailureCause cause = StartFailureCause::other;
    std::function<StartFailureTexts(ServerProgram program, const std::filesystem::path& project, std::uint16_t port)>
        told;
    // Texts that do not fit this cause (advice, or a list of files that has no place).
    std::function<std::vector<std::string>(ServerProgram program)> not_told;
};

std::vector<StartFailureCase> start_failure_cases();

// Expects each of `pieces` in `text`, each after the one before it.
void expect_in_order(std::string_view text, const std::vector<std::string>& pieces);

// The line of `text` that holds `piece` (its first), without the line break; empty when none does.
std::string line_holding(std::string_view text, std::string_view piece);

}  // namespace halyard::testkit

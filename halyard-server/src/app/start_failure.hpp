#pragma once
// What the operator is told when the local server does not start or stops serving: the
// failure in one line, the whole chain of its causes, the settings files the load read
// and those it never reached, and the advice that fits the cause (the port taken, a
// setting the load refused, a project folder whose shipped settings are gone, a folder
// that is not the project folder), in the words of the program that ran the server. A
// failed load is told from what the settings files and the folder hold, not from the
// error's text. The desktop shows it on the operator window's page, the headless program
// on its output, and the log tells its failure and causes.
//
//     StartFailure f = describe_start_failure(error, ServeStep::runtime, port, root,
//                                             ServerProgram::headless);
//     std::fputs(start_failure_text(f).c_str(), stderr);
//
// Threading: plain functions of their arguments (and of what the settings files'
// folders hold at the call).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halyard {

enum class StartFailureCause {
    port_in_use,               // another program holds the address
    settings,                  // the settings files hold a value or text the load refused
    shipped_settings_missing,  // the project folder's shipped settings file is gone or not a file
    project_resources,         // no shipped settings and not the project folder: the wrong folder
    other,                     // told as it is, with no advice
};

// Whose names the advice gives: the desktop's environment variables or the headless
// program's options.
enum class ServerProgram { desktop, headless };

// Where `serve` failed: creating the session runtime is loading the settings.
enum class ServeStep { runtime, serving };

// The lines before the list of settings files read and of those never reached.
inline constexpr std::string_view settings_files_lead = "The settings were read from these files, each over the one before it:";
inline constexpr std::string_view settings_files_not_read_lead =
    "Loading stopped before these files, so they were not read:";

struct StartFailure {
    StartFailureCause cause = StartFailureCause::other;
    // `server_failure_text` of the error.
    std::string summary;
    // The error's chain below its outermost message, outermost first.
    std::vector<std::string> causes;
    // For a failed load: the files it read, as shown (the shipped defaults marked), and
    // the files after the one it stopped at, which it never read.
    std::vector<std::string> settings_files;
    std::vector<std::string> settings_files_not_read;
    // What to do; empty when no advice fits.
    std::string advice;
};

// The failure in one line: "port {port} is already in use: is the program already
// running?" when the port is taken, else "the local server stopped: " with the error's
// outermost message.
std::string server_failure_text(std::uint16_t port, const Error& error);

StartFailure describe_start_failure(const Error& error, ServeStep step, std::uint16_t port,
                                    const std::filesystem::path& project_root, ServerProgram program);

// For a terminal: the summary, the causes under "Caused by:", then the settings files read,
// those not read and the advice, each part after an empty line; ends with a line break.
std::string start_failure_text(const StartFailure& failure);

}  // namespace halyard

#include "app/start_failure.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "config/config.hpp"

namespace halyard {

namespace fs = std::filesystem;

namespace {

std::string port_advice(ServerProgram program) {
    if (program == ServerProgram::desktop)
        return "End the other program that holds the port (or set HALYARD_DESKTOP_PORT to a free port) and start "
               "this program again.";
    return "End the other program that holds the port, or start this one with --port and a free port.";
}

std::string project_advice(const fs::path& project_root, ServerProgram program) {
    const std::string missing =
        fmt::format("{} holds no vireo/config/default.toml, the shipped settings, so it is not the project folder (or "
                    "not all of it).",
                    path_to_utf8_lossy(project_root));
    if (program == ServerProgram::desktop)
        return missing + " Set HALYARD_PROJECT_ROOT to the project folder, the one that holds frontend and "
                         "vireo/Project.toml, and start this program again.";
    return missing + " Start this program with --project-root and the project folder, the one that holds frontend "
                     "and vireo/Project.toml.";
}

// A failure to read or parse one file names it; any other refusal came from the merged
// settings, whose value may stand in any of them.
std::string settings_advice(const Error& error, const std::vector<SettingsFile>& files) {
    for (const auto& file : files) {
        if (error.message() != settings_file_context(file.path)) continue;
        const std::string shown = path_to_utf8_lossy(file.path);
        if (file.kind == SettingsFileKind::defaults)
            return fmt::format("Correct {} (restore it from the project's sources if it was changed) and start this "
                               "program again.",
                               shown);
        return fmt::format("Correct {} or remove it, and start this program again: it holds only local settings.",
                           shown);
    }
    return "Correct the value in the file that holds it, or remove that file if it is a local.toml, and start this "
           "program again.";
}

// The listener reports the operating system's own text for a taken address.
bool port_taken(const Error& error) { return error.message() == std::system_category().message(EADDRINUSE); }

bool file_missing(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return status.type() == fs::file_type::not_found;
}

}  // namespace

std::string server_failure_text(std::uint16_t port, const Error& error) {
    if (port_taken(error))
        return fmt::format("port {} is already in use: is the program already running?", port);
    return fmt::format("the local server stopped: {}", error.message());
}

StartFailure describe_start_failure(const Error& error, ServeStep step, std::uint16_t port,
                                    const fs::path& project_root, ServerProgram program) {
    StartFailure failure;
    failure.summary = server_failure_text(port, error);
    const auto& chain = error.chain();
    if (chain.size() > 1) failure.causes.assign(chain.begin() + 1, chain.end());
    if (port_taken(error)) {
        failure.cause = StartFailureCause::port_in_use;
        failure.advice = port_advice(program);
        return failure;
    }
    if (step != ServeStep::runtime) return failure;
    const auto files = settings_files(project_root);
    if (file_missing(files.front().path)) {
        failure.cause = StartFailureCause::project_resources;
        failure.advice = project_advice(project_root, program);
        return failure;
    }
    failure.cause = StartFailureCause::settings;
    for (const auto& file : files) {
        std::string shown = path_to_utf8_lossy(file.path);
        if (file.kind == SettingsFileKind::defaults) shown += " (the shipped defaults)";
        failure.settings_files.push_back(std::move(shown));
    }
    failure.advice = settings_advice(error, files);
    return failure;
}

std::string start_failure_text(const StartFailure& failure) {
    std::string out = failure.summary + caused_by_lines(failure.causes);
    if (!failure.settings_files.empty()) {
        out += fmt::format("\n\n{}", settings_files_lead);
        for (const auto& file : failure.settings_files) out += "\n    " + file;
    }
    if (!failure.advice.empty()) out += "\n\n" + failure.advice;
    return out + "\n";
}

}  // namespace halyard

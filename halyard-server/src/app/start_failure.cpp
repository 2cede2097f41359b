/*
 * Turns the error that ended the server into what the operator reads: a one-line summary, the
 * causes beneath it, the settings files involved and advice to act on. A taken port is recognised
 * from the error's text alone. For a failed load of the settings, the files and the folder on disk
 * are looked at afresh, so the answer reflects what they hold at the time of the call. The result
 * is plain data, which a separate step lays out as text for a terminal.
 */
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

// States as a fact that the shipped settings are not there, so it fits only after the caller has
// looked for them and for the folder's markers.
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

// What stands at the shipped settings' path when no file does.
enum class ShippedSettings { file, missing, dangling_link, folder };

// Two looks are needed. fs::status follows links, so a link to a folder counts as a folder, and a
// link whose target is gone gives not_found, just as an empty place does. symlink_status looks at
// the entry itself and so tells those last two apart.
ShippedSettings shipped_settings_state(const fs::path& path) {
    std::error_code ec;
    const auto target = fs::status(path, ec).type();
    if (target == fs::file_type::directory) return ShippedSettings::folder;
    // Anything else that is there (or cannot be looked at) is read as a file and refused as one.
    if (target != fs::file_type::not_found) return ShippedSettings::file;
    if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) return ShippedSettings::dangling_link;
    return ShippedSettings::missing;
}

// The markers the desktop's search for the project folder looks for (any kind of entry,
// links followed).
bool is_project_folder(const fs::path& folder) {
    // With an error_code, fs::exists gives false instead of throwing, so a marker that cannot be
    // looked at counts as absent.
    std::error_code ec;
    return fs::exists(folder / "frontend", ec) && fs::exists(folder / "vireo" / "Project.toml", ec);
}

std::string restore_advice(const fs::path& project_root, ShippedSettings state) {
    // Starts with the words for a missing file; the caller does not come here when a file is
    // present. A dangling link or a folder occupies the path, so the advice also says what the
    // restored file replaces.
    std::string_view what = "is missing";
    std::string_view in_place;
    if (state == ShippedSettings::dangling_link) {
        what = "is a link to a file that does not exist";
        in_place = " in place of the link";
    } else if (state == ShippedSettings::folder) {
        what = "is a folder";
        in_place = " in place of the folder";
    }
    return fmt::format("{} is the project folder, but its vireo/config/default.toml, the shipped settings, {}. Restore "
                       "that file from the project's sources{} and start this program again.",
                       path_to_utf8_lossy(project_root), what, in_place);
}

// The file that stopped the load names itself; with every file read, the refused value
// may stand in any of them.
std::string settings_advice(const SettingsFile* stopped_at) {
    if (stopped_at == nullptr)
        return "Correct the value in the file that holds it, or remove that file if it is a local.toml, and start "
               "this program again.";
    const std::string shown = path_to_utf8_lossy(stopped_at->path);
    // Removal is offered only for a file other than the shipped defaults, because the load would
    // stop again at a missing defaults file.
    if (stopped_at->kind == SettingsFileKind::defaults)
        return fmt::format("Correct {} (restore it from the project's sources if it was changed) and start this "
                           "program again.",
                           shown);
    return fmt::format("Correct {} or remove it, and start this program again: it holds only local settings.", shown);
}

std::string shown_settings_file(const SettingsFile& file) {
    std::string shown = path_to_utf8_lossy(file.path);
    if (file.kind == SettingsFileKind::defaults) shown += " (the shipped defaults)";
    return shown;
}

// The listener reports the operating system's own text for a taken address.
bool port_taken(const Error& error) { return error.message() == std::system_category().message(EADDRINUSE); }

}  // namespace

std::string server_failure_text(std::uint16_t port, const Error& error) {
    // The whole outermost message is compared, so context wrapped around the listener's error on
    // its way here would lead to the general text below.
    if (port_taken(error))
        return fmt::format("port {} is already in use: is the program already running?", port);
    return fmt::format("the local server stopped: {}", error.message());
}

StartFailure describe_start_failure(const Error& error, ServeStep step, std::uint16_t port,
                                    const fs::path& project_root, ServerProgram program) {
    StartFailure failure;
    failure.summary = server_failure_text(port, error);
    const auto& chain = error.chain();
    // The summary stands for the first entry of the chain, so the causes start at the second: a
    // chain of a, b, c gives b, c. The size check keeps begin() + 1 valid for an empty chain.
    if (chain.size() > 1) failure.causes.assign(chain.begin() + 1, chain.end());
    // Comes before the look at the step, so a taken port gets its own advice and the settings
    // files are not examined for it.
    if (port_taken(error)) {
        failure.cause = StartFailureCause::port_in_use;
        failure.advice = port_advice(program);
        return failure;
    }
    // A failure while serving keeps the default cause, other, and empty advice.
    if (step != ServeStep::runtime) return failure;
    // The load of the settings failed: how far it gets through the files tells where.
    const SettingsFilesReach reach = settings_files_reach(project_root);
    const auto& files = reach.files;
    // reach.read is the number of files read and so also the index of the file the load stopped
    // at. With three files and read = 1, files[0] is listed as read, files[1] becomes stopped_at
    // and files[2] is listed as not read. With read = 3 nothing is listed as not read and
    // stopped_at is null.
    for (std::size_t i = 0; i < reach.read; ++i) failure.settings_files.push_back(shown_settings_file(files[i]));
    for (std::size_t i = reach.read + 1; i < files.size(); ++i)
        failure.settings_files_not_read.push_back(shown_settings_file(files[i]));
    const SettingsFile* stopped_at = reach.read < files.size() ? &files[reach.read] : nullptr;
    if (stopped_at != nullptr && stopped_at->kind == SettingsFileKind::defaults) {
        // A defaults file that exists but was refused falls through to the settings advice below.
        // When no file stands there, the folder's markers decide between restoring the file and
        // choosing another folder.
        if (const auto state = shipped_settings_state(stopped_at->path); state != ShippedSettings::file) {
            if (is_project_folder(project_root)) {
                failure.cause = StartFailureCause::shipped_settings_missing;
                failure.advice = restore_advice(project_root, state);
            } else {
                failure.cause = StartFailureCause::project_resources;
                failure.advice = project_advice(project_root, program);
            }
            return failure;
        }
    }
    failure.cause = StartFailureCause::settings;
    failure.advice = settings_advice(stopped_at);
    return failure;
}

std::string start_failure_text(const StartFailure& failure) {
    std::string out = failure.summary + caused_by_lines(failure.causes);
    // An empty list leaves out its lead line too, so no heading stands without files under it.
    const auto list = [&out](std::string_view lead, const std::vector<std::string>& files) {
        if (files.empty()) return;
        out += fmt::format("\n\n{}", lead);
        for (const auto& file : files) out += "\n    " + file;
    };
    list(settings_files_lead, failure.settings_files);
    list(settings_files_not_read_lead, failure.settings_files_not_read);
    if (!failure.advice.empty()) out += "\n\n" + failure.advice;
    return out + "\n";
}

}  // namespace halyard

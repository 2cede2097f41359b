/*
 * Builds a table of failed server starts, where each row holds one function that lays out a
 * project folder and others that work out the words an operator should and should not read about
 * it. A test arranges a row on an empty folder, starts the server there, then asks for the texts
 * with the same folder and port, because paths and port numbers are formatted into them. The small
 * helpers at the top keep paths and advice the same across rows. The texts are ordered pieces
 * rather than whole messages, so the matcher at the end looks for each piece after the one before
 * it and lets other words stand between them.
 */
#include "testkit/start_failure_cases.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/test_util.hpp"

namespace halyard::testkit {

namespace fs = std::filesystem;
using testing::write_all;

namespace {

fs::path defaults_of(const fs::path& project) { return project / "vireo" / "config" / "default.toml"; }
fs::path project_local_of(const fs::path& project) { return project / "vireo" / "config" / "local.toml"; }
// Goes through start_case_config_dir, so the file lands in the folder a test has to name as the
// per-user settings folder; any other place would leave it unread.
fs::path user_local_of(const fs::path& project) { return start_case_config_dir(project) / "local.toml"; }
std::string shown_defaults(const fs::path& project) {
    return defaults_of(project).string() + " (the shipped defaults)";
}

// The markers of a whole project folder, without which the desktop would not take it.
void project_markers(const fs::path& project) {
    // An empty file is enough here, since its presence is what marks the folder. No default.toml
    // is written: each case adds its own or leaves it out on purpose.
    write_all(project / "vireo" / "Project.toml", "");
    fs::create_directories(project / "frontend");
    // Made even for cases without a per-user file, so that the settings folder exists and only its
    // local.toml is absent.
    fs::create_directories(start_case_config_dir(project));
}

// The desktop takes its port from an environment variable and the headless program from an option,
// so the advice differs. Both are fragments, matched inside a longer sentence.
std::string port_advice(ServerProgram program) {
    return program == ServerProgram::desktop ? "set HALYARD_DESKTOP_PORT to a free port" : "--port and a free port";
}

std::string wrong_folder_advice(ServerProgram program) {
    return program == ServerProgram::desktop
               ? "Set HALYARD_PROJECT_ROOT to the project folder, the one that holds frontend and vireo/Project.toml, "
                 "and start this program again."
               : "Start this program with --project-root and the project folder, the one that holds frontend and "
                 "vireo/Project.toml.";
}

// A value that the merged settings refused: every file was read.
StartFailureTexts refused_value_told(const fs::path& project, std::vector<std::string> causes,
                                     const std::vector<fs::path>& locals) {
    // The order of the pushes below is the order in which the report must tell them: the lead, the
    // defaults, the local files, the advice. `locals` must therefore come in load order, the
    // project's file before the per-user one.
    StartFailureTexts told{"the local server stopped: parsing Vireo app config", std::move(causes), {}};
    told.rest.emplace_back(settings_files_lead);
    told.rest.push_back(shown_defaults(project));
    for (const auto& local : locals) told.rest.push_back(local.string());
    // The advice names no single file, because the value is refused after the files are merged and
    // the error knows only the key.
    told.rest.emplace_back(
        "Correct the value in the file that holds it, or remove that file if it is a local.toml, and start this "
        "program again.");
    return told;
}

std::string defaults_advice(const fs::path& project) {
    return fmt::format("Correct {} (restore it from the project's sources if it was changed) and start this program "
                       "again.",
                       defaults_of(project).string());
}

// Shipped defaults that are gone from the project folder, in the words of `what`.
StartFailureTexts restore_told(const fs::path& project, const std::string& cause, const std::string& what,
                               const std::string& in_place) {
    // `what` completes the sentence about the file, and `in_place` is either empty or starts with
    // its own space. With "is a folder" and " in place of the folder" the advice reads "Restore
    // that file from the project's sources in place of the folder and start this program again."
    return {"the local server stopped: loading " + defaults_of(project).string(),
            {cause},
            {fmt::format("{} is the project folder, but its vireo/config/default.toml, the shipped settings, {}. "
                         "Restore that file from the project's sources{} and start this program again.",
                         project.string(), what, in_place)}};
}

// Has the signature of `not_told`, so cases that rule out nothing more pass it directly as that
// member.
std::vector<std::string> no_port_advice(ServerProgram program) {
    return {"End the other program that holds the port", port_advice(program)};
}

// Neither the port's advice nor that of another folder, nor a list of files read.
std::vector<std::string> only_restore_told(ServerProgram program) {
    // The lead for files not read is left out of this list on purpose: the case with a folder as
    // default.toml does expect it.
    auto not_told = no_port_advice(program);
    not_told.push_back(wrong_folder_advice(program));
    not_told.emplace_back("not the project folder");
    not_told.emplace_back(settings_files_lead);
    return not_told;
}

}  // namespace

std::vector<std::string> StartFailureTexts::report() const {
    // Summary, causes, rest: expect_in_order depends on this order.
    std::vector<std::string> all{summary};
    all.insert(all.end(), causes.begin(), causes.end());
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

std::vector<std::string> StartFailureTexts::logged() const {
    // Lead and summary are joined into one piece, so the log must hold them side by side; as two
    // pieces, other text could stand between them. The files and the advice in `rest` are not
    // expected in the log.
    std::vector<std::string> all{std::string(start_failure_log_lead) + summary};
    all.insert(all.end(), causes.begin(), causes.end());
    return all;
}

fs::path start_case_config_dir(const fs::path& project) { return project / "config-home"; }

// The rows are filled by position: name, arrange, port_taken, cause, told, not_told. The functions
// capture nothing and take the project as an argument, so the table can be built before any folder
// exists.
std::vector<StartFailureCase> start_failure_cases() {
    return {
        {"the port taken",
         [](const fs::path& project) {
             // The folder is whole and its defaults parse, so the held port is the one thing left
             // to fail.
             project_markers(project);
             write_all(defaults_of(project), "");
         },
         true, StartFailureCause::port_in_use,
         [](ServerProgram program, const fs::path&, std::uint16_t port) {
             return StartFailureTexts{fmt::format("port {} is already in use: is the program already running?", port),
                                      {},
                                      {"End the other program that holds the port", port_advice(program)}};
         },
         [](ServerProgram) {
             // This failure has no causes beneath its summary, so even the heading for them must
             // be absent.
             return std::vector<std::string>{settings_files_lead.data(), settings_files_not_read_lead.data(),
                                             "Caused by"};
         }},
        {"a refused value in the project's local.toml",
         [](const fs::path& project) {
             project_markers(project);
             // The defaults hold a valid boolean for the same key, so the refusal can come only
             // from the local file that overrides it.
             write_all(defaults_of(project), "[logs]\nenabled = true\n");
             write_all(project_local_of(project), "[logs]\nenabled = \"yes\"\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             return refused_value_told(project,
                                       {"invalid type: string \"yes\", expected a boolean for key `logs.enabled`"},
                                       {project_local_of(project)});
         },
         [](ServerProgram program) {
             // Every file was read before the merged value was refused, so a list of unread files
             // would be wrong here.
             auto not_told = no_port_advice(program);
             not_told.emplace_back(settings_files_not_read_lead);
             return not_told;
         }},
        {"a refused value in the per-user local.toml",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "");
             // A valid project file beside the bad per-user one: both must be listed as read,
             // although only the second holds the refused value.
             write_all(project_local_of(project), "[audio]\nchunk_ms = 50\n");
             write_all(user_local_of(project), "[logs]\nenabled = \"yes\"\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             return refused_value_told(project,
                                       {"invalid type: string \"yes\", expected a boolean for key `logs.enabled`"},
                                       {project_local_of(project), user_local_of(project)});
         },
         no_port_advice},
        {"a NUL in logs.directory",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "");
             write_all(user_local_of(project), "[logs]\ndirectory = \"/tmp/a\\u0000b\"\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             return refused_value_told(project,
                                       {"invalid value for key `logs.directory`",
                                        "translation log folder must not contain a NUL character"},
                                       {user_local_of(project)});
         },
         no_port_advice},
        {"a default.toml that is not TOML",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "[logs\nenabled = true\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             // With no local files there is nothing to list as read or unread, so the advice
             // follows the cause directly.
             return StartFailureTexts{"the local server stopped: loading " + defaults_of(project).string(),
                                      {"TOML parse error at line 1"},
                                      {defaults_advice(project)}};
         },
         [](ServerProgram program) {
             auto not_told = no_port_advice(program);
             not_told.emplace_back(settings_files_lead);
             not_told.emplace_back(settings_files_not_read_lead);
             return not_told;
         }},
        // The load stops at the defaults: the local files after them were never read.
        {"a default.toml that is not TOML, with local files after it",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "[logs\nenabled = true\n");
             write_all(project_local_of(project), "[audio]\nchunk_ms = 50\n");
             write_all(user_local_of(project), "[logs]\nenabled = true\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             return StartFailureTexts{"the local server stopped: loading " + defaults_of(project).string(),
                                      {"TOML parse error at line 1"},
                                      {std::string(settings_files_not_read_lead), project_local_of(project).string(),
                                       user_local_of(project).string(), defaults_advice(project)}};
         },
         [](ServerProgram program) {
             // The broken defaults are the first file loaded, so no file counts as read and that
             // list must not appear.
             auto not_told = no_port_advice(program);
             not_told.emplace_back(settings_files_lead);
             return not_told;
         }},
        {"a project local.toml that is not TOML, before the per-user one",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "");
             write_all(project_local_of(project), "[audio\n");
             write_all(user_local_of(project), "[logs]\nenabled = true\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             const std::string local = project_local_of(project).string();
             // The load stops between the two local files, so both lists appear: the defaults as
             // read, the per-user file as not read. The broken file itself is named in the summary
             // and the advice.
             return StartFailureTexts{
                 "the local server stopped: loading " + local,
                 {"TOML parse error at line 1"},
                 {std::string(settings_files_lead), shown_defaults(project), std::string(settings_files_not_read_lead),
                  user_local_of(project).string(),
                  fmt::format("Correct {} or remove it, and start this program again: it holds only local settings.",
                              local)}};
         },
         no_port_advice},
        {"no default.toml in the project folder",
         [](const fs::path& project) { project_markers(project); },
         false, StartFailureCause::shipped_settings_missing,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             // The system error is the same as for a wrong folder; the markers are what turn the
             // advice from choosing another folder to restoring the file.
             return restore_told(project, "No such file or directory", "is missing", "");
         },
         only_restore_told},
        {"a default.toml that links to nothing",
         [](const fs::path& project) {
             project_markers(project);
             // Creating a symlink does not create its parent folders, so the config folder has to
             // exist first.
             fs::create_directories(defaults_of(project).parent_path());
             // The target is never created. Opening the link follows it and fails as a missing
             // file would, so only the wording about the link sets this case apart.
             fs::create_symlink(project / "no-such-file.toml", defaults_of(project));
         },
         false, StartFailureCause::shipped_settings_missing,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             return restore_told(project, "No such file or directory", "is a link to a file that does not exist",
                                 " in place of the link");
         },
         only_restore_told},
        {"a default.toml that is a folder, with a local file after it",
         [](const fs::path& project) {
             project_markers(project);
             // Makes default.toml itself a directory, so the path exists but cannot be read as a
             // file.
             fs::create_directories(defaults_of(project));
             write_all(user_local_of(project), "[logs]\nenabled = true\n");
         },
         false, StartFailureCause::shipped_settings_missing,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             auto told = restore_told(project, "Is a directory", "is a folder", " in place of the folder");
             // Put in front of the advice that restore_told already added, since the report lists
             // files before it advises.
             told.rest.insert(told.rest.begin(), {std::string(settings_files_not_read_lead),
                                                  user_local_of(project).string()});
             return told;
         },
         only_restore_told},
        {"a folder that is not the project folder",
         [](const fs::path& project) { fs::create_directories(project / "elsewhere"); },
         false, StartFailureCause::project_resources,
         [](ServerProgram program, const fs::path& project, std::uint16_t) {
             // The folder exists but has none of the markers, so the same missing file is now
             // blamed on the choice of folder.
             return StartFailureTexts{
                 "the local server stopped: loading " + defaults_of(project).string(),
                 {"No such file or directory"},
                 {fmt::format("{} holds no vireo/config/default.toml, the shipped settings, so it is not the project "
                              "folder (or not all of it).",
                              project.string()),
                  wrong_folder_advice(program)}};
         },
         [](ServerProgram program) {
             auto not_told = no_port_advice(program);
             not_told.emplace_back(settings_files_lead);
             // The counterpart of only_restore_told: that list rules out the words about a wrong
             // folder, and this one rules out the advice to restore.
             not_told.emplace_back("Restore that file");
             return not_told;
         }},
    };
}

void expect_in_order(std::string_view text, const std::vector<std::string>& pieces) {
    // `at` is the end of the last match, so matches cannot overlap or go backwards. In "a b a" the
    // pieces "b", "a" match at 2 and 4, while "b", "b" fails on the second.
    std::size_t at = 0;
    for (const auto& piece : pieces) {
        const std::size_t found = text.find(piece, at);
        EXPECT_NE(found, std::string_view::npos) << "not told (in this order): " << piece << "\n" << text;
        // After a miss the position stays put, so the later pieces are still checked and one run
        // reports each that is missing.
        if (found != std::string_view::npos) at = found + piece.size();
    }
}

std::string line_holding(std::string_view text, std::string_view piece) {
    const std::size_t at = text.find(piece);
    if (at == std::string_view::npos) return {};
    // Searches backwards from the match for the break before it. For "ab\ncde\nf" and "d", the
    // match is at 4, the breaks are at 2 and 6, and the result is the three characters from 3,
    // "cde".
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
    const std::size_t end = text.find('\n', at);
    // A last line without a break runs to the end of the text.
    return std::string(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

}  // namespace halyard::testkit

#include "testkit/start_failure_cases.hpp"

#include <fmt/format.h>

#include "testkit/test_util.hpp"

namespace halyard::testkit {

namespace fs = std::filesystem;
using testing::write_all;

namespace {

fs::path defaults_of(const fs::path& project) { return project / "vireo" / "config" / "default.toml"; }
fs::path project_local_of(const fs::path& project) { return project / "vireo" / "config" / "local.toml"; }
fs::path user_local_of(const fs::path& project) { return start_case_config_dir(project) / "local.toml"; }

// The markers of a whole project folder, without which the desktop would not take it.
void project_markers(const fs::path& project) {
    write_all(project / "vireo" / "Project.toml", "");
    fs::create_directories(project / "frontend");
    fs::create_directories(start_case_config_dir(project));
}

std::string port_advice(ServerProgram program) {
    return program == ServerProgram::desktop ? "set HALYARD_DESKTOP_PORT to a free port" : "--port and a free port";
}

std::vector<std::string> settings_told(const fs::path& project, std::vector<std::string> causes,
                                       const std::vector<fs::path>& locals, const std::string& advice) {
    std::vector<std::string> told{"the local server stopped: parsing Vireo app config"};
    told.insert(told.end(), causes.begin(), causes.end());
    told.emplace_back(settings_files_lead);
    told.push_back(defaults_of(project).string() + " (the shipped defaults)");
    for (const auto& local : locals) told.push_back(local.string());
    told.push_back(advice);
    return told;
}

const std::string refused_value_advice =
    "Correct the value in the file that holds it, or remove that file if it is a local.toml, and start this program "
    "again.";

std::vector<std::string> no_port_advice(ServerProgram program) {
    return {"End the other program that holds the port", port_advice(program)};
}

}  // namespace

fs::path start_case_config_dir(const fs::path& project) { return project / "config-home"; }

std::vector<StartFailureCase> start_failure_cases() {
    return {
        {"the port taken",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "");
         },
         true, StartFailureCause::port_in_use,
         [](ServerProgram program, const fs::path&, std::uint16_t port) {
             return std::vector<std::string>{
                 fmt::format("port {} is already in use: is the program already running?", port),
                 "End the other program that holds the port", port_advice(program)};
         },
         [](ServerProgram) { return std::vector<std::string>{settings_files_lead.data(), "Caused by"}; }},
        {"a refused value in the project's local.toml",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "[logs]\nenabled = true\n");
             write_all(project_local_of(project), "[logs]\nenabled = \"yes\"\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             return settings_told(project, {"invalid type: string \"yes\", expected a boolean for key `logs.enabled`"},
                                  {project_local_of(project)}, refused_value_advice);
         },
         no_port_advice},
        {"a refused value in the per-user local.toml",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "");
             write_all(project_local_of(project), "[audio]\nchunk_ms = 50\n");
             write_all(user_local_of(project), "[logs]\nenabled = \"yes\"\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             return settings_told(project, {"invalid type: string \"yes\", expected a boolean for key `logs.enabled`"},
                                  {project_local_of(project), user_local_of(project)}, refused_value_advice);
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
             return settings_told(project,
                                  {"invalid value for key `logs.directory`",
                                   "translation log folder must not contain a NUL character"},
                                  {user_local_of(project)}, refused_value_advice);
         },
         no_port_advice},
        {"a default.toml that is not TOML",
         [](const fs::path& project) {
             project_markers(project);
             write_all(defaults_of(project), "[logs\nenabled = true\n");
         },
         false, StartFailureCause::settings,
         [](ServerProgram, const fs::path& project, std::uint16_t) {
             const std::string shown = defaults_of(project).string();
             return std::vector<std::string>{
                 "the local server stopped: loading " + shown,
                 "TOML parse error at line 1",
                 std::string(settings_files_lead),
                 shown + " (the shipped defaults)",
                 fmt::format("Correct {} (restore it from the project's sources if it was changed) and start this "
                             "program again.",
                             shown)};
         },
         no_port_advice},
        {"no default.toml",
         [](const fs::path& project) { project_markers(project); },
         false, StartFailureCause::project_resources,
         [](ServerProgram program, const fs::path& project, std::uint16_t) {
             std::vector<std::string> told{
                 "the local server stopped: loading " + defaults_of(project).string(),
                 "No such file or directory",
                 fmt::format("{} holds no vireo/config/default.toml, the shipped settings, so it is not the project "
                             "folder (or not all of it).",
                             project.string()),
             };
             told.emplace_back(program == ServerProgram::desktop
                                   ? "Set HALYARD_PROJECT_ROOT to the project folder, the one that holds frontend and "
                                     "vireo/Project.toml, and start this program again."
                                   : "Start this program with --project-root and the project folder, the one that "
                                     "holds frontend and vireo/Project.toml.");
             return told;
         },
         [](ServerProgram program) {
             auto not_told = no_port_advice(program);
             not_told.emplace_back(settings_files_lead);
             return not_told;
         }},
    };
}

}  // namespace halyard::testkit

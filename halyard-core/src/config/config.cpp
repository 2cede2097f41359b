// Loading the configuration: dotenv files into the environment, the default and local TOML
// files merged, the records read strictly, then the target-language rule and the keys.
#include "config/config.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "config/config_toml.hpp"
#include "config/dotenv.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

// An environment variable that is present and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// HALYARD_CONFIG_DIR when usable: present, valid UTF-8, not blank; used untrimmed.
std::optional<fs::path> config_dir_override() {
    auto v = env_text("HALYARD_CONFIG_DIR");
    if (!v || is_blank(*v)) return std::nullopt;
    return fs::path(*v);
}

// Path components with "/" and "\" alike, repeated separators and "." dropped; a leading
// separator is kept as a component of its own.
std::vector<std::string> path_components(const fs::path& p) {
    std::string s = p.string();
    std::vector<std::string> out;
    if (!s.empty() && (s.front() == '/' || s.front() == '\\')) out.emplace_back("/");
    std::string part;
    auto flush = [&] {
        if (!part.empty() && part != ".") out.push_back(part);
        part.clear();
    };
    for (char c : s) {
        if (c == '/' || c == '\\') flush();
        else part += c;
    }
    flush();
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

bool path_exists(const fs::path& p) {
    // Exists when its metadata can be read; a folder counts.
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

std::string shown(const fs::path& p) { return path_to_utf8_lossy(p); }

// The settings files read and merged in order, and whether the local ones set the target
// language or list. `read` counts the files merged; a failure is that of files[read], with
// its path as context.
struct MergedSettings {
    toml::table merged;
    bool sets_target_language = false;
    bool sets_target_list = false;
};

Result<MergedSettings> merge_settings_files(const std::vector<SettingsFile>& files, std::size_t& read) {
    read = 0;
    MergedSettings out;
    for (const auto& file : files) {
        auto table = read_toml_file(file.path);
        if (!table) return std::unexpected(std::move(table.error()).context(settings_file_context(file.path)));
        if (file.kind == SettingsFileKind::local) {
            if (const auto* deepl = table->get_as<toml::table>("deepl")) {
                out.sets_target_language = out.sets_target_language || deepl->contains("target_language");
                out.sets_target_list = out.sets_target_list || deepl->contains("target_languages");
            }
        }
        merge_toml_tables(out.merged, std::move(*table));
        ++read;
    }
    return out;
}

}  // namespace

Status check_logs_directory(std::string_view directory) {
    if (directory.find('\0') != std::string_view::npos)
        return fail("translation log folder must not contain a NUL character");
    return {};
}

fs::path local_env_path(const fs::path& project_root) {
    if (auto dir = config_dir_override()) return *dir / ".env";
    return project_root / "vireo" / ".env";
}

fs::path local_config_path(const fs::path& project_root) {
    if (auto dir = config_dir_override()) return *dir / "local.toml";
    return project_root / "vireo" / "config" / "local.toml";
}

std::vector<std::string> effective_target_languages(const DeepLConfig& deepl) {
    const std::vector<std::string> single{deepl.target_language};
    const auto& source = deepl.target_languages.empty() ? single : deepl.target_languages;
    std::vector<std::string> out;
    for (const auto& entry : source) {
        const std::string_view code = trim(entry);
        if (code.empty()) continue;
        bool seen = false;
        for (const auto& kept : out) seen = seen || ascii_iequals(kept, code);
        if (!seen) out.emplace_back(code);
    }
    return out;
}

std::vector<SettingsFile> settings_files(const fs::path& project_root) {
    std::vector<SettingsFile> files{{project_root / "vireo" / "config" / "default.toml", SettingsFileKind::defaults}};
    const fs::path candidates[] = {project_root / "vireo" / "config" / "local.toml", local_config_path(project_root)};
    for (const auto& candidate : candidates) {
        if (!path_exists(candidate)) continue;
        bool already = false;
        for (const auto& f : files) already = already || (f.kind == SettingsFileKind::local && same_path(f.path, candidate));
        if (!already) files.push_back({candidate, SettingsFileKind::local});
    }
    return files;
}

std::string settings_file_context(const fs::path& file) { return fmt::format("loading {}", shown(file)); }

SettingsFilesReach settings_files_reach(const fs::path& project_root) {
    SettingsFilesReach reach{settings_files(project_root), 0};
    (void)merge_settings_files(reach.files, reach.read);
    return reach;
}

Result<AppConfig> load_app_config(const fs::path& project_root) {
    apply_dotenv_file(project_root / ".env");
    apply_dotenv_file(project_root / "vireo" / ".env");
    apply_dotenv_file(local_env_path(project_root));

    // After the dotenv files: one of them may name the configuration folder.
    std::size_t read = 0;
    auto settings = merge_settings_files(settings_files(project_root), read);
    if (!settings) return std::unexpected(std::move(settings.error()));
    const bool sets_target_language = settings->sets_target_language;
    const bool sets_target_list = settings->sets_target_list;

    auto config = app_config_from_toml(settings->merged);
    if (!config) return std::unexpected(std::move(config.error()).context("parsing Vireo app config"));
    // Refused by the same rule as in the settings request, whichever file holds it.
    if (auto s = check_logs_directory(config->logs.directory); !s)
        return std::unexpected(
            std::move(s.error()).context("invalid value for key `logs.directory`").context("parsing Vireo app config"));

    auto& deepl = config->deepl;
    if (sets_target_language && !sets_target_list) {
        deepl.target_languages = {deepl.target_language};
    } else {
        deepl.target_languages = effective_target_languages(deepl);
        if (!deepl.target_languages.empty()) deepl.target_language = deepl.target_languages.front();
    }

    if (auto v = env_text("DEEPL_AUTH_KEY")) deepl.auth_key = std::move(*v);
    if (auto v = env_text("OPENAI_API_KEY")) config->openai.auth_key = std::move(*v);
    if (auto v = env_text("HALYARD_RELAY_TOKEN")) config->relay.publish_token = std::move(*v);
    return config;
}

}  // namespace halyard

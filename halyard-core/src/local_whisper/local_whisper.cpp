#include "local_whisper/local_whisper.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace halyard {

namespace fs = std::filesystem;

fs::path resolve_project_path(const fs::path& root, const fs::path& path) {
    if (path.is_absolute()) return path;
    return root / path;
}

namespace {
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !fs::is_directory(p, ec);
}
}  // namespace

std::optional<fs::path> find_executable(std::string_view name) {
    const fs::path candidate{std::string(name)};
    const auto components = std::distance(candidate.begin(), candidate.end());
    if (components >= 2 && is_file(candidate)) return candidate;
    const char* path_var = std::getenv("PATH");
    if (path_var == nullptr) return std::nullopt;
    std::string_view rest(path_var);
    while (true) {
        const auto sep = rest.find(':');
        const std::string_view entry = rest.substr(0, sep);
        const fs::path joined = fs::path(std::string(entry)) / candidate;
        if (is_file(joined)) return joined;
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + 1);
    }
    return std::nullopt;
}

std::string LocalWhisperClient::base_url() const {
    return fmt::format("http://{}:{}", config_.server_host, config_.server_port);
}

fs::path LocalWhisperClient::model_path() const { return resolve_project_path(root_, config_.model_path); }

bool LocalWhisperClient::is_available() const {
    std::error_code ec;
    if (!fs::exists(model_path(), ec)) return false;
    const std::string& exe = config_.engine == "whisper_server" ? config_.server_executable : config_.executable;
    return find_executable(exe).has_value();
}

}  // namespace halyard

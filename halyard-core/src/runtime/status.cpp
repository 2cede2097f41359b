#include "runtime/status.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/text.hpp"

namespace halyard {

namespace fs = std::filesystem;

std::vector<std::string> find_test_audio_files(const fs::path& project_root) {
    static const char* const extensions[] = {"wav", "mp3", "m4a", "aac", "ogg", "flac", "webm"};
    std::vector<std::string> out;
    const fs::path folder = project_root / "test-audio";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = folder / it->path().filename();
        std::error_code fec;
        if (!fs::is_regular_file(path, fec) || fec) continue;
        const std::string name = it->path().filename().native();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name == "..") continue;
        const std::string ext_raw = name.substr(dot + 1);
        if (!is_valid_utf8(ext_raw)) continue;
        const std::string ext = unicode_lower(ext_raw);
        if (std::find(std::begin(extensions), std::end(extensions), ext) == std::end(extensions)) continue;
        const fs::path rel = path.lexically_relative(project_root);
        if (rel.empty() || *rel.begin() == "..") continue;
        out.push_back(path_to_utf8_lossy(rel));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Written directly: the snapshot of a long session is large, and its document form is
// far slower than its own text writer.
std::string StatusResponse::to_json_text() const {
    std::string out = fmt::format("{{\"running\":{},\"task_done\":{},\"snapshot\":", running, task_done);
    snapshot.write_json(out);
    out += ",\"config\":";
    out += dump_json(config);
    out += fmt::format(",\"whisper_available\":{},\"whisper_model_path\":", whisper_available);
    out += dump_json(Json(whisper_model_path));
    out += ",\"whisper_server_url\":";
    out += dump_json(Json(whisper_server_url));
    out += ",\"glossary\":";
    out += dump_json(glossary.to_json());
    out += ",\"test_audio_files\":";
    out += dump_json(Json(test_audio_files));
    out += ",\"translation_log\":";
    out += dump_json(translation_log.to_json());
    out += "}";
    return out;
}

}  // namespace halyard

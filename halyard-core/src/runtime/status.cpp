#include "runtime/status.hpp"

#include <algorithm>
#include <system_error>

#include "base/file_util.hpp"
#include "base/json_text.hpp"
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
        const fs::path& name_path = it->path().filename();
        const std::string& name = name_path.native();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name == "..") continue;
        const std::string_view ext_raw = std::string_view(name).substr(dot + 1);
        if (!is_valid_utf8(ext_raw)) continue;
        const std::string ext = unicode_lower(ext_raw);
        if (std::find(std::begin(extensions), std::end(extensions), ext) == std::end(extensions)) continue;
        // The listing's own file type spares a lookup per file; links are still followed.
        std::error_code fec;
        if (!it->is_regular_file(fec) || fec) continue;
        // A direct child of the folder: its path relative to the root is the folder's name
        // and its own.
        out.push_back(path_to_utf8_lossy(fs::path("test-audio") / name_path));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Written directly: every control answer carries it, and the snapshot of a long session is
// large; the document forms are far slower than the text writers.
std::string StatusResponse::to_json_text() const {
    std::string out;
    out.reserve(4096);
    out += running ? "{\"running\":true" : "{\"running\":false";
    out += task_done ? ",\"task_done\":true,\"snapshot\":" : ",\"task_done\":false,\"snapshot\":";
    snapshot.write_json(out);
    out += ",\"config\":";
    out += config ? std::string_view(*config) : std::string_view("null");
    out += whisper_available ? ",\"whisper_available\":true" : ",\"whisper_available\":false";
    out += ",\"whisper_model_path\":";
    write_json_string(out, whisper_model_path);
    out += ",\"whisper_server_url\":";
    write_json_string(out, whisper_server_url);
    out += ",\"glossary\":";
    glossary.write_json(out);
    out += ",\"test_audio_files\":[";
    for (std::size_t i = 0; i < test_audio_files.size(); ++i) {
        if (i) out += ',';
        write_json_string(out, test_audio_files[i]);
    }
    out += "],\"translation_log\":";
    translation_log.write_json(out);
    out += '}';
    return out;
}

}  // namespace halyard

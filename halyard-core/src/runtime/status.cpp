/*
 * Gathers what a status record shows and writes it as JSON. Paths and texts that follow from the
 * configuration are worked out once in the settings; the glossary text and the audio folder are
 * read from disk elsewhere or here and passed on as plain values. The glossary cache compares text
 * and settings with those of its last record and rebuilds only when either differs. The response
 * then joins JSON texts made earlier with the fields it writes itself, so serializing touches no
 * disk.
 */
#include "runtime/status.hpp"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/detail/disk_call_hook.hpp"
#include "base/file_util.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "local_whisper/local_whisper.hpp"

namespace halyard {

namespace fs = std::filesystem;

// Members are initialized in the order the class declares them, so glossary_path must stay
// declared before glossary_path_text, which is built from it.
StatusSettings::StatusSettings(const fs::path& project_root, const AppConfig& config)
    : glossary(config.glossary),
      glossary_id(config.deepl.glossary_id),
      glossary_path(local_glossary_path(project_root, config.glossary)),
      glossary_path_text(path_to_utf8_lossy(glossary_path)),
      logs(config.logs) {
    const LocalWhisperClient whisper(project_root, config.whisper);
    whisper_model_path = whisper.model_path();
    whisper_model_path_text = path_to_utf8_lossy(whisper_model_path);
    whisper_executable = whisper.executable_name();
    whisper_server_url = whisper.base_url();
}

namespace {

constexpr std::string_view audio_extensions[] = {"wav", "mp3", "m4a", "aac", "ogg", "flac", "webm"};

// Takes the extension without its dot. Plain ASCII is compared without building a string; other
// text must be valid UTF-8 and match a table entry exactly once lower-cased.
bool is_audio_extension(std::string_view ext) {
    const bool ascii = std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return std::any_of(std::begin(audio_extensions), std::end(audio_extensions),
                           [&](std::string_view known) { return ascii_iequals(ext, known); });
    }
    if (!is_valid_utf8(ext)) return false;
    const std::string lower = unicode_lower(ext);
    return std::find(std::begin(audio_extensions), std::end(audio_extensions), lower) != std::end(audio_extensions);
}

// A regular file, links followed; the listing's own type spares a lookup for most entries.
bool is_regular_entry(int folder, const dirent64& entry) {
    if (entry.d_type == DT_REG) return true;
    // Links and entries of unreported type need the lookup below; a directory named "x.wav" is
    // refused here without one. A dangling link fails the lookup and is left out.
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(folder, entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ShownGlossary::ShownGlossary(GlossaryInfo glossary) : info(std::move(glossary)) { info.write_json(json); }

// Settings are compared by pointer, so an equal but separately built object counts as a change.
// Keeping last_settings_ alive also stops its address from being reused by newer settings.
std::shared_ptr<const ShownGlossary> ShownGlossaryCache::get(std::string text,
                                                            const std::shared_ptr<const StatusSettings>& settings) {
    {
        std::lock_guard lock(mutex_);
        if (last_ && last_settings_ == settings && last_->info.tsv == text) return last_;
    }
    // Parsing runs outside the lock. Two threads may both miss and parse; each returns its own
    // record and the later store stays cached.
    auto shown = std::make_shared<const ShownGlossary>(
        glossary_info(std::move(text), settings->glossary_path_text, settings->glossary, settings->glossary_id));
    std::lock_guard lock(mutex_);
    last_ = shown;
    last_settings_ = settings;
    return shown;
}

// Read in every round of the status reads: the folder's entries straight from the system, without
// the per-entry paths and the buffers of the library's directory walk.
std::vector<std::string> find_test_audio_files(const fs::path& project_root) {
    return list_test_audio_folder(test_audio_folder(project_root));
}

// The folder name must match the prefix list_test_audio_folder puts before each file name.
fs::path test_audio_folder(const fs::path& project_root) { return project_root / "test-audio"; }

std::vector<std::string> list_test_audio_folder(const fs::path& folder_path) {
    detail::before_disk_call(detail::DiskCall::list_test_audio, folder_path);
    std::vector<std::string> out;
    const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A missing folder, or a path that is no folder, gives an empty list rather than an error.
    if (folder < 0) return out;
    alignas(dirent64) char listing[8192];
    for (;;) {
        const ssize_t n = ::getdents64(folder, listing, sizeof listing);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end, or a listing that cannot go on: what was read stands
        for (ssize_t at = 0; at < n;) {
            const auto& entry = *reinterpret_cast<const dirent64*>(listing + at);
            // Records vary in length, so the step comes from the record itself, and before the
            // checks, whose continue would otherwise loop on the same entry.
            at += entry.d_reclen;
            const std::string_view name = entry.d_name;
            const auto dot = name.rfind('.');
            // "talk.wav" has its dot at 4 and yields "wav"; ".wav" has it at 0 and is skipped. In
            // ".." the last dot is at 1, hence its own test.
            if (dot == std::string_view::npos || dot == 0 || name == "..") continue;
            if (!is_audio_extension(name.substr(dot + 1))) continue;
            if (!is_regular_entry(folder, entry)) continue;
            // A direct child of the folder: its path relative to the root is the folder's
            // name and its own.
            std::string relative = "test-audio/";
            relative += name;
            out.push_back(to_valid_utf8(relative));
        }
    }
    ::close(folder);
    // The system lists entries in no promised order; sorting keeps answers stable.
    std::sort(out.begin(), out.end());
    return out;
}

// Written directly: every control answer carries it, and the snapshot of a long session is
// large; the document forms are far slower than the text writers.
std::string StatusResponse::to_json_text() const {
    std::string out;
    out.reserve(1024 + (snapshot ? snapshot->json().size() : 0) + (glossary ? glossary->json.size() : 0) +
                (config ? config->size() : 0));
    out += running ? "{\"running\":true" : "{\"running\":false";
    out += task_done ? ",\"task_done\":true,\"snapshot\":" : ",\"task_done\":false,\"snapshot\":";
    if (snapshot) out += snapshot->json();
    else CaptionSnapshot{}.write_json(out);
    out += ",\"config\":";
    // Inserted unescaped, so the shared text must already be complete JSON.
    out += config ? std::string_view(*config) : std::string_view("null");
    out += whisper_available ? ",\"whisper_available\":true" : ",\"whisper_available\":false";
    out += ",\"whisper_model_path\":";
    write_json_string(out, whisper_model_path);
    out += ",\"whisper_server_url\":";
    write_json_string(out, whisper_server_url);
    out += ",\"glossary\":";
    if (glossary) out += glossary->json;
    else GlossaryInfo{}.write_json(out);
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

#pragma once
// The status record the status endpoint answers: running state, the caption snapshot,
// the configuration's JSON form, recognition availability, glossary, test audio files
// and the translation log's state. A plain value; built by the session runtime.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_util.hpp"
#include "captions/captions.hpp"
#include "captions/translation_log.hpp"
#include "config/config.hpp"
#include "config/glossary.hpp"
#include "runtime/published_snapshot.hpp"

namespace halyard {

// What the status record takes from the configuration: the settings it reads and the
// paths and texts it shows, worked out once for a configuration rather than per record.
struct StatusSettings {
    StatusSettings(const std::filesystem::path& project_root, const AppConfig& config);

    GlossaryConfig glossary;
    std::string glossary_id;               // the DeepL settings' active glossary
    std::filesystem::path glossary_path;   // the local glossary file below the root
    std::string glossary_path_text;
    std::filesystem::path whisper_model_path;
    std::string whisper_model_path_text;
    std::string whisper_executable;        // the program the engine runs
    std::string whisper_server_url;
    TranslationLogsConfig logs;
};

// A glossary record as status records show it, with its JSON text.
struct ShownGlossary {
    explicit ShownGlossary(GlossaryInfo glossary);

    GlossaryInfo info;
    std::string json;
};

// The glossary of the last round of status reads with the settings it was made under: a
// file that reads the same under the same settings is shown with that record rather than
// parsed and written out again. The file itself is read in every round.
//
// Threading: any thread.
class ShownGlossaryCache {
public:
    std::shared_ptr<const ShownGlossary> get(std::string text, const std::shared_ptr<const StatusSettings>& settings);

private:
    std::mutex mutex_;
    std::shared_ptr<const ShownGlossary> last_;
    std::shared_ptr<const StatusSettings> last_settings_;
};

struct StatusResponse {
    bool running = false;
    bool task_done = true;
    // The caption snapshot, shared with the last publish (and its JSON text with the caption
    // sockets) while the captions stand as then published; none stands for an empty one.
    SnapshotPtr snapshot;
    // The configuration's JSON text, shared while the configuration stays as it is.
    std::shared_ptr<const std::string> config;
    bool whisper_available = false;
    std::string whisper_model_path;
    std::string whisper_server_url;
    // Shared while the glossary reads the same; none stands for a record without entries.
    std::shared_ptr<const ShownGlossary> glossary;
    std::vector<std::string> test_audio_files;
    TranslationLogStatus translation_log;

    // The answer of the status endpoint.
    std::string to_json_text() const;
};

// Audio files directly under "test-audio", relative to the root, sorted byte-wise.
std::vector<std::string> find_test_audio_files(const std::filesystem::path& project_root);
// The same for that folder as `test_audio_folder` names it.
std::vector<std::string> list_test_audio_folder(const std::filesystem::path& folder);
std::filesystem::path test_audio_folder(const std::filesystem::path& project_root);

}  // namespace halyard

#pragma once
// The status record the status endpoint answers: running state, the caption snapshot,
// the configuration's JSON form, recognition availability, glossary, test audio files
// and the translation log's state. A plain value; built by the session runtime.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json_util.hpp"
#include "captions/captions.hpp"
#include "captions/translation_log.hpp"
#include "config/glossary.hpp"

namespace halyard {

struct StatusResponse {
    bool running = false;
    bool task_done = true;
    CaptionSnapshot snapshot;
    // The configuration's JSON text, shared while the configuration stays as it is.
    std::shared_ptr<const std::string> config;
    bool whisper_available = false;
    std::string whisper_model_path;
    std::string whisper_server_url;
    GlossaryInfo glossary;
    std::vector<std::string> test_audio_files;
    TranslationLogStatus translation_log;

    // The answer of the status endpoint.
    std::string to_json_text() const;
};

// Audio files directly under "test-audio", relative to the root, sorted byte-wise.
std::vector<std::string> find_test_audio_files(const std::filesystem::path& project_root);

}  // namespace halyard

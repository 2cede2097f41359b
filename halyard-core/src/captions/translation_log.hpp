#pragma once
// The per-session translation log: held in memory while the session runs and written as
// one JSON file when it is finished (at stop, or when the next session starts).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json_util.hpp"
#include "captions/captions.hpp"
#include "captions/overlay_stream.hpp"
#include "config/config.hpp"

namespace halyard {

struct TargetTexts {
    std::string final_text;
    std::string tentative_text;
    std::string display_text;
};

struct TextEvent {
    double at_unix = 0.0;
    std::string mode;
    std::string public_status;
    std::string operator_status;
    std::string source_language;
    std::string source_final;
    std::string source_tentative;
    std::string target_language;
    std::vector<std::pair<std::string, TargetTexts>> targets;  // ascending code order
    std::vector<std::string> errors;
};

struct FinalResult {
    std::string source_language;
    std::string source_text;
    std::vector<std::pair<std::string, TargetTexts>> targets;  // ascending code order
};

struct DisplayedCaptionRecord {
    double at_unix = 0.0;
    std::string language;
    std::string text;
    bool llm_condensed = false;
    std::optional<std::int64_t> caption_backlog_ms;
};

struct LlmCondensation {
    double at_unix = 0.0;
    std::string language;
    std::string original_text;
    std::string condensed_text;
    std::uint64_t original_words = 0;
    std::uint64_t condensed_words = 0;
    std::uint64_t target_words = 0;
    double backlog_seconds = 0.0;
};

struct CondenseSettingsRecord {
    bool enabled = false;
    double trigger_lag_seconds = 0.0;
    double target_lag_seconds = 0.0;
    std::string model;
};

struct LogSettingsRecord {
    bool debug_text_events = false;
};

struct TranslationLogHeader {
    std::string mode;
    double started_at_unix = 0.0;
    std::optional<double> stopped_at_unix;
    std::string source_language;
    std::vector<std::string> target_languages;
    std::string log_path;
    CaptionsConfig caption_settings;  // the session's; the log records its line and timing limits
    CondenseSettingsRecord condense_settings;
    LogSettingsRecord log_settings;
};

struct TranslationLogStatus {
    bool enabled = false;
    std::string directory;
    std::string effective_directory;
    bool debug_text_events = false;
    bool active = false;
    std::optional<std::string> current_path;
    std::optional<std::string> last_path;

    // The record as compact JSON text, written directly: every status answer carries it.
    void write_json(std::string& out) const;
};

class TranslationLogSession {
public:
    TranslationLogHeader header;
    FinalResult final_result;
    std::vector<TextEvent> text_events;
    std::vector<DisplayedCaptionRecord> displayed_captions;
    std::vector<LlmCondensation> llm_condensations;
    std::uint32_t schema_version = 1;
    std::filesystem::path path;
    std::optional<std::string> last_text_event_key;
    std::optional<std::string> last_displayed_caption_key;
    bool debug_text_events = false;

    void record_snapshot(const CaptionSnapshot& snapshot);
    // Consumes the session. The file is created exclusively: an existing file is never
    // replaced; when the chosen name has been taken meanwhile, the next free one is used.
    // The path comes back once the file and then its folder have been flushed to disk.
    Result<std::filesystem::path> write(const CaptionSnapshot* final_snapshot) &&;

    Json to_json() const;
};

// The file work of a session's start, apart from the log so that it can run where nothing
// waits for the disk: creates the log folder and chooses a free name in it. None when the
// logs are off.
Result<std::optional<TranslationLogSession>> open_translation_log_session(const AppConfig& config,
                                                                          const std::string& mode);

// The open session and the last path written. `start_session` and `finish_session` do their
// file work in the call; a caller that must not wait for the disk takes the session out,
// writes it elsewhere and reports the path back (`take_session`, `note_written`), and opens
// a session made by `open_translation_log_session` (`open_session`).
class TranslationLog {
public:
    Result<std::optional<std::filesystem::path>> start_session(const AppConfig& config, const std::string& mode);
    Result<std::optional<std::filesystem::path>> finish_session(const CaptionSnapshot* final_snapshot);
    std::optional<TranslationLogSession> take_session();
    void open_session(TranslationLogSession session);
    void note_written(const std::filesystem::path& path);
    TranslationLogStatus status(const TranslationLogsConfig& logs) const;
    void record_displayed_caption(DisplayedCaption caption);
    void record_condensation(const CondenseRequest& request, const std::string& condensed_text);

    // The open session, if any (records of published snapshots go here).
    TranslationLogSession* current() { return current_ ? &*current_ : nullptr; }
    const std::optional<std::filesystem::path>& last_path() const { return last_path_; }

private:
    std::optional<TranslationLogSession> current_;
    std::optional<std::filesystem::path> last_path_;
};

std::filesystem::path effective_logs_directory(const std::string& configured);
// The same as display text, for the status record.
std::string effective_logs_directory_text(const std::string& configured);
std::filesystem::path default_logs_directory();

}  // namespace halyard

#pragma once
// The records of the JSON interface, read from request bodies and query strings. A body
// or query that does not fit its record is refused with a plain-text answer (status and
// text, http/request_input.hpp) before any handler runs.
//
// Reading follows the usual strict rules: keys are matched exactly, unknown keys are
// skipped, a field given twice or a missing required field refuses the record, and a
// record may also be given as an array of its field values in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_input.hpp"

namespace halyard {

// The start request and its managed session belong to the session runtime
// (runtime/start_request.hpp); they are read here like every other record.
struct StartRequest;
struct ManagedSessionInfo;

struct FailoverRequest {
    std::string mode;
    bool operator==(const FailoverRequest&) const = default;
};

struct AudioGainRequest {
    float gain_db = 0.0f;
    bool operator==(const AudioGainRequest&) const = default;
};

struct AudioMonitorRequest {
    std::optional<std::string> device_id;
    bool operator==(const AudioMonitorRequest&) const = default;
};

struct LanguageRequest {
    std::string source_language;
    std::optional<std::string> target_language;
    std::optional<std::vector<std::string>> target_languages;
    bool operator==(const LanguageRequest&) const = default;
};

struct TestCaptionRequest {
    std::string source;
    std::string target;
    bool final_segment = true;
    std::optional<bool> final;
    bool operator==(const TestCaptionRequest&) const = default;
};

struct CaptionSettingsUpdate {
    std::optional<double> overlay_refresh_hz;
    std::optional<std::uint64_t> tentative_delay_ms;
    std::optional<std::uint64_t> per_word_display_ms;
    std::optional<bool> stable_tentative;
    std::optional<bool> display_tentative;
    std::optional<std::uint64_t> clear_after_silence_ms;
    bool operator==(const CaptionSettingsUpdate&) const = default;
};

struct CondenseSettingsUpdate {
    std::optional<bool> enabled;
    std::optional<double> trigger_lag_seconds;
    std::optional<double> target_lag_seconds;
    std::optional<double> cooldown_seconds;
    std::optional<double> timeout_seconds;
    std::optional<std::uint64_t> min_input_words;
    std::optional<std::uint64_t> max_input_words;
    std::optional<double> max_ratio;
    std::optional<std::string> openai_api_base_url;
    std::optional<std::string> openai_model;
    bool operator==(const CondenseSettingsUpdate&) const = default;
};

struct RelaySettingsUpdate {
    bool enabled = false;
    std::string base_url;
    std::string event_slug;
    std::optional<std::uint64_t> publish_interval_ms;
    std::optional<std::string> publish_token;
    std::optional<bool> save_publish_token;
    std::optional<bool> tts_audio_allowed;
    bool operator==(const RelaySettingsUpdate&) const = default;
};

struct TranslationLogSettingsUpdate {
    bool enabled = false;
    std::optional<std::string> directory;
    std::optional<bool> debug_text_events;
    bool operator==(const TranslationLogSettingsUpdate&) const = default;
};

struct DirectoryPickerRequest {
    std::optional<std::string> directory;
    bool operator==(const DirectoryPickerRequest&) const = default;
};

struct CopyTextRequest {
    std::string text;
    bool operator==(const CopyTextRequest&) const = default;
};

struct OpenUrlRequest {
    std::string url;
    bool operator==(const OpenUrlRequest&) const = default;
};

struct NativeOverlayStartRequest {
    std::uint64_t screen = 0;
    bool all_screens = false;
    std::string language;
    std::uint32_t font_size = 25;
    std::uint32_t bottom = 10;
    std::uint32_t width = 1180;
    bool debug_bg = false;
    bool operator==(const NativeOverlayStartRequest&) const = default;
};

struct SignInStatusQuery {
    std::string state;
    bool operator==(const SignInStatusQuery&) const = default;
};

// Reads one record from a JSON body (already known to be JSON by its content type and
// within the size limit). Defined for every record above.
template <class T>
Read<T> read_json_record(std::string_view body);

// The query's `state`, refused when it is missing or given twice.
Read<SignInStatusQuery> read_sign_in_status_query(std::string_view query);

}  // namespace halyard

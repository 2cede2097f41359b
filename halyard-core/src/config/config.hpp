#pragma once
// The program's configuration: ten plain section records with built-in defaults, read
// strictly from the merged TOML files, with the service keys taken from the environment.
//
// Each record is described once, beside its declaration: the described fields, in
// declaration order, are its TOML keys, its JSON keys and the keys its settings writer
// sets (config/config_fields.hpp walks them). A field that is no setting says so with
// `config_field_kind`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.hpp"

namespace halyard {

// Describes a record: its fields (Boost.Describe) and the name that reading errors show
// as "struct <name>".
#define HALYARD_CONFIG_RECORD(Record, Fields)  \
    BOOST_DESCRIBE_STRUCT(Record, (), Fields) \
    constexpr std::string_view config_record_name(const Record*) { return #Record; }

enum class ConfigFieldKind {
    setting,       // a TOML key, shown in the JSON form, written by the settings writers
    secret,        // from the environment only: never read from TOML, shown only as "is set"
    runtime_only,  // set while the program runs: neither read from TOML nor shown
};
template <auto Member>
inline constexpr ConfigFieldKind config_field_kind = ConfigFieldKind::setting;

struct TranslationModeConfig {
    std::string primary = "deepl_voice";
    std::string fallback = "local_whisper_deepl_text";
    std::string failover = "manual";
};
HALYARD_CONFIG_RECORD(TranslationModeConfig, (primary, fallback, failover))

struct AudioConfig {
    std::string device_id;
    std::string preferred_device_name_contains = "Wireless Microphone";
    std::uint32_t sample_rate = 16000;
    std::uint16_t channels = 1;
    std::uint32_t chunk_ms = 100;
    float gain_db = 0.0f;
    bool noise_gate_enabled = false;
};
HALYARD_CONFIG_RECORD(AudioConfig, (device_id, preferred_device_name_contains, sample_rate, channels, chunk_ms,
                                    gain_db, noise_gate_enabled))

struct DeepLConfig {
    std::string api_base_url = "https://api.deepl.com";
    std::string source_language = "pl";
    std::string source_language_mode = "fixed";
    std::string target_language = "en-US";
    std::vector<std::string> target_languages{"en-US"};
    std::string formality = "formal";
    std::string glossary_id;
    std::string voice_message_format = "json";
    std::string voice_source_media_content_type = "audio/pcm;encoding=s16le;rate=16000";
    std::string model_type_text_mode = "prefer_quality_optimized";
    std::string auth_key;
};
HALYARD_CONFIG_RECORD(DeepLConfig, (api_base_url, source_language, source_language_mode, target_language,
                                    target_languages, formality, glossary_id, voice_message_format,
                                    voice_source_media_content_type, model_type_text_mode, auth_key))
template <>
inline constexpr ConfigFieldKind config_field_kind<&DeepLConfig::auth_key> = ConfigFieldKind::secret;

struct OpenAIConfig {
    std::string api_base_url = "https://api.openai.com/v1";
    std::string model = "gpt-4.1-nano";
    std::string auth_key;
};
HALYARD_CONFIG_RECORD(OpenAIConfig, (api_base_url, model, auth_key))
template <>
inline constexpr ConfigFieldKind config_field_kind<&OpenAIConfig::auth_key> = ConfigFieldKind::secret;

struct GlossaryConfig {
    std::string local_path = "config/glossary.tsv";
    std::string name = "Lumora Live PL-EN";
    std::string source_lang = "pl";
    std::string target_lang = "en";
};
HALYARD_CONFIG_RECORD(GlossaryConfig, (local_path, name, source_lang, target_lang))

struct WhisperConfig {
    std::string engine = "whisper_server";
    std::string model = "large-v3";
    std::string model_path = "models/whisper/ggml-large-v3.bin";
    std::string fallback_model_path = "models/whisper/ggml-small.bin";
    std::string language = "pl";
    bool vad_enabled = true;
    float max_segment_seconds = 5.0f;
    float min_segment_seconds = 1.5f;
    std::uint32_t silence_close_ms = 650;
    float speech_threshold = 0.015f;
    bool keep_temp_audio = false;
    std::string executable = "whisper-cli";
    std::string server_executable = "whisper-server";
    std::string server_host = "127.0.0.1";
    std::uint16_t server_port = 8091;
    bool server_autostart = true;
    float server_timeout_seconds = 120.0f;
    float temperature = 0.0f;
};
HALYARD_CONFIG_RECORD(WhisperConfig, (engine, model, model_path, fallback_model_path, language, vad_enabled,
                                      max_segment_seconds, min_segment_seconds, silence_close_ms, speech_threshold,
                                      keep_temp_audio, executable, server_executable, server_host, server_port,
                                      server_autostart, server_timeout_seconds, temperature))

struct CaptionsConfig {
    std::size_t max_lines = 2;
    std::size_t max_chars_per_line = 48;
    std::size_t min_words_per_caption = 3;
    std::size_t max_words_per_caption = 12;
    bool display_tentative = true;
    bool stable_tentative = true;
    std::uint64_t tentative_delay_ms = 450;
    double overlay_refresh_hz = 3.0;
    std::uint64_t hold_final_ms = 2500;
    std::uint64_t min_final_display_ms = 1500;
    std::uint64_t per_word_display_ms = 400;
    std::uint64_t max_final_display_ms = 6000;
    std::uint64_t final_page_grace_ms = 1200;
    std::uint64_t short_final_grace_ms = 3000;
    std::uint64_t clear_after_silence_ms = 9000;
    std::uint32_t font_size = 25;
    std::string position = "bottom";
};
HALYARD_CONFIG_RECORD(CaptionsConfig, (max_lines, max_chars_per_line, min_words_per_caption, max_words_per_caption,
                                       display_tentative, stable_tentative, tentative_delay_ms, overlay_refresh_hz,
                                       hold_final_ms, min_final_display_ms, per_word_display_ms,
                                       max_final_display_ms, final_page_grace_ms, short_final_grace_ms,
                                       clear_after_silence_ms, font_size, position))

struct CaptionCondenseConfig {
    bool enabled = false;
    double trigger_lag_seconds = 10.0;
    double target_lag_seconds = 5.0;
    double cooldown_seconds = 15.0;
    double timeout_seconds = 1.2;
    std::size_t min_input_words = 35;
    std::size_t max_input_words = 180;
    double max_ratio = 0.65;
};
HALYARD_CONFIG_RECORD(CaptionCondenseConfig, (enabled, trigger_lag_seconds, target_lag_seconds, cooldown_seconds,
                                              timeout_seconds, min_input_words, max_input_words, max_ratio))

struct RelayConfig {
    bool enabled = false;
    // Sent with every publish, set by the relay settings request.
    bool tts_audio_allowed = false;
    std::string base_url = "https://relay.halyard.app";
    std::string event_slug = "test";
    // From the environment or the relay settings request.
    std::string publish_token;
    std::uint64_t publish_interval_ms = 250;
};
HALYARD_CONFIG_RECORD(RelayConfig, (enabled, tts_audio_allowed, base_url, event_slug, publish_token,
                                    publish_interval_ms))
template <>
inline constexpr ConfigFieldKind config_field_kind<&RelayConfig::tts_audio_allowed> = ConfigFieldKind::runtime_only;
template <>
inline constexpr ConfigFieldKind config_field_kind<&RelayConfig::publish_token> = ConfigFieldKind::secret;

struct TranslationLogsConfig {
    bool enabled = true;
    std::string directory;
    bool debug_text_events = false;
};
HALYARD_CONFIG_RECORD(TranslationLogsConfig, (enabled, directory, debug_text_events))

// A log folder's name holds no NUL: the system would take the text before it for the
// folder, another one than the one named, and the session's log would be lost there.
// Fails with "translation log folder must not contain a NUL character".
Status check_logs_directory(std::string_view directory);

struct AppConfig {
    TranslationModeConfig translation_mode;
    AudioConfig audio;
    DeepLConfig deepl;
    OpenAIConfig openai;
    GlossaryConfig glossary;
    WhisperConfig whisper;
    CaptionsConfig captions;
    CaptionCondenseConfig condense;
    RelayConfig relay;
    TranslationLogsConfig logs;
};
HALYARD_CONFIG_RECORD(AppConfig, (translation_mode, audio, deepl, openai, glossary, whisper, captions, condense,
                                  relay, logs))

// Loading.
Result<AppConfig> load_app_config(const std::filesystem::path& project_root);
std::filesystem::path local_env_path(const std::filesystem::path& project_root);
std::filesystem::path local_config_path(const std::filesystem::path& project_root);

// The TOML files `load_app_config` reads, in the order it merges them: the shipped
// defaults (listed whether or not the file is there: the load needs it), then each local
// file that exists, a file named twice only once. For telling the operator where a value
// that the load refused can stand.
enum class SettingsFileKind { defaults, local };
struct SettingsFile {
    std::filesystem::path path;
    SettingsFileKind kind = SettingsFileKind::local;
};
std::vector<SettingsFile> settings_files(const std::filesystem::path& project_root);
// The context a failure to read or parse one of them gets: "loading {path}".
std::string settings_file_context(const std::filesystem::path& file);
// How far the load gets through those files, told from what they hold now: `files` as
// `settings_files` lists them, the first `read` of them read and merged. With fewer read
// than listed, the next one stops the load (it cannot be read or is not TOML) and the load
// never reaches the ones after it; with all read, a failing load was refused by the merged
// value. For telling the operator, after a failed load, which files it read.
struct SettingsFilesReach {
    std::vector<SettingsFile> files;
    std::size_t read = 0;
};
SettingsFilesReach settings_files_reach(const std::filesystem::path& project_root);
std::vector<std::string> effective_target_languages(const DeepLConfig& deepl);

}  // namespace halyard

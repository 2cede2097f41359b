#pragma once
// The TOML side of the configuration: strict record reading, the file reader and the merge.
// Kept apart from config.hpp so that most files never include the TOML library.

#include <filesystem>

#include <toml++/toml.h>

#include "config/config.hpp"

namespace halyard {

// Strict reading of each record from a TOML value (a table, or an array read by position).
Result<TranslationModeConfig> translation_mode_config_from_toml(const toml::node& v);
Result<AudioConfig> audio_config_from_toml(const toml::node& v);
Result<DeepLConfig> deepl_config_from_toml(const toml::node& v);
Result<OpenAIConfig> openai_config_from_toml(const toml::node& v);
Result<GlossaryConfig> glossary_config_from_toml(const toml::node& v);
Result<WhisperConfig> whisper_config_from_toml(const toml::node& v);
Result<CaptionsConfig> captions_config_from_toml(const toml::node& v);
Result<CaptionCondenseConfig> condense_config_from_toml(const toml::node& v);
Result<RelayConfig> relay_config_from_toml(const toml::node& v);
Result<TranslationLogsConfig> logs_config_from_toml(const toml::node& v);
Result<AppConfig> app_config_from_toml(const toml::node& v);

// Reads the whole file as UTF-8 and parses it as one TOML document; errors carry no context.
Result<toml::table> read_toml_file(const std::filesystem::path& path);
// Parses TOML text; `source` only names it in messages.
Result<toml::table> parse_toml_text(std::string_view text, const std::filesystem::path& source = {});
// Deep merge: tables merge key by key, any other overlay value replaces the base value whole.
void merge_toml_tables(toml::table& base, toml::table&& overlay);

}  // namespace halyard

#pragma once
// The TOML side of the configuration: strict record reading, the file reader and the merge.
// Kept apart from config.hpp so that most files never include the TOML library.

#include <filesystem>
#include <string>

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

// The document as TOML text that a reader takes back as it is: plain keys before sub-tables,
// every table under a header of its own (one read as an inline table too), keys in sorted
// order, each element of a non-empty array on a line of its own, texts as basic strings with
// escapes, floats in their shortest form. Text that is not valid UTF-8 cannot be written
// as it is: callers read the text back and compare it with `same_toml_values`.
std::string toml_document_text(const toml::table& doc);
// Whether two values are the same at every level: same kinds, keys and values, a NaN equal
// to any NaN; whether a table was written inline does not count.
bool same_toml_values(const toml::node& a, const toml::node& b);

}  // namespace halyard

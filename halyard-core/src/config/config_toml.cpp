// Strict reading of the configuration records from TOML values, the TOML file reader and
// the deep merge of TOML tables.
#include "config/config_toml.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/text.hpp"

namespace halyard {
namespace {

// Each record lists its TOML keys in declaration order; the reader walks this list both
// for tables (by name) and for positional arrays (by index).
template <class V>
void visit_fields(TranslationModeConfig& r, V&& v) {
    v("primary", r.primary);
    v("fallback", r.fallback);
    v("failover", r.failover);
}
template <class V>
void visit_fields(AudioConfig& r, V&& v) {
    v("device_id", r.device_id);
    v("preferred_device_name_contains", r.preferred_device_name_contains);
    v("sample_rate", r.sample_rate);
    v("channels", r.channels);
    v("chunk_ms", r.chunk_ms);
    v("gain_db", r.gain_db);
    v("noise_gate_enabled", r.noise_gate_enabled);
}
template <class V>
void visit_fields(DeepLConfig& r, V&& v) {
    v("api_base_url", r.api_base_url);
    v("source_language", r.source_language);
    v("source_language_mode", r.source_language_mode);
    v("target_language", r.target_language);
    v("target_languages", r.target_languages);
    v("formality", r.formality);
    v("glossary_id", r.glossary_id);
    v("voice_message_format", r.voice_message_format);
    v("voice_source_media_content_type", r.voice_source_media_content_type);
    v("model_type_text_mode", r.model_type_text_mode);
}
template <class V>
void visit_fields(OpenAIConfig& r, V&& v) {
    v("api_base_url", r.api_base_url);
    v("model", r.model);
}
template <class V>
void visit_fields(GlossaryConfig& r, V&& v) {
    v("local_path", r.local_path);
    v("name", r.name);
    v("source_lang", r.source_lang);
    v("target_lang", r.target_lang);
}
template <class V>
void visit_fields(WhisperConfig& r, V&& v) {
    v("engine", r.engine);
    v("model", r.model);
    v("model_path", r.model_path);
    v("fallback_model_path", r.fallback_model_path);
    v("language", r.language);
    v("vad_enabled", r.vad_enabled);
    v("max_segment_seconds", r.max_segment_seconds);
    v("min_segment_seconds", r.min_segment_seconds);
    v("silence_close_ms", r.silence_close_ms);
    v("speech_threshold", r.speech_threshold);
    v("keep_temp_audio", r.keep_temp_audio);
    v("executable", r.executable);
    v("server_executable", r.server_executable);
    v("server_host", r.server_host);
    v("server_port", r.server_port);
    v("server_autostart", r.server_autostart);
    v("server_timeout_seconds", r.server_timeout_seconds);
    v("temperature", r.temperature);
}
template <class V>
void visit_fields(CaptionsConfig& r, V&& v) {
    v("max_lines", r.max_lines);
    v("max_chars_per_line", r.max_chars_per_line);
    v("min_words_per_caption", r.min_words_per_caption);
    v("max_words_per_caption", r.max_words_per_caption);
    v("display_tentative", r.display_tentative);
    v("stable_tentative", r.stable_tentative);
    v("tentative_delay_ms", r.tentative_delay_ms);
    v("overlay_refresh_hz", r.overlay_refresh_hz);
    v("hold_final_ms", r.hold_final_ms);
    v("min_final_display_ms", r.min_final_display_ms);
    v("per_word_display_ms", r.per_word_display_ms);
    v("max_final_display_ms", r.max_final_display_ms);
    v("final_page_grace_ms", r.final_page_grace_ms);
    v("short_final_grace_ms", r.short_final_grace_ms);
    v("clear_after_silence_ms", r.clear_after_silence_ms);
    v("font_size", r.font_size);
    v("position", r.position);
}
template <class V>
void visit_fields(CaptionCondenseConfig& r, V&& v) {
    v("enabled", r.enabled);
    v("trigger_lag_seconds", r.trigger_lag_seconds);
    v("target_lag_seconds", r.target_lag_seconds);
    v("cooldown_seconds", r.cooldown_seconds);
    v("timeout_seconds", r.timeout_seconds);
    v("min_input_words", r.min_input_words);
    v("max_input_words", r.max_input_words);
    v("max_ratio", r.max_ratio);
}
template <class V>
void visit_fields(RelayConfig& r, V&& v) {
    // publish_token and tts_audio_allowed are never read from a file.
    v("enabled", r.enabled);
    v("base_url", r.base_url);
    v("event_slug", r.event_slug);
    v("publish_interval_ms", r.publish_interval_ms);
}
template <class V>
void visit_fields(TranslationLogsConfig& r, V&& v) {
    v("enabled", r.enabled);
    v("directory", r.directory);
    v("debug_text_events", r.debug_text_events);
}
template <class V>
void visit_fields(AppConfig& r, V&& v) {
    v("translation_mode", r.translation_mode);
    v("audio", r.audio);
    v("deepl", r.deepl);
    v("openai", r.openai);
    v("glossary", r.glossary);
    v("whisper", r.whisper);
    v("captions", r.captions);
    v("condense", r.condense);
    v("relay", r.relay);
    v("logs", r.logs);
}

template <class R>
constexpr std::string_view expectation_text();
template <> constexpr std::string_view expectation_text<AppConfig>() { return "struct AppConfig"; }
template <> constexpr std::string_view expectation_text<TranslationModeConfig>() { return "struct TranslationModeConfig"; }
template <> constexpr std::string_view expectation_text<AudioConfig>() { return "struct AudioConfig"; }
template <> constexpr std::string_view expectation_text<DeepLConfig>() { return "struct DeepLConfig"; }
template <> constexpr std::string_view expectation_text<OpenAIConfig>() { return "struct OpenAIConfig"; }
template <> constexpr std::string_view expectation_text<GlossaryConfig>() { return "struct GlossaryConfig"; }
template <> constexpr std::string_view expectation_text<WhisperConfig>() { return "struct WhisperConfig"; }
template <> constexpr std::string_view expectation_text<CaptionsConfig>() { return "struct CaptionsConfig"; }
template <> constexpr std::string_view expectation_text<CaptionCondenseConfig>() { return "struct CaptionCondenseConfig"; }
template <> constexpr std::string_view expectation_text<RelayConfig>() { return "struct RelayConfig"; }
template <> constexpr std::string_view expectation_text<TranslationLogsConfig>() { return "struct TranslationLogsConfig"; }

template <class R>
concept Record = std::is_same_v<R, AppConfig> || std::is_same_v<R, TranslationModeConfig> ||
                 std::is_same_v<R, AudioConfig> || std::is_same_v<R, DeepLConfig> ||
                 std::is_same_v<R, OpenAIConfig> || std::is_same_v<R, GlossaryConfig> ||
                 std::is_same_v<R, WhisperConfig> || std::is_same_v<R, CaptionsConfig> ||
                 std::is_same_v<R, CaptionCondenseConfig> || std::is_same_v<R, RelayConfig> ||
                 std::is_same_v<R, TranslationLogsConfig>;

// A date, time or date-time as it stands in TOML text.
std::optional<std::string> date_time_text(const toml::node& n) {
    std::ostringstream out;
    if (const auto* d = n.as_date()) out << d->get();
    else if (const auto* t = n.as_time()) out << t->get();
    else if (const auto* dt = n.as_date_time()) out << dt->get();
    else return std::nullopt;
    return out.str();
}

std::string describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: {
            std::string quoted = "\"";
            quoted += to_valid_utf8(n.as_string()->get());
            return "string " + quoted + "\"";
        }
        case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
        case toml::node_type::floating_point: {
            const double d = n.as_floating_point()->get();
            if (std::isnan(d)) return "float `nan`";
            if (std::isinf(d)) return d > 0 ? "float `inf`" : "float `-inf`";
            std::string text = fmt::format("{}", d);
            if (text.find_first_of(".eE") == std::string::npos) text += ".0";
            return fmt::format("float `{}`", text);
        }
        case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return fmt::format("date-time `{}`", date_time_text(n).value_or(""));
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "value";
    }
}

std::string key_suffix(const std::string& path) {
    return path.empty() ? std::string() : fmt::format(" for key `{}`", path);
}

std::unexpected<Error> type_error(const toml::node& n, std::string_view expected, const std::string& path) {
    return fail(fmt::format("invalid type: {}, expected {}{}", describe(n), expected, key_suffix(path)));
}
std::unexpected<Error> value_error(const toml::node& n, std::string_view expected, const std::string& path) {
    return fail(fmt::format("invalid value: {}, expected {}{}", describe(n), expected, key_suffix(path)));
}

Status convert(const toml::node& n, std::string& out, const std::string& path) {
    if (const auto* s = n.as_string()) {
        out = s->get();
        return {};
    }
    if (auto text = date_time_text(n)) {
        out = std::move(*text);
        return {};
    }
    return type_error(n, "a string", path);
}

Status convert(const toml::node& n, std::vector<std::string>& out, const std::string& path) {
    const auto* arr = n.as_array();
    if (arr == nullptr) return type_error(n, "an array of strings", path);
    std::vector<std::string> items;
    items.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        std::string item;
        if (auto s = convert(*arr->get(i), item, fmt::format("{}[{}]", path, i)); !s) return s;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

Status convert(const toml::node& n, bool& out, const std::string& path) {
    if (const auto* b = n.as_boolean()) {
        out = b->get();
        return {};
    }
    return type_error(n, "a boolean", path);
}

template <class I>
    requires std::is_integral_v<I> && std::is_unsigned_v<I> && (!std::is_same_v<I, bool>)
Status convert(const toml::node& n, I& out, const std::string& path) {
    constexpr std::uint64_t max = std::numeric_limits<I>::max();
    const std::string expected = sizeof(I) >= 8 ? std::string("a non-negative integer")
                                                : fmt::format("an unsigned {}-bit integer (0 to {})", sizeof(I) * 8, max);
    const auto* i = n.as_integer();
    if (i == nullptr) return type_error(n, expected, path);
    const std::int64_t v = i->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return value_error(n, expected, path);
    out = static_cast<I>(v);
    return {};
}

// Narrows to the nearest float; values beyond the float range become an infinity of their
// sign (a plain cast would be undefined there).
float narrow_to_float(double d) {
    constexpr double max = std::numeric_limits<float>::max();
    if (std::isnan(d) || std::isinf(d) || std::fabs(d) <= max) return static_cast<float>(d);
    // Halfway between FLT_MAX and the next power of two rounds away (FLT_MAX is odd).
    const double halfway = max + std::ldexp(1.0, 103);
    const float inf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= halfway) return d > 0 ? inf : -inf;
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
}

Status convert(const toml::node& n, float& out, const std::string& path) {
    if (const auto* f = n.as_floating_point()) {
        out = narrow_to_float(f->get());
        return {};
    }
    if (const auto* i = n.as_integer()) {
        out = static_cast<float>(i->get());
        return {};
    }
    return type_error(n, "a 32-bit float", path);
}

Status convert(const toml::node& n, double& out, const std::string& path) {
    if (const auto* f = n.as_floating_point()) {
        out = f->get();
        return {};
    }
    if (const auto* i = n.as_integer()) {
        out = static_cast<double>(i->get());
        return {};
    }
    return type_error(n, "a float", path);
}

template <Record R>
Status read_record(const toml::node& n, R& out, const std::string& path);

template <Record R>
Status convert(const toml::node& n, R& out, const std::string& path) {
    return read_record(n, out, path);
}

std::string join_path(const std::string& prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

template <Record R>
Status read_record(const toml::node& n, R& out, const std::string& path) {
    R record{};
    Status status;
    if (const auto* table = n.as_table()) {
        // std::map order: ascending byte order of the keys.
        for (const auto& [key, value] : *table) {
            const std::string_view name = key.str();
            visit_fields(record, [&](std::string_view field, auto& slot) {
                if (!status || field != name) return;
                status = convert(value, slot, join_path(path, field));
            });
            if (!status) return status;
        }
    } else if (const auto* arr = n.as_array()) {
        std::size_t field_count = 0;
        visit_fields(record, [&](std::string_view, auto&) { ++field_count; });
        if (arr->size() > field_count)
            return fail(fmt::format("invalid length {}, expected {} with at most {} elements{}", arr->size(),
                                    expectation_text<R>(), field_count, key_suffix(path)));
        std::size_t index = 0;
        visit_fields(record, [&](std::string_view field, auto& slot) {
            if (status && index < arr->size()) status = convert(*arr->get(index), slot, join_path(path, field));
            ++index;
        });
        if (!status) return status;
    } else {
        return type_error(n, expectation_text<R>(), path);
    }
    out = std::move(record);
    return {};
}

template <Record R>
Result<R> from_toml(const toml::node& n) {
    R out{};
    if (auto s = read_record(n, out, std::string()); !s) return std::unexpected(s.error());
    return out;
}

}  // namespace

Result<TranslationModeConfig> translation_mode_config_from_toml(const toml::node& v) {
    return from_toml<TranslationModeConfig>(v);
}
Result<AudioConfig> audio_config_from_toml(const toml::node& v) { return from_toml<AudioConfig>(v); }
Result<DeepLConfig> deepl_config_from_toml(const toml::node& v) { return from_toml<DeepLConfig>(v); }
Result<OpenAIConfig> openai_config_from_toml(const toml::node& v) { return from_toml<OpenAIConfig>(v); }
Result<GlossaryConfig> glossary_config_from_toml(const toml::node& v) { return from_toml<GlossaryConfig>(v); }
Result<WhisperConfig> whisper_config_from_toml(const toml::node& v) { return from_toml<WhisperConfig>(v); }
Result<CaptionsConfig> captions_config_from_toml(const toml::node& v) { return from_toml<CaptionsConfig>(v); }
Result<CaptionCondenseConfig> condense_config_from_toml(const toml::node& v) {
    return from_toml<CaptionCondenseConfig>(v);
}
Result<RelayConfig> relay_config_from_toml(const toml::node& v) { return from_toml<RelayConfig>(v); }
Result<TranslationLogsConfig> logs_config_from_toml(const toml::node& v) {
    return from_toml<TranslationLogsConfig>(v);
}
Result<AppConfig> app_config_from_toml(const toml::node& v) { return from_toml<AppConfig>(v); }

Result<toml::table> parse_toml_text(std::string_view text, const std::filesystem::path& source) {
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    try {
        return toml::parse(text, path_to_utf8_lossy(source));
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column,
                                to_valid_utf8(e.description())));
    } catch (const std::exception& e) {
        return fail(fmt::format("TOML parse error: {}", to_valid_utf8(e.what())));
    }
}

Result<toml::table> read_toml_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_toml_text(*bytes, path);
}

void merge_toml_tables(toml::table& base, toml::table&& overlay) {
    for (auto&& [key, value] : overlay) {
        toml::node* existing = base.get(key.str());
        if (existing != nullptr && existing->is_table() && value.is_table()) {
            merge_toml_tables(*existing->as_table(), std::move(*value.as_table()));
            continue;
        }
        value.visit([&](auto&& concrete) { base.insert_or_assign(key, std::move(concrete)); });
    }
}

}  // namespace halyard

// The configuration as JSON, and the writers of the local settings files.
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/config_toml.hpp"
#include "config/dotenv.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

Json f64(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json f32(float v) { return std::isfinite(v) ? Json(json_f32_widened(v)) : Json(nullptr); }

Json translation_mode_json(const TranslationModeConfig& c) {
    return Json{{"primary", c.primary}, {"fallback", c.fallback}, {"failover", c.failover}};
}

Json audio_json(const AudioConfig& c) {
    return Json{{"device_id", c.device_id},
                {"preferred_device_name_contains", c.preferred_device_name_contains},
                {"sample_rate", c.sample_rate},
                {"channels", c.channels},
                {"chunk_ms", c.chunk_ms},
                {"gain_db", f32(c.gain_db)},
                {"noise_gate_enabled", c.noise_gate_enabled}};
}

Json deepl_json(const DeepLConfig& c) {
    return Json{{"api_base_url", c.api_base_url},
                {"source_language", c.source_language},
                {"source_language_mode", c.source_language_mode},
                {"target_language", c.target_language},
                {"target_languages", c.target_languages},
                {"formality", c.formality},
                {"glossary_id", c.glossary_id},
                {"voice_message_format", c.voice_message_format},
                {"voice_source_media_content_type", c.voice_source_media_content_type},
                {"model_type_text_mode", c.model_type_text_mode}};
}

Json openai_json(const OpenAIConfig& c) { return Json{{"api_base_url", c.api_base_url}, {"model", c.model}}; }

Json glossary_json(const GlossaryConfig& c) {
    return Json{{"local_path", c.local_path},
                {"name", c.name},
                {"source_lang", c.source_lang},
                {"target_lang", c.target_lang}};
}

Json whisper_json(const WhisperConfig& c) {
    return Json{{"engine", c.engine},
                {"model", c.model},
                {"model_path", c.model_path},
                {"fallback_model_path", c.fallback_model_path},
                {"language", c.language},
                {"vad_enabled", c.vad_enabled},
                {"max_segment_seconds", f32(c.max_segment_seconds)},
                {"min_segment_seconds", f32(c.min_segment_seconds)},
                {"silence_close_ms", c.silence_close_ms},
                {"speech_threshold", f32(c.speech_threshold)},
                {"keep_temp_audio", c.keep_temp_audio},
                {"executable", c.executable},
                {"server_executable", c.server_executable},
                {"server_host", c.server_host},
                {"server_port", c.server_port},
                {"server_autostart", c.server_autostart},
                {"server_timeout_seconds", f32(c.server_timeout_seconds)},
                {"temperature", f32(c.temperature)}};
}

Json condense_json(const CaptionCondenseConfig& c) {
    return Json{{"enabled", c.enabled},
                {"trigger_lag_seconds", f64(c.trigger_lag_seconds)},
                {"target_lag_seconds", f64(c.target_lag_seconds)},
                {"cooldown_seconds", f64(c.cooldown_seconds)},
                {"timeout_seconds", f64(c.timeout_seconds)},
                {"min_input_words", c.min_input_words},
                {"max_input_words", c.max_input_words},
                {"max_ratio", f64(c.max_ratio)}};
}

Json relay_json(const RelayConfig& c) {
    return Json{{"enabled", c.enabled},
                {"base_url", c.base_url},
                {"event_slug", c.event_slug},
                {"publish_interval_ms", c.publish_interval_ms}};
}

Json logs_json(const TranslationLogsConfig& c) {
    return Json{{"enabled", c.enabled}, {"directory", c.directory}, {"debug_text_events", c.debug_text_events}};
}

std::unexpected<Error> fs_error(const std::error_code& ec) { return fail(os_error_text(ec.value())); }

std::string shown(const fs::path& p) { return path_to_utf8_lossy(p); }

std::int64_t toml_int(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Rewrites one section of the local TOML file, keeping every other section and key.
template <class SetKeys>
Result<fs::path> save_section(const fs::path& project_root, std::string_view section, SetKeys&& set_keys) {
    const fs::path path = local_config_path(project_root);
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fs_error(ec);
    }

    toml::table doc;
    if (metadata_readable(path)) {
        auto parsed = read_toml_file(path);
        if (!parsed) return std::unexpected(std::move(parsed.error()).context(fmt::format("loading {}", shown(path))));
        doc = std::move(*parsed);
    }

    toml::node* existing = doc.get(section);
    if (existing == nullptr) existing = doc.insert_or_assign(section, toml::table{}).first->second.as_table();
    toml::table* table = existing->as_table();
    if (table == nullptr) return fail(fmt::format("local config [{}] must be a TOML table", section));
    set_keys(*table);

    std::string text;
    try {
        std::ostringstream out;
        out << toml::toml_formatter{doc};
        text = out.str();
        if (!text.empty() && text.back() != '\n') text += '\n';
    } catch (const std::exception& e) {
        return fail(fmt::format("writing TOML failed: {}", to_valid_utf8(e.what())));
    }
    if (auto s = write_file_atomic(path, text); !s) return std::unexpected(s.error());
    return path;
}

}  // namespace

Json app_config_json(const AppConfig& config) {
    Json deepl = deepl_json(config.deepl);
    deepl["auth_key"] = !config.deepl.auth_key.empty();
    Json openai = openai_json(config.openai);
    openai["auth_key"] = !config.openai.auth_key.empty();
    Json relay = relay_json(config.relay);
    relay["publish_token"] = !config.relay.publish_token.empty();
    const Json out{{"translation_mode", translation_mode_json(config.translation_mode)},
                   {"audio", audio_json(config.audio)},
                   {"deepl", std::move(deepl)},
                   {"openai", std::move(openai)},
                   {"glossary", glossary_json(config.glossary)},
                   {"whisper", whisper_json(config.whisper)},
                   {"captions", captions_config_json(config.captions)},
                   {"condense", condense_json(config.condense)},
                   {"relay", std::move(relay)},
                   {"logs", logs_json(config.logs)}};
    // A generic map: keys sorted at every level.
    return sorted_keys(out);
}

Json captions_config_json(const CaptionsConfig& c) {
    return Json{{"max_lines", c.max_lines},
                {"max_chars_per_line", c.max_chars_per_line},
                {"min_words_per_caption", c.min_words_per_caption},
                {"max_words_per_caption", c.max_words_per_caption},
                {"display_tentative", c.display_tentative},
                {"stable_tentative", c.stable_tentative},
                {"tentative_delay_ms", c.tentative_delay_ms},
                {"overlay_refresh_hz", f64(c.overlay_refresh_hz)},
                {"hold_final_ms", c.hold_final_ms},
                {"min_final_display_ms", c.min_final_display_ms},
                {"per_word_display_ms", c.per_word_display_ms},
                {"max_final_display_ms", c.max_final_display_ms},
                {"final_page_grace_ms", c.final_page_grace_ms},
                {"short_final_grace_ms", c.short_final_grace_ms},
                {"clear_after_silence_ms", c.clear_after_silence_ms},
                {"font_size", c.font_size},
                {"position", c.position}};
}

void write_captions_config_json(const CaptionsConfig& captions, std::string& out) {
    out += dump_json(captions_config_json(captions));
}

Result<fs::path> save_relay_config(const fs::path& project_root, const RelayConfig& relay) {
    return save_section(project_root, "relay", [&](toml::table& t) {
        t.insert_or_assign("enabled", relay.enabled);
        t.insert_or_assign("base_url", std::string(trim(relay.base_url)));
        t.insert_or_assign("event_slug", std::string(trim(relay.event_slug)));
        const std::uint64_t interval = std::clamp<std::uint64_t>(relay.publish_interval_ms, 50, 5000);
        t.insert_or_assign("publish_interval_ms", static_cast<std::int64_t>(interval));
    });
}

Result<fs::path> save_condense_config(const fs::path& project_root, const CaptionCondenseConfig& condense) {
    return save_section(project_root, "condense", [&](toml::table& t) {
        t.insert_or_assign("enabled", condense.enabled);
        t.insert_or_assign("trigger_lag_seconds", condense.trigger_lag_seconds);
        t.insert_or_assign("target_lag_seconds", condense.target_lag_seconds);
        t.insert_or_assign("cooldown_seconds", condense.cooldown_seconds);
        t.insert_or_assign("timeout_seconds", condense.timeout_seconds);
        t.insert_or_assign("min_input_words", toml_int(condense.min_input_words));
        t.insert_or_assign("max_input_words", toml_int(condense.max_input_words));
        t.insert_or_assign("max_ratio", condense.max_ratio);
    });
}

Result<fs::path> save_logs_config(const fs::path& project_root, const TranslationLogsConfig& logs) {
    return save_section(project_root, "logs", [&](toml::table& t) {
        t.insert_or_assign("enabled", logs.enabled);
        t.insert_or_assign("debug_text_events", logs.debug_text_events);
        t.insert_or_assign("directory", std::string(trim(logs.directory)));
    });
}

Result<fs::path> set_local_env_var(const fs::path& project_root, std::string_view key, std::string_view value) {
    // The key and value become one line of the file: neither may add lines or syntax.
    if (!is_dotenv_key(key))
        return fail(fmt::format(
            "Invalid variable name \"{}\": use ASCII letters, digits and \"_\", not starting with a digit",
            to_valid_utf8(key)));
    const std::string_view trimmed = trim(value);
    if (trimmed.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail(fmt::format("The value of {} must not contain line breaks or NUL characters", key));
    if (!is_valid_utf8(trimmed)) return fail(fmt::format("The value of {} is not valid UTF-8", key));

    const fs::path path = local_env_path(project_root);
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fs_error(ec);
    }

    std::string text;
    if (metadata_readable(path)) {
        auto bytes = read_file_bytes(path);
        if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("loading {}", shown(path))));
        if (!is_valid_utf8(*bytes))
            return fail(fmt::format("{} is not valid UTF-8 text; it was left unchanged", shown(path)));
        text = std::move(*bytes);
    }

    const std::string new_line = fmt::format("{}={}", key, format_dotenv_value(trimmed));
    const std::string prefix = fmt::format("{}=", key);
    std::vector<std::string> lines;
    bool matched = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim_start(line).starts_with(prefix)) {
            matched = true;
            if (!trimmed.empty()) lines.push_back(new_line);
            continue;
        }
        lines.emplace_back(line);
    }
    if (!matched && !trimmed.empty()) lines.push_back(new_line);

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    if (!out.empty()) out += '\n';

    // Owner-only: the file holds secrets.
    if (auto s = write_file_atomic(path, out, 0600); !s) return std::unexpected(s.error());
    return path;
}

}  // namespace halyard

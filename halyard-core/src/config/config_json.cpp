#include "config/config_json.hpp"

#include <cmath>

namespace halyard {
namespace {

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

}  // namespace halyard

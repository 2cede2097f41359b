#include "config/config_toml.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/config_json.hpp"

namespace halyard {
namespace {

Result<AppConfig> read_config(std::string_view toml_text) {
    auto table = parse_toml_text(toml_text);
    if (!table) return std::unexpected(table.error());
    return app_config_from_toml(*table);
}

AppConfig read_ok(std::string_view toml_text) {
    auto c = read_config(toml_text);
    EXPECT_TRUE(c.has_value()) << toml_text << "\n" << (c ? "" : c.error().full());
    return c.value_or(AppConfig{});
}

TEST(ConfigReading, EmptyTableGivesEveryDefault) {
    const AppConfig c = read_ok("");
    EXPECT_EQ(app_config_json(c), app_config_json(AppConfig{}));
    EXPECT_EQ(c.audio.sample_rate, 16000u);
    EXPECT_EQ(c.whisper.server_port, 8091);
    EXPECT_EQ(c.deepl.target_languages, std::vector<std::string>{"en-US"});
    EXPECT_EQ(c.captions.max_chars_per_line, 48u);
    EXPECT_EQ(c.relay.publish_interval_ms, 250u);
    EXPECT_TRUE(c.logs.enabled);
}

TEST(ConfigReading, GivenKeysReplaceDefaultsOthersStay) {
    const AppConfig c = read_ok("[audio]\ngain_db = 6\n");
    EXPECT_EQ(c.audio.gain_db, 6.0f);
    EXPECT_EQ(c.audio.sample_rate, 16000u);
    EXPECT_EQ(c.audio.channels, 1);
    EXPECT_EQ(c.audio.chunk_ms, 100u);
    EXPECT_EQ(c.audio.preferred_device_name_contains, "Wireless Microphone");
    EXPECT_FALSE(c.audio.noise_gate_enabled);
}

TEST(ConfigReading, RefusesValuesThatDoNotFitTheirKey) {
    struct Case {
        const char* toml;
        const char* key;  // the key path the error must name
    };
    const Case cases[] = {
        {"[audio]\nsample_rate = 16000.0", "audio.sample_rate"},
        {"[audio]\nchannels = 70000", "audio.channels"},
        {"[whisper]\nserver_port = -1", "whisper.server_port"},
        {"[whisper]\nserver_port = 65536", "whisper.server_port"},
        {"[captions]\nmax_lines = -1", "captions.max_lines"},
        {"[captions]\nfont_size = 4294967296", "captions.font_size"},
        {"[captions]\ntentative_delay_ms = 1.5", "captions.tentative_delay_ms"},
        {"[captions]\noverlay_refresh_hz = \"3\"", "captions.overlay_refresh_hz"},
        {"[audio]\nnoise_gate_enabled = 1", "audio.noise_gate_enabled"},
        {"[audio]\ngain_db = true", "audio.gain_db"},
        {"[relay]\nenabled = \"yes\"", "relay.enabled"},
        {"[deepl]\nsource_language = 5", "deepl.source_language"},
        {"[deepl]\ntarget_languages = \"de\"", "deepl.target_languages"},
        {"[deepl]\ntarget_languages = [\"de\", 1]", "deepl.target_languages"},
        {"[deepl]\ntarget_languages = { a = \"de\" }", "deepl.target_languages"},
        {"[condense]\nmin_input_words = 35.0", "condense.min_input_words"},
        {"[logs]\ndirectory = []", "logs.directory"},
    };
    for (const auto& c : cases) {
        auto r = read_config(c.toml);
        ASSERT_FALSE(r.has_value()) << c.toml;
        EXPECT_NE(r.error().message().find(c.key), std::string::npos) << r.error().message();
        EXPECT_NE(r.error().message().find("expected"), std::string::npos) << r.error().message();
    }
}

TEST(ConfigReading, AcceptsTheWholeRangeOfEachIntegerType) {
    const AppConfig c = read_ok(
        "[audio]\nchannels = 65535\nsample_rate = 4294967295\n"
        "[whisper]\nserver_port = 0\n"
        "[captions]\nhold_final_ms = 9223372036854775807\nmax_lines = 0\n");
    EXPECT_EQ(c.audio.channels, 65535);
    EXPECT_EQ(c.audio.sample_rate, 4294967295u);
    EXPECT_EQ(c.whisper.server_port, 0);
    EXPECT_EQ(c.captions.hold_final_ms, 9223372036854775807u);
    EXPECT_EQ(c.captions.max_lines, 0u);
}

TEST(ConfigReading, RecordInPlaceOfWrongKindNamesTheRecord) {
    struct Case {
        const char* toml;
        const char* expectation;
    };
    const Case cases[] = {
        {"audio = 5", "struct AudioConfig"},
        {"relay = \"on\"", "struct RelayConfig"},
        {"logs = true", "struct TranslationLogsConfig"},
        {"whisper = 1979-05-27", "struct WhisperConfig"},
        {"captions = 1.5", "struct CaptionsConfig"},
    };
    for (const auto& c : cases) {
        auto r = read_config(c.toml);
        ASSERT_FALSE(r.has_value()) << c.toml;
        EXPECT_NE(r.error().message().find(c.expectation), std::string::npos) << r.error().message();
    }
    auto top = app_config_from_toml(toml::value<std::int64_t>(3));
    ASSERT_FALSE(top.has_value());
    EXPECT_NE(top.error().message().find("struct AppConfig"), std::string::npos);
}

TEST(ConfigReading, ArrayInPlaceOfRecordIsReadByPosition) {
    const AppConfig c = read_ok("audio = [\"3\", \"USB\"]\n");
    EXPECT_EQ(c.audio.device_id, "3");
    EXPECT_EQ(c.audio.preferred_device_name_contains, "USB");
    EXPECT_EQ(c.audio.sample_rate, 16000u);

    const AppConfig full = read_ok("audio = [\"\", \"\", 48000, 2, 20, 1.5, true]\n");
    EXPECT_EQ(full.audio.sample_rate, 48000u);
    EXPECT_EQ(full.audio.channels, 2);
    EXPECT_EQ(full.audio.chunk_ms, 20u);
    EXPECT_EQ(full.audio.gain_db, 1.5f);
    EXPECT_TRUE(full.audio.noise_gate_enabled);

    auto too_long = read_config("audio = [\"\", \"\", 48000, 2, 20, 1.5, true, 1]\n");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_NE(too_long.error().message().find("struct AudioConfig"), std::string::npos);

    // Elements are converted strictly, and named by their key.
    auto wrong = read_config("audio = [\"\", \"\", 1.0]\n");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message().find("audio.sample_rate"), std::string::npos);
}

TEST(ConfigReading, SecretsAndRuntimeFlagsAreNeverReadFromToml) {
    const AppConfig c = read_ok(
        "[deepl]\nauth_key = \"secret\"\n[openai]\nauth_key = \"secret\"\n"
        "[relay]\npublish_token = \"secret\"\ntts_audio_allowed = true\n");
    EXPECT_EQ(c.deepl.auth_key, "");
    EXPECT_EQ(c.openai.auth_key, "");
    EXPECT_EQ(c.relay.publish_token, "");
    EXPECT_FALSE(c.relay.tts_audio_allowed);
}

TEST(ConfigReading, UnknownSectionsAndKeysAreSkipped) {
    const AppConfig c = read_ok(
        "[extra]\nx = 1\n[Audio]\nsample_rate = 8000\n"
        "[audio]\nSample_Rate = 8000\nunknown = [1, {a = 2}]\n[audio.nested]\nz = 1\n");
    EXPECT_EQ(c.audio.sample_rate, 16000u);
}

TEST(ConfigReading, ListsDatesAndFloats) {
    const AppConfig c = read_ok(
        "[deepl]\ntarget_languages = []\nsource_language = 1979-05-27\n"
        "glossary_id = 1979-05-27T07:32:00-07:00\nformality = 07:32:00\n"
        "[whisper]\nspeech_threshold = 0.015\nmax_segment_seconds = 16777217\n"
        "temperature = 1e39\nmin_segment_seconds = -1e39\nserver_timeout_seconds = 3.4028235e38\n"
        "[condense]\nmax_ratio = 1\n");
    EXPECT_TRUE(c.deepl.target_languages.empty());
    EXPECT_EQ(c.deepl.source_language, "1979-05-27");
    EXPECT_EQ(c.deepl.glossary_id, "1979-05-27T07:32:00-07:00");
    EXPECT_EQ(c.deepl.formality, "07:32:00");
    EXPECT_EQ(c.whisper.speech_threshold, WhisperConfig{}.speech_threshold);
    EXPECT_EQ(c.whisper.max_segment_seconds, 16777216.0f);  // nearest 32-bit value
    EXPECT_EQ(c.whisper.temperature, std::numeric_limits<float>::infinity());
    EXPECT_EQ(c.whisper.min_segment_seconds, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(c.whisper.server_timeout_seconds, std::numeric_limits<float>::max());
    EXPECT_EQ(c.condense.max_ratio, 1.0);
}

}  // namespace
}  // namespace halyard

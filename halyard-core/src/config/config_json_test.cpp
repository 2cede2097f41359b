/*
 * Checks the JSON forms through their text as well as their values, starting from default records
 * with a few fields changed. The full configuration must have sorted keys, hide secrets and turn
 * non-finite numbers into null. The caption form is compared byte for byte, so changing a caption
 * default or the field order fails here.
 */
#include "config/config_json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halyard {
namespace {

// Compares neighbouring keys in iteration order and recurses into each value. Anything but an
// object ends the descent, so arrays are not searched.
void expect_sorted_everywhere(const Json& j) {
    if (!j.is_object()) return;
    std::string previous;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) {
            EXPECT_LT(previous, it.key());
        }
        previous = it.key();
        first = false;
        expect_sorted_everywhere(it.value());
    }
}

TEST(ConfigJson, GenericMapWithSortedKeysAndSecretsAsBooleans) {
    AppConfig c;
    c.openai.auth_key = "sk-very-secret";
    c.relay.publish_token = " ";
    c.relay.tts_audio_allowed = true;
    const Json j = app_config_json(c);
    expect_sorted_everywhere(j);
    EXPECT_EQ(j.size(), 10u);
    EXPECT_EQ(j["deepl"]["auth_key"], false);
    EXPECT_EQ(j["openai"]["auth_key"], true);
    EXPECT_EQ(j["relay"]["publish_token"], true);  // blanks count as set
    EXPECT_FALSE(j["relay"].contains("tts_audio_allowed"));
    // A secret still takes up a key: ten settings and auth_key make 11.
    EXPECT_EQ(j["deepl"].size(), 11u);
    EXPECT_EQ(j["whisper"].size(), 18u);
    EXPECT_EQ(j["captions"].size(), 17u);
    const std::string text = dump_json(j);
    EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
    // The float 0.015f has no exact binary form, so its widened digits show, while 1.5 and 120 are
    // exact. The 1.2 below is a double and stays short.
    EXPECT_NE(text.find("\"speech_threshold\":0.014999999664723873"), std::string::npos);
    EXPECT_NE(text.find("\"min_segment_seconds\":1.5"), std::string::npos);
    EXPECT_NE(text.find("\"server_timeout_seconds\":120.0"), std::string::npos);
    EXPECT_NE(text.find("\"timeout_seconds\":1.2"), std::string::npos);
    EXPECT_NE(text.find("\"target_languages\":[\"en-US\"]"), std::string::npos);
}

TEST(ConfigJson, NonFiniteFloatsAreNull) {
    AppConfig c;
    // Two float and two double fields, so both floating-point overloads are exercised.
    c.audio.gain_db = std::numeric_limits<float>::infinity();
    c.whisper.temperature = std::nanf("");
    c.condense.max_ratio = -std::numeric_limits<double>::infinity();
    c.captions.overlay_refresh_hz = std::nan("");
    const Json j = app_config_json(c);
    EXPECT_TRUE(j["audio"]["gain_db"].is_null());
    EXPECT_TRUE(j["whisper"]["temperature"].is_null());
    EXPECT_TRUE(j["condense"]["max_ratio"].is_null());
    EXPECT_TRUE(j["captions"]["overlay_refresh_hz"].is_null());
}

TEST(ConfigJson, CaptionsWrittenCompactInRecordOrder) {
    // The existing text must survive, since the writer appends to its argument.
    std::string out = "prefix:";
    write_captions_config_json(CaptionsConfig{}, out);
    // Declaration order puts max_lines first; sorted keys would begin with clear_after_silence_ms.
    EXPECT_EQ(out,
              "prefix:{\"max_lines\":2,\"max_chars_per_line\":48,\"min_words_per_caption\":3,"
              "\"max_words_per_caption\":12,\"display_tentative\":true,\"stable_tentative\":true,"
              "\"tentative_delay_ms\":450,\"overlay_refresh_hz\":3.0,\"hold_final_ms\":2500,"
              "\"min_final_display_ms\":1500,\"per_word_display_ms\":400,\"max_final_display_ms\":6000,"
              "\"final_page_grace_ms\":1200,\"short_final_grace_ms\":3000,\"clear_after_silence_ms\":9000,"
              "\"font_size\":25,\"position\":\"bottom\"}");
    CaptionsConfig odd;
    odd.overlay_refresh_hz = std::numeric_limits<double>::infinity();
    // The byte FF is never valid UTF-8. The dump must replace it with U+FFFD, the bytes EF BF BD,
    // instead of failing.
    odd.position = "top\xFF";
    std::string text;
    write_captions_config_json(odd, text);
    EXPECT_NE(text.find("\"overlay_refresh_hz\":null"), std::string::npos);
    EXPECT_NE(text.find("\"position\":\"top\xEF\xBF\xBD\""), std::string::npos);
    // The 13 characters are the brace, the quoted key and the colon.
    EXPECT_EQ(dump_json(captions_config_json(CaptionsConfig{})).substr(0, 13), "{\"max_lines\":");
}

}  // namespace
}  // namespace halyard

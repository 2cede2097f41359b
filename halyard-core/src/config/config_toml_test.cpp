/*
 * These tests pin down how TOML text becomes an AppConfig and how a TOML document is written back
 * as text. The reading tests go through read_config, which parses the text and then converts the
 * table, and they compare the result with the defaults or look for the key in the error message.
 * The writing tests build or parse a table, write it with toml_document_text and compare the text
 * itself, or parse it again and compare values with same_toml_values. The tests share no state, so
 * they can run in any order.
 */
#include "config/config_toml.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/config_json.hpp"

namespace halyard {
namespace {

// A syntax error and a refused value come back through the same Result, so a test that expects a
// refusal also has to look at the message to know which of the two it got.
Result<AppConfig> read_config(std::string_view toml_text) {
    auto table = parse_toml_text(toml_text);
    if (!table) return std::unexpected(table.error());
    return app_config_from_toml(*table);
}

// ASSERT macros return from a void function and cannot be used here, so a failed read is recorded
// with EXPECT and the test goes on with the defaults.
AppConfig read_ok(std::string_view toml_text) {
    auto c = read_config(toml_text);
    EXPECT_TRUE(c.has_value()) << toml_text << "\n" << (c ? "" : c.error().full());
    return c.value_or(AppConfig{});
}

// Comparing with a default AppConfig shows only that reading adds nothing; the literal values
// below it catch a change to the defaults themselves, which would alter both sides of that
// comparison alike.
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
    // An integer is accepted for a float key, so 6 becomes 6.0f. The other direction is refused:
    // the next test gives sample_rate as 16000.0 and expects an error.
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
    // Each text is valid TOML, so the failure has to come from the conversion. The numbers sit
    // outside the range of their field: 70000 and 65536 are above 65535, and 4294967296 is 2^32,
    // one more than 32 bits hold. The others have the wrong kind: numbers and booleans do not
    // stand in for each other, a single text is not taken as a list of one, and one wrong element
    // refuses the whole list.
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
        // ASSERT is needed because calling error() on a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(r.has_value()) << c.toml;
        EXPECT_NE(r.error().message().find(c.key), std::string::npos) << r.error().message();
        EXPECT_NE(r.error().message().find("expected"), std::string::npos) << r.error().message();
    }
}

// The accepted side of the limits above: 65535 is 2^16 - 1 and 4294967295 is 2^32 - 1. For
// hold_final_ms the limit comes from TOML integers, which the library keeps as signed 64-bit
// numbers, so 2^63 - 1 is the largest that can be given. Zero is a valid value, also for a port or
// a line count.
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
    // One case for each kind of plain value: integer, text, boolean, date and float. An array is
    // not among them because it is read by position.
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
    // A parsed document is always a table, so a wrong kind at the top level can only be tried with
    // a node built by hand.
    auto top = app_config_from_toml(toml::value<std::int64_t>(3));
    ASSERT_FALSE(top.has_value());
    EXPECT_NE(top.error().message().find("struct AppConfig"), std::string::npos);
}

// The position of an element is the order of the fields in the record: device_id,
// preferred_device_name_contains, sample_rate, channels, chunk_ms, gain_db, noise_gate_enabled.
// Reordering them would change the meaning of such arrays. A short array leaves the remaining
// fields at their defaults.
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

    // Seven elements fill the record, so the eighth has no field to go to and the whole record is
    // refused instead of the extra element being dropped.
    auto too_long = read_config("audio = [\"\", \"\", 48000, 2, 20, 1.5, true, 1]\n");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_NE(too_long.error().message().find("struct AudioConfig"), std::string::npos);

    // Elements are converted strictly, and named by their key.
    auto wrong = read_config("audio = [\"\", \"\", 1.0]\n");
    // The third element is a float where sample_rate needs an integer; the error gives the key
    // path as if the value had been written under its key.
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message().find("audio.sample_rate"), std::string::npos);
}

// These keys are skipped, not refused: read_ok also expects the reading to succeed. A file that
// holds them still loads, and the fields keep their empty or false defaults.
TEST(ConfigReading, SecretsAndRuntimeFlagsAreNeverReadFromToml) {
    const AppConfig c = read_ok(
        "[deepl]\nauth_key = \"secret\"\n[openai]\nauth_key = \"secret\"\n"
        "[relay]\npublish_token = \"secret\"\ntts_audio_allowed = true\n");
    EXPECT_EQ(c.deepl.auth_key, "");
    EXPECT_EQ(c.openai.auth_key, "");
    EXPECT_EQ(c.relay.publish_token, "");
    EXPECT_FALSE(c.relay.tts_audio_allowed);
}

// Names are case-sensitive, so neither [Audio] nor Sample_Rate reaches the field; if one did, the
// rate would be 8000. The unknown key and the nested table show that values of a complex kind are
// skipped as well.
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
    // An empty list is a given value, so it replaces the default list of one language.
    EXPECT_TRUE(c.deepl.target_languages.empty());
    // Dates and times are accepted for a text key and stored as they are spelled in TOML, here
    // including the offset of -07:00.
    EXPECT_EQ(c.deepl.source_language, "1979-05-27");
    EXPECT_EQ(c.deepl.glossary_id, "1979-05-27T07:32:00-07:00");
    EXPECT_EQ(c.deepl.formality, "07:32:00");
    // 0.015 has no exact binary form, so this checks that the value from the text rounds to the
    // same float as the built-in default.
    EXPECT_EQ(c.whisper.speech_threshold, WhisperConfig{}.speech_threshold);
    // 16777217 is 2^24 + 1, the first whole number that a 32-bit float cannot hold. It lies
    // halfway between 16777216 and 16777218, and the tie goes to the even one.
    EXPECT_EQ(c.whisper.max_segment_seconds, 16777216.0f);  // nearest 32-bit value
    // The largest finite float is about 3.4028235e38, so 1e39 overflows to infinity and is not
    // refused, unlike an integer out of range.
    EXPECT_EQ(c.whisper.temperature, std::numeric_limits<float>::infinity());
    EXPECT_EQ(c.whisper.min_segment_seconds, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(c.whisper.server_timeout_seconds, std::numeric_limits<float>::max());
    EXPECT_EQ(c.condense.max_ratio, 1.0);
}

// ---- Writing TOML text -------------------------------------------------------------------

toml::table parse_ok(std::string_view text) {
    // As in read_ok, a failed parse is recorded and an empty table lets the test go on.
    auto t = parse_toml_text(text);
    EXPECT_TRUE(t.has_value()) << text << "\n" << (t ? "" : t.error().full());
    return t.value_or(toml::table{});
}

// The input mixes inline tables, nested arrays and headers out of order, so that the expected text
// shows the layout comes from the values and not from how they were written.
TEST(TomlText, EverySectionUnderItsHeaderArraysOnLinesShortestFloats) {
    const toml::table doc = parse_ok(
        "top = 1\nrelay = { enabled = true, base_url = \"u\", extra = { deep = 2 } }\n"
        "mixed = [1, \"two\", { k = [1, 2] }, [3, [4]]]\n"
        "[condense]\nmax_ratio = 0.95\ntrigger_lag_seconds = 46.0\ntarget_lag_seconds = 0.3\n"
        "[deepl]\ntarget_languages = [\"de\", \"fr\"]\nempty = []\n"
        "[[hosts]]\nname = \"a\"\n[hosts.port]\nn = 1\n[[hosts]]\nname = \"b\"\n"
        "[only.nested]\nx = 0.65\n");
    // The inline relay table gets a header of its own, but tables and arrays inside an array stay
    // on the line of their element. 46.0 keeps its fraction, since 46 would read back as an
    // integer. [only] is written although it holds nothing but a sub-table, and [hosts.port]
    // follows the first [[hosts]] because it belongs to that element.
    EXPECT_EQ(toml_document_text(doc),
              "mixed = [\n"
              "    1,\n"
              "    \"two\",\n"
              "    { k = [1, 2] },\n"
              "    [3, [4]],\n"
              "]\n"
              "top = 1\n"
              "\n[condense]\n"
              "max_ratio = 0.95\n"
              "target_lag_seconds = 0.3\n"
              "trigger_lag_seconds = 46.0\n"
              "\n[deepl]\n"
              "empty = []\n"
              "target_languages = [\n"
              "    \"de\",\n"
              "    \"fr\",\n"
              "]\n"
              "\n[[hosts]]\n"
              "name = \"a\"\n"
              "\n[hosts.port]\n"
              "n = 1\n"
              "\n[[hosts]]\n"
              "name = \"b\"\n"
              "\n[only]\n"
              "\n[only.nested]\n"
              "x = 0.65\n"
              "\n[relay]\n"
              "base_url = \"u\"\n"
              "enabled = true\n"
              "\n[relay.extra]\n"
              "deep = 2\n");
}

// Whatever a file or a setting holds comes back from the written text unchanged.
TEST(TomlText, HostileTextsKeysAndEveryKindOfValueReadBack) {
    // The texts try to end a string early, start a table or comment, form an escape, or lose a
    // line break or control character. The one with a NUL gives its length, 10, because a plain
    // literal would stop at the NUL.
    const std::string texts[] = {
        "http://relay/'''\n[x]'''",
        "'", "''", "'''", "''''''", "ends with '", "\"", "\"\"\"", "a\"\"\"b", "\\", "\\u0041", "C:\\logs\\",
        "\nleading line break", "trailing line break\n", "\r\n", "a\rb", "tab\there",
        std::string("nul\0inside", 10), "\x01\x1f\x7f", "\xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9",
        "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 \xF0\x9F\x98\x80", "# not a comment", "= [x]\n[y]\nz = 1",
        "", " ", std::string(100000, 'x') + "'''",
    };
    toml::table doc;
    // The reference stays valid while doc grows, because the table keeps each node in its own
    // allocation. It would dangle if "relay" were assigned again, so no text in the list may be
    // that word.
    toml::table& section = *doc.insert_or_assign("relay", toml::table{}).first->second.as_table();
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string key = "k" + std::to_string(i);
        section.insert_or_assign(key, texts[i]);
        // The same texts as keys, as table names, inside arrays and inline tables.
        section.insert_or_assign(texts[i], static_cast<std::int64_t>(i));
        doc.insert_or_assign(texts[i], toml::table{{"v", texts[i]}});
        section.insert_or_assign("list" + key, toml::array{texts[i], toml::table{{texts[i], texts[i]}}});
    }
    // The integers are the two ends of the 64-bit range, and 5e-324 is the smallest positive
    // double. The key "a.b" has to be written in quotes, or it would read back as a table a with a
    // key b.
    const toml::table others = parse_ok(
        "n = -9223372036854775808\nm = 9223372036854775807\nh = 0xff\nfloats = [nan, -nan, inf, -inf, -0.0, 5e-324, "
        "1e300, 0.1]\nd = 1979-05-27\nt = 07:32:00.999\nldt = 1979-05-27T07:32:00\nodt = 1979-05-27T07:32:00-07:00\n"
        "b = false\n\"a.b\" = { \"\" = 1 }\n");
    // The visit hands over each value with its concrete type, which insert_or_assign needs to
    // build the node.
    for (const auto& [key, value] : others) value.visit([&](auto&& v) { doc.insert_or_assign(key, v); });

    const std::string text = toml_document_text(doc);
    const auto back = parse_toml_text(text);
    ASSERT_TRUE(back.has_value()) << back.error().full();
    // NaN does not equal itself under ==, so the floats list needs the comparison that treats NaNs
    // as equal.
    EXPECT_TRUE(same_toml_values(*back, doc));
    // Writing the parsed result again must give the same bytes. The table "a.b" was inline in doc
    // and has a header in back, so this also shows that the difference does not reach the text.
    EXPECT_EQ(toml_document_text(*back), text);
}

TEST(TomlText, SameValuesComparesKindsAndNaNs) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"x = nan", "x = -nan", true},
        {"x = 1", "x = 1.0", false},
        {"x = 0.0", "x = -0.0", false},
        {"x = { a = 1 }", "[x]\na = 1", true},
        {"x = [1, 2]", "x = [2, 1]", false},
        {"x = \"a\"", "x = \"a\"\ny = 1", false},
        {"x = 1979-05-27T07:32:00Z", "x = 1979-05-27T07:32:00+00:00", true},
        {"x = 1979-05-27T07:32:00", "x = 1979-05-27T07:32:00Z", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_toml_values(parse_ok(c.a), parse_ok(c.b)), c.same) << c.a << " | " << c.b;
}

}  // namespace
}  // namespace halyard

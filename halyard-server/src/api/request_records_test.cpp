/*
 * Checks which bodies and queries become which record, and the exact status and text of each
 * refusal. Accepted bodies are compared with whole records or single fields, while refused ones go
 * as tables through expect_refusals, which picks the prefix by status and compares the full text.
 * Line and column are part of the expected texts, so a change in when the reader consumes a
 * character shows up here.
 */
#include "api/request_records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace halyard {

// The runtime's record has no comparison of its own.
bool operator==(const StartRequest& a, const StartRequest& b) {
    // Defined in halyard and not in the unnamed namespace, because gtest compares inside its own
    // templates and finds the operator by argument-dependent lookup. The fields are listed by
    // hand, and a difference in one left out would go unnoticed.
    return a.mode == b.mode && a.device_id == b.device_id && a.audio_file == b.audio_file &&
           a.managed_session == b.managed_session;
}

namespace {

// Both prefixes repeat the server's wording on purpose, so that a changed text fails here.
const std::string data_prefix = "Failed to deserialize the JSON body into the target type: ";
const std::string syntax_prefix = "Failed to parse the request body as JSON: ";

// One body that must be refused, with the answer expected for it.
struct RefusalCase {
    std::string body;
    unsigned status;
    std::string text;  // after the prefix of the status
};

// 400 selects the syntax prefix and any other status the data prefix, so a case with the wrong
// status usually fails on its text too.
std::string full_text(const RefusalCase& c) { return (c.status == 400 ? syntax_prefix : data_prefix) + c.text; }

// Reads each body as a T and expects the refusal listed for it. The ASSERT returns from this
// helper alone: after an accepted body the rest of its list is skipped, but the calling test goes
// on.
template <class T>
void expect_refusals(const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        // Names the body in the failure output, since all cases share the same checks.
        SCOPED_TRACE(c.body);
        const auto r = read_json_record<T>(c.body);
        // Has to come before error(), which may be called only when no value is held.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_EQ(r.error().text, full_text(c));
    }
}

// Covers the shape of a body, not its meaning: an empty mode is accepted, and the blanks around "
// mic  " are kept.
TEST(StartRequestReading, AcceptedBodies) {
    const StartRequest demo{"demo", std::nullopt, std::nullopt, std::nullopt};
    const struct {
        std::string body;
        StartRequest expected;
    } cases[] = {
        {R"({"mode":"demo"})", demo},
        {R"({"mode":"demo","device_id":null})", demo},
        {" \t\r\n{\"mode\" : \"demo\"}\n", demo},
        {R"({"mode":"demo","extra":[1,"x",null,{"a":[true,2.5e3]}]})", demo},
        {R"(["demo",null,null,null])", demo},
        {R"({"Mode":"x","mode":"demo"})", demo},
        {R"({"mo\u0064e":"d\u00e9mo \ud83d\ude00"})", {"d\xc3\xa9mo \xf0\x9f\x98\x80", {}, {}, {}}},
        {R"({"mode":"","device_id":"  mic  ","audio_file":"a.wav"})", {"", "  mic  ", "a.wav", {}}},
        {R"({"mode":"deepl_voice_mic","managed_session":{"session_id":"s","license_token":"t","voice_ws_url":"wss://v"}})",
         {"deepl_voice_mic", {}, {}, ManagedSessionInfo{"s", "t", "wss://v", std::nullopt}}},
        {R"({"mode":"demo","managed_session":null})", demo},
        {R"({"mode":"demo","managed_session":["s","t",null,"https://l"]})",
         {"demo", {}, {}, ManagedSessionInfo{"s", "t", std::nullopt, "https://l"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = read_json_record<StartRequest>(c.body);
        // The text is streamed only when the assertion fails, so error() is not called on an
        // accepted body.
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(StartRequestReading, RefusedBodies) {
    // Columns count the characters consumed so far. A missing field is reported at the closing
    // brace, column 2 for {}, and an empty body at column 0. Too few array elements are a data
    // fault (422), while a fifth element is a syntax fault (400) at its first character, column
    // 24. Faults under the unknown key x show that skipped values are parsed as well.
    expect_refusals<StartRequest>({
        {R"({"mode":"a","mode":"b"})", 422, "duplicate field `mode` at line 1 column 18"},
        {R"({})", 422, "missing field `mode` at line 1 column 2"},
        {"{\n\"device_id\": \"x\"\n}", 422, "missing field `mode` at line 3 column 1"},
        {R"({"mode":1})", 422, "mode: invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"mode":null})", 422, "mode: invalid type: null, expected a string at line 1 column 12"},
        {R"({"mode":"demo","device_id":true})", 422,
         "device_id: invalid type: boolean `true`, expected a string at line 1 column 31"},
        {R"({"mode":"demo","managed_session":{"session_id":5}})", 422,
         "managed_session.session_id: invalid type: integer `5`, expected a string at line 1 column 48"},
        {R"({"mode":"demo","managed_session":{"session_id":"s"}})", 422,
         "managed_session: missing field `license_token` at line 1 column 51"},
        {R"({"mode":"demo","managed_session":"x"})", 422,
         "managed_session: invalid type: string \"x\", expected struct ManagedSessionInfo at line 1 column 36"},
        {R"(["demo"])", 422, "invalid length 1, expected struct StartRequest with 4 elements at line 1 column 8"},
        {R"([])", 422, "invalid length 0, expected struct StartRequest with 4 elements at line 1 column 2"},
        {R"(["demo",null,null,null,null])", 400, "trailing characters at line 1 column 24"},
        {R"([5,null,null,null])", 422, "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
        {R"("demo")", 422, "invalid type: string \"demo\", expected struct StartRequest at line 1 column 6"},
        {R"(null)", 422, "invalid type: null, expected struct StartRequest at line 1 column 4"},
        {R"(12)", 422, "invalid type: integer `12`, expected struct StartRequest at line 1 column 2"},
        {"", 400, "EOF while parsing a value at line 1 column 0"},
        {"   ", 400, "EOF while parsing a value at line 1 column 3"},
        {R"({"mode":"demo")", 400, "EOF while parsing an object at line 1 column 14"},
        {R"({"mode":"demo"} x)", 400, "trailing characters at line 1 column 17"},
        {R"({"mode":"demo",})", 400, "trailing comma at line 1 column 16"},
        {R"({"mode" "demo"})", 400, "expected `:` at line 1 column 9"},
        {R"({mode:"demo"})", 400, "key must be a string at line 1 column 2"},
        {R"({"mode":"de)", 400, "mode: EOF while parsing a string at line 1 column 11"},
        {R"({"mode":"demo","x":tru})", 400, "x: expected ident at line 1 column 23"},
        {R"({"mode":"demo","x":01})", 400, "x: invalid number at line 1 column 21"},
        {R"({"mode":"demo","x":1e999})", 400, "x: number out of range at line 1 column 24"},
        {"{\"mode\":\"a\x01\"}", 400,
         "mode: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"mode\":\"\xff\"}", 400, "mode: invalid unicode code point at line 1 column 10"},
        {R"({"mode":"\q"})", 400, "mode: invalid escape at line 1 column 11"},
        {R"({"mode":"\ud800"})", 400, "mode: lone leading surrogate in hex escape at line 1 column 16"},
        // The first fault in document order wins, even before a later syntax error.
        {R"({"mode":1,)", 422, "mode: invalid type: integer `1`, expected a string at line 1 column 9"},
    });
}

TEST(StartRequestReading, NestingLimit) {
    // The arrays sit under an unknown key, so the limit is tested on a value that is skipped and
    // not stored.
    auto nested = [](int arrays) {
        return R"({"mode":"demo","x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
               std::string(static_cast<std::size_t>(arrays), ']') + "}";
    };
    // The record object is one level: 127 arrays inside it make 128.
    EXPECT_TRUE(read_json_record<StartRequest>(nested(127)).has_value());
    // With the record object this makes 129 levels, one too many.
    const auto r = read_json_record<StartRequest>(nested(128));
    ASSERT_FALSE(r.has_value());
    // Too deep a nesting counts as a syntax fault although the brackets match.
    EXPECT_EQ(r.error().status, 400u);
    // Only the phrase is checked; the position is left open.
    EXPECT_NE(r.error().text.find("recursion limit exceeded"), std::string::npos);
}

// Every field of this record is defaulted, so an empty object and an empty array are both complete
// bodies.
TEST(NativeOverlayStartRequestReading, DefaultsAndTypes) {
    const NativeOverlayStartRequest defaults{};
    // Pins the struct's initializers, on which the expectations below rest.
    EXPECT_EQ(defaults, (NativeOverlayStartRequest{0, false, "", 25, 10, 1180, false}));
    NativeOverlayStartRequest with_font = defaults;
    with_font.font_size = 30;
    // Comparing the result directly with a record also checks success, because a refusal equals no
    // record.
    EXPECT_EQ(read_json_record<NativeOverlayStartRequest>(R"({"font_size":30})"), with_font);
    EXPECT_EQ(read_json_record<NativeOverlayStartRequest>("{}"), defaults);
    EXPECT_EQ(read_json_record<NativeOverlayStartRequest>("[]"), defaults);
    // Three elements fill screen, all_screens and language; the four fields after them keep their
    // defaults.
    EXPECT_EQ(read_json_record<NativeOverlayStartRequest>(R"([2,true,"de"])"),
              (NativeOverlayStartRequest{2, true, "de", 25, 10, 1180, false}));
    // The largest 64-bit value, 2^64 - 1, must arrive exactly, without passing through a double.
    EXPECT_EQ(read_json_record<NativeOverlayStartRequest>(R"({"screen":18446744073709551615})")->screen,
              18446744073709551615ull);
    // The wording depends on how the number was read. 4294967296 (2^32) is still an integer, so it
    // is an invalid value for a u32; 2^64 no longer fits an integer and becomes a floating point
    // number, so it is an invalid type. A defaulted field may be absent but not null.
    expect_refusals<NativeOverlayStartRequest>({
        {R"({"font_size":30.0})", 422, "font_size: invalid type: floating point `30.0`, expected u32 at line 1 column 17"},
        {R"({"font_size":-1})", 422, "font_size: invalid value: integer `-1`, expected u32 at line 1 column 15"},
        {R"({"font_size":null})", 422, "font_size: invalid type: null, expected u32 at line 1 column 17"},
        {R"({"width":4294967296})", 422, "width: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"screen":18446744073709551616})", 422,
         "screen: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 30"},
        {R"({"debug_bg":1})", 422, "debug_bg: invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {R"({"language":["de"]})", 422, "language: invalid type: sequence, expected a string at line 1 column 12"},
        {R"([0,false,"",25,10,1180,false,1])", 400, "trailing characters at line 1 column 30"},
    });
}

TEST(OtherRecordReading, DefaultsAndConversions) {
    // A whole number is accepted for a float field; the reverse, 30.0 for a u32, is refused above.
    EXPECT_EQ(read_json_record<AudioGainRequest>(R"({"gain_db":6})")->gain_db, 6.0f);
    EXPECT_EQ(read_json_record<AudioGainRequest>(R"({"gain_db":-2.5})")->gain_db, -2.5f);
    // An absent final_segment keeps its initializer, true, while an absent final stays empty.
    EXPECT_EQ(read_json_record<TestCaptionRequest>(R"({"source":"a","target":"b"})"),
              (TestCaptionRequest{"a", "b", true, std::nullopt}));
    // final_segment and final are separate keys, and neither overwrites the other.
    EXPECT_EQ(read_json_record<TestCaptionRequest>(R"({"source":"a","target":"b","final_segment":false,"final":true})"),
              (TestCaptionRequest{"a", "b", false, true}));
    EXPECT_EQ(read_json_record<AudioMonitorRequest>("{}"), AudioMonitorRequest{});
    // The raw string holds a JSON escape, so the two backslashes arrive as one; the outer blanks
    // stay.
    EXPECT_EQ(read_json_record<DirectoryPickerRequest>(R"({"directory":" C:\\x "})")->directory, " C:\\x ");
    // Required means present, not filled: an empty text is accepted.
    EXPECT_EQ(read_json_record<CopyTextRequest>(R"({"text":""})")->text, "");
    // The array form needs every optional element, but in an object target_language can simply be
    // left out.
    EXPECT_EQ(read_json_record<LanguageRequest>(R"({"source_language":"pl","target_languages":["en-US","de"]})"),
              (LanguageRequest{"pl", std::nullopt, std::vector<std::string>{"en-US", "de"}}));
    const auto captions = read_json_record<CaptionSettingsUpdate>(R"({"overlay_refresh_hz":4,"tentative_delay_ms":0})");
    ASSERT_TRUE(captions.has_value());
    EXPECT_EQ(captions->overlay_refresh_hz, 4.0);
    // A given zero is a value and must stay distinct from an absent field.
    EXPECT_EQ(captions->tentative_delay_ms, 0u);
    EXPECT_FALSE(captions->display_tentative.has_value());
    const auto relay = read_json_record<RelaySettingsUpdate>(
        R"({"enabled":true,"base_url":"https://r","event_slug":"e","publish_token":null,"save_publish_token":false})");
    ASSERT_TRUE(relay.has_value());
    // publish_token was null and publish_interval_ms absent, and both end up without a value; the
    // explicit false for save_publish_token is kept.
    EXPECT_EQ(*relay, (RelaySettingsUpdate{true, "https://r", "e", std::nullopt, std::nullopt, false, std::nullopt}));
    const auto condense = read_json_record<CondenseSettingsUpdate>(R"({"max_ratio":0.5,"openai_model":"m"})");
    ASSERT_TRUE(condense.has_value());
    EXPECT_EQ(condense->max_ratio, 0.5);
    EXPECT_EQ(condense->openai_model, "m");
    // enabled is the only required field here, and false satisfies it.
    EXPECT_TRUE(read_json_record<TranslationLogSettingsUpdate>(R"({"enabled":false})").has_value());
}

TEST(OtherRecordReading, Refusals) {
    // base_url is missing as well, but enabled comes first in the table and is the one named.
    expect_refusals<RelaySettingsUpdate>({
        {R"({"event_slug":"x"})", 422, "missing field `enabled` at line 1 column 18"},
        {R"({"enabled":true,"base_url":"u","event_slug":"e","publish_interval_ms":-5})", 422,
         "publish_interval_ms: invalid value: integer `-5`, expected u64 at line 1 column 72"},
    });
    // A record of one field gives the singular "1 element" in the message.
    expect_refusals<CopyTextRequest>({
        {"[]", 422, "invalid length 0, expected struct CopyTextRequest with 1 element at line 1 column 2"},
        {R"({"text":null})", 422, "text: invalid type: null, expected a string at line 1 column 12"},
    });
    // final_segment could be left off the array's end, but the optional final after it could not,
    // so two elements are too few.
    expect_refusals<TestCaptionRequest>({
        {R"(["a","b"])", 422, "invalid length 2, expected struct TestCaptionRequest with 4 elements at line 1 column 9"},
        {R"({"source":"a","target":"b","final_segment":null})", 422,
         "final_segment: invalid type: null, expected a boolean at line 1 column 47"},
    });
    // The path includes the element's index, counted from zero: the 1 after "en" is
    // target_languages[1].
    expect_refusals<LanguageRequest>({
        {R"({"source_language":"pl","target_languages":["en",1]})", 422,
         "target_languages[1]: invalid type: integer `1`, expected a string at line 1 column 50"},
        {R"({"source_language":"pl","target_languages":"en"})", 422,
         "target_languages: invalid type: string \"en\", expected a sequence at line 1 column 47"},
    });
    // A number in quotes is not converted.
    expect_refusals<AudioGainRequest>({
        {R"({"gain_db":"6"})", 422, "gain_db: invalid type: string \"6\", expected f32 at line 1 column 14"},
    });
}

TEST(QueryReading, SignInStatusQuery) {
    EXPECT_EQ(read_sign_in_status_query("state=abc&x=1"), SignInStatusQuery{"abc"});
    // State differs in case and is ignored, so it does not count as a duplicate; the plus sign is
    // decoded to a space.
    EXPECT_EQ(read_sign_in_status_query("State=a&state=b+c"), SignInStatusQuery{"b c"});
    EXPECT_EQ(read_sign_in_status_query(""),
              std::unexpected(Refusal{400, "Failed to deserialize query string: missing field `state`"}));
    // Two states are refused outright; neither the first nor the last one wins.
    EXPECT_EQ(read_sign_in_status_query("state=a&state=b"),
              std::unexpected(Refusal{400, "Failed to deserialize query string: duplicate field `state`"}));
}

}  // namespace
}  // namespace halyard

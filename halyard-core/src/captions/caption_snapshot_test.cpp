/*
 * Checks the snapshot's JSON text and the rules by which a caption state fills a snapshot. Each
 * test drives a `CaptionState` through its setters and text calls, takes a snapshot and looks at
 * its members or its JSON. The JSON tests compare the direct writer with a document built by
 * `snapshot_document` and dumped by the library, and several also compare it with text written out
 * by hand. The later tests cover the choice of primary language, the display window, the limit on
 * recent timestamps and the independence of a snapshot from its state.
 */
#include "captions/caption_snapshot.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "captions/caption_state.hpp"
#include "testkit/snapshot_document.hpp"

namespace halyard {
namespace {

// Times are passed in as arguments, so the expected `last_update_time` values can be written as
// constants.
constexpr double t0 = 1000.0;

Json parse(std::string_view text) { return Json::parse(text); }

// Both JSON forms must give exactly the expected text.
void expect_json(const CaptionSnapshot& s, std::string_view expected) {
    // The hand-written text is checked against both forms, because comparing the two writers only
    // with each other would miss a mistake they share.
    EXPECT_EQ(s.to_json_text(), expected);
    EXPECT_EQ(dump_json(snapshot_document(s)), expected);
}

// ---------- Snapshot ----------

TEST(CaptionSnapshot, FreshStateJson) {
    // The first listed language becomes primary, hence "de" at the end. The start time has a
    // fraction so that its way into `last_update_time` shows, and the unset latency and backlog
    // must appear as null rather than vanish.
    CaptionState s({}, "pl", {"de", "fr"}, 1000.5);
    const std::string line_de =
        R"({"language":"de","final_text":"","tentative_text":"","display_text":"","final_segments":[],"segment_timestamps":[]})";
    const std::string line_fr =
        R"({"language":"fr","final_text":"","tentative_text":"","display_text":"","final_segments":[],"segment_timestamps":[]})";
    expect_json(s.snapshot(),
                R"({"final_source_pl":"","tentative_source_pl":"","final_target_en":"","tentative_target_en":"",)"
                R"("display_text":"","final_target_segments":[],"translations":{"de":)" +
                    line_de + R"(,"fr":)" + line_fr +
                    R"(},"target_languages":["de","fr"],"mode":"idle","public_status":"idle",)"
                    R"("operator_status":"idle","mic_level":0.0,"latency_ms":null,"last_update_time":1000.5,)"
                    R"("segment_timestamps":[],"caption_backlog_pages":0,"caption_backlog_ms":null,)"
                    R"("clear_after_silence_ms":9000,"errors":[],"source_language":"pl","target_language":"de"})");
}

// With no targets given, the state still supplies an "en-GB" line and makes it primary, while
// `target_languages` stays an empty list. A consumer therefore can't take that list as the set of
// keys in `translations`.
TEST(CaptionSnapshot, EmptyTargetListGivesOneLine) {
    CaptionState s({}, "pl", {}, 0.0);
    const auto snap = s.snapshot();
    ASSERT_EQ(snap.translations.size(), 1u);
    EXPECT_EQ(snap.translations.begin()->first, "en-GB");
    EXPECT_EQ(snap.target_language, "en-GB");
    EXPECT_EQ(snap.final_target_en, "");
    expect_json(snap,
                R"({"final_source_pl":"","tentative_source_pl":"","final_target_en":"","tentative_target_en":"",)"
                R"("display_text":"","final_target_segments":[],"translations":{"en-GB":{"language":"en-GB",)"
                R"("final_text":"","tentative_text":"","display_text":"","final_segments":[],"segment_timestamps":[]}},)"
                R"("target_languages":[],"mode":"idle","public_status":"idle","operator_status":"idle",)"
                R"("mic_level":0.0,"latency_ms":null,"last_update_time":0.0,"segment_timestamps":[],)"
                R"("caption_backlog_pages":0,"caption_backlog_ms":null,"clear_after_silence_ms":9000,"errors":[],)"
                R"("source_language":"pl","target_language":"en-GB"})");
}

// The window is one line of 20 characters. "of you." (7), a space and the tentative text (12, with
// the control character counted) make exactly 20, so the earlier words drop out of `display_text`
// but stay in `final_target_en`.
TEST(CaptionSnapshot, RunningSessionJson) {
    CaptionsConfig c;
    c.max_lines = 1;
    c.max_chars_per_line = 20;
    CaptionState s(c, "pl", {"en-US"}, t0);
    s.set_mode("deepl_voice_mic");
    s.set_status("listening", std::string("live"), t0);
    s.apply_voice_message(parse(R"({
        "source_transcript_update":{"language":"pl","concluded":[{"text":"Dzień dobry","start_time":0,"end_time":900}],
                                    "tentative":[{"text":"wszystkim"}]},
        "target_transcript_update":{"language":"en-US","concluded":[{"text":"Good morning","start_time":0,"end_time":900},
                                    {"text":", \"all\"\tof you.","start_time":900}],
                                    "tentative":[{"text":"and wel\u0001come"}]}})"),
                          t0);
    s.push_error("Ünïcode ☃ \\ /", t0);
    s.set_mic_level(0.1f);
    // Passing no public status keeps the earlier "live", and the time of this last call is the one
    // the snapshot reports.
    auto snap = s.set_status("listening", std::nullopt, 1765872000.25);

    // The segments keep the text as received, tab included, while the joined text below has a
    // space in its place and none before the comma. The second segment came without an end time,
    // which shows as null here and in the timestamps.
    const std::string segs =
        R"([{"text":"Good morning","language":"en-US","start_time":0,"end_time":900},)"
        R"({"text":", \"all\"\tof you.","language":"en-US","start_time":900,"end_time":null}])";
    const std::string stamps = R"([{"start_time":0,"end_time":900},{"start_time":900,"end_time":null}])";
    // These pieces are in JSON-escaped form, since they are pasted into the expected text as they
    // stand.
    const std::string final_text = R"(Good morning, \"all\" of you.)";
    const std::string tentative = R"(and wel\u0001come)";
    const std::string display = R"(of you. and wel\u0001come)";
    expect_json(snap, R"({"final_source_pl":"Dzień dobry","tentative_source_pl":"wszystkim",)"
                      R"("final_target_en":")" + final_text + R"(","tentative_target_en":")" + tentative +
                          R"(","display_text":")" + display + R"(","final_target_segments":)" + segs +
                          R"(,"translations":{"en-US":{"language":"en-US","final_text":")" + final_text +
                          R"(","tentative_text":")" + tentative + R"(","display_text":")" + display +
                          R"(","final_segments":)" + segs + R"(,"segment_timestamps":)" + stamps +
                          R"(}},"target_languages":["en-US"],"mode":"deepl_voice_mic","public_status":"live",)"
                          R"("operator_status":"listening","mic_level":0.1,"latency_ms":null,)"
                          R"("last_update_time":1765872000.25,"segment_timestamps":)" + stamps +
                          R"(,"caption_backlog_pages":0,"caption_backlog_ms":null,"clear_after_silence_ms":9000,)"
                          R"("errors":["Ünïcode ☃ \\ /"],"source_language":"pl","target_language":"en-US"})");
}

// JSON has no form for NaN or infinity, so both must come out as null with their keys kept. The
// backlog and time are set on the snapshot itself, as it is a plain value, and a negative backlog
// is written unchanged.
TEST(CaptionSnapshot, OverlayFieldsAndOddFloatsJson) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.set_mic_level(std::numeric_limits<float>::quiet_NaN());
    auto snap = s.snapshot();
    snap.caption_backlog_ms = -5;
    snap.caption_backlog_pages = 3;
    snap.last_update_time = std::numeric_limits<double>::infinity();
    const std::string text = snap.to_json_text();
    EXPECT_NE(text.find(R"("mic_level":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("last_update_time":null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("caption_backlog_pages":3,"caption_backlog_ms":-5,)"), std::string::npos);
    EXPECT_EQ(text, dump_json(snapshot_document(snap)));

    // A time stamp the JSON library wrote with a digit too many (1725265243.7842169).
    snap.last_update_time = 1725265243.784217;
    const std::string stamped = snap.to_json_text();
    EXPECT_NE(stamped.find(R"("last_update_time":1725265243.784217,)"), std::string::npos) << stamped;
    EXPECT_EQ(stamped, dump_json(snapshot_document(snap)));

    // The float must not show the digits of its widened double, and a whole number of seconds must
    // keep its ".0" so that it still reads as a floating-point value.
    snap.mic_level = 0.015f;
    snap.last_update_time = 1765872000.0;
    const std::string t2 = snap.to_json_text();
    EXPECT_NE(t2.find(R"("mic_level":0.015,)"), std::string::npos);
    EXPECT_NE(t2.find(R"("last_update_time":1765872000.0,)"), std::string::npos);
}

// Covers quotes, control characters, multi-byte text and broken UTF-8: a stray byte, a sequence
// cut short, an encoded surrogate and an overlong form. No expected text is spelled out; the
// library's dump sets how each is escaped or replaced.
TEST(CaptionSnapshot, TextWriterMatchesLibraryOnAwkwardText) {
    const std::string texts[] = {
        "plain", "\"quoted\" \\ back", "\x01\x1f\x7f", "\b\f\n\r\t", "ż€😀", "\xFF bad", "cut \xE2\x82",
        "\xED\xA0\x80 surrogate", "\xEF\xBF\xBD ok", "\xC0\xAF overlong", "",
    };
    CaptionState s({}, "pl", {"en"}, t0);
    for (const auto& t : texts) {
        // The awkward text also goes in as the source language, so more than the caption strings
        // is tried.
        s.apply_text(t, t + " x", Finality::final, t, "en", t0);
        s.push_error(t, t0);
    }
    // A broken byte as the target language tries the writer on language codes too.
    s.apply_text("", "y", Finality::final, "pl", "\xFF", t0);
    const auto snap = s.snapshot();
    EXPECT_EQ(snap.to_json_text(), dump_json(snapshot_document(snap)));
    // `write_json` appends: what the string already holds must stay in front.
    std::string appended = "prefix";
    snap.write_json(appended);
    EXPECT_EQ(appended, "prefix" + snap.to_json_text());
}

// Keys that differ only in case are separate lines. "Hello" lands under "EN-GB", so the primary
// "en-GB" line, and with it `final_target_en`, stays empty.
TEST(CaptionSnapshot, LanguageSetAndPrimaryLine) {
    CaptionState s({}, "pl", {"en-GB"}, t0);
    s.apply_text("a", "Hello", Finality::final, "pl", "EN-GB", t0);
    auto snap = s.snapshot();
    // The key stays as the producer gave it; "en-GB" is in the set and stays primary.
    ASSERT_EQ(snap.translations.count("EN-GB"), 1u);
    ASSERT_EQ(snap.translations.count("en-GB"), 1u);
    EXPECT_EQ(snap.translations.at("EN-GB").final_text, "Hello");
    EXPECT_EQ(snap.final_target_en, "");
    EXPECT_EQ(snap.target_language, "en-GB");

    // Without "en-GB" in the set the smallest key is primary.
    CaptionState t({}, "pl", {}, t0);
    t.apply_text("a", "Hallo", Finality::final, "pl", "de", t0);
    t.apply_text("a", "Hello", Finality::final, "pl", "EN-GB", t0);
    snap = t.snapshot();
    EXPECT_EQ(t.target_language(), "en-GB");
    EXPECT_EQ(snap.translations.size(), 2u);  // "de", "EN-GB"
    EXPECT_EQ(snap.final_target_en, "Hello");  // "EN-GB" < "de" in byte order
    EXPECT_EQ(snap.target_language, "en-GB");
}

// Switching the primary changes the top-level text and `target_language` only; `translations` and
// `target_languages` must come through equal.
TEST(CaptionSnapshot, ForLanguage) {
    CaptionState s({}, "pl", {"de", "en-GB"}, t0);
    s.apply_text("a", "Hallo", Finality::final, "pl", "de", t0);
    s.apply_text("a", "Hello", Finality::final, "pl", "en-GB", t0);
    s.apply_text("b", "wor", Finality::tentative, "pl", "en-GB", t0);
    const auto snap = s.snapshot();
    ASSERT_EQ(snap.target_language, "de");

    const auto en = snap.for_language(" EN-gb ");
    EXPECT_EQ(en.target_language, "en-GB");
    EXPECT_EQ(en.final_target_en, "Hello");
    EXPECT_EQ(en.tentative_target_en, "wor");
    EXPECT_EQ(en.display_text, "Hello wor");
    EXPECT_EQ(en.final_target_segments, snap.translations.at("en-GB").final_segments);
    EXPECT_EQ(en.translations, snap.translations);
    EXPECT_EQ(en.target_languages, snap.target_languages);

    // The three cases that return the snapshot unchanged: a blank request, the language that is
    // already primary in another case, and one without a line.
    EXPECT_EQ(snap.for_language("  "), snap);
    EXPECT_EQ(snap.for_language("DE"), snap);
    EXPECT_EQ(snap.for_language("it"), snap);
}

// At 10 characters a line the text wraps to "one two", "three four" (exactly 10) and "five six";
// with two lines allowed, the last two are shown.
TEST(CaptionSnapshot, DisplayTextFollowsSettings) {
    CaptionsConfig c;
    c.max_lines = 2;
    c.max_chars_per_line = 10;
    CaptionState s(c, "pl", {"en"}, t0);
    s.apply_text("x", "one two three four five six", Finality::final, "pl", "en", t0);
    EXPECT_EQ(s.snapshot().display_text, "three four\nfive six");

    // "five six seven" would be 14 characters, so the tentative word opens a new line and pushes
    // "three four" out.
    auto snap = s.apply_text("y", "seven", Finality::tentative, "pl", "en", t0);
    EXPECT_EQ(snap.display_text, "five six\nseven");
    // Turning tentative display off affects only `display_text`: the next snapshot goes back to
    // the window over the final text but still carries the tentative word in its own member.
    c.display_tentative = false;
    s.set_settings(c);
    snap = s.snapshot();
    EXPECT_EQ(snap.tentative_target_en, "seven");
    EXPECT_EQ(snap.display_text, "three four\nfive six");
}

// Eleven segments are one more than the limit, so the timestamps run from 2 to 11 while the
// segment list keeps all eleven. The message names no language, and its words go to the "en" line.
TEST(CaptionSnapshot, KeepsTenRecentTimestamps) {
    CaptionState s({}, "pl", {"en"}, t0);
    std::string msg = R"({"target_transcript_update":{"concluded":[)";
    for (int i = 1; i <= 11; ++i) {
        if (i > 1) msg += ',';
        msg += R"({"text":"w)" + std::to_string(i) + R"(","start_time":)" + std::to_string(i) + "}";
    }
    msg += "]}}";
    const auto snap = s.apply_voice_message(parse(msg), t0);
    EXPECT_EQ(snap.final_target_segments.size(), 11u);
    ASSERT_EQ(snap.segment_timestamps.size(), 10u);
    EXPECT_EQ(snap.segment_timestamps.front().start_time, 2);
    EXPECT_EQ(snap.segment_timestamps.back().start_time, 11);
    EXPECT_EQ(snap.translations.at("en").segment_timestamps, snap.segment_timestamps);
}

// The state goes on adding text after the snapshot is taken; neither the joined text nor the
// segment list of the earlier snapshot may follow it.
TEST(CaptionSnapshot, IsAnIndependentValue) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.apply_text("a", "Hello", Finality::final, "pl", "en", t0);
    const auto before = s.snapshot();
    s.apply_text("b", "again", Finality::final, "pl", "en", t0);
    EXPECT_EQ(before.final_target_en, "Hello");
    EXPECT_EQ(before.final_target_segments.size(), 1u);
}

}  // namespace
}  // namespace halyard

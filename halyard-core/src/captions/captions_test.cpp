/*
 * Drives a CaptionState from the outside: tests feed it text pairs, realtime messages, settings
 * and language changes, then compare its lists and the snapshots it returns with expected values.
 * JSON text is held against a literal, against the dump of a document built from the same
 * snapshot, or both, so the direct writer and the document form have to agree byte for byte. The
 * later tests push seeded random text through the same calls and compare the results with slow
 * word-by-word reference functions defined here. Each test builds its own state and hands in the
 * times itself, so the tests can run in any order.
 */
#include "captions/captions.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "testkit/snapshot_document.hpp"

namespace halyard {
namespace {

// Small offsets added to this tell which call moved last_update_time. The sums are whole numbers
// that a double holds exactly, so comparing with EXPECT_EQ is sound.
constexpr double t0 = 1000.0;

Json parse(std::string_view text) { return Json::parse(text); }

// Arguments left out stay nullopt, which is a different value from any given one. An expected
// segment therefore has to spell out a language the state filled in: seg("Dzień", "pl") matches
// where seg("Dzień") would not.
CaptionSegment seg(std::string text, std::optional<std::string> lang = std::nullopt,
                   std::optional<std::int64_t> start = std::nullopt, std::optional<std::int64_t> end = std::nullopt) {
    return CaptionSegment{std::move(text), std::move(lang), start, end};
}

// Both JSON forms must give exactly the expected text.
void expect_json(const CaptionSnapshot& s, std::string_view expected) {
    // Text is compared rather than parsed values, so member order, number formatting and escapes
    // count too.
    EXPECT_EQ(s.to_json_text(), expected);
    EXPECT_EQ(dump_json(snapshot_document(s)), expected);
}

// ---------- Caption state ----------

TEST(CaptionState, NewNormalisesTargetLanguages) {
    // Trimming turns " de " into "de", "DE" then repeats it when ASCII case is ignored, and "" is
    // dropped. That leaves "de" and "fr", and the first survivor becomes the primary language.
    CaptionState a({}, "pl", {" de ", "DE", "", "fr"}, t0);
    EXPECT_EQ(a.target_languages(), (std::vector<std::string>{"de", "fr"}));
    EXPECT_EQ(a.target_language(), "de");
    EXPECT_EQ(a.last_update_time(), t0);
    EXPECT_EQ(a.mode(), "idle");
    EXPECT_EQ(a.public_status(), "idle");
    EXPECT_EQ(a.operator_status(), "idle");

    // With no first entry to take, the primary language falls back to "en-GB" while the list stays
    // empty. Code that reads both must not expect the primary to be in the list.
    CaptionState b({}, "pl", {}, t0);
    EXPECT_EQ(b.target_language(), "en-GB");
    EXPECT_TRUE(b.target_languages().empty());
}

TEST(CaptionState, SetLanguagesKeepsPrimaryWhenListEmpty) {
    CaptionState s({}, "pl", {"de"}, t0);
    s.apply_text("a", "b", Finality::final, "pl", "de", t0);
    // The source language is stored untrimmed, unlike the entries of the target list. The empty
    // list replaces the old one but gives no new primary, so "de" stays primary without being
    // listed.
    auto snap = s.set_languages(" en ", {}, t0 + 1);
    EXPECT_EQ(s.source_language(), " en ");
    EXPECT_EQ(s.target_language(), "de");
    EXPECT_TRUE(s.target_languages().empty());
    EXPECT_EQ(snap.last_update_time, t0 + 1);
    // The dropped language still shows while it has segments.
    EXPECT_EQ(snap.translations.count("de"), 1u);

    // A list with entries replaces both: "FR" folds into "fr", and "fr", as the first entry,
    // becomes primary.
    s.set_languages("pl", {"fr", "FR", "it"}, t0 + 2);
    EXPECT_EQ(s.target_language(), "fr");
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"fr", "it"}));
}

TEST(CaptionState, FinalTextPairsDropRepeatsAnywhereInTheList) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.apply_text("jeden", "one", Finality::final, "pl", "en", t0);
    s.apply_text("dwa", "two", Finality::final, "pl", "en", t0);
    // Repeats the pair before last, so a check against the newest entry alone would let it
    // through. Text pairs carry no times, which makes equal text and language an exact repeat on
    // the source side and the target side alike.
    s.apply_text("jeden", "one", Finality::final, "pl", "en", t0);
    const auto& finals = s.target_final_segments().at("en");
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0], seg("one", "en"));
    EXPECT_EQ(finals[1], seg("two", "en"));
    EXPECT_EQ(s.source_final_segments().size(), 2u);
}

TEST(CaptionState, TentativeTextPairs) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.apply_text("cześć", "hi", Finality::tentative, "pl", "en", t0);
    ASSERT_EQ(s.source_tentative_segments().size(), 1u);
    EXPECT_EQ(s.source_tentative_segments()[0], seg("cześć", "pl"));

    // A blank source empties the source tentatives; a blank target leaves an empty list.
    s.apply_text("  ", " ", Finality::tentative, "pl", "en", t0);
    EXPECT_TRUE(s.source_tentative_segments().empty());
    // The key stays with an empty list here, whereas a voice update with blank tentatives removes
    // the key. A reader of this map has to cope with both.
    ASSERT_EQ(s.target_tentative_segments().count("en"), 1u);
    EXPECT_TRUE(s.target_tentative_segments().at("en").empty());
}

TEST(CaptionState, FinalPairClearsOnlyItsOwnLanguagesTentative) {
    CaptionState s({}, "pl", {"en", "de"}, t0);
    s.apply_text("a", "en-t", Finality::tentative, "pl", "en", t0);
    s.apply_text("a", "de-t", Finality::tentative, "pl", "de", t0);
    // The source tentatives belong to all languages together, so the "en" final clears them. The
    // "de" tentative still waits for a final of its own and has to survive.
    s.apply_text("a", "en-f", Finality::final, "pl", "en", t0 + 3);
    EXPECT_TRUE(s.source_tentative_segments().empty());
    EXPECT_EQ(s.target_tentative_segments().count("en"), 0u);
    EXPECT_EQ(s.target_tentative_segments().count("de"), 1u);
    EXPECT_EQ(s.last_update_time(), t0 + 3);
}

TEST(CaptionState, TextPairAddsItsLanguageAndKeepsTheKeyAsGiven) {
    CaptionState s({}, "pl", {"en-GB"}, t0);
    // A final pair with a blank target still creates the language's list.
    auto snap = s.apply_text("x", "", Finality::final, "pl", " it ", t0);
    // The list holds the trimmed "it" while the segment map keeps the key " it ". The snapshot
    // makes a line for each spelling, which is why both are looked up below.
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-GB", "it"}));
    ASSERT_EQ(s.target_final_segments().count(" it "), 1u);
    EXPECT_TRUE(s.target_final_segments().at(" it ").empty());
    EXPECT_EQ(snap.translations.count(" it "), 1u);
    EXPECT_EQ(snap.translations.count("it"), 1u);
    EXPECT_EQ(s.source_language(), "pl");
    // A pair for another language extends the list but does not move the primary language.
    EXPECT_EQ(s.target_language(), "en-GB");
}

TEST(CaptionState, VoiceConcludedItemsDropExactRepeatsOnly) {
    CaptionState s({}, "pl", {"en"}, t0);
    // The second item equals the first in text, language and both times and is dropped. The third
    // differs in its times alone and stays, since a speaker may well say the same word twice. The
    // fourth is blank, so two segments are left.
    const char* msg = R"({"target_transcript_update":{"language":"en","concluded":[
        {"text":"Hello","language":"en","start_time":0,"end_time":500},
        {"text":"Hello","language":"en","start_time":0,"end_time":500},
        {"text":"Hello","language":"en","start_time":600,"end_time":900},
        {"text":"  "}],"tentative":[]}})";
    s.apply_voice_message(parse(msg), t0);
    const auto& finals = s.target_final_segments().at("en");
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[1], seg("Hello", "en", 600, 900));
}

TEST(CaptionState, VoiceSourceUpdates) {
    CaptionState s({}, "pl", {"en"}, t0);
    // Neither the update nor its items name a language, so the items take the state's source
    // language "pl". The blank tentative is dropped, which leaves one.
    s.apply_voice_message(parse(R"({"source_transcript_update":{"concluded":[{"text":"Dzień"}],
        "tentative":[{"text":"dobry","start_time":5},{"text":" "}]}})"),
                          t0);
    ASSERT_EQ(s.source_final_segments().size(), 1u);
    EXPECT_EQ(s.source_final_segments()[0], seg("Dzień", "pl"));
    ASSERT_EQ(s.source_tentative_segments().size(), 1u);
    EXPECT_EQ(s.source_tentative_segments()[0], seg("dobry", "pl", 5));

    // Every source update replaces the tentatives, also one whose value is null.
    s.apply_voice_message(parse(R"({"source_transcript_update":null})"), t0);
    EXPECT_TRUE(s.source_tentative_segments().empty());
    // The update's own language goes before the state's for items that name none, so "x" is filed
    // as "de" and not as "pl".
    s.apply_voice_message(parse(R"({"source_transcript_update":{"language":"de","tentative":[{"text":"x"}]}})"), t0);
    EXPECT_EQ(s.source_tentative_segments()[0].language, "de");
    // A missing tentative member counts as an empty list: "x" from the update before must not
    // linger.
    s.apply_voice_message(parse(R"({"source_transcript_update":{"language":"de"}})"), t0);
    EXPECT_TRUE(s.source_tentative_segments().empty());
}

TEST(CaptionState, VoiceTargetUpdates) {
    CaptionState s({}, "pl", {"en-GB"}, t0);
    // No language: filed under the primary target language.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"language":5,"tentative":[{"text":"Hi"}]}})"), t0);
    ASSERT_EQ(s.target_tentative_segments().count("en-GB"), 1u);
    EXPECT_EQ(s.target_tentative_segments().at("en-GB")[0], seg("Hi", "en-GB"));

    // Only blank tentative items remove the entry.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"tentative":[{"text":" "}]}})"), t0);
    EXPECT_EQ(s.target_tentative_segments().count("en-GB"), 0u);

    // A concluded element with blank text still creates the language's list; the
    // language joins the target list.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"language":"de","concluded":[{"text":""}]}})"), t0);
    ASSERT_EQ(s.target_final_segments().count("de"), 1u);
    EXPECT_TRUE(s.target_final_segments().at("de").empty());
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-GB", "de"}));

    // An empty concluded array creates nothing.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"language":"fr","concluded":[]}})"), t0);
    EXPECT_EQ(s.target_final_segments().count("fr"), 0u);
}

// A service naming ever new target languages gains the captions a handful of them;
// updates for the others are ignored whole, however the name is spelt.
TEST(CaptionState, VoiceTargetUpdatesGainOnlyAHandfulOfLanguages) {
    // One concluded and one tentative item each, so an update that is taken shows in both maps and
    // one that is ignored shows in neither. The concluded text depends on the language alone,
    // which makes a second update for the same language an exact repeat that leaves its list at
    // one segment.
    auto update = [](const std::string& language) {
        Json u = Json::object();
        u["target_transcript_update"] = {{"language", language},
                                         {"concluded", Json::array({{{"text", "c " + language}}})},
                                         {"tentative", Json::array({{{"text", "t"}}})}};
        return u;
    };
    const std::size_t limit = CaptionState::max_gained_languages;
    // The names and counts below are worked out for a limit of five, so a changed limit stops the
    // test here first.
    ASSERT_EQ(limit, 5u);
    CaptionState s({}, "pl", {"en-US", "de"}, t0);
    // A spelling of its own of a set language is a caption line of its own: it counts.
    s.apply_voice_message(update("DE"), t0);
    // "DE" has used one of the five places, so x0 to x3 take the other four and x4 onwards are
    // refused. "DE" does not join the language list, as it repeats "de" there. The list ends with
    // six entries, the segment maps with five keys, and the snapshot with 2 + 5 = 7 lines.
    for (int i = 0; i < 2000; ++i) s.apply_voice_message(update(fmt::format("x{}", i)), t0);
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-US", "de", "x0", "x1", "x2", "x3"}));
    EXPECT_EQ(s.target_final_segments().size(), limit);
    EXPECT_EQ(s.target_tentative_segments().size(), limit);
    EXPECT_FALSE(s.target_final_segments().contains("x4"));
    EXPECT_EQ(s.snapshot().translations.size(), 2 + limit);
    // Taking the notice also resets it, so the owner hears of refused languages once rather than
    // for each of the many refused updates.
    EXPECT_TRUE(s.take_refused_language_notice());
    EXPECT_FALSE(s.take_refused_language_notice());

    // The set and the gained languages go on; new spellings, blank ones included, do not.
    for (const char* language : {"de", "x3", "DE", " de", "de ", " ", "", "EN-us"}) s.apply_voice_message(update(language), t0);
    EXPECT_EQ(s.target_final_segments().at("de").size(), 1u);
    EXPECT_EQ(s.target_final_segments().at("x3").size(), 1u);
    EXPECT_EQ(s.target_final_segments().size(), limit + 1);
    EXPECT_EQ(s.target_tentative_segments().size(), limit + 1);
    EXPECT_EQ(s.snapshot().translations.size(), 2 + limit);
    EXPECT_FALSE(s.take_refused_language_notice());  // once a session
    // An update without a language is filed under the primary one, always taken.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"concluded":[{"text":"p"}]}})"), t0);
    EXPECT_EQ(s.target_final_segments().at("en-US").size(), 1u);

    // A clear keeps the gained list entries, which still count; spellings that were only
    // keys are gone and free their room.
    s.clear(t0);
    // After the clear x0 to x3 still hold four places through the list, while "DE" was only a key
    // and has given its place back. "fr" takes the fifth place and "es" finds none.
    s.apply_voice_message(update("fr"), t0);
    s.apply_voice_message(update("es"), t0);
    EXPECT_TRUE(s.target_final_segments().contains("fr"));
    EXPECT_FALSE(s.target_final_segments().contains("es"));
    EXPECT_TRUE(s.take_refused_language_notice());  // a new session warns again

    // Setting the languages starts the count afresh.
    s.set_languages("pl", {"en-US"}, t0);
    s.clear(t0);
    // "a" to "e" fill the five places beside "en-US", and "f" is refused.
    for (const char* language : {"a", "b", "c", "d", "e", "f"}) s.apply_voice_message(update(language), t0);
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-US", "a", "b", "c", "d", "e"}));
}

TEST(CaptionState, VoiceMessageWithSeveralMembers) {
    CaptionState s({}, "pl", {"en"}, t0);
    // One message may carry several updates and each is read. The target update names no language
    // and goes to the primary one, "en".
    s.apply_voice_message(parse(R"({"source_transcript_update":{"concluded":[{"text":"a"}]},
        "target_transcript_update":{"concluded":[{"text":"b"}]}})"),
                          t0);
    EXPECT_EQ(s.source_final_segments().size(), 1u);
    EXPECT_EQ(s.target_final_segments().at("en").size(), 1u);

    // The presence of the member is what counts, so a null value ends the stream as well.
    s.apply_voice_message(parse(R"({"end_of_stream":null})"), t0);
    EXPECT_EQ(s.operator_status(), "stream ended");
    // When both members arrive together the error decides the operator status. The public status
    // stays as it was, as an error is told to the operator alone.
    s.apply_voice_message(parse(R"({"end_of_stream":{},"error":{"error_message":"quota"}})"), t0);
    EXPECT_EQ(s.operator_status(), "deepl error");
    EXPECT_EQ(s.public_status(), "idle");
    EXPECT_EQ(s.errors().back(), "quota");
}

TEST(CaptionState, VoiceErrorTexts) {
    struct Case {
        const char* error;
        const char* text;
    };
    // A string error_message comes first, and a string reason_code is used when error_message is
    // absent. An error_message of another type, null included, does not fall through to
    // reason_code: the whole error is kept as compact JSON with sorted keys, as with 7 and "r" in
    // the fourth case. A bare string is JSON too and so keeps its quotes.
    const Case cases[] = {
        {R"({"error_message":"Bad audio","reason_code":"x"})", "Bad audio"},
        {R"({"reason_code":"E42"})", "E42"},
        {R"("boom")", R"("boom")"},
        {R"({"reason_code":"r","error_message":7})", R"({"error_message":7,"reason_code":"r"})"},
        {R"({"z":1,"a":{"y":true,"b":null}})", R"({"a":{"b":null,"y":true},"z":1})"},
        {R"({"error_message":null,"reason_code":"r"})", R"({"error_message":null,"reason_code":"r"})"},
        {"[1, 2]", "[1,2]"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, so a size of one shows that a message adds exactly one
        // entry.
        CaptionState s({}, "pl", {"en"}, t0);
        s.apply_voice_message(parse(std::string(R"({"error":)") + c.error + "}"), t0);
        ASSERT_EQ(s.errors().size(), 1u) << c.error;
        EXPECT_EQ(s.errors()[0], c.text) << c.error;
        EXPECT_EQ(s.operator_status(), "deepl error");
    }
}

TEST(CaptionState, LongVoiceErrorTextsAreKeptCut) {
    // 2u << 20 is 2,097,152 characters, all ASCII, so bytes and characters count alike before the
    // cut.
    const std::string long_text(2u << 20, 'm');
    struct Case {
        const char* name;
        Json error;
        std::string full_text;  // what the error list would hold uncut
    };
    // One case for each place an error text can come from, so no path into the error list goes
    // uncut. In the last case the cut applies to the dumped JSON, with its braces and quotes
    // counted in.
    const Case cases[] = {
        {"error_message", Json{{"error_message", long_text}}, long_text},
        {"reason_code", Json{{"reason_code", long_text}}, long_text},
        {"the object's JSON", Json{{"detail", long_text}}, dump_json(Json{{"detail", long_text}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptionState s({}, "pl", {"en"}, t0);
        s.apply_voice_message(Json{{"error", c.error}}, t0);
        ASSERT_EQ(s.errors().size(), 1u);
        EXPECT_EQ(s.errors()[0], cut_outside_text(c.full_text));
        // Equality with cut_outside_text alone would also hold if that function returned its input
        // unchanged. The length and the mark show that a cut took place.
        EXPECT_EQ(char_count(s.errors()[0]), outside_text_max_chars);
        EXPECT_TRUE(s.errors()[0].ends_with(outside_text_cut_mark));
        EXPECT_EQ(s.operator_status(), "deepl error");
    }
}

TEST(CaptionState, VoiceMessageThatIsNotAnObjectOnlyMovesTheTime) {
    CaptionState s({}, "pl", {"en"}, t0);
    // The array holds the name of a known member as an element, which must not be mistaken for
    // that member being present.
    auto snap = s.apply_voice_message(parse(R"(["source_transcript_update"])"), t0 + 5);
    EXPECT_EQ(snap.last_update_time, t0 + 5);
    EXPECT_EQ(s.operator_status(), "idle");
    EXPECT_TRUE(s.source_final_segments().empty());
}

TEST(CaptionSegment, ReadsTranscriptItems) {
    struct Case {
        const char* item;
        CaptionSegment want;
    };
    // Times are taken when they are JSON integers that fit in 64 bits. The first case sits on the
    // upper bound and the third is one above it; 1.5, "2" and 1e3 (a float in JSON although it is
    // whole) give no time. A missing or null language becomes the fallback "xx", and a text that
    // is not a string, or an item that is not an object, gives an empty text.
    const Case cases[] = {
        {R"({"text":"a","language":"de","start_time":-3,"end_time":9223372036854775807})",
         seg("a", "de", -3, std::numeric_limits<std::int64_t>::max())},
        {R"({"text":"a","start_time":1.5,"end_time":"2"})", seg("a", "xx")},
        {R"({"text":"a","start_time":9223372036854775808,"end_time":1e3})", seg("a", "xx")},
        {R"({"text":7,"language":null})", seg("", "xx")},
        {R"("just text")", seg("", "xx")},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptionSegment::from_json(parse(c.item), "xx"), c.want) << c.item;
}

TEST(CaptionState, KeepsTheNewestTwentyErrors) {
    CaptionState s({}, "pl", {"en"}, t0);
    // The public status is set to "live" first, so the checks below can show that an error
    // replaces the operator status and nothing else.
    s.set_status("running", "live", t0);
    // The twenty-first push drops the oldest entry, e1, which leaves e2 at the front and e21 at
    // the back.
    for (int i = 1; i <= 21; ++i) s.push_error("e" + std::to_string(i), t0 + i);
    ASSERT_EQ(s.errors().size(), 20u);
    EXPECT_EQ(s.errors().front(), "e2");
    EXPECT_EQ(s.errors().back(), "e21");
    EXPECT_EQ(s.operator_status(), "error");
    EXPECT_EQ(s.public_status(), "live");
    EXPECT_EQ(s.last_update_time(), t0 + 21);
}

TEST(CaptionState, MicLevelIsClampedAndLeavesTheTime) {
    CaptionState s({}, "pl", {"en"}, t0);
    EXPECT_EQ(s.set_mic_level(1.5f).mic_level, 1.0f);
    EXPECT_EQ(s.set_mic_level(-0.25f).mic_level, 0.0f);
    EXPECT_EQ(s.set_mic_level(0.5f).mic_level, 0.5f);
    // NaN passes through the clamp, since its comparisons with both bounds are false. It is
    // unequal even to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(s.set_mic_level(std::numeric_limits<float>::quiet_NaN()).mic_level));
    // A level change is no caption activity: the four calls above leave last_update_time where it
    // was.
    EXPECT_EQ(s.last_update_time(), t0);
}

TEST(CaptionState, StatusAndClear) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.set_mode("demo");
    // nullopt means that the public status is left alone, not that it is emptied.
    s.set_status("starting demo", std::nullopt, t0 + 1);
    EXPECT_EQ(s.operator_status(), "starting demo");
    EXPECT_EQ(s.public_status(), "idle");
    s.set_status("running", std::string("live"), t0 + 2);
    EXPECT_EQ(s.public_status(), "live");
    s.apply_text("a", "b", Finality::final, "pl", "en", t0);
    s.apply_text("c", "d", Finality::tentative, "pl", "en", t0);
    s.push_error("oops", t0);

    // A clear empties the four segment stores and moves the time. Errors, mode and both statuses
    // outlive it. The operator status reads "error" because push_error came after the status
    // "running".
    auto snap = s.clear(t0 + 9);
    EXPECT_TRUE(s.source_final_segments().empty());
    EXPECT_TRUE(s.source_tentative_segments().empty());
    EXPECT_TRUE(s.target_final_segments().empty());
    EXPECT_TRUE(s.target_tentative_segments().empty());
    EXPECT_EQ(s.errors(), (std::vector<std::string>{"oops"}));
    EXPECT_EQ(s.mode(), "demo");
    EXPECT_EQ(s.public_status(), "live");
    EXPECT_EQ(s.operator_status(), "error");
    EXPECT_EQ(snap.last_update_time, t0 + 9);
}

TEST(CaptionState, SettingsAreStoredAsGiven) {
    CaptionState s({}, "pl", {"en"}, t0);
    CaptionsConfig c;
    // Neither value is raised to a minimum: 10 ms and zero lines are stored and used as they are.
    c.clear_after_silence_ms = 10;
    c.max_lines = 0;
    s.set_settings(c);
    EXPECT_EQ(s.last_update_time(), t0);
    s.apply_text("a", "visible", Finality::final, "pl", "en", t0);
    // set_settings does not move the time, and the new settings show in the next snapshot taken.
    const auto snap = s.snapshot();
    EXPECT_EQ(snap.clear_after_silence_ms, 10u);
    EXPECT_EQ(snap.display_text, "");  // a line limit of 0 shows nothing
}

// ---------- Text helpers ----------

TEST(CaptionText, JoinsSegmentTexts) {
    struct Case {
        std::vector<std::string> pieces;
        std::string joined;
    };
    // A piece that starts with a space or closing punctuation is joined without a space, then runs
    // of white space shrink to one. In the fourth case "  a\n\nb ", " c", "d:" and ":e" first
    // become "  a\n\nb  c d::e" and then "a b c d::e". Opening brackets and quotes do get a space
    // before them.
    const Case cases[] = {
        {{"Hello", ", world", "50", "%"}, "Hello, world 50%"},
        {{"(see", "below", ")"}, "(see below)"},
        {{"He said", "\"yes\"", "?"}, "He said \"yes\"?"},
        {{"  a\n\nb ", " c", "d:", ":e"}, "a b c d::e"},
        {{"", "x", ""}, "x"},
        {{"one", "two."}, "one two."},
        {{"zażółć", "\u3000gęślą\u00A0jaźń"}, "zażółć gęślą jaźń"},
    };
    for (const auto& c : cases) {
        std::vector<CaptionSegment> segs;
        for (const auto& p : c.pieces) segs.push_back(seg(p));
        EXPECT_EQ(join_segment_texts(segs), c.joined);
    }
    EXPECT_EQ(join_segment_texts({}), "");
}

TEST(CaptionText, JoinsWithSpacing) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    // Unlike the segment join, this one leaves white space inside the parts alone, as "a  b"
    // shows. A space or newline at the end of the first part suffices as the gap, but a tab does
    // not: "a\t" and "b" give "a\t b". An empty side returns the other side unchanged.
    const Case cases[] = {
        {"", "x", "x"},       {"x", "", "x"},        {"a", "b", "a b"},       {"a ", "b", "a b"},
        {"a\n", "b", "a\nb"}, {"a", ", b", "a, b"},  {"a", " b", "a b"},      {"a", ")", "a)"},
        {"a", "(b", "a (b"},  {"a\t", "b", "a\t b"}, {"a  b", "c", "a  b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_with_spacing(c.a, c.b), c.joined) << c.a << "|" << c.b;
}

TEST(CaptionText, WrapsTheTailLines) {
    struct Case {
        const char* text;
        std::size_t lines;
        std::size_t width;
        const char* wrapped;
    };
    // Lines fill from the first word and the last ones are kept. At width 10 "one two" is 7 wide
    // and "three" would make it 13, "three four" fits exactly with 5 + 1 + 4, and "five six" ends
    // the text, so a limit of two drops "one two". A word wider than the limit stays whole on its
    // own line, and a width of 0 gives each word a line.
    const Case cases[] = {
        {"one two three four five six", 2, 10, "three four\nfive six"},
        {"one two three four five six", 9, 10, "one two\nthree four\nfive six"},
        {"one two", 0, 10, ""},
        {"one two", 3, 0, "one\ntwo"},
        {"a extraordinarily b", 5, 5, "a\nextraordinarily\nb"},
        {"", 2, 10, ""},
        {"   ", 2, 10, ""},
        // Widths count scalar values: "żółć" is 4 wide, not 7 bytes.
        {"żółć żółć żółć", 1, 9, "żółć"},
        {"żółć żółć żółć", 2, 9, "żółć żółć\nżółć"},
        {"a\n\nb  c", 2, 48, "a b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_tail_lines(c.text, c.lines, c.width), c.wrapped) << c.text;
}

TEST(CaptionText, WordsAreSplitOnUnicodeWhiteSpace) {
    // The no-break space parts "a" from "b", but U+200B is not white space, so "b" and "c" stay
    // one word around it. The lone byte \xFF is kept as a word. That makes five words.
    const std::string text = "\u2003a\u00A0b\u200Bc \xFF d\u3000\u0085e\t";
    EXPECT_EQ(collect_words(text), split_words(text));
    // The two functions could agree on the same wrong split, so the count is checked on its own as
    // well.
    EXPECT_EQ(collect_words(text).size(), 5u);
}

TEST(CaptionText, LanguageAndSegmentLists) {
    std::vector<std::string> langs;
    push_unique_language(langs, " de ");
    push_unique_language(langs, "DE");
    // A no-break space alone trims to nothing and is not added.
    push_unique_language(langs, "\u00A0");
    push_unique_language(langs, "de-AT");
    EXPECT_EQ(langs, (std::vector<std::string>{"de", "de-AT"}));
    // Only ASCII letters fold.
    EXPECT_EQ(unique_languages({"ä", "Ä"}), (std::vector<std::string>{"ä", "Ä"}));

    std::vector<CaptionSegment> list;
    // The second segment lacks an end time and so differs from the first. The third is an exact
    // repeat and the fourth is blank, which leaves two.
    push_segment(list, seg("a", "en", 1, 2));
    push_segment(list, seg("a", "en", 1, std::nullopt));
    push_segment(list, seg("a", "en", 1, 2));
    push_segment(list, seg(" \n", "en"));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(contains_segment(list, seg("a", "en", 1, std::nullopt)));
    EXPECT_FALSE(contains_segment(list, seg("a", std::nullopt, 1, 2)));
    EXPECT_TRUE(single_segment(" ", "en").empty());
    // The leading space is kept: segments hold their text as given, and surplus white space goes
    // when texts are joined.
    EXPECT_EQ(single_segment(" x", "en"), (std::vector<CaptionSegment>{seg(" x", "en")}));
}

// ---------- Snapshot ----------

TEST(CaptionSnapshot, FreshStateJson) {
    CaptionState s({}, "pl", {"de", "fr"}, 1000.5);
    const std::string line_de =
        R"({"language":"de","final_text":"","tentative_text":"","display_text":"","final_segments":[],"segment_timestamps":[]})";
    const std::string line_fr =
        R"({"language":"fr","final_text":"","tentative_text":"","display_text":"","final_segments":[],"segment_timestamps":[]})";
    // The _pl and _en endings are fixed member names and do not follow the languages, as the
    // target "de" shows. Whole floats keep their ".0", and values that are not known are written
    // as null rather than left out.
    expect_json(s.snapshot(),
                R"({"final_source_pl":"","tentative_source_pl":"","final_target_en":"","tentative_target_en":"",)"
                R"("display_text":"","final_target_segments":[],"translations":{"de":)" +
                    line_de + R"(,"fr":)" + line_fr +
                    R"(},"target_languages":["de","fr"],"mode":"idle","public_status":"idle",)"
                    R"("operator_status":"idle","mic_level":0.0,"latency_ms":null,"last_update_time":1000.5,)"
                    R"("segment_timestamps":[],"caption_backlog_pages":0,"caption_backlog_ms":null,)"
                    R"("clear_after_silence_ms":9000,"errors":[],"source_language":"pl","target_language":"de"})");
}

TEST(CaptionSnapshot, EmptyTargetListGivesOneLine) {
    CaptionState s({}, "pl", {}, 0.0);
    const auto snap = s.snapshot();
    // With no target languages and no segments the snapshot still holds a line for the primary
    // language, so its top-level members have a line to come from. target_languages stays empty in
    // the JSON all the same.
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

TEST(CaptionSnapshot, RunningSessionJson) {
    CaptionsConfig c;
    // One line of 20 characters makes the display text differ from the full text, so a mix-up of
    // the two would show.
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
    // The level has to be written with the digits of the float, 0.1, and not with the longer
    // digits that appear when 0.1f is widened to a double.
    s.set_mic_level(0.1f);
    // Sets the operator status back from "error" while the error stays in the list. The time ends
    // in a quarter, which a double holds exactly.
    auto snap = s.set_status("listening", std::nullopt, 1765872000.25);

    const std::string segs =
        R"([{"text":"Good morning","language":"en-US","start_time":0,"end_time":900},)"
        R"({"text":", \"all\"\tof you.","language":"en-US","start_time":900,"end_time":null}])";
    const std::string stamps = R"([{"start_time":0,"end_time":900},{"start_time":900,"end_time":null}])";
    const std::string final_text = R"(Good morning, \"all\" of you.)";
    const std::string tentative = R"(and wel\u0001come)";
    const std::string display = R"(of you. and wel\u0001come)";
    // The primary line's texts, segments and time stamps appear twice, at the top level and inside
    // translations, so both places are built from the same expected pieces.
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

TEST(CaptionSnapshot, OverlayFieldsAndOddFloatsJson) {
    CaptionState s({}, "pl", {"en"}, t0);
    // JSON has no form for NaN or infinity, so both are expected as null.
    s.set_mic_level(std::numeric_limits<float>::quiet_NaN());
    auto snap = s.snapshot();
    // Paging fields are set on the snapshot copy and not in the state. A negative backlog is
    // written as it stands.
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
    // Both spellings read back as the same double. The shorter one is expected, and the document
    // form has to use it too, or texts written the two ways would differ.
    EXPECT_NE(stamped.find(R"("last_update_time":1725265243.784217,)"), std::string::npos) << stamped;
    EXPECT_EQ(stamped, dump_json(snapshot_document(snap)));

    snap.mic_level = 0.015f;
    snap.last_update_time = 1765872000.0;
    const std::string t2 = snap.to_json_text();
    EXPECT_NE(t2.find(R"("mic_level":0.015,)"), std::string::npos);
    EXPECT_NE(t2.find(R"("last_update_time":1765872000.0,)"), std::string::npos);
}

TEST(CaptionSnapshot, TextWriterMatchesLibraryOnAwkwardText) {
    // Covers characters that need escapes, control characters, multi-byte characters and malformed
    // UTF-8: a stray byte, a cut sequence, a surrogate and an overlong form. No expected text is
    // spelt out, because the dump of the document sets how malformed bytes are written and the
    // direct writer has to match it.
    const std::string texts[] = {
        "plain", "\"quoted\" \\ back", "\x01\x1f\x7f", "\b\f\n\r\t", "ż€😀", "\xFF bad", "cut \xE2\x82",
        "\xED\xA0\x80 surrogate", "\xEF\xBF\xBD ok", "\xC0\xAF overlong", "",
    };
    CaptionState s({}, "pl", {"en"}, t0);
    for (const auto& t : texts) {
        // The text also goes in as the source language, so the language of the source segments is
        // as awkward as their text.
        s.apply_text(t, t + " x", Finality::final, t, "en", t0);
        s.push_error(t, t0);
    }
    // Puts a malformed byte into a key of translations, as keys pass through the writer as well.
    s.apply_text("", "y", Finality::final, "pl", "\xFF", t0);
    const auto snap = s.snapshot();
    EXPECT_EQ(snap.to_json_text(), dump_json(snapshot_document(snap)));
    std::string appended = "prefix";
    // write_json appends to the buffer and must leave what is already there.
    snap.write_json(appended);
    EXPECT_EQ(appended, "prefix" + snap.to_json_text());
}

TEST(CaptionSnapshot, LanguageSetAndPrimaryLine) {
    CaptionState s({}, "pl", {"en-GB"}, t0);
    s.apply_text("a", "Hello", Finality::final, "pl", "EN-GB", t0);
    auto snap = s.snapshot();
    // The key stays as the producer gave it; "en-GB" is in the set and stays primary.
    ASSERT_EQ(snap.translations.count("EN-GB"), 1u);
    ASSERT_EQ(snap.translations.count("en-GB"), 1u);
    EXPECT_EQ(snap.translations.at("EN-GB").final_text, "Hello");
    // The text sits in the line "EN-GB", yet the top-level members come from the line whose key is
    // exactly "en-GB", and that one is empty.
    EXPECT_EQ(snap.final_target_en, "");
    EXPECT_EQ(snap.target_language, "en-GB");

    // Without "en-GB" in the set the smallest key is primary.
    CaptionState t({}, "pl", {}, t0);
    t.apply_text("a", "Hallo", Finality::final, "pl", "de", t0);
    t.apply_text("a", "Hello", Finality::final, "pl", "EN-GB", t0);
    snap = t.snapshot();
    // The two pairs extended the list but left the default primary language in place. The line
    // that stands in for it is "EN-GB", so the top-level text and target_language come from
    // different spellings.
    EXPECT_EQ(t.target_language(), "en-GB");
    EXPECT_EQ(snap.translations.size(), 2u);  // "de", "EN-GB"
    EXPECT_EQ(snap.final_target_en, "Hello");  // "EN-GB" < "de" in byte order
    EXPECT_EQ(snap.target_language, "en-GB");
}

TEST(CaptionSnapshot, ForLanguage) {
    CaptionState s({}, "pl", {"de", "en-GB"}, t0);
    s.apply_text("a", "Hallo", Finality::final, "pl", "de", t0);
    s.apply_text("a", "Hello", Finality::final, "pl", "en-GB", t0);
    s.apply_text("b", "wor", Finality::tentative, "pl", "en-GB", t0);
    const auto snap = s.snapshot();
    ASSERT_EQ(snap.target_language, "de");

    // The lookup trims and ignores case, so " EN-gb " finds "en-GB". The copy's top-level members
    // are taken from that line while translations stay complete, so the result can be narrowed
    // again to another language.
    const auto en = snap.for_language(" EN-gb ");
    EXPECT_EQ(en.target_language, "en-GB");
    EXPECT_EQ(en.final_target_en, "Hello");
    EXPECT_EQ(en.tentative_target_en, "wor");
    EXPECT_EQ(en.display_text, "Hello wor");
    EXPECT_EQ(en.final_target_segments, snap.translations.at("en-GB").final_segments);
    EXPECT_EQ(en.translations, snap.translations);
    EXPECT_EQ(en.target_languages, snap.target_languages);

    // A blank name, the language that is already primary and an unknown one all give an equal
    // snapshot. A consumer that asks for a missing language thus gets the primary line instead of
    // nothing.
    EXPECT_EQ(snap.for_language("  "), snap);
    EXPECT_EQ(snap.for_language("DE"), snap);
    EXPECT_EQ(snap.for_language("it"), snap);
}

TEST(CaptionSnapshot, DisplayTextFollowsSettings) {
    CaptionsConfig c;
    c.max_lines = 2;
    c.max_chars_per_line = 10;
    CaptionState s(c, "pl", {"en"}, t0);
    s.apply_text("x", "one two three four five six", Finality::final, "pl", "en", t0);
    EXPECT_EQ(s.snapshot().display_text, "three four\nfive six");

    // "five six seven" would be 14 wide, so "seven" opens a fourth line. The last two lines are
    // then "five six" and "seven".
    auto snap = s.apply_text("y", "seven", Finality::tentative, "pl", "en", t0);
    EXPECT_EQ(snap.display_text, "five six\nseven");
    // This edits the test's own copy of the settings; the state follows once set_settings is
    // called. Hiding the tentative text affects the display text alone, and tentative_target_en
    // still carries it.
    c.display_tentative = false;
    s.set_settings(c);
    snap = s.snapshot();
    EXPECT_EQ(snap.tentative_target_en, "seven");
    EXPECT_EQ(snap.display_text, "three four\nfive six");
}

TEST(CaptionSnapshot, KeepsTenRecentTimestamps) {
    CaptionState s({}, "pl", {"en"}, t0);
    // Eleven segments, one more than the number of time stamps kept. The stamp of the first is
    // dropped, leaving 2 to 11, while the segment list itself stays whole.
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

TEST(CaptionSnapshot, IsAnIndependentValue) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.apply_text("a", "Hello", Finality::final, "pl", "en", t0);
    // Segments are held in shared blocks, so the second pair must not lengthen the list this
    // snapshot already holds.
    const auto before = s.snapshot();
    s.apply_text("b", "again", Finality::final, "pl", "en", t0);
    EXPECT_EQ(before.final_target_en, "Hello");
    EXPECT_EQ(before.final_target_segments.size(), 1u);
}

// ---------- The bulk text passes against their plain definitions ----------

// Joining and wrapping exactly as described, word by word, for comparison.
std::string reference_join(const std::vector<CaptionSegment>& segments) {
    std::string raw;
    for (const auto& s : segments) {
        // Tests the first byte alone, which is enough as the listed characters are all ASCII. An
        // empty piece is not glued and so still adds a space: "a", "" and "," give "a ,", where
        // "a" and "," give "a,".
        const bool glue = !s.text.empty() && std::string_view(" ,.?!%):;").find(s.text.front()) != std::string_view::npos;
        if (!raw.empty() && !glue) raw += ' ';
        raw += s.text;
    }
    // The second pass trims the ends and shrinks each run of white space to one space.
    std::string out;
    for (auto w : split_words(raw)) {
        if (!out.empty()) out += ' ';
        out.append(w);
    }
    return out;
}

std::string reference_wrap(std::string_view text, std::size_t limit, std::size_t width) {
    std::vector<std::string> lines;
    for (auto w : split_words(text)) {
        // The 1 stands for the space between the words, so "three" and "four" need 5 + 1 + 4 = 10.
        // A word that is too wide fails this test against the line before it and opens a line of
        // its own, uncut.
        if (!lines.empty() && char_count(lines.back()) + 1 + char_count(w) <= width) {
            lines.back() += ' ';
            lines.back().append(w);
        } else {
            lines.emplace_back(w);
        }
    }
    std::string out;
    // Lines are dropped only after the whole text has been wrapped from its start. "aa bb c" at
    // width 5 breaks into "aa bb" and "c", so a limit of one shows "c"; filling from the end would
    // show "bb c". The comparison also keeps the unsigned subtraction from wrapping round.
    const std::size_t from = lines.size() > limit ? lines.size() - limit : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i != from) out += '\n';
        out += lines[i];
    }
    return out;
}

// Makes random caption pieces from a fixed seed. The generator's number sequence is laid down by
// the C++ standard and plain remainders are used instead of the library's distributions, whose
// results may differ between implementations. A failing round can therefore be run again.
class RandomText {
public:
    explicit RandomText(unsigned seed) : rng_(seed) {}

    std::string piece() {
        // The first ten entries are well-formed UTF-8 that needs no JSON escapes, and plain_only_
        // picks from just those, so new entries must respect that border. Among the others,
        // \xE2\x80 and \xC2 are the opening bytes of U+2028 and of U+00A0 and U+0085, which a scan
        // must not take for white space by themselves.
        static const char* tokens[] = {
            "a", "word", "longerwordthanmost", "zażółć", "gęślą", "日本語", "😀", ",", ".", ")", "%", "(x", "\"q\"",
            "back\\slash", "\x01", "\x7f", "\xFF", "\xE2\x80", "\xF0", "\xC2", "\xE2\x80\xA6", "\xEF\xBF\xBD",
            "abcdefghijklmnop",
        };
        // The repeated " " makes single spaces more likely. The empty gap sets two tokens side by
        // side, so a cut sequence can run straight into the next token.
        static const char* gaps[] = {" ", " ", " ", " ", "", "  ", "\u00A0", "\t", "\n", "\u2028", "\u3000", "\u0085"};
        std::string out;
        // Zero to eleven tokens, so a piece can be empty or hold nothing but gaps.
        const int n = static_cast<int>(rng_() % 12);
        if (rng_() % 8 == 0) out += gaps[rng_() % std::size(gaps)];
        for (int i = 0; i < n; ++i) {
            if (i > 0) out += rng_() % 4 ? " " : gaps[rng_() % std::size(gaps)];
            out += tokens[rng_() % (plain_only_ ? 10 : std::size(tokens))];
        }
        if (rng_() % 8 == 0) out += gaps[rng_() % std::size(gaps)];
        return out;
    }
    // Gives 0 to n - 1. n must not be zero, as the remainder would be undefined.
    std::size_t below(std::size_t n) { return rng_() % n; }
    void plain_only(bool on) { plain_only_ = on; }

private:
    std::mt19937 rng_;
    bool plain_only_ = false;
};

TEST(CaptionText, BulkPassesMatchTheWordByWordDefinitions) {
    RandomText gen(7);
    for (int round = 0; round < 3000; ++round) {
        // Even rounds use plain tokens and odd rounds the full set, so ordinary text and malformed
        // text both get a full share.
        gen.plain_only(round % 2 == 0);
        std::vector<CaptionSegment> segs;
        const std::size_t count = gen.below(6);
        for (std::size_t i = 0; i < count; ++i) segs.push_back(seg(gen.piece(), "en"));
        const std::string joined = join_segment_texts(segs);
        ASSERT_EQ(joined, reference_join(segs)) << round;
        // Limits run from 0 to 4 and widths from 0 to 29, so both zero cases come up among the
        // rounds.
        const std::size_t limit = gen.below(5);
        const std::size_t width = gen.below(30);
        ASSERT_EQ(wrap_tail_lines(joined, limit, width), reference_wrap(joined, limit, width)) << round;
        // The joined text has single spaces already. The raw piece still has its tabs, wide spaces
        // and double gaps, so here wrapping has to find the word borders itself.
        const std::string raw = segs.empty() ? std::string() : segs[0].text;
        ASSERT_EQ(wrap_tail_lines(raw, limit, width), reference_wrap(raw, limit, width)) << round;
        ASSERT_EQ(collect_words(raw), split_words(raw)) << round;
    }
}

TEST(CaptionSnapshot, LineDisplayMatchesTheDefinitionOnRandomText) {
    RandomText gen(11);
    for (int round = 0; round < 500; ++round) {
        gen.plain_only(round % 2 == 0);
        CaptionsConfig c;
        c.max_lines = gen.below(4);
        c.max_chars_per_line = gen.below(40);
        // Every third round hides the tentative text, which the expected text below must then
        // leave out.
        c.display_tentative = round % 3 != 0;
        CaptionState s(c, "pl", {"en"}, t0);
        // The empty source text is blank and adds nothing, so just the target line grows. The
        // count is drawn once, when the loop starts.
        for (std::size_t i = gen.below(5); i > 0; --i) s.apply_text("", gen.piece(), Finality::final, "pl", "en", t0);
        s.apply_text("", gen.piece(), Finality::tentative, "pl", "en", t0);
        const CaptionLine line = s.caption_line("en");
        // The expected display is the final text joined with the tentative one, where shown and
        // not empty, and then wrapped by the reference function.
        std::string source = line.final_text;
        if (c.display_tentative && !line.tentative_text.empty())
            source = join_with_spacing(line.final_text, line.tentative_text);
        ASSERT_EQ(line.display_text, reference_wrap(trim(source), c.max_lines, c.max_chars_per_line)) << round;
        const auto snap = s.snapshot();
        ASSERT_EQ(snap.to_json_text(), dump_json(snapshot_document(snap))) << round;
    }
}

// The state keeps the joined texts, their JSON forms and line breaks of final segments as
// they arrive, so every snapshot along a session must still equal what the definitions give
// from the whole lists, and write the text the document form writes; snapshots taken
// earlier keep their own text.
TEST(CaptionSnapshot, KeptTextsMatchTheDefinitionsThroughASession) {
    // Two languages that are set at the start, one in mixed case, one with spaces around it and a
    // blank one, since keys keep the spelling they came with.
    const std::vector<std::string> codes = {"de", "fr", "EN-gb", " it ", ""};
    enum class Step { final_pair, tentative_pair, voice, repeat_voice, clear, settings, languages, error, level };
    // Final pairs fill three of the twelve places and voice messages two, so lists tend to grow. A
    // clear has one place and is then skipped two times in three, which makes it 1 step in 36, or
    // about two in a session of 80.
    const Step steps[] = {Step::final_pair, Step::final_pair, Step::final_pair, Step::tentative_pair,
                          Step::voice,      Step::voice,      Step::repeat_voice, Step::clear,
                          Step::settings,   Step::languages,  Step::error,        Step::level};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        RandomText gen(seed);
        gen.plain_only(seed % 2 == 0);
        CaptionsConfig c;
        c.max_lines = gen.below(4);
        c.max_chars_per_line = gen.below(30);
        CaptionState s(c, "pl", {"de", "fr"}, t0);
        // An empty object, so a repeat drawn before the first voice step is a message without
        // updates.
        Json last_voice = Json::object();
        std::vector<std::pair<CaptionSnapshot, std::string>> earlier;
        for (int i = 0; i < 80; ++i) {
            const Step step = steps[gen.below(std::size(steps))];
            const std::string& code = codes[gen.below(codes.size())];
            CaptionSnapshot snap;
            switch (step) {
                case Step::final_pair:
                case Step::tentative_pair:
                    snap = s.apply_text(gen.piece(), gen.piece(),
                                        step == Step::final_pair ? Finality::final : Finality::tentative, "pl", code,
                                        t0 + i);
                    break;
                case Step::voice: {
                    // The step number serves as the time, so items of different steps are not
                    // equal even when their texts are. Source and target get the same items.
                    Json concluded = Json::array();
                    for (std::size_t k = gen.below(4); k > 0; --k)
                        concluded.push_back({{"text", gen.piece()}, {"start_time", i}, {"end_time", i + 1}});
                    last_voice = {{"source_transcript_update", {{"concluded", concluded}}},
                                  {"target_transcript_update",
                                   {{"language", code}, {"concluded", concluded},
                                    {"tentative", Json::array({{{"text", gen.piece()}}})}}}};
                    snap = s.apply_voice_message(last_voice, t0 + i);
                    break;
                }
                case Step::repeat_voice:  // repeats of concluded items are dropped
                    // After a clear the same message is no repeat, and its items are taken again.
                    snap = s.apply_voice_message(last_voice, t0 + i);
                    break;
                case Step::clear:
                    // Leaves the whole step, checks included, as no snapshot was made.
                    if (gen.below(3) != 0) continue;  // keep sessions long enough to grow
                    snap = s.clear(t0 + i);
                    break;
                case Step::settings:
                    c.max_lines = gen.below(4);
                    c.max_chars_per_line = gen.below(30);
                    c.display_tentative = gen.below(3) != 0;
                    c.clear_after_silence_ms = gen.below(10000);
                    // Limit and width change under line breaks kept from earlier steps, so the
                    // next snapshot must not show breaks made for the old width.
                    s.set_settings(c);
                    snap = s.snapshot();
                    break;
                case Step::languages:
                    // May name the same language twice, give a blank one, or leave out languages
                    // that still have segments.
                    snap = s.set_languages("pl", {code, codes[gen.below(codes.size())]}, t0 + i);
                    break;
                case Step::error:
                    snap = s.push_error(gen.piece(), t0 + i);
                    break;
                case Step::level:
                    snap = s.set_mic_level(static_cast<float>(gen.below(100)) / 100.0f);
                    break;
            }
            const std::string text = snap.to_json_text();
            ASSERT_EQ(text, dump_json(snapshot_document(snap))) << seed << " step " << i;
            // Copied into a vector because the reference function takes one and the state's list
            // is of another type.
            ASSERT_EQ(snap.final_source_pl, reference_join(std::vector<CaptionSegment>(
                                                s.source_final_segments().begin(), s.source_final_segments().end())));
            for (const auto& [language, line] : snap.translations) {
                std::vector<CaptionSegment> finals;
                // A language that is merely set has a line without a key in the segment map, and
                // its final text must then be empty.
                if (auto it = s.target_final_segments().find(language); it != s.target_final_segments().end())
                    finals.assign(it->second.begin(), it->second.end());
                ASSERT_EQ(line.final_text, reference_join(finals)) << seed << " step " << i;
                std::string source = line.final_text;
                if (c.display_tentative && !line.tentative_text.empty())
                    source = join_with_spacing(line.final_text, line.tentative_text);
                ASSERT_EQ(line.display_text, reference_wrap(trim(source), c.max_lines, c.max_chars_per_line))
                    << seed << " step " << i;
            }

            // Narrowed, paged and edited copies are written from what they hold.
            const CaptionSnapshot narrowed = snap.for_language(code);
            ASSERT_EQ(narrowed.to_json_text(), dump_json(snapshot_document(narrowed)));
            // Any line may be the one an overlay shows. Drawing one needs at least one entry in
            // translations, which a snapshot has even when no language is set. The reference
            // points into snap and is valid until snap is moved at the end of the step.
            const CaptionLine& line = std::next(snap.translations.begin(), gen.below(snap.translations.size()))->second;
            const PagedMembers paged{"paged", 2, 1500, t0 + 0.5, 700};
            // Builds the frame the long way, by copying a line and the paged values into a full
            // snapshot. write_json with the line and the paged values must give the same text
            // without making that copy.
            CaptionSnapshot frame = snap;
            frame.target_language = line.language;
            frame.final_target_en = line.final_text;
            frame.tentative_target_en = line.tentative_text;
            frame.final_target_segments = line.final_segments;
            frame.segment_timestamps = line.segment_timestamps;
            frame.display_text = paged.display_text;
            frame.caption_backlog_pages = paged.caption_backlog_pages;
            frame.caption_backlog_ms = paged.caption_backlog_ms;
            frame.last_update_time = paged.last_update_time;
            frame.clear_after_silence_ms = paged.clear_after_silence_ms;
            std::string written;
            snap.write_json(written, &line, paged);
            ASSERT_EQ(written, dump_json(snapshot_document(frame))) << seed << " step " << i;
            // The text the frames of a language share, with the paged members written in.
            for (const CaptionLine* primary : {&line, static_cast<const CaptionLine*>(nullptr)}) {
                const OverlayFrameText shared = snap.overlay_frame_text(primary);
                // Views do not own their bytes, so the shared text and this one are named objects
                // that last through the loop over the pieces.
                const PagedMembersText own(paged);
                std::string pieced;
                for (const std::string_view piece : frame_pieces(shared, own)) pieced += piece;
                std::string whole;
                snap.write_json(whole, primary, paged);
                ASSERT_EQ(pieced, whole) << seed << " step " << i;
            }
            // Changes texts after the state has handed out their JSON forms. The writer must
            // notice that a kept form no longer matches and write the new text. Removing the last
            // byte may cut a multi-byte character, which both forms then have to write alike.
            CaptionSnapshot edited = snap;
            edited.final_source_pl += gen.piece();
            edited.final_target_en = gen.piece();
            if (std::string& t = edited.translations.begin()->second.final_text; !t.empty()) t.pop_back();
            ASSERT_EQ(edited.to_json_text(), dump_json(snapshot_document(edited)));

            // Comes last in the step because the line used above lives inside snap. The text was
            // written before any of the copies were made.
            earlier.emplace_back(std::move(snap), text);
        }
        // Runs after the whole session, when later steps have grown, cleared and rewrapped what
        // the earlier snapshots may share with the state.
        for (const auto& [snap, text] : earlier) ASSERT_EQ(snap.to_json_text(), text) << seed;
    }
}

}  // namespace
}  // namespace halyard

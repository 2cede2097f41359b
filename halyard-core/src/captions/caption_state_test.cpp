/*
 * Drives CaptionState through its public operations and checks the segment lists, languages,
 * statuses and snapshots that come out. Service messages are written as JSON text or built as JSON
 * values, so the type checks and fallbacks of the reading code are exercised too. Each state test
 * builds its own state and passes explicit times, which keeps the results independent of the
 * system clock. Two further tests cover the reading of a single transcript item and the free list
 * helpers.
 */
#include "captions/caption_state.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace halyard {
namespace {

// An arbitrary fixed time; offsets such as t0 + 1 show which operation last moved the update time.
constexpr double t0 = 1000.0;

Json parse(std::string_view text) { return Json::parse(text); }

// Language and times are absent by default, and absent differs from any value in a comparison, so
// expected segments must state all that the code fills in.
CaptionSegment seg(std::string text, std::optional<std::string> lang = std::nullopt,
                   std::optional<std::int64_t> start = std::nullopt, std::optional<std::int64_t> end = std::nullopt) {
    return CaptionSegment{std::move(text), std::move(lang), start, end};
}

// ---------- Caption state ----------

TEST(CaptionState, NewNormalisesTargetLanguages) {
    // " de " is trimmed and comes first, "DE" repeats it apart from case, and the empty code is
    // dropped, which leaves "de" and "fr".
    CaptionState a({}, "pl", {" de ", "DE", "", "fr"}, t0);
    EXPECT_EQ(a.target_languages(), (std::vector<std::string>{"de", "fr"}));
    EXPECT_EQ(a.target_language(), "de");
    EXPECT_EQ(a.last_update_time(), t0);
    EXPECT_EQ(a.mode(), "idle");
    EXPECT_EQ(a.public_status(), "idle");
    EXPECT_EQ(a.operator_status(), "idle");

    CaptionState b({}, "pl", {}, t0);
    // The fallback is the primary language only; it does not appear in the list.
    EXPECT_EQ(b.target_language(), "en-GB");
    EXPECT_TRUE(b.target_languages().empty());
}

TEST(CaptionState, SetLanguagesKeepsPrimaryWhenListEmpty) {
    CaptionState s({}, "pl", {"de"}, t0);
    // Gives "de" a final segment, so that it has something to show after it leaves the list.
    s.apply_text("a", "b", Finality::final, "pl", "de", t0);
    auto snap = s.set_languages(" en ", {}, t0 + 1);
    // The source language is stored as given, without the trimming that target codes get.
    EXPECT_EQ(s.source_language(), " en ");
    EXPECT_EQ(s.target_language(), "de");
    EXPECT_TRUE(s.target_languages().empty());
    EXPECT_EQ(snap.last_update_time, t0 + 1);
    // The dropped language still shows while it has segments.
    EXPECT_EQ(snap.translations.count("de"), 1u);

    // "FR" folds into "fr", and the primary moves to the first entry now that the list is not
    // empty.
    s.set_languages("pl", {"fr", "FR", "it"}, t0 + 2);
    EXPECT_EQ(s.target_language(), "fr");
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"fr", "it"}));
}

TEST(CaptionState, FinalTextPairsDropRepeatsAnywhereInTheList) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.apply_text("jeden", "one", Finality::final, "pl", "en", t0);
    s.apply_text("dwa", "two", Finality::final, "pl", "en", t0);
    // Repeats the first pair with another one in between, so comparing with the last segment alone
    // would not catch it.
    s.apply_text("jeden", "one", Finality::final, "pl", "en", t0);
    const auto& finals = s.target_final_segments().at("en");
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0], seg("one", "en"));
    EXPECT_EQ(finals[1], seg("two", "en"));
    // Source and target are checked for repeats separately, and here both sides repeat.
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
    // The key remains with an empty list, unlike after a service update with blank tentative
    // items.
    ASSERT_EQ(s.target_tentative_segments().count("en"), 1u);
    EXPECT_TRUE(s.target_tentative_segments().at("en").empty());
}

TEST(CaptionState, FinalPairClearsOnlyItsOwnLanguagesTentative) {
    CaptionState s({}, "pl", {"en", "de"}, t0);
    s.apply_text("a", "en-t", Finality::tentative, "pl", "en", t0);
    // Both target languages now hold tentative text, while the source side holds just one
    // tentative segment, replaced by each pair.
    s.apply_text("a", "de-t", Finality::tentative, "pl", "de", t0);
    s.apply_text("a", "en-f", Finality::final, "pl", "en", t0 + 3);
    // The source tentative is shared by all languages, so the final "en" pair clears it although
    // "de" is still unsettled.
    EXPECT_TRUE(s.source_tentative_segments().empty());
    EXPECT_EQ(s.target_tentative_segments().count("en"), 0u);
    EXPECT_EQ(s.target_tentative_segments().count("de"), 1u);
    EXPECT_EQ(s.last_update_time(), t0 + 3);
}

TEST(CaptionState, TextPairAddsItsLanguageAndKeepsTheKeyAsGiven) {
    CaptionState s({}, "pl", {"en-GB"}, t0);
    // A final pair with a blank target still creates the language's list.
    auto snap = s.apply_text("x", "", Finality::final, "pl", " it ", t0);
    // The list entry is trimmed, while the segment map below keeps the spaces in its key.
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-GB", "it"}));
    ASSERT_EQ(s.target_final_segments().count(" it "), 1u);
    EXPECT_TRUE(s.target_final_segments().at(" it ").empty());
    // Lines are matched by exact code, so the untrimmed key and the trimmed list entry each get
    // one.
    EXPECT_EQ(snap.translations.count(" it "), 1u);
    EXPECT_EQ(snap.translations.count("it"), 1u);
    // The languages named in a pair do not change the configured source and primary target.
    EXPECT_EQ(s.source_language(), "pl");
    EXPECT_EQ(s.target_language(), "en-GB");
}

TEST(CaptionState, VoiceConcludedItemsDropExactRepeatsOnly) {
    CaptionState s({}, "pl", {"en"}, t0);
    // The second item equals the first in every field and is dropped. The third has the same text
    // at other times and stays, and the last is blank, which leaves two.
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
    // Neither the update nor its items name a language, so the session's "pl" is filled in. The
    // blank tentative item is dropped.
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
    s.apply_voice_message(parse(R"({"source_transcript_update":{"language":"de","tentative":[{"text":"x"}]}})"), t0);
    // The item names no language, so it takes the one of the update, not the session's "pl".
    EXPECT_EQ(s.source_tentative_segments()[0].language, "de");
    // With no "tentative" member at all, the earlier text must still go.
    s.apply_voice_message(parse(R"({"source_transcript_update":{"language":"de"}})"), t0);
    EXPECT_TRUE(s.source_tentative_segments().empty());
}

TEST(CaptionState, VoiceTargetUpdates) {
    CaptionState s({}, "pl", {"en-GB"}, t0);
    // No language: filed under the primary target language.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"language":5,"tentative":[{"text":"Hi"}]}})"), t0);
    // The language 5 is not a string and is therefore treated as missing.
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
    // The list grows although the only item was blank, because the language is added after the
    // items whatever they held.
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-GB", "de"}));

    // An empty concluded array creates nothing.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"language":"fr","concluded":[]}})"), t0);
    EXPECT_EQ(s.target_final_segments().count("fr"), 0u);
}

// A service naming ever new target languages gains the captions a handful of them;
// updates for the others are ignored whole, however the name is spelt.
TEST(CaptionState, VoiceTargetUpdatesGainOnlyAHandfulOfLanguages) {
    // Each update fills both the concluded and the tentative map, so a key found in both must be
    // counted once. The concluded text depends only on the language, so sending it again is a
    // repeat.
    auto update = [](const std::string& language) {
        Json u = Json::object();
        u["target_transcript_update"] = {{"language", language},
                                         {"concluded", Json::array({{{"text", "c " + language}}})},
                                         {"tentative", Json::array({{{"text", "t"}}})}};
        return u;
    };
    const std::size_t limit = CaptionState::max_gained_languages;
    ASSERT_EQ(limit, 5u);
    CaptionState s({}, "pl", {"en-US", "de"}, t0);
    // A spelling of its own of a set language is a caption line of its own: it counts.
    s.apply_voice_message(update("DE"), t0);
    // "DE" took the first of the five places and "x0" to "x3" take the rest; the remaining 1996
    // updates are refused.
    for (int i = 0; i < 2000; ++i) s.apply_voice_message(update(fmt::format("x{}", i)), t0);
    // "DE" is missing here because it matches "de" apart from case; it exists only as a map key.
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-US", "de", "x0", "x1", "x2", "x3"}));
    // The keys are "DE" and "x0" to "x3"; "en-US" and "de" have no segments yet.
    EXPECT_EQ(s.target_final_segments().size(), limit);
    EXPECT_EQ(s.target_tentative_segments().size(), limit);
    EXPECT_FALSE(s.target_final_segments().contains("x4"));
    // Seven lines: the two set languages, shown even without segments, and the five gained ones.
    EXPECT_EQ(s.snapshot().translations.size(), 2 + limit);
    // All those refusals together raise one notice, and taking it resets it.
    EXPECT_TRUE(s.take_refused_language_notice());
    EXPECT_FALSE(s.take_refused_language_notice());

    // The set and the gained languages go on; new spellings, blank ones included, do not.
    for (const char* language : {"de", "x3", "DE", " de", "de ", " ", "", "EN-us"}) s.apply_voice_message(update(language), t0);
    // "de" gets its first segment now, whereas the second update for "x3" repeats its concluded
    // text and adds nothing.
    EXPECT_EQ(s.target_final_segments().at("de").size(), 1u);
    EXPECT_EQ(s.target_final_segments().at("x3").size(), 1u);
    // Only "de" brought a new key. " de" and "de " are refused because known languages are matched
    // exactly, spaces included.
    EXPECT_EQ(s.target_final_segments().size(), limit + 1);
    EXPECT_EQ(s.target_tentative_segments().size(), limit + 1);
    // Still seven, as "de" already had a line through the language list.
    EXPECT_EQ(s.snapshot().translations.size(), 2 + limit);
    EXPECT_FALSE(s.take_refused_language_notice());  // once a session
    // An update without a language is filed under the primary one, always taken.
    s.apply_voice_message(parse(R"({"target_transcript_update":{"concluded":[{"text":"p"}]}})"), t0);
    EXPECT_EQ(s.target_final_segments().at("en-US").size(), 1u);

    // A clear keeps the gained list entries, which still count; spellings that were only
    // keys are gone and free their room.
    s.clear(t0);
    // "x0" to "x3" are still listed, so four places are taken. "fr" gets the one that "DE" gave
    // up, and "es" finds none left.
    s.apply_voice_message(update("fr"), t0);
    s.apply_voice_message(update("es"), t0);
    EXPECT_TRUE(s.target_final_segments().contains("fr"));
    EXPECT_FALSE(s.target_final_segments().contains("es"));
    EXPECT_TRUE(s.take_refused_language_notice());  // a new session warns again

    // Setting the languages starts the count afresh.
    s.set_languages("pl", {"en-US"}, t0);
    // set_languages keeps segments, so without this clear the unlisted key "fr" would still take
    // one of the five places.
    s.clear(t0);
    for (const char* language : {"a", "b", "c", "d", "e", "f"}) s.apply_voice_message(update(language), t0);
    // "a" to "e" fill the five places and "f" is the sixth.
    EXPECT_EQ(s.target_languages(), (std::vector<std::string>{"en-US", "a", "b", "c", "d", "e"}));
}

TEST(CaptionState, VoiceMessageWithSeveralMembers) {
    CaptionState s({}, "pl", {"en"}, t0);
    // Both members of one message are applied; the target part names no language and goes to the
    // primary "en".
    s.apply_voice_message(parse(R"({"source_transcript_update":{"concluded":[{"text":"a"}]},
        "target_transcript_update":{"concluded":[{"text":"b"}]}})"),
                          t0);
    EXPECT_EQ(s.source_final_segments().size(), 1u);
    EXPECT_EQ(s.target_final_segments().at("en").size(), 1u);

    // The member counts by its presence, even with a null value.
    s.apply_voice_message(parse(R"({"end_of_stream":null})"), t0);
    EXPECT_EQ(s.operator_status(), "stream ended");
    // The error is handled after the end of the stream, so its status is the one that remains.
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
    // A string "error_message" comes first, and "reason_code" is used only when the former is
    // absent. When "error_message" has another type, or the error is not an object, the whole
    // value is expected as compact JSON with sorted keys.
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
        CaptionState s({}, "pl", {"en"}, t0);
        // The case text is itself JSON, so it is spliced in unquoted; this lets a case be a
        // string, an array or null.
        s.apply_voice_message(parse(std::string(R"({"error":)") + c.error + "}"), t0);
        ASSERT_EQ(s.errors().size(), 1u) << c.error;
        EXPECT_EQ(s.errors()[0], c.text) << c.error;
        EXPECT_EQ(s.operator_status(), "deepl error");
    }
}

TEST(CaptionState, LongVoiceErrorTextsAreKeptCut) {
    // 2u << 20 is 2097152 characters, enough to be cut on every path.
    const std::string long_text(2u << 20, 'm');
    struct Case {
        const char* name;
        Json error;
        std::string full_text;  // what the error list would hold uncut
    };
    // One case for each way an error text arises: the two string members, and the dump of an
    // object that has neither.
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
        // The list entry must equal the helper's own result. The two checks after it make sure
        // that a cut really took place and that the mark is counted within the maximum length.
        EXPECT_EQ(s.errors()[0], cut_outside_text(c.full_text));
        EXPECT_EQ(char_count(s.errors()[0]), outside_text_max_chars);
        EXPECT_TRUE(s.errors()[0].ends_with(outside_text_cut_mark));
        EXPECT_EQ(s.operator_status(), "deepl error");
    }
}

TEST(CaptionState, VoiceMessageThatIsNotAnObjectOnlyMovesTheTime) {
    CaptionState s({}, "pl", {"en"}, t0);
    // An array holding the member's name as an element must not be taken for an object with that
    // member.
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
    // Covers a negative time and the largest 64-bit value, which are kept, then a fraction, a
    // string, one above the largest value and 1e3, which leave the time empty. The text survives a
    // bad time, and "xx" shows where the default language was used.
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
    // Sets a public status first, to show that errors change only the operator status.
    s.set_status("running", "live", t0);
    // The 21st message pushes out "e1".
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
    // NaN fails both range comparisons and passes through unchanged.
    EXPECT_TRUE(std::isnan(s.set_mic_level(std::numeric_limits<float>::quiet_NaN()).mic_level));
    EXPECT_EQ(s.last_update_time(), t0);
}

TEST(CaptionState, StatusAndClear) {
    CaptionState s({}, "pl", {"en"}, t0);
    s.set_mode("demo");
    // Without a public status the earlier "idle" has to stay.
    s.set_status("starting demo", std::nullopt, t0 + 1);
    EXPECT_EQ(s.operator_status(), "starting demo");
    EXPECT_EQ(s.public_status(), "idle");
    s.set_status("running", std::string("live"), t0 + 2);
    EXPECT_EQ(s.public_status(), "live");
    s.apply_text("a", "b", Finality::final, "pl", "en", t0);
    // Comes after the final pair, which would have erased tentative text, so that all four segment
    // stores hold something before the clear.
    s.apply_text("c", "d", Finality::tentative, "pl", "en", t0);
    s.push_error("oops", t0);

    auto snap = s.clear(t0 + 9);
    EXPECT_TRUE(s.source_final_segments().empty());
    EXPECT_TRUE(s.source_tentative_segments().empty());
    EXPECT_TRUE(s.target_final_segments().empty());
    EXPECT_TRUE(s.target_tentative_segments().empty());
    EXPECT_EQ(s.errors(), (std::vector<std::string>{"oops"}));
    EXPECT_EQ(s.mode(), "demo");
    EXPECT_EQ(s.public_status(), "live");
    // The value comes from push_error, which replaced "running"; clear leaves it alone.
    EXPECT_EQ(s.operator_status(), "error");
    EXPECT_EQ(snap.last_update_time, t0 + 9);
}

TEST(CaptionState, SettingsAreStoredAsGiven) {
    CaptionState s({}, "pl", {"en"}, t0);
    CaptionsConfig c;
    c.clear_after_silence_ms = 10;
    // A limit of 0 is neither rejected nor raised to 1, as the empty display text below shows.
    c.max_lines = 0;
    s.set_settings(c);
    // Changing settings does not count as a caption update.
    EXPECT_EQ(s.last_update_time(), t0);
    s.apply_text("a", "visible", Finality::final, "pl", "en", t0);
    const auto snap = s.snapshot();
    EXPECT_EQ(snap.clear_after_silence_ms, 10u);
    EXPECT_EQ(snap.display_text, "");  // a line limit of 0 shows nothing
}

TEST(CaptionText, LanguageAndSegmentLists) {
    std::vector<std::string> langs;
    // " de " is stored as "de", "DE" repeats it, a no-break space counts as blank, and "de-AT" is
    // a code of its own.
    push_unique_language(langs, " de ");
    push_unique_language(langs, "DE");
    push_unique_language(langs, "\u00A0");
    push_unique_language(langs, "de-AT");
    EXPECT_EQ(langs, (std::vector<std::string>{"de", "de-AT"}));
    // Only ASCII letters fold.
    EXPECT_EQ(unique_languages({"ä", "Ä"}), (std::vector<std::string>{"ä", "Ä"}));

    std::vector<CaptionSegment> list;
    // The second segment differs from the first only in its missing end time and is kept; the
    // third is an exact repeat and the fourth is blank, so two remain.
    push_segment(list, seg("a", "en", 1, 2));
    push_segment(list, seg("a", "en", 1, std::nullopt));
    push_segment(list, seg("a", "en", 1, 2));
    push_segment(list, seg(" \n", "en"));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(contains_segment(list, seg("a", "en", 1, std::nullopt)));
    // A missing language is not a wildcard: it does not match "en".
    EXPECT_FALSE(contains_segment(list, seg("a", std::nullopt, 1, 2)));
    EXPECT_TRUE(single_segment(" ", "en").empty());
    // The leading space stays; the blank test does not trim what is stored.
    EXPECT_EQ(single_segment(" x", "en"), (std::vector<CaptionSegment>{seg(" x", "en")}));
}

}  // namespace
}  // namespace halyard

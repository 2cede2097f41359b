/*
 * Checks the caption text passes in two ways: fixed tables pin down the joining, spacing and
 * wrapping rules, and seeded random text compares the bulk code with slower word-by-word versions
 * written here. The random sessions then drive a caption state through mixed steps and, after each
 * one that yields a snapshot, rebuild the expected joined and wrapped texts from the state's full
 * segment lists. They also compare each JSON writer with a dump of the document form. A random
 * sequence depends on its seed and on the order of draws, so adding or moving a draw changes the
 * later cases of that generator.
 */
#include "captions/caption_text.hpp"

#include <random>

#include <gtest/gtest.h>

#include "captions/caption_state.hpp"
#include "testkit/snapshot_document.hpp"

namespace halyard {
namespace {

constexpr double t0 = 1000.0;

// Language and times default to absent because joining reads nothing but the text of a segment.
CaptionSegment seg(std::string text, std::optional<std::string> lang = std::nullopt,
                   std::optional<std::int64_t> start = std::nullopt, std::optional<std::int64_t> end = std::nullopt) {
    return CaptionSegment{std::move(text), std::move(lang), start, end};
}

// ---------- Text helpers ----------

TEST(CaptionText, JoinsSegmentTexts) {
    struct Case {
        std::vector<std::string> pieces;
        std::string joined;
    };
    // In the fourth case " c" brings its own space and ":e" takes none, so the raw text is "
    // a\n\nb  c d::e" before white space collapses to "a b c d::e". In the last case U+3000 is not
    // among the characters that suppress the joining space, so a space is added in front of it and
    // both collapse into one.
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
    // A trailing space or line feed suppresses the joining space but a tab does not, hence "a\t
    // b". The double space inside "a  b" survives, unlike in join_segment_texts.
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
    // At width 10, "one two" plus "three" would need 7 + 1 + 5 = 13, so a line breaks there, while
    // "three four" is exactly 10 and fits. Width 0 puts each word on its own line instead of
    // dropping it, and a line limit of 0 gives an empty result. Text made of spaces alone has no
    // words and so no lines.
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
    // U+200B is not Unicode white space, so "b" and "c" stay one word around it, and the invalid
    // byte 0xFF counts as a word of its own. The adjacent U+3000 and U+0085 make one gap with no
    // empty word between them, which leaves five words.
    const std::string text = "\u2003a\u00A0b\u200Bc \xFF d\u3000\u0085e\t";
    EXPECT_EQ(collect_words(text), split_words(text));
    EXPECT_EQ(collect_words(text).size(), 5u);
}

// ---------- The bulk text passes against their plain definitions ----------

// Joining and wrapping exactly as described, word by word, for comparison.
std::string reference_join(const std::vector<CaptionSegment>& segments) {
    std::string raw;
    for (const auto& s : segments) {
        // An empty piece does not count as glued, so it still adds a space once there is text
        // before it: "a", "" and ",b" give "a ,b", where "a" and ",b" alone would give "a,b".
        // join_piece gets the same result by clearing ends_in_word for an empty piece.
        const bool glue = !s.text.empty() && std::string_view(" ,.?!%):;").find(s.text.front()) != std::string_view::npos;
        if (!raw.empty() && !glue) raw += ' ';
        raw += s.text;
    }
    std::string out;
    // Splitting the finished concatenation lets a word run across pieces, as "50" and "%" do, and
    // drops the outer and repeated white space.
    for (auto w : split_words(raw)) {
        if (!out.empty()) out += ' ';
        out.append(w);
    }
    return out;
}

// Lays out every line from the start of the text and cuts to the tail afterwards, where
// wrap_tail_lines discards early lines as it goes.
std::string reference_wrap(std::string_view text, std::size_t limit, std::size_t width) {
    std::vector<std::string> lines;
    for (auto w : split_words(text)) {
        // The 1 is the space before the word: "three" and "four" need 5 + 1 + 4 = 10. A word that
        // does not fit starts a line whatever its own length, so an overlong word ends up alone.
        if (!lines.empty() && char_count(lines.back()) + 1 + char_count(w) <= width) {
            lines.back() += ' ';
            lines.back().append(w);
        } else {
            lines.emplace_back(w);
        }
    }
    std::string out;
    // With five lines and a limit of 2 this starts at index 3. The comparison comes first because
    // the unsigned subtraction would wrap when there are fewer lines than the limit; a limit of 0
    // starts at the end and yields nothing.
    const std::size_t from = lines.size() > limit ? lines.size() - limit : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i != from) out += '\n';
        out += lines[i];
    }
    return out;
}

class RandomText {
public:
    explicit RandomText(unsigned seed) : rng_(seed) {}

    // Joins 0 to 11 tokens with gaps, so a piece can be empty or consist of white space alone.
    std::string piece() {
        // The order matters: plain_only draws from the first ten entries, up to ")". Quotes,
        // backslashes, control bytes and broken UTF-8 come after them, so an entry inserted
        // earlier would shift one of the plain ones out.
        static const char* tokens[] = {
            "a", "word", "longerwordthanmost", "zażółć", "gęślą", "日本語", "😀", ",", ".", ")", "%", "(x", "\"q\"",
            "back\\slash", "\x01", "\x7f", "\xFF", "\xE2\x80", "\xF0", "\xC2", "\xE2\x80\xA6", "\xEF\xBF\xBD",
            "abcdefghijklmnop",
        };
        // The empty gap glues two tokens into one word. These gaps are used in plain_only mode
        // too, so such text can still hold tabs or Unicode spaces.
        static const char* gaps[] = {" ", " ", " ", " ", "", "  ", "\u00A0", "\t", "\n", "\u2028", "\u3000", "\u0085"};
        std::string out;
        const int n = static_cast<int>(rng_() % 12);
        if (rng_() % 8 == 0) out += gaps[rng_() % std::size(gaps)];
        for (int i = 0; i < n; ++i) {
            // Three times in four the gap is a single space; otherwise it is one of the twelve,
            // four of which are also a single space, so about five gaps in six are ordinary.
            if (i > 0) out += rng_() % 4 ? " " : gaps[rng_() % std::size(gaps)];
            out += tokens[rng_() % (plain_only_ ? 10 : std::size(tokens))];
        }
        if (rng_() % 8 == 0) out += gaps[rng_() % std::size(gaps)];
        return out;
    }
    // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined.
    std::size_t below(std::size_t n) { return rng_() % n; }
    void plain_only(bool on) { plain_only_ = on; }

private:
    std::mt19937 rng_;
    bool plain_only_ = false;
};

TEST(CaptionText, BulkPassesMatchTheWordByWordDefinitions) {
    RandomText gen(7);
    for (int round = 0; round < 3000; ++round) {
        gen.plain_only(round % 2 == 0);
        std::vector<CaptionSegment> segs;
        const std::size_t count = gen.below(6);
        for (std::size_t i = 0; i < count; ++i) segs.push_back(seg(gen.piece(), "en"));
        const std::string joined = join_segment_texts(segs);
        ASSERT_EQ(joined, reference_join(segs)) << round;
        // Limits run from 0 to 4 and widths from 0 to 29, so both zero cases turn up, as do widths
        // shorter than the longest tokens.
        const std::size_t limit = gen.below(5);
        const std::size_t width = gen.below(30);
        ASSERT_EQ(wrap_tail_lines(joined, limit, width), reference_wrap(joined, limit, width)) << round;
        // The joined text has single spaces and trimmed ends, while a raw piece keeps its tabs,
        // doubled gaps and outer white space, so wrapping is compared on both shapes.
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
        // Turning tentative text off every third round while plain tokens alternate every second
        // one covers all four combinations within six rounds.
        c.display_tentative = round % 3 != 0;
        CaptionState s(c, "pl", {"en"}, t0);
        for (std::size_t i = gen.below(5); i > 0; --i) s.apply_text("", gen.piece(), Finality::final, "pl", "en", t0);
        s.apply_text("", gen.piece(), Finality::tentative, "pl", "en", t0);
        const CaptionLine line = s.caption_line("en");
        std::string source = line.final_text;
        // The line shows final text alone unless tentative display is on and there is tentative
        // text to add.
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
    const std::vector<std::string> codes = {"de", "fr", "EN-gb", " it ", ""};
    enum class Step { final_pair, tentative_pair, voice, repeat_voice, clear, settings, languages, error, level };
    // Repeated entries act as weights: final pairs are drawn 3 times in 12, voice messages 2 in
    // 12, and the other steps once each.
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
        // Starts as an empty object, so a repeat drawn before the first voice message applies a
        // message with no updates.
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
                    Json concluded = Json::array();
                    for (std::size_t k = gen.below(4); k > 0; --k)
                        concluded.push_back({{"text", gen.piece()}, {"start_time", i}, {"end_time", i + 1}});
                    // Source and target carry the same concluded items, zero to three of them, and
                    // the target adds one tentative item.
                    last_voice = {{"source_transcript_update", {{"concluded", concluded}}},
                                  {"target_transcript_update",
                                   {{"language", code}, {"concluded", concluded},
                                    {"tentative", Json::array({{{"text", gen.piece()}}})}}}};
                    snap = s.apply_voice_message(last_voice, t0 + i);
                    break;
                }
                case Step::repeat_voice:  // repeats of concluded items are dropped
                    snap = s.apply_voice_message(last_voice, t0 + i);
                    break;
                case Step::clear:
                    // The continue leaves this round of the session loop, not just the switch, so
                    // two of three drawn clears do nothing and skip the checks below.
                    if (gen.below(3) != 0) continue;  // keep sessions long enough to grow
                    snap = s.clear(t0 + i);
                    break;
                case Step::settings:
                    // c is both what the state is given and what the expected display text is
                    // computed from, so it has to change together with the state's settings.
                    c.max_lines = gen.below(4);
                    c.max_chars_per_line = gen.below(30);
                    c.display_tentative = gen.below(3) != 0;
                    c.clear_after_silence_ms = gen.below(10000);
                    s.set_settings(c);
                    snap = s.snapshot();
                    break;
                case Step::languages:
                    // The two languages are drawn independently and may be the same code.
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
            ASSERT_EQ(snap.final_source_pl, reference_join(std::vector<CaptionSegment>(
                                                s.source_final_segments().begin(), s.source_final_segments().end())));
            for (const auto& [language, line] : snap.translations) {
                std::vector<CaptionSegment> finals;
                // A language without an entry in the final segments leaves the list empty, so its
                // final text must be empty as well.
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
            // Picks a random translation, which needs at least one in the snapshot. The reference
            // points into snap, so snap must stay in place until the last use of line.
            const CaptionLine& line = std::next(snap.translations.begin(), gen.below(snap.translations.size()))->second;
            const PagedMembers paged{"paged", 2, 1500, t0 + 0.5, 700};
            // Builds by hand the snapshot that write_json should describe: the chosen line's
            // members copied to the top level, then the paged values laid over them.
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
                // The null case checks a frame with no primary line. Either way, the pieces put
                // end to end must equal what write_json produces in one go.
                const OverlayFrameText shared = snap.overlay_frame_text(primary);
                const PagedMembersText own(paged);
                std::string pieced;
                for (const std::string_view piece : frame_pieces(shared, own)) pieced += piece;
                std::string whole;
                snap.write_json(whole, primary, paged);
                ASSERT_EQ(pieced, whole) << seed << " step " << i;
            }
            CaptionSnapshot edited = snap;
            edited.final_source_pl += gen.piece();
            edited.final_target_en = gen.piece();
            // pop_back removes one byte, which can cut a multi-byte character and leave the writer
            // incomplete UTF-8. The guard is needed because pop_back on an empty string is
            // undefined.
            if (std::string& t = edited.translations.begin()->second.final_text; !t.empty()) t.pop_back();
            ASSERT_EQ(edited.to_json_text(), dump_json(snapshot_document(edited)));

            // Moving snap comes last because line and the checks above still read it.
            earlier.emplace_back(std::move(snap), text);
        }
        // Runs after the whole session, so a snapshot that shared text with the state and changed
        // as the state grew would show up here.
        for (const auto& [snap, text] : earlier) ASSERT_EQ(snap.to_json_text(), text) << seed;
    }
}

}  // namespace
}  // namespace halyard

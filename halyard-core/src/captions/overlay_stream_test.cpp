/*
 * Drives an OverlayStream with scripted caption snapshots and checks which text it shows, for how
 * long, and what backlog it reports. A test fills the fixture's fields and calls frame(), which
 * bundles them into a snapshot and passes it on with two clocks: `now` times pages, graces and
 * cooldowns, while the wall clock is held against the snapshot's last update to measure silence.
 * An empty first frame primes a stream, after which new final segments are paged instead of shown
 * as existing text. The Condense tests begin with a long backlog and swap its waiting part for a
 * shorter text.
 */
#include "captions/overlay_stream.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "captions/caption_text.hpp"

namespace halyard {
namespace {

constexpr double W = 1'765'872'000.0;  // wall clock of the scripted session

// Numbered words let a test tell which ones a page holds: words_text(3) gives "w1 w2 w3", and 0
// gives an empty string. There is no closing punctuation, so a test that needs a sentence end adds
// it.
std::string words_text(int n, const std::string& stem = "w") {
    std::string out;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) out += ' ';
        out += stem + std::to_string(i);
    }
    return out;
}

// Scripts the snapshots of one session and feeds them to a stream on scripted clocks.
class Overlay : public testing::Test {
protected:
    CaptionsConfig cfg;
    std::vector<CaptionSegment> finals;
    std::string tentative;
    double updated = W;  // last_update_time of the snapshots
    double wall = W;     // wall clock at each frame
    // Declared after `cfg` because members are initialised in declaration order and the stream is
    // built from it.
    OverlayStream stream{cfg};

    // Changes the settings of the running stream, which keeps its pages, seen segments and last
    // sent time. `cfg` follows, for streams a test builds from it later.
    void configure(const CaptionsConfig& c) {
        cfg = c;
        stream.set_settings(c);
    }

    CaptionSnapshot snapshot() const {
        CaptionSnapshot s;
        s.target_language = "en";
        s.final_target_segments = finals;
        s.final_target_en = join_segment_texts(finals);
        s.tentative_target_en = tentative;
        s.last_update_time = updated;
        // Differs from the configured value on purpose: the 9000 expected in a frame shows that
        // the frame carries the setting, not what the snapshot brought.
        s.clear_after_silence_ms = 1;
        return s;
    }

    // Without a start time, two segments of the same text are equal in all fields; pass `start`
    // where a test needs them distinct.
    void add_final(std::string text, std::optional<std::int64_t> start = std::nullopt) {
        finals.push_back(CaptionSegment{std::move(text), "en", start, std::nullopt});
    }

    OverlayFrame frame(double now) { return stream.frame(snapshot(), now, wall); }

    // A primed, idle stream: the connection opened before anything was said.
    void open_idle(double now = 0.0) {
        const auto f = frame(now);
        ASSERT_EQ(f.snapshot.display_text, "");
        ASSERT_TRUE(stream.primed());
    }
};

TEST_F(Overlay, FirstFrameShowsExistingTextWithoutPagingIt) {
    // The two segments hold more than the display takes, so the expected text is their tail and
    // begins in mid-sentence. A paged text would begin with its first word.
    add_final("Words that were said before this overlay connected to the running session.");
    add_final("And some more of them here.");
    const auto first = frame(0.0);
    EXPECT_EQ(first.snapshot.display_text, "connected to the running session. And some more\nof them here.");
    EXPECT_EQ(first.snapshot.caption_backlog_pages, 0u);
    EXPECT_EQ(first.snapshot.caption_backlog_ms, 0);
    EXPECT_TRUE(stream.pages().empty());
    EXPECT_TRUE(stream.pending_text().empty());

    add_final("Now a new one.");
    const auto next = frame(1.0);
    EXPECT_EQ(next.snapshot.display_text, "Now a new one.");
    EXPECT_TRUE(stream.page_showing());
}

TEST_F(Overlay, PagesANewSentenceAtOnceAndEndsItOnTime) {
    open_idle();
    // Five words at 400 ms each make 2000 ms, so the page runs from 10.0 to 12.0. Its end is the
    // next moment the display changes, hence the deadline.
    add_final("The five words end here.");
    updated = wall = W + 10;
    const auto f = frame(10.0);
    EXPECT_EQ(f.snapshot.display_text, "The five words end here.");
    EXPECT_EQ(f.snapshot.caption_backlog_ms, 2000);
    EXPECT_EQ(f.snapshot.caption_backlog_pages, 1u);
    EXPECT_EQ(f.snapshot.last_update_time, W + 10);
    EXPECT_EQ(f.snapshot.clear_after_silence_ms, 9000u);
    ASSERT_TRUE(f.deadline);
    EXPECT_DOUBLE_EQ(*f.deadline, 12.0);

    EXPECT_EQ(stream.backlog_ms(11.0), 1000);
    // At exactly 12.0 the page is already gone, and with nothing queued or pending there is no
    // deadline left.
    const auto later = frame(12.0);
    EXPECT_EQ(later.snapshot.display_text, "");
    EXPECT_FALSE(stream.page_showing());
    EXPECT_EQ(later.snapshot.caption_backlog_ms, 0);
    EXPECT_EQ(later.snapshot.caption_backlog_pages, 0u);
    EXPECT_FALSE(later.deadline);
}

TEST_F(Overlay, SegmentIsTakenInOnceByItsKey) {
    open_idle();
    add_final("Same words again here.", 100);
    frame(1.0);
    EXPECT_TRUE(stream.page_showing());
    // Brings the same segment again. Four words give 1600 ms, of which 1100 are left after half a
    // second; a second intake would have added a queued page to that.
    frame(1.5);
    EXPECT_EQ(stream.pages().size(), 0u);
    EXPECT_EQ(stream.pending_text(), "");
    EXPECT_EQ(stream.backlog_ms(1.5), 1100);

    // Identical in text, but another start time: a segment of its own.
    add_final("Same words again here.", 200);
    // The first page runs until 2.6, so the new one has to queue behind it.
    frame(2.0);
    EXPECT_EQ(stream.pages().size(), 1u);
}

// The usual snapshot only adds segments at the end of the last one; any other list (the
// narrowed line changed, or the list changed in its middle) is looked at whole, and only
// segments never seen are taken in.
TEST_F(Overlay, SegmentsOfAListThatDidNotJustGrowAreLookedUpOneByOne) {
    // `e` has the times of `a` but another text and language, so the times alone cannot tell
    // segments apart.
    const CaptionSegment a{"a1 a2", "en", 1, 2}, b{"b1 b2", "en", 3, 4}, c{"c1 c2", "en", 5, 6},
        d{"d1 d2", "en", 7, 8}, e{"e1 e2", "de", 1, 2};
    struct Case {
        const char* what;
        std::vector<CaptionSegment> second;
        std::string pending;
    };
    // The expected texts keep `a` and `b` even where the second list dropped them: what was taken
    // in stays pending, and new segments follow in list order.
    const std::vector<Case> cases = {
        {"grown at its end", {a, b, c}, "a1 a2 b1 b2 c1 c2"},
        {"the same length, other segments", {e, c}, "a1 a2 b1 b2 e1 e2 c1 c2"},
        {"seen ones in another order", {b, a, c}, "a1 a2 b1 b2 c1 c2"},
        {"shorter, with a new one", {a, d}, "a1 a2 b1 b2 d1 d2"},
        {"the last one changed", {a, c}, "a1 a2 b1 b2 c1 c2"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        OverlayStream fresh{cfg};
        stream = fresh;
        // Has to come before open_idle(), or the segments of the previous case would be shown as
        // existing text on the first frame.
        finals.clear();
        open_idle();
        finals = {a, b};
        frame(1.0);
        ASSERT_EQ(stream.pending_text(), "a1 a2 b1 b2");
        finals = k.second;
        // Six or eight words without a sentence end are too few to be paged at once, and their 1.2
        // s grace is not over at 1.1 or 1.2, so the words can still be read in pending_text().
        frame(1.1);
        EXPECT_EQ(stream.pending_text(), k.pending);
        // Nothing is taken in twice afterwards.
        frame(1.2);
        EXPECT_EQ(stream.pending_text(), k.pending);
    }
}

// Fewer than three words wait 3 s and three wait 1.2 s, in case more text follows; a sentence end
// drops the wait from two words on.
TEST_F(Overlay, ShortPendingTextWaitsForItsGrace) {
    struct Case {
        const char* text;
        double grace;  // 0: paged at once
    };
    const Case cases[] = {
        {"Hello", 3.0},          // one word: the short grace
        {"Hello there", 3.0},    // two words without a sentence end
        {"Really now?", 0.0},    // two words ending a sentence
        {"Yes it is.", 0.0},     // three words ending a sentence
        {"one two three", 1.2},  // enough words, no sentence end
        {"Wait\u2026", 3.0},     // a single word never forms a page by its ending
    };
    for (const auto& c : cases) {
        OverlayStream s{CaptionsConfig{}};
        CaptionSnapshot empty;
        // Without this empty frame the text would arrive on the stream's first frame and be shown
        // at once as existing text.
        s.frame(empty, 0.0, W);
        CaptionSnapshot snap;
        snap.final_target_segments.push_back(CaptionSegment{c.text, "en", std::nullopt, std::nullopt});
        snap.final_target_en = c.text;
        snap.last_update_time = W;
        auto f = s.frame(snap, 10.0, W);
        if (c.grace == 0.0) {
            EXPECT_EQ(f.snapshot.display_text, c.text) << c.text;
            continue;
        }
        EXPECT_EQ(f.snapshot.display_text, "") << c.text;
        ASSERT_TRUE(f.deadline) << c.text;
        EXPECT_DOUBLE_EQ(*f.deadline, 10.0 + c.grace) << c.text;
        // Waiting text counts as a page of backlog before any page has been cut from it.
        EXPECT_EQ(f.snapshot.caption_backlog_pages, 1u) << c.text;
        // Checks both sides of the limit: still waiting 10 ms before the grace ends, shown exactly
        // at its end.
        EXPECT_EQ(s.frame(snap, 10.0 + c.grace - 0.01, W).snapshot.display_text, "") << c.text;
        EXPECT_EQ(s.frame(snap, 10.0 + c.grace, W).snapshot.display_text, c.text) << c.text;
    }
}

TEST_F(Overlay, NearlyFullPendingTextIsPagedWithoutGrace) {
    // A page takes 12 words. From 10 on there is no wait even without a sentence end, and nothing
    // is left pending.
    for (int n : {10, 11, 12}) {
        OverlayStream s{CaptionsConfig{}};
        s.frame(CaptionSnapshot{}, 0.0, W);
        CaptionSnapshot snap;
        snap.final_target_segments.push_back(CaptionSegment{words_text(n, "a"), "en", std::nullopt, std::nullopt});
        snap.final_target_en = words_text(n, "a");
        s.frame(snap, 1.0, W);
        EXPECT_TRUE(s.page_showing()) << n;
        EXPECT_EQ(s.pending_text(), "") << n;
    }
}

TEST_F(Overlay, LongPendingTextIsCutIntoFullPages) {
    open_idle();
    std::string text;
    // The 30 words split into 12 + 12 + 6. The last six have no sentence end and are too few to be
    // paged at once, so they stay pending.
    for (int i = 0; i < 30; ++i) text += (i ? " " : "") + std::string("abc");
    add_final(text);
    const auto f = frame(5.0);
    EXPECT_EQ(f.snapshot.display_text, "abc abc abc abc abc abc abc abc abc abc abc abc");
    EXPECT_EQ(stream.pages().size(), 1u);
    EXPECT_EQ(stream.pending_text(), "abc abc abc abc abc abc");
    // Counts the page on screen, the queued page and the six pending words, the latter at 400 ms
    // each like any page.
    EXPECT_EQ(f.snapshot.caption_backlog_pages, 3u);
    EXPECT_EQ(f.snapshot.caption_backlog_ms, 4800 + 4800 + 2400);
    // The page ends first; the grace of the rest (1.2 s) is earlier.
    ASSERT_TRUE(f.deadline);
    // The page runs until 5.0 + 4.8 = 9.8 and the grace until 5.0 + 1.2 = 6.2; the deadline is the
    // smaller of the two.
    EXPECT_DOUBLE_EQ(*f.deadline, 6.2);
    // The page on screen is no longer backlog.
    EXPECT_EQ(stream.backlog_text(), text.substr(12 * 4));
}

TEST_F(Overlay, PageChoiceUsesClampedLimitsAndWrapsWithConfiguredOnes) {
    CaptionsConfig c;
    c.max_lines = 2;
    c.max_chars_per_line = 16;
    configure(c);
    open_idle();
    add_final("aa bbbbbbbbbbbbbbbbbbbbbbbb cc dd.");
    const auto f = frame(1.0);
    // The long word takes a line of its own, so only two words fit two lines.
    EXPECT_EQ(f.snapshot.display_text, "aa\nbbbbbbbbbbbbbbbbbbbbbbbb");
    ASSERT_EQ(stream.pages().size(), 1u);
    // Two words that end a sentence need no grace, so the rest is cut at once and queued.
    EXPECT_EQ(stream.pages().front().text, "cc dd.");

    // Every page holds one word when the most words per page is 0.
    c.max_words_per_caption = 0;
    configure(c);
    add_final("one two three.");
    frame(2.0);
    // A page cut under the old settings is not cut again: "cc dd." and three pages of one word
    // make 4.
    ASSERT_EQ(stream.pages().size(), 4u);
    EXPECT_EQ(stream.pages().back().text, "three.");

    // 200 characters wide: pages are chosen on 96-character lines but wrapped at 200.
    c = CaptionsConfig{};
    c.max_lines = 1;
    c.max_chars_per_line = 200;
    OverlayStream wide{c};
    wide.frame(CaptionSnapshot{}, 0.0, W);
    CaptionSnapshot snap;
    const std::string twelve = words_text(12, "longword0");  // 10 or 11 characters a word
    snap.final_target_segments.push_back(CaptionSegment{twelve, "en", std::nullopt, std::nullopt});
    snap.final_target_en = twelve;
    snap.last_update_time = W;
    const auto wf = wide.frame(snap, 1.0, W);
    // Eight words take 8 * 10 + 7 = 87 characters and a ninth would make 98, over 96. All twelve
    // take 134 and would fit 200, so the result shows which width chose the page.
    EXPECT_EQ(wf.snapshot.display_text, words_text(8, "longword0"));
}

TEST_F(Overlay, PageDurations) {
    struct Case {
        std::uint64_t per_word, min_ms, max_ms;
        int words;
        std::int64_t ms;
    };
    // Words times the per-word time, held between minimum and maximum: 3 * 400 = 1200 is raised to
    // 1500 and 24 * 400 = 9600 cut to 6000. The per-word time has a ceiling of its own, as 2750 is
    // 5 * 550 and not 5 * 1000, and two words get 700 ms, not 200, even with a minimum of 0. A
    // minimum of 9000 wins over a maximum of 1000.
    const Case cases[] = {
        {400, 1500, 6000, 3, 1500}, {400, 1500, 6000, 12, 4800}, {1000, 1500, 6000, 5, 2750},
        {100, 0, 0, 5, 500},        {100, 0, 6000, 2, 700},       {400, 9000, 1000, 2, 9000},  {400, 1500, 6000, 24, 6000},
    };
    for (const auto& c : cases) {
        CaptionsConfig cfg;
        cfg.per_word_display_ms = c.per_word;
        cfg.min_final_display_ms = c.min_ms;
        cfg.max_final_display_ms = c.max_ms;
        // Limits wide enough to hold 24 words on one page, so the duration is that of the whole
        // text.
        cfg.max_words_per_caption = 24;
        cfg.max_chars_per_line = 96;
        cfg.max_lines = 4;
        OverlayStream s{cfg};
        s.frame(CaptionSnapshot{}, 0.0, W);
        CaptionSnapshot snap;
        // The full stop gets even the two-word texts paged at once; at that instant the backlog
        // equals the page's whole duration.
        const std::string text = words_text(c.words) + ".";
        snap.final_target_segments.push_back(CaptionSegment{text, "en", std::nullopt, std::nullopt});
        snap.final_target_en = text;
        const auto f = s.frame(snap, 1.0, W);
        EXPECT_EQ(f.snapshot.caption_backlog_ms, c.ms) << c.per_word << " " << c.words;
        ASSERT_TRUE(s.current_page());
        EXPECT_DOUBLE_EQ(s.current_page()->duration_seconds, static_cast<double>(c.ms) / 1000.0);
    }
}

TEST_F(Overlay, IdleStreamReportsNoBacklog) {
    const auto f = frame(0.0);
    EXPECT_EQ(f.snapshot.caption_backlog_pages, 0u);
    EXPECT_EQ(f.snapshot.caption_backlog_ms, 0);
    EXPECT_FALSE(f.deadline);
    EXPECT_EQ(stream.backlog_text(), "");
}

TEST_F(Overlay, LiveTextIsBlankedAfterSilence) {
    add_final("Existing words on screen.");
    updated = W;
    // Silence is wall time since `updated`, but the deadline is given on the clock of `now`: 100 +
    // (9 - 2).
    wall = W + 2.0;
    auto f = frame(100.0);
    EXPECT_EQ(f.snapshot.display_text, "Existing words on screen.");
    ASSERT_TRUE(f.deadline);
    EXPECT_DOUBLE_EQ(*f.deadline, 107.0);  // 9 s of silence, 2 s already gone

    CaptionsConfig c;
    c.clear_after_silence_ms = 0;  // never less than 0.5 s
    configure(c);
    // 0.4 s is still within the 0.5 s floor, so the blank display that follows is not caused by
    // silence.
    wall = W + 0.4;
    f = frame(100.0);
    // Not the first frame any more, and no new segment: the final text is not live text.
    EXPECT_EQ(f.snapshot.display_text, "");
    // The frame reports the setting as given, although blanking works with the floor.
    EXPECT_EQ(f.snapshot.clear_after_silence_ms, 0u);

    OverlayStream fresh{c};
    const auto g = fresh.frame(snapshot(), 0.0, W + 0.4);
    EXPECT_EQ(g.snapshot.display_text, "Existing words on screen.");
    ASSERT_TRUE(g.deadline);
    // Doubles near W are about 2.4e-7 apart, so W + 0.4 is not exact and the comparison needs a
    // tolerance.
    EXPECT_NEAR(*g.deadline, 0.1, 1e-6);
    OverlayStream fresh2{c};
    // W + 0.5 is exact, which lets the test hit the limit itself: the text is blank at 0.5 s, not
    // just after it.
    const auto h = fresh2.frame(snapshot(), 0.0, W + 0.5);
    EXPECT_EQ(h.snapshot.display_text, "");
    EXPECT_FALSE(h.deadline);
}

TEST_F(Overlay, StableTentativeNeedsToStayUnchanged) {
    open_idle();
    // Changing every 200 ms: never shown.
    for (int i = 0; i < 10; ++i) {
        // Four words are enough to be shown, so it is the changing that keeps them off: each new
        // text starts the 0.45 s again.
        tentative = "we are here " + std::to_string(i);
        const double now = 1.0 + 0.2 * i;
        const auto f = frame(now);
        EXPECT_EQ(f.snapshot.display_text, "") << i;
        ASSERT_TRUE(f.deadline);
        EXPECT_DOUBLE_EQ(*f.deadline, now + 0.45);
    }
    // Unchanged: shown 0.45 s after it first arrived.
    tentative = "we stay here now";
    EXPECT_EQ(frame(5.0).snapshot.display_text, "");
    // An unchanged text does not restart the wait, which still counts from 5.0.
    const auto early = frame(5.3);
    EXPECT_EQ(early.snapshot.display_text, "");
    ASSERT_TRUE(early.deadline);
    EXPECT_DOUBLE_EQ(*early.deadline, 5.45);
    const auto shown = frame(5.45);
    EXPECT_EQ(shown.snapshot.display_text, "we stay here now");
    ASSERT_TRUE(shown.deadline);  // only the silence deadline remains
    // `wall` still equals `updated`, so the full 9 s of silence lie ahead.
    EXPECT_DOUBLE_EQ(*shown.deadline, 5.45 + 9.0);
}

TEST_F(Overlay, LoneTentativeTextRules) {
    CaptionsConfig c;
    // Without the stability wait each text can be judged in the same instant, so the cases below
    // share now = 1.0.
    c.stable_tentative = false;
    configure(c);
    open_idle();
    struct Case {
        const char* tentative;
        const char* shown;
    };
    // Three words are enough, or two that end a sentence; a single word stays hidden even with a
    // question mark.
    const Case cases[] = {
        {"Hi", ""}, {"Really?", ""}, {"Who, me?", "Who, me?"}, {"one two", ""}, {"one two three", "one two three"},
    };
    for (const auto& k : cases) {
        tentative = k.tentative;
        EXPECT_EQ(frame(1.0).snapshot.display_text, k.shown) << k.tentative;
    }
    c.display_tentative = false;
    configure(c);
    tentative = "one two three";
    EXPECT_EQ(frame(1.0).snapshot.display_text, "");

    // Final words waiting for their page hide the tentative text.
    c.display_tentative = true;
    configure(c);
    // This word waits 3 s for its page. The three tentative words would be shown if they stood
    // alone, so the blank display comes from the pending word.
    add_final("Hello");
    tentative = "one two three";
    const auto f = frame(2.0);
    EXPECT_EQ(stream.pending_text(), "Hello");
    EXPECT_EQ(f.snapshot.display_text, "");
}

TEST_F(Overlay, FirstFrameShowsTentativeAfterTheFinalText) {
    CaptionsConfig c;
    c.stable_tentative = false;
    configure(c);
    add_final("Before.");
    // Two words without a sentence end are not shown alone, but on the first frame they follow the
    // final text.
    tentative = "and now";
    EXPECT_EQ(frame(0.0).snapshot.display_text, "Before. and now");
}

TEST_F(Overlay, ClearedCaptionsResetPaging) {
    open_idle();
    add_final(words_text(30) + ".");
    frame(1.0);
    ASSERT_TRUE(stream.page_showing());
    // The page would run until 5.8, so at 1.5 it is the emptied list that takes it away.
    finals.clear();
    const auto f = frame(1.5);
    EXPECT_FALSE(stream.page_showing());
    EXPECT_TRUE(stream.pages().empty());
    EXPECT_EQ(f.snapshot.caption_backlog_pages, 0u);
    // Still primed: the next segment is paged.
    add_final(words_text(30) + ".");
    frame(2.0);
    EXPECT_TRUE(stream.page_showing());
}

TEST_F(Overlay, NextFrameTime) {
    CaptionsConfig c;
    c.overlay_refresh_hz = 3.0;
    configure(c);
    CaptionSnapshot f = frame(0.0).snapshot;
    // Pacing counts from the time given here. A paced time that has already passed becomes `now`,
    // and a first frame is not held back at all.
    stream.mark_sent(f, 10.0, W);
    EXPECT_DOUBLE_EQ(stream.next_frame_time(10.1, OverlayFrameKind::paced), 10.0 + 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(stream.next_frame_time(11.0, OverlayFrameKind::paced), 11.0);
    EXPECT_DOUBLE_EQ(stream.next_frame_time(10.1, OverlayFrameKind::first), 10.1);
    struct Case {
        double hz, period;
    };
    // Rates beyond 0.5 and 30 Hz land on the nearer bound. NaN takes the lower one, so the result
    // stays a finite time.
    const Case cases[] = {{100.0, 1.0 / 30.0}, {0.1, 2.0}, {std::numeric_limits<double>::quiet_NaN(), 2.0},
                          {std::numeric_limits<double>::infinity(), 1.0 / 30.0}};
    for (const auto& k : cases) {
        c.overlay_refresh_hz = k.hz;
        configure(c);
        EXPECT_DOUBLE_EQ(stream.next_frame_time(10.0, OverlayFrameKind::paced), 10.0 + k.period) << k.hz;
    }
}

TEST_F(Overlay, MarkSentStampsAndReportsTheCaption) {
    open_idle();
    add_final("A whole sentence is here.");
    auto f = frame(1.0).snapshot;
    // Language and text are changed after the frame was made, to show that mark_sent() reads them
    // from what was sent. The reported caption is trimmed, while last_sent_text() keeps the
    // blanks.
    f.target_language = "en-GB";
    f.display_text = "  A whole sentence is here. ";
    const auto shown = stream.mark_sent(f, 1.5, W + 3);
    EXPECT_EQ(f.last_update_time, W + 3);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (DisplayedCaption{f.caption_backlog_ms, "en-GB", "A whole sentence is here.", true, false}));
    EXPECT_EQ(stream.last_sent_text(), "  A whole sentence is here. ");
    EXPECT_EQ(stream.last_sent_at(), 1.5);

    // Blank text yields no caption but still counts as sent, so the next paced frame is timed from
    // 2.0.
    f.display_text = " \n ";
    EXPECT_FALSE(stream.mark_sent(f, 2.0, W + 4));
    EXPECT_EQ(stream.last_sent_text(), " \n ");
    EXPECT_EQ(stream.last_sent_at(), 2.0);
}

// Eight full pages (96 words) cut at once plus 4 pending words: 40 s of backlog, of which
// 88 words wait behind the current page.
class Condense : public Overlay {
protected:
    CaptionCondenseConfig cc;
    void SetUp() override {
        cc.enabled = true;
        open_idle();
        add_final(words_text(100));
        frame(1.0);
        // Eight pages of 4800 ms and four words of 400 ms: 38400 + 1600. The tests below rely on
        // these numbers, so other default limits stop them here.
        ASSERT_EQ(stream.backlog_ms(1.0), 40000);
    }
};

TEST_F(Condense, RequestsTheOldestBacklogWords) {
    const auto r = stream.condense_request(cc, "en", 1.0);
    ASSERT_TRUE(r);
    const std::string backlog = stream.backlog_text();
    EXPECT_EQ(collect_words(backlog).size(), 88u);
    EXPECT_EQ(r->text, backlog);
    EXPECT_TRUE(r->text.starts_with("w13 w14 "));
    EXPECT_EQ(r->language, "en");
    EXPECT_EQ(r->target_words, 13u);  // 5 / 40 is below 0.15
    EXPECT_DOUBLE_EQ(r->backlog_seconds, 40.0);

    // The cooldown runs from the request.
    EXPECT_FALSE(stream.condense_request(cc, "en", 15.9));
}

TEST_F(Condense, TargetWordsAndInputLimits) {
    struct Case {
        double target_lag, trigger, max_ratio;
        std::size_t max_words;
        std::size_t words_sent;
        std::uint64_t target_words;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The target is the words sent times target lag over backlog, without the fraction: 88 * 10 /
    // 40 = 22. A ratio of 30 / 40 = 0.75 is capped, and 88 * 0.65 = 57.2 gives 57. The input limit
    // applies first, so 40 * 0.65 = 26. The lowest ratio gives 88 * 0.15 = 13.2, so 13.
    const Case cases[] = {
        {10.0, 10.0, 0.65, 180, 88, 22},  // ratio 0.25
        {30.0, 30.0, 0.65, 180, 88, 57},  // ratio capped at 0.65
        {30.0, 30.0, 0.65, 40, 40, 26},   // only the first 40 words are sent
        {nan, nan, nan, 180, 88, 13},     // NaN settings land on their lower bounds
    };
    for (const auto& c : cases) {
        // A request starts the cooldown of its stream, so a shared one would refuse the later
        // cases.
        OverlayStream s = stream;  // the same backlog each time
        CaptionCondenseConfig k = cc;
        k.target_lag_seconds = c.target_lag;
        k.trigger_lag_seconds = c.trigger;
        k.max_ratio = c.max_ratio;
        k.max_input_words = c.max_words;
        const auto r = s.condense_request(k, "de", 1.0);
        ASSERT_TRUE(r) << c.target_lag;
        EXPECT_EQ(collect_words(r->text).size(), c.words_sent);
        EXPECT_EQ(r->target_words, c.target_words) << c.target_lag;
    }
}

TEST_F(Condense, NoRequestWhenNotNeeded) {
    CaptionCondenseConfig off = cc;
    off.enabled = false;
    EXPECT_FALSE(stream.condense_request(off, "en", 1.0));

    CaptionCondenseConfig high = cc;
    high.trigger_lag_seconds = 41.0;
    EXPECT_FALSE(stream.condense_request(high, "en", 1.0));

    CaptionCondenseConfig many = cc;
    many.min_input_words = 89;
    EXPECT_FALSE(stream.condense_request(many, "en", 1.0));
    many.min_input_words = 88;
    // The minimum is inclusive. The refusals above happened at the same instant and started no
    // cooldown, or this request would fail too.
    EXPECT_TRUE(stream.condense_request(many, "en", 1.0));

    CaptionCondenseConfig nan_cooldown = cc;
    nan_cooldown.cooldown_seconds = std::numeric_limits<double>::quiet_NaN();  // 0.5 s
    // Counted from the successful request at 1.0, so 1.5 is the first moment that is free again.
    EXPECT_FALSE(stream.condense_request(nan_cooldown, "en", 1.4));
    EXPECT_TRUE(stream.condense_request(nan_cooldown, "en", 1.5));
}

TEST_F(Condense, AppliesAShorterTextInPlaceOfTheBacklog) {
    const auto r = stream.condense_request(cc, "en", 1.0);
    ASSERT_TRUE(r);
    const std::string condensed = words_text(13, "c");
    ASSERT_TRUE(stream.apply_condensed(r->text, "  " + condensed + "\n", 2.0));
    // 12 condensed words form a page at once; the last one waits.
    ASSERT_EQ(stream.pages().size(), 1u);
    EXPECT_TRUE(stream.pages().front().condensed);
    EXPECT_EQ(stream.pending_text(), "c13");
    EXPECT_EQ(stream.backlog_text(), condensed);

    // The current page keeps running; the condensed page follows it.
    auto f = frame(5.8);
    EXPECT_EQ(f.snapshot.display_text, "c1 c2 c3 c4 c5 c6 c7 c8 c9 c10 c11 c12");
    const auto shown = stream.mark_sent(f.snapshot, 5.8, W);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->page_active);
    EXPECT_TRUE(shown->condensed);
}

TEST_F(Condense, RefusesTextsThatDoNotFit) {
    const auto r = stream.condense_request(cc, "en", 1.0);
    ASSERT_TRUE(r);
    const auto pages_before = stream.pages().size();
    const std::string pending_before = stream.pending_text();

    // An equal word count is refused as firmly as a blank text or an empty source, and the checks
    // below show that a refusal leaves pages and pending text as they were.
    EXPECT_FALSE(stream.apply_condensed(r->text, words_text(88, "c"), 2.0));  // not shorter
    EXPECT_FALSE(stream.apply_condensed(r->text, " \n", 2.0));
    EXPECT_FALSE(stream.apply_condensed("", "x", 2.0));
    EXPECT_FALSE(stream.apply_condensed("W13 w14", "x", 2.0));  // case counts
    EXPECT_EQ(stream.pages().size(), pages_before);
    EXPECT_EQ(stream.pending_text(), pending_before);

    // Once the oldest queued page has been shown the backlog no longer starts with it.
    frame(5.8);
    EXPECT_FALSE(stream.apply_condensed(r->text, "short", 6.0));
}

}  // namespace
}  // namespace halyard

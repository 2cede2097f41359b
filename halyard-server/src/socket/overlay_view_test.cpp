// The overlay view's pacing on a scripted clock: rate limit, newest-only, no repeated
// text, the forced first frame, a page that runs out by itself, and the frame text
// made of the text its snapshot's frames share and the view's own members.

#include "socket/overlay_view.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace halyard {
namespace {

constexpr double W = 1'765'872'000.0;  // wall clock at connection time 0

std::string joined(const DueOverlayFrame& due) {
    std::string out;
    for (const std::string_view piece : due.pieces()) out += piece;
    return out;
}

class OverlayPacing : public ::testing::Test {
protected:
    CaptionsConfig cfg = [] {
        CaptionsConfig c;
        c.overlay_refresh_hz = 4.0;
        c.stable_tentative = false;  // tentative text is shown at once
        return c;
    }();
    OverlayViewState view{cfg};
    std::vector<CaptionSegment> finals;

    // A published snapshot as of connection time `t`.
    NarrowedSnapshot snap(double t, std::string tentative = "", float level = 0.0f) const {
        CaptionSnapshot s;
        s.target_language = "en";
        s.final_target_segments = finals;
        s.final_target_en = join_segment_texts(finals);
        s.tentative_target_en = std::move(tentative);
        s.last_update_time = W + t;
        s.mic_level = level;
        return snapshot_for_language(std::make_shared<const PublishedSnapshot>(std::move(s)), std::nullopt);
    }
    void publish(const NarrowedSnapshot& s, double t) {
        view.latest = s;
        prepare_overlay_frame(view, s, OverlayFrameKind::paced, t, W + t);
    }
    // The display text of the frame sent at `t`, or none when nothing is due.
    std::optional<std::string> send(double t) {
        auto due = take_due_frame(view, t, W + t);
        if (!due) return std::nullopt;
        last_displayed = due->displayed;
        const Json frame = Json::parse(joined(*due));
        EXPECT_DOUBLE_EQ(frame["last_update_time"].get<double>(), W + t);
        return frame["display_text"].get<std::string>();
    }
    void open(double t = 0.0) {
        view.latest = snap(t);
        prepare_overlay_frame(view, view.latest, OverlayFrameKind::first, t, W + t);
    }
    std::optional<DisplayedCaption> last_displayed;
};

TEST_F(OverlayPacing, FirstFrameIsForcedAndGoesOutAtOnce) {
    open(7.0);
    ASSERT_EQ(view.pending_deadline, 7.0);
    EXPECT_EQ(send(7.0), "");
    EXPECT_FALSE(last_displayed);  // a blank frame is sent but not recorded
    EXPECT_FALSE(view.pending_frame);
    EXPECT_FALSE(send(7.0));  // nothing more is due
}

TEST_F(OverlayPacing, AtMostTheRateAndOnlyTheNewestOfOnePeriod) {
    open();
    send(0.0);
    publish(snap(5.0, "alpha beta gamma"), 5.0);  // after a quiet period: at once
    EXPECT_EQ(view.pending_deadline, 5.0);
    EXPECT_EQ(send(5.0), "alpha beta gamma");
    publish(snap(5.01, "alpha beta gamma delta"), 5.01);
    EXPECT_DOUBLE_EQ(*view.pending_deadline, 5.25);  // one period after the last send
    publish(snap(5.02, "alpha beta gamma delta epsilon"), 5.02);
    EXPECT_DOUBLE_EQ(*view.pending_deadline, 5.25);
    EXPECT_FALSE(send(5.24));
    EXPECT_EQ(send(5.25), "alpha beta gamma delta epsilon");  // the second is never sent
    EXPECT_EQ(last_displayed->text, "alpha beta gamma delta epsilon");
    EXPECT_FALSE(last_displayed->page_active);
    EXPECT_FALSE(send(5.6));
}

TEST_F(OverlayPacing, SameDisplayTextSendsNothingAndDropsAWaitingFrame) {
    open();
    send(0.0);
    publish(snap(1.0, "alpha beta gamma"), 1.0);
    send(1.0);
    // Only the input level changes: no frame.
    publish(snap(1.1, "alpha beta gamma", 0.7f), 1.1);
    EXPECT_FALSE(view.pending_frame);
    EXPECT_FALSE(view.pending_deadline);
    // A frame with new text waits, and a return to the sent text drops it.
    publish(snap(1.12, "alpha beta gamma delta"), 1.12);
    ASSERT_TRUE(view.pending_frame);
    publish(snap(1.14, "alpha beta gamma"), 1.14);
    EXPECT_FALSE(view.pending_frame);
    EXPECT_FALSE(send(2.0));
}

TEST_F(OverlayPacing, APageRunsOutWithoutANewSnapshot) {
    open();
    send(0.0);
    finals.push_back(CaptionSegment{"One two three.", "en", 0, 1200});
    publish(snap(1.0), 1.0);
    EXPECT_EQ(send(1.0), "One two three.");
    ASSERT_TRUE(last_displayed);
    EXPECT_TRUE(last_displayed->page_active);
    EXPECT_EQ(last_displayed->language, "en");
    // The page shows for 1.5 s; the view's own deadline says so.
    ASSERT_TRUE(view.view_deadline);
    EXPECT_DOUBLE_EQ(*view.view_deadline, 2.5);
    EXPECT_EQ(next_overlay_wait(1.2, view.pending_deadline, view.view_deadline), std::chrono::milliseconds(1300));
    prepare_overlay_frame(view, view.latest, OverlayFrameKind::paced, 2.5, W + 2.5);
    EXPECT_EQ(send(2.5), "");
    EXPECT_FALSE(last_displayed);
}

TEST(OverlayWait, EarliestDeadlineNeverBelowZero) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(next_overlay_wait(5.0, std::nullopt, std::nullopt), std::chrono::seconds(3600));
    EXPECT_EQ(next_overlay_wait(5.0, 5.5, std::nullopt), std::chrono::milliseconds(500));
    EXPECT_EQ(next_overlay_wait(5.0, std::nullopt, 6.0), std::chrono::seconds(1));
    EXPECT_EQ(next_overlay_wait(5.0, 7.0, 6.25), std::chrono::milliseconds(1250));
    EXPECT_EQ(next_overlay_wait(5.0, 4.0, 9.0), nanoseconds(0));
}

// A snapshot of a session translated into English and German.
CaptionSnapshot two_language_snapshot() {
    CaptionState state(CaptionsConfig{}, "pl", {"en", "de"}, W);
    state.apply_text("jeden", "one", Finality::final, "pl", "en", W);
    state.apply_text("jeden", "eins", Finality::final, "pl", "de", W);
    state.apply_text("dwa", "zwei", Finality::tentative, "pl", "de", W);
    return state.snapshot();
}

TEST(OverlayNarrowing, LanguageLineStandsForThePrimaryWithoutACopy) {
    const auto published = std::make_shared<const PublishedSnapshot>(two_language_snapshot());
    struct Case {
        std::optional<std::string> lang;
        const char* language;
    };
    for (const Case& c : {Case{std::nullopt, "en"}, Case{"", "en"}, Case{"  ", "en"}, Case{"EN", "en"},
                          Case{" de ", "de"}, Case{"DE", "de"}, Case{"fr", "en"}}) {
        const NarrowedSnapshot n = snapshot_for_language(published, c.lang);
        EXPECT_EQ(n.language(), c.language) << c.lang.value_or("<none>");
        EXPECT_EQ(n.published.get(), published.get());
    }
}

TEST(OverlayNarrowing, FrameTextEqualsTheNarrowedCopyWithThePagedMembers) {
    const CaptionSnapshot s = two_language_snapshot();
    const auto published = std::make_shared<const PublishedSnapshot>(s);
    OverlayPaging paging;
    paging.display_text = "paged \"text\"";
    paging.caption_backlog_pages = 3;
    paging.caption_backlog_ms = 4200;
    paging.last_update_time = W + 1.5;
    paging.clear_after_silence_ms = 9000;
    for (const char* lang : {"de", "en"}) {
        CaptionSnapshot copy = s.for_language(lang);
        paging.fill(copy);
        EXPECT_EQ(snapshot_for_language(published, std::string(lang)).frame_json(paging), copy.to_json_text()) << lang;
    }
}

// Sessions as several views see them, two to a language: every frame sent is byte for byte
// the frame written on its own from the narrowed snapshot and the view's paged members,
// and the views of one language share one text per snapshot.
struct SessionCase {
    const char* name;
    std::function<void(CaptionState&, int, double)> step;  // the change of step i, at time t
    int steps;
    bool condense = false;  // each view condenses its backlog when it can
};

void speak(CaptionState& s, int i, double t, Finality finality) {
    const std::string n = std::to_string(i);
    s.apply_text("zdanie " + n, "sentence number " + n + " \"quoted\" ends here.", finality, "pl", "en", t);
    s.apply_text("zdanie " + n, "Satz Nummer " + n + " endet hier.", finality, "pl", "de", t);
}

const SessionCase session_cases[] = {
    {"fresh",
     [](CaptionState& s, int i, double t) { speak(s, i, t, i % 2 == 1 ? Finality::final : Finality::tentative); },
     12},
    {"condensed pages",
     [](CaptionState& s, int i, double t) {
         const std::string n = std::to_string(i);
         s.apply_text("dużo", "one two three four five six seven eight nine ten eleven twelve thirteen " + n,
                      Finality::final, "pl", "en", t);
         s.apply_text("dużo", "eins zwei drei vier fünf sechs sieben acht neun zehn elf zwölf " + n,
                      Finality::final, "pl", "de", t);
     },
     10, true},
    {"after a clear",
     [](CaptionState& s, int i, double t) {
         if (i == 5) s.clear(t);
         else speak(s, i, t, Finality::final);
     },
     10},
    {"language list changes",
     [](CaptionState& s, int i, double t) {
         if (i == 3) s.set_languages("pl", {"de", "en"}, t);
         if (i == 6) s.set_languages("pl", {"fr"}, t);
         if (i == 8) {
             // French goes: its views fall back to the primary language.
             s.clear(t);
             s.set_languages("pl", {"en", "de"}, t);
         }
         speak(s, i, t, i % 3 == 0 ? Finality::final : Finality::tentative);
         if (i < 8)
             s.apply_text("phrase", "phrase numéro " + std::to_string(i),
                          i % 2 == 0 ? Finality::final : Finality::tentative, "pl", "fr", t);
     },
     11},
};

TEST(OverlaySharedFrames, FramesAreTheNarrowedSnapshotWrittenWithTheViewsMembers) {
    std::size_t shared_by_different_frames = 0;  // over the whole table
    for (const SessionCase& c : session_cases) {
        SCOPED_TRACE(c.name);
        CaptionsConfig cfg;
        cfg.overlay_refresh_hz = 30.0;
        cfg.stable_tentative = false;
        CaptionState state(cfg, "pl", {"en", "de"}, W);
        // Views of one language that open later page from where they open: their frames
        // differ in the paged members alone, and still share the text.
        struct ViewOpening {
            std::optional<std::string> lang;
            int at_step;
        };
        const ViewOpening openings[] = {{std::nullopt, 0}, {std::nullopt, 7}, {"de", 0},
                                        {" DE ", 4},       {"fr", 0},         {"fr", 7}};
        std::vector<std::unique_ptr<OverlayViewState>> views;
        for (const auto& o : openings) views.push_back(std::make_unique<OverlayViewState>(cfg, o.lang));
        CaptionCondenseConfig condense;
        condense.enabled = true;
        condense.trigger_lag_seconds = 2.0;
        condense.min_input_words = 8;
        condense.cooldown_seconds = 0.5;
        std::size_t compared = 0;
        std::size_t condensed = 0;
        std::vector<std::weak_ptr<const OverlayFrameText>> earlier_texts;
        for (int i = 0; i <= c.steps; ++i) {
            const double t = i;
            if (i > 0) c.step(state, i, t);
            const auto published = std::make_shared<const PublishedSnapshot>(state.snapshot());
            std::vector<std::shared_ptr<const OverlayFrameText>> sent(views.size());
            std::vector<std::string> frames(views.size());
            for (std::size_t v = 0; v < views.size(); ++v) {
                if (i < openings[v].at_step) continue;
                OverlayViewState& view = *views[v];
                view.latest = snapshot_for_language(published, view.lang);
                const auto kind = i == openings[v].at_step ? OverlayFrameKind::first : OverlayFrameKind::paced;
                prepare_overlay_frame(view, view.latest, kind, t, W + t);
                if (c.condense) {
                    if (auto request = view.overlay.condense_request(condense, "en", t)) {
                        ASSERT_TRUE(view.overlay.apply_condensed(request->text, "Shortly said.", t));
                        ++condensed;
                        prepare_overlay_frame(view, view.latest, OverlayFrameKind::paced, t, W + t);
                    }
                }
                if (!view.pending_frame) continue;
                // Today's writer: the narrowed snapshot with the members as sent.
                PendingOverlayFrame expected = *view.pending_frame;
                expected.paging.last_update_time = W + t;
                CaptionSnapshot copy = published->snapshot().for_language(view.lang.value_or(""));
                expected.paging.fill(copy);
                const auto due = take_due_frame(view, t, W + t);
                ASSERT_TRUE(due);
                ASSERT_EQ(joined(*due), expected.source.frame_json(expected.paging)) << "step " << i << " view " << v;
                ASSERT_EQ(joined(*due), copy.to_json_text()) << "step " << i << " view " << v;
                sent[v] = due->shared;
                frames[v] = joined(*due);
                ++compared;
            }
            // Views that sent from this snapshot sent one text when they narrow it alike.
            for (std::size_t a = 0; a < views.size(); ++a) {
                for (std::size_t b = a + 1; b < views.size(); ++b) {
                    if (!sent[a] || !sent[b]) continue;
                    EXPECT_EQ(sent[a] == sent[b], views[a]->latest.line == views[b]->latest.line)
                        << "step " << i << " views " << a << ", " << b;
                    if (sent[a] == sent[b] && frames[a] != frames[b]) ++shared_by_different_frames;
                }
            }
            // The texts of the snapshot before went once every view had moved on.
            for (const auto& text : earlier_texts) EXPECT_TRUE(text.expired()) << "step " << i;
            earlier_texts.assign(sent.begin(), sent.end());
        }
        EXPECT_GE(compared, static_cast<std::size_t>(c.steps));
        EXPECT_EQ(condensed > 0, c.condense);
    }
    EXPECT_GT(shared_by_different_frames, 0u);
}

}  // namespace
}  // namespace halyard

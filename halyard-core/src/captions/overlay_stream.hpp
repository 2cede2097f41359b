#pragma once
// Paging of the overlay caption view for one connection: new final text is cut into short
// pages shown one after another for a time that grows with their word count, the live
// (tentative) text fills the gaps, and a backlog that falls too far behind the speaker is
// handed out for condensation and put back condensed.
//
// Two clocks, never mixed: `now_monotonic_s` (`now` where it is the only clock) is the
// caller's monotonic connection clock in seconds, on which every stored time and deadline
// is; `now_unix_s` is UNIX seconds, compared only with a snapshot's `last_update_time` and
// written into frames. The overloads without `now_unix_s` read the system clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "captions/caption_snapshot.hpp"
#include "captions/overlay_frame_text.hpp"
#include "captions/segment_list.hpp"
#include "config/config.hpp"

namespace halyard {

// Words joined by single spaces.
std::string normalize_whitespace(std::string_view text);
// `join_with_spacing` of the existing text and the trimmed addition.
std::string append_caption_text(std::string_view existing, std::string_view addition);

struct OverlayPage {
    std::string text;  // wrapped into lines joined by "\n"
    double duration_seconds = 0.0;
    bool condensed = false;
};

// The backlog text handed to a condensation service.
struct CondenseRequest {
    std::string text;
    std::string language;
    std::uint64_t target_words = 0;
    double backlog_seconds = 0.0;

    bool operator==(const CondenseRequest&) const = default;
};

// What an overlay connection has just shown.
struct DisplayedCaption {
    std::optional<std::int64_t> caption_backlog_ms;
    std::string language;
    std::string text;
    bool page_active = false;
    bool condensed = false;

    bool operator==(const DisplayedCaption&) const = default;
};

// A connection's first frame goes out at once, even when it shows what the last one
// showed; every later one is paced: at most `overlay_refresh_hz` a second.
enum class OverlayFrameKind { first, paced };

struct OverlayFrame {
    CaptionSnapshot snapshot;
    // When the display changes next without a new snapshot; none: not before the next one.
    std::optional<double> deadline;
};

// The members of a (narrowed) snapshot that paging reads; they point into a snapshot that
// the caller keeps alive for the call, so a frame costs no copy of the snapshot.
struct OverlayInput {
    const SegmentList* final_target_segments = nullptr;
    std::string_view final_target_en;
    std::string_view tentative_target_en;
    double last_update_time = 0.0;  // UNIX seconds

    static OverlayInput of(const CaptionSnapshot& snapshot);
};

// What an overlay frame shows beyond the snapshot it was made from: the members that
// paging fills in.
struct OverlayPaging {
    std::string display_text;
    std::uint64_t caption_backlog_pages = 0;
    std::optional<std::int64_t> caption_backlog_ms;
    double last_update_time = 0.0;  // UNIX seconds
    std::uint64_t clear_after_silence_ms = 0;
    // When the display changes next without a new snapshot, on the connection's monotonic
    // clock; none: not before the next one.
    std::optional<double> deadline;

    // Puts the paged members into a snapshot.
    void fill(CaptionSnapshot& snapshot) const;
    // The same members for the snapshot writer; they point into this record.
    PagedMembers members() const {
        return PagedMembers{display_text, caption_backlog_pages, caption_backlog_ms, last_update_time,
                            clear_after_silence_ms};
    }
};

class OverlayStream {
public:
    explicit OverlayStream(CaptionsConfig settings);

    void set_settings(CaptionsConfig settings) { settings_ = std::move(settings); }
    const CaptionsConfig& settings() const { return settings_; }

    // Takes in new final text, cuts and rotates pages, and returns the frame to show.
    OverlayFrame frame(CaptionSnapshot snapshot, double now_monotonic_s, double now_unix_s);
    OverlayFrame frame(CaptionSnapshot snapshot, double now_monotonic_s);
    // The same paging without the snapshot copy: only the paged members come back.
    OverlayPaging page(const OverlayInput& input, double now_monotonic_s, double now_unix_s);

    // The earliest connection time at which a frame of `kind` may go out.
    double next_frame_time(double now, OverlayFrameKind kind) const;

    // Stamps the frame about to be sent and records it as sent; none when it shows nothing.
    std::optional<DisplayedCaption> mark_sent(CaptionSnapshot& frame, double now_monotonic_s, double now_unix_s);
    std::optional<DisplayedCaption> mark_sent(CaptionSnapshot& frame, double now_monotonic_s);
    // The same for a frame kept as its paged members and its language.
    std::optional<DisplayedCaption> mark_sent(OverlayPaging& frame, std::string_view language,
                                              double now_monotonic_s, double now_unix_s);

    // A request when condensation is on, the cooldown has passed and the backlog is long
    // enough in time and words; producing one starts the cooldown.
    std::optional<CondenseRequest> condense_request(const CaptionCondenseConfig& condense, std::string_view language,
                                                    double now);
    // Puts the condensed text in place of the backlog's first words when the backlog still
    // starts with the request text and the condensed text is shorter.
    bool apply_condensed(std::string_view request_text, std::string_view condensed_text, double now);

    std::int64_t backlog_ms(double now) const;
    std::string backlog_text() const;
    void page_out(double now);
    double final_grace_seconds(std::string_view text) const;
    // The display when no page is showing, and when it changes by itself. A `first` frame
    // (the one that finds final text on a fresh stream) shows that text, which was never
    // paged; a `paced` one shows it only while there are no final segments to page.
    std::pair<std::string, std::optional<double>> live_text(const CaptionSnapshot& snapshot, OverlayFrameKind kind,
                                                            double now_monotonic_s, double now_unix_s);
    std::pair<std::string, std::optional<double>> live_text(const OverlayInput& input, OverlayFrameKind kind,
                                                            double now_monotonic_s, double now_unix_s);

    const std::optional<std::string>& last_sent_text() const { return last_sent_text_; }
    double last_sent_at() const { return last_sent_at_; }
    const std::string& pending_text() const { return pending_text_; }
    const std::deque<OverlayPage>& pages() const { return pages_; }
    bool page_showing() const { return current_page_.has_value(); }
    std::optional<OverlayPage> current_page() const {
        if (!current_page_) return std::nullopt;
        return current_page_->page;
    }
    bool primed() const { return primed_; }

private:
    struct ShownPage {
        OverlayPage page;
        double shown_at = 0.0;
    };
    // A segment taken in, kept as a digest of its four key values rather than a copy, so
    // a connection holds a few bytes per segment of a long session.
    using SegmentKey = std::array<unsigned char, 16>;
    struct SegmentKeyHash {
        std::size_t operator()(const SegmentKey& k) const;
    };
    static SegmentKey key_of(const CaptionSegment& segment);

    // What taking in does with a segment not seen before: add it to the pending text, or
    // only mark it seen (text that existed before the connection opened is never paged).
    enum class Unseen { page, mark_seen };
    // Marks the segments from `from` on as seen, doing `unseen` with each one not seen
    // before.
    void take_in(const SegmentList& finals, std::size_t from, Unseen unseen, double now);
    // Where the walk over `finals` has to start: past the prefix the last snapshot had
    // when this one still starts with it (final segments only grow at their end until
    // the captions are cleared), else at the beginning.
    std::size_t unseen_from(const SegmentList& finals) const;
    std::optional<double> pending_grace_end() const;
    void reset_paging();

    CaptionsConfig settings_;
    bool primed_ = false;
    std::unordered_set<SegmentKey, SegmentKeyHash> seen_segments_;
    // The final segments of the last snapshot taken in: how many, and copies of its first
    // and last (none or two), to recognise the next snapshot's unchanged prefix.
    std::size_t walked_count_ = 0;
    std::vector<CaptionSegment> walked_ends_;
    std::string pending_text_;
    std::optional<double> pending_since_;
    bool pending_condensed_ = false;
    std::deque<OverlayPage> pages_;
    std::optional<ShownPage> current_page_;
    std::optional<std::pair<std::string, std::string>> tentative_key_;
    std::optional<double> tentative_since_;
    std::optional<std::string> last_sent_text_;
    double last_sent_at_ = 0.0;
    std::optional<double> last_condense_at_;
};

}  // namespace halyard

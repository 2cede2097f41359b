#pragma once
// The state of one overlay connection of the caption socket and the steps that turn the
// session's published snapshots into paced overlay frames: at most `overlay_refresh_hz`
// frames a second, only the newest of the frames prepared within one period, none whose
// display text equals the last one sent, and the view's own deadline (a page that runs
// out without a new snapshot). Times are seconds on the connection's monotonic clock,
// handed in by the caller, so the pacing runs on a scripted clock in tests; frames are
// stamped with UNIX seconds (`now_unix_s`, read from the system clock where not given).
//
// The state is compact: a connection keeps the published snapshot it works from by
// reference (shared with every other connection), never a copy of it; a frame is kept as
// its paged members until it is sent, and is then the text that the snapshot's frames of
// its language share (written once, by the first connection of that language to send
// one) with the connection's own members written in their places.
//
// Threading: one connection's task owns its state; nothing here is shared except the
// immutable published snapshots.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "captions/overlay_stream.hpp"
#include "runtime/published_snapshot.hpp"

namespace halyard {

// A published snapshot as one overlay connection sees it: the primary language, or one
// of the snapshot's own translation lines standing for it (as `for_language` would make
// it, without the copy).
struct NarrowedSnapshot {
    SnapshotPtr published;
    const CaptionLine* line = nullptr;  // inside *published; none: the primary language
    // The text shared by this snapshot's frames of the language, once taken: held here,
    // so that it lasts while the snapshot is the connection's newest.
    std::shared_ptr<const OverlayFrameText> shared_text;

    const CaptionSnapshot& snapshot() const { return published->snapshot(); }
    OverlayInput input() const;
    // The frame's `target_language`.
    std::string_view language() const;
    // `shared_text`, taken from the published snapshot on first use.
    const std::shared_ptr<const OverlayFrameText>& frame_text();
    // The JSON text of the frame made of this snapshot and the paged members, written on
    // its own.
    std::string frame_json(const OverlayPaging& paging) const;
};

// With a language, the snapshot narrowed to it (matched after trimming, ASCII case
// ignored; unchanged when blank, already primary or not translated); without one, the
// snapshot unchanged.
NarrowedSnapshot snapshot_for_language(SnapshotPtr snapshot, const std::optional<std::string>& lang);

// A frame waiting for its send time.
struct PendingOverlayFrame {
    NarrowedSnapshot source;
    OverlayPaging paging;
};

// A frame that is due: the shared text and the connection's own members, which together
// are its text, and the caption it shows (none when blank).
struct DueOverlayFrame {
    std::shared_ptr<const OverlayFrameText> shared;
    PagedMembersText own;
    std::optional<DisplayedCaption> displayed;

    // The frame's text, in pieces that point into `shared` and `own`.
    FramePieces pieces() const { return frame_pieces(*shared, own); }
};

struct OverlayViewState {
    explicit OverlayViewState(CaptionsConfig captions, std::optional<std::string> lang_in = std::nullopt)
        : lang(std::move(lang_in)), overlay(std::move(captions)) {}

    std::optional<std::string> lang;
    OverlayStream overlay;
    NarrowedSnapshot latest;
    std::optional<PendingOverlayFrame> pending_frame;
    std::optional<double> pending_deadline;
    std::optional<double> view_deadline;
    bool condense_in_flight = false;
};

// Pages `snapshot` and schedules the frame: a paced frame is dropped when its display text
// equals the last one sent (a waiting frame with it), else waits until the next allowed
// send time; the first goes out at once. It replaces a frame that was waiting. The view's
// own deadline follows the stream's.
void prepare_overlay_frame(OverlayViewState& view, const NarrowedSnapshot& snapshot, OverlayFrameKind kind,
                           double now_monotonic_s, double now_unix_s);
void prepare_overlay_frame(OverlayViewState& view, const NarrowedSnapshot& snapshot, OverlayFrameKind kind,
                           double now_monotonic_s);

// The earlier of the two deadlines, if any.
std::optional<double> earliest_overlay_deadline(std::optional<double> pending_deadline,
                                                std::optional<double> view_deadline);
// How long to wait for the earlier of the two deadlines (zero when past); an hour when
// neither is set (the timer is then not waited for at all).
std::chrono::nanoseconds next_overlay_wait(double now, std::optional<double> pending_deadline,
                                           std::optional<double> view_deadline);

// The waiting frame, when its send time has come: stamped and recorded as sent.
std::optional<DueOverlayFrame> take_due_frame(OverlayViewState& view, double now_monotonic_s, double now_unix_s);
std::optional<DueOverlayFrame> take_due_frame(OverlayViewState& view, double now_monotonic_s);

}  // namespace halyard

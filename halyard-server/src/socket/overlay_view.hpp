#pragma once
// The state of one overlay connection of the caption socket and the steps that turn the
// session's published snapshots into paced overlay frames: at most `overlay_refresh_hz`
// frames a second, only the newest of the frames prepared within one period, none whose
// display text equals the last one sent, and the view's own deadline (a page that runs
// out without a new snapshot). Times are seconds on the connection's monotonic clock,
// handed in by the caller, so the pacing runs on a scripted clock in tests.
//
// The state is compact: a connection keeps the published snapshot it works from by
// reference (shared with every other connection), never a copy of it; a frame is kept as
// its paged members and written out from the shared snapshot only when it is sent.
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

    const CaptionSnapshot& snapshot() const { return published->snapshot(); }
    OverlayInput input() const;
    // The frame's `target_language`.
    std::string_view language() const;
    // The JSON text of the frame made of this snapshot and the paged members, in a text
    // of at least `expected_bytes` capacity (a frame of a long session is megabytes:
    // growing the text as it is written would copy it over and over).
    std::string frame_json(const OverlayPaging& paging, std::size_t expected_bytes = 0) const;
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

// A frame that is due: its text and the caption it shows (none when blank).
struct DueOverlayFrame {
    std::string json;
    std::optional<DisplayedCaption> displayed;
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
    // The size of the last frame sent, as the room to make for the next one.
    std::size_t last_frame_bytes = 0;
};

// Pages `snapshot` and schedules the frame: dropped when not forced and its display text
// equals the last one sent (a waiting frame with it), else waiting until the next allowed
// send time (at once when forced), replacing a frame that was waiting. The view's own
// deadline follows the stream's.
void prepare_overlay_frame(OverlayViewState& view, const NarrowedSnapshot& snapshot, bool force, double now,
                           double wall_now);
void prepare_overlay_frame(OverlayViewState& view, const NarrowedSnapshot& snapshot, bool force, double now);

// How long to wait for the earlier of the two deadlines (zero when past); an hour when
// neither is set (the timer is then not waited for at all).
std::chrono::nanoseconds next_overlay_wait(double now, std::optional<double> pending_deadline,
                                           std::optional<double> view_deadline);

// The waiting frame, when its send time has come: stamped and recorded as sent.
std::optional<DueOverlayFrame> take_due_frame(OverlayViewState& view, double now, double wall_now);
std::optional<DueOverlayFrame> take_due_frame(OverlayViewState& view, double now);

}  // namespace halyard

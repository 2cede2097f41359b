/*
 * Narrows a published snapshot to one language, pages it into a waiting frame and hands that frame
 * over once its send time has come. Control passes from snapshot_for_language to
 * prepare_overlay_frame, then to next_overlay_wait for the sleep and take_due_frame for the send,
 * with OverlayViewState holding what lasts between the steps. Preparing compares against the text
 * that mark_sent recorded, so frames have to leave through take_due_frame.
 */
#include "socket/overlay_view.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.hpp"

namespace halyard {

namespace {

double wall_clock_now() { return std::fmax(unix_now_seconds(), 0.0); }

// Lines are compared by address, which is enough because both must point into the same published
// snapshot.
bool same_source(const NarrowedSnapshot& a, const NarrowedSnapshot& b) {
    return a.published == b.published && a.line == b.line;
}

}  // namespace

OverlayInput NarrowedSnapshot::input() const {
    // The input points at the segments instead of copying them, so it must not outlive
    // `published`.
    if (!line) return OverlayInput::of(snapshot());
    return OverlayInput{&line->final_segments, line->final_text, line->tentative_text, snapshot().last_update_time};
}

std::string_view NarrowedSnapshot::language() const {
    return line ? std::string_view(line->language) : std::string_view(snapshot().target_language);
}

const std::shared_ptr<const OverlayFrameText>& NarrowedSnapshot::frame_text() {
    if (!shared_text) shared_text = published->overlay_frame_text(line);
    return shared_text;
}

std::string NarrowedSnapshot::frame_json(const OverlayPaging& paging) const {
    std::string out;
    snapshot().write_json(out, line, paging.members());
    return out;
}

NarrowedSnapshot snapshot_for_language(SnapshotPtr snapshot, const std::optional<std::string>& lang) {
    NarrowedSnapshot out{std::move(snapshot), nullptr};
    // A null snapshot has to leave here, since snapshot() dereferences `published`.
    if (!lang || !out.published) return out;
    const CaptionSnapshot& s = out.snapshot();
    const std::string_view wanted = trim(*lang);
    if (wanted.empty() || ascii_iequals(wanted, s.target_language)) return out;
    for (const auto& [code, line] : s.translations) {
        if (!ascii_iequals(code, wanted)) continue;
        // The address stays valid after the return because `out.published` keeps the owning
        // snapshot alive.
        out.line = &line;
        break;
    }
    return out;
}

void prepare_overlay_frame(OverlayViewState& view, const NarrowedSnapshot& snapshot, OverlayFrameKind kind,
                           double now_monotonic_s) {
    prepare_overlay_frame(view, snapshot, kind, now_monotonic_s, wall_clock_now());
}

void prepare_overlay_frame(OverlayViewState& view, const NarrowedSnapshot& snapshot, OverlayFrameKind kind,
                           double now_monotonic_s, double now_unix_s) {
    OverlayPaging paging = view.overlay.page(snapshot.input(), now_monotonic_s, now_unix_s);
    // Set before the early return below, so a dropped frame still leaves the view a time to wake
    // when its page runs out.
    view.view_deadline = paging.deadline;
    const auto& last = view.overlay.last_sent_text();
    if (kind == OverlayFrameKind::paced && last && paging.display_text == *last) {
        view.pending_frame.reset();
        view.pending_deadline.reset();
        return;
    }
    // At 4 frames a second, with the last one sent at 5.0, a paced frame prepared at 5.01 is
    // scheduled for 5.25.
    view.pending_deadline = view.overlay.next_frame_time(now_monotonic_s, kind);
    view.pending_frame = PendingOverlayFrame{snapshot, std::move(paging)};
}

std::optional<double> earliest_overlay_deadline(std::optional<double> pending_deadline,
                                                std::optional<double> view_deadline) {
    if (view_deadline && (!pending_deadline || *view_deadline < *pending_deadline)) return view_deadline;
    return pending_deadline;
}

std::chrono::nanoseconds next_overlay_wait(double now, std::optional<double> pending_deadline,
                                           std::optional<double> view_deadline) {
    const std::optional<double> earliest = earliest_overlay_deadline(pending_deadline, view_deadline);
    if (!earliest) return std::chrono::seconds(3600);
    // A deadline that is not a number waits nothing rather than forever.
    const double wait = std::isnan(*earliest - now) ? 0.0 : std::max(*earliest - now, 0.0);
    // Capping at 3600 before scaling keeps even an infinite deadline within the integer's range; a
    // deadline of 6.25 at time 5.0 gives 1,250,000,000 ns.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(wait, 3600.0) * 1e9));
}

std::optional<DueOverlayFrame> take_due_frame(OverlayViewState& view, double now_monotonic_s) {
    return take_due_frame(view, now_monotonic_s, wall_clock_now());
}

std::optional<DueOverlayFrame> take_due_frame(OverlayViewState& view, double now_monotonic_s, double now_unix_s) {
    if (!view.pending_deadline || now_monotonic_s < *view.pending_deadline) return std::nullopt;
    view.pending_deadline.reset();
    if (!view.pending_frame) return std::nullopt;
    PendingOverlayFrame frame = std::move(*view.pending_frame);
    // A moved-from optional still holds a value, so it is emptied explicitly.
    view.pending_frame.reset();
    // Must come before the paged members are written out below, because the frame carries its send
    // time, not the time it was prepared.
    std::optional<DisplayedCaption> displayed =
        view.overlay.mark_sent(frame.paging, frame.source.language(), now_monotonic_s, now_unix_s);
    // A frame is prepared from the newest snapshot, which then keeps the shared text.
    NarrowedSnapshot& source = same_source(frame.source, view.latest) ? view.latest : frame.source;
    return DueOverlayFrame{source.frame_text(), PagedMembersText(frame.paging.members()), std::move(displayed)};
}

}  // namespace halyard

#pragma once
// A published caption snapshot, shared by every consumer (caption sockets, relay, log);
// its JSON text is written at most once, by whichever thread asks first, and so is the
// text that the overlay frames of each of its languages share.
//
// Threading: immutable once made; every method may be called from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "captions/captions.hpp"

namespace halyard {

class PublishedSnapshot {
public:
    explicit PublishedSnapshot(CaptionSnapshot snapshot);
    const CaptionSnapshot& snapshot() const { return snapshot_; }
    const std::string& json() const {
        std::call_once(once_, [this] { json_ = snapshot_.to_json_text(); });
        return json_;
    }

    // The text shared by the overlay frames of this snapshot with `primary` (one of its
    // own translation lines, or none for its primary language) standing for the primary
    // language, written by the first that asks while nobody holds it. The snapshot itself
    // does not hold it: the broadcast keeps hundreds of snapshots, of which the overlay
    // views only frame the newest, so the text goes as soon as the last view that took
    // it has moved on to the next snapshot.
    std::shared_ptr<const OverlayFrameText> overlay_frame_text(const CaptionLine* primary) const;

private:
    struct FrameTextSlot {
        std::mutex mutex;
        std::weak_ptr<const OverlayFrameText> text;
    };

    CaptionSnapshot snapshot_;
    mutable std::once_flag once_;
    mutable std::string json_;
    // One for the primary language, then one per translation line in order.
    std::unique_ptr<FrameTextSlot[]> frame_texts_;
};
using SnapshotPtr = std::shared_ptr<const PublishedSnapshot>;

}  // namespace halyard

#include "runtime/published_snapshot.hpp"

namespace halyard {

PublishedSnapshot::PublishedSnapshot(CaptionSnapshot snapshot)
    : snapshot_(std::move(snapshot)), frame_texts_(new FrameTextSlot[snapshot_.translations.size() + 1]) {}

std::shared_ptr<const OverlayFrameText> PublishedSnapshot::overlay_frame_text(const CaptionLine* primary) const {
    std::size_t slot = 0;
    if (primary) {
        slot = 1;
        for (const auto& [code, line] : snapshot_.translations) {
            if (&line == primary) break;
            ++slot;
        }
        // Not a line of this snapshot: written for the caller alone.
        if (slot > snapshot_.translations.size())
            return std::make_shared<const OverlayFrameText>(snapshot_.overlay_frame_text(primary));
    }
    FrameTextSlot& cached = frame_texts_[slot];
    // Held while the text is written, so that the views of one language that ask at the
    // same moment wait for the one text rather than each write their own.
    std::lock_guard lock(cached.mutex);
    if (auto text = cached.text.lock()) return text;
    auto text = std::make_shared<const OverlayFrameText>(snapshot_.overlay_frame_text(primary));
    cached.text = text;
    return text;
}

}  // namespace halyard

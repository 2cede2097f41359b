#pragma once
// The pieces an overlay frame's JSON text is made of: the text that every frame made from
// one snapshot shares, written once per snapshot and language, and the values of a frame's
// own paged members, written once per frame. Plain values; a frame's pieces point into the
// two records it is made from, which the caller keeps alive while it sends them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyard {

// The members of a snapshot that an overlay frame fills in (see OverlayStream).
struct PagedMembers {
    std::string_view display_text;
    std::uint64_t caption_backlog_pages = 0;
    std::optional<std::int64_t> caption_backlog_ms;
    double last_update_time = 0.0;
    std::uint64_t clear_after_silence_ms = 0;
};

// The text that every overlay frame made from one snapshot, with one language as primary,
// shares: the frame's JSON text without the values of its paged members, and the places
// where those go. A frame is this text with its own values written in (`frame_pieces`), so
// a snapshot is written once for all the frames of a language.
struct OverlayFrameText {
    // The paged members in the order in which they stand in a frame.
    enum Member : std::size_t { display_text, last_update_time, caption_backlog_pages, caption_backlog_ms,
                                clear_after_silence_ms, member_count };
    std::string text;
    std::array<std::size_t, member_count> slots{};  // where each member's value goes, ascending
};

// The JSON value of one paged member, as the snapshot writer writes it.
void write_paged_member(std::string& out, OverlayFrameText::Member member, const PagedMembers& paged);

// The values of one frame's paged members as a frame holds them, back to back in the order
// of `OverlayFrameText::Member`.
struct PagedMembersText {
    explicit PagedMembersText(const PagedMembers& paged);

    std::string text;
    std::array<std::size_t, OverlayFrameText::member_count> ends{};
};

// A frame's text in order: the shared text up to the first slot, the first value, the
// shared text up to the next slot, and so on; the pieces point into both arguments.
using FramePieces = std::array<std::string_view, 2 * OverlayFrameText::member_count + 1>;
FramePieces frame_pieces(const OverlayFrameText& shared, const PagedMembersText& own);

}  // namespace halyard

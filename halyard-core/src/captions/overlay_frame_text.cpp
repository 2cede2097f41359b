/*
 * Writes the paged members' JSON values into one string with their end offsets, then cuts the
 * shared frame text at its slots and interleaves the two. Both loops follow the enum's numeric
 * order, so the slots must be in that order too.
 */
#include "captions/overlay_frame_text.hpp"

#include "base/json_text.hpp"

namespace halyard {

using Member = OverlayFrameText::Member;

void write_paged_member(std::string& out, Member member, const PagedMembers& paged) {
    switch (member) {
        case Member::display_text: write_json_string(out, paged.display_text); break;
        case Member::last_update_time: write_json_double(out, paged.last_update_time); break;
        case Member::caption_backlog_pages: write_json_uint(out, paged.caption_backlog_pages); break;
        case Member::caption_backlog_ms:
            // An empty value here would leave a gap in the JSON.
            if (paged.caption_backlog_ms) write_json_int(out, *paged.caption_backlog_ms);
            else out += "null";
            break;
        case Member::clear_after_silence_ms: write_json_uint(out, paged.clear_after_silence_ms); break;
        case Member::member_count: break;
    }
}

PagedMembersText::PagedMembersText(const PagedMembers& paged) {
    for (std::size_t m = 0; m < OverlayFrameText::member_count; ++m) {
        write_paged_member(text, static_cast<Member>(m), paged);
        // Ends are cumulative: values of 4 and 3 bytes give 4 and 7.
        ends[m] = text.size();
    }
}

FramePieces frame_pieces(const OverlayFrameText& shared, const PagedMembersText& own) {
    const std::string_view text = shared.text;
    const std::string_view values = own.text;
    FramePieces pieces;
    std::size_t from = 0;
    std::size_t value_from = 0;
    for (std::size_t m = 0; m < OverlayFrameText::member_count; ++m) {
        // With slots 10 and 25, pieces 0 and 2 take shared bytes 0-9 and 10-24. A decreasing slot
        // would wrap the length.
        pieces[2 * m] = text.substr(from, shared.slots[m] - from);
        pieces[2 * m + 1] = values.substr(value_from, own.ends[m] - value_from);
        from = shared.slots[m];
        value_from = own.ends[m];
    }
    pieces.back() = text.substr(from);
    return pieces;
}

}  // namespace halyard

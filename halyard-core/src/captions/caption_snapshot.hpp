#pragma once
// The snapshot that every caption consumer receives (`CaptionSnapshot`): the serialisable
// picture of the caption state, one line per target language, and its JSON text. A plain
// value: it owns everything it holds, and copies may be read on any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captions/overlay_frame_text.hpp"
#include "captions/segment_list.hpp"

namespace halyard {

struct SegmentTimestamp {
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> end_time;

    bool operator==(const SegmentTimestamp&) const = default;
};

// Start and end times of the last `count` segments, oldest first.
std::vector<SegmentTimestamp> collect_recent_segments(const std::vector<CaptionSegment>& segments,
                                                      std::size_t count = 10);
std::vector<SegmentTimestamp> collect_recent_segments(const SegmentList& segments, std::size_t count = 10);

// The captions of one target language inside a snapshot.
struct CaptionLine {
    std::string language;
    std::string final_text;
    std::string tentative_text;
    std::string display_text;
    SegmentList final_segments;
    std::vector<SegmentTimestamp> segment_timestamps;
    // `final_text` as the caption state wrote it (see CaptionState).
    JsonTextCache final_text_json;

    bool operator==(const CaptionLine&) const = default;
};

// Ordered by the byte order of the language codes.
using CaptionTranslations = std::map<std::string, CaptionLine, std::less<>>;

// Overlay frames are snapshots with the paged display text and backlog filled in.
// Several names end in "_pl"/"_en" for the consumers' sake only: they hold the source and
// the primary target text whatever the languages are.
struct CaptionSnapshot {
    std::string final_source_pl;
    std::string tentative_source_pl;
    std::string final_target_en;
    std::string tentative_target_en;
    std::string display_text;
    SegmentList final_target_segments;
    CaptionTranslations translations;
    std::vector<std::string> target_languages;
    std::string mode;
    std::string public_status;
    std::string operator_status;
    float mic_level = 0.0f;
    std::optional<std::int64_t> latency_ms;
    double last_update_time = 0.0;
    std::vector<SegmentTimestamp> segment_timestamps;
    std::uint64_t caption_backlog_pages = 0;
    std::optional<std::int64_t> caption_backlog_ms;
    std::uint64_t clear_after_silence_ms = 0;
    std::vector<std::string> errors;
    std::string source_language;
    std::string target_language;
    // `final_source_pl` and `final_target_en` as the caption state wrote them; the writer
    // uses them only while they match those members.
    JsonTextCache final_source_json;
    JsonTextCache final_target_json;

    bool operator==(const CaptionSnapshot&) const = default;

    // The primary language's line fills the top-level members that hold the primary target
    // text (`final_target_en`, `tentative_target_en`, `display_text`,
    // `final_target_segments`, `segment_timestamps` and the written form of the first);
    // `target_language` is left to the caller, which knows which language is primary.
    void take_primary_line(const CaptionLine& line);

    // The same picture with another language as primary, matched after trimming and
    // ignoring ASCII case; unchanged when the language is blank, already primary or has
    // no line.
    CaptionSnapshot for_language(std::string_view language) const;

    // The JSON text every consumer receives: 21 members in field order (the snapshot of a
    // long session is large and is written once per published change).
    std::string to_json_text() const;
    void write_json(std::string& out) const;
    // The JSON text of an overlay frame made from this snapshot, written without copying
    // it: `primary` (one of its own translation lines, or none) stands for the primary
    // language as in `for_language`, and the paged members replace this snapshot's.
    void write_json(std::string& out, const CaptionLine* primary, const PagedMembers& paged) const;
    // The text those frames share, whatever their paged members.
    OverlayFrameText overlay_frame_text(const CaptionLine* primary) const;
};

}  // namespace halyard

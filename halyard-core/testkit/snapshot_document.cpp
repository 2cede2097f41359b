/*
 * Turns a caption snapshot into a JSON object by copying its fields under keys written out by
 * hand. snapshot_document() fills the top level and leaves the nested parts to the helpers: a
 * translation goes through line_json(), which uses the same segment and timestamp helpers as the
 * top level. A missing optional keeps its key, with the value null.
 */
#include "testkit/snapshot_document.hpp"

#include <optional>
#include <string>
#include <vector>

namespace halyard {

namespace {

// The explicit null lets a reader tell a missing number from 0.
Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
// An empty string stays "" and only a missing one becomes null.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json segment_json(const CaptionSegment& s) {
    Json j = Json::object();
    j["text"] = s.text;
    j["language"] = optional_json(s.language);
    j["start_time"] = optional_json(s.start_time);
    j["end_time"] = optional_json(s.end_time);
    return j;
}

// With a start of 1200 and no end this gives {"start_time":1200,"end_time":null}.
Json timestamp_json(const SegmentTimestamp& t) {
    Json j = Json::object();
    j["start_time"] = optional_json(t.start_time);
    j["end_time"] = optional_json(t.end_time);
    return j;
}

Json segments_json(const SegmentList& segments) {
    // An array from the start, so that an empty list comes out as [].
    Json a = Json::array();
    for (const auto& s : segments) a.push_back(segment_json(s));
    return a;
}

Json timestamps_json(const std::vector<SegmentTimestamp>& stamps) {
    Json a = Json::array();
    for (const auto& t : stamps) a.push_back(timestamp_json(t));
    return a;
}

Json line_json(const CaptionLine& line) {
    Json j = Json::object();
    j["language"] = line.language;
    j["final_text"] = line.final_text;
    j["tentative_text"] = line.tentative_text;
    j["display_text"] = line.display_text;
    j["final_segments"] = segments_json(line.final_segments);
    j["segment_timestamps"] = timestamps_json(line.segment_timestamps);
    return j;
}

}  // namespace

Json snapshot_document(const CaptionSnapshot& s) {
    Json j = Json::object();
    j["final_source_pl"] = s.final_source_pl;
    j["tentative_source_pl"] = s.tentative_source_pl;
    j["final_target_en"] = s.final_target_en;
    j["tentative_target_en"] = s.tentative_target_en;
    j["display_text"] = s.display_text;
    j["final_target_segments"] = segments_json(s.final_target_segments);
    // An object from the start, so that no translations gives {}; otherwise each code becomes a
    // key whose value is that line's own object.
    Json tr = Json::object();
    for (const auto& [code, line] : s.translations) tr[code] = line_json(line);
    j["translations"] = std::move(tr);
    j["target_languages"] = s.target_languages;
    j["mode"] = s.mode;
    j["public_status"] = s.public_status;
    j["operator_status"] = s.operator_status;
    j["mic_level"] = json_f32(s.mic_level);
    j["latency_ms"] = optional_json(s.latency_ms);
    j["last_update_time"] = s.last_update_time;
    j["segment_timestamps"] = timestamps_json(s.segment_timestamps);
    j["caption_backlog_pages"] = s.caption_backlog_pages;
    j["caption_backlog_ms"] = optional_json(s.caption_backlog_ms);
    j["clear_after_silence_ms"] = s.clear_after_silence_ms;
    j["errors"] = s.errors;
    j["source_language"] = s.source_language;
    j["target_language"] = s.target_language;
    return j;
}

}  // namespace halyard

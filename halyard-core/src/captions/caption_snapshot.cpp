/*
 * Writes a caption snapshot as JSON text and changes which translation line stands as the primary
 * one. The snapshot's write methods all end in one writer, which takes the primary text either
 * from the snapshot's top-level members or straight from a given line, so a frame in another
 * language needs no copied snapshot. The same writer can leave the paged values out and note their
 * offsets instead. Two tuples of references pair the top-level members with those of a line, and
 * both the writer and the copying of a primary line rely on that pairing.
 */
#include "captions/caption_snapshot.hpp"

#include <tuple>

#include "base/json_text.hpp"
#include "base/json_util.hpp"
#include "base/text.hpp"

namespace halyard {

namespace {

// The rule that the primary language's line fills a snapshot's top-level members: those
// members, and the line's members that fill them, in the same order.
template <class Snapshot>
auto primary_members(Snapshot& s) {
    // The tuple holds references, so with a non-const snapshot it can be assigned through. Three
    // of the entries are plain strings: swapping them here but not in `line_members` would still
    // compile and put text under the wrong key.
    return std::tie(s.final_target_en, s.final_target_json, s.tentative_target_en, s.display_text,
                    s.final_target_segments, s.segment_timestamps);
}

auto line_members(const CaptionLine& line) {
    return std::tie(line.final_text, line.final_text_json, line.tentative_text, line.display_text,
                    line.final_segments, line.segment_timestamps);
}

template <class Segments>
std::vector<SegmentTimestamp> recent_times(const Segments& segments, std::size_t count) {
    // Compared before subtracting because the sizes are unsigned: 3 segments with a count of 10
    // start at 0, where 3 - 10 would wrap. With 11 segments and a count of 10 the copy starts at
    // index 1.
    const std::size_t from = segments.size() > count ? segments.size() - count : 0;
    std::vector<SegmentTimestamp> out;
    out.reserve(segments.size() - from);
    for (std::size_t i = from; i < segments.size(); ++i)
        out.push_back(SegmentTimestamp{segments[i].start_time, segments[i].end_time});
    return out;
}

// ---- Direct JSON text writer (base/json_text.hpp): the same text as dump_json. ----

inline void write_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
    // A missing time is written as null, so its key stays in the object.
    if (v) write_json_int(out, *v);
    else out += "null";
}

void write_timestamps(std::string& out, const std::vector<SegmentTimestamp>& stamps) {
    out += '[';
    bool first = true;
    for (const auto& t : stamps) {
        if (!first) out += ',';
        first = false;
        out += "{\"start_time\":";
        write_optional_int(out, t.start_time);
        out += ",\"end_time\":";
        write_optional_int(out, t.end_time);
        out += '}';
    }
    out += ']';
}

void write_strings(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    bool first = true;
    for (const auto& s : items) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, s);
    }
    out += ']';
}

void write_line(std::string& out, const CaptionLine& line) {
    out += "{\"language\":";
    write_json_string(out, line.language);
    out += ",\"final_text\":";
    line.final_text_json.write(out, line.final_text);
    out += ",\"tentative_text\":";
    write_json_string(out, line.tentative_text);
    out += ",\"display_text\":";
    write_json_string(out, line.display_text);
    out += ",\"final_segments\":";
    line.final_segments.write_json(out);
    out += ",\"segment_timestamps\":";
    write_timestamps(out, line.segment_timestamps);
    out += '}';
}

std::size_t size_hint(const CaptionSnapshot& s) {
    // An estimate for the reservation, not a limit: the mode, status and `target_languages`
    // strings are not counted, and the output string still grows when the guess is low.
    std::size_t n = 640 + s.final_source_pl.size() + s.tentative_source_pl.size() + s.final_target_en.size() +
                    s.tentative_target_en.size() + s.display_text.size() + s.final_target_segments.json_size();
    for (const auto& [code, line] : s.translations)
        n += 160 + code.size() + line.final_text.size() + line.tentative_text.size() + line.display_text.size() +
             line.final_segments.json_size() + 40 * line.segment_timestamps.size();
    for (const auto& e : s.errors) n += e.size() + 4;
    return n + n / 16;
}

using Member = OverlayFrameText::Member;

// Every snapshot writer: a primary line and paged members replace the snapshot's own. With
// `shared`, the paged members' values are left out and their places noted in it.
void write_json_with(const CaptionSnapshot& s, std::string& out, const CaptionLine* primary,
                     const PagedMembers* paged, OverlayFrameText* shared = nullptr) {
    // Both branches yield the same tuple of const references, so choosing a line copies no text.
    // The names are bound by position and must follow the order of the tuples.
    const auto [final_text, final_text_json, tentative_text, display_text, final_segments, segment_timestamps] =
        primary ? line_members(*primary) : primary_members(s);
    // Built from the `display_text` chosen above, so a given primary line shows its own display
    // text when no paged members are passed.
    const PagedMembers own{display_text, s.caption_backlog_pages, s.caption_backlog_ms, s.last_update_time,
                           s.clear_after_silence_ms};
    const PagedMembers& members = paged ? *paged : own;
    // In shared mode nothing follows the key, so the text reads `"display_text":,` and is not
    // valid JSON until a value is put in at the noted offset. Offsets count from the start of
    // `out`, which therefore has to begin empty in that mode.
    const auto member = [&](Member m) {
        if (shared) shared->slots[m] = out.size();
        else write_paged_member(out, m, members);
    };
    out.reserve(out.size() + size_hint(s));
    out += "{\"final_source_pl\":";
    s.final_source_json.write(out, s.final_source_pl);
    out += ",\"tentative_source_pl\":";
    write_json_string(out, s.tentative_source_pl);
    out += ",\"final_target_en\":";
    final_text_json.write(out, final_text);
    out += ",\"tentative_target_en\":";
    write_json_string(out, tentative_text);
    out += ",\"display_text\":";
    member(Member::display_text);
    out += ",\"final_target_segments\":";
    final_segments.write_json(out);
    out += ",\"translations\":{";
    bool first = true;
    // The primary line is written here as well, so its text appears twice in the output.
    for (const auto& [code, line] : s.translations) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, code);
        out += ':';
        write_line(out, line);
    }
    out += "},\"target_languages\":";
    write_strings(out, s.target_languages);
    out += ",\"mode\":";
    write_json_string(out, s.mode);
    out += ",\"public_status\":";
    write_json_string(out, s.public_status);
    out += ",\"operator_status\":";
    write_json_string(out, s.operator_status);
    out += ",\"mic_level\":";
    // The level is a float: `json_f32` lets 0.1f come out as 0.1 rather than with the extra digits
    // of its widened double.
    write_json_double(out, json_f32(s.mic_level));
    out += ",\"latency_ms\":";
    write_optional_int(out, s.latency_ms);
    out += ",\"last_update_time\":";
    member(Member::last_update_time);
    out += ",\"segment_timestamps\":";
    write_timestamps(out, segment_timestamps);
    out += ",\"caption_backlog_pages\":";
    member(Member::caption_backlog_pages);
    out += ",\"caption_backlog_ms\":";
    member(Member::caption_backlog_ms);
    out += ",\"clear_after_silence_ms\":";
    member(Member::clear_after_silence_ms);
    out += ",\"errors\":";
    write_strings(out, s.errors);
    out += ",\"source_language\":";
    write_json_string(out, s.source_language);
    out += ",\"target_language\":";
    write_json_string(out, primary ? primary->language : s.target_language);
    out += '}';
}

}  // namespace

std::vector<SegmentTimestamp> collect_recent_segments(const std::vector<CaptionSegment>& segments,
                                                      std::size_t count) {
    return recent_times(segments, count);
}

std::vector<SegmentTimestamp> collect_recent_segments(const SegmentList& segments, std::size_t count) {
    return recent_times(segments, count);
}

// Copies entry by entry through the references. `line` may belong to this snapshot's own
// `translations`, since that map is not among the members assigned.
void CaptionSnapshot::take_primary_line(const CaptionLine& line) { primary_members(*this) = line_members(line); }

CaptionSnapshot CaptionSnapshot::for_language(std::string_view language) const {
    const std::string_view wanted = trim(language);
    // The primary is tested before the search because keys may differ only in case: with "en-GB"
    // primary and a key "EN-GB" also present, the loop would stop at "EN-GB", which sorts first.
    if (wanted.empty() || ascii_iequals(wanted, target_language)) return *this;
    for (const auto& [code, line] : translations) {
        // The map compares bytes, so ignoring case takes a walk over the keys; the first match in
        // byte order wins.
        if (!ascii_iequals(code, wanted)) continue;
        CaptionSnapshot out = *this;
        // Takes the key's spelling, not the caller's: " EN-gb " gives "en-GB".
        out.target_language = code;
        out.take_primary_line(line);
        return out;
    }
    return *this;
}

void CaptionSnapshot::write_json(std::string& out) const { write_json_with(*this, out, nullptr, nullptr); }

void CaptionSnapshot::write_json(std::string& out, const CaptionLine* primary, const PagedMembers& paged) const {
    write_json_with(*this, out, primary, &paged);
}

OverlayFrameText CaptionSnapshot::overlay_frame_text(const CaptionLine* primary) const {
    OverlayFrameText shared;
    write_json_with(*this, shared.text, primary, nullptr, &shared);
    return shared;
}

std::string CaptionSnapshot::to_json_text() const {
    std::string out;
    write_json(out);
    return out;
}

}  // namespace halyard

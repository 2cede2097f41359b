/*
 * Keeps the running captions of a session and turns them into snapshots that can be shown or sent
 * as JSON. CaptionState holds final and tentative segments for the source and for each target
 * language; its updates change those lists and, apart from set_settings, return a fresh snapshot.
 * snapshot() rebuilds the texts from the segments, wraps the tail for display and copies the
 * primary language's line into the top-level fields. A snapshot has two JSON forms, a Json tree
 * and a direct text writer, which must be changed together. No method takes a lock, so a change
 * must not overlap another call on the same state.
 */
#include "captions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace halyard {

namespace {

// The ASCII part of White_Space: the space and the range from tab to carriage return. It has to
// agree with is_white_space, or the fast path would split words differently from the slow one.
inline bool ascii_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// A word with its length in scalar values (the same count as `char_count`).
struct Word {
    // A view into the scanned text, so a stored Word is usable only while that text lives and
    // stays unchanged.
    std::string_view text;
    // Counted during the scan, so that line wrapping does not have to decode the word a second
    // time.
    std::size_t chars;
};

// Calls `f(Word)` for every maximal run of non-white-space characters. Equivalent to
// `split_words`, with a fast path for ASCII since snapshot texts grow with the session.
template <class F>
void for_each_word(std::string_view s, F&& f) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // Skip white space.
        while (i < n) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                if (!ascii_space(c)) break;
                ++i;
            } else {
                // The decoder advances a copy, so `i` still points at the first byte of the word
                // when the scalar turns out not to be white space. An invalid byte decodes to
                // U+FFFD, which is not white space, and so becomes part of a word.
                std::size_t next = i;
                if (!is_white_space(next_scalar(s, next))) break;
                i = next;
            }
        }
        // Trailing white space ends the scan here; without this test `f` would be called with an
        // empty word.
        if (i >= n) break;
        const std::size_t start = i;
        std::size_t chars = 0;
        while (i < n) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                if (ascii_space(c)) break;
                ++i;
            } else {
                std::size_t next = i;
                if (is_white_space(next_scalar(s, next))) break;
                i = next;
            }
            // Runs once per scalar, whichever branch moved `i`: "zażółć" takes nine or more bytes
            // of no interest here, yet gives 6.
            ++chars;
        }
        f(Word{s.substr(start, i - start), chars});
    }
}

// Characters before which no joining space is put.
inline bool joins_without_space(char c) {
    // Looking at one byte is enough, since these characters are all ASCII and no multi-byte UTF-8
    // sequence begins with an ASCII byte.
    switch (c) {
        case ' ': case ',': case '.': case '?': case '!': case '%': case ')': case ':': case ';':
            return true;
        default:
            return false;
    }
}

// The space depends on whether `out` holds anything, not on a first-word flag, so words appended
// to existing text are set apart from it as well. White space at either end of `raw` leaves no
// trace.
void append_collapsed(std::string& out, std::string_view raw) {
    for_each_word(raw, [&](const Word& w) {
        if (!out.empty()) out += ' ';
        out.append(w.text);
    });
}

// The library stores integers as signed or unsigned, so both types must be accepted. An unsigned
// value above 9223372036854775807 gives none instead of wrapping to a negative time, and so does a
// float such as 5.0 or a string.
std::optional<std::int64_t> json_i64(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        default:
            return std::nullopt;
    }
}

// A value that is none becomes an explicit null, so the key stays present in the output.
Json optional_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// ---- Direct JSON text writer: the same text as dump_json of the Json form. ----

// 0: copied as is; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr auto make_escape_table() {
    // The table starts as zeros, so plain ASCII, 0x7F included, is copied as is and only the
    // exceptions are filled in.
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}
constexpr auto escape_table = make_escape_table();

// Copies in runs: `run` marks the first byte not yet written, and bytes of kind 0 only move `i`.
// For ab"c the quote at index 2 flushes "ab", writes the escape and sets `run` to 3, and the final
// append adds "c".
void write_string(std::string& out, std::string_view s) {
    // Remembers where this string begins in `out`, before the opening quote, so the fallback below
    // can drop everything written for it and leave the earlier output alone.
    const std::size_t mark = out.size();
    out += '"';
    const std::size_t n = s.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        const unsigned char kind = escape_table[c];
        if (kind == 0) {
            ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        if (kind == 1) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: {
                    static constexpr char hex[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    out.append(esc, 6);
                }
            }
            ++i;
        } else {
            std::size_t next = i;
            const char32_t cp = next_scalar(s, next);
            // The decoder returns U+FFFD both for an invalid sequence and for a real U+FFFD in the
            // text. The real one is told apart by its three bytes EF BF BD; an invalid sequence
            // advances by a single byte.
            const bool valid = cp != 0xFFFD || (next - i == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0);
            if (!valid) {
                // Invalid UTF-8 is rare: leave its replacement to the library writer so
                // both forms stay identical.
                out.resize(mark);
                // The library writes the whole string with both of its quotes, so the function
                // returns at once and must not reach the closing quote below.
                out += dump_json(Json(std::string(s)));
                return;
            }
            out.append(s.data() + i, next - i);
            i = next;
        }
        run = i;
    }
    out.append(s.data() + run, n - run);
    out += '"';
}

void write_int(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and the
    // conversion cannot run out of room. The same holds for the 20 digits of the largest unsigned
    // value in write_uint.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
    if (v) write_int(out, *v);
    else out += "null";
}

void write_double(std::string& out, double v) {
    // JSON has no spelling for NaN or infinity. The case does arise, because set_mic_level keeps a
    // NaN level.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // The library's own float writer, so that the text matches the Json form exactly.
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// The keys follow the order in which CaptionSegment::to_json assigns them. A field added or moved
// in one of the two must be changed in the other, or the two texts differ.
void write_segment(std::string& out, const CaptionSegment& s) {
    out += "{\"text\":";
    write_string(out, s.text);
    out += ",\"language\":";
    if (s.language) write_string(out, *s.language);
    else out += "null";
    out += ",\"start_time\":";
    write_optional_int(out, s.start_time);
    out += ",\"end_time\":";
    write_optional_int(out, s.end_time);
    out += '}';
}

void write_segments(std::string& out, const std::vector<CaptionSegment>& segments) {
    out += '[';
    bool first = true;
    for (const auto& s : segments) {
        if (!first) out += ',';
        first = false;
        write_segment(out, s);
    }
    out += ']';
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
        write_string(out, s);
    }
    out += ']';
}

void write_line(std::string& out, const CaptionLine& line) {
    out += "{\"language\":";
    write_string(out, line.language);
    out += ",\"final_text\":";
    write_string(out, line.final_text);
    out += ",\"tentative_text\":";
    write_string(out, line.tentative_text);
    out += ",\"display_text\":";
    write_string(out, line.display_text);
    out += ",\"final_segments\":";
    write_segments(out, line.final_segments);
    out += ",\"segment_timestamps\":";
    write_timestamps(out, line.segment_timestamps);
    out += '}';
}

std::size_t segments_size_hint(const std::vector<CaptionSegment>& segments) {
    std::size_t n = 2;
    // Adds a flat 64 bytes per segment for everything besides its text: segments of 10 and 20
    // bytes give 2 + 74 + 84 = 160.
    for (const auto& s : segments) n += s.text.size() + 64;
    return n;
}

std::size_t size_hint(const CaptionSnapshot& s) {
    std::size_t n = 640 + s.final_source_pl.size() + s.tentative_source_pl.size() + s.final_target_en.size() +
                    s.tentative_target_en.size() + s.display_text.size() + segments_size_hint(s.final_target_segments);
    for (const auto& [code, line] : s.translations)
        n += 160 + code.size() + line.final_text.size() + line.tentative_text.size() + line.display_text.size() +
             segments_size_hint(line.final_segments) + 40 * line.segment_timestamps.size();
    for (const auto& e : s.errors) n += e.size() + 4;
    // Leaves a sixteenth on top for text that grows when escaped, so 1600 becomes 1700. The figure
    // is an estimate used for reserving; when it is too low the string simply grows again.
    return n + n / 16;
}

}  // namespace

// ---- Segments and lines ----

CaptionSegment CaptionSegment::from_json(const Json& item, std::string_view default_language) {
    CaptionSegment seg;
    // The default is set before the type test, so an item that is not an object still yields a
    // segment with a language and no text. Callers here drop such a segment as blank.
    seg.language = std::string(default_language);
    if (!item.is_object()) return seg;
    if (auto it = item.find("text"); it != item.end() && it->is_string()) seg.text = it->get<std::string>();
    if (auto it = item.find("language"); it != item.end() && it->is_string()) seg.language = it->get<std::string>();
    // A time that is missing, fractional or of another type leaves the field none; the segment
    // itself is kept.
    if (auto it = item.find("start_time"); it != item.end()) seg.start_time = json_i64(*it);
    if (auto it = item.find("end_time"); it != item.end()) seg.end_time = json_i64(*it);
    return seg;
}

Json CaptionSegment::to_json() const {
    Json j = Json::object();
    j["text"] = text;
    j["language"] = optional_json(language);
    j["start_time"] = optional_json(start_time);
    j["end_time"] = optional_json(end_time);
    return j;
}

Json SegmentTimestamp::to_json() const {
    Json j = Json::object();
    j["start_time"] = optional_json(start_time);
    j["end_time"] = optional_json(end_time);
    return j;
}

namespace {
Json segments_json(const std::vector<CaptionSegment>& segments) {
    Json a = Json::array();
    for (const auto& s : segments) a.push_back(s.to_json());
    return a;
}
Json timestamps_json(const std::vector<SegmentTimestamp>& stamps) {
    Json a = Json::array();
    for (const auto& t : stamps) a.push_back(t.to_json());
    return a;
}
}  // namespace

// The tree form of write_line, with the same keys in the same order.
Json CaptionLine::to_json() const {
    Json j = Json::object();
    j["language"] = language;
    j["final_text"] = final_text;
    j["tentative_text"] = tentative_text;
    j["display_text"] = display_text;
    j["final_segments"] = segments_json(final_segments);
    j["segment_timestamps"] = timestamps_json(segment_timestamps);
    return j;
}

// ---- Snapshot ----

CaptionSnapshot CaptionSnapshot::for_language(std::string_view language) const {
    const std::string_view wanted = trim(language);
    // A blank request, or one for the language already on top, gets the snapshot as it is.
    if (wanted.empty() || ascii_iequals(wanted, target_language)) return *this;
    for (const auto& [code, line] : translations) {
        if (!ascii_iequals(code, wanted)) continue;
        CaptionSnapshot out = *this;
        // Takes the stored spelling of the code, so a request for "EN-gb" answers with "en-GB" if
        // that is how the map holds it. Only the fields that depend on the target language are
        // replaced; the source text, statuses and the full translations map stay.
        out.target_language = code;
        out.final_target_en = line.final_text;
        out.tentative_target_en = line.tentative_text;
        out.display_text = line.display_text;
        out.final_target_segments = line.final_segments;
        out.segment_timestamps = line.segment_timestamps;
        return out;
    }
    // An unknown language is not an error: the caller gets the primary line, and can tell by
    // target_language, which then still names the primary language.
    return *this;
}

Json CaptionSnapshot::to_json() const {
    Json j = Json::object();
    j["final_source_pl"] = final_source_pl;
    j["tentative_source_pl"] = tentative_source_pl;
    j["final_target_en"] = final_target_en;
    j["tentative_target_en"] = tentative_target_en;
    j["display_text"] = display_text;
    j["final_target_segments"] = segments_json(final_target_segments);
    Json tr = Json::object();
    for (const auto& [code, line] : translations) tr[code] = line.to_json();
    j["translations"] = std::move(tr);
    j["target_languages"] = target_languages;
    j["mode"] = mode;
    j["public_status"] = public_status;
    j["operator_status"] = operator_status;
    // json_f32 keeps the short decimal form, so a level of 0.1f is written as 0.1 and not with the
    // extra digits of a widened float. write_json applies the same step.
    j["mic_level"] = json_f32(mic_level);
    j["latency_ms"] = optional_json(latency_ms);
    j["last_update_time"] = last_update_time;
    j["segment_timestamps"] = timestamps_json(segment_timestamps);
    j["caption_backlog_pages"] = caption_backlog_pages;
    j["caption_backlog_ms"] = optional_json(caption_backlog_ms);
    j["clear_after_silence_ms"] = clear_after_silence_ms;
    j["errors"] = errors;
    j["source_language"] = source_language;
    j["target_language"] = target_language;
    return j;
}

// Appends to `out` without clearing it, so a caller can place the snapshot inside a larger text.
// The key order is that of to_json, and the reserve adds the estimate to what is already there.
void CaptionSnapshot::write_json(std::string& out) const {
    out.reserve(out.size() + size_hint(*this));
    out += "{\"final_source_pl\":";
    write_string(out, final_source_pl);
    out += ",\"tentative_source_pl\":";
    write_string(out, tentative_source_pl);
    out += ",\"final_target_en\":";
    write_string(out, final_target_en);
    out += ",\"tentative_target_en\":";
    write_string(out, tentative_target_en);
    out += ",\"display_text\":";
    write_string(out, display_text);
    out += ",\"final_target_segments\":";
    write_segments(out, final_target_segments);
    out += ",\"translations\":{";
    bool first = true;
    for (const auto& [code, line] : translations) {
        if (!first) out += ',';
        first = false;
        write_string(out, code);
        out += ':';
        write_line(out, line);
    }
    out += "},\"target_languages\":";
    write_strings(out, target_languages);
    out += ",\"mode\":";
    write_string(out, mode);
    out += ",\"public_status\":";
    write_string(out, public_status);
    out += ",\"operator_status\":";
    write_string(out, operator_status);
    out += ",\"mic_level\":";
    write_double(out, json_f32(mic_level));
    out += ",\"latency_ms\":";
    write_optional_int(out, latency_ms);
    out += ",\"last_update_time\":";
    write_double(out, last_update_time);
    out += ",\"segment_timestamps\":";
    write_timestamps(out, segment_timestamps);
    out += ",\"caption_backlog_pages\":";
    write_uint(out, caption_backlog_pages);
    out += ",\"caption_backlog_ms\":";
    write_optional_int(out, caption_backlog_ms);
    out += ",\"clear_after_silence_ms\":";
    write_uint(out, clear_after_silence_ms);
    out += ",\"errors\":";
    write_strings(out, errors);
    out += ",\"source_language\":";
    write_string(out, source_language);
    out += ",\"target_language\":";
    write_string(out, target_language);
    out += '}';
}

std::string CaptionSnapshot::to_json_text() const {
    std::string out;
    write_json(out);
    return out;
}

// ---- Text helpers ----

std::vector<std::string_view> collect_words(std::string_view text) {
    std::vector<std::string_view> words;
    // The words are views into `text`, which the caller has to keep alive for as long as the
    // result is used.
    for_each_word(text, [&](const Word& w) { words.push_back(w.text); });
    return words;
}

std::string join_segment_texts(const std::vector<CaptionSegment>& segments) {
    if (segments.empty()) return {};
    std::size_t total = 0;
    // One extra byte per segment covers the joining space, so `raw` needs no second allocation.
    for (const auto& s : segments) total += s.text.size() + 1;
    std::string raw;
    raw.reserve(total);
    for (const auto& s : segments) {
        // The empty test must come first, because front() on an empty string is undefined. A space
        // added before an empty text does no harm, as collapsing removes surplus spaces: "Hello",
        // ", world " and "again" end up as "Hello, world again".
        if (!raw.empty() && (s.text.empty() || !joins_without_space(s.text.front()))) raw += ' ';
        raw += s.text;
    }
    std::string out;
    out.reserve(raw.size());
    append_collapsed(out, raw);
    return out;
}

std::string join_with_spacing(std::string_view first, std::string_view second) {
    if (first.empty()) return std::string(second);
    if (second.empty()) return std::string(first);
    std::string out;
    out.reserve(first.size() + second.size() + 1);
    out.append(first);
    // back() and front() are valid because both empty cases have returned above. "Hello" and
    // "world" get a space, "Hello" and "!" do not. Unlike join_segment_texts, white space inside
    // the two parts is left as it is.
    const bool no_space = first.back() == ' ' || first.back() == '\n' || joins_without_space(second.front());
    if (!no_space) out += ' ';
    out.append(second);
    return out;
}

// Wraps greedily from the start of the text and keeps the last `line_limit` lines, so words added
// at the end do not move earlier breaks. With a width of 9 and a limit of 2, "one two three four"
// breaks into "one two", "three" and "four", and the result holds the last two.
std::string wrap_tail_lines(std::string_view text, std::size_t line_limit, std::size_t width) {
    if (text.empty() || line_limit == 0) return {};
    std::vector<Word> words;
    std::vector<std::size_t> line_starts;  // index of each line's first word
    std::size_t line_len = 0;
    for_each_word(text, [&](const Word& w) {
        if (words.empty()) {
            line_starts.push_back(0);
            line_len = w.chars;
        } else if (line_len + 1 + w.chars <= width) {
            // The extra 1 is the space before the word. Widths count scalar values, and a word
            // longer than `width` takes a line of its own without being split.
            line_len += 1 + w.chars;
        } else {
            line_starts.push_back(words.size());
            line_len = w.chars;
        }
        words.push_back(w);
    });
    if (words.empty()) return {};
    const std::size_t lines = line_starts.size();
    const std::size_t first_line = lines > line_limit ? lines - line_limit : 0;
    std::string out;
    for (std::size_t l = first_line; l < lines; ++l) {
        if (l != first_line) out += '\n';
        // A line ends where the next one starts; the last line has no successor and runs to the
        // end of the words.
        const std::size_t end = l + 1 < lines ? line_starts[l + 1] : words.size();
        for (std::size_t w = line_starts[l]; w < end; ++w) {
            if (w != line_starts[l]) out += ' ';
            out.append(words[w].text);
        }
    }
    return out;
}

std::vector<SegmentTimestamp> collect_recent_segments(const std::vector<CaptionSegment>& segments,
                                                      std::size_t count) {
    // The comparison keeps the unsigned subtraction from wrapping when there are fewer segments
    // than asked for. With 12 segments and a count of 10 the copy starts at index 2.
    const std::size_t from = segments.size() > count ? segments.size() - count : 0;
    std::vector<SegmentTimestamp> out;
    out.reserve(segments.size() - from);
    for (std::size_t i = from; i < segments.size(); ++i)
        out.push_back(SegmentTimestamp{segments[i].start_time, segments[i].end_time});
    return out;
}

void push_unique_language(std::vector<std::string>& languages, std::string_view code) {
    const std::string_view trimmed = trim(code);
    if (trimmed.empty()) return;
    // The first spelling wins: "en-gb" after "en-GB" adds nothing. Order is kept otherwise, which
    // matters because the front entry is used as the primary language.
    for (const auto& l : languages)
        if (ascii_iequals(l, trimmed)) return;
    languages.emplace_back(trimmed);
}

std::vector<std::string> unique_languages(const std::vector<std::string>& codes) {
    std::vector<std::string> out;
    for (const auto& c : codes) push_unique_language(out, c);
    return out;
}

bool contains_segment(const std::vector<CaptionSegment>& segments, const CaptionSegment& segment) {
    return std::find(segments.begin(), segments.end(), segment) != segments.end();
}

void push_segment(std::vector<CaptionSegment>& segments, CaptionSegment segment) {
    // Blank segments and exact repeats are dropped, so a final segment delivered twice appears
    // once. The search is linear in the number of segments held.
    if (is_blank(segment.text) || contains_segment(segments, segment)) return;
    segments.push_back(std::move(segment));
}

void push_text_segment(std::vector<CaptionSegment>& segments, std::string_view text, std::string_view language) {
    push_segment(segments, CaptionSegment{std::string(text), std::string(language), std::nullopt, std::nullopt});
}

std::vector<CaptionSegment> single_segment(std::string_view text, std::string_view language) {
    // A blank text gives an empty list, so storing the result also clears an earlier tentative
    // text.
    if (is_blank(text)) return {};
    return {CaptionSegment{std::string(text), std::string(language), std::nullopt, std::nullopt}};
}

std::vector<CaptionSegment> collect_transcript_segments(const Json& items, std::string_view language) {
    std::vector<CaptionSegment> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        CaptionSegment seg = CaptionSegment::from_json(item, language);
        // Repeats are kept here, in contrast to push_segment, because the result replaces a
        // tentative list as a whole instead of being added to one.
        if (!is_blank(seg.text)) out.push_back(std::move(seg));
    }
    return out;
}

// ---- Caption state ----

CaptionState::CaptionState(CaptionsConfig settings, std::string source_language,
                           const std::vector<std::string>& target_languages, double now)
    : settings_(std::move(settings)),
      source_language_(std::move(source_language)),
      target_languages_(unique_languages(target_languages)),
      last_update_time_(now) {
    // Read from the member and not the parameter, so the primary code is already trimmed and
    // cannot be blank. With no usable target the state falls back to "en-GB".
    target_language_ = target_languages_.empty() ? std::string("en-GB") : target_languages_.front();
}

CaptionSnapshot CaptionState::set_status(std::string operator_status, std::optional<std::string> public_status,
                                         double now) {
    operator_status_ = std::move(operator_status);
    // A public status of none keeps the one shown so far.
    if (public_status) public_status_ = std::move(*public_status);
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::apply_text(std::string_view source_text, std::string_view target_text, bool is_final,
                                         std::string_view source_language, std::string_view target_language,
                                         double now) {
    if (is_final) {
        // Final text takes the place of the tentative guess, so the guess is dropped even if the
        // final text is blank; otherwise the same words could show twice.
        source_tentative_.clear();
        push_text_segment(source_final_, source_text, source_language);
        if (auto it = target_tentative_.find(target_language); it != target_tentative_.end())
            target_tentative_.erase(it);
        // Creates the list on the first final text for a language and returns the existing one
        // later, so earlier segments are kept.
        auto& list = target_final_.try_emplace(std::string(target_language)).first->second;
        push_text_segment(list, target_text, target_language);
    } else {
        source_tentative_ = single_segment(source_text, source_language);
        target_tentative_.insert_or_assign(std::string(target_language), single_segment(target_text, target_language));
    }
    // A language not seen before joins the end of the list; target_language_, the primary one,
    // does not change.
    push_unique_language(target_languages_, target_language);
    last_update_time_ = now;
    return snapshot();
}

void CaptionState::apply_source_update(const Json& u) {
    // The session's source language applies unless the update names its own, and a segment that
    // carries a language overrides both.
    std::string language = source_language_;
    const bool is_object = u.is_object();
    if (is_object) {
        if (auto it = u.find("language"); it != u.end() && it->is_string()) language = it->get<std::string>();
        if (auto it = u.find("concluded"); it != u.end() && it->is_array())
            for (const auto& item : *it) push_segment(source_final_, CaptionSegment::from_json(item, language));
    }
    // Concluded segments accumulate while tentative ones are replaced. Clearing happens for any
    // update, so one without a "tentative" array removes the previous guess.
    source_tentative_.clear();
    if (is_object)
        if (auto it = u.find("tentative"); it != u.end() && it->is_array())
            source_tentative_ = collect_transcript_segments(*it, language);
}

void CaptionState::apply_target_update(const Json& u) {
    std::string language = target_language_;
    const bool is_object = u.is_object();
    if (is_object) {
        if (auto it = u.find("language"); it != u.end() && it->is_string()) language = it->get<std::string>();
        if (auto it = u.find("concluded"); it != u.end() && it->is_array()) {
            for (const auto& item : *it) {
                // Looked up inside the loop, so an empty "concluded" array does not create an
                // entry for the language.
                auto& list = target_final_.try_emplace(language).first->second;
                push_segment(list, CaptionSegment::from_json(item, language));
            }
        }
    }
    std::vector<CaptionSegment> tentative;
    if (is_object)
        if (auto it = u.find("tentative"); it != u.end() && it->is_array())
            tentative = collect_transcript_segments(*it, language);
    // An empty guess removes the entry instead of storing an empty list, leaving the map with
    // languages that have tentative text at the moment.
    if (!tentative.empty()) target_tentative_.insert_or_assign(language, std::move(tentative));
    else if (auto it = target_tentative_.find(language); it != target_tentative_.end()) target_tentative_.erase(it);
    push_unique_language(target_languages_, language);
}

CaptionSnapshot CaptionState::apply_voice_message(const Json& message, double now) {
    if (message.is_object()) {
        if (auto it = message.find("source_transcript_update"); it != message.end()) apply_source_update(*it);
        if (auto it = message.find("target_transcript_update"); it != message.end()) apply_target_update(*it);
        if (message.contains("end_of_stream")) operator_status_ = "stream ended";
        // Handled last, so when a message both ends the stream and carries an error, the error
        // status is the one that remains.
        if (auto it = message.find("error"); it != message.end()) {
            const Json& e = *it;
            std::optional<std::string> text;
            if (e.is_object()) {
                auto m = e.find("error_message");
                // reason_code is consulted only if error_message is absent. If the field found is
                // not a string, the whole error object is kept as text instead.
                if (m == e.end()) m = e.find("reason_code");
                if (m != e.end() && m->is_string()) text = m->get<std::string>();
            }
            // Keys are sorted so that equal errors read the same whatever order their fields
            // arrived in.
            append_error(text ? std::move(*text) : dump_json(sorted_keys(e)));
            operator_status_ = "deepl error";
        }
    }
    last_update_time_ = now;
    return snapshot();
}

void CaptionState::append_error(std::string message) {
    errors_.push_back(std::move(message));
    // Drops the oldest entries from the front, so the list holds the newest max_errors messages.
    // The size test keeps the iterator arithmetic within the list.
    if (errors_.size() > max_errors) errors_.erase(errors_.begin(), errors_.end() - max_errors);
}

CaptionSnapshot CaptionState::push_error(std::string message, double now) {
    append_error(std::move(message));
    operator_status_ = "error";
    last_update_time_ = now;
    return snapshot();
}

// Limits the level to the range 0 to 1: 1.4 is kept as 1 and -0.2 as 0. The update time is left
// alone, unlike in set_status or push_error.
CaptionSnapshot CaptionState::set_mic_level(float level) {
    // NaN fails both comparisons and is kept as it is.
    if (level < 0.0f) level = 0.0f;
    else if (level > 1.0f) level = 1.0f;
    mic_level_ = level;
    return snapshot();
}

CaptionSnapshot CaptionState::set_languages(std::string source_language,
                                            const std::vector<std::string>& target_languages, double now) {
    source_language_ = std::move(source_language);
    target_languages_ = unique_languages(target_languages);
    // With an empty list the previous primary language stays in force. Segments already gathered
    // are not removed, so a language that was dropped still has a line in the snapshot.
    if (!target_languages_.empty()) target_language_ = target_languages_.front();
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::clear(double now) {
    // Only the caption segments go. Errors, statuses and languages stay, so the next snapshot
    // still has a line, now empty, for the configured targets.
    source_final_.clear();
    source_tentative_.clear();
    target_final_.clear();
    target_tentative_.clear();
    last_update_time_ = now;
    return snapshot();
}

// Takes effect with the next snapshot, because lines are wrapped anew from the segments each time.
void CaptionState::set_settings(CaptionsConfig settings) { settings_ = std::move(settings); }

CaptionLine CaptionState::caption_line(std::string_view language) const {
    // Stands in for a language without segments. Both choices below are then existing lists, so
    // the references bind to them without copying.
    static const std::vector<CaptionSegment> none;
    auto fin = target_final_.find(language);
    auto ten = target_tentative_.find(language);
    const auto& finals = fin != target_final_.end() ? fin->second : none;
    const auto& tentatives = ten != target_tentative_.end() ? ten->second : none;

    CaptionLine line;
    line.language = std::string(language);
    line.final_text = join_segment_texts(finals);
    line.tentative_text = join_segment_texts(tentatives);
    if (settings_.display_tentative && !line.tentative_text.empty()) {
        // Must be a named string: trim returns a view into it, which wrap_tail_lines reads on the
        // next line.
        const std::string source = join_with_spacing(line.final_text, line.tentative_text);
        line.display_text = wrap_tail_lines(trim(source), settings_.max_lines, settings_.max_chars_per_line);
    } else {
        line.display_text = wrap_tail_lines(trim(line.final_text), settings_.max_lines, settings_.max_chars_per_line);
    }
    line.final_segments = finals;
    // The timestamps cover the ten newest final segments, while final_segments above holds all of
    // them.
    line.segment_timestamps = collect_recent_segments(finals, 10);
    return line;
}

CaptionSnapshot CaptionState::snapshot() const {
    CaptionSnapshot s;
    s.final_source_pl = join_segment_texts(source_final_);
    s.tentative_source_pl = join_segment_texts(source_tentative_);

    // Views into strings owned by the members, valid here because nothing in this const method
    // changes those members.
    std::vector<std::string_view> codes;
    codes.reserve(target_languages_.size() + target_final_.size() + target_tentative_.size());
    for (const auto& l : target_languages_)
        if (!is_blank(l)) codes.push_back(l);
    for (const auto& [code, _] : target_final_)
        if (!is_blank(code)) codes.push_back(code);
    for (const auto& [code, _] : target_tentative_)
        if (!is_blank(code)) codes.push_back(code);
    // Sorting comes first because unique removes only neighbouring repeats. The comparison is
    // exact, so codes that differ in case keep separate lines.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    // Guarantees at least one line, which the fallback to begin() below depends on.
    if (codes.empty()) codes.push_back(target_language_);
    // The codes are in ascending order, so the end of the map is the right hint for each
    // insertion.
    for (const auto code : codes) s.translations.emplace_hint(s.translations.end(), code, caption_line(code));

    auto primary = s.translations.find(target_language_);
    // The primary language may have no line of its own, for instance after set_languages was given
    // an empty list while other languages hold text; the first code in order then fills the
    // top-level fields.
    if (primary == s.translations.end()) primary = s.translations.begin();
    const CaptionLine& p = primary->second;
    s.final_target_en = p.final_text;
    s.tentative_target_en = p.tentative_text;
    s.display_text = p.display_text;
    s.final_target_segments = p.final_segments;
    s.segment_timestamps = p.segment_timestamps;

    s.target_languages = target_languages_;
    s.mode = mode_;
    s.public_status = public_status_;
    s.operator_status = operator_status_;
    s.mic_level = mic_level_;
    // This state tracks neither latency nor a backlog, so the snapshot carries none and zero for
    // them.
    s.latency_ms = std::nullopt;
    s.last_update_time = last_update_time_;
    s.caption_backlog_pages = 0;
    s.caption_backlog_ms = std::nullopt;
    s.clear_after_silence_ms = settings_.clear_after_silence_ms;
    s.errors = errors_;
    s.source_language = source_language_;
    s.target_language = target_language_;
    return s;
}

}  // namespace halyard

/*
 * Turns transcript updates into caption snapshots and writes those snapshots as JSON text.
 * CaptionState adds final segments until it is cleared and replaces tentative ones as updates
 * arrive, then rebuilds a snapshot from that state. Final text grows through FinalText, which
 * keeps the joined text, its escaped JSON form and its line starts in step, so only the visible
 * tail is wrapped again. Plain text takes a fast path and other text a general word scanner, and
 * both must break lines alike. The JSON writers can leave the paged members out and note their
 * places, so one shared frame text can be combined with separate paged values.
 */
#include "captions/captions.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <deque>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/json_text.hpp"
#include "base/utf8_scan.hpp"

namespace halyard {

namespace {

// ---- Bulk text passes ----
// Snapshot texts grow with the session and are joined, wrapped and written on every
// change, so the common case gets passes that look at eight bytes at a time
// (base/utf8_scan.hpp).

// Plain text: valid UTF-8 without control characters whose only white space is single
// U+0020 characters between words. Its words are the runs between spaces and its length
// in characters is its byte count less its continuation bytes.
struct PlainText {
    // A failed check returns a default PlainText with both flags false, so testing this one flag
    // is enough.
    bool plain = false;
    // Set when no byte is 0x80 or above. Bytes and characters then coincide, which lets
    // advance_chars jump by simple addition.
    bool ascii = false;
};

// Gives up at the first byte that breaks the definition above. A leading space, two spaces in a
// row or a tab is enough to fail, and the caller then uses the word scanner, which takes text of
// any kind.
PlainText plain_text(std::string_view s) {
    const std::size_t n = s.size();
    // Spaces at the edges are ruled out here, so the loop need not look for them. Empty text
    // counts as not plain, and wrap_plain relies on that because it reads its first and last line
    // unchecked.
    if (n == 0 || s.front() == ' ' || s.back() == ' ') return {};
    const char* p = s.data();
    bool ascii = true;
    bool prev_space = false;
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t x = scan::load8(p + i);
            const std::uint64_t high = x & scan::byte_high_bits;
            // Check the ASCII bytes before the first non-ASCII one as a block; the bytes
            // from there on are masked to letters.
            const unsigned k = high == 0 ? 8 : scan::first_flagged_byte(high);
            if (k > 0) {
                if (k < 8) {
                    // With k = 3 the mask is 0xFFFFFF: three bytes are kept and the other five
                    // become 'a', which is neither a space nor below 0x20 and so cannot trip the
                    // checks below. k is 1 to 7 here, so the shift stays under 64 bits.
                    const std::uint64_t keep = (std::uint64_t{1} << (8 * k)) - 1;
                    x = (x & keep) | (~keep & (scan::byte_low_bits * 'a'));
                }
                if (scan::bytes_below(x, 0x20) != 0) return {};
                const std::uint64_t sp = scan::zero_bytes(x ^ (scan::byte_low_bits * ' '));
                // A space is flagged in the top bit of its byte, so shifting by one byte and
                // masking finds two in a row. A pair split across two blocks is caught by
                // prev_space together with bit 7, the flag of the block's first byte.
                if ((sp & (sp << 8)) != 0 || (prev_space && (sp & 0x80) != 0)) return {};
                // Only a full block can hand a trailing space on. With k below 8 the next byte is
                // non-ASCII, so it cannot be the second of two U+0020.
                prev_space = k == 8 && (sp >> 63) != 0;
                i += k;
                // With k below 8 control falls through with i on the non-ASCII byte, which the
                // decoder below takes as one whole character.
                if (k == 8) continue;
            }
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x80) {
            if (c < 0x20) return {};
            const bool space = c == ' ';
            if (space && prev_space) return {};
            prev_space = space;
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        // Invalid UTF-8 would break counting characters by continuation bytes. Non-ASCII white
        // space such as U+00A0 is a word break that wrap_plain would miss, since it looks for
        // U+0020 only. Either one sends the text to the word scanner.
        if (!decode_utf8(p + i, n - i, len, cp) || is_white_space(cp)) return {};
        ascii = false;
        prev_space = false;
        i += len;
    }
    return {true, ascii};
}

// Byte offset of the character that follows the next `k` characters from `i` in plain
// text, or the end.
std::size_t advance_chars(std::string_view s, std::size_t i, std::size_t k, bool ascii) {
    const std::size_t n = s.size();
    // Comparing k with the bytes left, instead of testing i + k against n, keeps a huge width from
    // wrapping the sum around.
    if (ascii) return k >= n - i ? n : i + k;
    const char* p = s.data();
    while (n - i >= 8) {
        const std::size_t chars = 8 - scan::continuation_bytes(scan::load8(p + i));
        // A block is skipped only if all characters starting in it fit in k. Eight bytes holding
        // three 2-byte letters, a 1-byte letter and a space start 5 characters; with k = 4 the
        // byte loop takes over and returns 7, the offset of the space.
        if (chars > k) break;
        k -= chars;
        i += 8;
    }
    for (; i < n; ++i) {
        // After skipped blocks i may stand inside a character. Its remaining continuation bytes
        // are passed over here without using up k, so the result is always the start of a
        // character or the end.
        if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
        if (k == 0) return i;
        --k;
    }
    return n;
}

// wrap_tail_lines for plain text: each line is the longest run of whole words of at most
// `width` characters (a longer word alone), found by jumping `width` characters ahead and
// stepping back to a space.
std::string wrap_plain(std::string_view text, bool ascii, std::size_t line_limit, std::size_t width) {
    const std::size_t n = text.size();
    std::deque<std::pair<std::size_t, std::size_t>> lines;  // the last lines, [start, end)
    std::size_t p = 0;
    while (p < n) {
        std::size_t e = advance_chars(text, p, width, ascii);
        // The jump landed inside a word, so the line must end earlier. For "ab cde fg" with width
        // 5 the jump lands on the 'e' at 5, the search back finds the space at 2, and the line is
        // "ab". With width 6 it lands on the space at 6 and "ab cde" fits exactly.
        if (e < n && text[e] != ' ') {
            const std::size_t r = text.rfind(' ', e);
            if (r != std::string_view::npos && r > p) {
                e = r;
            } else {
                // No space after p means the first word alone is wider than the line, so it is
                // taken whole up to its end. A width of 0 also ends here and gives one word per
                // line.
                const std::size_t f = text.find(' ', p);
                e = f == std::string_view::npos ? n : f;
            }
        }
        lines.emplace_back(p, e);
        // Dropping lines from the front as new ones come bounds the deque by line_limit, however
        // long the text is. The limit must be at least 1, or the deque would be empty when its
        // ends are read below; wrap_tail_lines returns early for 0.
        if (lines.size() > line_limit) lines.pop_front();
        // Skips the space that ended the line. Plain text has exactly one there, so p lands on the
        // first byte of the next word.
        p = e + 1;
    }
    std::string out;
    // This is the exact output size, because each newline between kept lines stands in for the one
    // space that separated them.
    out.reserve(lines.back().second - lines.front().first);
    for (const auto& [a, b] : lines) {
        if (!out.empty()) out += '\n';
        out.append(text.data() + a, b - a);
    }
    return out;
}

// Byte classes of the word scanner: part of a word, ASCII white space, or the lead byte of
// a sequence that may encode non-ASCII white space (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 all start with C2, E1, E2 or E3). No other byte
// can begin a white-space character, so the rest are scanned a byte at a time.
enum : unsigned char { word_byte = 0, space_byte = 1, maybe_space_byte = 2 };
constexpr auto make_class_table() {
    // Entries left at zero mean word_byte, so continuation bytes and bytes that are not valid
    // UTF-8 count as part of a word and the scanner needs no error path.
    std::array<unsigned char, 256> t{};
    for (int c = 0x09; c <= 0x0D; ++c) t[c] = space_byte;
    t[0x20] = space_byte;
    t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = maybe_space_byte;
    return t;
}
constexpr auto byte_class = make_class_table();

// Byte length of the white-space character at `i`, or 0.
inline std::size_t space_at(std::string_view s, std::size_t i) {
    const unsigned char cls = byte_class[static_cast<unsigned char>(s[i])];
    if (cls == space_byte) return 1;
    if (cls == word_byte) return 0;
    std::size_t next = i;
    // next_scalar moves `next` past the character, so the difference is its length in bytes: 2 for
    // U+00A0, 3 for U+3000.
    return is_white_space(next_scalar(s, next)) ? next - i : 0;
}

// Calls `f(start, end, ascii)` for every maximal run of non-white-space characters
// (the words of `split_words`), with byte offsets and whether the word is pure ASCII.
template <class F>
void for_each_word(std::string_view s, F&& f) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (;;) {
        while (i < n) {
            const std::size_t len = space_at(s, i);
            if (len == 0) break;
            i += len;
        }
        if (i >= n) return;
        const std::size_t start = i;
        bool ascii = true;
        while (i < n) {
            const auto c = static_cast<unsigned char>(s[i]);
            const unsigned char cls = byte_class[c];
            if (cls == space_byte) break;
            // A lead byte that starts an ordinary character, such as E2 in U+2014, is taken as a
            // word byte, and its continuation bytes follow on the next rounds.
            if (cls == maybe_space_byte && space_at(s, i) != 0) break;
            ascii = ascii && c < 0x80;
            ++i;
        }
        f(start, i, ascii);
    }
}

// Length is counted in characters, not bytes, because line widths are. For an ASCII word the two
// agree and the count is skipped.
inline std::size_t word_chars(std::string_view word, bool ascii) { return ascii ? word.size() : char_count(word); }

// Characters before which no joining space is put.
inline bool joins_without_space(char c) {
    switch (c) {
        case ' ': case ',': case '.': case '?': case '!': case '%': case ')': case ':': case ';':
            return true;
        default:
            return false;
    }
}

std::optional<std::int64_t> json_i64(const Json& v) {
    // Only JSON integers that fit a signed 64-bit value pass. 9223372036854775808 is one too large
    // and gives nullopt, as do 1.5, the string "12" and null.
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

// ---- Direct JSON text writer (base/json_text.hpp): the same text as dump_json. ----

inline void write_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
    // An absent number is written as null, so its key stays in the output.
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
    // The text is passed along with its cache because FinalText::json returns an empty cache when
    // no escaped form could be kept.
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
    // An estimate for reserve only, so a low value costs a reallocation and never a wrong result.
    // The last line adds a sixteenth as slack: 16000 becomes 17000.
    std::size_t n = 640 + s.final_source_pl.size() + s.tentative_source_pl.size() + s.final_target_en.size() +
                    s.tentative_target_en.size() + s.display_text.size() + s.final_target_segments.json_size();
    for (const auto& [code, line] : s.translations)
        n += 160 + code.size() + line.final_text.size() + line.tentative_text.size() + line.display_text.size() +
             line.final_segments.json_size() + 40 * line.segment_timestamps.size();
    for (const auto& e : s.errors) n += e.size() + 4;
    return n + n / 16;
}

}  // namespace

// ---- Segments and lines ----

CaptionSegment CaptionSegment::from_json(const Json& item, std::string_view default_language) {
    CaptionSegment seg;
    seg.language = std::string(default_language);
    // An item that is not an object yields a segment with empty text and the default language, and
    // fields that are missing or of the wrong type keep their defaults in the same way. Nothing is
    // reported; callers drop such segments by their blank text.
    if (!item.is_object()) return seg;
    if (auto it = item.find("text"); it != item.end() && it->is_string()) seg.text = it->get<std::string>();
    if (auto it = item.find("language"); it != item.end() && it->is_string()) seg.language = it->get<std::string>();
    if (auto it = item.find("start_time"); it != item.end()) seg.start_time = json_i64(*it);
    if (auto it = item.find("end_time"); it != item.end()) seg.end_time = json_i64(*it);
    return seg;
}

// ---- Snapshot ----

CaptionSnapshot CaptionSnapshot::for_language(std::string_view language) const {
    const std::string_view wanted = trim(language);
    // No language, or the one already primary, needs no change, so the snapshot is copied as it
    // is.
    if (wanted.empty() || ascii_iequals(wanted, target_language)) return *this;
    for (const auto& [code, line] : translations) {
        if (!ascii_iequals(code, wanted)) continue;
        CaptionSnapshot out = *this;
        // The spelling of the translations key replaces the caller's, so asking for "EN-gb"
        // reports the code as it is stored.
        out.target_language = code;
        out.final_target_en = line.final_text;
        out.tentative_target_en = line.tentative_text;
        out.display_text = line.display_text;
        out.final_target_segments = line.final_segments;
        out.segment_timestamps = line.segment_timestamps;
        // The cached JSON form has to move together with final_target_en, since the writer hands
        // both to the same call.
        out.final_target_json = line.final_text_json;
        return out;
    }
    // An unknown language is no error: the caller gets the primary captions.
    return *this;
}

namespace {

using Member = OverlayFrameText::Member;

void write_paged_value(std::string& out, Member member, const PagedMembers& paged) {
    // Both the inline writer and PagedMembersText come through here, so a value has the same text
    // whichever way it reaches the output. member_count is only a loop bound and writes nothing.
    switch (member) {
        case Member::display_text: write_json_string(out, paged.display_text); break;
        case Member::last_update_time: write_json_double(out, paged.last_update_time); break;
        case Member::caption_backlog_pages: write_json_uint(out, paged.caption_backlog_pages); break;
        case Member::caption_backlog_ms: write_optional_int(out, paged.caption_backlog_ms); break;
        case Member::clear_after_silence_ms: write_json_uint(out, paged.clear_after_silence_ms); break;
        case Member::member_count: break;
    }
}

// Every snapshot writer: a primary line and paged members replace the snapshot's own. With
// `shared`, the paged members' values are left out and their places noted in it.
void write_json_with(const CaptionSnapshot& s, std::string& out, const CaptionLine* primary,
                     const PagedMembers* paged, OverlayFrameText* shared = nullptr) {
    // Without given paged members the snapshot supplies its own, except that display_text comes
    // from the primary line when there is one. Otherwise the shown text would belong to another
    // language than the final and tentative texts beside it.
    const PagedMembers own{primary ? std::string_view(primary->display_text) : std::string_view(s.display_text),
                           s.caption_backlog_pages, s.caption_backlog_ms, s.last_update_time,
                           s.clear_after_silence_ms};
    const PagedMembers& members = paged ? *paged : own;
    const auto member = [&](Member m) {
        // Nothing is written at a slot, so the text runs straight on from the key's colon to the
        // next comma. The slots must rise in Member order, because frame_pieces cuts the text in
        // that order and subtracts each slot from the next; moving a paged key in the output means
        // moving its enumerator too.
        if (shared) shared->slots[m] = out.size();
        else write_paged_value(out, m, members);
    };
    out.reserve(out.size() + size_hint(s));
    out += "{\"final_source_pl\":";
    s.final_source_json.write(out, s.final_source_pl);
    out += ",\"tentative_source_pl\":";
    write_json_string(out, s.tentative_source_pl);
    out += ",\"final_target_en\":";
    if (primary) primary->final_text_json.write(out, primary->final_text);
    else s.final_target_json.write(out, s.final_target_en);
    out += ",\"tentative_target_en\":";
    // The source texts, statuses and errors are the same for all languages; only the target fields
    // switch to the primary line when one is given.
    write_json_string(out, primary ? primary->tentative_text : s.tentative_target_en);
    out += ",\"display_text\":";
    member(Member::display_text);
    out += ",\"final_target_segments\":";
    (primary ? primary->final_segments : s.final_target_segments).write_json(out);
    out += ",\"translations\":{";
    bool first = true;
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
    write_json_double(out, json_f32(s.mic_level));
    out += ",\"latency_ms\":";
    write_optional_int(out, s.latency_ms);
    out += ",\"last_update_time\":";
    member(Member::last_update_time);
    out += ",\"segment_timestamps\":";
    write_timestamps(out, primary ? primary->segment_timestamps : s.segment_timestamps);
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

void CaptionSnapshot::write_json(std::string& out) const { write_json_with(*this, out, nullptr, nullptr); }

void CaptionSnapshot::write_json(std::string& out, const CaptionLine* primary, const PagedMembers& paged) const {
    write_json_with(*this, out, primary, &paged);
}

OverlayFrameText CaptionSnapshot::overlay_frame_text(const CaptionLine* primary) const {
    // Writing starts from an empty text, which makes each slot an offset from the start of
    // shared.text, as frame_pieces expects. The text alone is not valid JSON until the paged
    // values are put in.
    OverlayFrameText shared;
    write_json_with(*this, shared.text, primary, nullptr, &shared);
    return shared;
}

PagedMembersText::PagedMembersText(const PagedMembers& paged) {
    for (std::size_t m = 0; m < OverlayFrameText::member_count; ++m) {
        write_paged_value(text, static_cast<Member>(m), paged);
        // The ends run on through the joined text: values of 4 and 3 bytes give ends 4 and 7, so
        // each value starts where the one before it ended.
        ends[m] = text.size();
    }
}

FramePieces frame_pieces(const OverlayFrameText& shared, const PagedMembersText& own) {
    // The pieces are cut as string views into both arguments, so these must stay alive and
    // unchanged while the pieces are in use.
    const std::string_view text = shared.text;
    const std::string_view values = own.text;
    FramePieces pieces;
    std::size_t from = 0;
    std::size_t value_from = 0;
    for (std::size_t m = 0; m < OverlayFrameText::member_count; ++m) {
        // Even places take shared text and odd places the paged values. With slots at 20 and 50,
        // piece 0 is bytes 0 to 20, piece 1 the first value, piece 2 bytes 20 to 50 and piece 3
        // the second value. Writing the pieces in order gives the full JSON.
        pieces[2 * m] = text.substr(from, shared.slots[m] - from);
        pieces[2 * m + 1] = values.substr(value_from, own.ends[m] - value_from);
        from = shared.slots[m];
        value_from = own.ends[m];
    }
    // What follows the last slot has no value after it, which makes the number of pieces odd.
    pieces.back() = text.substr(from);
    return pieces;
}

std::string CaptionSnapshot::to_json_text() const {
    std::string out;
    write_json(out);
    return out;
}

// ---- Text helpers ----

std::vector<std::string_view> collect_words(std::string_view text) {
    // The words are views into `text`, which must outlive them.
    std::vector<std::string_view> words;
    for_each_word(text, [&](std::size_t a, std::size_t b, bool) { words.push_back(text.substr(a, b - a)); });
    return words;
}

namespace {

// Where joining segment texts stands after some pieces: what the next piece is joined by.
struct JoinState {
    bool joined_empty = true;   // nothing appended to the concatenation yet
    bool ends_in_word = false;  // the concatenation ends inside a word
};

// Appends to `out` what joining the piece `t` adds to the joined text, which is non-empty
// when `have_text`; `info` turns false where the piece is not plain text. One pass over the
// pieces gives the words of their spaced concatenation joined by single spaces: a piece's
// first word continues the previous word when nothing separates them.
void join_piece(JoinState& st, std::string_view t, bool have_text, std::string& out, PlainText& info) {
    // Pieces are separated by a space unless the next one starts with closing punctuation or a
    // space. "Hello" and ", world" give "Hello, world". An empty piece in between still separates,
    // so "Hello", "" and "," give "Hello ,".
    if (!st.joined_empty && (t.empty() || !joins_without_space(t.front()))) st.ends_in_word = false;
    if (t.empty()) return;
    st.joined_empty = false;
    if (const PlainText pt = plain_text(t); pt.plain) {
        info.ascii = info.ascii && pt.ascii;
        // A plain piece already has single spaces between its words, so it is copied whole and
        // needs at most one space in front. It also cannot end in white space, hence the fixed
        // ends_in_word below.
        if (!st.ends_in_word && have_text) out += ' ';
        out.append(t);
        st.ends_in_word = true;
        return;
    }
    // One piece that is not plain settles it for the whole result. Later plain pieces only narrow
    // the ascii flag and never set plain again.
    info = PlainText{};
    std::size_t last_end = 0;
    for_each_word(t, [&](std::size_t a, std::size_t b, bool) {
        // Only a word at offset 0 can continue the previous piece's last word. Any later word had
        // white space before it, which shrinks to a single space.
        if (!(a == 0 && st.ends_in_word) && have_text) out += ' ';
        out.append(t.data() + a, b - a);
        have_text = true;
        last_end = b;
    });
    // True only if the last word reaches the end of the piece. After "Hello " or a piece of mere
    // white space it is false, and the next piece is set off by a space even if it starts with a
    // comma.
    st.ends_in_word = last_end == t.size();
}

// join_segment_texts that also tells whether the result is plain text (every piece was).
template <class Segments>
std::string join_texts(const Segments& segments, PlainText& info) {
    info = PlainText{true, true};
    std::size_t total = 0;
    // One extra byte per piece covers its joining space, and runs of white space only shrink, so
    // the output never outgrows this.
    for (const auto& s : segments) total += s.text.size() + 1;
    std::string out;
    out.reserve(total);
    JoinState st;
    for (const auto& seg : segments) join_piece(st, seg.text, !out.empty(), out, info);
    if (out.empty()) info = PlainText{};
    return out;
}

// Greedy line layout: calls on_word(a, b, new_line) for each word [a, b) of `text`, with
// new_line set where the word begins a line (a line holds as many words as fit in `width`
// characters, a longer word alone).
template <class OnWord>
void lay_out_words(std::string_view text, std::size_t width, OnWord&& on_word) {
    std::size_t line_len = 0;
    bool any = false;
    for_each_word(text, [&](std::size_t a, std::size_t b, bool ascii) {
        const std::size_t len = word_chars(text.substr(a, b - a), ascii);
        // The 1 is the space before the word. With width 7, "one two three" puts "one two" on the
        // first line, as 3 + 1 + 3 is not above 7, and "three" starts the second. The first word
        // always begins a line, whatever its length.
        const bool new_line = !any || line_len + 1 + len > width;
        line_len = new_line ? len : line_len + 1 + len;
        any = true;
        on_word(a, b, new_line);
    });
}

// Appends to `starts` the byte offsets at which the greedy lines of `text` begin, laid out
// from `from`, which must be where a line begins (greedy lines depend only on that).
void lay_out_lines(std::string_view text, std::size_t from, std::size_t width, std::vector<std::size_t>& starts) {
    lay_out_words(text.substr(from), width, [&](std::size_t a, std::size_t, bool new_line) {
        // The scanner saw only the part from `from` on, so its offsets are shifted back to
        // positions in the whole text.
        if (new_line) starts.push_back(from + a);
    });
}

template <class Segments>
std::vector<SegmentTimestamp> recent_times(const Segments& segments, std::size_t count) {
    // The size is compared first because the subtraction is unsigned and would wrap when there are
    // fewer than `count` segments.
    const std::size_t from = segments.size() > count ? segments.size() - count : 0;
    std::vector<SegmentTimestamp> out;
    out.reserve(segments.size() - from);
    for (std::size_t i = from; i < segments.size(); ++i)
        out.push_back(SegmentTimestamp{segments[i].start_time, segments[i].end_time});
    return out;
}

}  // namespace

std::string join_segment_texts(const std::vector<CaptionSegment>& segments) {
    PlainText info;
    return join_texts(segments, info);
}

std::string join_with_spacing(std::string_view first, std::string_view second) {
    if (first.empty()) return std::string(second);
    if (second.empty()) return std::string(first);
    std::string out;
    out.reserve(first.size() + second.size() + 1);
    out.append(first);
    // Unlike join_piece this looks only at the two characters that meet and leaves the white space
    // inside either text alone.
    const bool no_space = first.back() == ' ' || first.back() == '\n' || joins_without_space(second.front());
    if (!no_space) out += ' ';
    out.append(second);
    return out;
}

std::string wrap_tail_lines(std::string_view text, std::size_t line_limit, std::size_t width) {
    // These checks also guard wrap_plain, which needs at least one line to keep.
    if (text.empty() || line_limit == 0) return {};
    if (const PlainText pt = plain_text(text); pt.plain) return wrap_plain(text, pt.ascii, line_limit, width);
    // Greedy lines depend only on where a line starts: find the start of each of the last
    // `line_limit` lines in one pass, then lay out again from the first of them.
    std::deque<std::size_t> starts;  // byte offsets of the kept lines' first words
    lay_out_words(text, width, [&](std::size_t a, std::size_t, bool new_line) {
        if (!new_line) return;
        starts.push_back(a);
        if (starts.size() > line_limit) starts.pop_front();
    });
    // Text made only of white space has no words and therefore no lines.
    if (starts.empty()) return {};
    // The tail begins where a line began, so the second pass repeats the same breaks and yields at
    // most line_limit lines.
    const std::string_view tail = text.substr(starts.front());
    std::string out;
    out.reserve(tail.size());
    lay_out_words(tail, width, [&](std::size_t a, std::size_t b, bool new_line) {
        if (!out.empty()) out += new_line ? '\n' : ' ';
        out.append(tail.data() + a, b - a);
    });
    return out;
}

std::vector<SegmentTimestamp> collect_recent_segments(const std::vector<CaptionSegment>& segments,
                                                      std::size_t count) {
    return recent_times(segments, count);
}

std::vector<SegmentTimestamp> collect_recent_segments(const SegmentList& segments, std::size_t count) {
    return recent_times(segments, count);
}

// ---- Final texts ----

void FinalText::append(std::string_view segment_text) {
    std::string piece;
    PlainText info{true, true};
    // The join state is carried over between calls, so appending segments one at a time gives the
    // same text as joining them all at once.
    JoinState st{joined_empty_, ends_in_word_};
    join_piece(st, segment_text, !text_.empty(), piece, info);
    // Stored before the early return, because a piece that adds no text can still change how the
    // next one is joined.
    joined_empty_ = st.joined_empty;
    ends_in_word_ = st.ends_in_word;
    if (piece.empty()) return;
    text_.append(piece);
    // Valid UTF-8 escapes character by character, so the pieces' forms add up to the
    // text's; invalid bytes are written by the library writer from the whole text.
    if (json_valid_ && is_valid_utf8(piece)) {
        std::string escaped;
        write_json_string(escaped, piece);
        // The writer puts the piece in quotes. They are cut off, so json_ holds only the escaped
        // body and grows along with text_.
        json_.append(std::string_view(escaped).substr(1, escaped.size() - 2));
    } else {
        // Once one piece fails, json_ no longer matches text_ and is not extended again, even for
        // later valid pieces.
        json_valid_ = false;
    }
    if (width_) lay_out_from_last_line();
}

void FinalText::lay_out_from_last_line() {
    // Text added at the end moves no line but the last.
    std::size_t from = 0;
    if (!line_starts_.empty()) {
        // The last line must be laid out again because new text may join it or lengthen its last
        // word. With width 11, adding "!" to "Hello world" makes 12 characters, so "world!" moves
        // down and the starts go from 0 to 0 and 6. Earlier lines were closed by a word that did
        // not fit, and still does not.
        from = line_starts_.back();
        line_starts_.pop_back();
    }
    lay_out_lines(text_.view(), from, *width_, line_starts_);
}

void FinalText::set_width(std::size_t width) {
    if (width_ == width) return;
    width_ = width;
    // A new width can move every break, so the starts are dropped and the layout runs from offset
    // 0.
    line_starts_.clear();
    lay_out_from_last_line();
}

JsonTextCache FinalText::json() const {
    // An empty cache tells the writer to work from the text itself.
    if (!json_valid_) return {};
    return JsonTextCache(text_.share(), json_.share());
}

std::size_t FinalText::tail_start(std::size_t line_limit) const {
    if (line_limit == 0) return text_.size();  // nothing shows
    // With 5 lines and a limit of 2 this is the start of the fourth line, line_starts_[3]. With no
    // more lines than the limit, or no width set, the whole text is the tail.
    return line_starts_.size() > line_limit ? line_starts_[line_starts_.size() - line_limit] : 0;
}

void push_unique_language(std::vector<std::string>& languages, std::string_view code) {
    // Codes are compared without surrounding blanks and without regard to ASCII case, and the
    // first spelling stays: " en-gb " adds nothing after "en-GB".
    const std::string_view trimmed = trim(code);
    if (trimmed.empty()) return;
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
    // Every call searches the whole list, which suits short lists. CaptionState uses its segment
    // indexes for the growing final ones.
    if (is_blank(segment.text) || contains_segment(segments, segment)) return;
    segments.push_back(std::move(segment));
}

void push_text_segment(std::vector<CaptionSegment>& segments, std::string_view text, std::string_view language) {
    push_segment(segments, CaptionSegment{std::string(text), std::string(language), std::nullopt, std::nullopt});
}

std::vector<CaptionSegment> single_segment(std::string_view text, std::string_view language) {
    if (is_blank(text)) return {};
    return {CaptionSegment{std::string(text), std::string(language), std::nullopt, std::nullopt}};
}

std::vector<CaptionSegment> collect_transcript_segments(const Json& items, std::string_view language) {
    std::vector<CaptionSegment> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        // Items that are not objects come back with empty text and are dropped with the blank
        // ones. Repeated segments are kept here, unlike in push_segment.
        CaptionSegment seg = CaptionSegment::from_json(item, language);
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
      set_language_count_(target_languages_.size()),
      last_update_time_(now) {
    // With no target language given, the primary is "en-GB" while the list stays empty.
    // set_language_count_ is initialised from the deduplicated member, so target_languages_ must
    // be declared before it in the class.
    target_language_ = target_languages_.empty() ? std::string("en-GB") : target_languages_.front();
}

CaptionSnapshot CaptionState::set_status(std::string operator_status, std::optional<std::string> public_status,
                                         double now) {
    operator_status_ = std::move(operator_status);
    // Without a new public status the old one stays; only the operator status is always replaced.
    if (public_status) public_status_ = std::move(*public_status);
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::apply_text(std::string_view source_text, std::string_view target_text,
                                         Finality finality, std::string_view source_language,
                                         std::string_view target_language, double now) {
    if (finality == Finality::final) {
        // Final text takes the place of what was tentative, so the source's tentative segments go,
        // and on the target side only those of this language. Other languages keep theirs until
        // their own update comes.
        source_tentative_.clear();
        push_final_source(CaptionSegment{std::string(source_text), std::string(source_language), std::nullopt,
                                         std::nullopt});
        if (auto it = target_tentative_.find(target_language); it != target_tentative_.end())
            target_tentative_.erase(it);
        push_final_target(std::string(target_language), CaptionSegment{std::string(target_text),
                                                                       std::string(target_language), std::nullopt,
                                                                       std::nullopt});
    } else {
        source_tentative_ = single_segment(source_text, source_language);
        // A blank target text stores an empty list, which removes the old tentative text from
        // display.
        target_tentative_.insert_or_assign(std::string(target_language), single_segment(target_text, target_language));
    }
    push_unique_language(target_languages_, target_language);
    last_update_time_ = now;
    return snapshot();
}

void CaptionState::apply_source_update(const Json& u) {
    std::string language = source_language_;
    const bool is_object = u.is_object();
    if (is_object) {
        // The update's language is only the default for its items; an item with its own language
        // keeps that.
        if (auto it = u.find("language"); it != u.end() && it->is_string()) language = it->get<std::string>();
        if (auto it = u.find("concluded"); it != u.end() && it->is_array())
            for (const auto& item : *it) push_final_source(CaptionSegment::from_json(item, language));
    }
    // Tentative text is replaced by each update and never added to. It is cleared even if the
    // update has no tentative list, so that words already concluded do not show twice.
    source_tentative_.clear();
    if (is_object)
        if (auto it = u.find("tentative"); it != u.end() && it->is_array())
            source_tentative_ = collect_transcript_segments(*it, language);
}

bool CaptionState::takes_target_language(std::string_view language) const {
    auto listed = [&](std::string_view code) {
        return std::find(target_languages_.begin(), target_languages_.end(), code) != target_languages_.end();
    };
    // Known languages are always accepted, so reaching the limit never stops a language that
    // already has captions.
    if (listed(language) || target_final_.contains(language) || target_tentative_.contains(language)) return true;
    // Gained so far: list entries beyond the set ones, and keys (each a caption line) that
    // no list entry spells exactly.
    std::size_t gained = target_languages_.size() - set_language_count_;
    for (const auto& [code, _] : target_final_)
        if (!listed(code)) ++gained;
    for (const auto& [code, _] : target_tentative_)
        if (!listed(code) && !target_final_.contains(code)) ++gained;
    return gained < max_gained_languages;
}

void CaptionState::apply_target_update(const Json& u) {
    std::string language = target_language_;
    const bool is_object = u.is_object();
    if (is_object)
        if (auto it = u.find("language"); it != u.end() && it->is_string()) language = it->get<std::string>();
    // Decided before anything is stored, since storing a segment would itself add the language. A
    // refused update is dropped whole, tentative text included.
    if (!takes_target_language(language)) {
        // Only the first refusal raises the notice. Later ones stay quiet until clear or
        // set_languages resets language_refused_.
        if (!language_refused_) refused_notice_pending_ = true;
        language_refused_ = true;
        return;
    }
    if (is_object) {
        if (auto it = u.find("concluded"); it != u.end() && it->is_array()) {
            for (const auto& item : *it) push_final_target(language, CaptionSegment::from_json(item, language));
        }
    }
    std::vector<CaptionSegment> tentative;
    if (is_object)
        if (auto it = u.find("tentative"); it != u.end() && it->is_array())
            tentative = collect_transcript_segments(*it, language);
    // An update without tentative text removes the language's entry, so an old guess does not
    // linger on screen.
    if (!tentative.empty()) target_tentative_.insert_or_assign(language, std::move(tentative));
    else if (auto it = target_tentative_.find(language); it != target_tentative_.end()) target_tentative_.erase(it);
    push_unique_language(target_languages_, language);
}

void CaptionState::push_final_source(CaptionSegment segment) {
    // A repeated final segment is ignored, so an update that sends concluded segments again does
    // not double the text. List, index and joined text must take on the same segments, which is
    // why they change only here and in clear.
    if (is_blank(segment.text) || source_final_index_.contains(source_final_, segment)) return;
    source_final_text_.append(segment.text);
    source_final_.push_back(std::move(segment));
    source_final_index_.add(source_final_);
}

void CaptionState::push_final_target(const std::string& language, CaptionSegment segment) {
    // The three entries are made before the blank check, so even a blank segment gives its
    // language a caption line. The maps must hold the same keys, and clear empties them together.
    auto& list = target_final_.try_emplace(language).first->second;
    auto& text = target_final_text_.try_emplace(language, settings_.max_chars_per_line).first->second;
    auto& index = target_final_index_.try_emplace(language).first->second;
    if (is_blank(segment.text) || index.contains(list, segment)) return;
    // The text is read before the segment is moved into the list, and the index is updated last,
    // once the list holds the new segment.
    text.append(segment.text);
    list.push_back(std::move(segment));
    index.add(list);
}

// Reading the notice also resets it, so each one is delivered once.
bool CaptionState::take_refused_language_notice() { return std::exchange(refused_notice_pending_, false); }

CaptionSnapshot CaptionState::apply_voice_message(const Json& message, double now) {
    if (message.is_object()) {
        // One message may carry several of these parts, and they are handled in this order. An
        // error comes last, so its status replaces "stream ended". A message that is not an object
        // changes nothing but the update time.
        if (auto it = message.find("source_transcript_update"); it != message.end()) apply_source_update(*it);
        if (auto it = message.find("target_transcript_update"); it != message.end()) apply_target_update(*it);
        if (message.contains("end_of_stream")) operator_status_ = "stream ended";
        if (auto it = message.find("error"); it != message.end()) {
            const Json& e = *it;
            std::optional<std::string_view> text;  // a view: only its cut form is kept
            if (e.is_object()) {
                auto m = e.find("error_message");
                // The reason code is looked up only if error_message is absent. If the entry found
                // is not a string, the whole error value is dumped as JSON text instead.
                if (m == e.end()) m = e.find("reason_code");
                if (m != e.end() && m->is_string()) text = m->get_ref<const std::string&>();
            }
            append_error(text ? cut_outside_text(*text) : cut_outside_text(dump_json(sorted_keys(e))));
            operator_status_ = "deepl error";
        }
    }
    last_update_time_ = now;
    return snapshot();
}

void CaptionState::append_error(std::string message) {
    errors_.push_back(std::move(message));
    // The oldest errors go first, so the list keeps the latest max_errors entries.
    if (errors_.size() > max_errors) errors_.erase(errors_.begin(), errors_.end() - max_errors);
}

CaptionSnapshot CaptionState::push_error(std::string message, double now) {
    append_error(std::move(message));
    operator_status_ = "error";
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::set_mic_level(float level) {
    // NaN fails both comparisons and is kept as it is.
    if (level < 0.0f) level = 0.0f;
    else if (level > 1.0f) level = 1.0f;
    // The level is limited to 0 to 1, so 1.7 is stored as 1. The update time is left alone, as a
    // change in microphone level is not a caption change.
    mic_level_ = level;
    return snapshot();
}

CaptionSnapshot CaptionState::set_languages(std::string source_language,
                                            const std::vector<std::string>& target_languages, double now) {
    source_language_ = std::move(source_language);
    target_languages_ = unique_languages(target_languages);
    // Languages gained from messages are gone from the list, and counting starts again from the
    // new one. Captions already stored stay, and keys among them that the new list does not spell
    // exactly still count as gained.
    set_language_count_ = target_languages_.size();
    language_refused_ = false;
    // With an empty list the previous primary language stays in place.
    if (!target_languages_.empty()) target_language_ = target_languages_.front();
    last_update_time_ = now;
    return snapshot();
}

CaptionSnapshot CaptionState::clear(double now) {
    // Lists, indexes and joined texts are reset together, since a leftover index or text would
    // describe segments that are gone. Languages, statuses and errors are kept.
    source_final_.clear();
    source_final_index_.clear();
    source_final_text_ = FinalText();
    source_tentative_.clear();
    target_final_.clear();
    target_final_index_.clear();
    target_final_text_.clear();
    target_tentative_.clear();
    language_refused_ = false;
    last_update_time_ = now;
    return snapshot();
}

void CaptionState::set_settings(CaptionsConfig settings) {
    settings_ = std::move(settings);
    // The stored line starts must match the configured width, because caption_line uses them to
    // find the visible tail. The source text is not wrapped and needs no new layout.
    for (auto& [_, text] : target_final_text_) text.set_width(settings_.max_chars_per_line);
}

CaptionLine CaptionState::caption_line(std::string_view language) const {
    // Shared empty lists let a language without captions go through the same code, without adding
    // map entries in a const method.
    static const SegmentList no_finals;
    static const std::vector<CaptionSegment> no_tentatives;
    auto fin = target_final_.find(language);
    auto fin_text = target_final_text_.find(language);
    auto ten = target_tentative_.find(language);
    const SegmentList& finals = fin != target_final_.end() ? fin->second : no_finals;
    const FinalText* final_text = fin_text != target_final_text_.end() ? &fin_text->second : nullptr;
    const auto& tentatives = ten != target_tentative_.end() ? ten->second : no_tentatives;

    CaptionLine line;
    line.language = std::string(language);
    const std::string_view final_view = final_text ? final_text->text() : std::string_view();
    line.final_text = std::string(final_view);
    line.tentative_text = join_segment_texts(tentatives);
    const std::size_t lines = settings_.max_lines;
    const std::size_t width = settings_.max_chars_per_line;
    // Only the last `lines` lines show: wrap from where the first of them starts.
    const std::string_view tail = final_view.substr(final_text ? final_text->tail_start(lines) : 0);
    if (settings_.display_tentative && !line.tentative_text.empty())
        line.display_text = wrap_tail_lines(trim(join_with_spacing(tail, line.tentative_text)), lines, width);
    else
        line.display_text = wrap_tail_lines(tail, lines, width);
    line.final_segments = finals;
    // Only the times of the last 10 final segments are passed on, while final_segments holds all
    // of them.
    line.segment_timestamps = collect_recent_segments(finals, 10);
    if (final_text) line.final_text_json = final_text->json();
    return line;
}

CaptionSnapshot CaptionState::snapshot() const {
    CaptionSnapshot s;
    s.final_source_pl = std::string(source_final_text_.text());
    s.final_source_json = source_final_text_.json();
    s.tentative_source_pl = join_segment_texts(source_tentative_);

    // The codes are views into the language list and the map keys, which do not change during this
    // const method.
    std::vector<std::string_view> codes;
    codes.reserve(target_languages_.size() + target_final_.size() + target_tentative_.size());
    for (const auto& l : target_languages_)
        if (!is_blank(l)) codes.push_back(l);
    for (const auto& [code, _] : target_final_)
        if (!is_blank(code)) codes.push_back(code);
    for (const auto& [code, _] : target_tentative_)
        if (!is_blank(code)) codes.push_back(code);
    // Sorting brings equal codes together for unique and lets each line go in at the end of the
    // map. The comparison is exact, so codes that differ only in case get lines of their own.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    // At least one line must exist, as the fallback below dereferences the map's first entry.
    if (codes.empty()) codes.push_back(target_language_);
    for (const auto code : codes) s.translations.emplace_hint(s.translations.end(), code, caption_line(code));

    auto primary = s.translations.find(target_language_);
    // If the primary language has no line, the first code in map order fills the primary fields.
    if (primary == s.translations.end()) primary = s.translations.begin();
    const CaptionLine& p = primary->second;
    s.final_target_en = p.final_text;
    s.tentative_target_en = p.tentative_text;
    s.display_text = p.display_text;
    s.final_target_segments = p.final_segments;
    s.segment_timestamps = p.segment_timestamps;
    s.final_target_json = p.final_text_json;

    s.target_languages = target_languages_;
    s.mode = mode_;
    s.public_status = public_status_;
    s.operator_status = operator_status_;
    s.mic_level = mic_level_;
    s.latency_ms = std::nullopt;
    s.last_update_time = last_update_time_;
    // No paging happens here, so the backlog is written as zero and null unless a writer is given
    // PagedMembers.
    s.caption_backlog_pages = 0;
    s.caption_backlog_ms = std::nullopt;
    s.clear_after_silence_ms = settings_.clear_after_silence_ms;
    s.errors = errors_;
    s.source_language = source_language_;
    s.target_language = target_language_;
    return s;
}

}  // namespace halyard

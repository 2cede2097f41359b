/*
 * Text helpers over UTF-8: validation and repair, trimming, word splitting, case mapping, cutting,
 * escaping, and a clock reading. Most walk the text through `next_scalar`, which turns each
 * malformed byte into U+FFFD and moves on, so they accept arbitrary bytes. The trimming and
 * splitting functions return views into the caller's text, which must outlive them.
 */
#include "base/text.hpp"

#include <chrono>
#include <locale>

#include "base/utf8_scan.hpp"

namespace halyard {

// Zero-width characters such as U+200B are not in the set, so trimming keeps them and they do not
// separate words.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Needs `pos < s.size()`. It moves `pos` forward by at least one byte, which is what ends the
// loops built on it.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if (!decode_utf8(s.data() + pos, s.size() - pos, len, cp)) {
        // Only one byte is skipped, so a good character right after a broken lead byte is still
        // read: 0xE2 followed by "A" gives U+FFFD, then "A".
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

// Expects a Unicode scalar value and does not check for surrogates or values past U+10FFFF. For é,
// 0xE9: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {
// Like next_scalar but tells whether the sequence was valid (U+FFFD itself is valid).
bool scalar_valid(std::string_view s, std::size_t& pos, char32_t& c) {
    const std::size_t start = pos;
    c = next_scalar(s, pos);
    if (c != 0xFFFD) return true;
    // A malformed byte moves `pos` by one, a real U+FFFD by three (EF BF BD). Testing the length
    // first also keeps the two later reads inside the text.
    return pos - start == 3 && static_cast<unsigned char>(s[start]) == 0xEF &&
           static_cast<unsigned char>(s[start + 1]) == 0xBF &&
           static_cast<unsigned char>(s[start + 2]) == 0xBD;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
    // Every text read from a file or a peer is checked: ASCII runs go eight bytes a step.
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // The length test keeps the eight-byte load inside the text. A block with any non-ASCII
        // byte, or a shorter tail, goes through the single steps below.
        if (n - i >= 8 && (scan::load8(p + i) & scan::byte_high_bits) == 0) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(p[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        if (!decode_utf8(p + i, n - i, len, cp)) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // The extra eight bytes are only a head start: each bad byte grows to the three bytes of
    // U+FFFD, so "a\xFFb" goes from three bytes to five.
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        char32_t c;
        if (scalar_valid(s, pos, c)) out.append(s.substr(start, pos - start));
        else append_utf8(out, 0xFFFD);
    }
    return out;
}

// Different paths can give the same text, so the result cannot be relied on to find the file
// again.
std::string path_to_utf8_lossy(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

namespace {
// Byte length of the white-space scalar ending at `end`, or 0.
std::size_t trailing_space_len(std::string_view s, std::size_t end) {
    // Step back to the start of the last scalar (at most 4 bytes).
    std::size_t start = end;
    for (int i = 0; i < 4 && start > 0; ++i) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    std::size_t pos = start;
    const char32_t c = next_scalar(s.substr(0, end), pos);
    // The bytes stepped over are not one whole scalar, for example a space followed by a stray
    // 0xA0: decoding stops after the space, and the stray byte counts as text.
    if (pos != end) return 0;
    return is_white_space(c) ? end - start : 0;
}
}  // namespace

// A malformed byte reads as U+FFFD, which is not white space, so trimming stops there and keeps
// it.
std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            if (!is_white_space(b)) break;
            ++pos;
            continue;
        }
        std::size_t next = pos;
        if (!is_white_space(next_scalar(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

// Works backwards, so its cost depends on the white space removed and not on the text's length.
// With "a", U+00A0 and a newline, the newline goes first, then the two bytes of U+00A0, and "a"
// stops it.
std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const auto b = static_cast<unsigned char>(s[end - 1]);
        if (b < 0x80) {
            if (!is_white_space(b)) break;
            --end;
            continue;
        }
        const std::size_t n = trailing_space_len(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// Counts scalars, not what a reader sees as letters: "e" with a combining accent is two, and each
// malformed byte is one.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        next_scalar(s, pos);
        ++n;
    }
    return n;
}

std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // `npos` means the walk is between words; any other value is the byte where the current word
    // began.
    std::size_t word_start = std::string_view::npos;
    while (pos < s.size()) {
        const std::size_t here = pos;
        const char32_t c = next_scalar(s, pos);
        if (is_white_space(c)) {
            if (word_start != std::string_view::npos) {
                words.push_back(s.substr(word_start, here - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = here;
        }
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
    return words;
}

// Equals `split_words(s).size()` without building the list: a word is counted at its first
// character.
std::size_t word_count(std::string_view s) {
    std::size_t n = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const bool space = is_white_space(next_scalar(s, pos));
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

// Bytes of multi-byte characters fall outside A to Z, so UTF-8 passes through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {
const std::ctype<wchar_t>* unicode_ctype() {
    static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
        try {
            // The facet belongs to the locale, so the locale is static too and keeps the pointer
            // valid. Where the system lacks this locale the constructor throws, and null is
            // remembered for the rest of the run.
            static const std::locale loc("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(loc);
        } catch (...) {
            return nullptr;
        }
    }();
    return facet;
}
}  // namespace

namespace {
enum class LetterCase { lower, upper };

// Full case mapping of every scalar: ASCII by hand, the rest by the UTF-8 locale's table
// (unchanged where there is none), plus the one-to-many mappings the table cannot express.
std::string change_case(std::string_view s, LetterCase to) {
    const auto* facet = unicode_ctype();
    const bool lower = to == LetterCase::lower;
    const char32_t from_a = lower ? 'A' : 'a';
    const char32_t to_a = lower ? 'a' : 'A';
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c = next_scalar(s, pos);
        if (lower && c == 0x130) {  // İ lower-cases to i followed by a combining dot above
            out += 'i';
            append_utf8(out, 0x307);
            continue;
        }
        if (!lower && c == 0xDF) {  // ß has no one-letter capital in full upper-casing
            out += "SS";
            continue;
        }
        if (c < 0x80) {
            if (c >= from_a && c <= from_a + 25) c = c - from_a + to_a;
        } else if (facet != nullptr) {
            // The cast keeps every scalar only where wchar_t has 32 bits, as on Linux.
            const auto w = static_cast<wchar_t>(c);
            c = static_cast<char32_t>(lower ? facet->tolower(w) : facet->toupper(w));
        }
        append_utf8(out, c);
    }
    return out;
}
}  // namespace

std::string unicode_lower(std::string_view s) { return change_case(s, LetterCase::lower); }

std::string unicode_upper(std::string_view s) { return change_case(s, LetterCase::upper); }

// The cut text and its mark together make exactly `outside_text_max_chars` characters. With a
// limit of 10 and a mark of 3, a text of 11 keeps its first 7, while a text of 10 comes back
// whole. The mark must be shorter than the limit, or the unsigned subtraction wraps.
std::string cut_outside_text(std::string_view text) {
    // Only the head of the text is looked at, however long it is.
    const std::size_t keep_chars = outside_text_max_chars - char_count(outside_text_cut_mark);
    std::size_t pos = 0;
    std::size_t chars = 0;
    std::size_t keep_end = 0;
    while (pos < text.size() && chars < outside_text_max_chars) {
        next_scalar(text, pos);
        // Recorded after a whole scalar, so the cut does not split a character.
        if (++chars == keep_chars) keep_end = pos;
    }
    if (pos >= text.size()) return to_valid_utf8(text);
    std::string out = to_valid_utf8(text.substr(0, keep_end));
    out += outside_text_cut_mark;
    return out;
}

// Each input byte is looked at once, so the "&" of an entity just written is not escaped again.
// Text that already holds "&amp;" becomes "&amp;amp;".
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Appends to `out` without clearing it. Each refused character gives one "-", however many bytes
// it has, and runs are not merged: "a/é.txt" becomes "a--.txt".
void slug_filter(std::string_view in, std::string& out) {
    std::size_t pos = 0;
    while (pos < in.size()) {
        const char32_t c = next_scalar(in, pos);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.';
        out += keep ? static_cast<char>(c) : '-';
    }
}

std::string slug_filter(std::string_view in) {
    std::string out;
    slug_filter(in, out);
    return out;
}

double unix_now_seconds() {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    // A clock set before 1970 reads as zero and not as a negative time.
    if (since_epoch.count() < 0) return 0.0;
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
    // Near 1.7e9 seconds a double moves in steps of about 2.4e-7, so the nanoseconds survive only
    // to a fraction of a microsecond.
    return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace halyard

#pragma once
// The bulk passes and the word scanner beneath joining and wrapping caption texts.
// Snapshot texts grow with the session and are joined, wrapped and written on every
// change, so the common case gets passes that look at eight bytes at a time
// (base/utf8_scan.hpp). Pure functions; included by the join and wrap code only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8_scan.hpp"

namespace halyard::detail {

// Plain text: valid UTF-8 without control characters whose only white space is single
// U+0020 characters between words. Its words are the runs between spaces and its length
// in characters is its byte count less its continuation bytes.
struct PlainText {
    bool plain = false;
    bool ascii = false;
};

inline PlainText plain_text(std::string_view s) {
    const std::size_t n = s.size();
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
                    const std::uint64_t keep = (std::uint64_t{1} << (8 * k)) - 1;
                    x = (x & keep) | (~keep & (scan::byte_low_bits * 'a'));
                }
                if (scan::bytes_below(x, 0x20) != 0) return {};
                const std::uint64_t sp = scan::zero_bytes(x ^ (scan::byte_low_bits * ' '));
                if ((sp & (sp << 8)) != 0 || (prev_space && (sp & 0x80) != 0)) return {};
                prev_space = k == 8 && (sp >> 63) != 0;
                i += k;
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
        if (!decode_utf8(p + i, n - i, len, cp) || is_white_space(cp)) return {};
        ascii = false;
        prev_space = false;
        i += len;
    }
    return {true, ascii};
}

// Byte offset of the character that follows the next `k` characters from `i` in plain
// text, or the end.
inline std::size_t advance_chars(std::string_view s, std::size_t i, std::size_t k, bool ascii) {
    const std::size_t n = s.size();
    if (ascii) return k >= n - i ? n : i + k;
    const char* p = s.data();
    while (n - i >= 8) {
        const std::size_t chars = 8 - scan::continuation_bytes(scan::load8(p + i));
        if (chars > k) break;
        k -= chars;
        i += 8;
    }
    for (; i < n; ++i) {
        if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
        if (k == 0) return i;
        --k;
    }
    return n;
}

// Byte classes of the word scanner: part of a word, ASCII white space, or the lead byte of
// a sequence that may encode non-ASCII white space (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 all start with C2, E1, E2 or E3). No other byte
// can begin a white-space character, so the rest are scanned a byte at a time.
enum : unsigned char { word_byte = 0, space_byte = 1, maybe_space_byte = 2 };
constexpr auto make_class_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0x09; c <= 0x0D; ++c) t[c] = space_byte;
    t[0x20] = space_byte;
    t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = maybe_space_byte;
    return t;
}
inline constexpr auto byte_class = make_class_table();

// Byte length of the white-space character at `i`, or 0.
inline std::size_t space_at(std::string_view s, std::size_t i) {
    const unsigned char cls = byte_class[static_cast<unsigned char>(s[i])];
    if (cls == space_byte) return 1;
    if (cls == word_byte) return 0;
    std::size_t next = i;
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
            if (cls == maybe_space_byte && space_at(s, i) != 0) break;
            ascii = ascii && c < 0x80;
            ++i;
        }
        f(start, i, ascii);
    }
}

inline std::size_t word_chars(std::string_view word, bool ascii) { return ascii ? word.size() : char_count(word); }

}  // namespace halyard::detail

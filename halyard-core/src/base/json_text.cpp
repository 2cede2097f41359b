#include "base/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/float_text.hpp"
#include "base/json_util.hpp"
#include "base/utf8_scan.hpp"

namespace halyard {

namespace {

// 0: copied as is; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr auto make_escape_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}
constexpr auto escape_table = make_escape_table();

// The escape of each byte below 0x60 that needs one, as `dump_json` writes it.
struct Escape {
    char text[6];
    unsigned char size;
};
constexpr auto make_escapes() {
    std::array<Escape, 0x60> t{};
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 0x20; ++c)
        t[c] = Escape{{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]}, 6};
    const auto two = [](char second) { return Escape{{'\\', second}, 2}; };
    t['\b'] = two('b');
    t['\f'] = two('f');
    t['\n'] = two('n');
    t['\r'] = two('r');
    t['\t'] = two('t');
    t['"'] = two('"');
    t['\\'] = two('\\');
    return t;
}
constexpr auto escapes = make_escapes();

// Flags the bytes of `x` that need an escape; only the lowest flag is exact.
inline std::uint64_t escape_flags(std::uint64_t x) {
    return scan::bytes_below(x, 0x20) | scan::zero_bytes(x ^ (scan::byte_low_bits * '"')) |
           scan::zero_bytes(x ^ (scan::byte_low_bits * '\\'));
}

// Up to eight bytes of `p` as one word; the bytes past `left` read as blanks, which need
// no escape and are no part of a multi-byte sequence.
inline std::uint64_t load_up_to8(const char* p, std::size_t left) {
    if (left >= 8) return scan::load8(p);
    std::uint64_t x = scan::byte_low_bits * ' ';
    std::memcpy(&x, p, left);
    return x;
}

}  // namespace

// Two passes: the first checks the text and measures its written form, the second writes
// it into space grown once; most texts need no escape at all and are copied whole.
void write_json_string(std::string& out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t extra = 0;  // what the escapes add
    for (std::size_t i = 0; i < n;) {
        const std::uint64_t x = load_up_to8(p + i, n - i);
        const std::uint64_t flags = (x & scan::byte_high_bits) | escape_flags(x);
        if (flags == 0) {
            i += 8;
            continue;
        }
        i += scan::first_flagged_byte(flags);
        const auto c = static_cast<unsigned char>(p[i]);
        if (escape_table[c] == 1) {
            extra += escapes[c].size - 1u;
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        if (!decode_utf8(p + i, n - i, len, cp)) {
            // Invalid UTF-8 is rare: leave its replacement to the library's string writer
            // (a lone string holds no float), so both forms stay identical.
            out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
        i += len;
    }
    const std::size_t mark = out.size();
    out.resize(mark + n + extra + 2);
    char* w = out.data() + mark;
    *w++ = '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; extra != 0 && i < n;) {
        const std::uint64_t flags = escape_flags(load_up_to8(p + i, n - i));
        if (flags == 0) {
            i += 8;
            continue;
        }
        i += scan::first_flagged_byte(flags);
        const Escape& e = escapes[static_cast<unsigned char>(p[i])];
        std::memcpy(w, p + run, i - run);
        w += i - run;
        std::memcpy(w, e.text, e.size);
        w += e.size;
        extra -= e.size - 1u;
        run = ++i;
    }
    if (n > run) std::memcpy(w, p + run, n - run);  // an empty view may have no data
    w[n - run] = '"';
}

void write_json_int(std::string& out, std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_json_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void write_json_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    append_float_text(out, v);
}

}  // namespace halyard

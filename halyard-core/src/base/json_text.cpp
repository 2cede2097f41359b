#include "base/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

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

}  // namespace

void write_json_string(std::string& out, std::string_view s) {
    const std::size_t mark = out.size();
    out += '"';
    const std::size_t n = s.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            // Jump to the first byte that needs a look: a quotation mark, a backslash, a
            // control character or a non-ASCII byte. (The lowest flag of `bytes_below` is
            // always a real one.)
            const std::uint64_t x = scan::load8(s.data() + i);
            const std::uint64_t flags = (x & scan::byte_high_bits) | scan::bytes_below(x, 0x20) |
                                        scan::zero_bytes(x ^ (scan::byte_low_bits * '"')) |
                                        scan::zero_bytes(x ^ (scan::byte_low_bits * '\\'));
            if (flags == 0) {
                i += 8;
                continue;
            }
            i += scan::first_flagged_byte(flags);
        }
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
            std::size_t len = 0;
            char32_t cp = 0;
            if (!decode_utf8(s.data() + i, n - i, len, cp)) {
                // Invalid UTF-8 is rare: leave its replacement to the library writer so
                // both forms stay identical.
                out.resize(mark);
                out += dump_json(Json(std::string(s)));
                return;
            }
            out.append(s.data() + i, len);
            i += len;
        }
        run = i;
    }
    out.append(s.data() + run, n - run);
    out += '"';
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
    // The library's own float writer, so that the text matches the Json form exactly.
    char buf[64];
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

}  // namespace halyard

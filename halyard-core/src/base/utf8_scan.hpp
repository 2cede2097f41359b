#pragma once
// Low-level UTF-8: the program's one decoder of a UTF-8 sequence, and the eight-bytes-at-
// a-time passes the caption engine and the JSON text writer scan long texts with.
// Pure functions.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halyard {

// The well-formed UTF-8 sequence of two to four bytes at `p` (`avail` bytes left): its
// length and scalar value. False for an ASCII byte, a malformed or truncated sequence,
// an overlong form, a surrogate or a value above U+10FFFF.
inline bool decode_utf8(const char* p, std::size_t avail, std::size_t& len, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return false;
    if (len > avail) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(p[k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

namespace scan {

constexpr std::uint64_t byte_low_bits = 0x0101010101010101ULL;
constexpr std::uint64_t byte_high_bits = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// The eight-byte passes read byte 0 as the lowest byte.
static_assert(std::endian::native == std::endian::little);

// 0x80 in every byte of `x` that is zero.
inline std::uint64_t zero_bytes(std::uint64_t x) {
    return ~(((x & ~byte_high_bits) + ~byte_high_bits) | x) & byte_high_bits;
}

// 0x80 in bytes below `n` (n <= 0x80). Borrows may also flag bytes above a flagged one, so
// only "any" and the lowest flag are exact.
inline std::uint64_t bytes_below(std::uint64_t x, unsigned n) { return (x - byte_low_bits * n) & ~x & byte_high_bits; }

// The index of the lowest byte flagged in `mask`.
inline unsigned first_flagged_byte(std::uint64_t mask) { return static_cast<unsigned>(__builtin_ctzll(mask)) / 8; }

// Continuation bytes (10xxxxxx) in `x`.
inline std::size_t continuation_bytes(std::uint64_t x) {
    const std::uint64_t flags = (x & ~(x << 1) & byte_high_bits) >> 7;  // one bit per byte
    return static_cast<std::size_t>((flags * byte_low_bits) >> 56);
}

}  // namespace scan

}  // namespace halyard

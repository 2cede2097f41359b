#include "base/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace halyard {

void append_base64(std::string& out, std::span<const unsigned char> bytes) {
    // The encoder counts in int: a longer input goes in pieces of whole three-byte groups.
    constexpr std::size_t piece_bytes = std::size_t{3} << 28;
    const std::size_t mark = out.size();
    out.resize(mark + base64_length(bytes.size()));
    // Each piece ends in a NUL, which the next piece overwrites; the last one lands on the
    // string's own terminator.
    auto* w = reinterpret_cast<unsigned char*>(out.data() + mark);
    for (std::size_t i = 0; i < bytes.size(); i += piece_bytes) {
        const std::size_t n = std::min(piece_bytes, bytes.size() - i);
        w += EVP_EncodeBlock(w, bytes.data() + i, static_cast<int>(n));
    }
}

std::string base64(std::span<const unsigned char> bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

std::string base64url_unpadded(std::span<const unsigned char> bytes) {
    std::string out = base64(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

}  // namespace halyard

#include "sign_in/pkce.hpp"

#include <array>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace halyard {

namespace {

constexpr std::uint32_t draw_limit = 62u << 26;  // 4,160,749,568

}  // namespace

std::optional<char> alphabet_char_of_draw(std::uint32_t draw) {
    if (draw >= draw_limit) return std::nullopt;
    return sign_in_alphabet[draw >> 26];
}

Result<std::string> random_alphanumeric(std::size_t length) {
    std::string out;
    out.reserve(length);
    // About 3 % of draws are refused; one batch with room to spare usually suffices.
    std::vector<std::uint32_t> draws(length + length / 8 + 4);
    while (out.size() < length) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(draws.data()), static_cast<int>(draws.size() * 4)) != 1)
            return fail("the system's secure random source failed");
        for (std::uint32_t d : draws) {
            if (out.size() == length) break;
            if (auto c = alphabet_char_of_draw(d)) out.push_back(*c);
        }
    }
    OPENSSL_cleanse(draws.data(), draws.size() * 4);
    return out;
}

Result<std::string> random_code_verifier() { return random_alphanumeric(code_verifier_length); }

Result<std::string> random_sign_in_state() { return random_alphanumeric(sign_in_state_length); }

std::string pkce_challenge(std::string_view verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
    // 32 bytes give 44 base64 characters with one "=".
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest_len));
    std::string out(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

}  // namespace halyard

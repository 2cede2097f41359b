/*
 * Makes the two random strings of a sign-in and hashes the verifier into the challenge sent to the
 * provider. Both strings come from random_alphanumeric, which fills a batch of 32-bit draws and
 * passes each through alphabet_char_of_draw until the length is reached.
 */
#include "sign_in/pkce.hpp"

#include <array>
#include <span>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.hpp"

namespace halyard {

namespace {

constexpr std::uint32_t draw_limit = 62u << 26;  // 4,160,749,568

}  // namespace

std::optional<char> alphabet_char_of_draw(std::uint32_t draw) {
    if (draw >= draw_limit) return std::nullopt;
    // The refusal above keeps the index between 0 and 61.
    return sign_in_alphabet[draw >> 26];
}

Result<std::string> random_alphanumeric(std::size_t length) {
    std::string out;
    out.reserve(length);
    // About 3 % of draws are refused; one batch with room to spare usually suffices.
    std::vector<std::uint32_t> draws(length + length / 8 + 4);
    // For 64 characters a batch holds 64 + 8 + 4 = 76 draws; a second one refills the same buffer.
    while (out.size() < length) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(draws.data()), static_cast<int>(draws.size() * 4)) != 1)
            return fail("the system's secure random source failed");
        for (std::uint32_t d : draws) {
            if (out.size() == length) break;
            if (auto c = alphabet_char_of_draw(d)) out.push_back(*c);
        }
    }
    // The draws would reproduce the characters, so they are wiped before the vector frees them.
    OPENSSL_cleanse(draws.data(), draws.size() * 4);
    return out;
}

Result<std::string> random_code_verifier() { return random_alphanumeric(code_verifier_length); }

Result<std::string> random_sign_in_state() { return random_alphanumeric(sign_in_state_length); }

std::string pkce_challenge(std::string_view verifier) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
    return base64url_unpadded(std::span(digest.data(), digest_len));
}

}  // namespace halyard

#pragma once
// The random values of a sign-in and the PKCE challenge (RFC 7636, SHA-256 method). Pure
// functions, safe from any thread; randomness comes from the operating system's secure source.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halyard {

inline constexpr std::string_view sign_in_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t code_verifier_length = 64;
inline constexpr std::size_t sign_in_state_length = 36;

// The character of one 32-bit draw: its top six bits index the alphabet; a draw at or
// above 62 * 2^26 is refused (nullopt) and drawn again, so every character is equally likely.
std::optional<char> alphabet_char_of_draw(std::uint32_t draw);

// `length` characters of the alphabet; fails only when the system's random source does.
Result<std::string> random_alphanumeric(std::size_t length);
Result<std::string> random_code_verifier();
Result<std::string> random_sign_in_state();

// SHA-256 of the verifier's bytes in base64url without padding: 43 characters.
std::string pkce_challenge(std::string_view verifier);

}  // namespace halyard

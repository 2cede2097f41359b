#pragma once
// Base64 of bytes (RFC 4648): the standard alphabet with "=" padding, as WebSocket keys and
// the realtime service's audio chunks carry it, and the URL-safe alphabet without padding,
// as a PKCE challenge carries it. Pure functions, safe from any thread.

#include <cstddef>
#include <span>
#include <string>

namespace halyard {

// The length of the padded standard form of `byte_count` bytes.
constexpr std::size_t base64_length(std::size_t byte_count) { return 4 * ((byte_count + 2) / 3); }

// Appends the standard form ("+", "/", padded with "=").
void append_base64(std::string& out, std::span<const unsigned char> bytes);
std::string base64(std::span<const unsigned char> bytes);
// The URL-safe form ("-" and "_" in place of "+" and "/") without padding.
std::string base64url_unpadded(std::span<const unsigned char> bytes);

}  // namespace halyard

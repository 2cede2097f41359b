#pragma once
// Percent-encoding of address parts and the one decoder of request paths and query strings.
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

namespace halyard {

// Every byte other than ASCII letters, digits and "-._~" as "%XX" (upper-case hex); a
// space becomes "%20", never "+".
std::string percent_encode(std::string_view text);

// Whether a '+' stands for a space (form data, as in query strings) or for itself (paths).
enum class PlusSign { literal, space };

// Decodes every "%XX" with two hex digits of either case into its byte; a '%' that is not
// followed by two hex digits stays as it is. The result holds the bytes as decoded, not
// checked for UTF-8.
std::string percent_decode(std::string_view in, PlusSign plus);

}  // namespace halyard

#pragma once
// The comma-separated lists of HTTP header fields (`Connection: keep-alive, Upgrade`), as
// the server reads a request's and the WebSocket client an upgrade answer's. Pure
// functions, safe from any thread.

#include <string_view>

namespace halyard {

// Whether one element of the list, without the spaces and tabs around it, is `token` in
// ASCII case-insensitive comparison.
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace halyard

#pragma once
// The rules by which the HTTP layer reads a request head before it looks at the route:
// the request-target forms, the framing by Transfer-Encoding, the Origin of browser
// requests and the WebSocket key. Plain text functions, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyard {

// A request-target in origin form ("/path?query") or in absolute form naming an http
// authority ("http://host:port/path?query"). The absolute form's authority takes the
// place of the Host header; its path is served like the origin form's. The asterisk form
// ("*") passes as the path "*". Any other form: none.
struct RequestTarget {
    std::string path;   // not decoded; "/" when the absolute form has none
    std::string query;  // after '?', empty when there is none
    std::optional<std::string> authority;
};
std::optional<RequestTarget> parse_request_target(std::string_view target);

// How the body of a request is framed by its Transfer-Encoding headers (values in order):
// chunked only when "chunked" is the last coding and appears once; any other list cannot
// be framed by a server and is refused, since a peer could read it otherwise.
enum class TransferFraming { absent, chunked, invalid };
TransferFraming transfer_framing(const std::vector<std::string_view>& header_values);

// True when an Origin header names this server: "http://" with 127.0.0.1, localhost,
// [::1] or the bound host, and the bound port (omitted for port 80). "null", file:// and
// every other origin are foreign.
bool origin_is_this_server(std::string_view origin, std::uint16_t port, std::string_view bound_host);

// A Sec-WebSocket-Key is the base64 form of 16 bytes: 22 base64 characters and "==".
bool websocket_key_is_valid(std::string_view key);

}  // namespace halyard

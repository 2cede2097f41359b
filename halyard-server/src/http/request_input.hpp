#pragma once
// How the HTTP layer reads a request's input before any handler runs: a body or query
// that cannot be read is refused with a plain-text answer (status and text), a JSON body
// must say so in its Content-Type and stay within the body limit, and a query string is
// read as form data. Plain functions, callable from any thread.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halyard {

// A refusal of the HTTP layer: the status and the plain-text body.
struct Refusal {
    unsigned status = 400;
    std::string text;
    bool operator==(const Refusal&) const = default;
};

template <class T>
using Read = std::expected<T, Refusal>;

inline constexpr std::size_t max_json_body_bytes = 2 * 1024 * 1024;

// Refuses a Content-Type (absent: nullopt) that is not application/json or
// application/...+json, with status 415.
std::optional<Refusal> check_json_content_type(std::optional<std::string_view> content_type);
// 413 for a body beyond max_json_body_bytes.
Refusal body_too_large_refusal();
// 400 for a body that could not be read.
Refusal body_read_refusal(std::string_view error);

// The query string as form data, pair by pair in their order: '+' is a space, percent
// escapes are decoded, bytes that do not form UTF-8 become U+FFFD; empty pairs are
// skipped and a key without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> query_string_pairs(std::string_view query);

using QueryMap = std::map<std::string, std::string>;

// The query string as form data; a key given more than once keeps its last value.
QueryMap query_string_map(std::string_view query);

}  // namespace halyard

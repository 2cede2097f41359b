/*
 * Checks a body's declared type and turns a query string into decoded pairs. Refusals are returned
 * as values, so the caller decides how to send them. The map is built from the pair list, so both
 * readings of a query share one set of splitting and decoding rules.
 */
#include "http/request_input.hpp"

#include <fmt/format.h>

#include "base/percent_encoding.hpp"
#include "base/text.hpp"

namespace halyard {

namespace {

// Form-data decoding of one key or value: '+' is a space, percent escapes are decoded;
// bytes that do not form UTF-8 become U+FFFD.
std::string form_decode(std::string_view in) { return to_valid_utf8(percent_decode(in, PlusSign::space)); }

}  // namespace

std::optional<Refusal> check_json_content_type(std::optional<std::string_view> content_type) {
    const Refusal refused{415, "Expected request with `Content-Type: application/json`"};
    if (!content_type) return refused;
    std::string_view v = *content_type;
    if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
    const std::string mime = ascii_lower(trim(v));
    const auto slash = mime.find('/');
    if (slash == std::string::npos) return refused;
    const std::string_view type = std::string_view(mime).substr(0, slash);
    const std::string_view subtype = std::string_view(mime).substr(slash + 1);
    if (type != "application" || subtype.empty()) return refused;
    // The size test refuses a bare "+json", which has no name before the suffix.
    if (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"))) return std::nullopt;
    return refused;
}

Refusal body_too_large_refusal() { return Refusal{413, "Failed to buffer the request body: length limit exceeded"}; }

Refusal body_read_refusal(std::string_view error) {
    return Refusal{400, fmt::format("Failed to buffer the request body: {}", error)};
}

std::vector<std::pair<std::string, std::string>> query_string_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    // With `<=` an empty query takes one pass, whose empty pair is skipped; `pos` then becomes
    // size + 1 and ends the loop. Pairs are split before decoding, so an escaped %26 stays inside
    // its value.
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(pos, amp - pos);
        if (!pair.empty()) {
            // Only the first '=' separates: "c=1=2" gives the value "1=2".
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) pairs.emplace_back(form_decode(pair), std::string());
            else pairs.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
        }
        pos = amp + 1;
    }
    return pairs;
}

QueryMap query_string_map(std::string_view query) {
    QueryMap map;
    // Assignment overwrites, so the last value wins; emplace would keep the first.
    for (auto& [key, value] : query_string_pairs(query)) map[std::move(key)] = std::move(value);
    return map;
}

}  // namespace halyard

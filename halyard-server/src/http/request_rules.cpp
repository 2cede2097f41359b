/*
 * Text rules for the parts of a request head that need more than a comparison: the target, the
 * transfer codings, the origin and the WebSocket key. Each function works on its arguments alone
 * and reports bad input through its result, so the caller chooses the answer.
 */
#include "http/request_rules.hpp"

#include "base/text.hpp"
#include "http/http_types.hpp"

namespace halyard {

namespace {

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Without a '?', substr(0, npos) takes all of `rest` as the path. Only the first '?' splits, so
// "/a?b?c" has the query "b?c".
void split_path_query(std::string_view rest, RequestTarget& out) {
    const auto q = rest.find('?');
    out.path = std::string(rest.substr(0, q));
    out.query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
}

}  // namespace

std::optional<RequestTarget> parse_request_target(std::string_view target) {
    RequestTarget out;
    if (target == "*") {
        out.path = "*";
        return out;
    }
    if (target.starts_with('/')) {
        split_path_query(target, out);
        return out;
    }
    constexpr std::string_view scheme = "http://";
    if (target.size() < scheme.size() || !ascii_iequals(target.substr(0, scheme.size()), scheme)) return std::nullopt;
    const std::string_view after = target.substr(scheme.size());
    const auto end = after.find_first_of("/?#");
    const std::string_view authority = after.substr(0, end);
    if (authority.empty()) return std::nullopt;
    out.authority = std::string(authority);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    if (rest.starts_with('#')) return std::nullopt;
    if (rest.empty() || rest.front() == '?') {
        split_path_query(rest, out);
        out.path = "/";
    } else {
        split_path_query(rest, out);
    }
    return out;
}

// Several header fields count as one list, in their order.
TransferFraming transfer_framing(const std::vector<std::string_view>& header_values) {
    if (header_values.empty()) return TransferFraming::absent;
    std::vector<std::string_view> codings;
    for (const auto value : header_values) {
        std::size_t pos = 0;
        while (pos <= value.size()) {
            auto comma = value.find(',', pos);
            if (comma == std::string_view::npos) comma = value.size();
            const auto coding = trim(value.substr(pos, comma - pos));
            // Parameters (";q=...") belong to their coding.
            const auto name = trim(coding.substr(0, coding.find(';')));
            if (!name.empty()) codings.push_back(name);
            pos = comma + 1;
        }
    }
    // A header that is present but names no coding, such as ",", is invalid and not absent.
    if (codings.empty()) return TransferFraming::invalid;
    std::size_t chunked = 0;
    for (const auto c : codings)
        if (ascii_iequals(c, "chunked")) ++chunked;
    // "gzip, chunked" passes; "chunked, gzip" fails on the last coding and "chunked, chunked" on
    // the count.
    if (chunked == 1 && ascii_iequals(codings.back(), "chunked")) return TransferFraming::chunked;
    return TransferFraming::invalid;
}

bool origin_is_this_server(std::string_view origin, std::uint16_t port, std::string_view bound_host) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !ascii_iequals(origin.substr(0, scheme.size()), scheme)) return false;
    const std::string_view authority = origin.substr(scheme.size());
    // An origin is scheme, host and port only: no user, path, query or fragment.
    if (authority.find_first_of("/?#@ ") != std::string_view::npos) return false;
    return host_names_this_server(authority, port, bound_host);
}

bool websocket_key_is_valid(std::string_view key) {
    key = trim(key);
    // Sixteen bytes in base64 are 22 characters and "==". The size test comes first, so the loop
    // below stays within the key.
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (!is_base64(key[i])) return false;
    return true;
}

}  // namespace halyard

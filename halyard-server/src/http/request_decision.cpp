/*
 * Decides from a request's header and declared length what is to be done with it: a ready answer,
 * a route, a static file or a WebSocket upgrade. decide_request first settles target, framing and
 * host, then resolve looks up the path, and only a route goes on to the origin and input checks.
 * No state is kept; the decision points into the table, whose routes and mounts must outlive it.
 */
#include "http/request_decision.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "base/header_list.hpp"
#include "base/text.hpp"
#include "http/request_input.hpp"
#include "http/request_rules.hpp"

namespace halyard {

namespace http = boost::beast::http;

namespace {

// A request whose framing or target is unreadable: answered 400, then the connection ends,
// since what follows it cannot be told apart from a next request.
Decision bad_request(std::string text) {
    Decision d = answer_with(text_response(400, std::move(text)));
    d.framing = RequestFraming::lost;
    return d;
}

// Looks through the routes before the mounts, so a route hides a mounted file of the same path.
// The first match in table order wins, both for routes and for mounts.
Decision resolve(const ServedTable& table, std::string_view method, std::string_view path) {
    const bool is_head = method == "HEAD";
    const AnswerBody body = is_head ? AnswerBody::omit : AnswerBody::send;
    bool path_known = false;
    for (const auto& route : table.routes) {
        if (route.path != path) continue;
        path_known = true;
        // HEAD is also served by a GET route, with the body left out.
        if (route.method == method || (is_head && route.method == "GET")) {
            Decision d;
            d.kind = Decision::Kind::route;
            d.route = &route;
            d.answer_body = body;
            return d;
        }
    }
    // The path exists under another method: 405 rather than 404, without a look at the mounts.
    if (path_known) return answer_with(empty_response(405));
    for (const auto& mount : table.mounts) {
        // The prefix must end at a segment border: with "/assets", "/assets/a.css" leaves "/a.css"
        // while "/assetsx" does not match. The index is in range, because a path that starts with
        // the prefix and differs from it is longer.
        if (path == mount.prefix || (path.starts_with(mount.prefix) && path[mount.prefix.size()] == '/')) {
            if (method != "GET" && !is_head) return answer_with(empty_response(405));
            Decision d;
            d.kind = Decision::Kind::static_file;
            d.mount = &mount;
            d.mount_rest = std::string(path.substr(mount.prefix.size()));
            d.answer_body = body;
            return d;
        }
    }
    return answer_with(empty_response(404));
}

// The refusal of a request to the socket route that is no WebSocket upgrade.
std::optional<ServerResponse> upgrade_refusal(const http::request_header<>& req) {
    if (req.method() != http::verb::get) return text_response(405, "Request method must be `GET`");
    if (!header_has_token(req[http::field::connection], "upgrade"))
        return text_response(400, "Connection header did not include 'upgrade'");
    if (!ascii_iequals(trim(req[http::field::upgrade]), "websocket"))
        return text_response(400, "`Upgrade` header did not include 'websocket'");
    if (trim(req[http::field::sec_websocket_version]) != "13")
        return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
    // Counted first, because the lookup by name yields only the first of several fields.
    const auto keys = req.count(http::field::sec_websocket_key);
    if (keys == 0) return text_response(400, "`Sec-WebSocket-Key` header missing");
    if (keys > 1 || !websocket_key_is_valid(req[http::field::sec_websocket_key]))
        return text_response(400, "`Sec-WebSocket-Key` header is not valid");
    return std::nullopt;
}

// The views point into req and hold only while its fields stay unchanged.
std::vector<std::string_view> field_values(const http::request_header<>& req, http::field name) {
    std::vector<std::string_view> values;
    for (auto [it, end] = req.equal_range(name); it != end; ++it) values.push_back(it->value());
    return values;
}

// A page of another site may send requests through the operator's browser; they carry
// its Origin. Requests without one (OBS, curl, the desktop's own views) pass.
bool origin_is_foreign(const ServedTable& table, const http::request_header<>& req) {
    const auto origins = field_values(req, http::field::origin);
    if (origins.empty()) return false;
    // Two Origin fields count as foreign even if each names this server.
    return origins.size() > 1 || !origin_is_this_server(origins.front(), table.port, table.host);
}

}  // namespace

Decision answer_with(ServerResponse answer, AnswerBody body) {
    Decision d;
    d.answer = std::move(answer);
    d.answer_body = body;
    return d;
}

Decision decide_request(const ServedTable& table, const http::request_header<>& req,
                        std::optional<std::uint64_t> content_length_bytes) {
    // Parsed first, as the host check below needs the authority it may carry.
    const auto target = parse_request_target(req.target());
    if (!target) return bad_request("Invalid request target");
    // Framing (RFC 9112): chunked must be the last coding and cannot come with a length
    // or in HTTP/1.0; a body framed any other way is refused, not read as a next request.
    const auto codings = field_values(req, http::field::transfer_encoding);
    if (!codings.empty()) {
        if (transfer_framing(codings) != TransferFraming::chunked || req.version() < 11 ||
            req.count(http::field::content_length) != 0)
            return bad_request("Invalid `Transfer-Encoding` header");
    }
    const auto hosts = field_values(req, http::field::host);
    // Two names leave open which one counts, whether sent as two fields or joined by a comma.
    if (hosts.size() > 1 || (hosts.size() == 1 && hosts.front().find(',') != std::string_view::npos))
        return bad_request("Invalid `Host` header");
    // An absolute-form target names the server itself; its Host header does not count.
    const std::string_view host = target->authority ? std::string_view(*target->authority)
                                                    : (hosts.empty() ? std::string_view() : hosts.front());
    // A request with neither authority nor Host arrives here as an empty name and gets 403.
    if (!host_names_this_server(host, table.port, table.host))
        return answer_with(text_response(403, "Forbidden: this server answers only requests addressed to itself"));
    Decision d = resolve(table, req.method_string(), target->path);
    // Ready answers and static files skip the origin and input checks.
    if (d.kind != Decision::Kind::route) return d;
    // A socket route is checked although its upgrade is a GET; routes that are neither sockets nor
    // POST pass whatever their Origin.
    if ((d.route->input == RouteInput::websocket || d.route->method == "POST") && origin_is_foreign(table, req))
        return answer_with(text_response(403, "Forbidden: requests from other sites are not accepted"),
                           d.answer_body);
    switch (d.route->input) {
        case RouteInput::websocket:
            // The kind changes only once the handshake fields hold; until then the decision is a
            // plain route.
            if (auto refusal = upgrade_refusal(req)) return answer_with(std::move(*refusal), d.answer_body);
            d.kind = Decision::Kind::websocket;
            break;
        case RouteInput::json_body: {
            const auto content_type = req.find(http::field::content_type);
            const std::optional<std::string_view> type =
                content_type == req.end() ? std::nullopt : std::optional<std::string_view>(content_type->value());
            if (auto refused = check_json_content_type(type)) return answer_with(refusal_response(*refused), d.answer_body);
            // A body of exactly the limit passes, and one without a declared length is not judged
            // here.
            if (content_length_bytes && *content_length_bytes > max_json_body_bytes)
                return answer_with(refusal_response(body_too_large_refusal()), d.answer_body);
            break;
        }
        case RouteInput::none:
        case RouteInput::query: break;
    }
    return d;
}

}  // namespace halyard

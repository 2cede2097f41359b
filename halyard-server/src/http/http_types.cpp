/*
 * Builds the response records that handlers return and decides whether a Host header is addressed
 * to this server. Values and errors are turned into JSON text and pass through json_text_response,
 * while refusals go out as plain text. The host check keeps no state: it splits off the port,
 * parses it and then compares the name.
 */
#include "http/http_types.hpp"

#include "base/text.hpp"

namespace halyard {

ServerResponse json_response(const Json& value, unsigned status) {
    return json_text_response(dump_json(value), status);
}

ServerResponse json_text_response(std::string json_text, unsigned status) {
    return ServerResponse{status, "application/json", std::move(json_text), {}};
}

ServerResponse html_response(std::string html) {
    return ServerResponse{200, "text/html; charset=utf-8", std::move(html), {}};
}

ServerResponse text_response(unsigned status, std::string text) {
    return ServerResponse{status, "text/plain; charset=utf-8", std::move(text), {}};
}

ServerResponse empty_response(unsigned status) { return ServerResponse{status, "", "", {}}; }

ServerResponse refusal_response(const Refusal& refusal) { return text_response(refusal.status, refusal.text); }

ServerResponse error_response(const Error& error) { return error_response(error, 400); }

ServerResponse error_response(const Error& error, unsigned status) {
    Json body = Json::object();
    body["detail"] = error.message();
    return json_response(body, status);
}

}  // namespace halyard

namespace halyard {

bool host_names_this_server(std::string_view host_header, std::uint16_t port, std::string_view bound_host) {
    std::string_view host = host_header;
    std::string_view port_text;
    // The colons inside an IPv6 literal are not port separators, so the port is looked for only
    // after the closing bracket.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port_text = after.substr(1);
            if (port_text.empty()) return false;
        }
        // The brackets stay, as the comparison below expects "[::1]".
        host = host.substr(0, close + 1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        port_text = host.substr(colon + 1);
        if (port_text.empty()) return false;
        host = host.substr(0, colon);
    }
    unsigned long given_port = 80;
    if (!port_text.empty()) {
        // At most five digits keep the sum at 99999 or less, so it cannot overflow; "08876" still
        // gives 8876.
        if (port_text.size() > 5) return false;
        given_port = 0;
        for (const char c : port_text) {
            if (c < '0' || c > '9') return false;
            given_port = given_port * 10 + static_cast<unsigned long>(c - '0');
        }
    }
    if (given_port != port) return false;
    const std::string name = ascii_lower(host);
    // The bound host counts only when the header's name is not empty, so a missing Host does not
    // match an empty bound host.
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]" || (!name.empty() && name == ascii_lower(bound_host));
}

}  // namespace halyard

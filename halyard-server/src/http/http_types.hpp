#pragma once
// The HTTP layer's request and response as plain records, so that handlers and pages
// never see the protocol library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_input.hpp"
#include "base/error.hpp"
#include "base/json_util.hpp"

namespace halyard {

struct ServerRequest {
    std::string method;  // "GET", "POST", ... as received
    std::string target;  // path and query as received
    std::string path;    // the target before '?', not decoded
    std::string query;   // the target after '?', empty when there is none
    std::optional<std::string> content_type;
    std::string body;
};

struct ServerResponse {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

ServerResponse json_response(const Json& value, unsigned status = 200);
// An answer whose body is JSON text already written.
ServerResponse json_text_response(std::string json_text, unsigned status = 200);
ServerResponse html_response(std::string html);
// A plain-text answer ("text/plain; charset=utf-8").
ServerResponse text_response(unsigned status, std::string text);
ServerResponse empty_response(unsigned status);
ServerResponse refusal_response(const Refusal& refusal);

// Any handler error: status 400 with {"detail": outermost message}.
ServerResponse error_response(const Error& error);
// The same body form with another status.
ServerResponse error_response(const Error& error, unsigned status);

}  // namespace halyard

namespace halyard {

// True when the Host header names this server: 127.0.0.1, localhost, [::1] or the bound
// host, each with the bound port. A Host without a port stands for port 80.
bool host_names_this_server(std::string_view host_header, std::uint16_t port, std::string_view bound_host);

}  // namespace halyard

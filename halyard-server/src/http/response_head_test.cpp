#include "http/response_head.hpp"

#include <sstream>
#include <string>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace halyard {
namespace {

namespace http = boost::beast::http;

// The protocol library's own message, built field by field, is the oracle.
std::string library_form(const ServerResponse& r, unsigned version, bool head, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res.set(name, value);
    if (!head) res.body() = r.body;
    res.keep_alive(keep_alive);
    res.content_length(r.body.size());
    std::ostringstream out;
    out << res;
    return out.str();
}

TEST(ResponseHead, WritesWhatTheLibraryWrites) {
    ServerResponse moved = empty_response(308);
    moved.headers.emplace_back("Location", "/static/operator/");
    ServerResponse retyped = text_response(200, "x");
    retyped.headers.emplace_back("content-type", "text/html");  // replaces the earlier one
    retyped.headers.emplace_back("Location", "/a");
    retyped.headers.emplace_back("LOCATION", "/b");
    struct Case {
        ServerResponse response;
        unsigned version;
        bool head, keep_alive;
    };
    const Case cases[] = {
        {json_response(Json{{"running", false}}), 11, false, true},
        {empty_response(404), 11, false, true},
        {text_response(400, "Bad Request"), 11, false, false},
        {text_response(403, "Forbidden"), 10, false, false},
        {html_response("<p>hi</p>"), 10, false, true},
        {html_response("<p>hi</p>"), 11, true, true},
        {text_response(503, "Service Unavailable: too many open connections"), 11, false, false},
        {text_response(431, "Request Header Fields Too Large"), 11, false, false},
        {moved, 11, false, true},
        {retyped, 11, false, true},
    };
    for (const Case& c : cases) {
        const std::string body = c.head ? std::string() : c.response.body;
        EXPECT_EQ(response_head(c.response, c.version, c.keep_alive, c.response.body.size()) + body,
                  library_form(c.response, c.version, c.head, c.keep_alive))
            << c.response.status << " " << c.version;
    }
}

}  // namespace
}  // namespace halyard

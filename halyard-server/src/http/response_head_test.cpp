/*
 * Compares the hand-written head, followed by the body, with the text that Boost.Beast produces
 * for the same response. The comparison is byte for byte, so the order of fields, their spelling
 * and the reason phrase all count. The cases vary the version, the method, keep-alive and repeated
 * fields.
 */
#include "http/response_head.hpp"

#include <sstream>
#include <string>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace halyard {
namespace {

namespace http = boost::beast::http;

// The request the answer is for: a HEAD request's answer goes out without its body.
enum class Method { get, head };

// The protocol library's own message, built field by field, is the oracle.
std::string library_form(const ServerResponse& r, unsigned version, Method method, AfterAnswer after) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res.set(name, value);
    // For HEAD the message stays without a body, yet the length set below is still that of the
    // full one.
    if (method == Method::get) res.body() = r.body;
    // Connection is set before Content-Length because the library keeps fields in the order they
    // were set, and the head under test writes them in this order.
    res.keep_alive(after == AfterAnswer::keep_alive);
    res.content_length(r.body.size());
    std::ostringstream out;
    out << res;
    return out.str();
}

TEST(ResponseHead, WritesWhatTheLibraryWrites) {
    ServerResponse moved = empty_response(308);
    moved.headers.emplace_back("Location", "/static/operator/");
    ServerResponse retyped = text_response(200, "x");
    // The name differs in case from the one already set, so this covers replacement without regard
    // to case; the two Location spellings below do the same among the added fields.
    retyped.headers.emplace_back("content-type", "text/html");  // replaces the earlier one
    retyped.headers.emplace_back("Location", "/a");
    retyped.headers.emplace_back("LOCATION", "/b");
    struct Case {
        ServerResponse response;
        unsigned version;
        Method method;
        AfterAnswer after;
    };
    constexpr auto get = Method::get;
    constexpr auto keep = AfterAnswer::keep_alive;
    constexpr auto close = AfterAnswer::close;
    const Case cases[] = {
        {json_response(Json{{"running", false}}), 11, get, keep},
        {empty_response(404), 11, get, keep},
        {text_response(400, "Bad Request"), 11, get, close},
        {text_response(403, "Forbidden"), 10, get, close},
        {html_response("<p>hi</p>"), 10, get, keep},
        {html_response("<p>hi</p>"), 11, Method::head, keep},
        {text_response(503, "Service Unavailable: too many open connections"), 11, get, close},
        {text_response(431, "Request Header Fields Too Large"), 11, get, close},
        {moved, 11, get, keep},
        {retyped, 11, get, keep},
    };
    for (const Case& c : cases) {
        // response_head returns no body, so the test appends what would follow it on the wire:
        // nothing for HEAD.
        const std::string body = c.method == Method::head ? std::string() : c.response.body;
        EXPECT_EQ(response_head(c.response, c.version, c.after, c.response.body.size()) + body,
                  library_form(c.response, c.version, c.method, c.after))
            << c.response.status << " " << c.version;
    }
}

}  // namespace
}  // namespace halyard

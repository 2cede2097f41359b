// The decision on a request head, without a socket: the target and framing checks, the
// host check, route and static-folder lookup, the refusals of each input kind and the
// WebSocket upgrade. The same rules over real sockets: http/connection_test.cpp.

#include "http/request_decision.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halyard {
namespace {

namespace http = boost::beast::http;

using Field = std::pair<std::string_view, std::string_view>;
using Fields = std::vector<Field>;

// A table like the server's: one route of each input kind, a POST route without input,
// and two static folders. The server is bound to 10.0.0.2:8876, so that the bound host
// is told apart from the loopback names.
const std::vector<Route> routes = {
    {"GET", "/page", "page", RouteInput::none, {}},
    {"GET", "/api/query", "query", RouteInput::query, {}},
    {"POST", "/api/json", "json", RouteInput::json_body, {}},
    {"POST", "/api/plain", "plain", RouteInput::none, {}},
    {"GET", "/ws", "socket", RouteInput::websocket, {}},
};
// Both prefixes start with /static/, so a lookup has to compare the whole prefix. The
// /static/other/a/b.js case is served by the second entry, which shows that the search goes on
// past the first.
const std::vector<StaticMount> mounts = {{"/static/site", "/srv/site"}, {"/static/other", "/srv/other"}};
// Holds only spans over the two vectors above and a view of the host text. The vectors must
// therefore be declared before it in this source, which fixes their order of construction, and
// must not change while the tests run.
const ServedTable table{routes, mounts, "10.0.0.2", 8876};

constexpr Field own_host{"Host", "127.0.0.1:8876"};

// One request head in a form that fits on a line of a case table. The views refer to string
// literals, so a Request can be copied freely. `length` goes to the decision as its own argument
// and is not derived from `fields`: the case with a Content-Length of 5 beside chunked still
// passes nullopt here.
struct Request {
    std::string_view method;
    std::string_view target;
    Fields fields;
    // None, as for a chunked or absent body; only the cases about long bodies set it.
    std::optional<std::uint64_t> length = std::nullopt;
    // Beast writes a version as major times ten plus minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version = 11;
};

// Builds the head field by field instead of parsing text, so a case can hold what a parser might
// turn away before the decision is reached, such as two Host fields or a Content-Length beside
// chunked.
http::request_header<> head_of(const Request& r) {
    http::request_header<> head;
    // Set as text and not as a verb, so that a method Beast has no verb for, such as BREW, keeps
    // its name.
    head.method_string(r.method);
    head.target(r.target);
    head.version(r.version);
    // insert() appends a field even if the name is already there, whereas set() would replace it.
    // The cases with two hosts, two origins, two keys or a repeated Transfer-Encoding depend on
    // both fields being kept.
    for (const auto& [name, value] : r.fields) head.insert(name, value);
    return head;
}

// A decision as one line: what serves the request, or the answer; then how it ends.
std::string described(const Decision& d) {
    // The switch covers the four kinds and has no default. The pointers are followed only for the
    // kind that sets them: `route` for a route or an upgrade, `mount` for a static file.
    std::string out;
    switch (d.kind) {
        // An answer with an empty body leaves the space after its status, so the tables expect
        // "405 " and "404 " with a trailing space.
        case Decision::Kind::answer: out = fmt::format("{} {}", d.answer.status, d.answer.body); break;
        case Decision::Kind::route: out = fmt::format("route {}", d.route->handler_name); break;
        // The brackets make an empty rest visible: the folder itself gives [], the folder with a
        // slash gives [/].
        case Decision::Kind::static_file: out = fmt::format("static {} [{}]", d.mount->prefix, d.mount_rest); break;
        case Decision::Kind::websocket: out = fmt::format("upgrade {}", d.route->handler_name); break;
    }
    // The two endings are independent and come in this fixed order, so an expected text with
    // neither also states that the body is sent and that the connection can go on to a next
    // request.
    if (d.answer_body == AnswerBody::omit) out += ", no body";
    if (d.framing == RequestFraming::lost) out += ", then close";
    return out;
}

// One row of a test: `name` is used only to identify a failure, `decided` is the text that
// described() must give for the request.
struct Case {
    std::string_view name;
    Request request;
    std::string_view decided;
};

// Runs each row against the shared table and compares the whole line, so a row pins the kind, the
// status and text or the name served, and both endings at once. EXPECT_EQ does not stop the loop,
// so one failing row does not hide those after it.
void expect_decisions(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Adds the row's name to a failure message; without it, failures would all point at the
        // same line below.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(described(decide_request(table, head_of(c.request), c.request.length)), c.decided);
    }
}

// Neither this answer nor the next carries ", then close": a refused host or origin leaves the
// framing sound, unlike the 400 answers for a request that cannot be read.
constexpr std::string_view foreign_host = "403 Forbidden: this server answers only requests addressed to itself";
constexpr std::string_view other_site = "403 Forbidden: requests from other sites are not accepted";

TEST(RequestDecision, HostNamesThisServer) {
    expect_decisions({
        {"loopback address", {"GET", "/page", {own_host}}, "route page"},
        {"loopback name", {"GET", "/page", {{"Host", "LocalHost:8876"}}}, "route page"},
        {"loopback IPv6", {"GET", "/page", {{"Host", "[::1]:8876"}}}, "route page"},
        {"bound host", {"GET", "/page", {{"Host", "10.0.0.2:8876"}}}, "route page"},
        {"another port", {"GET", "/page", {{"Host", "127.0.0.1:8877"}}}, foreign_host},
        {"no port: port 80", {"GET", "/page", {{"Host", "127.0.0.1"}}}, foreign_host},
        {"another server", {"GET", "/page", {{"Host", "evil.example:8876"}}}, foreign_host},
        {"empty", {"GET", "/page", {{"Host", ""}}}, foreign_host},
        {"missing", {"GET", "/page", {}}, foreign_host},
        {"missing in HTTP/1.0", {"GET", "/page", {}, std::nullopt, 10}, foreign_host},
        {"two hosts", {"GET", "/page", {own_host, own_host}}, "400 Invalid `Host` header, then close"},
        {"host list", {"GET", "/page", {{"Host", "127.0.0.1:8876, evil.example"}}},
         "400 Invalid `Host` header, then close"},
        // An absolute-form target's authority takes the Host header's place.
        {"absolute form", {"GET", "http://127.0.0.1:8876/page", {{"Host", "evil.example"}}}, "route page"},
        {"absolute form without Host", {"GET", "http://localhost:8876/page?x=1", {}}, "route page"},
        {"absolute form, another server", {"GET", "http://evil.example/page", {own_host}}, foreign_host},
        {"absolute form, two hosts", {"GET", "http://127.0.0.1:8876/page", {own_host, own_host}},
         "400 Invalid `Host` header, then close"},
        // The host is checked before the route is looked up.
        {"unknown path, foreign host", {"GET", "/nowhere", {{"Host", "evil.example:8876"}}}, foreign_host},
    });
}

// Chunked is accepted only once, as the last coding, in HTTP/1.1 and without a Content-Length:
// "gzip, chunked" reaches the route, "chunked, gzip" does not. Both the target and the coding come
// before the host, as the rows without a Host show: they get 400 and not 403. Each refusal here
// also ends the connection, because the start of a next request could not be found.
TEST(RequestDecision, TargetAndFramingThatCannotBeRead) {
    // Shared by the refused codings, so the table shows that the different causes give one and the
    // same answer.
    const std::string_view bad_coding = "400 Invalid `Transfer-Encoding` header, then close";
    expect_decisions({
        {"relative target", {"GET", "page", {own_host}}, "400 Invalid request target, then close"},
        {"https target", {"GET", "https://127.0.0.1:8876/page", {own_host}}, "400 Invalid request target, then close"},
        // Before the host: a target that cannot be read has no host to check.
        {"relative target, no host", {"GET", "page", {}}, "400 Invalid request target, then close"},
        {"gzip only", {"POST", "/api/plain", {own_host, {"Transfer-Encoding", "gzip"}}}, bad_coding},
        {"chunked then gzip", {"POST", "/api/plain", {own_host, {"Transfer-Encoding", "chunked, gzip"}}}, bad_coding},
        {"chunked twice",
         {"POST", "/api/plain", {own_host, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}},
         bad_coding},
        {"chunked with a length",
         {"POST", "/api/plain", {own_host, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}}, bad_coding},
        {"chunked in HTTP/1.0", {"POST", "/api/plain", {own_host, {"Transfer-Encoding", "chunked"}}, std::nullopt, 10},
         bad_coding},
        {"bad coding, foreign host", {"POST", "/api/plain", {{"Transfer-Encoding", "gzip"}}}, bad_coding},
        {"chunked", {"POST", "/api/plain", {own_host, {"Transfer-Encoding", "chunked"}}}, "route plain"},
        {"gzip then chunked", {"POST", "/api/plain", {own_host, {"Transfer-Encoding", "gzip, chunked"}}},
         "route plain"},
    });
}

// Paths match exactly and without their query: /page/ is a 404 although /page is a route. A known
// path with the wrong method gives 405, an unknown one 404. HEAD is served wherever GET is, with
// the body left out, but not on a POST route. A folder's prefix has to end at a slash or at the
// end of the path, so /static/sitex is not below /static/site. The rest after the prefix stays
// percent-encoded: %2e%2e comes out as it went in.
TEST(RequestDecision, RoutesThenStaticFolders) {
    expect_decisions({
        {"route", {"GET", "/page", {own_host}}, "route page"},
        {"route with a query", {"GET", "/api/query?state=a", {own_host}}, "route query"},
        {"HEAD on a GET route", {"HEAD", "/page", {own_host}}, "route page, no body"},
        {"another method", {"POST", "/page", {own_host}}, "405 "},
        {"OPTIONS", {"OPTIONS", "/page", {own_host}}, "405 "},
        {"HEAD on a POST route", {"HEAD", "/api/json", {own_host}}, "405 "},
        {"GET on a POST route", {"GET", "/api/json", {own_host}}, "405 "},
        {"an unknown method", {"BREW", "/page", {own_host}}, "405 "},
        {"trailing slash", {"GET", "/page/", {own_host}}, "404 "},
        {"unknown path", {"GET", "/nowhere", {own_host}}, "404 "},
        {"asterisk", {"OPTIONS", "*", {own_host}}, "404 "},
        {"absolute form without a path", {"GET", "http://127.0.0.1:8876", {}}, "404 "},
        {"folder itself", {"GET", "/static/site", {own_host}}, "static /static/site []"},
        {"folder with a slash", {"GET", "/static/site/", {own_host}}, "static /static/site [/]"},
        {"file below", {"GET", "/static/other/a/b.js?v=3", {own_host}}, "static /static/other [/a/b.js]"},
        {"raw path, not decoded", {"GET", "/static/site/%2e%2e/x", {own_host}}, "static /static/site [/%2e%2e/x]"},
        {"HEAD on a file", {"HEAD", "/static/site/a.js", {own_host}}, "static /static/site [/a.js], no body"},
        {"POST on a file", {"POST", "/static/site/a.js", {own_host}}, "405 "},
        {"prefix of a name", {"GET", "/static/sitex", {own_host}}, "404 "},
    });
}

// The checks have a fixed order: route, origin, content type, length. A POST to /nowhere with a
// foreign origin is a 404; a null origin with no content type and too long a body is a 403;
// without the origin the same request is a 415. A GET of a plain page is served whatever its
// origin. The limit is inclusive: 2097152 bytes pass and 2097153 give 413, while a route without a
// JSON body accepts an announced 1 GiB.
TEST(RequestDecision, RefusalsOfEachInputKind) {
    // The same text as check_json_content_type() gives, written out here so that a change to the
    // wording fails this test.
    const std::string_view not_json = "415 Expected request with `Content-Type: application/json`";
    // Expected only when the length is announced; the chunked row passes no length and so reaches
    // the route.
    const std::string_view too_long = "413 Failed to buffer the request body: length limit exceeded";
    // Shared by the rows that must get past the content type, so that their outcome depends on the
    // length or framing alone.
    constexpr Field json{"Content-Type", "application/json"};
    expect_decisions({
        // The origin of a POST: a page of another site may not drive the server.
        {"POST, foreign origin", {"POST", "/api/plain", {own_host, {"Origin", "http://evil.example"}}}, other_site},
        {"POST, null origin", {"POST", "/api/plain", {own_host, {"Origin", "null"}}}, other_site},
        {"POST, own address on another port", {"POST", "/api/plain", {own_host, {"Origin", "http://127.0.0.1:1"}}},
         other_site},
        {"POST, two origins",
         {"POST", "/api/plain", {own_host, {"Origin", "http://127.0.0.1:8876"}, {"Origin", "http://evil.example"}}},
         other_site},
        {"POST, own origin", {"POST", "/api/plain", {own_host, {"Origin", "http://127.0.0.1:8876"}}}, "route plain"},
        {"POST, bound host's origin", {"POST", "/api/plain", {own_host, {"Origin", "http://10.0.0.2:8876"}}},
         "route plain"},
        {"POST, no origin", {"POST", "/api/plain", {own_host}}, "route plain"},
        {"GET, foreign origin", {"GET", "/page", {own_host, {"Origin", "http://evil.example"}}}, "route page"},
        {"404, foreign origin", {"POST", "/nowhere", {own_host, {"Origin", "http://evil.example"}}}, "404 "},
        // A JSON body: its content type, then its announced length.
        {"JSON, no content type", {"POST", "/api/json", {own_host}}, not_json},
        {"JSON, plain text", {"POST", "/api/json", {own_host, {"Content-Type", "text/plain"}}}, not_json},
        {"JSON", {"POST", "/api/json", {own_host, json}}, "route json"},
        {"JSON with a charset", {"POST", "/api/json", {own_host, {"Content-Type", "application/json; charset=utf-8"}}},
         "route json"},
        {"JSON of a vendor type", {"POST", "/api/json", {own_host, {"Content-Type", "application/vnd.x+json"}}},
         "route json"},
        {"JSON at the limit", {"POST", "/api/json", {own_host, json}, max_json_body_bytes}, "route json"},
        {"JSON over the limit", {"POST", "/api/json", {own_host, json}, max_json_body_bytes + 1}, too_long},
        {"JSON over the limit, no content type", {"POST", "/api/json", {own_host}, max_json_body_bytes + 1}, not_json},
        {"JSON chunked: its length is known once read",
         {"POST", "/api/json", {own_host, json, {"Transfer-Encoding", "chunked"}}}, "route json"},
        {"JSON, foreign origin first", {"POST", "/api/json", {own_host, {"Origin", "null"}}, max_json_body_bytes + 1},
         other_site},
        // A route without input ignores any body.
        {"no input, long body", {"POST", "/api/plain", {own_host, {"Content-Type", "text/plain"}}, 1u << 30},
         "route plain"},
        {"query route, long body", {"GET", "/api/query", {own_host}, 1u << 30}, "route query"},
    });
}

TEST(RequestDecision, TheWebSocketUpgrade) {
    // Compared without regard to case and as a list: "keep-alive, upgrade" is accepted as well.
    constexpr Field connection{"Connection", "Upgrade"};
    // Case and surrounding spaces do not matter, as the " WebSocket " row shows, but another
    // protocol such as h2c is refused.
    constexpr Field upgrade{"Upgrade", "websocket"};
    // 13 is the only version the table sees accepted; 8 and a missing field get the same answer.
    constexpr Field version{"Sec-WebSocket-Version", "13"};
    // Has the shape that websocket_key_is_valid() asks for: 24 characters, the last two being
    // "==". Given twice it is refused as not valid, although each copy alone would pass.
    constexpr Field key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};
    // Apart from the plain GET, the rows change or drop one thing in a full handshake, so each
    // refusal can be traced to a single cause.
    expect_decisions({
        {"upgrade", {"GET", "/ws", {own_host, connection, upgrade, version, key}}, "upgrade socket"},
        {"with a query", {"GET", "/ws?view=overlay&lang=de", {own_host, connection, upgrade, version, key}},
         "upgrade socket"},
        {"Connection as a list", {"GET", "/ws", {own_host, {"Connection", "keep-alive, upgrade"}, upgrade, version, key}},
         "upgrade socket"},
        {"Upgrade in capitals", {"GET", "/ws", {own_host, connection, {"Upgrade", " WebSocket "}, version, key}},
         "upgrade socket"},
        {"own origin", {"GET", "/ws", {own_host, {"Origin", "http://localhost:8876"}, connection, upgrade, version, key}},
         "upgrade socket"},
        {"foreign origin", {"GET", "/ws", {own_host, {"Origin", "http://evil.example"}, connection, upgrade, version, key}},
         other_site},
        {"file origin", {"GET", "/ws", {own_host, {"Origin", "file://"}, connection, upgrade, version, key}}, other_site},
        {"foreign host", {"GET", "/ws", {{"Host", "evil.example:8876"}, connection, upgrade, version, key}}, foreign_host},
        {"POST", {"POST", "/ws", {own_host, connection, upgrade, version, key}}, "405 "},
        {"HEAD", {"HEAD", "/ws", {own_host, connection, upgrade, version, key}},
         "405 Request method must be `GET`, no body"},
        {"a plain GET", {"GET", "/ws", {own_host}}, "400 Connection header did not include 'upgrade'"},
        {"Connection without upgrade", {"GET", "/ws", {own_host, {"Connection", "keep-alive"}, upgrade, version, key}},
         "400 Connection header did not include 'upgrade'"},
        {"no Upgrade", {"GET", "/ws", {own_host, connection, version, key}},
         "400 `Upgrade` header did not include 'websocket'"},
        {"another protocol", {"GET", "/ws", {own_host, connection, {"Upgrade", "h2c"}, version, key}},
         "400 `Upgrade` header did not include 'websocket'"},
        {"no version", {"GET", "/ws", {own_host, connection, upgrade, key}},
         "400 `Sec-WebSocket-Version` header did not include '13'"},
        {"an old version", {"GET", "/ws", {own_host, connection, upgrade, {"Sec-WebSocket-Version", "8"}, key}},
         "400 `Sec-WebSocket-Version` header did not include '13'"},
        {"no key", {"GET", "/ws", {own_host, connection, upgrade, version}}, "400 `Sec-WebSocket-Key` header missing"},
        {"short key", {"GET", "/ws", {own_host, connection, upgrade, version, {"Sec-WebSocket-Key", "abc"}}},
         "400 `Sec-WebSocket-Key` header is not valid"},
        {"two keys", {"GET", "/ws", {own_host, connection, upgrade, version, key, key}},
         "400 `Sec-WebSocket-Key` header is not valid"},
    });
}

}  // namespace
}  // namespace halyard

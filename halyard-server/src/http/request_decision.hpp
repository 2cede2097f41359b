#pragma once
// What the HTTP layer does with a request, decided from its head alone, before any body
// is read: the framing and target checks, the host check, the route or static folder
// that serves it, the refusals its route's input kind calls for (origin, content type,
// body length) and the acceptance of a WebSocket upgrade. Everything the connection does
// beyond this (reading the body, the caption-socket cap, handling, writing) needs its
// socket and stays in http/connection.cpp.
//
// Pure function: callable from any thread; it reads the route table and touches nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "http/http_types.hpp"
#include "http/route.hpp"
#include "http/static_files.hpp"

namespace halyard {

// What a request is decided against: the table the server serves, in its order, and the
// address the requests must name.
struct ServedTable {
    std::span<const Route> routes;
    std::span<const StaticMount> mounts;
    std::string_view host;  // the bound host
    std::uint16_t port = 0;  // the bound port
};

// Whether the answer goes out with its body; a HEAD request's goes out without.
enum class AnswerBody { send, omit };

// Whether what follows the request on its connection can be read as a next request.
enum class RequestFraming {
    sound,
    // The framing or the target is unreadable: the connection ends after the answer and
    // first takes in whatever the client still sends.
    lost,
};

// What the connection does with a request.
struct Decision {
    enum class Kind {
        answer,       // `answer` is the HTTP layer's own (400, 403, 404, 405, a refusal)
        static_file,  // a file below `mount`
        route,        // `route`'s handler
        websocket,    // the upgrade is accepted and the socket handler takes the connection
    };
    Kind kind = Kind::answer;
    const Route* route = nullptr;        // into the table: for `route` and `websocket`
    const StaticMount* mount = nullptr;  // into the table: for `static_file`
    std::string mount_rest;              // the raw path after the mount prefix
    AnswerBody answer_body = AnswerBody::send;
    RequestFraming framing = RequestFraming::sound;
    ServerResponse answer;  // for `answer`
};

// Decides `head`, whose body announces `content_length_bytes` (none when chunked or
// absent). `route` and `mount` point into `table`.
Decision decide_request(const ServedTable& table, const boost::beast::http::request_header<>& head,
                        std::optional<std::uint64_t> content_length_bytes);

// A decision to answer with the HTTP layer's own `answer`.
Decision answer_with(ServerResponse answer, AnswerBody body = AnswerBody::send);

}  // namespace halyard

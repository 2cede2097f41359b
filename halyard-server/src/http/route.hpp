#pragma once
// A route as the HTTP layer resolves it: one method and path, the kind of input its
// handler reads (which decides the refusals the HTTP layer applies before the handler
// runs) and the handler. The table itself comes from the layer above; the HTTP layer
// only resolves requests against it, in its order.
//
// Threading: a route table is built before the first connection and then only read; its
// handlers are called on the connections' strands, several at once.

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.hpp"

namespace halyard {

enum class RouteInput {
    none,       // any body and its content type are ignored
    json_body,  // the body must be JSON of the handler's record (415, 413, 400, 422)
    query,      // the query string is read by the handler's wrapper (400)
    websocket,  // a WebSocket upgrade, handed to the server's socket handler
};

// Answers one request whose input the HTTP layer has checked (and whose body it has read).
using RouteHandler = std::function<boost::asio::awaitable<ServerResponse>(const ServerRequest&)>;

struct Route {
    std::string_view method;
    std::string_view path;
    std::string_view handler_name;
    RouteInput input;
    RouteHandler handler;  // empty for a WebSocket route
};

}  // namespace halyard

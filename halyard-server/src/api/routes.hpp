#pragma once
// The route table of the server: every route answers exactly one method and path. The
// HTTP layer resolves the route, applies the refusals of the route's input kind, and
// calls the handler with the request and the server state.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_types.hpp"
#include "http/server_state.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

class CaptionFeed;

// What the HTTP layer adds to the server state for its handlers.
struct ServerServices {
    std::shared_ptr<CaptionFeed> captions;
    // Blocking calls (desktop operations, file dialogs) run here, never on the threads
    // that serve the connections.
    boost::asio::thread_pool* blocking = nullptr;
};

enum class RouteInput {
    none,       // any body and its content type are ignored
    json_body,  // the body must be JSON of the handler's record (415, 413, 400, 422)
    query,      // the query string is read by the handler's wrapper (400)
    websocket,  // a WebSocket upgrade, served by the caption socket
};

struct RequestContext {
    const ServerState& state;
    const ServerServices& services;
    std::string_view handler_name;
    const ServerRequest& request;
};

using RouteHandler = std::function<boost::asio::awaitable<ServerResponse>(RequestContext)>;

struct Route {
    std::string_view method;
    std::string_view path;
    std::string_view handler_name;
    RouteInput input;
    RouteHandler handler;  // empty for the WebSocket route
};

// The routes in their registration order.
const std::vector<Route>& route_table();

}  // namespace halyard

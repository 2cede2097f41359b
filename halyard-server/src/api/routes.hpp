#pragma once
// The route table of the server: every route answers exactly one method and path. The
// HTTP layer resolves the route, applies the refusals of the route's input kind, and
// calls the handler with the request; `bind_routes` gives each handler the server state
// as well.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/server_state.hpp"
#include "async/pool_share.hpp"
#include "http/http_types.hpp"
#include "http/route.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

// The routes that read files of the project folder, each with its share of the blocking
// pool: a disk that stops answering holds at most `file_route_share` threads for each, and
// the other routes (and the static folders, which have shares of their own) go on.
inline constexpr std::size_t file_route_share = 2;
struct FileRouteShares {
    explicit FileRouteShares(boost::asio::thread_pool& pool)
        : operator_page(pool, file_route_share), captions_page(pool, file_route_share),
          local_glossary(pool, file_route_share) {}
    PoolShare operator_page;
    PoolShare captions_page;
    PoolShare local_glossary;
};

// The audio device listing's share of the blocking pool: it goes through the audio layer's
// set-up, which reads the sound system's configuration files under one lock, so a slow disk
// there holds up every listing; they hold at most these threads, and the rest wait for one
// without holding any.
inline constexpr std::size_t audio_device_share = 2;

// What the server adds to the server state for its handlers.
struct ServerServices {
    // Blocking calls (desktop operations, file dialogs) run here, never on the threads
    // that serve the connections.
    boost::asio::thread_pool* blocking = nullptr;
    // Made on that pool by `bind_routes`.
    std::shared_ptr<const FileRouteShares> file_reads;
    std::shared_ptr<const PoolShare> audio_devices;
};

struct RequestContext {
    const ServerState& state;
    const ServerServices& services;
    std::string_view handler_name;
    const ServerRequest& request;
};

using ApiHandler = std::function<boost::asio::awaitable<ServerResponse>(RequestContext)>;

struct ApiRoute {
    std::string_view method;
    std::string_view path;
    std::string_view handler_name;
    RouteInput input;
    ApiHandler handler;  // empty for the WebSocket route
};

// The routes in their registration order.
const std::vector<ApiRoute>& route_table();

// The table as the HTTP layer takes it, each handler called with this state and these
// services, which the routes keep for as long as they live.
std::vector<Route> bind_routes(ServerState state, ServerServices services);

}  // namespace halyard

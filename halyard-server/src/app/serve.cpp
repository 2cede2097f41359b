// The wiring of the server: the session runtime, the server state and the route table
// bound to it, the static folders and the caption socket, handed to the HTTP listener.

#include "app/serve.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include "api/routes.hpp"
#include "api/server_state.hpp"
#include "async/run_blocking.hpp"
#include "http/server.hpp"
#include "http/socket_upgrade.hpp"
#include "sign_in/sign_in.hpp"
#include "socket/caption_feed.hpp"
#include "socket/caption_socket.hpp"

namespace halyard {

namespace asio = boost::asio;

asio::awaitable<Status> serve(ServeOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    HttpServerOptions http;
    http.host = options.host;
    http.port = options.port;
    // Blocking calls go to the caller's pool, else to one of the server's own.
    if (options.blocking_pool) {
        http.blocking = options.blocking_pool;
    } else {
        http.owned_blocking =
            std::make_shared<asio::thread_pool>(options.blocking_threads == 0 ? 1 : options.blocking_threads);
        http.blocking = http.owned_blocking.get();
    }
    // The session runtime, which every route and the caption socket share; making it loads
    // the settings files, so it is made on the pool.
    std::shared_ptr<SessionRuntime> runtime;
    if (options.create_runtime) {
        auto make = [make = options.create_runtime, root = options.project_root, ex] { return make(root, ex); };
        auto created = co_await run_blocking(*http.blocking, std::move(make));
        if (!created) co_return fail(created.error());
        runtime = std::move(*created);
    }
    // The sign-in state (its return address names this server) and the server state.
    const std::string redirect = fmt::format("http://{}:{}/auth/callback", options.host, options.port);
    ServerState state{runtime, options.project_root, options.desktop, SignInState::from_env(redirect)};
    // What the listener serves: the routes (a static table), the two static folders and
    // the caption socket.
    http.routes = bind_routes(std::move(state), ServerServices{http.blocking});
    http.mounts = {
        StaticMount{"/static/operator", options.project_root / "frontend" / "operator-panel"},
        StaticMount{"/static/captions", options.project_root / "frontend" / "captions-overlay"},
    };
    // The overlay view pages the runtime's snapshots only where the socket is fed by the
    // runtime itself; a feed given in its place gets plain snapshots in both views.
    std::shared_ptr<CaptionSources> captions;
    if (options.captions) captions = std::make_shared<CaptionSources>(options.captions, nullptr);
    else if (runtime) captions = std::make_shared<CaptionSources>(make_runtime_caption_feed(runtime), runtime);
    else captions = std::make_shared<CaptionSources>(std::make_shared<SnapshotBroadcast>(idle_snapshot_text()), nullptr);
    const CaptionSocketTimeouts timeouts{options.caption_idle_timeout_ms, options.caption_write_timeout_ms};
    http.socket = [captions = std::move(captions), timeouts](SocketUpgrade&& upgrade) {
        return run_caption_socket(std::move(upgrade.stream), std::move(upgrade.request), std::move(upgrade.early_bytes),
                                  std::move(upgrade.query), captions, std::move(upgrade.on_open), timeouts,
                                  std::move(upgrade.open));
    };
    // The limits and time-outs of the connections; `serve_http` then binds the literal
    // socket address, announces it and serves.
    http.limits = ConnectionLimits{options.max_connections, options.max_caption_sockets};
    http.io_timeout_ms = std::chrono::milliseconds(options.request_io_timeout_ms);
    http.on_listening = std::move(options.on_listening);
    http.stop = std::move(options.stop);
    co_return co_await serve_http(std::move(http));
}

}  // namespace halyard

#pragma once
// How a route reads its input and reaches what its handler works on, written once for
// every route: the input reader refuses a bad request before the handler runs, the guard
// answers the common error when the session runtime or the desktop services are missing,
// and desktop calls hop to the blocking pool. The table's rows in routes.cpp are built with
// these.

#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/desktop_integration.hpp"
#include "api/request_records.hpp"
#include "api/routes.hpp"
#include "async/run_blocking.hpp"
#include "base/error.hpp"
#include "base/json_util.hpp"
#include "http/http_types.hpp"

namespace halyard {

class SessionRuntime;

namespace routes {

using Awaitable = boost::asio::awaitable<ServerResponse>;

// --- Input readers: the handler's extra arguments, or the refusal ---------------------

struct NoInput {
    static constexpr RouteInput kind = RouteInput::none;
    static Read<std::tuple<>> read(const ServerRequest&) { return std::tuple<>{}; }
};

template <class R>
struct JsonBody {
    static constexpr RouteInput kind = RouteInput::json_body;
    static Read<std::tuple<R>> read(const ServerRequest& request) {
        auto record = read_json_record<R>(request.body);
        if (!record) return std::unexpected(record.error());
        return std::tuple<R>(std::move(*record));
    }
};

struct QueryMapInput {
    static constexpr RouteInput kind = RouteInput::query;
    static Read<std::tuple<QueryMap>> read(const ServerRequest& request) {
        return std::tuple<QueryMap>(query_string_map(request.query));
    }
};

struct SignInStatusInput {
    static constexpr RouteInput kind = RouteInput::query;
    static Read<std::tuple<SignInStatusQuery>> read(const ServerRequest& request) {
        auto query = read_sign_in_status_query(request.query);
        if (!query) return std::unexpected(query.error());
        return std::tuple<SignInStatusQuery>(std::move(*query));
    }
};

// --- Guards -----------------------------------------------------------------------------

ServerResponse no_runtime();
ServerResponse no_desktop();
ServerResponse json_or_error(const Result<Json>& r);

// Runs a blocking call on the server's blocking pool; the connection threads stay free.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> blocking(const RequestContext& cx, F f) {
    return run_blocking(*cx.services.blocking, std::move(f));
}

// A handler of the request alone.
template <class Input, class... A>
ApiRoute plain(std::string_view method, std::string_view path, std::string_view name,
            Awaitable (*fn)(const RequestContext&, A...)) {
    return ApiRoute{method, path, name, Input::kind, [fn](RequestContext cx) -> Awaitable {
                     auto args = Input::read(cx.request);
                     if (!args) co_return refusal_response(args.error());
                     auto call = [&](auto&&... a) { return fn(cx, std::move(a)...); };
                     ServerResponse r = co_await std::apply(call, std::move(*args));
                     co_return r;
                 }};
}

// A handler of the session runtime: the route answers the common error without one.
template <class Input, class... A>
ApiRoute on_runtime(std::string_view method, std::string_view path, std::string_view name,
                 Awaitable (*fn)(SessionRuntime&, const RequestContext&, A...)) {
    return ApiRoute{method, path, name, Input::kind, [fn](RequestContext cx) -> Awaitable {
                     auto args = Input::read(cx.request);
                     if (!args) co_return refusal_response(args.error());
                     const auto runtime = cx.state.runtime;
                     if (!runtime) co_return no_runtime();
                     auto call = [&](auto&&... a) { return fn(*runtime, cx, std::move(a)...); };
                     ServerResponse r = co_await std::apply(call, std::move(*args));
                     co_return r;
                 }};
}

// A blocking call of the desktop services, run on the blocking pool; its result is the
// answer (or the common error).
template <class Input, class... A>
ApiRoute on_desktop(std::string_view method, std::string_view path, std::string_view name,
                 ServerResponse (*fn)(DesktopIntegration&, A...)) {
    return ApiRoute{method, path, name, Input::kind, [fn](RequestContext cx) -> Awaitable {
                     auto args = Input::read(cx.request);
                     if (!args) co_return refusal_response(args.error());
                     auto desktop = cx.state.desktop;
                     if (!desktop) co_return no_desktop();
                     // Owns what it uses: an abandoned wait leaves the call running.
                     auto call = [fn, desktop, args = std::move(*args)]() mutable {
                         return std::apply([&](auto&&... a) { return fn(*desktop, std::move(a)...); },
                                           std::move(args));
                     };
                     ServerResponse r = co_await blocking(cx, call);
                     co_return r;
                 }};
}

inline ApiRoute websocket(std::string_view path, std::string_view name) {
    return ApiRoute{"GET", path, name, RouteInput::websocket, {}};
}

}  // namespace routes
}  // namespace halyard

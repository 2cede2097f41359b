#pragma once
// Handlers of the page routes: the root redirect, the operator and captions pages (read
// from the project folder on the blocking pool) and the desktop overlay page.

#include "api/route_kinds.hpp"

namespace halyard::routes {

Awaitable root_redirect_route(const RequestContext& cx);
Awaitable operator_page_route(const RequestContext& cx);
Awaitable captions_page_route(const RequestContext& cx);
Awaitable desktop_overlay_page_route(const RequestContext& cx, QueryMap query);

}  // namespace halyard::routes

#pragma once
// Handlers of the sign-in routes: the start, the provider's callback (always an HTML page)
// and the status of one sign-in. The flow itself lives in sign_in/sign_in_flow.hpp.

#include "api/route_kinds.hpp"

namespace halyard::routes {

Awaitable start_supabase_sign_in(const RequestContext& cx);
Awaitable supabase_sign_in_status(const RequestContext& cx, SignInStatusQuery query);
Awaitable supabase_auth_callback(const RequestContext& cx, QueryMap query);

}  // namespace halyard::routes

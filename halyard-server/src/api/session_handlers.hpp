#pragma once
// Handlers of the session routes: status, start, stop and the failover mode.

#include "api/route_kinds.hpp"
#include "runtime/start_request.hpp"
#include "runtime/status.hpp"

namespace halyard::routes {

// The status record, written by its own text writer: its snapshot can be large.
ServerResponse status_response(const StatusResponse& status);

Awaitable get_status(SessionRuntime& runtime, const RequestContext& cx);
Awaitable start_session(SessionRuntime& runtime, const RequestContext& cx, StartRequest request);
Awaitable stop_session(SessionRuntime& runtime, const RequestContext& cx);
Awaitable set_failover_mode(SessionRuntime& runtime, const RequestContext& cx, FailoverRequest request);

}  // namespace halyard::routes

#pragma once
// Handlers of the glossary routes: the local glossary file, read anew at every request,
// and the fixed answers of the remote list and the synchronisation, which reach no service.

#include "api/route_kinds.hpp"

namespace halyard::routes {

Awaitable get_local_glossary(SessionRuntime& runtime, const RequestContext& cx);
Awaitable list_remote_glossaries(const RequestContext& cx);
Awaitable sync_glossary(const RequestContext& cx);

}  // namespace halyard::routes

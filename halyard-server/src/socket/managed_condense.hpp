#pragma once
// Condensing a caption backlog through the managed-session service, with the session's
// own token, in place of the operator's language-model key. Nothing is retried or logged
// here; the caller bounds the call with its own time-out.
//
// Threading: each call runs on its caller's task with its own HTTP client.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "captions/overlay_stream.hpp"
#include "net/http_client.hpp"
#include "runtime/start_request.hpp"

namespace halyard {

// The service's base address without trailing "/": the session's non-blank
// `license_api_base_url`, else the part of its voice WebSocket address before
// "/session/voice/" with the scheme turned into http(s).
Result<std::string> managed_service_base_url(const ManagedSessionInfo& session);

// The request body: session_id, text, language, target_words, backlog_seconds.
std::string managed_condense_body(const ManagedSessionInfo& session, const CondenseRequest& request);

// The condensed text, trimmed and never empty, or the error of the call.
boost::asio::awaitable<Result<std::string>> condense_with_managed_service(ManagedSessionInfo session,
                                                                          CondenseRequest request,
                                                                          HttpClientOptions options = {});

}  // namespace halyard

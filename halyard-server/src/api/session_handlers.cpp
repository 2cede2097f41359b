/*
 * Answers the session routes by awaiting the runtime and returning its full status record. Stop
 * and failover read the status after their change, and start takes it from the start's own result,
 * so the caller sees the new state without a second request.
 */
#include "api/session_handlers.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "runtime/runtime.hpp"

namespace halyard::routes {

ServerResponse status_response(const StatusResponse& status) {
    return json_text_response(status.to_json_text());
}

Awaitable get_status(SessionRuntime& runtime, const RequestContext&) {
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

Awaitable start_session(SessionRuntime& runtime, const RequestContext&, StartRequest request) {
    // A refused start, such as one with an unknown mode, arrives as the error of the result.
    const Result<StatusResponse> started = co_await runtime.start(std::move(request));
    if (!started) co_return error_response(started.error());
    co_return status_response(*started);
}

Awaitable stop_session(SessionRuntime& runtime, const RequestContext&) {
    co_await runtime.stop();
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

Awaitable set_failover_mode(SessionRuntime& runtime, const RequestContext&, FailoverRequest request) {
    // Case is folded but spaces are not trimmed: "MANUAL" becomes "manual", while " auto" is
    // refused.
    const std::string mode = unicode_lower(request.mode);
    if (mode != "auto" && mode != "manual" && mode != "off")
        co_return error_response(Error("failover mode must be one of: auto, manual, off"));
    // Named before they are awaited: g++ 12 destroys temporaries inside a co_await
    // expression twice.
    auto store = [mode](AppConfig& config) { config.translation_mode.failover = mode; };
    // The mode is stored before it is announced, so the status line does not name a mode the
    // configuration lacks.
    co_await runtime.update_config(std::move(store));
    auto announce = [mode](CaptionState& captions) { return captions.set_status(fmt::format("failover {}", mode)); };
    co_await runtime.update_captions(std::move(announce));
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

}  // namespace halyard::routes

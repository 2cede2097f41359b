#pragma once
// Condensing the backlog of one overlay connection: when its paging falls too far behind
// the speaker, the waiting text goes to the managed-session service (while a managed
// session is stored) or to the language model, in a task of its own bounded by the
// `timeout_seconds` setting (0.2 to 10 s). The outcome comes back over the connection's
// queue; at most one condensation per connection is in flight.
//
// Threading: the connection's task calls these; the condensation task shares only the
// queue with it and is not stopped when the connection ends.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "runtime/start_request.hpp"
#include "socket/overlay_view.hpp"

namespace halyard {

class SessionRuntime;

struct CondenseOutcome {
    CondenseRequest request;
    Result<std::string> result;
};

using CondenseResultSender = UnboundedSender<CondenseOutcome>;

// Starts a condensation when none is in flight, condensation is on, a provider is
// available (a managed session, or a language-model key) and the stream asks for one.
boost::asio::awaitable<void> maybe_start_condense(double now, SessionRuntime& runtime, OverlayViewState& view,
                                                  const CondenseResultSender& results);

// One condensation: the call under its time-out, the outcome put on the queue (dropped
// when the connection is gone).
boost::asio::awaitable<void> run_condense(CondenseRequest request, std::optional<ManagedSessionInfo> managed,
                                          OpenAIConfig openai, double timeout_seconds, CondenseResultSender results);

// Takes in an outcome: a fitting condensed text replaces the backlog (recorded in the
// translation log) and a new frame is prepared; an error is logged as a warning. True
// when the text was applied.
bool apply_condense_outcome(OverlayViewState& view, SessionRuntime& runtime, CondenseOutcome outcome, double now);

}  // namespace halyard

#include "socket/overlay_condense.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "async/task.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "openai/openai_condense.hpp"
#include "runtime/runtime.hpp"
#include "socket/managed_condense.hpp"

namespace halyard {

namespace asio = boost::asio;

namespace {

// The call, or the time-out error when the bound passes first (the call is then
// cancelled where it waits).
asio::awaitable<Result<std::string>> bounded(asio::awaitable<Result<std::string>> call, double timeout_seconds,
                                             std::string timeout_message) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::nanoseconds(static_cast<std::int64_t>(timeout_seconds * 1e9)));
    auto wait = timer.async_wait(asio::use_awaitable);
    // Named before it is awaited: g++ 12 destroys temporaries inside a co_await
    // expression twice.
    auto race = std::move(call) || std::move(wait);
    auto first = co_await std::move(race);
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return fail(std::move(timeout_message));
}

asio::awaitable<Result<std::string>> call_openai(OpenAIConfig openai, CondenseRequest request) {
    // A new client (and HTTP client) for every condensation.
    const OpenAIClient client(std::move(openai));
    co_return co_await condense_with_openai(client, std::move(request));
}

}  // namespace

asio::awaitable<void> run_condense(CondenseRequest request, std::optional<ManagedSessionInfo> managed,
                                   OpenAIConfig openai, double timeout_seconds, CondenseResultSender results) {
    // Every awaited call is built first, outside the co_await expression (g++ 12).
    Result<std::string> result;
    if (managed) {
        std::string timed_out = fmt::format("managed condense timed out after {:.1f}s", timeout_seconds);
        CondenseRequest sent = request;
        auto call = condense_with_managed_service(std::move(*managed), std::move(sent));
        auto bounded_call = bounded(std::move(call), timeout_seconds, std::move(timed_out));
        result = co_await std::move(bounded_call);
    } else {
        std::string timed_out = fmt::format("OpenAI condense timed out after {:.1f}s", timeout_seconds);
        CondenseRequest sent = request;
        auto call = call_openai(std::move(openai), std::move(sent));
        auto bounded_call = bounded(std::move(call), timeout_seconds, std::move(timed_out));
        result = co_await std::move(bounded_call);
    }
    results.send(CondenseOutcome{std::move(request), std::move(result)});
}

asio::awaitable<void> maybe_start_condense(double now, SessionRuntime& runtime, OverlayViewState& view,
                                           const CondenseResultSender& results) {
    if (view.condense_in_flight) co_return;
    const AppConfig config = co_await runtime.current_config();
    if (!config.condense.enabled) co_return;
    std::optional<ManagedSessionInfo> managed = co_await runtime.managed_session();
    if (!managed && is_blank(config.openai.auth_key)) co_return;
    const std::string language =
        view.lang && !is_blank(*view.lang) ? *view.lang : config.deepl.target_language;
    std::optional<CondenseRequest> request = view.overlay.condense_request(config.condense, language, now);
    if (!request) co_return;
    // fmin/fmax: a setting that is not a number lands on the lower bound.
    const double timeout = std::fmin(std::fmax(config.condense.timeout_seconds, 0.2), 10.0);
    view.condense_in_flight = true;
    // Its handle is dropped: the outcome comes back over the queue only.
    spawn_task(runtime.executor(),
               run_condense(std::move(*request), std::move(managed), config.openai, timeout, results));
}

bool apply_condense_outcome(OverlayViewState& view, SessionRuntime& runtime, CondenseOutcome outcome, double now) {
    view.condense_in_flight = false;
    if (!outcome.result) {
        // The whole chain: "error decoding response body" alone does not say what was wrong.
        log_target(log_targets::server)->warn("caption backlog condense failed error={}", outcome.result.error().full());
        return false;
    }
    if (!view.overlay.apply_condensed(outcome.request.text, *outcome.result, now)) return false;
    runtime.log_condensation(outcome.request, *outcome.result);
    prepare_overlay_frame(view, view.latest, OverlayFrameKind::paced, now);
    return true;
}

}  // namespace halyard

/*
 * Answers the sign-in routes by handing each request to the flow and wrapping its result. The
 * start gives JSON or an error, the status gives JSON, and the callback gives a page for success
 * and failure alike. What links the three is the sign-in state held by the server.
 */
#include "api/sign_in_handlers.hpp"

#include <chrono>
#include <memory>

#include "net/http_client.hpp"
#include "sign_in/result_page.hpp"
#include "sign_in/sign_in_flow.hpp"

namespace halyard::routes {

namespace {

// `serve` always makes one; a server state without it acts as a sign-in that is not
// configured.
std::shared_ptr<SignInState> sign_in_of(const RequestContext& cx) {
    if (cx.state.sign_in) return cx.state.sign_in;
    static const auto unconfigured = std::make_shared<SignInState>("", "", "", nullptr);
    return unconfigured;
}

}  // namespace

Awaitable start_supabase_sign_in(const RequestContext& cx) {
    co_return json_or_error(start_sign_in(*sign_in_of(cx), std::chrono::steady_clock::now()));
}

Awaitable supabase_sign_in_status(const RequestContext& cx, SignInStatusQuery query) {
    co_return json_response(sign_in_status(*sign_in_of(cx), query.state));
}

Awaitable supabase_auth_callback(const RequestContext& cx, QueryMap query) {
    // Kept in a local so the state outlives the wait below.
    const auto sign_in = sign_in_of(cx);
    const SignInResult result = co_await complete_sign_in(*sign_in, query);
    co_return html_response(sign_in_result_page(result));
}

}  // namespace halyard::routes

#pragma once
// The three steps of a sign-in on a `SignInState`: the start (a new pending sign-in and
// the provider's authorise address), the callback (its code exchanged at the managed
// service for a token, the outcome recorded), and the status of one sign-in.
//
// Callable from any thread; each map's lock is held only for a short lookup or change,
// never across the request to the managed service, and never both at once. No secret
// (verifier, code, token) goes into an error text.
//
//   auto started = start_sign_in(state, std::chrono::steady_clock::now());
//   SignInResult r = co_await complete_sign_in(state, query);   // in the callback
//   Json answer = sign_in_status(state, started_state);

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_util.hpp"
#include "http/request_input.hpp"
#include "sign_in/sign_in.hpp"

namespace halyard {

// Pending sign-ins older than this are dropped by the next start.
inline constexpr std::chrono::seconds pending_sign_in_max_age{600};

// A callback whose state is longer than this (in characters) gets the failure page "Supabase
// auth state is too long" and records nothing.
inline constexpr std::size_t max_sign_in_state_chars = 256;

// Drops pending sign-ins older than the maximum age (an entry exactly that old stays).
void purge_pending_sign_ins(SignInState& state, std::chrono::steady_clock::time_point now);

// Purges, then records a new pending sign-in and answers {auth_url, configured, provider,
// redirect_url, state}. Fails with "Supabase Auth is not configured" when the provider's
// address is blank (nothing is touched then).
Result<Json> start_sign_in(SignInState& state, std::chrono::steady_clock::time_point now);

// The managed service's reply to the login request.
struct ManagedLoginResponse {
    std::string email;
    std::optional<std::string> token;
    bool operator==(const ManagedLoginResponse&) const = default;
};

// An object with a text `email` and an optional text `token` (other keys ignored, a
// repeated one refused), or an array [email, token]; only white space after it. Any
// other body is "error decoding response body".
Result<ManagedLoginResponse> read_managed_login_response(std::string_view body);

// {"auth_code", "code_verifier", "provider": "supabase"} in sorted key order.
std::string managed_login_request_body(std::string_view auth_code, std::string_view code_verifier);

// The callback of the provider with its query parameters: chooses and removes the pending
// sign-in, exchanges the code, records the outcome and gives it back. Never fails: every
// failure is a result with `ok` false; the provider's error text is kept cut to the bound
// of outside texts. A failure is recorded under the callback's own state
// and also under the pending sign-in it consumed, so a poll of either sees it; a provider
// error consumes a pending sign-in by the same choice as a code does. An outcome under a
// state no start handed out is kept among the foreign ones, apart from the started.
boost::asio::awaitable<SignInResult> complete_sign_in(SignInState& state, const QueryMap& query);

// {configured, state, status} for one sign-in state; reads only.
Json sign_in_status(SignInState& state, std::string_view sign_in_state);

}  // namespace halyard

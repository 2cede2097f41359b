/*
 * Runs a sign-in through the three maps of SignInState. start_sign_in stores a verifier under a
 * random state and answers with the provider's address; complete_sign_in takes that entry out,
 * trades the code and verifier for a token and records the outcome; sign_in_status looks the state
 * up. An entry leaves `pending` before its exchange begins, so one verifier serves one attempt.
 * Each map is locked on its own, so a change across two maps is not a single step.
 */
#include "sign_in/sign_in_flow.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/percent_encoding.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "sign_in/pkce.hpp"

namespace halyard {

namespace {

using Clock = std::chrono::steady_clock;

// The pending sign-in a callback takes: its own state when that is pending, else the only
// pending one whatever the callback said; nothing when neither fits.
std::optional<std::pair<std::string, std::string>> take_pending(SignInState& s, const std::string& callback_state) {
    // Search, move and erase share one hold of the lock, so two callbacks arriving together cannot
    // take the same sign-in.
    return s.pending.with([&](auto& map) -> std::optional<std::pair<std::string, std::string>> {
        auto it = map.end();
        if (is_non_blank(callback_state)) it = map.find(callback_state);
        // With two or more pending, an unknown state finds nothing, as the choice would be a
        // guess.
        if (it == map.end() && map.size() == 1) it = map.begin();
        if (it == map.end()) return std::nullopt;
        // The key is copied before the erase, which destroys the entry.
        std::pair<std::string, std::string> taken{it->first, std::move(it->second.code_verifier)};
        map.erase(it);
        return taken;
    });
}

// Whether a callback's state is known to be one a start handed out.
enum class StateOrigin { started, unknown };

// An unknown state counts as started when it is still pending or already has an outcome
// among the started ones (a repeated callback); anything else goes among the foreign ones.
void record(SignInState& s, const std::string& key, const SignInResult& result, StateOrigin origin) {
    if (!is_non_blank(key)) return;
    // A state that gets an outcome must not stay pending. This lock is released before the
    // finished map is locked, so no two locks are held together.
    const bool was_pending = s.pending.with([&](auto& map) { return map.erase(key) > 0; });
    const bool started = origin == StateOrigin::started || was_pending ||
                         s.finished.with([&](auto& map) { return map.contains(key); });
    if (started) s.finished.put(key, result);
    else s.finished_foreign.put(key, result);
}

// `code` and `verifier` are views, so the strings behind them must outlive the await;
// complete_sign_in keeps both in its own frame.
boost::asio::awaitable<Result<ManagedLoginResponse>> exchange_code(SignInState& s, std::string_view code,
                                                                   std::string_view verifier) {
    HttpRequest request = HttpRequest::post_json(s.license_api_base_url + "/auth/login",
                                                 managed_login_request_body(code, verifier));
    request.timeout = s.login_timeout_ms;
    if (!s.http) co_return fail("error sending request for url ({})", display_url(request.url));
    auto reply = co_await s.http->send(std::move(request));
    if (!reply) co_return std::unexpected(reply.error());
    // The status is judged before the body: a 500 with a readable token is still a failure.
    if (auto status = reply->error_for_status(); !status) co_return std::unexpected(status.error());
    co_return read_managed_login_response(reply->body);
}

std::optional<std::string> query_value(const QueryMap& query, const char* key) {
    auto it = query.find(key);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void purge_pending_sign_ins(SignInState& s, Clock::time_point now) {
    s.pending.with([&](auto& map) {
        std::erase_if(map, [&](const auto& entry) {
            // An entry created after `now` counts as new instead of giving a negative age.
            const auto age = now > entry.second.created ? now - entry.second.created : Clock::duration::zero();
            return age > pending_sign_in_max_age;
        });
    });
}

Result<Json> start_sign_in(SignInState& s, Clock::time_point now) {
    if (!s.configured()) return fail("Supabase Auth is not configured");
    // Comes after the check above, so an unconfigured start removes nothing.
    purge_pending_sign_ins(s, now);
    auto verifier = random_code_verifier();
    if (!verifier) return std::unexpected(verifier.error());
    auto state = random_sign_in_state();
    if (!state) return std::unexpected(state.error());
    const std::string challenge = pkce_challenge(*verifier);
    // The verifier is moved out here, so the challenge has to be computed first.
    s.pending.put(*state, PendingSignIn{std::move(*verifier), now});

    Json answer = Json::object();
    answer["auth_url"] = fmt::format("{}/auth/v1/authorize?provider=google&redirect_to={}&code_challenge={}"
                                     "&code_challenge_method=s256",
                                     s.supabase_url, percent_encode(s.redirect_url), percent_encode(challenge));
    answer["configured"] = true;
    answer["provider"] = "google";
    answer["redirect_url"] = s.redirect_url;
    answer["state"] = *state;
    return answer;
}

Result<ManagedLoginResponse> read_managed_login_response(std::string_view body) {
    const auto unreadable = [] { return fail("error decoding response body"); };
    auto parsed = parse_json_strict(body, "the managed-session service");
    if (!parsed) return fail(std::move(parsed.error()).context("error decoding response body"));
    const Json& v = parsed->value;
    ManagedLoginResponse r;
    if (v.is_array()) {
        // The array form has exactly two items: a text e-mail, then a text or null token.
        if (v.size() != 2 || !v[0].is_string() || !(v[1].is_string() || v[1].is_null())) return unreadable();
        r.email = v[0].get<std::string>();
        if (v[1].is_string()) r.token = v[1].get<std::string>();
        return r;
    }
    // Repeats matter only for the keys read here: a second "token" is refused, a second unknown
    // key is not.
    RecordReader reader(v, "ManagedLoginResponse", &parsed->duplicate_keys);
    reader.required("email", r.email);
    reader.optional("token", r.token);
    if (!reader.finish()) return unreadable();
    return r;
}

std::string managed_login_request_body(std::string_view auth_code, std::string_view code_verifier) {
    Json body = Json::object();
    body["auth_code"] = auth_code;
    body["code_verifier"] = code_verifier;
    body["provider"] = "supabase";
    return dump_json(body);
}

// `s` and `query` are held by reference in a coroutine, so the caller keeps both alive until it
// has finished.
boost::asio::awaitable<SignInResult> complete_sign_in(SignInState& s, const QueryMap& query) {
    const std::string callback_state = query_value(query, "state").value_or("");
    // No state this program hands out is that long: such a callback touches nothing.
    if (char_count(callback_state) > max_sign_in_state_chars)
        co_return SignInResult{std::nullopt, std::nullopt, "Supabase auth state is too long", false};
    std::optional<std::string> failure;
    std::string consumed;
    SignInResult result;

    // An `error` parameter wins over a code, even when it is empty.
    if (auto error = query_value(query, "error")) {
        failure = cut_outside_text(query_value(query, "error_description").value_or(*error));
        // The provider sends no state back; without this the panel would wait for ever.
        if (auto taken = take_pending(s, callback_state)) consumed = taken->first;
    } else if (auto code = query_value(query, "code")) {
        if (auto taken = take_pending(s, callback_state); !taken) {
            failure = "Supabase auth state missing";
        } else {
            // The entry is already gone, so a repeated callback cannot send this verifier again,
            // and a failed exchange needs a new start.
            consumed = taken->first;
            auto login = co_await exchange_code(s, *code, taken->second);
            if (!login) failure = login.error().message();
            else if (!login->token) failure = "license server did not return token";
            else result = SignInResult{std::move(login->email), std::move(login->token), std::nullopt, true};
        }
    } else {
        failure = "Supabase callback did not include code";
    }

    if (failure) {
        result = SignInResult{std::nullopt, std::nullopt, std::move(*failure), false};
        // Example: state "stale" takes the only pending sign-in "s". The failure goes under
        // "stale" as unknown and under "s" as started. When both are the same, one record is
        // enough; a blank one is skipped by `record`.
        record(s, callback_state, result, consumed == callback_state ? StateOrigin::started : StateOrigin::unknown);
        if (consumed != callback_state) record(s, consumed, result, StateOrigin::started);
    } else {
        // A success is recorded under the sign-in taken, not under a differing callback state.
        record(s, consumed, result, StateOrigin::started);
    }
    co_return result;
}

Json sign_in_status(SignInState& s, std::string_view sign_in_state) {
    const std::string key(sign_in_state);
    const auto find_in = [&key](auto& map) -> std::optional<SignInResult> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    };
    // Started outcomes come first, so a foreign one cannot hide them.
    auto found = s.finished.with(find_in);
    if (!found) found = s.finished_foreign.with(find_in);
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json status = Json::object();
    if (found) {
        status["email"] = text_or_null(found->email);
        status["error"] = text_or_null(found->error);
        status["license_token"] = text_or_null(found->license_token);
        status["ok"] = found->ok;
        status["phase"] = found->ok ? "complete" : "error";
    } else {
        // "missing" is also the answer while the exchange runs, as the state is then in none of
        // the maps.
        const bool pending = s.pending.with([&](auto& map) { return map.contains(key); });
        status["ok"] = false;
        status["phase"] = pending ? "pending" : "missing";
    }
    Json answer = Json::object();
    answer["configured"] = s.configured();
    answer["state"] = key;
    answer["status"] = std::move(status);
    return answer;
}

}  // namespace halyard

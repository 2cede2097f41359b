// The sign-in flow against a fake managed-session service on 127.0.0.1.

#include "sign_in/sign_in_flow.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "sign_in/pkce.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/test_util.hpp"

namespace halyard {

// Lets a failed comparison print the fields. GoogleTest finds it by argument-dependent lookup, so
// it has to stay in the namespace of SignInResult, outside the unnamed one below.
void PrintTo(const SignInResult& r, std::ostream* os) {
    const auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
    *os << "{email " << text(r.email) << ", token " << text(r.license_token) << ", error " << text(r.error)
        << ", ok " << r.ok << "}";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::FakePeer;
using testkit::PeerResponse;

constexpr std::string_view redirect = "http://127.0.0.1:8876/auth/callback";

// The query parameter of an address, still percent-encoded.
std::string param_of(const std::string& url, const std::string& name) {
    // The separator is part of the search, so the name "challenge" would not match inside
    // "code_challenge".
    const auto at = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=")
                                                                       : url.find("?" + name + "=");
    if (at == std::string::npos) return "<absent>";
    // Two more than the name: the separator before it and the "=" after it.
    const auto from = at + name.size() + 2;
    // For the last parameter find gives npos; substr then clips the count to the end of the
    // address.
    return url.substr(from, url.find('&', from) - from);
}

// Gives each test a fresh state with empty maps, a client and a fake service as the managed one.
// The provider's address is a mere text: the flow builds an address from it but sends nothing
// there.
class SignInFlow : public ::testing::Test {
protected:
    // An answer still held back when a test ends early is let go here.
    void TearDown() override { service.release_held(); }

    // Returns the new state, or an empty text after a failure, which EXPECT_TRUE has then already
    // reported. Tests about age pass their own `now`.
    std::string start(Clock::time_point now = Clock::now()) {
        auto answer = start_sign_in(*state, now);
        EXPECT_TRUE(answer) << answer.error().full();
        return answer ? (*answer)["state"].get<std::string>() : std::string();
    }
    // Blocks until the coroutine is done, so a query written in the call stays alive long enough.
    SignInResult callback(const QueryMap& query) { return rt.block_on(complete_sign_in(*state, query)); }
    Json status_of(std::string_view s) { return sign_in_status(*state, s)["status"]; }
    std::string phase_of(std::string_view s) { return status_of(s)["phase"].get<std::string>(); }
    std::size_t pending_count() { return state->pending.with([](auto& m) { return m.size(); }); }
    // An empty text means that the state is not pending; tests use this to see that a verifier is
    // gone.
    std::string verifier_of(const std::string& s) {
        return state->pending.with([&](auto& m) { return m.contains(s) ? m.at(s).code_verifier : std::string(); });
    }
    // Repeated calls line up answers, one for each coming request, as the test of exchange
    // failures relies on.
    void login_answers(int status, std::string body) { service.on("POST", "/auth/login", PeerResponse::json(status, body)); }
    std::string login_url() const { return service.url("/auth/login"); }

    AsyncRuntime rt{2};
    FakePeer service;
    // Declared after `service`, whose address it needs on construction; members are built in this
    // order.
    std::shared_ptr<SignInState> state = std::make_shared<SignInState>(
        "https://provider.example", std::string(redirect), service.base_url(), HttpClient::create());
};

// --- Start ------------------------------------------------------------------------------

TEST_F(SignInFlow, StartAnswersTheAuthoriseAddressWithTheChallengeOfTheStoredVerifier) {
    const auto answer = start_sign_in(*state, Clock::now());
    ASSERT_TRUE(answer);
    // The 12 characters are the opening brace, the quoted key and its colon, so this checks that
    // auth_url is written first.
    EXPECT_EQ(dump_json(*answer).substr(0, 12), R"({"auth_url":)");
    std::vector<std::string> keys;
    for (const auto& [k, v] : answer->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"auth_url", "configured", "provider", "redirect_url", "state"}));
    EXPECT_EQ((*answer)["configured"], true);
    EXPECT_EQ((*answer)["provider"], "google");
    EXPECT_EQ((*answer)["redirect_url"], redirect);

    const std::string s = (*answer)["state"];
    const std::string verifier = verifier_of(s);
    ASSERT_EQ(verifier.size(), 64u);
    const std::string challenge = pkce_challenge(verifier);
    // The redirect address is a value inside another address, so its ":" and "/" appear as %3A and
    // %2F.
    EXPECT_EQ((*answer)["auth_url"],
              "https://provider.example/auth/v1/authorize?provider=google&redirect_to="
              "http%3A%2F%2F127.0.0.1%3A8876%2Fauth%2Fcallback&code_challenge=" +
                  challenge + "&code_challenge_method=s256");
    // The verifier itself never leaves the program through the start.
    EXPECT_EQ(dump_json(*answer).find(verifier), std::string::npos);
}

TEST_F(SignInFlow, StartWithoutProviderAddressFailsAndTouchesNothing) {
    SignInState unconfigured("", std::string(redirect), service.base_url(), HttpClient::create());
    // An hour old, so a purge would drop it: its survival shows that the failed start ended before
    // purging.
    unconfigured.pending.with([](auto& m) { m["old"] = PendingSignIn{"v", Clock::now() - 1h}; });
    const auto answer = start_sign_in(unconfigured, Clock::now());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "Supabase Auth is not configured");
    EXPECT_TRUE(unconfigured.pending.with([](auto& m) { return m.contains("old"); }));
    EXPECT_EQ(sign_in_status(unconfigured, "old")["configured"], false);
}

TEST_F(SignInFlow, TwoStartsStayPendingSideBySide) {
    const std::string a = start();
    const std::string b = start();
    EXPECT_NE(a, b);
    EXPECT_EQ(phase_of(a), "pending");
    EXPECT_EQ(phase_of(b), "pending");
    EXPECT_NE(verifier_of(a), verifier_of(b));
}

TEST_F(SignInFlow, StartDropsPendingSignInsOlderThanTenMinutes) {
    const auto now = Clock::now();
    // Put in through `with` to choose the creation times. With the fresh start the map holds at
    // most five entries, under its capacity of eight, so age alone decides which go.
    state->pending.with([&](auto& m) {
        m["601"] = PendingSignIn{"v", now - 601s};
        m["600"] = PendingSignIn{"v", now - 600s};
        m["599"] = PendingSignIn{"v", now - 599s};
        m["future"] = PendingSignIn{"v", now + 5s};
    });
    // The same `now` as above; a later one would make the 600-second entry too old.
    const std::string fresh = start(now);
    EXPECT_EQ(phase_of("601"), "missing");
    for (const char* kept : {"600", "599", "future"}) EXPECT_EQ(phase_of(kept), "pending") << kept;
    EXPECT_EQ(phase_of(fresh), "pending");
}

// --- Callback ---------------------------------------------------------------------------

TEST_F(SignInFlow, CodeIsExchangedWithTheVerifierAndTheTokenRecorded) {
    // The extra "plan" key has to be ignored.
    login_answers(200, R"({"email":"op@example.com","token":"service-token","plan":"pro"})");
    const auto answer = start_sign_in(*state, Clock::now());
    ASSERT_TRUE(answer);
    const std::string s = (*answer)["state"];
    const std::string challenge = param_of((*answer)["auth_url"], "code_challenge");
    EXPECT_EQ(status_of(s), Json::parse(R"({"ok":false,"phase":"pending"})"));

    const SignInResult r = callback({{"state", s}, {"code", "the-code"}});
    EXPECT_EQ(r, (SignInResult{"op@example.com", "service-token", std::nullopt, true}));

    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/auth/login");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    const Json body = Json::parse(seen[0].body);
    // The verifier in the middle is random, so the start and end are compared as text and the
    // verifier by its challenge.
    EXPECT_TRUE(seen[0].body.starts_with(R"({"auth_code":"the-code","code_verifier":")")) << seen[0].body;
    EXPECT_TRUE(seen[0].body.ends_with(R"(","provider":"supabase"})")) << seen[0].body;
    EXPECT_EQ(body["provider"], "supabase");
    // The service can check the verifier against the challenge the provider was given.
    EXPECT_EQ(pkce_challenge(body["code_verifier"].get<std::string>()), challenge);

    const Json expected = Json::parse(
        R"({"configured":true,"state":")" + s +
        R"(","status":{"email":"op@example.com","error":null,"license_token":"service-token","ok":true,"phase":"complete"}})");
    EXPECT_EQ(sign_in_status(*state, s), expected);
    EXPECT_EQ(dump_json(sign_in_status(*state, s)), dump_json(expected));  // key order too
    EXPECT_EQ(sign_in_status(*state, s), expected);                       // not consumed
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(SignInFlow, FailuresOfTheExchangeAreRecordedWithTheClientsText) {
    // The 500 case has a body that would read well, so it shows the status being judged first; 201
    // counts as success, and its array body is read. An answer without a token is a failure too.
    const struct {
        int status;
        std::string body;
        std::string error;  // "{url}" stands for the login address
    } cases[] = {
        {401, R"({"detail":"no"})", "HTTP status client error (401 Unauthorized) for url ({url})"},
        {404, "", "HTTP status client error (404 Not Found) for url ({url})"},
        {500, R"({"email":"a","token":"t"})", "HTTP status server error (500 Internal Server Error) for url ({url})"},
        {503, "", "HTTP status server error (503 Service Unavailable) for url ({url})"},
        {200, "<html>oops</html>", "error decoding response body"},
        {200, "", "error decoding response body"},
        {200, R"({"token":"t"})", "error decoding response body"},
        {200, R"({"email":7,"token":"t"})", "error decoding response body"},
        {200, R"({"email":"a","token":"t"} x)", "error decoding response body"},
        {200, R"({"email":"a","email":"b","token":"t"})", "error decoding response body"},
        {200, R"({"email":"a","token":null})", "license server did not return token"},
        {200, R"({"email":"a"})", "license server did not return token"},
        {201, R"(["a",null])", "license server did not return token"},
    };
    // One request per case, answered in this order.
    for (const auto& c : cases) login_answers(c.status, c.body);
    // Each round starts its own sign-in, as the one before was used up by its failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const std::string s = start();
        const SignInResult r = callback({{"state", s}, {"code", "c"}});
        std::string error = c.error;
        if (auto at = error.find("{url}"); at != std::string::npos) error.replace(at, 5, login_url());
        EXPECT_EQ(r, (SignInResult{std::nullopt, std::nullopt, error, false}));
        const Json status = status_of(s);
        EXPECT_EQ(status["phase"], "error");
        EXPECT_EQ(status["error"], error);
        EXPECT_TRUE(status["email"].is_null() && status["license_token"].is_null());
        // A failed exchange cannot be tried again with the same sign-in.
        EXPECT_EQ(verifier_of(s), "");
    }
}

TEST_F(SignInFlow, UnreachableOrSilentServiceFailsTheSignIn) {
    // A service that holds its answer past the time-out.
    state->login_timeout_ms = 300ms;
    PeerResponse silent = PeerResponse::json(200, R"({"email":"a","token":"t"})");
    // The service takes the request but holds its reply, so the 300 ms limit ends the exchange.
    silent.hold = true;
    service.on("POST", "/auth/login", silent);
    const std::string held = start();
    const SignInResult r = callback({{"state", held}, {"code", "c"}});
    // A time-out and the refused connection further down give the same text, so the outcome does
    // not tell them apart.
    EXPECT_EQ(r.error, "error sending request for url (" + login_url() + ")");
    EXPECT_EQ(phase_of(held), "error");

    // Nobody listening.
    const std::string url = login_url();
    service.release_held();
    service.stop();
    const std::string refused = start();
    EXPECT_EQ(callback({{"state", refused}, {"code", "c"}}).error, "error sending request for url (" + url + ")");
    EXPECT_EQ(phase_of(refused), "error");
}

TEST_F(SignInFlow, ProviderErrorsAndMissingCodeNeverReachTheService) {
    // A present but empty value still counts: an empty description is shown instead of the error
    // code, and an empty error wins over a code. "code_x" is no code, so the last case has
    // neither.
    const struct {
        QueryMap extra;
        std::string error;
    } cases[] = {
        {{{"error", "access_denied"}, {"error_description", "The user said no"}}, "The user said no"},
        {{{"error", "access_denied"}, {"error_description", ""}}, ""},
        {{{"error", "server_error"}}, "server_error"},
        {{{"error", ""}, {"code", "c"}}, ""},
        {{{"error", "x"}, {"code", "c"}, {"error_description", "<b>d</b>"}}, "<b>d</b>"},
        {{{"code_x", "c"}}, "Supabase callback did not include code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string s = start();
        QueryMap query = c.extra;
        query["state"] = s;
        EXPECT_EQ(callback(query), (SignInResult{std::nullopt, std::nullopt, c.error, false}));
        EXPECT_EQ(phase_of(s), "error");
        EXPECT_EQ(status_of(s)["error"], c.error);
        EXPECT_EQ(verifier_of(s), "");
    }
    // One count for all the cases: none of them sent a request.
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SignInFlow, CallbackWithoutStateRecordsNothingOfItsOwn) {
    const std::string s = start();
    // With neither error nor code no sign-in is looked for, so `s` stays pending.
    EXPECT_EQ(callback({}).error, "Supabase callback did not include code");
    // A state of blanks is treated as none, and no outcome is stored under it.
    EXPECT_EQ(callback({{"state", "   "}, {"code_x", "c"}}).error, "Supabase callback did not include code");
    EXPECT_EQ(state->finished.with([](auto& m) { return m.size(); }), 0u);
    EXPECT_EQ(phase_of(s), "pending");

    // The provider does not send the state back: its error ends the only pending sign-in,
    // and with two pending it cannot tell which and ends none.
    const std::string t = start();
    EXPECT_EQ(callback({{"error", "e"}}).error, "e");
    EXPECT_EQ(phase_of(s), "pending");
    EXPECT_EQ(phase_of(t), "pending");
    EXPECT_EQ(state->finished.with([](auto& m) { return m.size(); }), 0u);
    // Naming `s` ends it and leaves `t` as the only one pending, so the next error, with a blank
    // state, falls to `t`.
    EXPECT_EQ(callback({{"state", s}, {"error", "e"}}).error, "e");
    EXPECT_EQ(callback({{"state", " "}, {"error", "denied"}, {"error_description", "no"}}).error, "no");
    EXPECT_EQ(status_of(t)["error"], "no");
    // One outcome for `s` and one for `t`; the blank state added none.
    EXPECT_EQ(state->finished.with([](auto& m) { return m.size(); }), 2u);
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SignInFlow, TheOnlyPendingSignInAnswersACallbackWithoutItsState) {
    // An empty token is still a token: only an absent or null one counts as not returned.
    login_answers(200, R"({"email":"a@b","token":""})");
    const std::string s = start();
    const SignInResult r = callback({{"code", "c"}});
    EXPECT_EQ(r, (SignInResult{"a@b", "", std::nullopt, true}));
    EXPECT_EQ(status_of(s)["phase"], "complete");
    EXPECT_EQ(status_of(s)["license_token"], "");
}

TEST_F(SignInFlow, WithTwoPendingAnUnknownStateFindsNone) {
    const std::string a = start();
    const std::string b = start();
    // One query without a state and one with a near miss: with two pending, neither may fall back
    // to a sign-in.
    for (const QueryMap& q : {QueryMap{{"code", "c"}}, QueryMap{{"code", "c"}, {"state", a + "x"}}}) {
        EXPECT_EQ(callback(q).error, "Supabase auth state missing");
    }
    EXPECT_EQ(phase_of(a), "pending");
    EXPECT_EQ(phase_of(b), "pending");
    // The failure is kept under the unknown state that the callback gave, though no start made it.
    EXPECT_EQ(phase_of(a + "x"), "error");
    EXPECT_EQ(service.request_count(), 0u);
    // Its own state still finds its sign-in among several.
    login_answers(200, R"({"email":"a@b","token":"t"})");
    EXPECT_TRUE(callback({{"code", "c"}, {"state", b}}).ok);
    EXPECT_EQ(phase_of(b), "complete");
    EXPECT_EQ(phase_of(a), "pending");
}

TEST_F(SignInFlow, AFailureIsRecordedUnderTheConsumedSignInToo) {
    login_answers(401, "");
    const std::string s = start();
    // "stale" matches nothing, so the callback takes the only pending sign-in, whose exchange then
    // fails with 401.
    const SignInResult r = callback({{"code", "c"}, {"state", "stale"}});
    EXPECT_FALSE(r.ok);
    // The same outcome lies in two maps: under "stale" among the foreign ones, under `s` among the
    // started.
    EXPECT_EQ(status_of("stale"), status_of(s));
    EXPECT_EQ(phase_of(s), "error");
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(SignInFlow, ALaterCallbackOfAFinishedSignInReplacesItsOutcome) {
    login_answers(200, R"({"email":"a@b","token":"t"})");
    const std::string s = start();
    ASSERT_TRUE(callback({{"code", "c"}, {"state", s}}).ok);
    // Nothing is pending by now, so no sign-in is consumed. The state counts as started because it
    // already has an outcome there, which is why the new one replaces it instead of landing among
    // the foreign ones.
    EXPECT_EQ(callback({{"state", s}, {"error", "again"}}).error, "again");
    EXPECT_EQ(status_of(s)["error"], "again");
    EXPECT_EQ(phase_of(s), "error");
}

TEST_F(SignInFlow, StatusReadsMissingWhileTheExchangeRuns) {
    PeerResponse held = PeerResponse::json(200, R"({"email":"a@b","token":"t"})");
    held.hold = true;
    service.on("POST", "/auth/login", held);
    const std::string s = start();
    // Runs on a second thread because callback blocks until the held answer is released below.
    std::jthread exchange([&] { EXPECT_TRUE(callback({{"code", "c"}, {"state", s}}).ok); });
    // Once the request has arrived, the pending entry has surely been taken and no outcome is
    // stored yet.
    ASSERT_TRUE(service.wait_for_requests(1));
    EXPECT_EQ(phase_of(s), "missing");
    service.release_held();
    // The outcome is recorded before the callback returns, so joining first makes the next check
    // sure.
    exchange.join();
    EXPECT_EQ(phase_of(s), "complete");
}

TEST_F(SignInFlow, StatusMatchesTheExactState) {
    const std::string s = start();
    EXPECT_EQ(sign_in_status(*state, ""), Json::parse(R"({"configured":true,"state":"","status":{"ok":false,"phase":"missing"}})"));
    std::string other_case = s;
    // Swaps the case of each letter; a 36-character state made of digits alone, which this would
    // leave unchanged, has a chance of (10/62)^36.
    for (char& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
    EXPECT_EQ(phase_of(other_case), "missing");
    // The lookup does not trim its key.
    EXPECT_EQ(phase_of(" " + s), "missing");
    EXPECT_EQ(phase_of(s), "pending");
}

// --- Bounds: any page can call the callback --------------------------------------------

TEST_F(SignInFlow, ManyStartsAndCallbacksKeepOnlyTheNewest) {
    std::vector<std::string> started;
    // Each start goes through `put`, so from the ninth on the oldest pending one is dropped.
    for (int i = 0; i < 1000; ++i) started.push_back(start());
    EXPECT_EQ(pending_count(), max_pending_sign_ins);
    for (std::size_t i = 0; i < started.size(); ++i) {
        // With 1000 starts and 8 kept, the newest are the indexes 992 to 999.
        const bool newest = i >= started.size() - max_pending_sign_ins;
        ASSERT_EQ(phase_of(started[i]), newest ? "pending" : "missing") << i;
    }

    // Callbacks of states that were never started, each as long as a state may be.
    std::vector<std::string> called;
    for (int i = 0; i < 2000; ++i) {
        // Four leading digits keep the states apart; the padding brings them to 256 characters,
        // the longest still accepted.
        std::string s = fmt::format("{:04}", i);
        s.resize(max_sign_in_state_chars, 's');
        called.push_back(s);
        EXPECT_EQ(callback({{"state", s}, {"error", "access_denied"}}).error, "access_denied");
    }
    // None of these states was started, so the outcomes fill the foreign map and leave the other
    // empty.
    EXPECT_EQ(state->finished_foreign.with([](auto& m) { return m.size(); }), max_foreign_sign_in_outcomes);
    EXPECT_EQ(state->finished.with([](auto& m) { return m.size(); }), 0u);
    for (std::size_t i = 0; i < called.size(); ++i) {
        // 2000 - 32 = 1968 is the first index still known.
        const bool newest = i >= called.size() - max_foreign_sign_in_outcomes;
        ASSERT_EQ(phase_of(called[i]), newest ? "error" : "missing") << i;
    }

    // The newest sign-in the operator started still completes, and no number of foreign
    // callbacks, with a code or an error, pushes its result out.
    EXPECT_EQ(pending_count(), max_pending_sign_ins) << "no callback took a sign-in it did not name";
    login_answers(200, R"({"email":"op@example.com","token":"t"})");
    EXPECT_TRUE(callback({{"state", started.back()}, {"code", "c"}}).ok);
    // 200 foreign outcomes against a bound of 32. Seven sign-ins are still pending, so none of
    // these callbacks can take one by being the only choice.
    for (int i = 0; i < 100; ++i) {
        callback({{"state", fmt::format("later-{}", i)}, {"error", "e"}});
        callback({{"state", fmt::format("later-code-{}", i)}, {"code", "c"}});
    }
    EXPECT_EQ(phase_of(started.back()), "complete");
    // The one request is the completed sign-in; the callbacks with a code found no verifier to
    // send.
    EXPECT_EQ(service.request_count(), 1u);

    // Started sign-ins are bounded among themselves: the oldest outcome goes once as many
    // newer sign-ins have finished as are kept.
    for (std::size_t i = 0; i + 1 < max_finished_sign_ins; ++i) callback({{"state", start()}, {"error", "e"}});
    EXPECT_EQ(phase_of(started.back()), "complete");
    // The 33rd outcome pushes out the oldest, the completed one.
    callback({{"state", start()}, {"error", "e"}});
    EXPECT_EQ(phase_of(started.back()), "missing");
    EXPECT_EQ(state->finished.with([](auto& m) { return m.size(); }), max_finished_sign_ins);
}

TEST_F(SignInFlow, OverlongStateIsAFailurePageThatTouchesNothing) {
    const std::string s = start();  // the only pending one: any other callback would take it
    struct Case {
        const char* name;
        std::string state;
        bool refused;
    };
    const auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // The limit counts characters, not bytes: 256 two-byte characters are 512 bytes and pass,
    // while 257 one-byte ones are refused.
    const Case cases[] = {
        {"257 characters", std::string(257, 'a'), true},
        {"8 KB", std::string(8192, 'a'), true},
        {"257 two-byte characters", repeat("\u017C", 257), true},
        {"256 two-byte characters", repeat("\u017C", 256), false},
    };
    // The accepted case has to come last: it takes `s` and records outcomes, while the refused
    // ones check that `s` is pending and both maps are empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SignInResult r = callback({{"state", c.state}, {"error", "x"}, {"error_description", "denied"}});
        if (c.refused) {
            EXPECT_EQ(r, (SignInResult{std::nullopt, std::nullopt, "Supabase auth state is too long", false}));
            EXPECT_EQ(phase_of(c.state), "missing");
            EXPECT_EQ(phase_of(s), "pending");
            EXPECT_EQ(state->finished.with([](auto& m) { return m.size(); }), 0u);
            EXPECT_EQ(state->finished_foreign.with([](auto& m) { return m.size(); }), 0u);
        } else {
            EXPECT_EQ(r.error, "denied");
            // Not the state of `s`, so the outcome is kept under the long state as well as under
            // `s`.
            EXPECT_EQ(phase_of(c.state), "error");
        }
    }
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(SignInFlow, ProviderErrorTextIsKeptCut) {
    const std::string s = start();
    // Longer than the bound of outside texts, so the text must come back cut.
    const std::string description(20000, 'd');
    const SignInResult r = callback({{"state", s}, {"error", "x"}, {"error_description", description}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, cut_outside_text(description));
    EXPECT_EQ(char_count(*r.error), outside_text_max_chars);
    EXPECT_EQ(status_of(s)["error"], *r.error);
}

// The service's address is https and nothing is given to the client: the throw-away
// authority reaches it through the variable a venue would set.
TEST(SignInFlowTls, TheExchangeTrustsTheRootsTheEnvironmentNames) {
    AsyncRuntime rt{2};
    FakePeer service({.tls = true});
    service.on("POST", "/auth/login", PeerResponse::json(200, R"({"email":"a@b","token":"t"})"));
    halyard::testing::SavedEnv env({"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"});
    // With these two out of the way, SSL_CERT_FILE is the one variable of the three left to name
    // roots.
    env.unset("SSL_CERT_DIR");
    env.unset("CURL_CA_BUNDLE");
    env.set("SSL_CERT_FILE", service.ca_file());
    // Created after the variables are set, so the client finds them whether it reads them now or
    // at the request.
    SignInState secure("https://provider.example", std::string(redirect), service.base_url(), HttpClient::create());
    const std::string s = (*start_sign_in(secure, Clock::now()))["state"];
    const SignInResult r = rt.block_on(complete_sign_in(secure, {{"state", s}, {"code", "c"}}));
    EXPECT_EQ(r, (SignInResult{"a@b", "t", std::nullopt, true}));
}

// --- The service's reply ----------------------------------------------------------------

TEST(ManagedLoginResponse, ObjectAndArrayFormsOnly) {
    // `read` is the expected reply, or nullopt where the body must be refused. A repeated unknown
    // key passes, a repeated token does not; white space after the value passes, a second value
    // does not.
    const struct {
        std::string body;
        std::optional<ManagedLoginResponse> read;
    } cases[] = {
        {R"({"email":"a","token":"t"})", ManagedLoginResponse{"a", "t"}},
        {R"( {"token":"t","email":"a","extra":[1,{"x":2}]} )", ManagedLoginResponse{"a", "t"}},
        {R"({"email":"a","other":1,"other":2,"token":"t"})", ManagedLoginResponse{"a", "t"}},
        {"{\"email\":\"a\"}\n\t\r ", ManagedLoginResponse{"a", std::nullopt}},
        {R"({"email":"a","token":null})", ManagedLoginResponse{"a", std::nullopt}},
        {R"(["a","t"])", ManagedLoginResponse{"a", "t"}},
        {R"(["a",null])", ManagedLoginResponse{"a", std::nullopt}},
        {R"({"email":"a","token":"t","token":"u"})", std::nullopt},
        {R"({"email":null,"token":"t"})", std::nullopt},
        {R"({"email":"a","token":5})", std::nullopt},
        {R"(["a"])", std::nullopt},
        {R"(["a","t","x"])", std::nullopt},
        {R"([1,"t"])", std::nullopt},
        {R"("a")", std::nullopt},
        {R"({"email":"a"}{})", std::nullopt},
        {R"({"email":"a")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto read = read_managed_login_response(c.body);
        if (c.read) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message(), "error decoding response body");
        }
    }
}

TEST(ManagedLoginRequest, SortedKeysAndTheProviderName) {
    // The quote in the code has to come out escaped, so the body stays valid JSON.
    EXPECT_EQ(managed_login_request_body("co\"de", "v"),
              R"({"auth_code":"co\"de","code_verifier":"v","provider":"supabase"})");
}

}  // namespace
}  // namespace halyard

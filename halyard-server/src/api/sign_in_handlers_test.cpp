// The sign-in routes over the real server: the provider's address and the managed service
// come from the environment, as at start-up; the service is a fake peer on 127.0.0.1.

#include "api/sign_in_handlers.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/desktop_integration.hpp"
#include "app/serve.hpp"
#include "async/async_runtime.hpp"
#include "base/percent_encoding.hpp"
#include "net/http_client.hpp"
#include "sign_in/pkce.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
using testkit::FakePeer;
using testkit::PeerResponse;

// Runs the real server on two background threads, with a fake licence service behind it and an
// HTTP client on a runtime of its own. A test prepares the environment and the fake answers first,
// then calls `start_server`.
class SignInRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        project = testing::fresh_temp_dir("halyard-sign-in");
        // Removed so that values from the surrounding environment cannot reach the server.
        for (const char* v : {"SUPABASE_URL", "LICENSE_API_BASE_URL"}) env.unset(v);
        // The blanks and the trailing slash are deliberate: the sign-in address checked later must
        // have neither.
        env.set("LUMORA_SUPABASE_URL", " https://provider.example/ ");
        env.set("LUMORA_LICENSE_API_BASE_URL", service.base_url() + "/");
    }
    // The order matters: held answers are let go, the loop is stopped and its threads are joined
    // before the folder goes, so no server thread still uses it. A thread left joinable would end
    // the process when destroyed.
    void TearDown() override {
        service.release_held();
        ioc.stop();
        for (auto& t : threads) t.join();
        std::filesystem::remove_all(project);
    }

    // Not part of `SetUp`, because the server takes its settings from the environment at start and
    // some tests change them first. Returns once the port is known.
    void start_server() {
        ServeOptions options;
        // Port 0 lets the system pick a free one, which `on_listening` then reports.
        options.port = 0;
        options.project_root = project;
        options.desktop = std::make_shared<HeadlessDesktop>();
        auto listening = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        // The port is stored before the promise is fulfilled, so the waiting test thread reads the
        // final value.
        options.on_listening = [this, listening, once](std::uint16_t p) {
            port = p;
            std::call_once(*once, [&] { listening->set_value(); });
        };
        // If `serve` ends before it listens, the promise gets an exception and the wait below
        // throws instead of hanging. The once flag is needed because a promise can be set only
        // once, and `serve` also ends after a good start.
        asio::co_spawn(ioc, serve(std::move(options)), [listening, once](std::exception_ptr, Status) {
            std::call_once(*once, [&] { listening->set_exception(std::make_exception_ptr(std::runtime_error("serve ended"))); });
        });
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
        listening->get_future().get();
    }

    // A transport error is recorded as a failure and gives a default response, so the caller's own
    // checks still run.
    HttpResponse send(HttpRequest request) {
        auto r = rt.block_on(client->send(std::move(request)));
        EXPECT_TRUE(r) << r.error().full();
        return r ? *r : HttpResponse{};
    }
    std::string url(std::string_view target) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(target); }
    HttpResponse get(std::string_view target) { return send(HttpRequest::get(url(target))); }
    HttpResponse post_start() {
        HttpRequest r;
        r.method = "POST";
        r.url = url("/api/auth/supabase/start");
        return send(std::move(r));
    }
    // The state is percent-encoded, so any text survives the trip through the query.
    Json status_of(const std::string& state) {
        const auto r = get("/api/auth/supabase/status?state=" + percent_encode(state));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        return Json::parse(r.body);
    }

    testing::SavedEnv env{{}};
    std::filesystem::path project;
    FakePeer service;
    asio::io_context ioc;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    AsyncRuntime rt{1};
    std::shared_ptr<HttpClient> client = HttpClient::create();
};

// Follows one state through the whole flow: pending after the start, then complete once the
// callback has traded the code for a licence.
TEST_F(SignInRoutes, SignInFromStartToCompleteStatus) {
    service.on("POST", "/auth/login", PeerResponse::json(200, R"({"email":"op@example.com","token":"tok-1"})"));
    start_server();
    const auto started = post_start();
    ASSERT_EQ(started.status, 200);
    const Json answer = Json::parse(started.body);
    const std::string state = answer["state"];
    // Only the beginning is compared, up to the port, which differs in each run.
    EXPECT_TRUE(answer["auth_url"].get<std::string>().starts_with(
        "https://provider.example/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A"));
    EXPECT_EQ(status_of(state), Json::parse(R"({"configured":true,"state":")" + state +
                                            R"(","status":{"ok":false,"phase":"pending"}})"));

    const auto page = get("/auth/callback?state=" + state + "&code=the%20code");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<h1>Lumora Live sign-in complete</h1>"), std::string::npos);
    // The page must not show the token; the client gets it from the status route below.
    EXPECT_EQ(page.body.find("tok-1"), std::string::npos);
    ASSERT_EQ(service.request_count(), 1u);
    // The query parameter arrives decoded.
    EXPECT_EQ(Json::parse(service.requests()[0].body)["auth_code"], "the code");

    const Json done = status_of(state)["status"];
    EXPECT_EQ(done["phase"], "complete");
    EXPECT_EQ(done["email"], "op@example.com");
    EXPECT_EQ(done["license_token"], "tok-1");
}

// The callback is a GET any web page can send: callbacks under made-up states must not
// make the operator's finished sign-in read "missing".
TEST_F(SignInRoutes, FinishedSignInStaysCompleteAfterForeignCallbacks) {
    service.on("POST", "/auth/login", PeerResponse::json(200, R"({"email":"op@example.com","token":"tok-1"})"));
    start_server();
    const std::string state = Json::parse(post_start().body)["state"];
    ASSERT_EQ(get("/auth/callback?state=" + state + "&code=c").status, 200);
    ASSERT_EQ(status_of(state)["status"]["phase"], "complete");

    for (int i = 0; i < 100; ++i) {
        const std::string made_up = fmt::format("made-up-{}", i);
        // Even numbers bring a code under an unknown state, odd ones a provider error. Number 99
        // is odd, which is why the last check expects "access_denied".
        const std::string query = i % 2 == 0 ? "&code=c" : "&error=access_denied";
        ASSERT_EQ(get("/auth/callback?state=" + made_up + query).status, 200) << i;
    }
    const Json done = status_of(state)["status"];
    EXPECT_EQ(done["phase"], "complete");
    EXPECT_EQ(done["license_token"], "tok-1");
    // Still the single request of the real sign-in: a code under an unknown state is not passed to
    // the service.
    EXPECT_EQ(service.request_count(), 1u);
    // The newest made-up state still reads its own failure.
    EXPECT_EQ(status_of("made-up-99")["status"]["error"], "access_denied");
}

TEST_F(SignInRoutes, CallbackAnswersAPageForEveryFailure) {
    // Matters only for the last part; the cases in the table fail before the service is asked.
    service.on("POST", "/auth/login", PeerResponse::json(502, ""));
    start_server();
    // A description is shown in preference to the bare error code, and it is escaped, so markup in
    // the query appears as text.
    const struct {
        std::string query;
        std::string message;
    } cases[] = {
        {"", "Supabase callback did not include code"},
        {"?state=nobody&code=c", "Supabase auth state missing"},
        {"?error=access_denied&error_description=%3Cscript%3Ex%3C%2Fscript%3E", "&lt;script&gt;x&lt;/script&gt;"},
        {"?error=access_denied", "access_denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto page = get("/auth/callback" + c.query);
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(page.body.find("<h1>Lumora Live sign-in failed</h1>"), std::string::npos);
        EXPECT_NE(page.body.find("<p>" + c.message + "</p>"), std::string::npos) << page.body;
    }
    // This state is genuine, so the callback gets as far as the service and reports its 502 with
    // the address called.
    const std::string state = Json::parse(post_start().body)["state"];
    const auto page = get("/auth/callback?code=c&state=" + state);
    EXPECT_NE(page.body.find("HTTP status server error (502 Bad Gateway) for url (" + service.url("/auth/login") + ")"),
              std::string::npos);
    const Json failed = status_of(state)["status"];
    Json expected = Json::object();
    expected["email"] = nullptr;
    expected["error"] = "HTTP status server error (502 Bad Gateway) for url (" + service.url("/auth/login") + ")";
    expected["license_token"] = nullptr;
    expected["ok"] = false;
    expected["phase"] = "error";
    // Compared as text, so the null fields must be present, unlike in the pending status, which
    // holds only `ok` and `phase`.
    EXPECT_EQ(dump_json(failed), dump_json(expected));
}

TEST_F(SignInRoutes, NotConfiguredStartAndStatus) {
    // Only slashes, so no address remains after cleaning. It is set before the start, when the
    // server reads it.
    env.set("LUMORA_SUPABASE_URL", "///");
    start_server();
    const auto started = post_start();
    EXPECT_EQ(started.status, 400);
    EXPECT_EQ(started.body, R"({"detail":"Supabase Auth is not configured"})");
    // The status route still answers 200 here and reports the missing setup in `configured`; only
    // the start is refused.
    EXPECT_EQ(status_of("x"), Json::parse(R"({"configured":false,"state":"x","status":{"ok":false,"phase":"missing"}})"));
}

}  // namespace
}  // namespace halyard

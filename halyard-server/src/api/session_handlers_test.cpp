// The session endpoints over HTTP: the status record, whose configuration member follows
// every writer of the configuration, and start, stop and failover over a real runtime.

#include "api/session_handlers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "testkit/api_test_server.hpp"
#include "testkit/server_fixture.hpp"

namespace halyard {
namespace {

using namespace testing;  // the API server, the server fixture, its clients and the Boost names

// The configuration's JSON text is kept between changes: the status after each change must
// show the new value, and all of it must be what the live configuration gives.
TEST(StatusRecord, ConfigurationFollowsEverySettingChange) {
    ApiServer server;
    // `pointer` is a JSON pointer into the status record's "config" member:
    // "/translation_mode/failover" selects config["translation_mode"]["failover"].
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        const char* pointer;
        Json expected;
    };
    const std::string logs = (server.root / "logs").string();
    // The cases run in order on one server and build on each other: the final stop can only show
    // the token going from true to false because the relay case has set it. The configuration
    // shows the token as a flag, so "tok" is expected back as true.
    const Case cases[] = {
        {"POST", "/api/control/failover", R"({"mode":"manual"})", "/translation_mode/failover", "manual"},
        {"POST", "/api/audio/gain", R"({"gain_db":6.5})", "/audio/gain_db", 6.5},
        {"POST", "/api/captions/settings", R"({"clear_after_silence_ms":4000})", "/captions/clear_after_silence_ms",
         4000},
        {"POST", "/api/captions/condense", R"({"enabled":true})", "/condense/enabled", true},
        {"POST", "/api/languages", R"({"source_language":"de","target_languages":["fr","it"]})",
         "/deepl/target_languages", Json::array({"fr", "it"})},
        {"POST", "/api/config/relay",
         R"({"enabled":true,"base_url":"https://relay.example","event_slug":"hall","publish_token":"tok",
             "save_publish_token":false})",
         "/relay/publish_token", true},
        {"POST", "/api/config/logging", dump_json(Json{{"enabled", true}, {"directory", logs}}), "/logs/directory",
         logs},
        // A stop forgets the relay token.
        {"POST", "/api/control/stop", "{}", "/relay/publish_token", false},
    };
    // Read once before any change, so a text kept from this answer would show up as stale in the
    // first case.
    const Json first = server.get("/api/status").json();
    EXPECT_EQ(first["config"], app_config_json(server.config()));
    for (const auto& c : cases) {
        const auto changed = server.post(c.target, c.body);
        // Ends the test at the first refused change, since the later cases would then start from
        // an unexpected configuration.
        ASSERT_EQ(changed.status, 200) << c.target << " " << changed.body;
        const auto status = server.get("/api/status");
        ASSERT_EQ(status.status, 200);
        const Json config = status.json()["config"];
        // `at` throws when the path is missing, so a renamed or dropped member fails the test as
        // well.
        EXPECT_EQ(config.at(Json::json_pointer(c.pointer)), c.expected) << c.target;
        // Compares the whole configuration, which also catches a stale value outside the member
        // this case changed.
        EXPECT_EQ(config, app_config_json(server.config())) << c.target;
        // The answer of the change itself carries the new configuration too.
        EXPECT_EQ(changed.json()["config"], config) << c.target;
    }
}

// Once the program is ending, a start is answered 400 with that reason and changes nothing.
TEST(SessionControl, AStartOnceTheProgramIsEndingIsRefusedAndChangesNothing) {
    ApiServer server;
    // Waits until the ending has been carried out, so the start below cannot get in ahead of it.
    ASSERT_TRUE(server.async.block_on(server.runtime->stop_for_exit()));
    // Taken after the ending, so that whatever the ending itself changed does not count as an
    // effect of the refused start.
    const Json before = server.get("/api/status").json();
    const auto r = server.post("/api/control/start", R"({"mode":"demo"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "the program is ending");
    const Json after = server.get("/api/status").json();
    EXPECT_FALSE(after["running"].get<bool>());
    EXPECT_EQ(after["snapshot"], before["snapshot"]);
    EXPECT_EQ(after["translation_log"], before["translation_log"]);
}

// The session endpoints over a real runtime whose translation logs go to the project.
class SessionEndpointsTest : public ServerTest {
protected:
    // Makes the runtime first, because both the caption feed and the factory need it, then starts
    // the server on top. A failed start ends the set-up, and the test body is not run.
    void SetUp() override {
        AppConfig config;
        config.logs.directory = (project.root / "logs").string();
        runtime = SessionRuntime::with_config(project.root, config, ioc.get_executor());
        ServeOptions options;
        // Port 0 lets the system choose a free port, so test runs do not collide.
        options.port = 0;
        options.captions = make_runtime_caption_feed(runtime);
        // Hands the server the fixture's own runtime instead of a new one, so the HTTP handlers
        // and the caption feed work on the same session.
        options.create_runtime = [rt = runtime](const fs::path&,
                                                asio::any_io_executor) -> Result<std::shared_ptr<SessionRuntime>> {
            return rt;
        };
        ASSERT_TRUE(start(std::move(options)).has_value());
    }
    std::shared_ptr<SessionRuntime> runtime;
};

TEST_F(SessionEndpointsTest, StatusRightAfterStartUp) {
    const Reply r = get("/api/status");
    ASSERT_EQ(r.status, 200u);
    const Json status = Json::parse(r.body);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["task_done"], true);
    // The expected keys are not in alphabetical order, so this pins the order in which the record
    // is written as well as its exact set of members.
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "task_done", "snapshot", "config", "whisper_available",
                                              "whisper_model_path", "whisper_server_url", "glossary",
                                              "test_audio_files", "translation_log"}));
}

TEST_F(SessionEndpointsTest, StartRefusalsAnswerTheDetailForm) {
    // The mode is well-formed JSON text, so the refusal comes from the runtime's start and not
    // from the body reader.
    EXPECT_EQ(post_json("/api/control/start", R"({"mode":"radio"})").body, R"({"detail":"Unknown mode: radio"})");
    EXPECT_EQ(post_json("/api/control/start", R"({"mode":"local_whisper_file"})").body,
              R"({"detail":"audio_file is required for local_whisper_file"})");
    // The same body would start a session if sent as JSON; here the content type alone gets it
    // refused with 415.
    EXPECT_EQ(request(http::verb::post, "/api/control/start", R"({"mode":"demo"})", "text/plain").status, 415u);
    // None of the three refusals may leave a session running.
    EXPECT_EQ(Json::parse(get("/api/status").body)["running"], false);
}

TEST_F(SessionEndpointsTest, DemoStartedOverHttpReachesTheCaptionSocket) {
    // Opened before the start, and its first message read, so the loop below sees only what the
    // demo causes.
    auto ws = open_socket("/ws/captions");
    (void)read_text(ws);  // the current snapshot
    const Reply started = post_json("/api/control/start", R"({"mode":"demo"})");
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(Json::parse(started.body)["running"], true);
    std::string tentative;
    // Other updates may come before the first tentative text, so up to 20 messages are read and
    // those with an empty text skipped. If none has a text, the comparison below fails on the
    // empty string.
    for (int i = 0; i < 20 && tentative.empty(); ++i)
        tentative = Json::parse(read_text(ws))["tentative_source_pl"].get<std::string>();
    // The first tentative text is a partial one, cut in the middle of a word.
    EXPECT_EQ(tentative, "Dzien dobry, zaczy");

    // The stop route reads no input, so an empty body is accepted.
    const Reply stopped = post_json("/api/control/stop", "");
    ASSERT_EQ(stopped.status, 200u);
    const Json status = Json::parse(stopped.body);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["snapshot"]["operator_status"], "stopped");
    // The path stays in the record after the stop, so the log of the finished session can still be
    // found.
    EXPECT_FALSE(status["translation_log"]["last_path"].is_null());
}

// Follows one mode to both places the handler writes: "MANUAL" has to appear in lower case in the
// configuration and in the operator's status line.
TEST_F(SessionEndpointsTest, FailoverModeIsStoredAndAnnounced) {
    const Reply r = post_json("/api/control/failover", R"({"mode":"MANUAL"})");
    ASSERT_EQ(r.status, 200u);
    const Json status = Json::parse(r.body);
    EXPECT_EQ(status["config"]["translation_mode"]["failover"], "manual");
    EXPECT_EQ(status["snapshot"]["operator_status"], "failover manual");
    // The leading space is enough for a refusal, since the handler compares the whole text.
    EXPECT_EQ(post_json("/api/control/failover", R"({"mode":" auto"})").body,
              R"({"detail":"failover mode must be one of: auto, manual, off"})");
    EXPECT_EQ(post_json("/api/control/stop", "").status, 200u);
}

// A request whose Origin is not the server's own must be answered 403 and leave the session alone.
TEST_F(SessionEndpointsTest, ForeignPageCannotStopASession) {
    // A session has to be running, or the check that it still runs would prove nothing.
    ASSERT_EQ(post_json("/api/control/start", R"({"mode":"demo"})").status, 200u);
    // The Host header is the server's real one, so the Origin is the only thing that marks the
    // request as foreign.
    const std::string own = host_header();
    // Browsers send "null" for pages without a usable origin, such as sandboxed frames, so it must
    // not pass as a missing header.
    for (const char* origin : {"http://evil.example", "null"}) {
        SCOPED_TRACE(origin);
        auto s = connect();
        // Written by hand to control each header. A browser sends a text/plain POST to another
        // site without asking first, so the server itself has to refuse it.
        const std::string head = answer_head(
            s, fmt::format("POST /api/control/stop HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 0\r\n\r\n",
                           own, origin));
        EXPECT_EQ(status_of(head), 403u);
        // The status code alone would not show that the stop was held back, so the session is
        // checked after each origin.
        EXPECT_EQ(Json::parse(get("/api/status").body)["running"], true);
    }
    // The panel itself, same-origin, still can.
    const Reply stopped = request(http::verb::post, "/api/control/stop", {}, std::nullopt, std::nullopt);
    EXPECT_EQ(stopped.status, 200u);
    EXPECT_EQ(Json::parse(stopped.body)["running"], false);
}

}  // namespace
}  // namespace halyard

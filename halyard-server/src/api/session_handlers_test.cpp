// The status record over HTTP: its configuration member follows every writer of the
// configuration.

#include "api/session_handlers.hpp"

#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "testkit/api_test_server.hpp"

namespace halyard {
namespace {

using testing::ApiServer;

// The configuration's JSON text is kept between changes: the status after each change must
// show the new value, and all of it must be what the live configuration gives.
TEST(StatusRecord, ConfigurationFollowsEverySettingChange) {
    ApiServer server;
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        const char* pointer;
        Json expected;
    };
    const std::string logs = (server.root / "logs").string();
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
    const Json first = server.get("/api/status").json();
    EXPECT_EQ(first["config"], app_config_json(server.config()));
    for (const auto& c : cases) {
        const auto changed = server.post(c.target, c.body);
        ASSERT_EQ(changed.status, 200) << c.target << " " << changed.body;
        const auto status = server.get("/api/status");
        ASSERT_EQ(status.status, 200);
        const Json config = status.json()["config"];
        EXPECT_EQ(config.at(Json::json_pointer(c.pointer)), c.expected) << c.target;
        EXPECT_EQ(config, app_config_json(server.config())) << c.target;
        // The answer of the change itself carries the new configuration too.
        EXPECT_EQ(changed.json()["config"], config) << c.target;
    }
}

// Once the program is ending, a start is answered 400 with that reason and changes nothing.
TEST(SessionControl, AStartOnceTheProgramIsEndingIsRefusedAndChangesNothing) {
    ApiServer server;
    ASSERT_TRUE(server.async.block_on(server.runtime->stop_for_exit()));
    const Json before = server.get("/api/status").json();
    const auto r = server.post("/api/control/start", R"({"mode":"demo"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "the program is ending");
    const Json after = server.get("/api/status").json();
    EXPECT_FALSE(after["running"].get<bool>());
    EXPECT_EQ(after["snapshot"], before["snapshot"]);
    EXPECT_EQ(after["translation_log"], before["translation_log"]);
}

}  // namespace
}  // namespace halyard

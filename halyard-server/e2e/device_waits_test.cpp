// An audio layer whose set-up stops answering (it reads the sound system's configuration
// files, under one lock, at every device listing and every capture open) holds up the
// device work and nothing else: with the set-up held, many device listings leave the pages,
// the static folders and the glossary their threads of the server's pool, and level-monitor
// starts whose opens go on leave a session start its threads of the runtime's pool.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/api_test_server.hpp"
#include "testkit/disk_holds.hpp"
#include "testkit/server_fixture.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the server fixture, its clients and the Boost names

// A bound on waiting while the audio layer is held (until the test lets it go), not on speed.
constexpr auto answer_limit = 10s;

class DeviceWaits : public ServerTest {};

TEST_F(DeviceWaits, HeldDeviceListingsHoldUpNoPageStaticFileGlossaryOrSettingsSave) {
    // A runtime for the glossary and settings routes, its local files kept in the project.
    SavedEnv env({"HALYARD_CONFIG_DIR"});
    env.set("HALYARD_CONFIG_DIR", (project.base / "settings").string());
    write_all(project.root / "vireo/config/default.toml", "");
    ASSERT_TRUE(start({.port = 0, .create_runtime = create_session_runtime}).has_value());
    DiskHolds holds;
    holds.hold(DiskCall::set_up_audio_layer);
    std::vector<tcp::socket> listings;
    const std::string request = "GET /api/audio/devices HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        listings.push_back(connect());
        asio::write(listings.back(), asio::buffer(request));
    }
    ASSERT_TRUE(holds.wait_for_held(DiskCall::set_up_audio_layer));

    const std::vector<std::string> targets = {"/operator", "/captions", "/static/captions/styles.css",
                                              "/static/operator/app.js", "/api/glossary/local", "/api/config/relay"};
    std::vector<std::future<Reply>> replies;
    for (const std::string& target : targets) {
        replies.push_back(std::async(std::launch::async, [this, target] {
            return target.starts_with("/api/config")
                       ? post_json(target, R"({"enabled":false,"base_url":"https://relay.example","event_slug":"hall"})")
                       : get(target);
        }));
    }
    std::vector<bool> in_time;
    for (auto& reply : replies) in_time.push_back(reply.wait_for(answer_limit) == std::future_status::ready);
    // Every listing is answered once the audio layer answers (and so is every request that
    // waited for it).
    holds.release();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        EXPECT_TRUE(in_time[i]) << "waits for the held audio layer";
        const Reply answer = replies[i].get();
        EXPECT_EQ(answer.status, 200u) << answer.body;
    }
    for (auto& s : listings) {
        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        http::read(s, buffer, answer);
        EXPECT_EQ(answer.result_int(), 200u);
        EXPECT_TRUE(Json::parse(answer.body()).contains("devices")) << answer.body();
    }
}

// Each level-monitor start stops the one before after its 2 s wait, while that one's open
// goes on in the held audio layer.
TEST(DeviceWaitsOfTheRuntime, HeldLevelMonitorStartsHoldUpNoSessionStart) {
    ApiServer server(ApiServer::test_config(), TranslationLogs::in_project);
    DiskHolds holds;
    holds.hold(DiskCall::set_up_audio_layer);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto monitor = server.post("/api/audio/monitor", "{}");
        ASSERT_EQ(monitor.status, 200) << monitor.body;
    }
    ASSERT_TRUE(holds.wait_for_held(DiskCall::set_up_audio_layer));

    auto start = std::async(std::launch::async, [&] { return server.post("/api/control/start", R"({"mode":"demo"})"); });
    const bool in_time = start.wait_for(answer_limit) == std::future_status::ready;
    holds.release();
    EXPECT_TRUE(in_time) << "the start waits for the held audio layer";
    const auto started = start.get();
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_TRUE(started.json()["running"].get<bool>());
}

}  // namespace
}  // namespace halyard

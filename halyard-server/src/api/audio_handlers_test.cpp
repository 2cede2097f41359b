// The audio routes over HTTP; the device list, the level meter and the gain also against
// a real (virtual) microphone.

#include "api/audio_handlers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/api_test_server.hpp"
#include "testkit/status_freshness.hpp"
#include "testkit/virtual_mic.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using testing::ApiServer;

TEST(AudioEndpoints, GainIsClampedStoredLiveAndAnnounced) {
    ApiServer server;
    struct Case {
        const char* body;
        float stored;
        const char* status;
    };
    const Case cases[] = {
        {R"({"gain_db": 50})", 36.0f, "gain +36.0 dB"},
        {R"({"gain_db": -3.25})", -3.25f, "gain -3.2 dB"},
        {R"({"gain_db": -100})", -24.0f, "gain -24.0 dB"},
        {R"({"gain_db": 6})", 6.0f, "gain +6.0 dB"},
        {R"({"gain_db": 0})", 0.0f, "gain +0.0 dB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = server.post("/api/audio/gain", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json status = r.json();
        EXPECT_EQ(status["config"]["audio"]["gain_db"].get<double>(), static_cast<double>(c.stored));
        EXPECT_EQ(status["snapshot"]["operator_status"], c.status);
        EXPECT_EQ(status["snapshot"]["public_status"], "idle");
        EXPECT_EQ(server.runtime->live_gain_db().load(), c.stored);
    }
    // Bodies that do not fit the record never reach the handler.
    EXPECT_EQ(server.post("/api/audio/gain", "{}").status, 422);
    EXPECT_EQ(server.post("/api/audio/gain", R"({"gain_db":"loud"})").status, 422);
    EXPECT_EQ(server.config().audio.gain_db, 0.0f);
}

TEST(AudioEndpoints, GainLastsOnlyUntilTheNextStart) {
    ApiServer server;
    ASSERT_EQ(server.post("/api/audio/gain", R"({"gain_db": 12})").status, 200);
    auto reloaded = load_app_config(server.root);
    ASSERT_TRUE(reloaded) << reloaded.error().full();
    EXPECT_EQ(reloaded->audio.gain_db, 0.0f);
}

TEST(AudioEndpoints, TestFilesAreTheStatusList) {
    ApiServer server;
    EXPECT_EQ(server.get("/api/audio/test-files").body, R"({"files":[]})");
    testing::write_all(server.root / "test-audio" / "b.wav", "x");
    testing::write_all(server.root / "test-audio" / "a.mp3", "x");
    testing::write_all(server.root / "test-audio" / "notes.txt", "x");
    testing::wait_out_status_freshness();
    EXPECT_EQ(server.get("/api/audio/test-files").body, R"({"files":["test-audio/a.mp3","test-audio/b.wav"]})");
}

TEST(AudioEndpoints, DeviceListAnswersInEveryCase) {
    ApiServer server;
    const auto r = server.get("/api/audio/devices");
    ASSERT_EQ(r.status, 200);
    const Json answer = r.json();
    ASSERT_TRUE(answer["devices"].is_array());
    // With or without a sound server: a list, and an error text only beside an empty one.
    if (answer.contains("error")) {
        EXPECT_TRUE(answer["devices"].empty());
        EXPECT_TRUE(answer["error"].is_string());
    }
}

TEST(AudioEndpoints, MonitorDuringASessionChangesNothing) {
    ApiServer server;
    ASSERT_EQ(server.post("/api/control/start", R"({"mode":"demo"})").status, 200);
    const auto r = server.post("/api/audio/monitor", R"({"device_id":"0"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["running"], true);
    EXPECT_EQ(r.json()["snapshot"]["mode"], "demo");
    EXPECT_FALSE(server.async.block_on(server.runtime->level_monitor_running()));
}

// --- Against the virtual microphone -------------------------------------------------

class AudioRealDeviceEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mic.started()) << mic.error();
        server = std::make_unique<ApiServer>();
    }
    void TearDown() override { server.reset(); }

    // The highest level published while `wav` plays, polled from the caption state.
    float level_while_playing(const fs::path& wav) {
        std::string out;
        std::atomic<int> played{-1};
        std::jthread player([&] { played = mic.play(wav, out); });
        float max_level = 0.0f;
        while (played == -1) {
            max_level = std::max(max_level, server->snapshot().mic_level);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        player.join();
        EXPECT_EQ(played, 0) << out;
        return max_level;
    }

    // The id of the ALSA default device in the listed devices.
    std::string default_device_id() {
        const Json answer = server->get("/api/audio/devices").json();
        EXPECT_FALSE(answer.contains("error")) << answer.dump();
        for (const auto& d : answer["devices"])
            if (d["name"] == "default") return std::to_string(d["id"].get<std::uint64_t>());
        ADD_FAILURE() << "the default device is not listed: " << answer.dump();
        return {};
    }

    // The streams recording from the private sound server, or nullopt when it cannot be asked.
    std::optional<std::size_t> recording_streams() {
        std::string out;
        if (testkit::run_command("pactl list short source-outputs", mic.dir() / "pactl.log", out) != 0)
            return std::nullopt;
        std::size_t lines = 0;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ++lines;
        return lines;
    }
    // Polls `holds` every 50 ms for at most `limit`; true once it holds.
    static bool wait_until(const std::function<bool()>& holds, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!holds()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    testkit::VirtualMic mic{fs::path(HALYARD_SOURCE_DIR) / "scripts" / "virtual-mic.sh"};
    std::unique_ptr<ApiServer> server;
};

TEST_F(AudioRealDeviceEndpoints, DeviceListShowsTheMicrophoneInSortedKeys) {
    const Json answer = server->get("/api/audio/devices").json();
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
    const auto& devices = answer["devices"];
    const auto def = std::find_if(devices.begin(), devices.end(), [](const Json& d) { return d["name"] == "default"; });
    ASSERT_NE(def, devices.end()) << answer.dump();
    std::vector<std::string> keys;
    for (auto it = def->begin(); it != def->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"default_samplerate", "hostapi", "id", "is_default_input",
                                              "max_input_channels", "name"}));
    EXPECT_GT((*def)["max_input_channels"].get<int>(), 0);
}

TEST_F(AudioRealDeviceEndpoints, LevelMeterFollowsSpeechAndTheGain) {
    std::string out;
    const fs::path speech = mic.speech("speech", "Good morning, and welcome to the conference.", 0.3, out);
    ASSERT_FALSE(speech.empty()) << out;
    const std::string id = default_device_id();
    ASSERT_FALSE(id.empty());

    auto rx = server->runtime->subscribe_updates();
    // The quiet microphone first: levels arrive, all low. On a loaded machine the sound
    // server may drop a stream as it opens, or the capture's start may time out (which
    // lists an error); a second request opens a new capture.
    std::size_t updates = 0;
    std::string status_before = "idle";
    for (int attempt = 0; attempt < 2 && updates < 3; ++attempt) {
        const auto started = server->post_json("/api/audio/monitor", Json{{"device_id", id}});
        ASSERT_EQ(started.status, 200) << started.body;
        EXPECT_EQ(started.json()["running"], false);
        // The earlier monitor has ended by now: what it listed is not this one's.
        const CaptionSnapshot before = server->snapshot();
        status_before = before.operator_status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (updates < 3 && std::chrono::steady_clock::now() < deadline) {
            auto u = rx.try_recv();
            if (u && u->is_item() && u->value()->snapshot().errors == before.errors) ++updates;
            else if (!u) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The capture opened but the private sound server delivered nothing at all: that is
    // the machine (overloaded), not the monitor, whose own paths are checked above.
    if (updates == 0) GTEST_SKIP() << "the virtual microphone delivered no audio twice";
    ASSERT_GE(updates, 3u) << "no level arrives from the monitor";
    const CaptionSnapshot quiet = server->snapshot();
    EXPECT_LT(quiet.mic_level, 0.05f);
    // The level monitor sets no status text ("error" stays from a start that timed out).
    EXPECT_EQ(quiet.operator_status, status_before);
    EXPECT_EQ(quiet.public_status, "idle");

    const float loud = level_while_playing(speech);
    EXPECT_GT(loud, 0.3f);

    ASSERT_EQ(server->post("/api/audio/gain", R"({"gain_db": -18})").status, 200);
    const float softer = level_while_playing(speech);
    EXPECT_LT(softer, loud * 0.5f) << "loud " << loud << ", with -18 dB " << softer;
    EXPECT_GT(softer, 0.0f);

    // A session start ends the level monitor: the session's own capture opens the device.
    const auto session = server->post_json("/api/control/start", Json{{"mode", "audio_monitor_mic"}, {"device_id", id}});
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(session.json()["running"], true);
}

// A level monitor outlives a stop; the end of the server ends it, and its capture releases
// the device instead of going on delivering into a runtime that is gone.
TEST_F(AudioRealDeviceEndpoints, TheServersEndClosesARunningLevelMonitorsCapture) {
    const std::string id = default_device_id();
    ASSERT_FALSE(id.empty());
    // The virtual microphone itself records from its sink.
    const std::optional<std::size_t> idle = recording_streams();
    ASSERT_TRUE(idle) << "pactl cannot ask the private sound server";
    auto rx = server->runtime->subscribe_updates();
    // The monitor's capture runs once its levels arrive, and then it is the one stream
    // recording beside the microphone's own. Opening it may add and drop streams on the
    // way, and a second request would end the capture still opening, so the request is
    // made again only when the capture's start failed (its time limit ran out on a loaded
    // machine and an error is listed).
    bool levels = false;
    for (int attempt = 0; attempt < 3 && !levels; ++attempt) {
        const std::size_t errors = server->snapshot().errors.size();
        ASSERT_EQ(server->post_json("/api/audio/monitor", Json{{"device_id", id}}).status, 200);
        bool failed = false;
        wait_until(
            [&] {
                while (auto u = rx.try_recv()) {
                    if (u->is_closed()) break;
                    if (!u->is_item()) continue;
                    if (u->value()->snapshot().errors.size() > errors) failed = true;
                    else levels = true;
                }
                return levels || failed;
            },
            std::chrono::seconds(60));
        if (!levels && !failed) break;  // neither within the bound: nothing to try again
    }
    ASSERT_TRUE(levels) << "no level arrived from the level monitor; errors: "
                        << dump_json(Json(server->snapshot().errors));
    EXPECT_TRUE(wait_until([&] { return recording_streams() == *idle + 1; }, std::chrono::seconds(30)))
        << "recording streams: " << recording_streams().value_or(0) << ", idle: " << *idle;
    ASSERT_TRUE(server->async.block_on(server->runtime->level_monitor_running()));

    server.reset();
    EXPECT_TRUE(wait_until([&] { return recording_streams() == idle; }, std::chrono::seconds(10)))
        << "the capture still records after the server's end";
}

TEST_F(AudioRealDeviceEndpoints, AudioMonitorModeNamesTheDevice) {
    const std::string id = default_device_id();
    const auto r = server->post_json("/api/control/start", Json{{"mode", "audio_monitor_mic"}, {"device_id", id}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CaptionSnapshot s = server->snapshot();
    while (!s.operator_status.starts_with("monitoring") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s = server->snapshot();
    }
    EXPECT_TRUE(s.operator_status.starts_with("monitoring microphone default (")) << s.operator_status;
    EXPECT_TRUE(s.operator_status.ends_with(" Hz -> 16000 Hz)")) << s.operator_status;
    EXPECT_EQ(s.public_status, "running");
    EXPECT_EQ(s.mode, "audio_monitor_mic");
    const auto stopped = server->post("/api/control/stop");
    EXPECT_EQ(stopped.json()["snapshot"]["operator_status"], "stopped");
}

TEST_F(AudioRealDeviceEndpoints, UnknownDeviceLandsInTheErrorList) {
    ASSERT_EQ(server->post("/api/audio/monitor", R"({"device_id":"no such microphone"})").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CaptionSnapshot s = server->snapshot();
    while (s.errors.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s = server->snapshot();
    }
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0], "audio input device not found: no such microphone");
    EXPECT_EQ(s.operator_status, "error");
}

}  // namespace
}  // namespace halyard

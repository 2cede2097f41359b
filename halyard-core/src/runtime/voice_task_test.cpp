#include "runtime/voice_task.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/audio_fake_backend.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/slow_name_lookup.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

using testing::FakeAudioBackend;
using testing::fake_device;
using testkit::FakeRealtimeService;
using testkit::PeerResponse;
using testkit::RealtimeAction;
using testkit::RealtimeFrame;
using testkit::RealtimeTrigger;

constexpr const char* transcripts[] = {
    R"({"source_transcript_update":{"concluded":[{"text":"Dzien dobry"}]}})",
    R"({"target_transcript_update":{"language":"en-US","concluded":[{"text":"Good morning"}]}})",
    R"({"target_transcript_update":{"language":"de","concluded":[{"text":"Guten Morgen"}]}})",
};

class VoiceTaskTest : public ::testing::Test {
protected:
    VoiceTaskTest() {
        backend->devices.push_back(fake_device("Desk Mic", {SupportedInputRange{1, 8000, 48000, SampleFormat::F32}}));
        config.audio.preferred_device_name_contains.clear();
        config.deepl.auth_key = "key-1";
        config.deepl.target_languages = {"en-US", "de"};
        updates.emplace();
    }
    ~VoiceTaskTest() override { std::filesystem::remove_all(root); }

    AudioBackendFactory factory() {
        return [b = backend]() -> Result<std::shared_ptr<AudioBackend>> { return std::shared_ptr<AudioBackend>(b); };
    }

    void make_runtime() {
        runtime = SessionRuntime::with_config(root, config, rt.executor());
        *updates = runtime->subscribe_updates();
    }

    // One 100 ms chunk of a quiet tone.
    void deliver_chunk() {
        std::vector<float> samples(1600, 0.1f);
        ASSERT_TRUE(backend->deliver(std::span<const float>(samples)));
    }

    // Chunks until the first one reaches the service, once the stream stands (the limit only
    // bounds a broken run).
    void deliver_until_heard(const FakeRealtimeService& service) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (service.frames().empty() && std::chrono::steady_clock::now() < end) {
            deliver_chunk();
            service.wait_for_frames(1, std::chrono::milliseconds(100));
        }
    }

    CaptionSnapshot snapshot() { return rt.block_on(runtime->caption_snapshot()); }

    // The operator statuses published so far, repeats folded.
    std::vector<std::string> operator_statuses() {
        std::vector<std::string> out;
        while (auto r = updates->try_recv()) {
            if (!r->is_item()) continue;
            const std::string& s = r->value()->snapshot().operator_status;
            if (out.empty() || out.back() != s) out.push_back(s);
        }
        return out;
    }

    AsyncRuntime rt{2};
    std::filesystem::path root = testing::fresh_temp_dir("halyard-voice-task");
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    AppConfig config;
    std::shared_ptr<SessionRuntime> runtime;
    std::optional<BroadcastReceiver<SnapshotPtr>> updates;
};

TEST_F(VoiceTaskTest, OwnKeySessionOverTlsShowsEveryLanguageAndItsEnd) {
    FakeRealtimeService service({.tls = true});
    std::vector<testkit::RealtimeStep> steps;
    for (const char* t : transcripts) steps.push_back({RealtimeTrigger::first_audio, RealtimeAction::text(t)});
    steps.push_back({RealtimeTrigger::first_audio, RealtimeAction::text(R"({"end_of_stream":{}})")});
    service.script(steps);
    service.http().on("POST", "/v3/voice/realtime",
                      PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"t0k","session_id":"s-9"}})",
                                                          service.ws_url())));
    config.deepl.api_base_url = service.http().base_url();
    make_runtime();

    const testing::TrustedAuthority trust(service.ca_file());
    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle task = rt.spawn(run_deepl_voice(runtime, std::string("0"), stop_rx, VoiceTaskOptions{factory()}));
    ASSERT_TRUE(backend->wait_until_playing());
    ASSERT_TRUE(service.http().wait_for_requests(1));
    // Chunks flow once the stream stands; the first one makes the service answer.
    deliver_until_heard(service);
    ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));
    EXPECT_FALSE(backend->stream_open());

    const CaptionSnapshot s = snapshot();
    EXPECT_EQ(s.operator_status, "deepl voice stream ended");
    EXPECT_EQ(s.public_status, "idle");
    EXPECT_TRUE(s.errors.empty());
    const std::string json = s.to_json_text();
    for (const char* text : {"Dzien dobry", "Good morning", "Guten Morgen"})
        EXPECT_NE(json.find(text), std::string::npos) << text;
    EXPECT_GT(s.mic_level, 0.0f);

    const auto statuses = operator_statuses();
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], "streaming microphone Desk Mic (16000 Hz -> 16000 Hz)");
    EXPECT_EQ(statuses[1], "deepl session s-9");
    EXPECT_EQ(statuses[2], "deepl websocket connected");
    EXPECT_EQ(statuses.back(), "deepl voice stream ended");
    for (const auto& st : statuses) EXPECT_EQ(st.find("t0k"), std::string::npos);
}

TEST_F(VoiceTaskTest, ManagedSessionOverTlsStreamsBinaryAudio) {
    FakeRealtimeService service({.tls = true});
    service.script({{RealtimeTrigger::first_audio, RealtimeAction::text(transcripts[2])},
                    {RealtimeTrigger::first_audio, RealtimeAction::text(R"({"end_of_stream":{}})")}});
    config.deepl.auth_key = "";  // not needed on this road
    config.deepl.target_languages = {};
    make_runtime();
    ManagedSessionInfo info{"m-1", "lic", service.ws_url("/managed"), std::nullopt};
    const testing::TrustedAuthority trust(service.ca_file());
    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle task =
        rt.spawn(run_managed_deepl_voice(runtime, info, std::nullopt, stop_rx, VoiceTaskOptions{factory()}));
    ASSERT_TRUE(backend->wait_until_playing());
    deliver_until_heard(service);
    ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));
    EXPECT_EQ(service.upgrade_request()->header("authorization"), "Bearer lic");
    const auto frames = service.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].kind, RealtimeFrame::Kind::binary);
    EXPECT_EQ(frames[0].data.size(), 3200u);

    const CaptionSnapshot s = snapshot();
    EXPECT_EQ(s.operator_status, "managed deepl voice stream ended");
    EXPECT_NE(s.to_json_text().find("Guten Morgen"), std::string::npos);
    const auto statuses = operator_statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], "managed deepl voice Desk Mic (16000 Hz -> 16000 Hz)");
    EXPECT_EQ(statuses[1], "managed license session m-1");
    EXPECT_EQ(statuses[2], "managed deepl websocket connected");
}

TEST_F(VoiceTaskTest, StopEndsTheServiceInputAndStopsTheCaptureWithoutAStatus) {
    FakeRealtimeService service;
    service.script({{RealtimeTrigger::end_of_media, RealtimeAction::text(R"({"end_of_stream":{}})")}});
    service.http().on("POST", "/v3/voice/realtime",
                      PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"t"}})", service.ws_url())));
    config.deepl.api_base_url = service.http().base_url();
    make_runtime();
    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle task = rt.spawn(run_deepl_voice(runtime, std::nullopt, stop_rx, VoiceTaskOptions{factory()}));
    ASSERT_TRUE(backend->wait_until_playing());
    deliver_until_heard(service);
    ASSERT_FALSE(service.frames().empty());
    // The status goes through the task's event queue: it may show a moment after the first
    // audio reached the service.
    const auto shown_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (snapshot().operator_status != "deepl websocket connected" && std::chrono::steady_clock::now() < shown_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string before = snapshot().operator_status;
    stop_tx.send();
    ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(5))));
    EXPECT_FALSE(backend->stream_open());
    ASSERT_TRUE(service.wait_until_ended());
    const auto frames = service.frames();
    EXPECT_EQ(frames.back().data, R"({"end_of_source_media":{}})");
    EXPECT_EQ(snapshot().operator_status, before);
    EXPECT_EQ(snapshot().operator_status, "deepl websocket connected");
}

TEST_F(VoiceTaskTest, FailuresLandInTheErrorListAndEndTheTask) {
    {  // no input device: no session is opened
        FakeRealtimeService service;
        config.deepl.api_base_url = service.http().base_url();
        backend->devices.clear();
        make_runtime();
        auto [stop_tx, stop_rx] = oneshot();
        rt.block_on(run_deepl_voice(runtime, std::nullopt, stop_rx, VoiceTaskOptions{factory()}));
        const CaptionSnapshot s = snapshot();
        ASSERT_EQ(s.errors.size(), 1u);
        EXPECT_EQ(s.errors[0], "no audio input devices found");
        EXPECT_EQ(s.operator_status, "error");
        EXPECT_EQ(service.http().request_count(), 0u);
    }
    backend->devices.push_back(fake_device("Desk Mic", {SupportedInputRange{1, 8000, 48000, SampleFormat::F32}}));
    {  // a refused session request
        FakeRealtimeService service;
        service.http().on("POST", "/v3/voice/realtime", PeerResponse::json(401, "{}"));
        config.deepl.api_base_url = service.http().base_url();
        make_runtime();
        auto [stop_tx, stop_rx] = oneshot();
        rt.block_on(run_deepl_voice(runtime, std::nullopt, stop_rx, VoiceTaskOptions{factory()}));
        const CaptionSnapshot s = snapshot();
        ASSERT_EQ(s.errors.size(), 1u);
        EXPECT_NE(s.errors[0].find("HTTP status client error (401"), std::string::npos);
        EXPECT_EQ(s.operator_status, "error");
        EXPECT_EQ(s.public_status, "running");
        EXPECT_FALSE(backend->stream_open());
    }
    {  // a managed session without an address
        make_runtime();
        auto [stop_tx, stop_rx] = oneshot();
        rt.block_on(run_managed_deepl_voice(runtime, ManagedSessionInfo{"m", "t", std::nullopt, std::nullopt},
                                            std::nullopt, stop_rx, VoiceTaskOptions{factory()}));
        EXPECT_EQ(snapshot().errors.back(), "managed DeepL Voice websocket URL missing");
    }
}

// How a session that does not end in order reaches the operator: a stream that ends without
// the service's close frame, and a service that never answers the upgrade, both end the
// task with an error instead of a normal end (or no end at all).
TEST_F(VoiceTaskTest, ALostOrStalledServiceEndsTheTaskWithAnError) {
    using testkit::FakeRealtimeOptions;
    using testkit::RealtimeStall;
    // A stream that must stand before it is lost gets the usual time to connect (TLS alone
    // can take half a second on a loaded machine); a stalled one gives up early.
    constexpr std::chrono::milliseconds stalled_timeout{300};
    struct Case {
        const char* name;
        bool managed;
        FakeRealtimeOptions service;
        RealtimeAction end;
        const char* error;  // {} stands for the stream's address; a lost stream may be
                            // noticed by a send first, which tells the loss in its own words
        std::chrono::milliseconds connect_timeout = websocket_connect_timeout;
    };
    const Case cases[] = {
        {"TLS end without close_notify", false, {.tls = true}, RealtimeAction::abrupt_close(),
         "WebSocket connection lost for url ({}): the stream ended without a close frame"},
        {"managed: TCP close without a close frame", true, {}, RealtimeAction::end_without_close(),
         "WebSocket connection lost for url ({}): the stream ended without a close frame"},
        {"upgrade never answered", false, {.tls = true, .stall = RealtimeStall::upgrade_answer},
         RealtimeAction::close(), "WebSocket connection timed out for url ({}): no connection, TLS and upgrade within 300 ms",
         stalled_timeout},
        {"managed: TLS never started", true, {.tls = true, .stall = RealtimeStall::after_accept}, RealtimeAction::close(),
         "WebSocket connection timed out for url ({}): no connection, TLS and upgrade within 300 ms", stalled_timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service(c.service);
        service.script({{RealtimeTrigger::first_audio, RealtimeAction::text(transcripts[1])},
                        {RealtimeTrigger::first_audio, c.end}});
        service.http().on("POST", "/v3/voice/realtime",
                          PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"t"}})", service.ws_url())));
        config.deepl.api_base_url = service.http().base_url();
        make_runtime();
        const testing::TrustedAuthority trust(service.ca_file());
        auto [stop_tx, stop_rx] = oneshot();
        const int closed_before = backend->closed_count();
        VoiceTaskOptions options{factory(), c.connect_timeout};
        TaskHandle task = c.managed ? rt.spawn(run_managed_deepl_voice(runtime, {"m-1", "lic", service.ws_url(), {}},
                                                                       std::nullopt, stop_rx, options))
                                    : rt.spawn(run_deepl_voice(runtime, std::nullopt, stop_rx, options));
        ASSERT_TRUE(backend->wait_until_playing_or_closed(closed_before));
        // Chunks until the task ends (which closes the capture: a chunk may then find it shut).
        const std::vector<float> chunk(1600, 0.1f);
        for (int i = 0; i < 100 && !task.is_finished() && backend->deliver(std::span<const float>(chunk)); ++i)
            rt.block_on(task.wait_for(std::chrono::milliseconds(100)));
        ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));
        EXPECT_FALSE(backend->stream_open());
        const CaptionSnapshot s = snapshot();
        ASSERT_EQ(s.errors.size(), 1u);
        const std::string expected = fmt::format(fmt::runtime(c.error), service.ws_url());
        const std::string lost_prefix = fmt::format("WebSocket connection lost for url ({}): ", service.ws_url());
        if (s.errors[0] != expected && expected.starts_with(lost_prefix))
            EXPECT_TRUE(s.errors[0].starts_with(lost_prefix)) << s.errors[0];
        else
            EXPECT_EQ(s.errors[0], expected);
        EXPECT_EQ(s.operator_status, "error");
        EXPECT_NE(s.public_status, "idle");
        const auto statuses = operator_statuses();
        for (const char* ended : {"deepl voice stream ended", "managed deepl voice stream ended"})
            EXPECT_EQ(std::find(statuses.begin(), statuses.end(), ended), statuses.end());
        // What came before the loss is still shown.
        if (c.service.stall == RealtimeStall::none) {
            EXPECT_NE(s.to_json_text().find("Good morning"), std::string::npos);
        }
    }
}

// The service's close frame: status 1000 or none is its normal end; any other status is its
// failure, told with the service's reason; a frame of one byte, a status no peer may send or
// a reason that is not UTF-8 fails the connection. On both roads, and what the service sent
// before is shown either way.
TEST_F(VoiceTaskTest, TheServicesCloseStatusTellsANormalEndFromAFailure) {
    struct Road {
        bool managed;
        const char* service;  // as the errors name it
        const char* ended;    // the status of a normal end
    };
    const Road roads[] = {{false, "DeepL Voice", "deepl voice stream ended"},
                          {true, "managed DeepL Voice", "managed deepl voice stream ended"}};
    struct Case {
        const char* name;
        RealtimeAction close;
        const char* error;  // none: a normal end; {service} and {url} as they are shown
    };
    const Case cases[] = {
        {"1011", RealtimeAction::close(1011, "internal error"), "{service} closed the connection: 1011 internal error"},
        {"1000", RealtimeAction::close(), nullptr},
        {"no status", RealtimeAction::close(0, ""), nullptr},
        {"1000 with a reason that is not UTF-8", RealtimeAction::close(1000, "done \xFF"),
         "WebSocket protocol error for url ({url}): the close reason is not valid UTF-8"},
        {"4000 without a reason", RealtimeAction::close(4000, ""), "{service} closed the connection: 4000"},
        {"one byte", RealtimeAction::close_frame(std::string(1, '\x03')),
         "WebSocket protocol error for url ({url}): the close frame holds one byte, where a status takes two"},
        {"1005, which no peer may send", RealtimeAction::close(1005, ""),
         "WebSocket protocol error for url ({url}): the close status 1005 is not one a peer may send"},
        {"4999, the last of the private", RealtimeAction::close(4999, "quota"),
         "{service} closed the connection: 4999 quota"},
        {"5000, above every range", RealtimeAction::close(5000, "quota"),
         "WebSocket protocol error for url ({url}): the close status 5000 is not one a peer may send"},
        {"65535, the highest", RealtimeAction::close(65535, ""),
         "WebSocket protocol error for url ({url}): the close status 65535 is not one a peer may send"},
    };
    for (const auto& road : roads) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", road.service, c.name));
            FakeRealtimeService service;
            // At once after the upgrade, before any audio: nothing is being sent meanwhile.
            service.script({{RealtimeTrigger::connected, RealtimeAction::text(transcripts[1])},
                            {RealtimeTrigger::connected, c.close}});
            service.http().on("POST", "/v3/voice/realtime",
                              PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"t"}})",
                                                                  service.ws_url())));
            config.deepl.api_base_url = service.http().base_url();
            make_runtime();
            auto [stop_tx, stop_rx] = oneshot();
            TaskHandle task =
                road.managed ? rt.spawn(run_managed_deepl_voice(runtime, {"m-1", "lic", service.ws_url(), {}},
                                                                std::nullopt, stop_rx, VoiceTaskOptions{factory()}))
                             : rt.spawn(run_deepl_voice(runtime, std::nullopt, stop_rx, VoiceTaskOptions{factory()}));
            ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));
            const CaptionSnapshot s = snapshot();
            EXPECT_NE(s.to_json_text().find("Good morning"), std::string::npos);
            if (!c.error) {
                EXPECT_TRUE(s.errors.empty()) << s.errors.front();
                EXPECT_EQ(s.operator_status, road.ended);
                EXPECT_EQ(s.public_status, "idle");
                continue;
            }
            ASSERT_EQ(s.errors.size(), 1u);
            EXPECT_EQ(s.errors[0], fmt::format(fmt::runtime(c.error), fmt::arg("service", road.service),
                                               fmt::arg("url", service.ws_url())));
            EXPECT_EQ(s.operator_status, "error");
            EXPECT_NE(s.public_status, "idle");
            const auto statuses = operator_statuses();
            EXPECT_EQ(std::find(statuses.begin(), statuses.end(), road.ended), statuses.end());
        }
    }
}

// A stop while the stream is still being reached ends the connect at once, whatever step it
// is in, and nothing is opened afterwards: not when the name lookup answers later, and not
// when the task is aborted while it waits for its session, as the session runtime does 2 s
// after its stop (the session is then left on its own).
TEST_F(VoiceTaskTest, AStopWhileTheStreamIsBeingReachedOpensNothingAfterwards) {
    using testkit::FakeRealtimeOptions;
    using testkit::RealtimeStall;
    struct Case {
        const char* name;
        bool slow_lookup;
        FakeRealtimeOptions service;  // stalled: it counts every TCP connection it takes
    };
    const Case cases[] = {
        {"name lookup", true, {.stall = RealtimeStall::after_accept}},
        {"TLS", false, {.tls = true, .stall = RealtimeStall::after_accept}},
        {"upgrade", false, {.tls = true, .stall = RealtimeStall::upgrade_answer}},
    };
    for (const bool managed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", managed ? "managed: " : "", c.name));
            FakeRealtimeService service(c.service);
            const testing::TrustedAuthority trust(service.ca_file());
            testkit::SlowNameLookup lookup;
            const std::string url = c.slow_lookup
                                        ? fmt::format("ws://{}:{}/s", testkit::slow_lookup_host, service.port())
                                        : service.ws_url("/s");
            service.http().on("POST", "/v3/voice/realtime",
                              PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"t"}})", url)));
            config.deepl.api_base_url = service.http().base_url();
            make_runtime();
            auto [stop_tx, stop_rx] = oneshot();
            // Only the stop ends the connect here.
            VoiceTaskOptions options{factory(), std::chrono::seconds(120)};
            TaskHandle task = managed ? rt.spawn(run_managed_deepl_voice(runtime, {"m-1", "lic", url, {}},
                                                                         std::nullopt, stop_rx, options))
                                      : rt.spawn(run_deepl_voice(runtime, std::nullopt, stop_rx, options));
            ASSERT_TRUE(backend->wait_until_playing());
            if (c.slow_lookup) ASSERT_TRUE(lookup.wait_for_lookups(1));
            else ASSERT_TRUE(service.wait_for_connections(1));
            deliver_chunk();  // audio waiting to go out
            stop_tx.send();
            task.abort();
            ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));
            if (c.slow_lookup) {
                lookup.release();
                // The answer goes nowhere: a connect made from it would arrive within moments.
                EXPECT_FALSE(service.wait_for_connections(1, std::chrono::seconds(1)));
            } else {
                EXPECT_TRUE(service.wait_until_ended());
                EXPECT_EQ(service.connection_count(), 1u);
            }
            const CaptionSnapshot s = snapshot();
            EXPECT_TRUE(s.errors.empty()) << s.errors.front();
            const auto statuses = operator_statuses();
            for (const char* connected : {"deepl websocket connected", "managed deepl websocket connected"})
                EXPECT_EQ(std::find(statuses.begin(), statuses.end(), connected), statuses.end());
        }
    }
}

// A session stopped while the system had not answered its name lookup leaves that lookup
// waiting on its own thread: the next session, to a numeric address, connects at once (well
// within the 10 s connect deadline that a connect queued behind the stuck lookup would run
// into). On both roads.
TEST_F(VoiceTaskTest, AStopDuringALookupLeftWaitingHoldsUpNoLaterSession) {
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "managed" : "own key");
        FakeRealtimeService service;
        service.script({{RealtimeTrigger::connected, RealtimeAction::text(R"({"end_of_stream":{}})")}});
        testkit::SlowNameLookup lookup;
        const std::string by_name = fmt::format("ws://{}:{}/s", testkit::slow_lookup_host, service.port());
        // The session answers of the stopped session and the next, in this order.
        for (const std::string& url : {by_name, service.ws_url()})
            service.http().on("POST", "/v3/voice/realtime",
                              PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"t"}})", url)));
        config.deepl.api_base_url = service.http().base_url();
        make_runtime();
        const auto start = [&](const std::string& url, StopReceiver stop) {
            return managed ? rt.spawn(run_managed_deepl_voice(runtime, {"m-1", "lic", url, {}}, std::nullopt, stop,
                                                              VoiceTaskOptions{factory()}))
                           : rt.spawn(run_deepl_voice(runtime, std::nullopt, stop, VoiceTaskOptions{factory()}));
        };

        auto [stop_stuck, stop_stuck_rx] = oneshot();
        TaskHandle stuck = start(by_name, stop_stuck_rx);
        ASSERT_TRUE(lookup.wait_for_lookups(1));
        stop_stuck.send();
        ASSERT_TRUE(rt.block_on(stuck.wait_for(std::chrono::seconds(10))));  // the lookup is still held

        // The service ends this one at once.
        auto [stop_next, stop_next_rx] = oneshot();
        TaskHandle next = start(service.ws_url(), stop_next_rx);
        EXPECT_TRUE(service.wait_for_connections(1, std::chrono::seconds(5)));
        ASSERT_TRUE(rt.block_on(next.wait_for(std::chrono::seconds(10))));
        const CaptionSnapshot s = snapshot();
        EXPECT_TRUE(s.errors.empty()) << s.errors.front();
        EXPECT_EQ(s.operator_status, managed ? "managed deepl voice stream ended" : "deepl voice stream ended");
        const auto statuses = operator_statuses();
        const char* connected = managed ? "managed deepl websocket connected" : "deepl websocket connected";
        EXPECT_NE(std::find(statuses.begin(), statuses.end(), connected), statuses.end());
    }
}

// JSON from the service nested far beyond any record it sends, in the session answer or in
// a realtime message (an error holding 200,000 nested arrays, well inside the message size
// bound): the session ends with an error naming the service, and the next one on the same
// runtime runs to its normal end.
TEST_F(VoiceTaskTest, JsonNestedBeyondTheBoundEndsTheSessionAndTheNextOneRuns) {
    const std::string deep_error = R"({"error":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    struct Case {
        const char* name;
        bool managed;
        std::string session_answer;  // {} stands for the stream's address
        std::string first_message;   // sent right after the upgrade; empty: none
        const char* error;
    };
    const Case cases[] = {
        {"session answer", false, std::string(100000, '[') + std::string(100000, ']'), "",
         "DeepL sent JSON nested more than 128 levels deep"},
        {"realtime message", false, R"({{"streaming_url":"{}","token":"t"}})", deep_error,
         "DeepL Voice sent JSON nested more than 128 levels deep"},
        {"managed: realtime message", true, "", deep_error,
         "managed DeepL Voice sent JSON nested more than 128 levels deep"},
    };
    const auto run_session = [&](FakeRealtimeService& service, bool managed) {
        auto [stop_tx, stop_rx] = oneshot();
        const int closed_before = backend->closed_count();
        TaskHandle task = managed ? rt.spawn(run_managed_deepl_voice(runtime, {"m-1", "lic", service.ws_url(), {}},
                                                                     std::nullopt, stop_rx, VoiceTaskOptions{factory()}))
                                  : rt.spawn(run_deepl_voice(runtime, std::nullopt, stop_rx, VoiceTaskOptions{factory()}));
        ASSERT_TRUE(backend->wait_until_playing_or_closed(closed_before));
        const std::vector<float> chunk(1600, 0.1f);
        for (int i = 0; i < 100 && !task.is_finished() && backend->deliver(std::span<const float>(chunk)); ++i)
            rt.block_on(task.wait_for(std::chrono::milliseconds(100)));
        ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(10))));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service;
        if (!c.first_message.empty()) service.script({{RealtimeTrigger::connected, RealtimeAction::text(c.first_message)}});
        const std::string sound_answer = fmt::format(R"({{"streaming_url":"{}","token":"t"}})", service.ws_url());
        // The session answers of this session and the next, in this order.
        service.http().on("POST", "/v3/voice/realtime",
                          PeerResponse::json(200, fmt::format(fmt::runtime(c.session_answer), service.ws_url())));
        service.http().on("POST", "/v3/voice/realtime", PeerResponse::json(200, sound_answer));
        config.deepl.api_base_url = service.http().base_url();
        make_runtime();
        run_session(service, c.managed);
        CaptionSnapshot s = snapshot();
        ASSERT_EQ(s.errors.size(), 1u);
        EXPECT_EQ(s.errors[0], c.error);
        EXPECT_EQ(s.operator_status, "error");

        // The next session of the same runtime.
        service.script({{RealtimeTrigger::first_audio, RealtimeAction::text(transcripts[1])},
                        {RealtimeTrigger::first_audio, RealtimeAction::text(R"({"end_of_stream":{}})")}});
        run_session(service, c.managed);
        s = snapshot();
        EXPECT_EQ(s.operator_status, c.managed ? "managed deepl voice stream ended" : "deepl voice stream ended")
            << s.errors.back();
        EXPECT_NE(s.to_json_text().find("Good morning"), std::string::npos);
    }
}

// A service naming thousands of target languages: the captions gain a handful, the rest are
// ignored with one warning, and the session goes on to its normal end.
TEST_F(VoiceTaskTest, AFloodOfLanguageNamesGainsOnlyAHandfulWithOneWarning) {
    testkit::LogCapture log{log_targets::runtime};
    FakeRealtimeService service;
    service.script({{RealtimeTrigger::first_audio,
                     RealtimeAction::flood(
                         R"({"target_transcript_update":{"language":"x{n}","concluded":[{"text":"w{n}"}],"tentative":[{"text":"t"}]}})",
                         2000)},
                    {RealtimeTrigger::first_audio, RealtimeAction::text(transcripts[2])},
                    {RealtimeTrigger::first_audio, RealtimeAction::text(R"({"end_of_stream":{}})")}});
    make_runtime();
    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle task = rt.spawn(run_managed_deepl_voice(runtime, {"m-1", "lic", service.ws_url(), {}}, std::nullopt,
                                                       stop_rx, VoiceTaskOptions{factory()}));
    ASSERT_TRUE(backend->wait_until_playing());
    deliver_until_heard(service);
    ASSERT_TRUE(rt.block_on(task.wait_for(std::chrono::seconds(30))));
    const CaptionSnapshot s = snapshot();
    EXPECT_EQ(s.operator_status, "managed deepl voice stream ended");
    EXPECT_EQ(s.target_languages, (std::vector<std::string>{"en-US", "de", "x0", "x1", "x2", "x3", "x4"}));
    EXPECT_EQ(s.translations.size(), 2 + CaptionState::max_gained_languages);
    EXPECT_NE(s.to_json_text().find("Guten Morgen"), std::string::npos);
    EXPECT_EQ(s.to_json_text().find("w5"), std::string::npos);
    EXPECT_EQ(log.count("more target languages than the session takes"), 1u);
}

TEST(ApplyVoiceEvent, StatusSetsRunningEvenAfterAnError) {
    AsyncRuntime rt{1};
    const auto root = testing::fresh_temp_dir("halyard-voice-event");
    auto runtime = SessionRuntime::with_config(root, AppConfig{}, rt.executor());
    rt.block_on(runtime->update_captions([](CaptionState& c) { return c.push_error("earlier"); }));
    rt.block_on(apply_voice_event(runtime, VoiceEvent::make_status("deepl websocket connected")));
    auto s = rt.block_on(runtime->caption_snapshot());
    EXPECT_EQ(s.operator_status, "deepl websocket connected");
    EXPECT_EQ(s.public_status, "running");
    rt.block_on(apply_voice_event(runtime, VoiceEvent::make_message(Json::parse(R"({"error":{"error_message":"x"}})"))));
    s = rt.block_on(runtime->caption_snapshot());
    EXPECT_EQ(s.operator_status, "deepl error");
    EXPECT_EQ(s.errors.back(), "x");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace halyard

#include "deepl/deepl_voice.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
using testkit::FakePeer;
using testkit::FakeRealtimeOptions;
using testkit::FakeRealtimeService;
using testkit::PeerResponse;
using testkit::RealtimeAction;
using testkit::RealtimeFrame;
using testkit::RealtimeTrigger;

// Serves both as the path the fakes answer and as the exact request target expected, so a base URL
// with trailing slashes must still end up here.
constexpr const char* session_path = "/v3/voice/realtime";

TEST(VoiceSessionPieces, TokenQueryAndChunkFrame) {
    // Unreserved characters pass through unchanged, and a URL without a query gets "?".
    EXPECT_EQ(append_token_query("wss://h/s", "abc-._~XYZ09"), "wss://h/s?token=abc-._~XYZ09");
    // The URL already holds "?", so the token joins with "&"; "+" is byte 2B, "/" 2F and "=" 3D.
    EXPECT_EQ(append_token_query("wss://h/s?x=1", "a+b/c="), "wss://h/s?x=1&token=a%2Bb%2Fc%3D");
    // Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 of one letter become two
    // escapes, and a blank becomes %20 rather than "+".
    EXPECT_EQ(append_token_query("wss://h/s", "\xC3\xA9 "), "wss://h/s?token=%C3%A9%20");

    const AudioBlock block{0x00, 0x01, 0xFF, 0x10};
    // Bytes 00 01 FF give "AAH/" and the lone 10 gives "EA==", so this pins the standard alphabet
    // ("/", not "_") as well as the padding.
    EXPECT_EQ(voice_chunk_frame(block), R"({"source_media_chunk":{"data":"AAH/EA=="}})");
    // A default block: 3 200 bytes give 4 268 base64 characters.
    const AudioBlock full(3200, 0x55);
    const Json parsed = Json::parse(voice_chunk_frame(full));
    // 3200 bytes are 1066 groups of three plus 2 bytes over, thus 1067 groups of four characters:
    // 1067 * 4 = 4268, padding included.
    EXPECT_EQ(parsed["source_media_chunk"]["data"].get<std::string>().size(), 4268u);
}

TEST(VoiceSessionPieces, RequestBodyKeepsItsKeyOrderAndTheGlossaryRule) {
    DeepLConfig c;
    c.formality = "";
    c.glossary_id = "";
    // Compared as text, not as parsed JSON, so that the key order counts. An empty formality is
    // still written, while an empty glossary_id leaves its key out.
    EXPECT_EQ(voice_session_request_body(c, {"en-US", "de"}),
              R"({"source_media_content_type":"audio/pcm;encoding=s16le;rate=16000","source_language":"pl",)"
              R"("source_language_mode":"fixed","target_languages":["en-US","de"],"message_format":"json",)"
              R"("formality":""})");
    // A single blank counts as not empty: the glossary id is neither trimmed nor dropped.
    c.glossary_id = " ";
    // The searched text ends with the closing brace, which also proves that glossary_id is the
    // last key, right behind formality.
    EXPECT_NE(voice_session_request_body(c, {"en-US"}).find(R"("formality":"","glossary_id":" "})"),
              std::string::npos);
}

// A running session against the fake service, fed by the test.
class VoiceSessionTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no tasks are shared between tests. The
    // test's own thread blocks on this runtime while the session runs as a task on it.
    AsyncRuntime rt{2};

    // The outcome of a finished session together with the events it left in the queue, in the
    // order they were sent.
    struct Run {
        Status result;
        std::vector<VoiceEvent> events;
    };

    // Settings that pass the session's checks, with a key and two targets; tests then change
    // single fields to reach a certain rule.
    static DeepLConfig config_for(const std::string& base_url) {
        DeepLConfig c;
        c.api_base_url = base_url;
        c.auth_key = "key-123";
        c.target_languages = {"en-US", "de"};
        return c;
    }

    // `extra` is pasted behind the token as it stands, so it has to start with a comma. With an
    // empty `extra` the reply has no session_id, and the first status becomes "deepl session
    // created" instead of "deepl session s-1". URL and token are not escaped either, so they must
    // not hold quotes or backslashes.
    static void answer_session(FakePeer& peer, const std::string& streaming_url, const std::string& token,
                               const std::string& extra = R"(,"session_id":"s-1")") {
        peer.on("POST", session_path,
                PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"{}"{}}})", streaming_url, token,
                                                    extra)));
    }

    // Runs a session: sends `blocks`, then ends the audio unless `keep_audio_open`.
    Run run(DeepLClient client, std::vector<AudioBlock> blocks, bool keep_audio_open = false) {
        auto [audio_tx, audio_rx] = bounded_channel<AudioBlock>(voice_audio_queue_capacity);
        auto [events_tx, events_rx] = bounded_channel<VoiceEvent>(voice_event_queue_capacity);
        // The blocks are queued before the session exists to take them, so a test may pass at most
        // voice_audio_queue_capacity (64) of them; a further one would be refused and fail the
        // expectation.
        for (auto& b : blocks) EXPECT_TRUE(audio_tx.try_send(std::move(b)));
        // Dropping the sender is what ends the audio. When it is kept, it lives until this
        // function returns, so the end has to come from the service or from a failure.
        if (!keep_audio_open) audio_tx.reset();
        TaskHandle session = rt.spawn(run_voice_session(std::move(client), std::move(audio_rx), std::move(events_tx)));
        // The queue is read after the join, so a session run here may produce at most 16 events,
        // statuses included. With more, the receiver would wait for room that nobody makes and the
        // join would not return.
        const TaskOutcome outcome = rt.block_on(session.join());
        Run r{outcome.result(), {}};
        while (auto e = events_rx.try_recv()) r.events.push_back(std::move(*e));
        return r;
    }

    static std::vector<std::string> statuses(const Run& r) {
        std::vector<std::string> out;
        for (const auto& e : r.events)
            if (e.kind == VoiceEvent::Kind::status) out.push_back(e.status);
        return out;
    }
    static std::vector<Json> messages(const Run& r) {
        std::vector<Json> out;
        for (const auto& e : r.events)
            if (e.kind == VoiceEvent::Kind::message) out.push_back(e.message);
        return out;
    }
};

TEST_F(VoiceSessionTest, SettingsAreCheckedBeforeAnythingIsSent) {
    FakePeer peer;
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*change)(DeepLConfig&);
        const char* error;
    };
    // The first row breaks two settings at once, wrong format and empty key, and expects the
    // format error: the format is checked before the key. The format must match exactly, without
    // case folding or trimming, whereas a key made of blanks and tabs counts as missing.
    const Case cases[] = {
        {"upper-case format", [](DeepLConfig& c) { c.voice_message_format = "JSON"; c.auth_key = ""; },
         "only JSON DeepL Voice WebSocket messages are implemented"},
        {"format with a blank", [](DeepLConfig& c) { c.voice_message_format = " json"; },
         "only JSON DeepL Voice WebSocket messages are implemented"},
        {"blank key", [](DeepLConfig& c) { c.auth_key = " \t "; }, "DEEPL_AUTH_KEY is not configured"},
        {"no target", [](DeepLConfig& c) { c.target_languages = {}; c.target_language = " "; },
         "at least one DeepL Voice target language is required"},
        {"six targets", [](DeepLConfig& c) { c.target_languages = {"en-US", "de", "fr", "es", "it", "ja"}; },
         "DeepL Voice supports up to 5 target languages per session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeepLConfig config = config_for(peer.base_url());
        c.change(config);
        const Run r = run(DeepLClient(config), {});
        ASSERT_FALSE(r.result);
        EXPECT_EQ(r.result.error().message(), c.error);
        // A refused configuration yields no status line either; the error is the whole result.
        EXPECT_TRUE(r.events.empty());
    }
    // The peer is shared by all rows, so this one count covers every case.
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(VoiceSessionTest, StreamsOverVerifiedTlsAndPassesTranscriptsOn) {
    FakeRealtimeService service({.tls = true});
    // All three answers hang on the end-of-audio message, so the fake sends nothing until the
    // sender has finished, and the order of the rows is the order of arrival.
    service.script({
        {RealtimeTrigger::end_of_media,
         RealtimeAction::text(R"({"target_transcript_update":{"language":"en-US","concluded":[{"text":"Hi"}]}})")},
        {RealtimeTrigger::end_of_media,
         RealtimeAction::text(R"({"target_transcript_update":{"language":"de","concluded":[{"text":"Hallo"}]}})")},
        {RealtimeTrigger::end_of_media, RealtimeAction::text(R"({"end_of_stream":{}})")},
    });
    // The stream address already has a query and the token holds characters that need escaping, so
    // the upgrade target below covers both rules in a real connection.
    answer_session(service.http(), service.ws_url("/stream?x=1"), "a+b/c=");
    // The extra slashes must not reach the request target, which is compared with session_path
    // below.
    DeepLConfig config = config_for(service.http().base_url() + "//");
    config.auth_key = " key-123 ";
    // Has to live across the run: without it the fake's certificate is not trusted and the
    // handshake fails, as the test with the untrusted certificate shows.
    const testing::TrustedAuthority trust(service.ca_file());
    // The empty block in the middle must leave no trace: three blocks become two chunk frames, and
    // the end message makes three.
    const Run r = run(DeepLClient(config),
                      {AudioBlock(3200, 0x01), AudioBlock{}, AudioBlock{0x00, 0x01, 0xFF, 0x10}});
    ASSERT_TRUE(r.result) << r.result.error().full();

    // The session request.
    const auto requests = service.http().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, session_path);
    // The key goes as configured (the peer's parser drops the trailing blank of a header).
    EXPECT_EQ(requests[0].header("authorization"), "DeepL-Auth-Key  key-123");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(Json::parse(requests[0].body)["target_languages"], Json::parse(R"(["en-US","de"])"));

    // The stream: token query, one chunk per non-empty block, the end message, no close.
    EXPECT_EQ(service.upgrade_request()->target, "/stream?x=1&token=a%2Bb%2Fc%3D");
    // The session can finish before the fake has, so its record of frames is read after it has
    // ended.
    ASSERT_TRUE(service.wait_until_ended());
    const auto frames = service.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, voice_chunk_frame(AudioBlock(3200, 0x01)));
    EXPECT_EQ(frames[1].data, R"({"source_media_chunk":{"data":"AAH/EA=="}})");
    EXPECT_EQ(frames[2].data, R"({"end_of_source_media":{}})");
    for (const auto& f : frames) EXPECT_EQ(f.kind, RealtimeFrame::Kind::text);

    EXPECT_EQ(statuses(r), (std::vector<std::string>{"deepl session s-1", "deepl websocket connected"}));
    // Two statuses and three messages; end_of_stream is passed on like the others before it ends
    // the receiver.
    ASSERT_EQ(r.events.size(), 5u);
    EXPECT_EQ(r.events[0].kind, VoiceEvent::Kind::status);  // statuses come before every message
    const auto m = messages(r);
    EXPECT_EQ(m[0]["target_transcript_update"]["language"], "en-US");
    EXPECT_EQ(m[1]["target_transcript_update"]["language"], "de");
    EXPECT_TRUE(m[2].contains("end_of_stream"));
}

TEST_F(VoiceSessionTest, HowTheServiceEndsTheStreamDecidesTheOutcome) {
    struct Case {
        const char* name;
        std::vector<RealtimeAction> on_connect;
        bool ok;
        const char* error_part;
        std::size_t message_count;
    };
    // An error message from the service is a normal end: the session succeeds and the reader of
    // the events has to look into the message. end_of_stream counts by its key, whether the value
    // is true, 1 or an object. Strings, arrays and numbers are passed on and end nothing, and
    // binary frames are read as JSON just like text. Messages that came before a lost connection
    // are still delivered.
    const Case cases[] = {
        {"error message", {RealtimeAction::text(R"({"error":{"message":"quota"}})")}, true, "", 1},
        {"end of stream", {RealtimeAction::text(R"({"end_of_stream":true})")}, true, "", 1},
        {"close frame", {RealtimeAction::text("[1,2]"), RealtimeAction::close()}, true, "", 1},
        // A stream that ends without the service's close frame is a lost connection.
        {"TCP drop", {RealtimeAction::text("3"), RealtimeAction::abrupt_close()}, false, "WebSocket", 1},
        {"TCP close", {RealtimeAction::text("3"), RealtimeAction::end_without_close()}, false, "connection lost", 1},
        {"not JSON", {RealtimeAction::text("hello there")}, false, "not JSON", 0},
        {"binary JSON object",
         {RealtimeAction::binary(R"({"source_transcript_update":{}})"), RealtimeAction::binary(R"({"end_of_stream":1})")},
         true, "", 2},
        {"text values end nothing",
         {RealtimeAction::text(R"("x")"), RealtimeAction::text("[]"), RealtimeAction::text(R"({"end_of_stream":{}})")},
         true, "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRealtimeService service;
        std::vector<testkit::RealtimeStep> steps;
        // Everything is sent on connect, independent of the audio, because the audio is left open
        // and no end message will reach the fake.
        for (const auto& a : c.on_connect) steps.push_back({RealtimeTrigger::connected, a});
        service.script(steps);
        answer_session(service.http(), service.ws_url(), "tok", "");
        // The audio stays open: the end comes from the service, and a running sender is
        // cancelled by the receiver's success.
        const Run r = run(DeepLClient(config_for(service.http().base_url())), {AudioBlock(10, 1)}, true);
        EXPECT_EQ(r.result.has_value(), c.ok) << (r.result ? "" : r.result.error().full());
        if (!c.ok) {
            EXPECT_NE(r.result.error().message().find(c.error_part), std::string::npos);
        }
        EXPECT_EQ(messages(r).size(), c.message_count);
        // Both statuses are sent before the first message is read, so they are the same however
        // the stream ends.
        EXPECT_EQ(statuses(r), (std::vector<std::string>{"deepl session created", "deepl websocket connected"}));
    }
}

// A service sending faster than anybody takes its messages: the receiver waits while the
// event queue is full, so the rest stays in TCP (and the service is slowed down) instead
// of in memory; once the queue is read again every message comes through in order.
TEST_F(VoiceSessionTest, AMessageFloodWaitsForRoomInTheEventQueueAndLosesNothing) {
    constexpr std::size_t flood = 30000;  // 60 MB: far more than the socket buffers hold
    const std::string pad(2000, 'p');
    FakeRealtimeService service;
    // The fake replaces {n} by a running number from 0, which lets the test find a lost or
    // reordered message later.
    service.script({{RealtimeTrigger::connected, RealtimeAction::flood(R"({"n":{n},"pad":")" + pad + R"("})", flood)},
                    {RealtimeTrigger::connected, RealtimeAction::text(R"({"end_of_stream":{}})")}});
    answer_session(service.http(), service.ws_url(), "tok");
    // run() cannot be used here, since it joins before it reads and would wait for ever on a full
    // queue. audio_tx stays alive to the end of the test, so end_of_stream is what ends the
    // session.
    auto [audio_tx, audio_rx] = bounded_channel<AudioBlock>(voice_audio_queue_capacity);
    auto [events_tx, events_rx] = bounded_channel<VoiceEvent>(voice_event_queue_capacity);
    TaskHandle session = rt.spawn(
        run_voice_session(DeepLClient(config_for(service.http().base_url())), std::move(audio_rx), std::move(events_tx)));

    // Waits up to 200 * 50 ms = 10 s for the queue to fill, and goes on as soon as it holds 16
    // events.
    for (int i = 0; i < 200 && events_rx.size() < voice_event_queue_capacity; ++i)
        rt.block_on(sleep_for(std::chrono::milliseconds(50)));
    // Gives the receiver time to do wrong: if it read on without room, the checks below would see
    // more progress than the full queue allows.
    rt.block_on(sleep_for(std::chrono::milliseconds(200)));
    EXPECT_EQ(events_rx.size(), voice_event_queue_capacity);
    EXPECT_LT(service.messages_sent(), flood);
    EXPECT_FALSE(session.is_finished());

    // recv() yields nothing once the session has dropped its sender and the queue is empty, which
    // ends the loop. `rx` is a reference held across suspensions, so the queue must outlive the
    // coroutine; block_on below sees to that.
    auto drain = [](VoiceEventReceiver& rx) -> asio::awaitable<std::vector<long>> {
        std::vector<long> numbers;  // -1: the end of the stream
        while (auto e = co_await rx.recv()) {
            if (e->kind != VoiceEvent::Kind::message) continue;
            numbers.push_back(e->message.contains("n") ? e->message["n"].get<long>() : -1);
        }
        co_return numbers;
    };
    const std::vector<long> numbers = rt.block_on(drain(events_rx));
    ASSERT_EQ(numbers.size(), flood + 1);
    // ASSERT stops at the first wrong number instead of reporting thousands that follow from it.
    for (std::size_t i = 0; i < flood; ++i) ASSERT_EQ(numbers[i], static_cast<long>(i));
    EXPECT_EQ(numbers.back(), -1);
    // Joined after draining: the other way round, the receiver would still be waiting for room in
    // the queue.
    const TaskOutcome outcome = rt.block_on(session.join());
    EXPECT_TRUE(outcome.is_ok()) << outcome.error().full();
}

TEST_F(VoiceSessionTest, RefusedOrUnreadableSessionRepliesFail) {
    struct Case {
        PeerResponse reply;
        const char* error_part;
    };
    // The 403 reply carries a complete body, so the HTTP status must be judged before the body is
    // used. The last row parses well but has an https address, which is refused before any stream
    // is opened.
    const Case cases[] = {
        {PeerResponse::json(403, R"({"streaming_url":"ws://x","token":"t"})"), "HTTP status client error (403"},
        {PeerResponse::json(503, "{}"), "HTTP status server error (503"},
        {PeerResponse::json(200, "not json"), "error decoding response body"},
        {PeerResponse::json(200, R"({"token":"t"})"), "streaming_url"},
        {PeerResponse::json(200, R"({"streaming_url":"wss://h/s"})"), "token"},
        {PeerResponse::json(200, R"({"streaming_url":"https://h/s","token":"secret-token"})"),
         "invalid WebSocket URL (https://h/s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_part);
        FakePeer peer;
        peer.on("POST", session_path, c.reply);
        const Run r = run(DeepLClient(config_for(peer.base_url())), {});
        ASSERT_FALSE(r.result);
        EXPECT_NE(r.result.error().message().find(c.error_part), std::string::npos) << r.result.error().message();
        // Searches the full text with its causes, not just the top message; the last row is the
        // one whose reply holds this token.
        EXPECT_EQ(r.result.error().full().find("secret-token"), std::string::npos);
    }
}

// The frame has 6 + 900 * 1024 = 921606 bytes, below the limit of 1048576, so it gets past the
// size check and fails in the JSON reader, whose message must be shortened before it becomes the
// session's error.
TEST_F(VoiceSessionTest, AHugeFrameThatIsNotJsonIsReportedCut) {
    FakeRealtimeService service;
    // An unterminated string just under the message limit: the JSON reader's message quotes
    // all of it.
    service.script({{RealtimeTrigger::connected, RealtimeAction::text("{\"a\":\"" + std::string(900u << 10, 'q'))}});
    answer_session(service.http(), service.ws_url(), "tok", "");
    const Run r = run(DeepLClient(config_for(service.http().base_url())), {AudioBlock(10, 1)}, true);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().message().starts_with("DeepL Voice message is not JSON: ")) << r.result.error().message().substr(0, 200);
    EXPECT_LT(r.result.error().message().size(), 5000u) << "the frame itself was 900 KiB";
}

TEST_F(VoiceSessionTest, AnUntrustedStreamingCertificateFailsWithoutShowingTheToken) {
    // The session request goes to a separate fake without TLS, so it succeeds and the failure can
    // come from the stream's certificate alone.
    FakeRealtimeService session_endpoint;
    FakeRealtimeService stream({.tls = true});
    answer_session(session_endpoint.http(), stream.ws_url(), "secret-token");
    const Run r = run(DeepLClient(config_for(session_endpoint.http().base_url())), {});
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error().message().find("TLS handshake failed"), std::string::npos);
    EXPECT_EQ(r.result.error().full().find("secret-token"), std::string::npos);
    // The session was created, but "deepl websocket connected" must not appear before the
    // handshake is done.
    EXPECT_EQ(statuses(r), (std::vector<std::string>{"deepl session s-1"}));
}

// The supervision rules with stand-in tasks.
asio::awaitable<Status> ends_with(Status s) { co_return s; }
// The co_return after the throw makes this a coroutine. Without it the exception would leave the
// call itself, in the test's thread, instead of failing the spawned task.
asio::awaitable<Status> panics() {
    throw std::runtime_error("boom");
    co_return Status{};
}
// Stands for a streaming task that runs until the test says so; ending with success after the stop
// tells a released task from a cancelled one.
asio::awaitable<Status> waits_for(StopReceiver stop) {
    co_await stop.wait();
    co_return Status{};
}

TEST_F(VoiceSessionTest, SupervisionOfTheTwoStreamingTasks) {
    auto ex = rt.executor();
    // Handles are passed as copies where the test keeps its own, so it can still ask about a task
    // after the supervisor is done with it.
    auto supervise = [&](TaskHandle s, TaskHandle r, StreamTaskFailure f) {
        return rt.block_on(supervise_voice_streams(std::move(s), std::move(r), f));
    };
    {  // receiver success cancels a running sender
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle sender = spawn_task(ex, waits_for(stop_rx));
        EXPECT_TRUE(supervise(sender, spawn_task(ex, ends_with({})), StreamTaskFailure::with_context));
        // stop_tx never sends in this block, so cancellation is the one way for the sender to end.
        EXPECT_TRUE(rt.block_on(sender.join()).is_aborted());
    }
    {  // a receiver error is returned and leaves the sender running
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle sender = spawn_task(ex, waits_for(stop_rx));
        auto r = supervise(sender, spawn_task(ex, ends_with(fail("read failed"))), StreamTaskFailure::with_context);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "read failed");
        EXPECT_FALSE(sender.is_finished());
        // Releasing the sender and getting ok, not aborted, proves that it was left running and
        // not cancelled late.
        stop_tx.send();
        EXPECT_TRUE(rt.block_on(sender.join()).is_ok());
    }
    {  // sender success waits for the receiver's outcome
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle receiver = spawn_task(ex, waits_for(stop_rx));
        TaskHandle sender = spawn_task(ex, ends_with({}));
        // The supervisor runs as a task of its own here, so the test can see that it is still
        // waiting before the receiver is released.
        TaskHandle sup = rt.spawn(supervise_voice_streams(sender, receiver, StreamTaskFailure::with_context));
        EXPECT_FALSE(rt.block_on(sup.wait_for(std::chrono::milliseconds(50))));
        stop_tx.send();
        EXPECT_TRUE(rt.block_on(sup.join()).is_ok());
    }
    {  // a sender error waits for the receiver, which may still pass on what arrived before the loss
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle receiver = spawn_task(ex, waits_for(stop_rx));
        TaskHandle sender = spawn_task(ex, ends_with(fail("connection lost")));
        TaskHandle sup = rt.spawn(supervise_voice_streams(sender, receiver, StreamTaskFailure::with_context));
        // 50 ms is far below lost_stream_read_wait (1000 ms), so the supervisor must still be
        // waiting for the receiver.
        EXPECT_FALSE(rt.block_on(sup.wait_for(std::chrono::milliseconds(50))));
        stop_tx.send();
        const TaskOutcome outcome = rt.block_on(sup.join());
        ASSERT_FALSE(outcome.is_ok());
        // The receiver ended with success, yet the sender's error stands: a clean receiver does
        // not hide a failed send.
        EXPECT_EQ(outcome.error().message(), "connection lost");
        EXPECT_TRUE(receiver.is_finished());
    }
    {  // ... but not for ever: a receiver that goes on is left running
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle receiver = spawn_task(ex, waits_for(stop_rx));
        // The receiver is not released during this call, so it lasts the full
        // lost_stream_read_wait, about one second.
        auto r = supervise(spawn_task(ex, ends_with(fail("send failed"))), receiver, StreamTaskFailure::with_context);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "send failed");
        EXPECT_FALSE(receiver.is_finished());
        stop_tx.send();
        EXPECT_TRUE(rt.block_on(receiver.join()).is_ok());
    }
    // Task failures: with the session's context, or as they are.
    for (auto [failure, outer] : {std::pair{StreamTaskFailure::with_context, "DeepL Voice receiver task failed"},
                                  std::pair{StreamTaskFailure::as_is, "task panicked: boom"}}) {
        auto [stop_tx, stop_rx] = oneshot();
        auto r = supervise(spawn_task(ex, waits_for(stop_rx)), spawn_task(ex, panics()), failure);
        ASSERT_FALSE(r);
        // With context, the outer message names the task and the exception is the root cause; as
        // it is, both are the same text.
        EXPECT_EQ(r.error().message(), outer);
        EXPECT_EQ(r.error().root_cause(), "task panicked: boom");
    }
    {
        auto [stop_tx, stop_rx] = oneshot();
        auto r = supervise(spawn_task(ex, panics()), spawn_task(ex, waits_for(stop_rx)), StreamTaskFailure::with_context);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "DeepL Voice sender task failed");
    }
}

// `message` is taken by value because the coroutine suspends before using it: a reference would
// point to a temporary string that is gone by then.
asio::awaitable<Status> fails_when(StopReceiver stop, std::string message) {
    co_await stop.wait();
    co_return fail(std::move(message));
}

// A send that fails because the service closed the connection comes before the reader has
// told the close: the reader's error, which names the service's status, is the one shown.
TEST_F(VoiceSessionTest, AReceiverErrorWithinTheWaitAfterASenderErrorIsTheOneReturned) {
    auto ex = rt.executor();
    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle receiver = spawn_task(ex, fails_when(stop_rx, "DeepL Voice closed the connection: 1011 internal error"));
    TaskHandle sender = spawn_task(ex, ends_with(fail("WebSocket send failed: the connection is closing")));
    TaskHandle sup = rt.spawn(supervise_voice_streams(sender, receiver, StreamTaskFailure::with_context));
    EXPECT_FALSE(rt.block_on(sup.wait_for(std::chrono::milliseconds(50))));  // waiting for the receiver
    stop_tx.send();
    const TaskOutcome outcome = rt.block_on(sup.join());
    ASSERT_FALSE(outcome.is_ok());
    // Differs from the earlier block with "connection lost" in one point: here the receiver ends
    // with an error inside the wait, and that error replaces the sender's.
    EXPECT_EQ(outcome.error().message(), "DeepL Voice closed the connection: 1011 internal error");
}

}  // namespace
}  // namespace halyard

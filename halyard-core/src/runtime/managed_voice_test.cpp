/*
 * Runs whole managed voice sessions against a fake realtime service and checks the result, the
 * frames the service saw and the events delivered. The fixture's run helper queues all audio in
 * advance and collects the events after the session has ended, so a test needs only a session
 * description, its blocks and a scripted service.
 */
#include "runtime/managed_voice.hpp"

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

using testkit::FakeRealtimeService;
using testkit::RealtimeAction;
using testkit::RealtimeFrame;
using testkit::RealtimeTrigger;

class ManagedVoiceTest : public ::testing::Test {
protected:
    AsyncRuntime rt{2};

    struct Run {
        Status result;
        std::vector<VoiceEvent> events;
    };

    // The blocks have to fit in the audio queue, as try_send does not wait. Nobody reads events
    // while the session runs, so these have to fit in their queue too.
    Run run(ManagedSessionInfo info, std::vector<AudioBlock> blocks, ManagedVoiceOptions options = {}) {
        auto [audio_tx, audio_rx] = bounded_channel<AudioBlock>(voice_audio_queue_capacity);
        auto [events_tx, events_rx] = bounded_channel<VoiceEvent>(voice_event_queue_capacity);
        for (auto& b : blocks) EXPECT_TRUE(audio_tx.try_send(std::move(b)));
        // Drops the only audio sender, so the session sees the end of the audio after the last
        // queued block instead of waiting for more.
        audio_tx.reset();
        TaskHandle session = rt.spawn(
            run_managed_voice_session(std::move(info), std::move(audio_rx), std::move(events_tx), std::move(options)));
        Run r{rt.block_on(session.join()).result(), {}};
        while (auto e = events_rx.try_recv()) r.events.push_back(std::move(*e));
        return r;
    }

    static ManagedSessionInfo info(std::optional<std::string> url, std::string token = "lic-token") {
        return ManagedSessionInfo{"m-7", std::move(token), std::move(url), std::string("https://license.invalid")};
    }
};

TEST_F(ManagedVoiceTest, UnusableSessionsFailBeforeAnythingIsSent) {
    FakeRealtimeService service;
    struct Case {
        ManagedSessionInfo info;
        const char* error_part;
    };
    // The last token is built with an explicit length of 5; without it the string would end at the
    // zero byte and become the acceptable "nul".
    const Case cases[] = {
        {info(std::nullopt), "managed DeepL Voice websocket URL missing"},
        {info(std::string("https://h/voice?token=hidden")), "invalid WebSocket URL (https://h/voice)"},
        {info(std::string("   ")), "invalid WebSocket URL"},
        {info(service.ws_url(), "line\nbreak"), "control character"},
        {info(service.ws_url(), std::string("nul\0x", 5)), "control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_part);
        const Run r = run(c.info, {});
        ASSERT_FALSE(r.result);
        EXPECT_NE(r.result.error().message().find(c.error_part), std::string::npos) << r.result.error().message();
        // The second case carries "hidden" in the query of its address; even the full error text
        // must leave the query out.
        EXPECT_EQ(r.result.error().full().find("hidden"), std::string::npos);
        EXPECT_TRUE(r.events.empty());  // not even the status
    }
    // Two of the cases use the service's real address, so this shows that a bad token is refused
    // before connecting.
    EXPECT_EQ(service.connection_count(), 0u);
}

TEST_F(ManagedVoiceTest, BinaryAudioThenEndAndCloseWhileTheLastTranscriptsStillArrive) {
    FakeRealtimeService service;
    // The second answer is sent only after the client's close frame, so it arrives only if the
    // receiver goes on reading after the sender has finished.
    service.script({
        {RealtimeTrigger::end_of_media, RealtimeAction::text(R"({"source_transcript_update":{"concluded":[]}})")},
        {RealtimeTrigger::client_close,
         RealtimeAction::text(R"({"target_transcript_update":{"language":"de","concluded":[{"text":"Ende"}]}})")},
    });
    // The token has blanks at both ends and a tab inside, which is allowed. The middle block is
    // empty and must leave no frame.
    const Run r = run(info(service.ws_url("/managed?session=m-7"), " tok\tx "),
                      {AudioBlock(3200, 0x42), AudioBlock{}, AudioBlock{1, 2, 3}});
    ASSERT_TRUE(r.result) << r.result.error().full();

    const auto upgrade = service.upgrade_request();
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/managed?session=m-7");
    // Sent as given (the peer's parser drops the trailing blank of a header).
    EXPECT_EQ(upgrade->header("authorization"), "Bearer  tok\tx");

    // The frames are read after the service side has ended, so that the closing frame is among
    // them.
    ASSERT_TRUE(service.wait_until_ended());
    const auto frames = service.frames();
    // Three blocks less the empty one give two binary frames; the end message and the close make
    // four.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].kind, RealtimeFrame::Kind::binary);
    EXPECT_EQ(frames[0].data, std::string(3200, '\x42'));
    EXPECT_EQ(frames[1].data, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(frames[2].kind, RealtimeFrame::Kind::text);
    EXPECT_EQ(frames[2].data, R"({"end_of_source_media":{}})");
    EXPECT_EQ(frames[3].kind, RealtimeFrame::Kind::close);

    // Two status events from the session come first, because it sends them before the receiver
    // task exists; the two scripted messages follow.
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0].status, "managed license session m-7");
    EXPECT_EQ(r.events[1].status, "managed deepl websocket connected");
    EXPECT_TRUE(r.events[2].message.contains("source_transcript_update"));
    // Sent by the service after our close frame, and still delivered.
    EXPECT_EQ(r.events[3].message["target_transcript_update"]["concluded"][0]["text"], "Ende");
}

TEST_F(ManagedVoiceTest, RunsOverVerifiedTlsWithoutAnyDeepLSettings) {
    FakeRealtimeService service({.tls = true});
    // The answer waits for audio, which is why the trusted run below sends a block of four zero
    // bytes: it is silent but not empty.
    service.script({{RealtimeTrigger::first_audio, RealtimeAction::text(R"({"error":{"error_message":"denied"}})")}});
    {
        // The service's authority is trusted only within this block; the second run, after it,
        // must fail the handshake.
        const testing::TrustedAuthority trust(service.ca_file());
        const Run trusted = run(info(service.ws_url()), {AudioBlock(4, 0)});
        // An error message from the service is passed on as an event and does not by itself make
        // the session fail.
        ASSERT_TRUE(trusted.result) << trusted.result.error().full();
        ASSERT_EQ(trusted.events.size(), 3u);
        EXPECT_TRUE(trusted.events[2].message.contains("error"));
    }

    const Run untrusted = run(info(service.ws_url()), {});
    ASSERT_FALSE(untrusted.result);
    EXPECT_NE(untrusted.result.error().message().find("TLS handshake failed"), std::string::npos);
    // The first status goes out before connecting and the second only after it, so a failed
    // handshake leaves exactly one.
    ASSERT_EQ(untrusted.events.size(), 1u);
    EXPECT_EQ(untrusted.events[0].status, "managed license session m-7");
}

}  // namespace
}  // namespace halyard

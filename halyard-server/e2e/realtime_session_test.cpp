// The realtime mode end to end: speech played into a private PulseAudio virtual microphone,
// captured by the real audio layer, streamed by a real server session to the fake realtime
// service, whose scripted transcripts reach a real caption socket in every target language;
// then a stop over HTTP. Once with the DeepL key, once through a managed session.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "audio/audio.hpp"
#include "testkit/api_test_server.hpp"
#include "testkit/caption_socket_client.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/virtual_mic.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using testkit::FakeRealtimeService;
using testkit::PeerResponse;
using testkit::RealtimeAction;
using testkit::RealtimeFrame;
using testkit::RealtimeTrigger;
using namespace std::chrono_literals;

// The service is configured with these languages, and they match the keys of captions_by_language
// below, whose size decides how many captions a session must show.
const std::vector<std::string> targets = {"en-US", "de", "fr"};
// run_session recognises a language only by finding its text somewhere in a snapshot, so the texts
// must differ and none may contain another.
const std::map<std::string, std::string> captions_by_language = {
    {"en-US", "Good morning and welcome"}, {"de", "Guten Morgen und willkommen"}, {"fr", "Bonjour et bienvenue"}};

// Root mean square of little-endian 16-bit samples, 0 to 1.
double rms_of(const std::string& pcm) {
    double sum = 0;
    const std::size_t n = pcm.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        // Both bytes go through uint8_t first, because a negative char would sign-extend and
        // overwrite the other half. The bytes 00 40 give 0x4000 = 16384, which on its own yields
        // 16384 / 32768 = 0.5.
        const auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                                 (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
        sum += double(s) * double(s);
    }
    return n == 0 ? 0.0 : std::sqrt(sum / double(n)) / 32768.0;
}

// Gives the PCM of a frame in either transport: binary frames are the samples themselves, text
// frames carry them as base64 inside JSON. Any other message yields an empty string, which callers
// take as "not audio".
std::string audio_of(const RealtimeFrame& f) {
    if (f.kind == RealtimeFrame::Kind::binary) return f.data;
    // With exceptions turned off, text that is not JSON becomes a discarded value, which fails the
    // is_object test instead of throwing.
    const Json j = Json::parse(f.data, nullptr, false);
    if (!j.is_object() || !j.contains("source_media_chunk")) return {};
    const std::string b64 = j["source_media_chunk"]["data"].get<std::string>();
    std::string out(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    // EVP_DecodeBlock returns a negative number on bad input and counts padding as decoded zero
    // bytes. A 3200-byte chunk is 4268 characters with one '=', decodes to 3201 bytes, and the odd
    // last byte is then dropped to give 3200 again.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    while (!b64.empty() && b64.back() == '=' && !out.empty() && out.size() % 2 == 1) out.pop_back();
    return out;
}

// Messages without audio count as 0 here, since rms_of answers 0 for an empty string.
double loudest_audio(const FakeRealtimeService& service) {
    double loudest = 0;
    for (const auto& f : service.frames()) loudest = std::max(loudest, rms_of(audio_of(f)));
    return loudest;
}

class RealtimeSessionTest : public ::testing::Test {
protected:
    void start_server(AppConfig config) {
        server = std::make_unique<testing::ApiServer>(std::move(config), testing::TranslationLogs::in_project);
    }

    std::string post(const std::string& target, const std::string& body) { return server->post(target, body).body; }

    // The id of PortAudio's ALSA "default" device, which records the virtual microphone.
    static std::string default_device_id() {
        // A failed listing and a missing device both give an empty string, which the test rejects
        // before it starts a session.
        auto devices = list_input_devices();
        if (!devices) return {};
        for (const auto& d : *devices)
            if (d.name == "default") return std::to_string(d.id);
        return {};
    }

    // Queues what the fake service sends: the source transcript and one caption per language once
    // the first audio arrives, then the end of the stream once the client has announced the end of
    // its media.
    void script(FakeRealtimeService& service) {
        std::vector<testkit::RealtimeStep> steps;
        steps.push_back({RealtimeTrigger::first_audio,
                         RealtimeAction::text(
                             R"({"source_transcript_update":{"concluded":[{"text":"Dzien dobry i witamy"}]}})")});
        // The nested braces make "concluded" an array holding one object, the same shape as in the
        // source transcript above.
        for (const auto& [lang, text] : captions_by_language)
            steps.push_back({RealtimeTrigger::first_audio,
                             RealtimeAction::text(Json{{"target_transcript_update",
                                                        {{"language", lang}, {"concluded", {{{"text", text}}}}}}}
                                                      .dump())});
        steps.push_back({RealtimeTrigger::end_of_media, RealtimeAction::text(R"({"end_of_stream":{}})")});
        service.script(steps);
    }

    // Plays the speech, reads the caption socket until every language shows its caption,
    // stops the session and checks what the service received.
    void run_session(testkit::VirtualMic& mic, FakeRealtimeService& service, const std::string& start_body,
                     RealtimeFrame::Kind audio_kind) {
        // The socket is connected before the session starts, so the captions triggered by the
        // first audio cannot come before there is a reader.
        testkit::CaptionSocketClient socket(server->port);
        socket.next(60s);  // the current snapshot

        const Json started = Json::parse(post("/api/control/start", start_body));
        ASSERT_EQ(started.value("running", false), true) << started.dump();

        std::string out;
        const fs::path wav = mic.speech("talk", "Good morning, and welcome to the conference.", 0.5, out);
        ASSERT_FALSE(wav.empty()) << out;
        // On a busy machine the capture may start late and miss the speech: it is played
        // again until the service has heard it (at most three times).
        int played = -1;
        // played and play_out are plain variables written by the player thread, so they may be
        // read only after the join below. Both are declared before the thread, whose destructor
        // joins, so they outlive it on an early return too.
        std::string play_out;
        std::jthread player([&] {
            for (int i = 0; i < 3; ++i) {
                played = mic.play(wav, play_out);
                // The threshold is the one checked at the end of the session. A play that failed
                // is repeated as well, and played keeps the result of the last one.
                if (played == 0 && loudest_audio(service) > 0.02) break;
            }
        });

        std::set<std::string> seen;
        std::string last_status;
        std::string failure;
        std::size_t tolerated_errors = 0;
        int starts = 1;
        // Ends when every language has been seen, when no frame comes within 60 s, or after 400
        // frames. Since seen is a set, a caption repeated in later snapshots counts once.
        for (int i = 0; i < 400 && seen.size() < captions_by_language.size(); ++i) {
            std::optional<Json> frame = socket.next(60s);
            if (!frame) break;
            Json snap = std::move(*frame);
            last_status = snap["operator_status"].get<std::string>();
            const std::string text = snap.dump();
            for (const auto& [lang, caption] : captions_by_language)
                if (text.find(caption) != std::string::npos) seen.insert(lang);
            // Only errors beyond those already excused count. After one capture timeout the list
            // holds 1 error, tolerated_errors becomes 1, and further snapshots with that same
            // error pass; with starts at 3, the next error is a failure.
            if (snap["errors"].size() > tolerated_errors) {
                // A machine too busy to open the capture within its 5 s: start again.
                if (starts < 3 && text.find("audio capture did not start") != std::string::npos) {
                    ++starts;
                    tolerated_errors = snap["errors"].size();
                    post("/api/control/start", start_body);
                    continue;
                }
                // The failure is kept rather than asserted here, so that the player is joined
                // before the test reports it.
                failure = text;
                break;
            }
        }
        player.join();
        ASSERT_TRUE(failure.empty()) << failure;
        ASSERT_EQ(played, 0) << "paplay failed: " << play_out;
        EXPECT_EQ(seen.size(), captions_by_language.size()) << "last status: " << last_status;

        const Json stopped = Json::parse(post("/api/control/stop", ""));
        EXPECT_EQ(stopped["running"], false);
        EXPECT_EQ(stopped["snapshot"]["operator_status"], "stopped");
        // The frames are examined only after the service has seen the session end, so that the
        // closing message can be among them.
        ASSERT_TRUE(service.wait_until_ended());

        // The speech itself reached the service, one audio frame per 100 ms chunk.
        const auto frames = service.frames();
        double loudest = 0;
        std::size_t audio_frames = 0;
        for (const auto& f : frames) {
            const std::string pcm = audio_of(f);
            if (pcm.empty()) continue;
            EXPECT_EQ(f.kind, audio_kind);
            // 3200 bytes are 1600 samples of 16 bits, which is 100 ms at 16000 Hz mono.
            EXPECT_EQ(pcm.size(), 3200u);
            ++audio_frames;
            loudest = std::max(loudest, rms_of(pcm));
        }
        // At 100 ms a frame, this asks for more than one second of audio.
        EXPECT_GT(audio_frames, 10u);
        EXPECT_GT(loudest, 0.02) << "no speech in the streamed audio";
        bool end_sent = false;
        for (const auto& f : frames) end_sent |= f.data == R"({"end_of_source_media":{}})";
        EXPECT_TRUE(end_sent);
    }

    std::unique_ptr<testing::ApiServer> server;
};

TEST_F(RealtimeSessionTest, OwnKeyAndManagedSessionsFromTheVirtualMicrophoneReachTheCaptionSocket) {
    testkit::VirtualMic mic(fs::path(HALYARD_SOURCE_DIR) / "scripts" / "virtual-mic.sh");
    ASSERT_TRUE(mic.started()) << mic.error();
    const std::string device = default_device_id();
    ASSERT_FALSE(device.empty()) << "the ALSA default device is not listed";

    FakeRealtimeService own_key;
    script(own_key);
    // With the own key, the server asks this HTTP route for a session and gets the address of the
    // same fake's socket. The doubled braces are fmt's escape for literal ones.
    own_key.http().on("POST", "/v3/voice/realtime",
                      PeerResponse::json(200, fmt::format(R"({{"streaming_url":"{}","token":"tk","session_id":"e2e"}})",
                                                          own_key.ws_url())));
    FakeRealtimeService managed;
    script(managed);

    AppConfig config;
    config.audio.preferred_device_name_contains.clear();
    config.deepl.api_base_url = own_key.http().base_url();
    config.deepl.auth_key = "e2e-key";
    config.deepl.target_languages = targets;
    start_server(config);

    {
        SCOPED_TRACE("own key");
        run_session(mic, own_key, Json{{"mode", "deepl_voice_mic"}, {"device_id", device}}.dump(),
                    RealtimeFrame::Kind::text);
    }
    {
        SCOPED_TRACE("managed session");
        // Here the start request itself carries the socket address and the token, so this fake
        // needs no HTTP route.
        const Json body = {{"mode", "deepl_voice_mic"},
                           {"device_id", device},
                           {"managed_session",
                            {{"session_id", "m-e2e"}, {"license_token", "lic"}, {"voice_ws_url", managed.ws_url()}}}};
        run_session(mic, managed, body.dump(), RealtimeFrame::Kind::binary);
        EXPECT_EQ(managed.upgrade_request()->header("authorization"), "Bearer lic");
    }
}

}  // namespace
}  // namespace halyard

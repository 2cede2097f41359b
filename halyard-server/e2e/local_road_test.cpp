// The local recognition road end to end through the running server: speech on a private
// PulseAudio virtual microphone (or a test file) goes through the segmenter to the real
// whisper-server, a scripted DeepL text service translates it, and the captions arrive on
// a real /ws/captions client.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/api_test_server.hpp"
#include "testkit/caption_socket_client.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/real_whisper.hpp"
#include "testkit/status_freshness.hpp"
#include "testkit/virtual_mic.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FakePeer;
using testkit::PeerResponse;

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

std::size_t final_count(const Json& frame, const std::string& lang) {
    const auto& t = frame["translations"];
    if (!t.contains(lang)) return 0;
    return t[lang]["final_segments"].size();
}

// Per target, in arrival order: each final caption follows a tentative source caption of
// its segment, and the targets of a segment come in the configured order.
void expect_tentative_then_finals(const std::vector<Json>& frames, const std::vector<std::string>& targets,
                                  std::size_t segments) {
    std::vector<std::size_t> finals(targets.size(), 0);
    std::size_t tentatives = 0;
    for (const Json& f : frames) {
        if (f["tentative_source_pl"] == "halyard" && final_count(f, targets[0]) == finals[0]) ++tentatives;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const std::size_t n = final_count(f, targets[i]);
            if (n > finals[i]) {
                ASSERT_EQ(n, finals[i] + 1) << targets[i];
                EXPECT_GE(tentatives, n) << "final " << targets[i] << " before its tentative source";
                if (i > 0) {
                    EXPECT_EQ(finals[i - 1], n) << targets[i] << " before " << targets[i - 1];
                }
                finals[i] = n;
            }
        }
    }
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_GE(finals[i], segments) << targets[i];
}

class LocalRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(real.error(), "");
        config.logs.enabled = false;
        config.whisper.server_port = real.port();
        config.whisper.server_executable = real.launcher().string();
        config.whisper.model_path = real.model().string();
        config.whisper.server_timeout_seconds = 60;
        config.deepl.api_base_url = deepl.base_url();
        config.deepl.auth_key = "test-key";
        config.deepl.target_language = "de";
        config.deepl.target_languages = targets;
    }

    testkit::RealWhisper real;
    FakePeer deepl;
    AppConfig config;
    std::vector<std::string> targets{"de", "fr"};
};

TEST_F(LocalRoadTest, FileSessionCaptionsATestFileAndLeavesTheProgramsPortFree) {
    deepl.on("POST", "/v2/translate",
             PeerResponse::json(200, R"({"translations":[{"text":"Guten Tag","detected_source_language":"PL"}]})"));
    auto server = std::make_unique<testing::ApiServer>(config);
    const std::uint16_t port = server->port;
    // A test file from the status record's list, as the operator panel picks it.
    const fs::path audio = server->root / "test-audio" / "talk.wav";
    fs::create_directories(audio.parent_path());
    ASSERT_EQ(run_shell("espeak-ng -w '" + audio.string() + "' 'Good morning everyone' >/dev/null 2>&1"), 0);
    testing::wait_out_status_freshness();
    const Json listed = server->get("/api/status").json()["test_audio_files"];
    ASSERT_EQ(listed, Json::array({"test-audio/talk.wav"}));

    testkit::CaptionSocketClient socket(port);
    const testing::ApiReply started =
        server->post_json("/api/control/start", Json{{"mode", "local_whisper_file"}, {"audio_file", listed[0]}});
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(socket.wait_for(
        [](const std::vector<Json>& fs) { return !fs.empty() && fs.back()["operator_status"] == "whisper file complete"; },
        90s))
        << server->snapshot().operator_status;
    expect_tentative_then_finals(socket.frames(), targets, 1);
    const Json last = socket.frames().back();
    EXPECT_EQ(last["translations"]["de"]["final_text"], "Guten Tag");
    EXPECT_EQ(last["public_status"], "idle");
    EXPECT_EQ(deepl.request_count(), 2u);

    // The program ends; the server it started runs on, and the program's port is free again.
    const auto pid = real.pid();
    ASSERT_TRUE(pid);
    server.reset();
    EXPECT_EQ(::kill(*pid, 0), 0) << "whisper-server should outlive the program";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, 1), 0) << std::strerror(errno);
    ::close(fd);
}

bool frames_since(const std::vector<Json>& frames, std::size_t from,
                  const std::function<bool(const Json&)>& pred) {
    for (std::size_t i = from; i < frames.size(); ++i)
        if (pred(frames[i])) return true;
    return false;
}

bool status_starts_with(const Json& frame, std::string_view prefix) {
    return frame["operator_status"].get<std::string>().starts_with(prefix);
}

// Starts a microphone mode and waits for its capture; a machine too busy to open the
// capture within its 5 s gets the start again. `tolerated` is then the error list as the
// capture opened: those of the starts that timed out (a new session keeps the list).
void start_microphone(testing::ApiServer& server, testkit::CaptionSocketClient& socket, const std::string& mode,
                      const std::string& label, std::vector<std::string>& tolerated) {
    for (int attempt = 1;; ++attempt) {
        const std::size_t from = socket.size();
        const testing::ApiReply started =
            server.post_json("/api/control/start", Json{{"mode", mode}, {"device_id", "default"}});
        ASSERT_EQ(started.status, 200) << started.body;
        auto opened = [from, &label](const std::vector<Json>& fs) {
            return frames_since(fs, from, [&](const Json& f) { return status_starts_with(f, label); });
        };
        auto failed = [from](const std::vector<Json>& fs) {
            return frames_since(fs, from, [](const Json& f) { return f["operator_status"] == "error"; });
        };
        ASSERT_TRUE(socket.wait_for([&](const std::vector<Json>& fs) { return opened(fs) || failed(fs); }, 60s))
            << server.snapshot().operator_status;
        tolerated = server.snapshot().errors;
        if (opened(socket.frames())) return;
        ASSERT_TRUE(attempt < 3 && !tolerated.empty() && tolerated.back().starts_with("audio capture did not start"))
            << dump_json(Json(tolerated));
    }
}

// The errors of a session that are not among `tolerated` nor the notice that recognition
// fell behind the speaker (which a slow machine, or one under a sanitizer, gives).
std::vector<std::string> unexpected_errors(const std::vector<std::string>& errors,
                                           const std::vector<std::string>& tolerated) {
    std::vector<std::string> out;
    for (const auto& e : errors)
        if (std::find(tolerated.begin(), tolerated.end(), e) == tolerated.end() &&
            e != "audio input is arriving faster than it is transcribed: some speech was dropped")
            out.push_back(e);
    return out;
}

// Plays one utterance and waits until `captioned` holds for the newest frame. The task reads
// no audio while it processes a segment, so an utterance is played only when the previous
// one has its captions (on a busy machine the first request also waits for the server's
// start). Errors beyond the `tolerated` ones of the session's start fail it.
void speak_and_wait(testkit::VirtualMic& mic, const fs::path& utterance, testing::ApiServer& server,
                    testkit::CaptionSocketClient& socket, const std::function<bool(const Json&)>& captioned,
                    const std::vector<std::string>& tolerated) {
    std::string out;
    bool closed = false;
    for (int play = 0; play < 3 && !closed; ++play) {
        const std::size_t from = socket.size();
        ASSERT_EQ(mic.play(utterance, out), 0) << out;
        // A capture that lost the speech closes no segment: the utterance is played again.
        closed = socket.wait_for(
            [&](const std::vector<Json>& fs) {
                return frames_since(fs, from, [](const Json& f) { return status_starts_with(f, "transcribing "); }) ||
                       (!fs.empty() && captioned(fs.back()));
            },
            30s);
    }
    ASSERT_TRUE(closed) << "no segment closed; status: " << server.snapshot().operator_status;
    const bool done = socket.wait_for(
        [&](const std::vector<Json>& fs) {
            return !fs.empty() &&
                   (captioned(fs.back()) ||
                    !unexpected_errors(fs.back()["errors"].get<std::vector<std::string>>(), tolerated).empty());
        },
        120s);
    const auto snapshot = server.snapshot();
    ASSERT_TRUE(done) << utterance << ": " << snapshot.operator_status;
    ASSERT_EQ(unexpected_errors(snapshot.errors, tolerated), std::vector<std::string>{})
        << dump_json(Json(snapshot.errors));
}

// The test model answers every segment with the same word; the caption state keeps one of
// equal final captions, so every translation request gets an answer of its own.
void answer_each_translation(FakePeer& deepl) {
    for (int i = 1; i <= 16; ++i)
        deepl.on("POST", "/v2/translate",
                 PeerResponse::json(200, fmt::format(R"({{"translations":[{{"text":"translation {}"}}]}})", i)));
}

TEST_F(LocalRoadTest, MicrophoneSessionCaptionsSpeechWithPauses) {
    testkit::VirtualMic mic(fs::path(HALYARD_SOURCE_DIR) / "scripts" / "virtual-mic.sh");
    ASSERT_TRUE(mic.started()) << mic.error();
    std::string out;
    // Two utterances, each followed by quiet long enough to close its segment.
    const std::vector<fs::path> utterances = {mic.speech("one", "Good morning everyone, and welcome.", 1.5, out),
                                              mic.speech("two", "The talk begins in a minute.", 1.5, out)};
    for (const auto& u : utterances) ASSERT_FALSE(u.empty()) << out;
    answer_each_translation(deepl);

    testing::ApiServer server(config);
    testkit::CaptionSocketClient socket(server.port);
    std::vector<std::string> tolerated;
    start_microphone(server, socket, "local_whisper_mic", "local whisper microphone", tolerated);
    if (HasFatalFailure()) return;
    for (std::size_t k = 1; k <= utterances.size(); ++k) {
        speak_and_wait(mic, utterances[k - 1], server, socket, [k](const Json& f) { return final_count(f, "fr") >= k; },
                       tolerated);
        if (HasFatalFailure()) return;
    }

    const auto frames = socket.frames();
    expect_tentative_then_finals(frames, targets, utterances.size());
    // Each segment's translations in target order: de first, then fr.
    const Json last = frames.back();
    const Json& de = last["translations"]["de"]["final_segments"];
    const Json& fr = last["translations"]["fr"]["final_segments"];
    ASSERT_EQ(de.size(), fr.size());
    for (std::size_t i = 0; i < de.size(); ++i) {
        EXPECT_EQ(de[i]["text"], fmt::format("translation {}", 2 * i + 1));
        EXPECT_EQ(fr[i]["text"], fmt::format("translation {}", 2 * i + 2));
    }
    // The level of the chunks reached the socket too.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Json& f) { return f["mic_level"].get<double>() > 0.05; }));
    // Each segment asked for its translations, the second with the first as context.
    const auto requests = deepl.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_FALSE(Json::parse(requests[0].body).contains("context"));
    EXPECT_FALSE(Json::parse(requests[1].body).contains("context"));
    EXPECT_EQ(Json::parse(requests[2].body)["context"], "halyard");
    EXPECT_EQ(Json::parse(requests[2].body)["target_lang"], "DE");
    EXPECT_EQ(Json::parse(requests[3].body)["target_lang"], "FR");

    const testing::ApiReply stopped = server.post("/api/control/stop");
    EXPECT_EQ(stopped.json()["running"], false);
    EXPECT_EQ(stopped.json()["snapshot"]["operator_status"], "stopped");
}

// The whisper-only roads: the English target is the real server's translation pass, the
// other through the text service.
TEST_F(LocalRoadTest, WhisperOnlyRoadsTakeEnglishFromTheServersTranslationPass) {
    config.deepl.target_languages = {"en-GB", "fr"};
    const std::vector<std::string> only_targets = config.deepl.target_languages;
    answer_each_translation(deepl);
    testkit::VirtualMic mic(fs::path(HALYARD_SOURCE_DIR) / "scripts" / "virtual-mic.sh");
    ASSERT_TRUE(mic.started()) << mic.error();
    std::string out;
    const fs::path utterance = mic.speech("one", "Good morning everyone, and welcome.", 1.5, out);
    ASSERT_FALSE(utterance.empty()) << out;

    testing::ApiServer server(config);
    testkit::CaptionSocketClient socket(server.port);
    {
        SCOPED_TRACE("whisper_only_file");
        const fs::path audio = server.root / "test-audio" / "talk.wav";
        fs::create_directories(audio.parent_path());
        fs::copy_file(utterance, audio);
        const testing::ApiReply started = server.post_json(
            "/api/control/start", Json{{"mode", "whisper_only_file"}, {"audio_file", "test-audio/talk.wav"}});
        ASSERT_EQ(started.status, 200) << started.body;
        ASSERT_TRUE(socket.wait_for(
            [](const std::vector<Json>& fs) {
                return !fs.empty() && (fs.back()["operator_status"] == "whisper file complete" ||
                                       !fs.back()["errors"].empty());
            },
            90s))
            << server.snapshot().operator_status;
        const Json last = socket.frames().back();
        ASSERT_EQ(last["errors"], Json::array()) << dump_json(last);
        expect_tentative_then_finals(socket.frames(), only_targets, 1);
        EXPECT_EQ(last["translations"]["en-GB"]["final_text"], "halyard");
        EXPECT_EQ(last["translations"]["fr"]["final_text"], "translation 1");
    }
    {
        SCOPED_TRACE("whisper_only_mic");
        const std::size_t from = socket.size();
        std::vector<std::string> tolerated;
        start_microphone(server, socket, "whisper_only_mic", "whisper-only microphone", tolerated);
        if (HasFatalFailure()) return;
        speak_and_wait(mic, utterance, server, socket, [](const Json& f) { return final_count(f, "fr") >= 1; },
                       tolerated);
        if (HasFatalFailure()) return;
        const auto all = socket.frames();
        const std::vector<Json> frames(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        expect_tentative_then_finals(frames, only_targets, 1);
        EXPECT_EQ(frames.back()["translations"]["en-GB"]["final_text"], "halyard");
        EXPECT_EQ(frames.back()["translations"]["fr"]["final_text"], "translation 2");
        server.post("/api/control/stop");
    }
    // Only the French targets went to the text service.
    const auto requests = deepl.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(Json::parse(r.body)["target_lang"], "FR");
}

}  // namespace
}  // namespace halyard

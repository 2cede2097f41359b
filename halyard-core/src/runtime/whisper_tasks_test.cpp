/*
 * Exercises the recognition tasks end to end against two scripted HTTP peers, one for recognition
 * and one for translation, and a fake audio backend. The fixture builds a runtime on a temporary
 * directory, subscribes to its snapshots and lets tests compare what was published with the
 * requests the peers received. Segment tests call process_speech_segment directly and carry their
 * own history; file tests start a session through the runtime; microphone tests run the task
 * itself. Settings meant for the runtime must be changed before make_runtime, and replies must be
 * scripted before the step that asks for them. Held replies freeze a recognition in progress, so
 * that stopping and dropped audio can be tested without guessing at timing.
 */
#include "runtime/whisper_tasks.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "runtime/runtime.hpp"
#include "testkit/audio_fake_backend.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fresh_temp_dir;
using testing::write_all;
using testkit::FakePeer;
using testkit::PeerRequest;
using testkit::PeerResponse;

PeerResponse text_reply(const std::string& text) { return PeerResponse::json(200, dump_json(Json{{"text", text}})); }
PeerResponse deepl_reply(const std::string& text) {
    return PeerResponse::json(200, dump_json(Json{{"translations", Json::array({Json{{"text", text}}})}}));
}

// The recognition road against scripted recognition and translation services.
class WhisperTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fresh_temp_dir("halyard-whisper-task");
        // Answers the client's request to the server root, which the peer records beside the
        // inference posts.
        whisper.on("GET", "/", PeerResponse::json(200, "{}"));
        config.whisper.server_port = whisper.port();
        config.whisper.language = "pl";
        config.deepl.api_base_url = deepl.base_url();
        config.deepl.auth_key = "test-key";
        config.deepl.target_language = "en-GB";
        // The two targets take different roads in whisper-only mode: "en-GB" from the recognition
        // server, "de" from the text service.
        config.deepl.target_languages = {"en-GB", "de"};
        config.logs.enabled = false;
    }
    void TearDown() override {
        // A test may fail before it makes a runtime, so the pointer is checked. The session is
        // stopped before the directory it works in is removed.
        if (runtime) async.block_on(runtime->stop());
        runtime.reset();
        fs::remove_all(root);
    }
    std::shared_ptr<SessionRuntime> make_runtime() {
        runtime = SessionRuntime::with_config(root, config, async.executor());
        // Subscribed at once, so that published() also sees the first snapshots of a session.
        rx.emplace(runtime->subscribe_updates());
        return runtime;
    }
    // Every snapshot published since the last call.
    std::vector<CaptionSnapshot> published() {
        std::vector<CaptionSnapshot> out;
        // Empties the queue without waiting, so a snapshot published later shows up in the next
        // call. Results that are no item are skipped.
        while (auto r = rx->try_recv())
            if (r->is_item()) out.push_back(r->value()->snapshot());
        return out;
    }
    // Runs one segment to its end before returning. The clients are built from the fixture's
    // config on each call, so a test can change the targets between two segments. Duration and
    // peak are free values that feed the status line; they are not derived from the PCM.
    void segment(SegmentHistory& history, WhisperRoad road, std::uint32_t duration_ms = 1500, float peak = 0.04213f) {
        const LocalWhisperClient client(root, config.whisper);
        const DeepLClient text_client(config.deepl);
        SpeechSegment s{std::string(3200, '\x01'), duration_ms, peak};
        async.block_on(process_speech_segment(std::move(s), runtime, config, client, text_client, history, road));
    }
    // Leaves out the GET on the server root, so that counts and indexes refer to real work
    // requests.
    std::vector<PeerRequest> posts(FakePeer& peer) {
        std::vector<PeerRequest> out;
        for (auto& r : peer.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }
    std::string multipart_field(const PeerRequest& r, const std::string& name) {
        auto parts = testkit::parse_multipart(r.body, r.header("Content-Type").value_or(""));
        // Marker texts instead of an exception make a wrong request show up as a readable mismatch
        // in the assertion.
        if (!parts) return "<bad multipart>";
        for (auto& p : *parts)
            if (p.name == name) return p.data;
        return "<missing>";
    }
    CaptionSnapshot now() { return async.block_on(runtime->caption_snapshot()); }
    // Polls until `done` holds; the limit only bounds a broken run, so it is far from any
    // machine's speed.
    static bool wait_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            // The condition is tried before the clock is read, so a state that already holds
            // succeeds without a sleep.
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Until the session's task has ended.
    bool wait_until_ended() {
        return wait_until([&] { return !async.block_on(runtime->status()).running; });
    }

    // Declared first and therefore destroyed last, after the peers and the runtime that uses its
    // executor.
    AsyncRuntime async{2};
    fs::path root;
    FakePeer whisper;
    FakePeer deepl;
    AppConfig config;
    std::shared_ptr<SessionRuntime> runtime;
    std::optional<BroadcastReceiver<SnapshotPtr>> rx;
};

TEST_F(WhisperTaskTest, WhisperOnlySegmentTakesEnglishFromTheServerAndTheRestFromDeepL) {
    make_runtime();
    // The replies are used in the order they were scripted: the first answers the transcription,
    // the second the English pass. The time stamp and the blanks around the text must be gone from
    // the caption.
    whisper.on("POST", "/inference", text_reply("[00:00.000 --> 00:01.500]  Dzień dobry "));
    whisper.on("POST", "/inference", text_reply("Good morning"));
    deepl.on("POST", "/v2/translate", deepl_reply("Guten Morgen"));
    SegmentHistory history;
    segment(history, WhisperRoad::whisper_only);

    const auto seen = published();
    // One snapshot each for the status, the tentative source, "en-GB" and "de", in the order of
    // the target list.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].operator_status, "transcribing 1.5s segment, rms 0.042");
    EXPECT_EQ(seen[0].public_status, "running");
    EXPECT_EQ(seen[1].tentative_source_pl, "Dzień dobry");  // shown before any translation
    EXPECT_EQ(seen[1].final_target_en, "");
    EXPECT_EQ(seen[2].translations.at("en-GB").final_text, "Good morning");
    // The entry for "de" may already exist at this point, but it must not hold a text yet.
    EXPECT_FALSE(seen[2].translations.count("de") && !seen[2].translations.at("de").final_text.empty());
    EXPECT_EQ(seen[3].translations.at("de").final_text, "Guten Morgen");

    const auto inferences = posts(whisper);
    ASSERT_EQ(inferences.size(), 2u);
    EXPECT_EQ(multipart_field(inferences[0], "translate"), "false");
    EXPECT_EQ(multipart_field(inferences[1], "translate"), "true");
    const auto translations = posts(deepl);
    // The English target must not reach the text service, so "de" accounts for the single request.
    ASSERT_EQ(translations.size(), 1u);
    const Json body = Json::parse(translations[0].body);
    EXPECT_EQ(body["target_lang"], "DE");
    EXPECT_EQ(body["source_lang"], "PL");
    EXPECT_FALSE(body.contains("context"));  // the first segment has none
    EXPECT_EQ(history, SegmentHistory{"Dzień dobry"});
}

TEST_F(WhisperTaskTest, ContextIsTheLastThreeCompletedSegments) {
    config.deepl.target_languages = {"de"};
    make_runtime();
    const char* texts[] = {"one", "two", "three", "four", "five"};
    for (const char* t : texts) whisper.on("POST", "/inference", text_reply(t));
    deepl.on("POST", "/v2/translate", deepl_reply("eins"));
    // The failure sits in the middle, so that the following segments show whether a failed text
    // leaks into the context.
    deepl.on("POST", "/v2/translate", PeerResponse::json(500, "{}"));  // "two" fails
    deepl.on("POST", "/v2/translate", deepl_reply("drei"));
    deepl.on("POST", "/v2/translate", deepl_reply("vier"));
    deepl.on("POST", "/v2/translate", deepl_reply("fünf"));
    SegmentHistory history;
    for (int i = 0; i < 5; ++i) segment(history, WhisperRoad::local_whisper);

    const auto bodies = posts(deepl);
    ASSERT_EQ(bodies.size(), 5u);
    // "three" gets "one" alone because "two" was never completed. By "five" the history holds one,
    // three and four, which is exactly the limit of three.
    const std::optional<std::string> expected[] = {std::nullopt, "one", "one", "one three", "one three four"};
    for (std::size_t i = 0; i < 5; ++i) {
        const Json body = Json::parse(bodies[i].body);
        if (expected[i]) EXPECT_EQ(body.value("context", "<none>"), *expected[i]) << i;
        else EXPECT_FALSE(body.contains("context")) << i;
    }
    EXPECT_EQ(history, (SegmentHistory{"one", "three", "four", "five"}));
    const auto last = now();
    // The failed segment adds one error and the later successes do not clear it.
    ASSERT_EQ(last.errors.size(), 1u);
    EXPECT_EQ(last.errors[0],
              "HTTP status server error (500 Internal Server Error) for url (" + deepl.base_url() + "/v2/translate)");
    // Four of the five segments became final; "two" did not.
    EXPECT_EQ(last.translations.at("de").final_segments.size(), 4u);
}

TEST_F(WhisperTaskTest, HistoryKeepsTheNewestSix) {
    config.deepl.target_languages = {"de"};
    make_runtime();
    for (int i = 0; i < 8; ++i) whisper.on("POST", "/inference", text_reply("s" + std::to_string(i)));
    // One scripted reply serves all eight translations, since their text does not matter here.
    deepl.on("POST", "/v2/translate", deepl_reply("x"));
    SegmentHistory history;
    for (int i = 0; i < 8; ++i) segment(history, WhisperRoad::local_whisper);
    // Eight completed segments push out the two oldest, "s0" and "s1".
    EXPECT_EQ(history, (SegmentHistory{"s2", "s3", "s4", "s5", "s6", "s7"}));
    // When "s7" is translated the history holds "s1" to "s6", so its context is the last three of
    // those and not "s7" itself.
    EXPECT_EQ(Json::parse(posts(deepl).back().body)["context"], "s4 s5 s6");
}

// The English text arrives first, then the missing key makes "de" fail. translate_all drops what
// it had, so the source stays tentative and the history stays empty.
TEST_F(WhisperTaskTest, WithoutAKeyNothingOfTheSegmentIsFinal) {
    config.deepl.auth_key = "";
    make_runtime();
    whisper.on("POST", "/inference", text_reply("Dzień dobry"));
    whisper.on("POST", "/inference", text_reply("Good morning"));
    SegmentHistory history;
    segment(history, WhisperRoad::whisper_only);
    const auto last = now();
    ASSERT_EQ(last.errors, std::vector<std::string>{"DEEPL_AUTH_KEY is not configured"});
    EXPECT_EQ(last.operator_status, "error");
    // An error changes the operator's status but leaves the public one alone.
    EXPECT_EQ(last.public_status, "running");
    EXPECT_EQ(last.tentative_source_pl, "Dzień dobry");
    EXPECT_EQ(last.final_target_en, "");  // en-GB was obtained, but is not shown either
    EXPECT_TRUE(history.empty());
}

TEST_F(WhisperTaskTest, BlankTranscriptAndNoTargets) {
    make_runtime();
    // A time stamp between blanks is no speech: nothing is left of this reply once it has been
    // stripped and trimmed.
    whisper.on("POST", "/inference", text_reply("  \n [00:01]  \n"));
    whisper.on("POST", "/inference", text_reply("tekst"));
    SegmentHistory history;
    segment(history, WhisperRoad::local_whisper, 2000, 0.5f);
    auto seen = published();
    ASSERT_EQ(seen.size(), 1u);  // only the status of the segment
    EXPECT_EQ(seen[0].operator_status, "transcribing 2.0s segment, rms 0.500");
    EXPECT_EQ(posts(deepl).size(), 0u);

    config.deepl.target_languages.clear();
    // Both settings are emptied so that no effective target remains.
    config.deepl.target_language.clear();
    segment(history, WhisperRoad::local_whisper);
    seen = published();
    // The status and the tentative source, but no final snapshot, since there is no translation to
    // show.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].tentative_source_pl, "tekst");
    // With no target there is no failure either, so the segment counts as completed and joins the
    // history.
    EXPECT_EQ(history, SegmentHistory{"tekst"});
    EXPECT_EQ(posts(deepl).size(), 0u);
}

TEST_F(WhisperTaskTest, RecognitionErrorsAreReportedAndTheTaskGoesOn) {
    config.whisper.server_autostart = false;
    // Takes a port that was just in use and closes it again, which gives an address where nothing
    // answers. Autostart is off so that the client reports this instead of launching a server.
    config.whisper.server_port = [] {
        FakePeer gone;
        const auto p = gone.port();
        gone.stop();
        return p;
    }();
    make_runtime();
    SegmentHistory history;
    segment(history, WhisperRoad::local_whisper);
    segment(history, WhisperRoad::local_whisper);
    const auto last = now();
    const std::string expected =
        fmt::format("whisper-server is not running at http://127.0.0.1:{}", config.whisper.server_port);
    // Two equal entries show that the second segment was tried after the first had failed, and
    // that repeated errors are not merged.
    EXPECT_EQ(last.errors, (std::vector<std::string>{expected, expected}));
}

// ---- the file task, started as a session ----

TEST_F(WhisperTaskTest, FileSessionCaptionsARelativeTestFile) {
    make_runtime();
    write_all(root / "test-audio" / "talk.wav", "RIFF....");
    whisper.on("POST", "/inference", text_reply("Dzień dobry wszystkim"));
    whisper.on("POST", "/inference", text_reply("Good morning everyone"));
    deepl.on("POST", "/v2/translate", deepl_reply("Guten Morgen allerseits"));
    // The relative path must be resolved against the project root, where the file was just
    // written.
    auto started = async.block_on(runtime->start(StartRequest{"whisper_only_file", std::nullopt, "test-audio/talk.wav"}));
    ASSERT_TRUE(started) << started.error().message();

    // The peer also counts the request to its root, so the number is higher than that of the two
    // inference posts.
    ASSERT_TRUE(whisper.wait_for_requests(3));
    ASSERT_TRUE(wait_until_ended());
    const auto seen = published();
    // Caption snapshots repeat the current status, so runs of equal ones are folded before the
    // order is compared.
    std::vector<std::string> statuses;
    for (const auto& s : seen)
        if (statuses.empty() || statuses.back() != s.operator_status) statuses.push_back(s.operator_status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"idle", "starting whisper_only_file", "whisper-only file talk.wav",
                                                  "whisper file complete"}));
    const auto& last = seen.back();
    EXPECT_EQ(last.public_status, "idle");
    EXPECT_EQ(last.translations.at("en-GB").final_text, "Good morning everyone");
    EXPECT_EQ(last.translations.at("de").final_text, "Guten Morgen allerseits");
    EXPECT_TRUE(last.errors.empty());
    // The whole file was sent, then once more for the English pass; no context in file modes.
    const auto inferences = posts(whisper);
    ASSERT_EQ(inferences.size(), 2u);
    // The upload must carry the file's bytes unchanged; the content need not be real audio because
    // the peer does not decode it.
    EXPECT_EQ(multipart_field(inferences[0], "file"), "RIFF....");
    EXPECT_EQ(multipart_field(inferences[1], "translate"), "true");
    EXPECT_FALSE(Json::parse(posts(deepl).at(0).body).contains("context"));
    const auto status = async.block_on(runtime->status());
    EXPECT_FALSE(status.running);
    EXPECT_TRUE(status.task_done);
}

TEST_F(WhisperTaskTest, FileSessionErrorsAndBlankText) {
    make_runtime();
    // Starting succeeds although the file is missing: the error arises in the task and arrives
    // through the captions.
    auto started = async.block_on(runtime->start(StartRequest{"local_whisper_file", std::nullopt, "test-audio/none.wav"}));
    ASSERT_TRUE(started);
    ASSERT_TRUE(wait_until_ended());
    auto last = now();
    EXPECT_EQ(last.errors, std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_EQ(last.operator_status, "error");
    EXPECT_EQ(last.public_status, "running");

    write_all(root / "quiet.wav", "RIFF");
    whisper.on("POST", "/inference", text_reply("   "));
    // An absolute path is used here, and the same runtime takes a second session after the first
    // has ended.
    started = async.block_on(runtime->start(StartRequest{"local_whisper_file", std::nullopt, (root / "quiet.wav").string()}));
    ASSERT_TRUE(started);
    ASSERT_TRUE(whisper.wait_for_requests(2));
    ASSERT_TRUE(wait_until_ended());
    last = now();
    EXPECT_EQ(last.errors.size(), 1u);  // the earlier one stays; a blank text adds none
    // Blank text ends the job before the closing status, so the line naming the file stays and
    // "whisper file complete" never appears.
    EXPECT_EQ(last.operator_status, "local whisper file quiet.wav");
    EXPECT_EQ(last.public_status, "running");
    EXPECT_FALSE(async.block_on(runtime->status()).running);
}

TEST_F(WhisperTaskTest, FileStatusNamesThePathsLastComponent) {
    make_runtime();
    // A trailing slash or "." still leaves a name, while "..", the bare root and a byte that is
    // not UTF-8 fall back to "audio".
    const std::pair<std::string, std::string> cases[] = {
        {"test-audio/", "local whisper file test-audio"},
        {"x/.", "local whisper file x"},
        {"x/..", "local whisper file audio"},
        {"/", "local whisper file audio"},
        {"clips/\xff.wav", "local whisper file audio"},
    };
    for (const auto& [audio_file, status] : cases) {
        SCOPED_TRACE(audio_file);
        // Drains the snapshots of the previous case. Three cases expect the same status, and a
        // leftover one would let the next pass wrongly.
        published();
        ASSERT_TRUE(async.block_on(runtime->start(StartRequest{"local_whisper_file", std::nullopt, audio_file})));
        ASSERT_TRUE(wait_until_ended());
        std::vector<std::string> statuses;
        for (const auto& s : published()) statuses.push_back(s.operator_status);
        // The status is published before the job starts, so it appears even though no recognition
        // is scripted and the job cannot succeed.
        EXPECT_THAT(statuses, ::testing::Contains(status));
    }
}

TEST_F(WhisperTaskTest, StopCancelsARunningFileRecognitionAtOnce) {
    make_runtime();
    write_all(root / "long.wav", "RIFF");
    PeerResponse held;
    // The reply is withheld, so the recognition cannot finish by itself while the stop is
    // measured.
    held.hold = true;
    whisper.on("POST", "/inference", held);
    ASSERT_TRUE(async.block_on(runtime->start(StartRequest{"local_whisper_file", std::nullopt, "long.wav"})));
    // Waits for the inference post, the second request after the one to the root, so that the stop
    // hits a recognition already under way.
    ASSERT_TRUE(whisper.wait_for_requests(2));
    const auto before = std::chrono::steady_clock::now();
    async.block_on(runtime->stop());
    // The limit lies just under the session's forced abort, so passing it shows that the task
    // reacted to the stop signal itself.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1900ms);  // not the 2 s abort
    const auto last = now();
    EXPECT_EQ(last.operator_status, "stopped");
    // A cancelled recognition is not an error and must not be listed as one.
    EXPECT_TRUE(last.errors.empty());
    whisper.release_held();
}

// ---- the microphone task ----

TEST_F(WhisperTaskTest, MicrophoneThatCannotOpenEndsWithItsError) {
    make_runtime();
    // A backend without devices, so that even an explicit device id finds nothing to open.
    AudioBackendFactory backend = [] {
        auto fake = std::make_shared<testing::FakeAudioBackend>();
        return Result<std::shared_ptr<AudioBackend>>(fake);
    };
    auto [stop_tx, stop_rx] = oneshot();
    // The stop signal is never sent: the call must return by itself once the capture cannot be
    // opened.
    async.block_on(run_whisper_microphone(runtime, std::string("7"), WhisperRoad::local_whisper, stop_rx, backend));
    const auto last = now();
    ASSERT_EQ(last.errors.size(), 1u);
    EXPECT_EQ(last.errors[0], "no audio input devices found");
    EXPECT_EQ(last.operator_status, "error");
}

// Recognition slower than speech: while a segment's recognition is held, the capture's
// queue fills and drops what comes next. The operator is told once per session; the
// program's log gets the dropped seconds each time.
TEST_F(WhisperTaskTest, DroppedSpeechIsAnnouncedOncePerSession) {
    config.audio.preferred_device_name_contains.clear();
    config.whisper.max_segment_seconds = 0.2f;  // two chunks of speech close a segment
    config.deepl.target_languages = {"de"};
    make_runtime();
    // One held reply per round keeps the task inside its recognition until the test releases it.
    for (const char* text : {"raz", "dwa"}) {
        PeerResponse held = text_reply(text);
        held.hold = true;
        whisper.on("POST", "/inference", held);
    }
    deepl.on("POST", "/v2/translate", deepl_reply("eins"));
    deepl.on("POST", "/v2/translate", deepl_reply("zwei"));
    auto fake = std::make_shared<testing::FakeAudioBackend>();
    // Mono at 16000 Hz, which makes a chunk of 1600 samples a tenth of a second.
    fake->devices.push_back(testing::fake_device("Mic", {SupportedInputRange{1, 16000, 16000, SampleFormat::F32}}));
    const AudioBackendFactory backend = [fake] { return Result<std::shared_ptr<AudioBackend>>(fake); };
    // Must listen on the same log target that DroppedSpeechReport writes to.
    testkit::LogCapture log{log_targets::server};

    auto [stop_tx, stop_rx] = oneshot();
    TaskHandle task =
        async.spawn(run_whisper_microphone(runtime, std::nullopt, WhisperRoad::local_whisper, std::move(stop_rx), backend));
    ASSERT_TRUE(fake->wait_until_playing());
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // 3200 samples are 0.2 seconds, just enough to reach the segment limit set above.
        const std::vector<float> speech(2 * 1600, 0.5f);
        ASSERT_TRUE(fake->deliver(std::span<const float>(speech)));
        // The post proves that the task is now waiting for the recognition and reads no chunks.
        // Quiet delivered earlier could be read at once and would not fill the queue.
        ASSERT_TRUE(wait_until([&] { return posts(whisper).size() == round; }));
        // 70 chunks of quiet while the task waits for the recognition: 64 fit, 6 are dropped.
        // The last chunk that fits is a little louder, so that its level shows when the
        // task has read the queue empty: a level below the speech's, for the snapshots of
        // the segment's results still carry the speech's level, and the next speech must
        // not find the queue still full.
        std::vector<float> quiet(70 * 1600, 0.0f);
        // Index 63 is the 64th chunk, the last one that fits.
        std::fill(quiet.begin() + 63 * 1600, quiet.begin() + 64 * 1600, 0.01f);
        ASSERT_TRUE(fake->deliver(std::span<const float>(quiet)));
        (void)published();
        whisper.release_held();
        // Snapshots from before the release were drained above. Silence gives 0 and the speech
        // 0.5, so a level between them can only come from the marked chunk.
        ASSERT_TRUE(wait_until([&] {
            for (const auto& s : published())
                if (s.mic_level > 0.0f && s.mic_level < 0.5f) return true;
            return false;
        }));
    }
    // Ends the loop by the stop signal; the join then makes sure that the task has written all its
    // captions and log lines.
    stop_tx.send();
    async.block_on(task.join());

    const std::string told = "audio input is arriving faster than it is transcribed: some speech was dropped";
    const auto errors = now().errors;
    // Both rounds lose audio, yet the operator's list holds the message once.
    EXPECT_EQ(errors, std::vector<std::string>{told});
    // Six lost chunks of 1600 samples are 9600 samples, or 0.6 seconds at 16000 Hz. The second
    // round loses as much again, which makes 1.2 for the session.
    EXPECT_EQ(log.count("warning audio input dropped while transcribing seconds=0.6 session_seconds=0.6"), 1u);
    EXPECT_EQ(log.count("warning audio input dropped while transcribing seconds=0.6 session_seconds=1.2"), 1u);
    EXPECT_EQ(now().translations.at("de").final_segments.size(), 2u);  // both segments still captioned
}

}  // namespace
}  // namespace halyard

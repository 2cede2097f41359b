/*
 * Checks the session runtime from its plain helpers up to whole sessions. The first tests call
 * validation, text cleaning, the audio file search and the status record's JSON writing directly.
 * The fixture then builds a runtime over a fresh temporary folder and drives it from the test
 * thread, blocking on each start, stop and status call while tasks run on the asynchronous
 * workers. Sessions are observed through the snapshot broadcast, the status record and the log
 * files left on disk.
 */
#include "runtime/runtime.hpp"

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/status_freshness.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::fresh_temp_dir;

TEST(StartValidation, ModesAndAudioFile) {
    struct Case {
        std::string mode;
        std::optional<std::string> audio_file;
        std::optional<std::string> error;
    };
    // Modes are matched exactly: another case or a leading space makes them unknown, and the
    // message repeats the name as it was given. A blank file name is refused like an absent one,
    // while a padded real name passes.
    const Case cases[] = {
        {"demo", std::nullopt, std::nullopt},
        {"Demo", std::nullopt, "Unknown mode: Demo"},
        {" demo", std::nullopt, "Unknown mode:  demo"},
        {"audio_monitor_mic", std::nullopt, std::nullopt},
        {"whisper_only_file", std::nullopt, "audio_file is required for whisper_only_file"},
        {"local_whisper_file", std::string("   "), "audio_file is required for local_whisper_file"},
        {"local_whisper_file", std::string(" talk.wav "), std::nullopt},
        {"", std::nullopt, "Unknown mode: "},
    };
    for (const auto& c : cases) {
        auto r = validate_start_request(c.mode, c.audio_file);
        if (c.error) {
            // An assertion and not an expectation, because the next line reads the error, which
            // exists only on failure.
            ASSERT_FALSE(r) << c.mode;
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            EXPECT_TRUE(r) << c.mode;
        }
    }
}

TEST(RuntimeHelpers, EventSlugAndAssignTrimmed) {
    // The three characters of " / " become three dashes and the accented letter becomes one. Runs
    // inside the slug are not merged; only the outer blanks go.
    EXPECT_EQ(normalize_event_slug("  Conf 2024 / Día 1 "), "Conf-2024---D-a-1");
    EXPECT_EQ(normalize_event_slug("--stage--"), "stage");
    // Nothing usable is left, so the result is empty and not a row of dashes.
    EXPECT_EQ(normalize_event_slug("***"), "");
    std::string s = "keep";
    // The same string goes through all three cases: an absent value keeps it, blanks empty it, and
    // padded text is stored without its padding.
    assign_trimmed(s, std::nullopt);
    EXPECT_EQ(s, "keep");
    assign_trimmed(s, std::string("   "));
    EXPECT_EQ(s, "");
    assign_trimmed(s, std::string("  abc "));
    EXPECT_EQ(s, "abc");
}

TEST(RuntimeHelpers, TestAudioFiles) {
    const fs::path root = fresh_temp_dir("halyard-rt-audio");
    // The audio folder does not exist yet, which gives an empty list and no error.
    EXPECT_TRUE(find_test_audio_files(root).empty());
    // A folder whose name ends like an audio file must not be listed.
    fs::create_directories(root / "test-audio" / "x.wav");
    fs::create_directories(root / "test-audio" / "sub");
    // The extension's case does not matter, so B.WAV and c.Flac count. A bare ".wav" is a file
    // name without an extension, and the file in the subfolder is left out because the search does
    // not descend.
    for (const char* name : {"B.WAV", "a.mp3", "notes.txt", ".wav", "c.Flac", "sub/inner.wav", "noext"})
        std::ofstream(root / "test-audio" / name) << "x";
    // Links are followed: one to a file counts, one to a folder or to nothing does not.
    fs::create_symlink(root / "test-audio" / "a.mp3", root / "test-audio" / "link.ogg");
    fs::create_directory_symlink(root / "test-audio" / "sub", root / "test-audio" / "folder.wav");
    fs::create_symlink(root / "test-audio" / "gone.wav", root / "test-audio" / "dangling.aac");
    // The expected order is by character code, which puts the capital B before the small a. The
    // paths start at the audio folder's name, not at the root.
    EXPECT_EQ(find_test_audio_files(root), (std::vector<std::string>{"test-audio/B.WAV", "test-audio/a.mp3",
                                                                     "test-audio/c.Flac", "test-audio/link.ogg"}));
    fs::remove_all(root);
}

// The glossary and translation-log members of an empty status record.
constexpr std::string_view empty_glossary_text =
    R"({"active_glossary_id":"","local_path":"","entry_count":0,"entries":[],"tsv":"","source_lang":"",)"
    R"("target_lang":"","name":""})";
constexpr std::string_view empty_log_text =
    R"({"enabled":false,"directory":"","effective_directory":"","debug_text_events":false,"active":false,)"
    R"("current_path":null,"last_path":null})";

TEST(StatusResponse, JsonFormHasTheTenKeysInOrder) {
    StatusResponse st;
    st.running = true;
    st.task_done = false;
    // The configuration is handed over as finished JSON text and must turn up in the record
    // unchanged, not quoted as a string.
    st.config = std::make_shared<const std::string>(R"({"a":1})");
    st.whisper_model_path = "/m.bin";
    st.whisper_server_url = "http://127.0.0.1:8091";
    st.test_audio_files = {"test-audio/a.wav"};
    const std::string text = st.to_json_text();
    const std::string snapshot = CaptionSnapshot{}.to_json_text();
    // Compared as text, so the order of the keys is checked along with their values. The glossary
    // was never set and still has to appear, in its empty form.
    EXPECT_EQ(text, "{\"running\":true,\"task_done\":false,\"snapshot\":" + snapshot +
                        ",\"config\":{\"a\":1},\"whisper_available\":false,\"whisper_model_path\":\"/m.bin\","
                        "\"whisper_server_url\":\"http://127.0.0.1:8091\",\"glossary\":" +
                        std::string(empty_glossary_text) +
                        ",\"test_audio_files\":[\"test-audio/a.wav\"],\"translation_log\":" +
                        std::string(empty_log_text) + "}");
}

// The glossary and translation-log members are written directly, filled or empty, with
// every text escaped and invalid UTF-8 replaced.
TEST(StatusResponse, GlossaryAndTranslationLogMembersWrittenDirectly) {
    // The values need different kinds of escaping: quotes, a backslash, tabs, line ends and a
    // control character. Letters outside ASCII are expected to pass through as they are.
    GlossaryInfo filled{"gid", "/p/\"g\".tsv", 2, {{"a\tb", "c\\d"}, {"zażółć", "\x01"}},
                        "# x\n a\tb\n", "pl", "en", "N\u00e4me"};
    const std::string filled_text =
        R"({"active_glossary_id":"gid","local_path":"/p/\"g\".tsv","entry_count":2,"entries":[{"source":"a\tb",)"
        R"("target":"c\\d"},{"source":"zażółć","target":"\u0001"}],"tsv":"# x\n a\tb\n","source_lang":"pl",)"
        R"("target_lang":"en","name":"Näme"})";
    TranslationLogStatus log{true, "C:\\logs", "/tmp/ünï", true, true, "/tmp/a \"b\".json", std::nullopt};
    TranslationLogStatus other = log;
    other.enabled = other.active = other.debug_text_events = false;
    other.current_path = std::nullopt;
    // A lone 0xFF byte is never valid UTF-8, so the expected text has the replacement character,
    // bytes EF BF BD, in its place. The space after it also ends the hex escape, which would
    // otherwise take in the "b".
    other.last_path = "\xFF bad";
    const std::pair<GlossaryInfo, std::string_view> glossaries[] = {{GlossaryInfo{}, empty_glossary_text},
                                                                    {filled, filled_text}};
    for (const auto& [g, expected] : glossaries) {
        // The text starts as "x" to show that the writer appends to what is there and does not
        // overwrite it.
        std::string out = "x";
        g.write_json(out);
        EXPECT_EQ(out, "x" + std::string(expected));
    }
    const std::pair<TranslationLogStatus, std::string_view> logs[] = {
        {TranslationLogStatus{}, empty_log_text},
        {log, R"({"enabled":true,"directory":"C:\\logs","effective_directory":"/tmp/ünï","debug_text_events":true,)"
              R"("active":true,"current_path":"/tmp/a \"b\".json","last_path":null})"},
        {other, "{\"enabled\":false,\"directory\":\"C:\\\\logs\",\"effective_directory\":\"/tmp/ünï\","
                "\"debug_text_events\":false,\"active\":false,\"current_path\":null,"
                "\"last_path\":\"\xEF\xBF\xBD bad\"}"},
    };
    for (const auto& [t, expected] : logs) {
        std::string out = "x";
        t.write_json(out);
        EXPECT_EQ(out, "x" + std::string(expected));
    }
    StatusResponse st;
    st.glossary = std::make_shared<const ShownGlossary>(filled);
    st.translation_log = log;
    st.test_audio_files = {"test-audio/ä \"1\".wav", "test-audio/b.mp3"};
    // Parsing the whole record shows that the directly written members join up into valid JSON.
    const Json parsed = Json::parse(st.to_json_text());
    EXPECT_EQ(parsed["glossary"], Json::parse(filled_text));
    EXPECT_EQ(parsed["test_audio_files"], Json(st.test_audio_files));
    // A record without configuration text writes null for it.
    EXPECT_EQ(parsed["config"], nullptr);
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fresh_temp_dir("halyard-rt");
        logs_ = root_ / "logs";
        AppConfig config;
        config.logs.directory = logs_.string();
        // Built from a configuration in memory, so no settings file is needed in the temporary
        // folder.
        runtime_ = SessionRuntime::with_config(root_, config, async_.executor());
    }
    void TearDown() override {
        // The stop comes first because it ends the task and writes the open log. The runtime is
        // then let go, and only after that is the folder removed.
        async_.block_on(runtime_->stop());
        runtime_.reset();
        fs::remove_all(root_);
    }

    // Receives snapshots until one satisfies `pred`, within `timeout`.
    std::optional<CaptionSnapshot> receive_until(BroadcastReceiver<SnapshotPtr>& rx,
                                                 const std::function<bool(const CaptionSnapshot&)>& pred,
                                                 std::chrono::milliseconds timeout = 5000ms) {
        // The coroutine refers to this function's locals, which is sound because block_on returns
        // only once it has finished.
        return async_.block_on([&]() -> boost::asio::awaitable<std::optional<CaptionSnapshot>> {
            // One deadline covers the whole wait, so a stream of snapshots that do not match
            // cannot stretch it.
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto left = deadline - std::chrono::steady_clock::now();
                // Index 0 means that the receiver is ready; the other index means that the
                // remaining time ran out first.
                const auto which = co_await first_ready(rx.ready(), sleep_for(left));
                if (which != 0) break;
                auto r = rx.try_recv();
                // Readiness does not promise a snapshot, so anything else read from the channel is
                // skipped and the wait goes on.
                if (!r || !r->is_item()) continue;
                const CaptionSnapshot& s = r->value()->snapshot();
                // Returns a copy, as the reference points into the received item, which goes away
                // with this loop round.
                if (pred(s)) co_return s;
            }
            co_return std::nullopt;
        }());
    }

    // Declared before the runtime and so destroyed after it; the runtime keeps using its executor
    // for as long as it lives.
    AsyncRuntime async_{2};
    fs::path root_;
    fs::path logs_;
    std::shared_ptr<SessionRuntime> runtime_;
};

TEST_F(RuntimeTest, DemoPublishesTheScriptInOrderAndStopWritesTheLog) {
    // Subscribed before the start, so that the first snapshots of the session are not missed.
    auto rx = runtime_->subscribe_updates();
    auto started = async_.block_on(runtime_->start(StartRequest{"demo"}));
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(started->running);

    // Each wait uses up the snapshots it passes over, so the waits that follow also prove the
    // order in which the states were published.
    ASSERT_TRUE(receive_until(rx, [](const CaptionSnapshot& s) { return s.operator_status == "starting demo"; }));
    auto running = receive_until(rx, [](const CaptionSnapshot& s) { return s.operator_status == "demo running"; });
    ASSERT_TRUE(running);
    EXPECT_EQ(running->public_status, "running");
    auto tentative = receive_until(rx, [](const CaptionSnapshot& s) { return !s.tentative_source_pl.empty(); });
    ASSERT_TRUE(tentative);
    EXPECT_EQ(tentative->tentative_source_pl, "Dzien dobry, zaczy");
    EXPECT_EQ(tentative->tentative_target_en, "Good morning, we are st");
    auto final_pair = receive_until(rx, [](const CaptionSnapshot& s) { return !s.final_source_pl.empty(); });
    ASSERT_TRUE(final_pair);
    EXPECT_EQ(final_pair->final_source_pl, "Dzien dobry, zaczynamy test napisow.");
    EXPECT_EQ(final_pair->final_target_en, "Good morning, we are starting the caption test.");

    const auto t0 = std::chrono::steady_clock::now();
    async_.block_on(runtime_->stop());
    // The runtime aborts a task that has not ended after two seconds. Finishing sooner shows that
    // the demo ended on its stop signal.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    auto st = async_.block_on(runtime_->status());
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.snapshot->snapshot().operator_status, "stopped");
    EXPECT_EQ(st.snapshot->snapshot().mode, "idle");
    // Set only after a write has succeeded, so the file can be opened right away.
    ASSERT_TRUE(st.translation_log.last_path);

    std::ifstream in(*st.translation_log.last_path);
    const Json log = Json::parse(in);
    EXPECT_EQ(log["session"]["mode"], "demo");
    EXPECT_EQ(log["final_result"]["source_text"], "Dzien dobry, zaczynamy test napisow.");
    EXPECT_FALSE(log["session"]["stopped_at_unix"].is_null());
}

// The record reuses its glossary only while the file reads the same under the same
// settings: a change of the file shows once the reads' freshness has passed, a change of
// the settings at the next request.
TEST_F(RuntimeTest, StatusShowsTheGlossaryAsTheFileAndSettingsStand) {
    const fs::path file = root_ / "config" / "glossary.tsv";
    fs::create_directories(file.parent_path());
    const auto glossary = [&] { return async_.block_on(runtime_->status()).glossary->info; };
    const auto write = [&](const std::string& text) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the wait begins.
        std::ofstream(file, std::ios::trunc) << text;
        // Without the wait, the next status request could still answer from an earlier read of the
        // file.
        testing::wait_out_status_freshness();
    };

    EXPECT_EQ(glossary().entry_count, 0u) << "no file yet";
    write("a\tb\n");
    EXPECT_EQ(glossary().entries, (std::vector<GlossaryEntry>{{"a", "b"}}));
    write("a\tc\n");  // same size, other text
    EXPECT_EQ(glossary().entries, (std::vector<GlossaryEntry>{{"a", "c"}}));
    write("a\tc\n\xFF\n");  // not UTF-8: shown without entries
    // One bad line makes the whole text unusable, the good line before it included.
    EXPECT_EQ(glossary().tsv, "");
    write("a\tc\n");
    // No wait follows this change: new settings must show at once, together with the entries from
    // the unchanged file.
    async_.block_on(runtime_->update_config([](AppConfig& c) { c.glossary.name = "Renamed"; }));
    const GlossaryInfo renamed = glossary();
    EXPECT_EQ(renamed.name, "Renamed");
    EXPECT_EQ(renamed.entries, (std::vector<GlossaryEntry>{{"a", "c"}}));
    fs::remove(file);
    testing::wait_out_status_freshness();
    EXPECT_EQ(glossary().entry_count, 0u);
    // With nothing changed in between, two records must be the same down to the last character.
    EXPECT_EQ(async_.block_on(runtime_->status()).to_json_text(), async_.block_on(runtime_->status()).to_json_text());
}

TEST_F(RuntimeTest, StartRefusesBadModes) {
    auto bad = async_.block_on(runtime_->start(StartRequest{"Demo"}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Unknown mode: Demo");
    auto missing = async_.block_on(runtime_->start(StartRequest{"whisper_only_file"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "audio_file is required for whisper_only_file");
    // A refused request is turned down before any task is launched, so nothing runs afterwards.
    EXPECT_FALSE(async_.block_on(runtime_->status()).running);
}

TEST_F(RuntimeTest, ConcurrentStartsAndStopsNeverLeaveATaskBehindStopped) {
    // The order of the two calls is left to the scheduler, so several rounds give different
    // interleavings a chance to occur.
    for (int round = 0; round < 10; ++round) {
        // The runtime is passed as a parameter and not captured: the lambda is a temporary that is
        // gone after this statement, while parameters live in the coroutine's own frame.
        auto a = async_.spawn([](std::shared_ptr<SessionRuntime> rt) -> boost::asio::awaitable<void> {
            StartRequest request{"demo"};
            (void)co_await rt->start(std::move(request));
        }(runtime_));
        auto b = async_.spawn([](std::shared_ptr<SessionRuntime> rt) -> boost::asio::awaitable<void> {
            co_await rt->stop();
        }(runtime_));
        // Both operations must have finished before the state is judged, or the record could show
        // one of them halfway.
        async_.block_on(a.join());
        async_.block_on(b.join());
        auto st = async_.block_on(runtime_->status());
        // Either order is allowed. If the stop came last, no task may remain; if the start came
        // last, its session must be running.
        if (st.snapshot->snapshot().operator_status == "stopped") {
            EXPECT_FALSE(st.running) << "round " << round;
        } else {
            EXPECT_TRUE(st.running) << "round " << round;
        }
    }
}

TEST_F(RuntimeTest, StartWhileRunningWritesTheOldLogAndClears) {
    ASSERT_TRUE(async_.block_on(runtime_->start(StartRequest{"demo"})));
    // Subscribed after the first start has returned, so its "starting demo" is already past and
    // the one awaited below must come from the second start.
    auto rx = runtime_->subscribe_updates();
    // Waits until the first session has shown some text; otherwise the check for cleared captions
    // would prove nothing.
    ASSERT_TRUE(receive_until(rx, [](const CaptionSnapshot& s) { return !s.tentative_source_pl.empty(); }));
    ASSERT_TRUE(async_.block_on(runtime_->start(StartRequest{"demo"})));
    auto cleared = receive_until(rx, [](const CaptionSnapshot& s) { return s.operator_status == "starting demo"; });
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->tentative_source_pl.empty());
    auto st = async_.block_on(runtime_->status());
    // The record describes two sessions here: the log now open is the second one's, while the last
    // path names the file written for the first.
    EXPECT_TRUE(st.translation_log.active);
    ASSERT_TRUE(st.translation_log.last_path);
    EXPECT_TRUE(fs::exists(*st.translation_log.last_path));
}

// The folder goes away under a running session: the session that ends (by a stop or by
// the next start) cannot be written, and the operator is told which file and why; the
// status record names no file that was not written.
TEST_F(RuntimeTest, ALogThatCannotBeWrittenIsReportedOnTheErrorList) {
    enum class EndedBy { stop, next_start };
    // A plain file at the folder's path makes opening anything below it fail as "not a directory",
    // a different reason from that of a folder that is simply gone.
    const auto replace_by_file = [](const fs::path& folder) {
        fs::remove_all(folder);
        testing::write_all(folder, "not a folder");
    };
    const auto remove = [](const fs::path& folder) { fs::remove_all(folder); };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> break_folder;
        std::string reason;
        EndedBy ended_by;
    };
    const Case cases[] = {
        {"replaced by a file, then stop", replace_by_file, "Not a directory (os error 20)", EndedBy::stop},
        {"removed, then stop", remove, "No such file or directory (os error 2)", EndedBy::stop},
        {"replaced by a file, then start", replace_by_file, "Not a directory (os error 20)", EndedBy::next_start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left behind. Starting a session creates the log folder
        // again.
        fs::remove_all(logs_);
        auto started = async_.block_on(runtime_->start(StartRequest{"demo"}));
        ASSERT_TRUE(started) << started.error().message();
        ASSERT_TRUE(started->translation_log.current_path);
        // Remembered before the folder is broken, because the record no longer names the path once
        // the write has failed.
        const std::string announced = *started->translation_log.current_path;
        const auto written_before = started->translation_log.last_path;
        // Errors stay on the list across the cases, so the checks compare with this count and not
        // with zero.
        const std::size_t errors_before = started->snapshot->snapshot().errors.size();
        c.break_folder(logs_);

        if (c.ended_by == EndedBy::next_start) {
            auto again = async_.block_on(runtime_->start(StartRequest{"demo"}));
            ASSERT_FALSE(again);
            // The caller of the failed start gets the outer error, while the error list checked
            // below has the root cause as well.
            EXPECT_EQ(again.error().message(), "writing translation log " + announced);
        } else {
            async_.block_on(runtime_->stop());
        }
        const auto st = async_.block_on(runtime_->status());
        const auto& errors = st.snapshot->snapshot().errors;
        ASSERT_EQ(errors.size(), errors_before + 1);
        EXPECT_EQ(errors.back(), "translation log could not be written to " + announced + ": " + c.reason);
        // The report is published after "stopped" and replaces it, so the failure is what the
        // operator sees.
        EXPECT_EQ(st.snapshot->snapshot().operator_status, "error");
        EXPECT_FALSE(st.translation_log.active);
        EXPECT_FALSE(st.translation_log.current_path);
        // Still the path from before this session, or none if there was none: a failed write must
        // not change it.
        EXPECT_EQ(st.translation_log.last_path, written_before);
        EXPECT_FALSE(fs::exists(announced));

        // A session in a sound folder is written again, and adds no error.
        fs::remove_all(logs_);
        ASSERT_TRUE(async_.block_on(runtime_->start(StartRequest{"demo"})));
        async_.block_on(runtime_->stop());
        const auto after = async_.block_on(runtime_->status());
        // The count has not moved since the failure, so the good session added no error and the
        // earlier one is still listed.
        EXPECT_EQ(after.snapshot->snapshot().errors.size(), errors_before + 1);
        ASSERT_TRUE(after.translation_log.last_path);
        EXPECT_TRUE(fs::exists(*after.translation_log.last_path));
    }
}

}  // namespace
}  // namespace halyard

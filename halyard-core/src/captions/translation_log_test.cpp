/*
 * Runs the translation log against real files. The folder tests set HOME and USERPROFILE and
 * compare the resolved paths. The session tests start a log in a fresh temporary folder, feed it
 * records, finish it and parse the file that results, covering names, key order, repeats and
 * number format. Disk flushes are observed, and made to fail, through testing::DiskFlushes, which
 * shows when a log counts as written.
 */
#include "captions/translation_log.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/disk_flushes.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

using testing::fresh_temp_dir;
using testing::SavedEnv;

// Reads the raw bytes, so checks on line breaks and the last character see exactly what was
// written. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a snapshot with one English translation whose final and display texts are equal. `level`
// sets only the microphone level, so two calls that differ in nothing else must count as the same
// text event.
CaptionSnapshot snapshot_with(const std::string& source, const std::string& target, float level = 0.0f) {
    CaptionSnapshot s;
    s.mode = "demo";
    s.public_status = "running";
    s.operator_status = "ok";
    s.final_source_pl = source;
    s.source_language = "pl";
    s.target_language = "en";
    s.mic_level = level;
    CaptionLine line;
    line.language = "en";
    line.final_text = target;
    line.display_text = target;
    s.translations["en"] = line;
    return s;
}

TEST(LogsDirectory, Resolution) {
    SavedEnv env({"HOME", "USERPROFILE"});
    // The two variables differ on purpose: "~" has to follow HOME, while a blank setting has to
    // follow USERPROFILE.
    env.set("HOME", "/home/h");
    env.set("USERPROFILE", "/users/u");
    EXPECT_EQ(effective_logs_directory("  ~/captions "), fs::path("/home/h/captions"));
    EXPECT_EQ(effective_logs_directory("~"), fs::path("/home/h"));
    // A backslash is no separator here, so the tilde is not expanded; the same goes for a tilde
    // with a user name after it.
    EXPECT_EQ(effective_logs_directory("~\\captions"), fs::path("~\\captions"));
    EXPECT_EQ(effective_logs_directory("~bob/x"), fs::path("~bob/x"));
    EXPECT_EQ(effective_logs_directory("  "), fs::path("/users/u/Documents/Lumora Logs"));
    EXPECT_EQ(effective_logs_directory("rel/dir"), fs::path("rel/dir"));
    // Status records show the same folders as text, a profile with a closing separator too.
    for (const char* configured : {"  ~/captions ", "~", "  ", "rel/dir", "/abs//x/"})
        EXPECT_EQ(effective_logs_directory_text(configured), effective_logs_directory(configured).native())
            << configured;
    // The closing slash must not be doubled in the joined text.
    env.set("USERPROFILE", "/users/u/");
    EXPECT_EQ(effective_logs_directory_text(""), "/users/u/Documents/Lumora Logs");
    env.unset("HOME");
    // Without HOME the tilde stays as typed; it does not fall back to USERPROFILE, which is still
    // set.
    EXPECT_EQ(effective_logs_directory("~"), fs::path("~"));
    EXPECT_EQ(effective_logs_directory("~/x"), fs::path("~/x"));
}

// The default folder sits in the user's profile: USERPROFILE, else HOME, else the
// working folder; an empty variable counts as unset.
TEST(LogsDirectory, DefaultFolderFollowsTheProfile) {
    struct Case {
        const char* userprofile;  // null: unset
        const char* home;
        fs::path expected_base;  // empty: the working folder
    };
    const Case cases[] = {
        {"/users/u", "/home/h", "/users/u"},
        {nullptr, "/home/h", "/home/h"},
        {"", "/home/h", "/home/h"},
        {"/users/u", nullptr, "/users/u"},
        {nullptr, nullptr, {}},
        {"", "", {}},
    };
    SavedEnv env({"HOME", "USERPROFILE"});
    // Null and "" are set up differently, as an unset and as an empty variable, but the expected
    // folders are the same for both.
    for (const Case& c : cases) {
        if (c.userprofile) env.set("USERPROFILE", c.userprofile);
        else env.unset("USERPROFILE");
        if (c.home) env.set("HOME", c.home);
        else env.unset("HOME");
        const fs::path base = c.expected_base.empty() ? fs::current_path() : c.expected_base;
        // Compared as native text because path equality goes by components and would accept a
        // doubled separator.
        EXPECT_EQ(default_logs_directory().native(), (base / "Documents" / "Lumora Logs").native())
            << (c.userprofile ? c.userprofile : "(unset)") << " / " << (c.home ? c.home : "(unset)");
        EXPECT_EQ(effective_logs_directory(""), base / "Documents" / "Lumora Logs");
        EXPECT_EQ(effective_logs_directory_text(" "), (base / "Documents" / "Lumora Logs").native());
    }
}

// GoogleTest makes a new fixture object for each test, so each starts with a log that has no
// session and no last path, and with default settings apart from the folder.
class TranslationLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fresh_temp_dir("halyard-tlog");
        config_.logs.directory = dir_.string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    AppConfig config_;
    TranslationLog log_;
};

TEST_F(TranslationLogTest, EmptySessionWritesEmptyListsAndNoTextEvents) {
    auto path = log_.start_session(config_, "demo");
    // The first check rules out an error, the second an empty result, which is what disabled logs
    // give.
    ASSERT_TRUE(path && *path);
    EXPECT_TRUE(log_.status(config_.logs).active);
    auto written = log_.finish_session(nullptr);
    ASSERT_TRUE(written && *written);
    // Nothing took the name in between, so the path announced at the start is the one written.
    EXPECT_EQ(**written, **path);
    const std::string text = read_file(**written);
    const Json j = Json::parse(text);
    EXPECT_EQ(j["schema_version"], 1);
    // Debug events are off by default, and then the key is missing rather than an empty list.
    EXPECT_FALSE(j.contains("text_events"));
    EXPECT_EQ(j["displayed_captions"], Json::array());
    EXPECT_EQ(j["llm_condensations"], Json::array());
    EXPECT_FALSE(j["session"]["stopped_at_unix"].is_null());
    EXPECT_EQ(j["session"]["target_languages"], Json::array({"en-US"}));
    // Pretty form: two-space indent, empty lists on one line, no final newline.
    EXPECT_NE(text.find("\n  \"displayed_captions\": [],\n"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    // The session's line and timing limits of the captions, in this order.
    EXPECT_NE(text.find("\n    \"caption_settings\": {\n      \"max_lines\": 2,\n      \"max_chars_per_line\": 48,\n"
                        "      \"min_words_per_caption\": 3,\n      \"max_words_per_caption\": 12,\n"
                        "      \"per_word_display_ms\": 400,\n      \"min_final_display_ms\": 1500,\n"
                        "      \"max_final_display_ms\": 6000,\n      \"clear_after_silence_ms\": 9000\n    },\n"),
              std::string::npos)
        << text;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Compares keys in file order; a reordering of the assignments in to_json would show up here.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "session", "final_result", "displayed_captions",
                                              "llm_condensations"}));
    EXPECT_FALSE(log_.status(config_.logs).active);
    EXPECT_EQ(log_.status(config_.logs).last_path, (*written)->string());
}

TEST_F(TranslationLogTest, SameSecondSessionsGetSuffixesAndNothingIsOverwritten) {
    auto first = log_.start_session(config_, "demo");
    auto second = log_.start_session(config_, "demo");  // writes the first one
    ASSERT_TRUE(first && *first && second && *second);
    // The second start alone has put the first log on disk; no finish was called for it.
    EXPECT_TRUE(fs::exists(**first));
    auto written = log_.finish_session(nullptr);
    ASSERT_TRUE(written && *written);
    EXPECT_NE(**written, **first);
    const std::string a = (*first)->filename().string();
    const std::string b = (*written)->filename().string();
    // The part before "-demo" holds the second. The clock may tick between the two starts, and
    // then neither name needs a suffix, so the suffix is checked only when the seconds agree.
    const bool same_second = a.substr(0, a.find("-demo")) == b.substr(0, b.find("-demo"));
    if (same_second) {
        // Five characters are ".json": "lumora-1700000000-demo.json" becomes
        // "lumora-1700000000-demo-1.json".
        EXPECT_EQ(b, a.substr(0, a.size() - 5) + "-1.json");
    }
}

TEST_F(TranslationLogTest, AFileThatAppearedMeanwhileIsNotReplaced) {
    auto path = log_.start_session(config_, "demo");
    ASSERT_TRUE(path && *path);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the session is finished. It takes the name that the start chose but did not reserve.
    std::ofstream(**path) << "precious";
    auto written = log_.finish_session(nullptr);
    ASSERT_TRUE(written && *written);
    EXPECT_NE(**written, **path);
    EXPECT_EQ(read_file(**path), "precious");
    const Json j = Json::parse(read_file(**written));
    // The document has to name the file it really went to, not the one chosen at the start.
    EXPECT_EQ(j["session"]["log_path"], (*written)->string());
}

// A power cut right after "written" must not leave the log short or nameless: the file
// is on the disk whole, and then its folder, before the path comes back.
TEST_F(TranslationLogTest, AWrittenLogIsFlushedToDiskWholeAndThenItsFolder) {
    auto path = log_.start_session(config_, "demo");
    ASSERT_TRUE(path && *path);
    // Set up after the start, so that just the flushes of the finish are compared.
    testing::DiskFlushes flushes;
    auto written = log_.finish_session(nullptr);
    ASSERT_TRUE(written && *written) << written.error().full();
    const fs::path file = fs::canonical(**written);
    // The order matters as well as the set: first the file at its full size, then the folder,
    // which has no size. A flush made before all bytes had been handed over would report a smaller
    // size.
    EXPECT_EQ(flushes.seen(), (std::vector<testing::DiskFlush>{{file, fs::file_size(file)},
                                                                {file.parent_path(), std::nullopt}}));
}

// A log that did not reach the disk does not count as written, and the operator is told
// why. A file not flushed whole is removed; one whose folder alone failed is whole and
// stays.
TEST_F(TranslationLogTest, ALogNotFlushedToDiskIsNotWritten) {
    struct Case {
        const char* failing;
        bool file_stays;
        std::string reason;
    };
    const Case cases[] = {
        {"file", false, "Input/output error (os error 5)"},
        {"folder", true, "its folder could not be flushed to disk: Input/output error (os error 5)"},
    };
    // Both rounds use the same log, so the second start also shows that a failed finish leaves no
    // session behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        auto path = log_.start_session(config_, "demo");
        ASSERT_TRUE(path && *path);
        testing::DiskFlushes flushes;
        // The file does not exist yet, which rules out fs::canonical; the weak form accepts a
        // missing last part.
        const fs::path file = fs::weakly_canonical(**path);
        flushes.fail(std::string_view(c.failing) == "file" ? file : file.parent_path(), EIO);
        auto written = log_.finish_session(nullptr);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "writing translation log " + (*path)->string());
        // The root cause is the plain system error for the file. For the folder it includes the
        // explanation, because write puts both into a single message.
        EXPECT_EQ(written.error().root_cause(), c.reason);
        // Holds in both rounds: even the log that stays on disk is not noted as the last path.
        EXPECT_EQ(log_.last_path(), std::nullopt);
        EXPECT_EQ(fs::exists(**path), c.file_stays);
        if (c.file_stays) {
            // Parsing shows that the file left behind is whole, not cut short.
            EXPECT_EQ(Json::parse(read_file(**path))["session"]["mode"], "demo");
        }
    }
}

TEST_F(TranslationLogTest, SlugsOfModes) {
    struct Case {
        std::string mode, slug;
    };
    // Covers inner separators turned into hyphens, modes with nothing usable left, and hyphens
    // trimmed from both ends.
    for (const auto& c : {Case{"local whisper/mic", "local-whisper-mic"}, Case{"---", "session"},
                          Case{"żółć", "session"}, Case{"-demo-", "demo"}}) {
        auto p = log_.start_session(config_, c.mode);
        ASSERT_TRUE(p && *p);
        const std::string name = (*p)->filename().string();
        // A second mode with the same slug in the same second takes the "-1" suffix.
        const bool plain = name.find("-" + c.slug + ".json") != std::string::npos;
        const bool suffixed = name.find("-" + c.slug + "-1.json") != std::string::npos;
        EXPECT_TRUE(plain || suffixed) << name;
        // Finishing writes the file, which makes its name taken for the next round. "---" and
        // "żółć" both become "session", so the second of them may need the suffix.
        ASSERT_TRUE(log_.finish_session(nullptr));
    }
}

TEST_F(TranslationLogTest, DisabledLogsOpenNothingAndUnwritableFolderFails) {
    config_.logs.enabled = false;
    auto none = log_.start_session(config_, "demo");
    // Disabled logs are a success with nothing in it, for the start as well as for the finish.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto nothing = log_.finish_session(nullptr);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    config_.logs.enabled = true;
    // A regular file where a parent folder is needed makes the creation fail for every user,
    // whereas missing write permission would not stop root.
    std::ofstream(dir_ / "file") << "x";
    config_.logs.directory = (dir_ / "file" / "sub").string();
    auto bad = log_.start_session(config_, "demo");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "creating log directory " + (dir_ / "file" / "sub").string());
}

TEST_F(TranslationLogTest, RecordsDisplayedCaptionsCondensationsAndTextEvents) {
    config_.logs.debug_text_events = true;
    ASSERT_TRUE(log_.start_session(config_, "demo"));
    // Points into the log's own session, so it must not be used after finish_session has taken
    // that session out.
    auto* s = log_.current();
    ASSERT_NE(s, nullptr);
    s->record_snapshot(snapshot_with("a", "A", 0.1f));
    s->record_snapshot(snapshot_with("a", "A", 0.7f));  // only the level changed: no event
    // Same texts as before, but the added error is part of the key, so this one counts as a
    // change.
    auto with_error = snapshot_with("a", "A");
    with_error.errors.push_back("boom");
    s->record_snapshot(with_error);

    log_.record_displayed_caption(DisplayedCaption{std::nullopt, "en", "Hello", true, false});
    log_.record_displayed_caption(DisplayedCaption{std::nullopt, "en", "Hello", true, false});  // repeat
    // Of the five captions three are kept: "Hello", "World" and the later "Hello", which no longer
    // follows its twin. The direct repeat and the text made only of spaces, a no-break space among
    // them, are dropped.
    log_.record_displayed_caption(DisplayedCaption{std::int64_t{1200}, "en", "World", true, false});
    log_.record_displayed_caption(DisplayedCaption{std::nullopt, "en", "Hello", true, false});
    log_.record_displayed_caption(DisplayedCaption{std::nullopt, "en", " \u00A0 ", true, false});
    // A blank answer is still recorded, as empty text with 0 words against the 4 of the original.
    log_.record_condensation(CondenseRequest{"one two three four", "en", 2, 11.5}, "  ");

    // Differs from the last recorded texts, so finishing adds the third event as well as the final
    // result.
    auto final_snapshot = snapshot_with("a b", "A B");
    auto written = log_.finish_session(&final_snapshot);
    ASSERT_TRUE(written && *written);
    const Json j = Json::parse(read_file(**written));
    ASSERT_EQ(j["text_events"].size(), 3u);  // two distinct changes, then the final picture
    EXPECT_EQ(j["text_events"][1]["errors"], Json::array({"boom"}));
    ASSERT_EQ(j["displayed_captions"].size(), 3u);
    EXPECT_EQ(j["displayed_captions"][1]["caption_backlog_ms"], 1200);
    EXPECT_TRUE(j["displayed_captions"][0]["caption_backlog_ms"].is_null());
    ASSERT_EQ(j["llm_condensations"].size(), 1u);
    EXPECT_EQ(j["llm_condensations"][0]["condensed_words"], 0);
    EXPECT_EQ(j["llm_condensations"][0]["original_words"], 4);
    EXPECT_EQ(j["llm_condensations"][0]["condensed_text"], "");
    EXPECT_EQ(j["final_result"]["source_text"], "a b");
    EXPECT_EQ(j["final_result"]["targets"]["en"]["final_text"], "A B");
}

TEST_F(TranslationLogTest, FloatsAreWrittenInTheirShortestForm) {
    ASSERT_TRUE(log_.start_session(config_, "demo"));
    // The values have to read back as the same double with as few digits as possible:
    // 0.033285714285714287 is written as 0.03328571428571429, while 0.1 + 0.2 needs all of
    // 0.30000000000000004. A whole number keeps its ".0".
    log_.record_condensation(CondenseRequest{"a b", "en", 1, 0.033285714285714287}, "a");
    log_.record_condensation(CondenseRequest{"a b", "en", 1, 0.1 + 0.2}, "a");
    log_.record_condensation(CondenseRequest{"a b", "en", 1, 12.0}, "a");
    auto written = log_.finish_session(nullptr);
    ASSERT_TRUE(written && *written);
    const std::string text = read_file(**written);
    // The line break right after the number also fixes backlog_seconds as the last field of its
    // record, since another field would put a comma there.
    EXPECT_NE(text.find("\"backlog_seconds\": 0.03328571428571429\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"backlog_seconds\": 0.30000000000000004\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"backlog_seconds\": 12.0\n"), std::string::npos) << text;
}

// Records without a session are dropped silently, and finishing then is an empty success rather
// than an error.
TEST_F(TranslationLogTest, NoOpenSessionIgnoresRecords) {
    log_.record_displayed_caption(DisplayedCaption{std::nullopt, "en", "Hello", false, false});
    log_.record_condensation(CondenseRequest{"a b", "en", 1, 1.0}, "a");
    auto r = log_.finish_session(nullptr);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    std::string status;
    log_.status(config_.logs).write_json(status);
    // Compares the whole text, so field order, null for absent paths and the lack of spaces are
    // fixed too. The folder goes through dump_json so that it is escaped as a JSON string.
    EXPECT_EQ(status,
              "{\"enabled\":true,\"directory\":" + dump_json(Json(dir_.string())) +
                  ",\"effective_directory\":" + dump_json(Json(dir_.string())) +
                  ",\"debug_text_events\":false,\"active\":false,\"current_path\":null,\"last_path\":null}");
}

}  // namespace
}  // namespace halyard

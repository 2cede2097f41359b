// The relay and translation-log settings over HTTP, with the local files they write.

#include "api/settings_handlers.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "captions/translation_log.hpp"
#include "config/config_json.hpp"
#include "config/config_toml.hpp"
#include "testkit/api_test_server.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using testing::ApiServer;
using testing::read_all;
using testing::write_all;

// The two files the handlers write, both below the server's own root, so each test starts from the
// files it puts there itself.
fs::path local_toml(const ApiServer& s) { return s.root / "vireo" / "config" / "local.toml"; }
fs::path local_env(const ApiServer& s) { return s.root / "vireo" / ".env"; }

// A file that does not parse is recorded as a test failure and read as an empty table, so the
// caller goes on to its own checks instead of using a missing value.
toml::table read_local_toml(const ApiServer& s) {
    auto t = read_toml_file(local_toml(s));
    EXPECT_TRUE(t) << (t ? "" : t.error().full());
    return t ? *t : toml::table{};
}

// One request carries each kind of untidy input: blanks around the address and token, two trailing
// slashes, a space in the slug and no interval.
TEST(RelaySettings, RequestsAreCleanedStoredAndWritten) {
    ApiServer server;
    const auto r = server.post("/api/config/relay", R"({"enabled":true,"base_url":" https://relay.example//  ",
        "event_slug":"Main Hall","publish_token":"  abc  "})");
    ASSERT_EQ(r.status, 200) << r.body;
    const RelayConfig relay = server.config().relay;
    EXPECT_TRUE(relay.enabled);
    EXPECT_EQ(relay.base_url, "https://relay.example");
    EXPECT_EQ(relay.event_slug, "Main-Hall");
    EXPECT_EQ(relay.publish_interval_ms, 250u);
    EXPECT_EQ(relay.publish_token, "abc");
    EXPECT_EQ(r.json()["snapshot"]["operator_status"], "relay enabled Main-Hall");
    // The answer shows only that a token is set: the field is the boolean true, not the text.
    EXPECT_EQ(r.json()["config"]["relay"]["publish_token"], true);

    const toml::table local = read_local_toml(server);
    const auto* table = local["relay"].as_table();
    ASSERT_NE(table, nullptr);
    // Exactly the four keys checked below, so neither the token nor `tts_audio_allowed` is in the
    // file.
    EXPECT_EQ(table->size(), 4u);
    EXPECT_EQ((*table)["enabled"].value<bool>(), true);
    EXPECT_EQ((*table)["base_url"].value<std::string>(), "https://relay.example");
    EXPECT_EQ((*table)["event_slug"].value<std::string>(), "Main-Hall");
    EXPECT_EQ((*table)["publish_interval_ms"].value<std::int64_t>(), 250);
    // Comparing the whole file shows that the trimmed token was saved and that no other line came
    // with it.
    EXPECT_EQ(read_all(local_env(server)), "HALYARD_RELAY_TOKEN=abc\n");
    // The token is in the dotenv file only: never in TOML or an answer.
    EXPECT_EQ(read_all(local_toml(server)).find("abc"), std::string::npos);
    EXPECT_EQ(r.body.find("abc"), std::string::npos);
}

// Each case is checked in three places: the live settings, the status text and the written file.
TEST(RelaySettings, FieldRules) {
    struct Case {
        const char* body;
        std::uint64_t interval;
        const char* slug;
        const char* status;
    };
    // The interval is held between 50 and 5000, null counts as absent and gives 250, and 700
    // passes unchanged. A slug of slashes only normalizes to an empty one, which is accepted and
    // leaves the status ending in a blank. A disabled relay is still stored in full, but its
    // status leaves out the slug.
    const Case cases[] = {
        {R"({"enabled":true,"base_url":"u","event_slug":"x","publish_interval_ms":10})", 50, "x", "relay enabled x"},
        {R"({"enabled":true,"base_url":"u","event_slug":"x","publish_interval_ms":60000})", 5000, "x",
         "relay enabled x"},
        {R"({"enabled":true,"base_url":"u","event_slug":"x","publish_interval_ms":null})", 250, "x",
         "relay enabled x"},
        {R"({"enabled":true,"base_url":"u","event_slug":"///"})", 250, "", "relay enabled "},
        {R"({"enabled":false,"base_url":"u","event_slug":"x","publish_interval_ms":700})", 700, "x", "relay disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh server for each case, so a file or value left by the case before cannot satisfy
        // this one.
        ApiServer server;
        // An interval set earlier does not survive a request without one.
        server.async.block_on(server.runtime->update_config([](AppConfig& a) { a.relay.publish_interval_ms = 1000; }));
        const auto r = server.post("/api/config/relay", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(server.config().relay.publish_interval_ms, c.interval);
        EXPECT_EQ(server.config().relay.event_slug, c.slug);
        EXPECT_EQ(r.json()["snapshot"]["operator_status"], c.status);
        // TOML integers are signed, hence the cast of the expected value; the file must hold the
        // clamped number, not the one sent.
        EXPECT_EQ((*read_local_toml(server)["relay"].as_table())["publish_interval_ms"].value<std::int64_t>(),
                  static_cast<std::int64_t>(c.interval));
    }
}

// The steps share one server and build on each other: the token in memory and the one in the file
// drift apart and are compared separately after each request, so their order matters.
TEST(RelaySettings, TokenRules) {
    ApiServer server;
    // A second variable shows whether a save rewrites just the token's line or the whole file.
    write_all(local_env(server), "OTHER=1\nHALYARD_RELAY_TOKEN=old\n");
    // The required fields without the braces, so that each request can append its own optional
    // ones.
    const std::string base = R"("enabled":true,"base_url":"u","event_slug":"x")";
    // Not saved when asked not to.
    ASSERT_EQ(server.post("/api/config/relay", "{" + base + R"(,"publish_token":"t1","save_publish_token":false})").status, 200);
    // The flag governs the file only: the new token is live at once while the old one stays on
    // disk.
    EXPECT_EQ(server.config().relay.publish_token, "t1");
    EXPECT_EQ(read_all(local_env(server)), "OTHER=1\nHALYARD_RELAY_TOKEN=old\n");
    // Absent: the token stays; nothing written.
    ASSERT_EQ(server.post("/api/config/relay", "{" + base + "}").status, 200);
    EXPECT_EQ(server.config().relay.publish_token, "t1");
    EXPECT_EQ(read_all(local_env(server)), "OTHER=1\nHALYARD_RELAY_TOKEN=old\n");
    // Saved (null counts as yes); other lines kept.
    ASSERT_EQ(server.post("/api/config/relay", "{" + base + R"(,"publish_token":"t2","save_publish_token":null})").status, 200);
    EXPECT_EQ(read_all(local_env(server)), "OTHER=1\nHALYARD_RELAY_TOKEN=t2\n");
    // Blank: emptied in memory, the file untouched.
    ASSERT_EQ(server.post("/api/config/relay", "{" + base + R"(,"publish_token":"   "})").status, 200);
    EXPECT_EQ(server.config().relay.publish_token, "");
    // After trimming the token is empty, and the handler skips the save for an empty one, so "t2"
    // comes back at the next start.
    EXPECT_EQ(read_all(local_env(server)), "OTHER=1\nHALYARD_RELAY_TOKEN=t2\n");
    // tts_audio_allowed stays until a session stop.
    ASSERT_EQ(server.post("/api/config/relay", "{" + base + R"(,"tts_audio_allowed":true})").status, 200);
    // This request leaves the field out, which shows that an absent value keeps the true set just
    // before, unlike an absent interval.
    ASSERT_EQ(server.post("/api/config/relay", "{" + base + "}").status, 200);
    EXPECT_TRUE(server.config().relay.tts_audio_allowed);
    ASSERT_EQ(server.post("/api/control/stop").status, 200);
    // Stopping the session withdraws the permission, so it has to be sent again for the next one.
    EXPECT_FALSE(server.config().relay.tts_audio_allowed);
}

TEST(RelaySettings, TheTokenNeverReachesALogLine) {
    ApiServer server;
    auto logger = log_target("halyard_server");
    auto http_logger = log_target("halyard_server::http");
    // One sink serves both loggers, so the handler's lines and the HTTP layer's land in the same
    // buffer. It keeps the last 128 lines and locks internally, since server threads may write to
    // it while the test thread waits.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(128);
    logger->sinks().push_back(sink);
    http_logger->sinks().push_back(sink);
    const auto r = server.post("/api/config/relay",
                               R"({"enabled":true,"base_url":"u","event_slug":"x","publish_token":"tok-s3cret"})");
    // Detached before its lines are read, so the check below runs over a buffer that takes no new
    // lines from these loggers.
    std::erase(logger->sinks(), sink);
    std::erase(http_logger->sinks(), sink);
    ASSERT_EQ(r.status, 200);
    for (const auto& line : sink->last_formatted()) EXPECT_EQ(line.find("tok-s3cret"), std::string::npos) << line;
}

// The live section is changed before the file is written, so a refused write leaves the two
// different; the announcement is the last step and is not reached.
TEST(RelaySettings, WriterErrorsAnswerTheDetailAndAnnounceNothing) {
    ApiServer server;
    // `relay` is a number here, so the writer has no table to put its keys into. The `[deepl]`
    // part shows that a refusal leaves the rest of the file alone too.
    write_all(local_toml(server), "relay = 3\n[deepl]\nformality = \"less\"\n");
    const auto r = server.post("/api/config/relay", R"({"enabled":true,"base_url":"u","event_slug":"hall"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "local config [relay] must be a TOML table");
    // The in-memory change stays; the status text does not change; the file is untouched.
    EXPECT_EQ(server.config().relay.event_slug, "hall");
    EXPECT_EQ(server.snapshot().operator_status, "idle");
    EXPECT_EQ(read_all(local_toml(server)), "relay = 3\n[deepl]\nformality = \"less\"\n");
    // The body must fit the record.
    EXPECT_EQ(server.post("/api/config/relay", R"({"enabled":true,"base_url":"u"})").status, 422);
}

// Two handlers write the same TOML file one after the other, on top of a section neither of them
// owns; each must replace its own table and keep the rest.
TEST(RelaySettings, SurviveARestartWithOtherSectionsKept) {
    ApiServer server;
    write_all(local_toml(server), "# comment\n[deepl]\nformality = \"less\"\n");
    ASSERT_EQ(server.post("/api/config/relay", R"({"enabled":true,"base_url":"https://r.example/","event_slug":"hall",
        "publish_interval_ms":900,"publish_token":"tok"})").status, 200);
    ASSERT_EQ(server.post("/api/config/logging", R"({"enabled":false,"directory":" /x/y ","debug_text_events":true})")
                  .status, 200);
    // Loading from the same root stands for the restart: it sees only what reached the disk.
    auto reloaded = load_app_config(server.root);
    ASSERT_TRUE(reloaded) << reloaded.error().full();
    EXPECT_TRUE(reloaded->relay.enabled);
    EXPECT_EQ(reloaded->relay.base_url, "https://r.example");
    EXPECT_EQ(reloaded->relay.event_slug, "hall");
    EXPECT_EQ(reloaded->relay.publish_interval_ms, 900u);
    // The TOML file holds no token, so this value can only have come by way of the dotenv file.
    EXPECT_EQ(reloaded->relay.publish_token, "tok");
    EXPECT_FALSE(reloaded->relay.tts_audio_allowed);
    EXPECT_EQ(reloaded->deepl.formality, "less");
    EXPECT_FALSE(reloaded->logs.enabled);
    // Stored without the blanks that surrounded it in the request.
    EXPECT_EQ(reloaded->logs.directory, "/x/y");
    EXPECT_TRUE(reloaded->logs.debug_text_events);
}

// The reader of the dotenv file stops at the first line it refuses. A token saved into a
// file holding such a line either reads back at the next start, or is refused with the
// line named and the file left as it was.
TEST(RelaySettings, ASavedTokenReadsBackAtTheNextStartOrIsRefused) {
    // `before` is the dotenv file ahead of the request and `after` the exact bytes expected once
    // the token is saved.
    struct Case {
        const char* name;
        std::string before;
        std::string after;   // empty: refused
        std::string reason;  // of a refusal: where the program stops reading
    };
    // The line as the writer spells it: no `export`, no blanks around "=", no quotes.
    const std::string token = "HALYARD_RELAY_TOKEN=new-token\n";
    const Case cases[] = {
        {"a quoted value over two lines", "KEEP=1\nCERT=\"-----BEGIN\nMIIB-----\"\n", "",
         "line 2: unterminated quote in the value of `CERT`"},
        {"a name with a dash", "KEEP=1\nMY-VAR=1\n", "", "line 2: expected \"=\" after `MY`"},
        {"a section header", "KEEP=1\n[defaults]\nA=2\n", "", "line 2: expected a variable name"},
        {"a quote inside single quotes", "KEEP=1\nNAME='it's'\n", "",
         "line 2: unexpected text after the quoted value of `NAME`"},
        {"the token before a refused line", "KEEP=1\nHALYARD_RELAY_TOKEN=old\n[defaults]\n",
         "KEEP=1\n" + token + "[defaults]\n", ""},
        {"the refused line is the old token's", "KEEP=1\nHALYARD_RELAY_TOKEN=\"old\n", "KEEP=1\n" + token, ""},
        {"the old token behind a byte-order mark", "\xEF\xBB\xBFHALYARD_RELAY_TOKEN=old\nKEEP=1\n",
         "\xEF\xBB\xBF" + token + "KEEP=1\n", ""},
        {"two lines of the token, the later one spelt otherwise",
         "HALYARD_RELAY_TOKEN=old\nKEEP=1\nexport HALYARD_RELAY_TOKEN = other\n", token + "KEEP=1\n", ""},
        {"the only token line with blanks around \"=\"", "KEEP=1\nHALYARD_RELAY_TOKEN = old\n", "KEEP=1\n" + token,
         ""},
    };
    // The variables that the dotenv lines of the cases name, listed because loading the
    // configuration puts them into the process environment.
    testing::SavedEnv env({"KEEP", "CERT", "MY", "A", "NAME", "HALYARD_RELAY_TOKEN"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiServer server;
        write_all(local_env(server), c.before);
        const auto r = server.post("/api/config/relay",
                                   R"({"enabled":true,"base_url":"u","event_slug":"x","publish_token":"new-token"})");
        // Cleared before the load, so that what is read afterwards comes from this case's file and
        // not from an earlier round.
        for (const char* v : {"KEEP", "HALYARD_RELAY_TOKEN"}) env.unset(v);
        const auto restarted = load_app_config(server.root);
        ASSERT_TRUE(restarted) << restarted.error().full();
        // Holds for refused cases as well: `KEEP` stands ahead of any unreadable line, and the
        // reader keeps what it read before stopping.
        EXPECT_STREQ(std::getenv("KEEP"), "1");
        if (c.after.empty()) {
            EXPECT_EQ(r.status, 400);
            const std::string path = local_env(server).string();
            EXPECT_EQ(r.detail(), "HALYARD_RELAY_TOKEN cannot be written so that " + path +
                                      " reads back the same: the program stops reading it at " + c.reason +
                                      "; the file was left unchanged. Fix or remove line 2 of " + path +
                                      ", then save again");
            // Byte for byte as before, so a refusal costs the user none of the other variables.
            EXPECT_EQ(read_all(local_env(server)), c.before);
        } else {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(read_all(local_env(server)), c.after);
            // The reloaded token is the real test: matching file text alone would not show that
            // the reader accepts it.
            EXPECT_EQ(restarted->relay.publish_token, "new-token");
        }
    }
}

// Values are arbitrary text, so the TOML writer must quote them in a form that its own reader
// takes back unchanged.
TEST(RelaySettings, ATextNoLiteralStringHoldsReadsBackAndTheProgramStartsAgain) {
    ApiServer server;
    // Three single quotes end a multi-line literal string in TOML, and the `[x]` on the next line
    // would then read as a table header. The text must therefore be written as an escaped string.
    const std::string base_url = "http://relay/'''\n[x]'''";
    const auto r = server.post_json("/api/config/relay",
                                    Json{{"enabled", true}, {"base_url", base_url}, {"event_slug", "hall"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(server.config().relay.base_url, base_url);
    // Later settings writes still read the file.
    ASSERT_EQ(server.post("/api/config/logging", R"({"enabled":false,"directory":"a'''\nb"})").status, 200);
    ASSERT_EQ(server.post("/api/captions/condense", R"({"enabled":true})").status, 200);
    // And the program starts on the folder with the same settings.
    auto restarted = SessionRuntime::create(server.root, server.async.executor());
    ASSERT_TRUE(restarted.has_value()) << restarted.error().full() << "\n" << read_all(local_toml(server));
    const AppConfig config = server.async.block_on((*restarted)->current_config());
    EXPECT_EQ(config.relay.base_url, base_url);
    EXPECT_EQ(config.logs.directory, "a'''\nb");
    // The condense setting was saved last, so finding it beside the two awkward strings shows that
    // the file stayed readable through each write.
    EXPECT_TRUE(config.condense.enabled);
}

// --- Translation log ----------------------------------------------------------------

TEST(LoggingSettings, FolderRulesAndTheWrittenTable) {
    ApiServer server;
    const fs::path home = server.root / "home";
    // Both variables that commonly name the home folder point into the test's root, so "~" leads
    // there on either kind of system. They are set before the table below is built, since it calls
    // `default_logs_directory()`.
    server.env.set("HOME", home.string());
    server.env.set("USERPROFILE", home.string());
    struct Case {
        std::string body;
        std::string directory;       // stored
        fs::path created;            // must exist afterwards (empty: nothing checked)
        const char* status;
    };
    // The cases run in order on one server. The third sends no directory and so expects the one
    // stored by the second; the blank one in the fifth clears it again. "~/logs" is stored as
    // typed and expanded only to find the folder. The last path could not be created, but the log
    // is off, so it is stored without a try.
    const Case cases[] = {
        {R"({"enabled":true})", "", default_logs_directory(), "translation logs enabled"},
        {R"({"enabled":true,"directory":"  )" + (server.root / "a b").string() + R"(  "})",
         (server.root / "a b").string(), server.root / "a b", "translation logs enabled"},
        {R"({"enabled":true})", (server.root / "a b").string(), server.root / "a b", "translation logs enabled"},
        {R"({"enabled":true,"directory":"~/logs"})", "~/logs", home / "logs", "translation logs enabled"},
        {R"({"enabled":true,"directory":"   "})", "", default_logs_directory(), "translation logs enabled"},
        {R"({"enabled":false,"directory":"/proc/no/such"})", "/proc/no/such", {}, "translation logs disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = server.post("/api/config/logging", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(server.config().logs.directory, c.directory);
        // An empty path marks the disabled case, where no folder is expected.
        if (!c.created.empty()) {
            EXPECT_TRUE(fs::is_directory(c.created)) << c.created;
        }
        EXPECT_EQ(r.json()["snapshot"]["operator_status"], c.status);
        const toml::table local = read_local_toml(server);
        const auto* logs = local["logs"].as_table();
        ASSERT_NE(logs, nullptr);
        // The file holds the text as stored, so "~/logs" still follows the home folder at a later
        // start.
        EXPECT_EQ((*logs)["directory"].value<std::string>(), c.directory);
        EXPECT_EQ((*logs)["debug_text_events"].value<bool>(), false);
    }
}

TEST(LoggingSettings, AFolderThatCannotBeCreatedChangesNothing) {
    ApiServer server;
    // A regular file in the place of a parent folder makes the creation below it fail, whatever
    // rights the test runs with.
    write_all(server.root / "file", "not a folder");
    const auto r = server.post_json("/api/config/logging",
                                    Json{{"enabled", true}, {"directory", (server.root / "file" / "logs").string()}});
    EXPECT_EQ(r.status, 400);
    // The system's own error text passes through to the answer; 20 is the Linux number for a path
    // component that is not a directory.
    EXPECT_EQ(r.detail(), "Not a directory (os error 20)");
    // Nothing in memory or on disk, so the next session start still opens its log.
    EXPECT_FALSE(server.config().logs.enabled);
    EXPECT_EQ(server.config().logs.directory, "");
    // The folder is tried before the live change and the write, so not even an empty settings file
    // appears.
    EXPECT_FALSE(fs::exists(local_toml(server)));
    EXPECT_EQ(server.snapshot().operator_status, "idle");
    // A session can still start, because the log stayed off instead of being on with a folder that
    // cannot be made.
    EXPECT_EQ(server.post("/api/control/start", R"({"mode":"demo"})").status, 200);
}

// A folder name with a NUL in it names no folder the system can make: refused whole, with
// nothing created (not even the part before the NUL) and the settings and their file as
// they were.
TEST(LoggingSettings, AFolderWithANulCharacterIsRefusedAndChangesNothing) {
    ApiServer server;
    const std::string kept = (server.root / "kept").string();
    // Gives the settings and the file a known state to compare with; the log is off, so this
    // folder is not created.
    ASSERT_EQ(server.post_json("/api/config/logging", Json{{"enabled", false}, {"directory", kept}}).status, 200);
    const std::string file_before = read_all(local_toml(server));
    const fs::path before_nul = server.root / "logs";
    // With the log off no folder would be created, so that round shows that the name itself is
    // checked whatever the switch says.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // The length 7 is given because a string built from the bare literal would end at its
        // first character, the NUL.
        const auto r = server.post_json(
            "/api/config/logging",
            Json{{"enabled", enabled}, {"directory", before_nul.string() + std::string("\0/other", 7)}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.detail(), "translation log folder must not contain a NUL character");
        EXPECT_FALSE(fs::exists(before_nul));
        EXPECT_FALSE(server.config().logs.enabled);
        EXPECT_EQ(server.config().logs.directory, kept);
        EXPECT_EQ(read_all(local_toml(server)), file_before);
        // Still the text set by the first, accepted request: a refusal announces nothing.
        EXPECT_EQ(server.snapshot().operator_status, "translation logs disabled");
    }
}

// Requests that overlap: each changes only the fields it sent, in place, and every file
// write holds the live settings as the last change left them.
TEST(LoggingSettings, ConcurrentWritersLoseNoFieldAndLeaveTheFileAsTheLiveSettings) {
    ApiServer server;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Both values differ from the round before, the flag by alternating and the folder by its
        // number, so a lost update shows as a stale value.
        const bool debug = round % 2 == 0;
        const std::string directory = (server.root / fmt::format("logs-{}", round)).string();
        // This thread sends only the flag and the other only the folder. If either wrote back a
        // whole section read earlier, it would undo the other's field.
        std::jthread a([&] {
            const auto r = server.post_json("/api/config/logging", Json{{"enabled", true}, {"debug_text_events", debug}});
            EXPECT_EQ(r.status, 200) << r.body;
        });
        std::jthread b([&] {
            const auto r = server.post_json("/api/config/logging", Json{{"enabled", true}, {"directory", directory}});
            EXPECT_EQ(r.status, 200) << r.body;
        });
        // Both answers are in before anything is compared, and a handler answers only after its
        // file write, so the file is settled by then.
        a.join();
        b.join();
        const AppConfig live = server.config();
        ASSERT_EQ(live.logs.directory, directory);
        ASSERT_EQ(live.logs.debug_text_events, debug);
        EXPECT_TRUE(fs::is_directory(directory));
        const auto file = load_app_config(server.root);
        ASSERT_TRUE(file.has_value()) << file.error().full();
        // Compares the whole section: whichever request wrote last, its file must also hold the
        // field the other one changed.
        ASSERT_EQ(app_config_json(*file)["logs"], app_config_json(live)["logs"]);
    }
}

// An absent flag means "leave it", while the `enabled` switch has to be in each request: the last
// one lacks it and is refused with 422.
TEST(LoggingSettings, DebugTextEventsStayUntilChanged) {
    ApiServer server;
    ASSERT_EQ(server.post("/api/config/logging", R"({"enabled":false,"debug_text_events":true})").status, 200);
    ASSERT_EQ(server.post("/api/config/logging", R"({"enabled":false})").status, 200);
    EXPECT_TRUE(server.config().logs.debug_text_events);
    EXPECT_EQ(server.post("/api/config/logging", R"({"directory":"x"})").status, 422);
}

}  // namespace
}  // namespace halyard

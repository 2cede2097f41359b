/*
 * Runs the settings writers against real files in a temporary tree and reads the result back, as
 * raw text, as parsed TOML or dotenv, or through the program's own loader. The first half covers
 * the TOML sections: what is written, what is kept and when a save is refused. The second half
 * covers the dotenv file, where one variable is replaced line by line. After a refusal the tests
 * compare the file with its old contents, and several also list the folder to show that no
 * temporary file stays behind.
 */
#include "config/local_settings.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "config/config_toml.hpp"
#include "config/dotenv.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

using testing::ConfigTreeTest;
using testing::read_all;
using testing::write_all;
namespace fs = std::filesystem;
using namespace std::string_literals;

// ---- Section writers ---------------------------------------------------------------------

class ConfigWriters : public ConfigTreeTest {
protected:
    // The base class goes first, as its root and environment are used here. Pointing the variable
    // at cfg puts both settings files into one folder; the folder is not created, so a test starts
    // without it unless it writes a file there.
    void SetUp() override {
        ConfigTreeTest::SetUp();
        cfg = root / "user" / "cfg";
        env.set("HALYARD_CONFIG_DIR", cfg.string());
    }
    fs::path local_toml() const { return cfg / "local.toml"; }
    fs::path local_env() const { return cfg / ".env"; }
    // A file that cannot be parsed is recorded as a failure and gives an empty table, so the
    // calling test goes on to its own comparison instead of reading a missing value.
    toml::table parsed_local() const {
        auto t = read_toml_file(local_toml());
        EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().full());
        return t.value_or(toml::table{});
    }
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cfg)) names.push_back(e.path().filename().string());
        // The order of a directory listing is unspecified; sorting makes it comparable with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path cfg;
};

TEST_F(ConfigWriters, FirstRelaySaveCreatesFolderAndOnlyTheRelaySection) {
    RelayConfig relay;
    relay.enabled = true;
    relay.base_url = "  https://relay.example  ";
    // A no-break space in front and a plain one behind: trimming has to know more than ASCII
    // blanks to give "main-hall".
    relay.event_slug = "\u00A0main-hall ";
    // The token and the audio flag are set only to show that they are not written: neither belongs
    // to the settings of this section.
    relay.publish_token = "secret-token";
    relay.tts_audio_allowed = true;
    auto path = save_relay_config(root, relay);
    ASSERT_TRUE(path.has_value()) << path.error().full();
    EXPECT_EQ(*path, local_toml());
    // The interval was not set above, so 250 is the default; a save writes the settings nobody
    // touched as well.
    auto expected = parse_toml_text(
        "[relay]\nenabled = true\nbase_url = \"https://relay.example\"\nevent_slug = \"main-hall\"\n"
        "publish_interval_ms = 250\n");
    ASSERT_TRUE(expected);
    EXPECT_EQ(parsed_local(), *expected);
    // The raw text is searched too, which would also find the token in a comment or under another
    // key.
    const std::string text = read_all(local_toml());
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find("tts_audio_allowed"), std::string::npos);
    // The exact listing also shows that saving the relay section creates no dotenv file.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"local.toml"});  // no temporary file left
}

TEST_F(ConfigWriters, PublishIntervalIsClampedInTheFileOnly) {
    struct Case {
        std::uint64_t in;
        std::int64_t written;
    };
    // The range is 50 to 5000 and both ends are kept as they are. The largest unsigned value is
    // clamped before it becomes a signed TOML integer, so it gives 5000 and not a negative number.
    const Case cases[] = {{10, 50}, {50, 50}, {250, 250}, {5000, 5000}, {60000, 5000}, {0, 50},
                          {std::numeric_limits<std::uint64_t>::max(), 5000}};
    for (const auto& c : cases) {
        RelayConfig relay;
        relay.publish_interval_ms = c.in;
        ASSERT_TRUE(save_relay_config(root, relay).has_value());
        // The caller's record keeps its own value; a running program and its file may therefore
        // differ until the next load.
        EXPECT_EQ(relay.publish_interval_ms, c.in);
        EXPECT_EQ(parsed_local()["relay"]["publish_interval_ms"].value<std::int64_t>(), c.written) << c.in;
    }
}

TEST_F(ConfigWriters, OtherSectionsAndKeysAreKept) {
    // The [logs] section starts with a value of the wrong type and a key the program does not
    // write. The save replaces the first and keeps the second, while [deepl] and [relay] pass
    // through untouched.
    write_all(local_toml(),
              "# operator notes\n[deepl]\nformality = \"less\"\ntarget_languages = [\"de\", \"fr\"]\n"
              "[logs]\nenabled = \"odd\"\nextra = 1\n[relay]\nkeep = true\n");
    TranslationLogsConfig logs;
    logs.enabled = false;
    logs.directory = "  /var/logs  ";
    logs.debug_text_events = true;
    ASSERT_TRUE(save_logs_config(root, logs).has_value());
    auto expected = parse_toml_text(
        "[deepl]\nformality = \"less\"\ntarget_languages = [\"de\", \"fr\"]\n"
        "[logs]\nenabled = false\nextra = 1\ndirectory = \"/var/logs\"\ndebug_text_events = true\n"
        "[relay]\nkeep = true\n");
    ASSERT_TRUE(expected);
    EXPECT_EQ(parsed_local(), *expected);
    // Comments do not survive, because the new file is written from the parsed values and not from
    // the old text.
    EXPECT_EQ(read_all(local_toml()).find("operator notes"), std::string::npos);
}

TEST_F(ConfigWriters, CondenseValuesRoundTripThroughLoading) {
    CaptionCondenseConfig condense;
    condense.enabled = true;
    // Numbers that a fixed count of decimals would spoil: 0.1 has no exact binary form and 1e-7
    // would be rounded to zero at six places. They must come back equal, not merely close.
    condense.trigger_lag_seconds = 0.1;
    condense.target_lag_seconds = 1e-7;
    condense.cooldown_seconds = 123456.789;
    condense.timeout_seconds = 0.0;
    condense.min_input_words = 0;
    condense.max_input_words = 99999;
    condense.max_ratio = 2.5;  // not clamped
    ASSERT_TRUE(save_condense_config(root, condense).has_value());
    RelayConfig relay;
    relay.event_slug = "after";
    // A second writer parses and rewrites the whole file, so the condense values below have been
    // through two rounds of writing.
    ASSERT_TRUE(save_relay_config(root, relay).has_value());
    auto loaded = load_app_config(root);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
    EXPECT_TRUE(loaded->condense.enabled);
    EXPECT_EQ(loaded->condense.trigger_lag_seconds, 0.1);
    EXPECT_EQ(loaded->condense.target_lag_seconds, 1e-7);
    EXPECT_EQ(loaded->condense.cooldown_seconds, 123456.789);
    EXPECT_EQ(loaded->condense.timeout_seconds, 0.0);
    EXPECT_EQ(loaded->condense.min_input_words, 0u);
    EXPECT_EQ(loaded->condense.max_input_words, 99999u);
    EXPECT_EQ(loaded->condense.max_ratio, 2.5);
    EXPECT_EQ(loaded->relay.event_slug, "after");
}

TEST_F(ConfigWriters, RefusalsLeaveTheFileUnchanged) {
    struct Case {
        std::string contents;
        std::string message;  // outermost; empty: starts with "loading"
    };
    // The first two rows parse, but the section is not a table. The other two cannot be read as
    // TOML at all, so their outermost message names the file being loaded.
    const Case cases[] = {
        {"relay = \"on\"\n", "local config [relay] must be a TOML table"},
        {"relay = [1]\n", "local config [relay] must be a TOML table"},
        {"[relay\n", ""},
        {"a = \"\xFF\"\n", ""},
    };
    for (const auto& c : cases) {
        write_all(local_toml(), c.contents);
        auto r = save_relay_config(root, RelayConfig{});
        ASSERT_FALSE(r.has_value()) << c.contents;
        if (c.message.empty()) EXPECT_EQ(r.error().message(), "loading " + local_toml().string());
        else EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(read_all(local_toml()), c.contents);
    }
    // Each writer looks at its own section only: both keys are wrong here, and each save complains
    // about its own.
    write_all(local_toml(), "condense = 1\nlogs = 2\n");
    auto r = save_condense_config(root, CaptionCondenseConfig{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "local config [condense] must be a TOML table");
    r = save_logs_config(root, TranslationLogsConfig{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "local config [logs] must be a TOML table");
}

TEST_F(ConfigWriters, FolderInPlaceOfFilesFails) {
    // A folder at the file's path does exist, so the writer tries to load it and fails there; it
    // does not treat the file as missing and start a new one.
    fs::create_directories(local_toml());
    auto r = save_logs_config(root, TranslationLogsConfig{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "loading " + local_toml().string());
    fs::create_directories(local_env());
    auto env_result = set_local_env_var(root, "HALYARD_RELAY_TOKEN", "x");
    ASSERT_FALSE(env_result.has_value());
    EXPECT_EQ(env_result.error().message(), "loading " + local_env().string());
    // The folder must not have been replaced by a file of the same name.
    EXPECT_TRUE(fs::is_directory(local_env()));

    // The configuration folder itself cannot be created: a file stands in its way.
    fs::remove_all(cfg);
    // Now the failure comes one step earlier, when the parent folder is to be created.
    write_all(cfg, "not a folder");
    r = save_logs_config(root, TranslationLogsConfig{});
    ASSERT_FALSE(r.has_value());
    auto e = set_local_env_var(root, "HALYARD_RELAY_TOKEN", "x");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(read_all(cfg), "not a folder");
}

TEST_F(ConfigWriters, SaveKeepsPermissionsOfAnExistingFile) {
    write_all(local_toml(), "[deepl]\n");
    // Narrower than the usual permissions of a new file, so a replacement that forgot the old mode
    // would show.
    fs::permissions(local_toml(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(save_relay_config(root, RelayConfig{}).has_value());
    EXPECT_EQ(fs::status(local_toml()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigWriters, SymlinkedSettingsFileStaysALink) {
    const fs::path real = root / "dotfiles" / "halyard.toml";
    write_all(real, "[deepl]\nformality = \"less\"\n");
    fs::create_directories(cfg);
    // Replacing the link itself would leave a plain file here and an outdated one at the real
    // place, so the checks below look at both ends.
    fs::create_symlink(real, local_toml());
    ASSERT_TRUE(save_logs_config(root, TranslationLogsConfig{}).has_value());
    EXPECT_TRUE(fs::is_symlink(local_toml()));
    // Read by its real path: the new section has to arrive there, next to the [deepl] section it
    // already had.
    auto t = read_toml_file(real);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE((*t)["logs"]["enabled"].value<bool>().value_or(false));
    EXPECT_EQ((*t)["deepl"]["formality"].value<std::string>(), "less");
}

// A settings file kept elsewhere through a link whose file is missing (a dotfiles folder
// not there yet): each writer refuses, and the link stays as it was.
TEST_F(ConfigWriters, LinkToAMissingFileIsRefusedAndKept) {
    const fs::path missing = root / "dotfiles" / "missing";
    // The three TOML writers and the dotenv writer all end in the same atomic write, and each row
    // runs one of them. The rows hold calls, not results, so nothing is written before the loop
    // has set up the link.
    const struct {
        const char* name;
        fs::path link;
        std::function<Result<fs::path>()> write;
    } cases[] = {
        {"relay", local_toml(), [&] { return save_relay_config(root, RelayConfig{}); }},
        {"condense", local_toml(), [&] { return save_condense_config(root, CaptionCondenseConfig{}); }},
        {"logs", local_toml(), [&] { return save_logs_config(root, TranslationLogsConfig{}); }},
        {"dotenv", local_env(), [&] { return set_local_env_var(root, "HALYARD_RELAY_TOKEN", "t"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three rows use the same link path, so each round starts from an empty folder.
        fs::remove_all(cfg);
        fs::create_directories(cfg);
        fs::create_symlink(missing, c.link);
        const auto r = c.write();
        ASSERT_FALSE(r.has_value());
        // A link without its target counts as no file when the writer looks for old contents. The
        // refusal therefore comes only at the write, after the new text was built.
        EXPECT_EQ(r.error().message(), c.link.string() + " is a symbolic link to " + missing.string() +
                                           ", which does not exist; the link was left unchanged");
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_EQ(fs::read_symlink(c.link), missing);
        // Writing through the link would have created the missing file; it must not exist
        // afterwards.
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_EQ(folder_entries(), std::vector<std::string>{c.link.filename().string()});
    }
}

// A text that no literal TOML string can hold: written so that it reads back exactly, and
// the program still loads the folder afterwards. A log folder with a NUL, which the loader
// refuses, is refused by the writer and the file kept.
TEST_F(ConfigWriters, AnyRelayOrLogsTextReadsBackExactlyAndTheFolderStillLoads) {
    // Each text is hard in its own way: ''' ends a multi-line literal string, "\n[x]" behind it
    // would open a section, a final backslash could swallow a closing quote, and control
    // characters need escapes. The NUL text gives its length, as a plain C string would stop at
    // "a".
    const std::string texts[] = {
        "http://relay/'''\n[x]'''", "'''", "a\"\"\"b\\", "\nx", "C:\\Lumora Logs\\'''", std::string("a\0b", 3),
        "\x7f\x01", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        RelayConfig relay;
        relay.base_url = text;
        relay.event_slug = text;
        ASSERT_TRUE(save_relay_config(root, relay).has_value());
        TranslationLogsConfig logs;
        logs.directory = text;
        const bool nul = text.find('\0') != std::string::npos;
        // Taken after the relay save, so that an unchanged file means the refused logs save wrote
        // nothing.
        const std::string before = read_all(local_toml());
        const auto logs_saved = save_logs_config(root, logs);
        if (nul) {
            ASSERT_FALSE(logs_saved.has_value());
            // The folder is checked before any file is opened, so this message comes without the
            // "loading" context.
            EXPECT_EQ(logs_saved.error().message(), "translation log folder must not contain a NUL character");
            EXPECT_EQ(read_all(local_toml()), before);
        } else {
            ASSERT_TRUE(logs_saved.has_value());
        }
        auto loaded = load_app_config(root);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().full() << "\n" << read_all(local_toml());
        // Compared with the trimmed text, which is what the writer stores: "\nx" comes back as
        // "x".
        EXPECT_EQ(loaded->relay.base_url, trim(text));
        EXPECT_EQ(loaded->relay.event_slug, trim(text));
        // After a refused save the file still holds the folder of the round before, so there is
        // nothing to compare.
        if (!nul) {
            EXPECT_EQ(loaded->logs.directory, trim(text));
        }
        // Later writes still find a file they can read.
        ASSERT_TRUE(save_condense_config(root, CaptionCondenseConfig{}).has_value());
    }
}

TEST_F(ConfigWriters, TextThatCannotBeWrittenAsItIsIsRefusedAndTheFileKept) {
    const std::string before = "[deepl]\nformality = \"less\"\n";
    write_all(local_toml(), before);
    RelayConfig relay;
    relay.base_url = "http://relay/\xFF";  // not UTF-8: no TOML text holds it
    const auto r = save_relay_config(root, relay);
    ASSERT_FALSE(r.has_value());
    // The refusal comes from the comparison step: a text was produced, but reading it back did not
    // give the same values. That happens before the write, which is why the file below is still
    // the old one.
    EXPECT_EQ(r.error().message(), "the [relay] settings cannot be written so that " + local_toml().string() +
                                       " reads back the same; the file was left unchanged");
    EXPECT_EQ(read_all(local_toml()), before);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"local.toml"});
}

TEST_F(ConfigWriters, TheFileIsWrittenInItsLayout) {
    // Three forms the writer does not keep: an inline table, an array on one line and a number
    // with all its digits. The first becomes a section of its own and the second gets a line for
    // each element.
    write_all(local_toml(),
              "relay = { enabled = false, keep = \"x\" }\n[deepl]\ntarget_languages = [\"de\", \"fr\"]\n"
              "[condense]\nmax_ratio = 0.94999999999999996\n");
    CaptionCondenseConfig condense;
    condense.max_ratio = 0.95;
    condense.target_lag_seconds = 0.3;
    ASSERT_TRUE(save_condense_config(root, condense).has_value());
    // Sections and keys stand in alphabetical order, not in the order of the input, where [relay]
    // came first. Whole numbers of a floating setting keep ".0", so they are read back as floats
    // and not as integers.
    EXPECT_EQ(read_all(local_toml()),
              "[condense]\n"
              "cooldown_seconds = 15.0\n"
              "enabled = false\n"
              "max_input_words = 180\n"
              "max_ratio = 0.95\n"
              "min_input_words = 35\n"
              "target_lag_seconds = 0.3\n"
              "timeout_seconds = 1.2\n"
              "trigger_lag_seconds = 10.0\n"
              "\n[deepl]\n"
              "target_languages = [\n"
              "    \"de\",\n"
              "    \"fr\",\n"
              "]\n"
              "\n[relay]\n"
              "enabled = false\n"
              "keep = \"x\"\n");
    // The default ratio of 0.65 too.
    ASSERT_TRUE(save_condense_config(root, CaptionCondenseConfig{}).has_value());
    // The line breaks on both sides make this match a whole line, so 0.65 followed by more digits
    // would not pass.
    EXPECT_NE(read_all(local_toml()).find("\nmax_ratio = 0.65\n"), std::string::npos);
}

// ---- The local dotenv file -------------------------------------------------------------------

TEST_F(ConfigWriters, SetLocalEnvVarRewritesMatchingLines) {
    const std::string K = "HALYARD_RELAY_TOKEN";
    struct Case {
        std::optional<std::string> before;  // nullopt: no file
        std::string value;
        std::string after;
    };
    // A value that is blank after trimming removes the variable: with "" the text
    // "HALYARD_RELAY_TOKEN=1\nX=2\nHALYARD_RELAY_TOKEN=3" loses both of its lines and leaves
    // "X=2\n". With a value, the first matching line is replaced in its place, or a new one is
    // appended if there is none. Kept lines end in "\n" whatever they ended in before, also a last
    // line that had no end.
    const Case cases[] = {
        {std::nullopt, "tok", "HALYARD_RELAY_TOKEN=tok\n"},
        {std::nullopt, "  ", ""},
        {"A=1\nHALYARD_RELAY_TOKEN=old\nB=2\n", "new", "A=1\nHALYARD_RELAY_TOKEN=new\nB=2\n"},
        {"A=1\r\nHALYARD_RELAY_TOKEN=old\r\nB=2\r\n", "new", "A=1\nHALYARD_RELAY_TOKEN=new\nB=2\n"},
        {"  \tHALYARD_RELAY_TOKEN=old\n", "new", "HALYARD_RELAY_TOKEN=new\n"},
        {"HALYARD_RELAY_TOKEN_OLD=x\n", "new", "HALYARD_RELAY_TOKEN_OLD=x\nHALYARD_RELAY_TOKEN=new\n"},
        {"HALYARD_RELAY_TOKEN=1\nX=2\nHALYARD_RELAY_TOKEN=3", "", "X=2\n"},
        // The key's lines are the ones the reader takes as the key, in any spelling: the
        // first is replaced, the others go.
        {"HALYARD_RELAY_TOKEN=1\nHALYARD_RELAY_TOKEN=2\n", " v ", "HALYARD_RELAY_TOKEN=v\n"},
        {"HALYARD_RELAY_TOKEN=old\nHALYARD_RELAY_TOKEN =other\n", "new", "HALYARD_RELAY_TOKEN=new\n"},
        {"HALYARD_RELAY_TOKEN=old\nexport HALYARD_RELAY_TOKEN=other\n", "new", "HALYARD_RELAY_TOKEN=new\n"},
        {"HALYARD_RELAY_TOKEN = old\n", "new", "HALYARD_RELAY_TOKEN=new\n"},
        {"A=1\n  export\tHALYARD_RELAY_TOKEN = 'old' # note\r\n# c\nB=2\nexport HALYARD_RELAY_TOKEN=\"x\"\n", "new",
         "A=1\nHALYARD_RELAY_TOKEN=new\n# c\nB=2\n"},
        {"export HALYARD_RELAY_TOKEN = 1\nX=2\nHALYARD_RELAY_TOKEN=3\n", "", "X=2\n"},
        // Every other line stays as it was, also one that only looks like the key.
        {"  A = 1  # note\n\tB='x y'\nHALYARD_RELAY_TOKEN=old\nexport C=\"q\" \n#HALYARD_RELAY_TOKEN=z\n", "new",
         "  A = 1  # note\n\tB='x y'\nHALYARD_RELAY_TOKEN=new\nexport C=\"q\" \n#HALYARD_RELAY_TOKEN=z\n"},
        {"exportHALYARD_RELAY_TOKEN=x\nexport  HALYARD_RELAY_TOKENS = y\n# HALYARD_RELAY_TOKEN=old\n", "new",
         "exportHALYARD_RELAY_TOKEN=x\nexport  HALYARD_RELAY_TOKENS = y\n# HALYARD_RELAY_TOKEN=old\n"
         "HALYARD_RELAY_TOKEN=new\n"},
        // The mark the reader skips stays, in front of whatever line comes first.
        {"\xEF\xBB\xBF HALYARD_RELAY_TOKEN =old\nA=1\n", "new", "\xEF\xBB\xBFHALYARD_RELAY_TOKEN=new\nA=1\n"},
        {"\xEF\xBB\xBF" "A=1\r\nexport HALYARD_RELAY_TOKEN=old\r\n", "new",
         "\xEF\xBB\xBF" "A=1\nHALYARD_RELAY_TOKEN=new\n"},
        {"\xEF\xBB\xBFHALYARD_RELAY_TOKEN=old\nA=1\n", "", "\xEF\xBB\xBF" "A=1\n"},
        // A token line whose value the reader refuses is still the token's line; and one
        // behind a refused line, which the reader never gets to, goes too.
        {"A=1\nHALYARD_RELAY_TOKEN = \"old\n", "new", "A=1\nHALYARD_RELAY_TOKEN=new\n"},
        {"HALYARD_RELAY_TOKEN=old\n[defaults]\nHALYARD_RELAY_TOKEN=older\n", "new",
         "HALYARD_RELAY_TOKEN=new\n[defaults]\n"},
        {"A=1", "v", "A=1\nHALYARD_RELAY_TOKEN=v\n"},
        {"# c\n\nA=1\n", "v", "# c\n\nA=1\nHALYARD_RELAY_TOKEN=v\n"},
        {"HALYARD_RELAY_TOKEN=old\n", "a b#\"c\\", "HALYARD_RELAY_TOKEN=\"a b#\\\"c\\\\\"\n"},
        {"", "\u3000tok\u00A0", "HALYARD_RELAY_TOKEN=tok\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("<none>"));
        // Removing the whole folder lets a row without a file start without its folder too, and no
        // row sees the file of the one before.
        fs::remove_all(cfg);
        if (c.before) write_all(local_env(), *c.before);
        auto path = set_local_env_var(root, K, c.value);
        // Reported without leaving the test, so the rows that follow still run.
        if (!path) {
            ADD_FAILURE() << path.error().full();
            continue;
        }
        EXPECT_EQ(*path, local_env());
        EXPECT_EQ(read_all(local_env()), c.after);
    }
}

// Where the rewritten file would not read back (the reader stops at a line it refuses
// before the key's line, or a kept line would read otherwise), the save is refused naming
// that line of the file as it is, never a value, and the file is left as it was.
TEST_F(ConfigWriters, SetLocalEnvVarRefusalNamesTheLineInTheWay) {
    struct Case {
        std::string before;
        std::size_t line;
        std::string cause;
    };
    const Case cases[] = {
        {"A=1\n[defaults]\nHALYARD_RELAY_TOKEN = old-s3cret\n", 2,
         "the program stops reading it at line 2: expected a variable name"},
        {"A=1\nMY-VAR=1\n", 2, "the program stops reading it at line 2: expected \"=\" after `MY`"},
        {"\xEF\xBB\xBF" "A=1\r\nB 2\r\nexport HALYARD_RELAY_TOKEN=old-s3cret\r\n", 2,
         "the program stops reading it at line 2: expected \"=\" after `B`"},
        {"A=1\nB=a\0b\nHALYARD_RELAY_TOKEN=old-s3cret\n"s, 2,
         "the program stops reading it at line 2: line holds a NUL character"},
        {"A=1\nNAME='it's'\n", 2,
         "the program stops reading it at line 2: unexpected text after the quoted value of `NAME`"},
        // Replacing a refused token line would let the reader on to lines it never read.
        {"HALYARD_RELAY_TOKEN=\"old-s3cret\nB=2\n", 1,
         "the program stops reading it at line 1: unterminated quote in the value of `HALYARD_RELAY_TOKEN`"},
        // A carriage return left at the end of a line is dropped with the line end.
        {"A=1\nB=x\r\r\nHALYARD_RELAY_TOKEN=old-s3cret\n", 2,
         "line 2 would read differently once the file is rewritten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        write_all(local_env(), c.before);
        const auto r = set_local_env_var(root, "HALYARD_RELAY_TOKEN", "new-s3cret");
        ASSERT_FALSE(r.has_value());
        // The line number stands twice in the message, in the cause and in the advice, and counts
        // lines of the file on disk from 1. A byte order mark or a CRLF line end does not shift
        // it.
        EXPECT_EQ(r.error().message(),
                  fmt::format("HALYARD_RELAY_TOKEN cannot be written so that {0} reads back the same: {1}; the file "
                              "was left unchanged. Fix or remove line {2} of {0}, then save again",
                              local_env().string(), c.cause, c.line));
        // "s3cret" is part of both the old and the new value, so one search covers both, and the
        // full text includes the inner causes as well.
        EXPECT_EQ(r.error().full().find("s3cret"), std::string::npos);
        EXPECT_EQ(read_all(local_env()), c.before);
        // The refusal comes before anything is written, so there is not even a temporary file.
        EXPECT_EQ(folder_entries(), std::vector<std::string>{".env"});
    }
}

TEST_F(ConfigWriters, SetLocalEnvVarValuesReadBackExactly) {
    // Characters that mean something in a dotenv line: quotes, "#" as the start of a comment, "="
    // and a backslash at the end. "$HOME" has to come back literally, with no variable put in its
    // place.
    const std::string values[] = {"plain", "two words", "q\"uote", "back\\slash", "#hash", "x #y", "'s'",
                                  "$HOME", "tab\tin", "zażółć", "=eq", "ends\\", "a'b\"c\\d#e"};
    for (const auto& v : values) {
        // Each round starts from one other variable, which makes the written one the second entry.
        write_all(local_env(), "OTHER=1\n");
        ASSERT_TRUE(set_local_env_var(root, "HALYARD_RELAY_TOKEN", v).has_value()) << v;
        const auto parsed = parse_dotenv(read_all(local_env()));
        ASSERT_FALSE(parsed.error.has_value()) << *parsed.error;
        // An exact count: a badly quoted value that spilled into another entry, or a lost OTHER,
        // would change it.
        ASSERT_EQ(parsed.entries.size(), 2u);
        EXPECT_EQ(parsed.entries[1], (DotenvEntry{"HALYARD_RELAY_TOKEN", v}));
        // And through the loader into the configuration.
        auto loaded = load_app_config(root);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().full();
        EXPECT_EQ(loaded->relay.publish_token, v);
        // Clears the variable between rounds, so a value left in the environment cannot stand in
        // for the one just written to the file.
        env.unset("HALYARD_RELAY_TOKEN");
    }
}

TEST_F(ConfigWriters, SetLocalEnvVarRefusesLinesAndBadNames) {
    write_all(local_env(), "KEEP=1\n");
    struct Case {
        std::string key;
        std::string value;
    };
    // The first row would add a second variable to the file if its line break went through;
    // trimming does not help, as the break lies inside the value. The keys fail for being empty,
    // for a leading digit or for a character outside letters, digits and "_".
    const Case cases[] = {
        {"HALYARD_RELAY_TOKEN", "a\nEVIL=1"}, {"HALYARD_RELAY_TOKEN", "a\rb"},
        {"HALYARD_RELAY_TOKEN", std::string("a\0b", 3)}, {"HALYARD_RELAY_TOKEN", "bad\xFF"},
        {"", "v"}, {"1ABC", "v"}, {"A B", "v"}, {"A=B", "v"}, {"A\nB", "v"}, {"A-B", "v"},
    };
    for (const auto& c : cases) {
        auto r = set_local_env_var(root, c.key, c.value);
        ASSERT_FALSE(r.has_value()) << c.key << " " << c.value;
        EXPECT_FALSE(r.error().message().empty());
        // Compared after each row, so a partial write is pinned to the call that made it.
        EXPECT_EQ(read_all(local_env()), "KEEP=1\n");
    }
    // Nothing is created for a refused call either.
    fs::remove_all(cfg);
    // Key and value are checked before the parent folder is created, so a refused call leaves no
    // empty folder.
    EXPECT_FALSE(set_local_env_var(root, "BAD KEY", "v").has_value());
    EXPECT_FALSE(fs::exists(cfg));
}

TEST_F(ConfigWriters, SetLocalEnvVarLeavesAFileThatIsNotUtf8) {
    // The byte 0xE9 starts a three-byte sequence in UTF-8, but a line break follows. The key's own
    // line is sound; the file is still refused as a whole, since the other line could not be kept
    // and read reliably.
    const std::string contents = "A=caf\xE9\nHALYARD_RELAY_TOKEN=old\n";
    write_all(local_env(), contents);
    auto r = set_local_env_var(root, "HALYARD_RELAY_TOKEN", "new");
    ASSERT_FALSE(r.has_value());
    // Searched for as a part, because the message also carries the file's path.
    EXPECT_NE(r.error().message().find("not valid UTF-8"), std::string::npos);
    EXPECT_EQ(read_all(local_env()), contents);
}

TEST_F(ConfigWriters, DotenvFileIsOwnerOnlyAndReplacedWhole) {
    ASSERT_TRUE(set_local_env_var(root, "HALYARD_RELAY_TOKEN", "t").has_value());
    struct stat st {};
    ASSERT_EQ(::stat(local_env().c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field, leaving the
    // permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing readable-by-all file is tightened when rewritten.
    fs::permissions(local_env(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
    ASSERT_TRUE(set_local_env_var(root, "HALYARD_RELAY_TOKEN", "u").has_value());
    ASSERT_EQ(::stat(local_env().c_str(), &st), 0);
    // This differs from the TOML file, which keeps the permissions it had: the dotenv file gets
    // 0600 at each save.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{".env"});
}

TEST_F(ConfigWriters, WritersChangeNeitherEnvironmentNorFallbackFolders) {
    // Without the variable the two files go to their places below the project root, and no longer
    // into one common folder: .env directly in vireo, local.toml one level deeper in its config
    // folder.
    env.unset("HALYARD_CONFIG_DIR");
    ASSERT_TRUE(set_local_env_var(root, "HALYARD_RELAY_TOKEN", "t").has_value());
    ASSERT_TRUE(save_logs_config(root, TranslationLogsConfig{}).has_value());
    EXPECT_TRUE(fs::is_regular_file(root / "vireo" / ".env"));
    EXPECT_TRUE(fs::is_regular_file(root / "vireo" / "config" / "local.toml"));
    // Saving changes the file only. The running process does not see the new token in its
    // environment.
    EXPECT_EQ(std::getenv("HALYARD_RELAY_TOKEN"), nullptr);
}

}  // namespace
}  // namespace halyard

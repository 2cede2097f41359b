/*
 * These tests drive the settings loader end to end: most write TOML and dotenv files into a folder
 * tree under `root`, call `load_app_config` on it, and check the resulting record or the error.
 * Two cases at the top test the helpers that settle the target languages and merge tables, without
 * touching any file. The fixture's `env` changes the process environment, because
 * HALYARD_CONFIG_DIR picks the per-user folder and the keys are read from variables. Errors are
 * checked at two depths: `message()` for the outer context and `full()` for text that includes the
 * cause.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "config/config_toml.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

using testing::ConfigTreeTest;
using testing::write_all;
namespace fs = std::filesystem;

// ---- Helpers of loading ---------------------------------------------------------------

TEST(ConfigLoading, EffectiveTargetLanguages) {
    // `list` and `single` are the two inputs, `target_languages` and `target_language`; `expected`
    // is what the helper makes of them together.
    struct Case {
        std::vector<std::string> list;
        std::string single;
        std::vector<std::string> expected;
    };
    // Entries are trimmed, Unicode spaces included, and repeats are dropped without regard to
    // case, the first spelling staying: "EN-us" beats "en-US". The single language counts only
    // when the list has no entries at all, so a list of blanks with "de" beside it still gives
    // nothing.
    const Case cases[] = {
        {{"de", "DE", " fr ", ""}, "xx", {"de", "fr"}},
        {{"EN-us", "en-US", "\u00A0pt-BR\u3000"}, "", {"EN-us", "pt-BR"}},
        {{}, " it ", {"it"}},
        {{}, "  ", {}},
        {{" ", ""}, "de", {}},
    };
    for (const auto& c : cases) {
        DeepLConfig d;
        d.target_languages = c.list;
        d.target_language = c.single;
        EXPECT_EQ(effective_target_languages(d), c.expected);
    }
}

TEST(ConfigLoading, MergeReplacesNonTablesAndMergesTables) {
    auto base = parse_toml_text("a = [1, 2]\n[t]\nx = 1\ny = 2\n[u]\nk = 1\n");
    // The overlay meets every kind of key: `a` and `t.y` are in both, `u` is a table in the base
    // but an integer here, and `t.z` and `v` are new. `t.x` is missing here and must survive.
    auto overlay = parse_toml_text("a = [3]\nu = 5\n[t]\ny = 3\nz = 4\n[v]\nw = 1\n");
    ASSERT_TRUE(base && overlay);
    merge_toml_tables(*base, std::move(*overlay));
    auto expected = parse_toml_text("a = [3]\nu = 5\n[t]\nx = 1\ny = 3\nz = 4\n[v]\nw = 1\n");
    ASSERT_TRUE(expected);
    EXPECT_EQ(*base, *expected);
}

// Paths of the two TOML files inside the project tree. The tests depend on a default file already
// standing there, since a load without one fails.
class ConfigLoad : public ConfigTreeTest {
protected:
    fs::path default_file() const { return root / "vireo" / "config" / "default.toml"; }
    fs::path backend_local() const { return root / "vireo" / "config" / "local.toml"; }
};

TEST_F(ConfigLoad, EmptyDefaultFileGivesDefaults) {
    auto c = load_app_config(root);
    ASSERT_TRUE(c.has_value()) << c.error().full();
    // Comparing the JSON of both records covers all the settings it writes in one check, so an
    // empty file must leave them at their built-in values.
    EXPECT_EQ(app_config_json(*c), app_config_json(AppConfig{}));
    EXPECT_EQ(c->deepl.target_language, "en-US");
    EXPECT_EQ(c->deepl.auth_key, "");
}

TEST_F(ConfigLoad, ShippedDefaultFileLoads) {
    // This reads the source tree's own files instead of the test tree, so a default file that no
    // longer fits the records fails here.
    auto c = load_app_config(HALYARD_SOURCE_DIR);
    ASSERT_TRUE(c.has_value()) << c.error().full();
}

TEST_F(ConfigLoad, DefaultFileProblemsNameTheFile) {
    struct Case {
        std::optional<std::string> contents;  // nullopt: no file
        const char* cause;
    };
    const Case cases[] = {
        {std::nullopt, "No such file"},
        {"[deepl\n", "TOML parse error"},
        {"a = 1\na = 2\n", "TOML parse error"},
        {"a = \"\xFF\"\n", "UTF-8"},
    };
    for (const auto& c : cases) {
        // Removing the file first gives the `nullopt` case a missing file, not the one left by the
        // case before.
        fs::remove(default_file());
        if (c.contents) write_all(default_file(), *c.contents);
        auto r = load_app_config(root);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "loading " + default_file().string());
        EXPECT_NE(r.error().full().find(c.cause), std::string::npos) << r.error().full();
    }
}

TEST_F(ConfigLoad, WrongTypeFailsWithParsingContext) {
    // An integer stands where the `deepl` table belongs. The TOML itself is fine, so the error
    // carries the parsing context and not a file name.
    write_all(backend_local(), "deepl = 5\n");
    auto r = load_app_config(root);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parsing Vireo app config");
    EXPECT_NE(r.error().full().find("struct DeepLConfig"), std::string::npos);
}

// A folder name cut at a NUL would send the session's log elsewhere: the file is refused
// at load, in whichever file and form the value stands.
TEST_F(ConfigLoad, LogFolderWithANulCharacterIsRefused) {
    // The per-user file lies outside the project tree and is found only through
    // HALYARD_CONFIG_DIR, which the loop sets for each case.
    const fs::path user_local = root / "user" / "local.toml";
    const struct {
        const char* name;
        fs::path file;
        std::string text;
    } cases[] = {
        {"the local file", backend_local(), "[logs]\nenabled = true\ndirectory = \"/tmp/logs\\u0000/other\"\n"},
        {"the configuration folder's file", user_local, "[logs]\ndirectory = \"\\u0000\"\n"},
        {"the default file", default_file(), "[logs]\ndirectory = \"logs\\u0000\"\n"},
        {"a section read by position", backend_local(), "logs = [true, \"a\\u0000b\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both local files are removed and the default file is emptied before each case; otherwise
        // a value refused in one case would make the next one fail for the wrong reason.
        for (const fs::path& f : {backend_local(), user_local}) fs::remove(f);
        write_all(default_file(), "");
        env.set("HALYARD_CONFIG_DIR", user_local.parent_path().string());
        write_all(c.file, c.text);
        auto r = load_app_config(root);
        ASSERT_FALSE(r.has_value());
        // The whole text is compared, so the key must read `logs.directory` even when the value
        // came from an array by position, where the file never names it.
        EXPECT_EQ(r.error().full(),
                  "parsing Vireo app config: invalid value for key `logs.directory`: translation log folder must "
                  "not contain a NUL character");
    }
}

// Three layers are merged, each later one winning: the default file, the project's local.toml,
// then the one in the configuration folder. `chunk_ms` goes from 50 to 20 on the way.
TEST_F(ConfigLoad, LocalFilesMergeOverDefaultsInOrder) {
    write_all(default_file(), "[deepl]\nformality = \"less\"\ntarget_languages = [\"fr\", \"it\"]\nsource_language = \"de\"\n");
    write_all(backend_local(), "[deepl]\ntarget_languages = [\"es\"]\nsource_language = \"en\"\n[audio]\nchunk_ms = 50\n");
    const fs::path cfg = root / "user";
    env.set("HALYARD_CONFIG_DIR", cfg.string());
    write_all(cfg / "local.toml", "[audio]\nchunk_ms = 20\n");
    auto c = load_app_config(root);
    ASSERT_TRUE(c.has_value()) << c.error().full();
    EXPECT_EQ(c->deepl.formality, "less");  // untouched key of a merged table
    EXPECT_EQ(c->deepl.source_language, "en");
    EXPECT_EQ(c->deepl.target_languages, std::vector<std::string>{"es"});  // arrays replace whole
    // No file sets the single language; it follows the first entry of the merged list.
    EXPECT_EQ(c->deepl.target_language, "es");
    EXPECT_EQ(c->audio.chunk_ms, 20u);  // the configuration folder's file comes last
}

// Shows how the list and the single language are brought into line after the merge. What matters
// is which of the two a local file sets, not just which values end up in the merged table.
TEST_F(ConfigLoad, TargetLanguageRule) {
    struct Case {
        const char* default_toml;
        const char* local_toml;
        std::vector<std::string> list;
        std::string single;
    };
    // A local single language replaces a default list, so "de" over ["fr", "it"] gives just "de",
    // and it is kept untrimmed. A local list wins over a local single language and is trimmed and
    // stripped of repeats. With an empty list and a blank single language, nothing is filled in.
    const Case cases[] = {
        {"[deepl]\ntarget_languages = [\"fr\", \"it\"]\n", "[deepl]\ntarget_language = \"de\"\n", {"de"}, "de"},
        {"", "[deepl]\ntarget_language = \" de \"\n", {" de "}, " de "},
        {"", "[deepl]\ntarget_languages = [\" de\", \"DE\", \"fr \", \"\"]\n", {"de", "fr"}, "de"},
        {"", "[deepl]\ntarget_language = \"it\"\ntarget_languages = [\"fr\", \"de\"]\n", {"fr", "de"}, "fr"},
        {"", "[deepl]\ntarget_language = \" \"\ntarget_languages = []\n", {}, " "},
        // Keys in the default file do not count as set by a local file.
        {"[deepl]\ntarget_language = \"de\"\ntarget_languages = [\"pl\"]\n", "", {"pl"}, "pl"},
        // A local list resets the single language to its first entry.
        {"[deepl]\ntarget_language = \"de\"\n", "[deepl]\ntarget_languages = [\"sv\"]\n", {"sv"}, "sv"},
    };
    // Both files are rewritten for each case, an empty text standing for a file that sets nothing,
    // so no case sees the settings of another.
    for (const auto& c : cases) {
        write_all(default_file(), c.default_toml);
        write_all(backend_local(), c.local_toml);
        auto r = load_app_config(root);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_EQ(r->deepl.target_languages, c.list) << c.local_toml;
        EXPECT_EQ(r->deepl.target_language, c.single) << c.local_toml;
    }
}

// One local file sets the single language and the later one sets the list. Both count as set
// locally, and the list wins as it would within one file; "de" must not push out ["ja", "ko"].
TEST_F(ConfigLoad, FlagsFromEitherLocalCandidateCount) {
    write_all(default_file(), "[deepl]\ntarget_languages = [\"fr\", \"it\"]\n");
    write_all(backend_local(), "[deepl]\ntarget_language = \"de\"\n");
    const fs::path cfg = root / "user";
    env.set("HALYARD_CONFIG_DIR", cfg.string());
    write_all(cfg / "local.toml", "[deepl]\ntarget_languages = [\"ja\", \"ko\"]\n");
    auto r = load_app_config(root);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->deepl.target_languages, (std::vector<std::string>{"ja", "ko"}));
    EXPECT_EQ(r->deepl.target_language, "ja");
}

TEST_F(ConfigLoad, ConfigDirectoryVariable) {
    // A value of blanks only counts as unset, and so does one that is not valid UTF-8. Any other
    // value is used exactly as it stands: the spaces around "/some/dir" stay part of the path.
    env.set("HALYARD_CONFIG_DIR", " \t ");
    EXPECT_EQ(local_config_path(root), root / "vireo" / "config" / "local.toml");
    EXPECT_EQ(local_env_path(root), root / "vireo" / ".env");
    env.set("HALYARD_CONFIG_DIR", " /some/dir ");
    EXPECT_EQ(local_config_path(root), fs::path(" /some/dir ") / "local.toml");
    EXPECT_EQ(local_env_path(root), fs::path(" /some/dir ") / ".env");
    env.set("HALYARD_CONFIG_DIR", "/x\xFF");
    EXPECT_EQ(local_config_path(root), root / "vireo" / "config" / "local.toml");
    env.unset("HALYARD_CONFIG_DIR");
    EXPECT_EQ(local_config_path(root), root / "vireo" / "config" / "local.toml");
}

// Without HALYARD_CONFIG_DIR the program writes a saved token and local settings into the
// project folder, and the loader also reads the root's dotenv file: in a checkout, git
// must leave all three alone, or `git add -A` commits a secret.
TEST_F(ConfigLoad, LocalFilesInTheProjectFolderAreIgnoredByGit) {
    const fs::path source = HALYARD_SOURCE_DIR;
    const std::string git = "git -C '" + source.string() + "'";
    // `rev-parse` succeeds only inside a work tree. A source folder without git has no ignore
    // rules to check, so the test is skipped there.
    if (std::system((git + " rev-parse --is-inside-work-tree >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << source << " is not a git checkout";
    for (const fs::path& file : {source / ".env", local_env_path(source), local_config_path(source)}) {
        // git runs with `-C` in the source folder, so the path is given relative to that folder.
        const std::string relative = fs::relative(file, source).string();
        // Exit status 0: ignored (and not tracked).
        EXPECT_EQ(std::system((git + " check-ignore -q -- '" + relative + "'").c_str()), 0)
            << relative << " is not ignored by git";
    }
}

TEST_F(ConfigLoad, ConfigDirectoryNamingTheBackendFolderMergesOnce) {
    write_all(backend_local(), "[audio]\nchunk_ms = 20\n");
    // The `.` and the trailing slash make this path differ as text from the project's own config
    // folder although both name the same place.
    env.set("HALYARD_CONFIG_DIR", (root / "vireo" / "." / "config" / "").string());
    auto r = load_app_config(root);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->audio.chunk_ms, 20u);
}

TEST_F(ConfigLoad, LocalCandidateProblemsNameTheFile) {
    // A folder in the place of the file.
    fs::create_directories(backend_local());
    auto r = load_app_config(root);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "loading " + backend_local().string());
    // The folder has to go before the second half, or the load would stop at it again and never
    // reach the per-user file.
    fs::remove(backend_local());

    const fs::path cfg = root / "user";
    env.set("HALYARD_CONFIG_DIR", cfg.string());
    write_all(cfg / "local.toml", "[relay\n");
    r = load_app_config(root);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "loading " + (cfg / "local.toml").string());
}

// How far a load gets through the files, told from the files alone, agrees with where the
// load itself stops.
TEST_F(ConfigLoad, ReachOfTheSettingsFilesIsWhereTheLoadStops) {
    // `files` is the number of files the reach lists and `read` how many of them read well from
    // the front. The default file is listed even when missing, a local file only when it exists:
    // with nothing on disk the counts are 1 and 0.
    const fs::path user_local = root / "user" / "local.toml";
    const struct {
        const char* name;
        std::optional<std::string> defaults, project_local, user;  // nullopt: no file
        std::size_t files, read;
        bool loads;
    } cases[] = {
        {"every file reads", "", "[audio]\nchunk_ms = 50\n", "[logs]\nenabled = true\n", 3, 3, true},
        {"a refused value is no file's fault", "", "[logs]\nenabled = \"yes\"\n", "", 3, 3, false},
        {"the defaults are not TOML", "[logs\n", "", "", 3, 0, false},
        {"the project's local.toml is not TOML", "", "[audio\n", "", 3, 1, false},
        {"the per-user local.toml is not TOML", "", "", "[audio\n", 3, 2, false},
        {"no defaults and no local files", std::nullopt, std::nullopt, std::nullopt, 1, 0, false},
        {"no defaults before a local file", std::nullopt, std::nullopt, "", 2, 0, false},
    };
    env.set("HALYARD_CONFIG_DIR", user_local.parent_path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& f : {default_file(), backend_local(), user_local}) fs::remove(f);
        if (c.defaults) write_all(default_file(), *c.defaults);
        if (c.project_local) write_all(backend_local(), *c.project_local);
        if (c.user) write_all(user_local, *c.user);
        const SettingsFilesReach reach = settings_files_reach(root);
        ASSERT_EQ(reach.files.size(), c.files);
        EXPECT_EQ(reach.files.front().kind, SettingsFileKind::defaults);
        EXPECT_EQ(reach.read, c.read);
        const auto loaded = load_app_config(root);
        ASSERT_EQ(loaded.has_value(), c.loads);
        // When `read` is short of the list, it is also the index of the file that stops the load.
        // With a broken project local.toml, `read` is 1 and `files[1]` is that file. When all
        // files read, a failure can only come from the values.
        if (reach.read < reach.files.size())
            EXPECT_EQ(loaded.error().message(), settings_file_context(reach.files[reach.read].path));
        else if (!loaded)
            EXPECT_EQ(loaded.error().message(), "parsing Vireo app config");
    }
}

TEST_F(ConfigLoad, UnreadableLocalFileFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    // The content is valid TOML, so nothing but the missing permission can make this load fail.
    write_all(backend_local(), "[audio]\n");
    fs::permissions(backend_local(), fs::perms::none);
    auto r = load_app_config(root);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "loading " + backend_local().string());
    EXPECT_NE(r.error().full().find("Permission denied"), std::string::npos);
}

TEST_F(ConfigLoad, DotenvFilesAreAppliedInOrderEachReplacing) {
    // Both variables start out set, so the checks below show that dotenv values replace what the
    // process already had. DEEPL_AUTH_KEY is then replaced again by the backend's file, while
    // OPENAI_API_KEY keeps the root's value because that file does not name it.
    env.set("DEEPL_AUTH_KEY", "from-parent");
    env.set("OPENAI_API_KEY", "from-parent");
    // The load itself puts this variable into the process environment, where the `getenv` check
    // below finds it.
    env.add("HALYARD_TEST_DOTENV_ONLY_ROOT");
    write_all(root / ".env", "DEEPL_AUTH_KEY=from-root\nOPENAI_API_KEY=from-root\nHALYARD_TEST_DOTENV_ONLY_ROOT=r\n");
    write_all(root / "vireo" / ".env", "DEEPL_AUTH_KEY=from-backend\n");
    auto c = load_app_config(root);
    ASSERT_TRUE(c.has_value()) << c.error().full();
    EXPECT_EQ(c->deepl.auth_key, "from-backend");
    EXPECT_EQ(c->openai.auth_key, "from-root");
    EXPECT_STREQ(std::getenv("HALYARD_TEST_DOTENV_ONLY_ROOT"), "r");
    EXPECT_EQ(c->relay.publish_token, "");
}

TEST_F(ConfigLoad, ConfigDirectoryFromDotenvPicksTheLocalFiles) {
    const fs::path cfg = root / "user";
    // The configuration folder is named only in the root's dotenv file, so that file must be
    // applied before the folder is looked up, for its dotenv file and its local.toml alike.
    write_all(root / ".env", "HALYARD_CONFIG_DIR=" + cfg.string() + "\n");
    write_all(cfg / ".env", "HALYARD_RELAY_TOKEN=from-local\nDEEPL_AUTH_KEY=\n");
    // The backend's file sets both keys too, which shows that the configuration folder's dotenv
    // file is applied after it: an empty DEEPL_AUTH_KEY there replaces "x".
    write_all(root / "vireo" / ".env", "HALYARD_RELAY_TOKEN=from-backend\nDEEPL_AUTH_KEY=x\n");
    write_all(cfg / "local.toml", "[relay]\nevent_slug = \"hall\"\n");
    auto c = load_app_config(root);
    ASSERT_TRUE(c.has_value()) << c.error().full();
    EXPECT_EQ(c->relay.publish_token, "from-local");
    EXPECT_EQ(c->deepl.auth_key, "");  // present but empty
    EXPECT_EQ(c->relay.event_slug, "hall");
}

TEST_F(ConfigLoad, RefusedDotenvLineStopsThatFileOnly) {
    env.add("HALYARD_TEST_DOTENV_A");
    env.add("HALYARD_TEST_DOTENV_B");
    // The line before the refused one takes effect and the line after it does not, yet the load
    // goes on. In the backend's file the bad bytes come first, so nothing of it is applied.
    write_all(root / ".env", "HALYARD_TEST_DOTENV_A=1\nthis is not a line\nHALYARD_TEST_DOTENV_B=2\n");
    write_all(root / "vireo" / ".env", "\xFF\xFE\nOPENAI_API_KEY=x\n");
    write_all(root / "vireo" / "config" / "default.toml", "");
    env.set("HALYARD_CONFIG_DIR", (root / "user").string());
    fs::create_directories(root / "user" / ".env");  // a folder: skipped
    auto c = load_app_config(root);
    ASSERT_TRUE(c.has_value()) << c.error().full();
    EXPECT_STREQ(std::getenv("HALYARD_TEST_DOTENV_A"), "1");
    EXPECT_EQ(std::getenv("HALYARD_TEST_DOTENV_B"), nullptr);
    EXPECT_EQ(c->openai.auth_key, "");
}

TEST_F(ConfigLoad, KeysComeFromTheEnvironmentUnchanged) {
    env.set("DEEPL_AUTH_KEY", "  spaced  ");
    env.set("OPENAI_API_KEY", "bad\xFF");
    env.set("HALYARD_RELAY_TOKEN", "");
    // The file's `auth_key` must give way to the variable, which is taken with its surrounding
    // spaces.
    write_all(default_file(), "[deepl]\nauth_key = \"from-file\"\n");
    auto c = load_app_config(root);
    ASSERT_TRUE(c.has_value()) << c.error().full();
    EXPECT_EQ(c->deepl.auth_key, "  spaced  ");
    EXPECT_EQ(c->openai.auth_key, "");  // not valid UTF-8: as if absent
    EXPECT_EQ(c->relay.publish_token, "");
}

}  // namespace
}  // namespace halyard

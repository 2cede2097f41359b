/*
 * Checks the start-up decisions first with plain values, then with small folder trees on disk, and
 * last with real failed starts of the server task. The folder tests build a project under a
 * temporary base and vary one search input at a time, so that the folder returned shows which rule
 * decided. The page tests look for escaped text in the HTML, since the page is built from texts it
 * does not control. The final test runs the server task to its failure and feeds the reported
 * failure to the page, which ties the page to what the server really reports.
 */
#include "desktop/startup.hpp"

#include <fstream>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "app/serve.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/start_failure_cases.hpp"
#include "testkit/test_util.hpp"

namespace halyard::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ParsePort, ReadsOnlyPlainDecimalPortsAndFallsBackOtherwise) {
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
    };
    // Port 0 is a valid reading and not a fallback, and leading zeros are read as decimal, so
    // "00080" is 80. 65535 and 65536 stand on either side of the limit.
    const Case cases[] = {
        {std::nullopt, 8876}, {"", 8876},       {" 9000", 8876},  {"9000 ", 8876},  {"-9000", 8876},
        {"+", 8876},          {"65536", 8876},  {"99999999999999999999", 8876},     {"90a0", 8876},
        {"abc", 8876},        {"9000.0", 8876}, {"++9000", 8876}, {"\xff", 8876},   {"+9000", 9000},
        {"9000", 9000},       {"0", 0},         {"65535", 65535}, {"00080", 80},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.value), c.port) << (c.value ? *c.value : "<unset>");
}

TEST(BaseUrl, CarriesHostAndPort) {
    EXPECT_EQ(base_url(server_host, 8876), "http://127.0.0.1:8876");
    EXPECT_EQ(base_url(server_host, parse_port("0")), "http://127.0.0.1:0");
}

TEST(ConfigDir, PrefersAbsoluteXdgConfigHomeThenHome) {
    EXPECT_EQ(*config_dir_from_env("/x/conf", "/home/u"), fs::path("/x/conf/app.halyard.desktop"));
    EXPECT_EQ(*config_dir_from_env("relative", "/home/u"), fs::path("/home/u/.config/app.halyard.desktop"));
    EXPECT_EQ(*config_dir_from_env("", "/home/u"), fs::path("/home/u/.config/app.halyard.desktop"));
    EXPECT_EQ(*config_dir_from_env(std::nullopt, "/home/u"), fs::path("/home/u/.config/app.halyard.desktop"));
    EXPECT_FALSE(config_dir_from_env(std::nullopt, std::nullopt).has_value());
}

// Gives each test a base folder of its own, removed afterwards, and helpers that build projects
// and stand in for the search's callbacks.
class ProjectRootSearch : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        base_ = fs::temp_directory_path() / ("halyard-root-" + std::to_string(rd()));
        fs::create_directories(base_);
        // The search returns a canonical path for the environment rule, and the temporary folder
        // may itself lie behind a link; without this the comparisons with paths under `base_`
        // could fail.
        base_ = fs::canonical(base_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Creates both markers and hands the folder back, so that a call can be nested in the set-up
    // of another path.
    fs::path make_project(const fs::path& dir) {
        fs::create_directories(dir / "frontend");
        fs::create_directories(dir / "vireo");
        std::ofstream(dir / "vireo" / "Project.toml") << "name = \"x\"\n";
        return dir;
    }
    // The lambda holds its own copy of the path, so the callback stays valid after the argument is
    // gone.
    static std::function<Result<fs::path>()> gives(fs::path p) {
        return [p] { return Result<fs::path>(p); };
    }
    static std::function<Result<fs::path>()> fails(std::string m) {
        return [m] { return Result<fs::path>(std::unexpected(Error(m))); };
    }

    fs::path base_;
};

TEST_F(ProjectRootSearch, EnvironmentWinsWithoutMarkerTestAndMustResolve) {
    const fs::path plain = base_ / "plain";
    fs::create_directories(plain);
    const fs::path project = make_project(base_ / "project");

    ProjectRootInputs in;
    // The detour through ".." shows that the result is resolved and not merely handed back. The
    // folder has no markers, yet it must win over the executable's project.
    in.env_project_root = (base_ / "plain" / ".." / "plain").string();
    // The search only takes parent paths of the executable, so neither this file nor its "build"
    // folder needs to exist.
    in.executable = project / "build" / "halyard";
    EXPECT_EQ(*find_project_root(in), plain);

    // The executable still lies in a valid project here, so a failure proves that a bad
    // environment value does not fall through to the next rule.
    in.env_project_root = (base_ / "missing").string();
    EXPECT_FALSE(find_project_root(in).has_value());
    in.env_project_root = "";
    EXPECT_FALSE(find_project_root(in).has_value());

    // Not valid UTF-8: counts as unset, so the executable rule decides.
    in.env_project_root = std::string("\xff\xfe");
    EXPECT_EQ(*find_project_root(in), project);
}

TEST_F(ProjectRootSearch, NearestAncestorOfTheExecutableHoldingBothMarkers) {
    const fs::path outer = make_project(base_ / "outer");
    const fs::path inner = make_project(outer / "nested");
    fs::create_directories(inner / "build" / "bin");
    ProjectRootInputs in;
    in.executable = inner / "build" / "bin" / "halyard";
    // The guess names the outer project, so getting the inner one shows that the executable's
    // ancestors are tried before the guess.
    in.infer_project_root = gives(outer);
    EXPECT_EQ(*find_project_root(in), inner);

    // Only one marker is not enough.
    fs::remove(inner / "vireo" / "Project.toml");
    // The walk passes "inner", which now has only "frontend", and goes on up to its parent
    // "outer".
    EXPECT_EQ(*find_project_root(in), outer);
}

TEST_F(ProjectRootSearch, InferredFolderMustPassTheMarkerTestAndItsErrorOnlySkips) {
    const fs::path project = make_project(base_ / "project");
    const fs::path half = base_ / "half";
    fs::create_directories(half / "frontend");
    const fs::path resources = base_ / "share";
    fs::create_directories(resources / "frontend");

    ProjectRootInputs in;
    // Puts the executable outside the project, so that its ancestors under the base folder hold no
    // markers and the later rules get their turn.
    in.executable = base_ / "elsewhere" / "halyard";
    in.infer_project_root = gives(project);
    in.resource_dir = gives(resources);
    // Both remaining rules could answer here; the inferred folder must come before the resource
    // folder.
    EXPECT_EQ(*find_project_root(in), project);

    // "half" has "frontend" but no "vireo/Project.toml". The same content is enough for the
    // resource folder, which is held to the weaker test.
    in.infer_project_root = gives(half);
    EXPECT_EQ(*find_project_root(in), resources);

    in.infer_project_root = fails("Could not infer project root");
    EXPECT_EQ(*find_project_root(in), resources);
}

TEST_F(ProjectRootSearch, ResourceFolderErrorsAndNothingFound) {
    ProjectRootInputs in;
    in.executable = base_ / "bin" / "halyard";
    // No guess is set, so the search skips that empty function and comes to the resource folder,
    // whose own error must come back unchanged.
    in.resource_dir = fails("no resource folder");
    auto r = find_project_root(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no resource folder");

    // This folder is never created. The callback succeeds, so the search ends with its general
    // message and not with an error of the callback.
    in.resource_dir = gives(base_ / "share-without-frontend");
    r = find_project_root(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Could not find project resources. Set HALYARD_PROJECT_ROOT to the repository root.");
}

}  // namespace
}  // namespace halyard::desktop

namespace halyard::desktop {
namespace {

TEST(ServerFailurePage, NamesTheFailureAsTextOnly) {
    StartFailure failure;
    failure.summary = "port 8876 is already in use: is the program already running?";
    const std::string page = server_failure_page(failure, "http://127.0.0.1:8876");
    EXPECT_NE(page.find("<p id=\"failure\">port 8876 is already in use: is the program already running?</p>"),
              std::string::npos);
    EXPECT_NE(page.find("http://127.0.0.1:8876"), std::string::npos);
    // Every text comes from outside the page (a cause may quote a settings file): none can
    // add markup.
    const std::string hostile_text = "<script>alert(1)</script> & \"x\"";
    const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;";
    // The same text fills the summary, one cause, one entry in each of the two file lists and the
    // advice, so every field the page prints is covered.
    StartFailure hostile{StartFailureCause::settings, hostile_text, {hostile_text}, {hostile_text}, {hostile_text},
                         hostile_text};
    const std::string hostile_page = server_failure_page(hostile, "http://127.0.0.1:1");
    EXPECT_EQ(hostile_page.find("<script>"), std::string::npos);
    std::size_t shown = 0;
    for (std::size_t at = hostile_page.find(escaped); at != std::string::npos; at = hostile_page.find(escaped, at + 1))
        ++shown;
    // One for each filled field: summary, cause, file read, file not read and advice. A smaller
    // count would mean that a text was dropped or escaped differently.
    EXPECT_EQ(shown, 5u);
}

}  // namespace
}  // namespace halyard::desktop

namespace halyard::desktop {
namespace {

// The page tells each start failure as the server task reports it: the failure, every cause,
// the settings files read and not read and the advice that fits, in that order, and no
// advice that does not fit; the log's line tells the failure and its causes.
TEST(ServerFailurePage, TellsEachStartFailureWithTheAdviceThatFits) {
    for (const auto& c : testkit::start_failure_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path project = fs::canonical(halyard::testing::fresh_temp_dir("halyard-start-failure"));
        c.arrange(project);
        halyard::testing::SavedEnv env({"HALYARD_CONFIG_DIR"});
        ::setenv("HALYARD_CONFIG_DIR", testkit::start_case_config_dir(project).c_str(), 1);
        boost::asio::io_context ioc;
        std::optional<boost::asio::ip::tcp::acceptor> taken;
        // Port 0 lets the system pick a free port, which the acceptor then holds. It must live
        // until the server task has run, or the port would be free again.
        if (c.port_taken) taken.emplace(ioc, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
        ServeOptions options;
        options.port = taken ? taken->local_endpoint().port() : std::uint16_t{0};
        options.project_root = project;
        options.create_runtime = create_session_runtime;
        // A start that does not fail ends here, so that the test fails instead of serving on.
        auto [stop, stopped] = oneshot();
        options.stop = std::move(stopped);
        // `stop` is captured by reference; it outlives the callback because the event loop
        // finishes within this pass of the loop.
        options.on_listening = [&stop](std::uint16_t) { stop.send(); };
        std::optional<StartFailure> reported;
        testkit::LogCapture log{log_targets::server, spdlog::level::err};
        // This only queues the task; the work happens in run() below, which returns once the task
        // has ended. `options` is moved away here, so the port is read from the acceptor
        // afterwards.
        boost::asio::co_spawn(
            ioc,
            run_server_task(std::move(options), ServerProgram::desktop, [&](const StartFailure& f) { reported = f; }),
            boost::asio::detached);
        ioc.run();
        // Stops before `reported` is read: it is empty when the server started after all and was
        // ended through `stop`.
        ASSERT_TRUE(reported);
        EXPECT_EQ(reported->cause, c.cause);

        const auto told = c.told(ServerProgram::desktop, project, taken ? taken->local_endpoint().port() : 0);
        const std::string page = server_failure_page(*reported, "http://127.0.0.1:8876");
        std::vector<std::string> escaped;
        // The page holds escaped text, so the expected texts go through the same escaping before
        // they are looked for.
        for (const auto& text : told.report()) escaped.push_back(escape_html(text));
        testkit::expect_in_order(page, escaped);
        for (const auto& text : c.not_told(ServerProgram::desktop))
            EXPECT_EQ(page.find(escape_html(text)), std::string::npos) << "told: " << text << "\n" << page;
        std::string lines;
        for (const auto& line : log.lines()) lines += line + "\n";
        // The log is plain text, so here the expected texts are compared unescaped, and only
        // within the line that holds the failure's lead.
        testkit::expect_in_order(testkit::line_holding(lines, testkit::start_failure_log_lead), told.logged());
        fs::remove_all(project);
    }
}

}  // namespace
}  // namespace halyard::desktop

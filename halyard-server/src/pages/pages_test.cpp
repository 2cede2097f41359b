/*
 * Checks the page code without a server: number parsing and overlay markup from queries in memory,
 * then the root guess and the reader's errors on real folders. Those folders lie in the system's
 * temporary directory and carry the process id in their names, so runs side by side do not share
 * them.
 */
#include "pages/pages.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halyard {
namespace {

namespace fs = std::filesystem;

// The fallback 7 is no row's valid result, so a 7 means the value was refused. "0" shows that a
// parsed zero is not mistaken for a missing number.
TEST(QueryNumber, DecimalDigitsWithOptionalPlusOnly) {
    const struct {
        const char* value;
        std::uint32_t expected;
    } cases[] = {
        {"30", 30}, {"+30", 30}, {"0", 0}, {"4294967295", 4294967295u}, {"4294967296", 7}, {"", 7},
        {"+", 7},   {"-1", 7},   {" 30", 7}, {"30 ", 7}, {"3.0", 7}, {"0x10", 7}, {"++3", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(query_u32({{"n", c.value}}, "n", 7), c.expected);
    }
    EXPECT_EQ(query_u32({}, "n", 7), 7u);
}

// The second row lies below the lower bounds, with 0 as a valid bottom, and the third above the
// upper ones. In the fourth, "1e3" gives the default 1180 and not 1000, and "True" fails the exact
// comparison.
TEST(DesktopOverlayPage, ValuesAreClampedIntoTheirRanges) {
    const struct {
        QueryMap query;
        std::string size, bottom, width;
        bool debug;
    } cases[] = {
        {{}, "25", "10", "1180", false},
        {{{"font_size", "5"}, {"width", "100"}, {"bottom", "0"}}, "18", "0", "320", false},
        {{{"font_size", "200"}, {"width", "5000"}, {"bottom", "1000"}}, "96", "400", "2400", false},
        {{{"font_size", " 30"}, {"width", "1e3"}, {"debug_bg", "True"}}, "25", "10", "1180", false},
        {{{"font_size", "+40"}, {"debug_bg", "yes"}}, "40", "10", "1180", true},
        {{{"debug_bg", "1"}}, "25", "10", "1180", true},
        {{{"debug_bg", "on"}}, "25", "10", "1180", false},
    };
    for (const auto& c : cases) {
        const std::string html = desktop_overlay_html(c.query);
        // Puts the whole page into the message of a failed check.
        SCOPED_TRACE(html);
        EXPECT_THAT(html, ::testing::HasSubstr("--caption-size: " + c.size + "px;"));
        EXPECT_THAT(html, ::testing::HasSubstr("padding: 5vh 5vw " + c.bottom + "px;"));
        EXPECT_THAT(html, ::testing::HasSubstr("max-width: min(92vw, " + c.width + "px);"));
        EXPECT_THAT(html, ::testing::HasSubstr(c.debug ? "--caption-bg: rgba(10, 28, 52, 0.82);"
                                                       : "--caption-bg: rgba(0, 0, 0, 0.58);"));
        // The style rule for the marker is in every page, so the marker's text is searched for
        // instead of its class name.
        EXPECT_EQ(html.find("Native overlay ready") != std::string::npos, c.debug);
    }
    const std::string html = desktop_overlay_html({});
    EXPECT_THAT(html, ::testing::StartsWith("<!doctype html>\n<html lang=\"en\">"));
    EXPECT_THAT(html, ::testing::HasSubstr("<title>Desktop Captions Overlay</title>"));
    EXPECT_THAT(html, ::testing::HasSubstr(R"(<link rel="stylesheet" href="/static/captions/styles.css" />)"));
    EXPECT_THAT(html, ::testing::HasSubstr(R"(<main class="overlay" aria-live="polite">)"));
    EXPECT_THAT(html, ::testing::HasSubstr(R"(<script src="/static/captions/app.js"></script>)"));
}

// The current directory belongs to the whole process, so it is saved and put back, and before the
// delete, so that the process does not stand in a removed folder. The tree offers starting points
// at, one below and two below the folder that holds "frontend".
class InferRoot : public ::testing::Test {
protected:
    void SetUp() override {
        saved = fs::current_path();
        base = fs::temp_directory_path() / ("halyard-infer-" + std::to_string(::getpid()));
        fs::create_directories(base / "repo/frontend");
        fs::create_directories(base / "repo/vireo/config");
    }
    void TearDown() override {
        fs::current_path(saved);
        fs::remove_all(base);
    }
    fs::path saved, base;
};

TEST_F(InferRoot, CurrentFolderOrItsParent) {
    // The system reports the current directory with links resolved; without canonical the
    // comparison would fail where the temporary directory is reached through a link.
    const fs::path repo = fs::canonical(base / "repo");
    fs::current_path(repo);
    EXPECT_EQ(infer_project_root(), repo);
    fs::current_path(repo / "vireo");
    EXPECT_EQ(infer_project_root(), repo);
    // Neither config nor its parent vireo holds "frontend", and the search goes no higher, so the
    // repo two levels up is not found.
    fs::current_path(repo / "vireo/config");
    EXPECT_EQ(infer_project_root(),
              fail("Could not infer project root; run from repo root/vireo or pass --project-root"));
}

TEST(FrontendFile, ReadErrors) {
    const fs::path root = fs::temp_directory_path() / ("halyard-pages-" + std::to_string(::getpid()));
    fs::create_directories(root / "frontend");
    // The byte c3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte, so the text is
    // invalid.
    std::ofstream(root / "frontend/bad.html", std::ios::binary) << "a\xc3(";
    EXPECT_EQ(read_frontend_file(root, "frontend/missing.html"), fail("No such file or directory"));
    EXPECT_EQ(read_frontend_file(root, "frontend/bad.html"), fail("stream did not contain valid UTF-8"));
    // The folder exists, so this message comes from the check made before the open.
    EXPECT_EQ(read_frontend_file(root, "frontend"), fail("Is a directory"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace halyard

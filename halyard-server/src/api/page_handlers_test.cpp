// The page routes through the server: the panel and captions pages read at every
// request, and the desktop overlay page built from its query.

#include "api/page_handlers.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/server_fixture.hpp"

namespace halyard {
namespace {

using namespace testing;  // the server fixture, its clients and the Boost names

TEST_F(ServerTest, PagesAreReadAtEveryRequest) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const Reply root = get("/");
    EXPECT_EQ(root.status, 307u);
    EXPECT_EQ(root.header(http::field::location), "/operator");
    EXPECT_EQ(root.body, "");

    const Reply page = get("/operator");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header(http::field::content_type), "text/html; charset=utf-8");
    EXPECT_EQ(get("/captions").body, "<h1>captions</h1>");

    const fs::path file = project.root / "frontend/operator-panel/index.html";
    fs::remove(file);
    const Reply gone = get("/operator");
    EXPECT_EQ(gone.status, 400u);
    EXPECT_EQ(gone.body, R"({"detail":"No such file or directory"})");
    write_all(file, "new panel");
    EXPECT_EQ(get("/operator").body, "new panel");
    write_all(file, "bad \xff bytes");
    EXPECT_EQ(get("/operator").body, R"({"detail":"stream did not contain valid UTF-8"})");
}

TEST_F(ServerTest, DesktopOverlayPageFromItsQuery) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const Reply r = get("/desktop-overlay?font_size=5&width=5000&debug_bg=yes&lang=de");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header(http::field::content_type), "text/html; charset=utf-8");
    EXPECT_THAT(r.body, ::testing::HasSubstr("--caption-size: 18px;"));
    EXPECT_THAT(r.body, ::testing::HasSubstr("max-width: min(92vw, 2400px);"));
    EXPECT_THAT(r.body, ::testing::HasSubstr("Native overlay ready"));
}

}  // namespace
}  // namespace halyard

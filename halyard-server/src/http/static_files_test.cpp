// The static folders through the server: what each serves, and that no request path or
// link swapped in reaches a file outside its folder.

#include "http/static_files.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/server_fixture.hpp"

namespace halyard {
namespace {

using namespace testing;  // the server fixture, its clients and the Boost names

// The first two targets leave "" and "/" behind the prefix; both count as asking for the folder,
// so neither is redirected. The last row asks for a file as if it were a folder, which is a 404
// although app.js exists.
TEST_F(ServerTest, StaticFoldersServeTheirFiles) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const struct {
        std::string target;
        unsigned status;
        std::string body;
        std::string type;
    } cases[] = {
        {"/static/operator", 200, "<h1>operator</h1>", "text/html; charset=utf-8"},
        {"/static/operator/", 200, "<h1>operator</h1>", "text/html; charset=utf-8"},
        {"/static/operator/index.html?v=3", 200, "<h1>operator</h1>", "text/html; charset=utf-8"},
        {"/static/operator/app.js", 200, "console.log('panel');", "text/javascript; charset=utf-8"},
        {"/static/operator/sub/", 200, "sub index", "text/html; charset=utf-8"},
        {"/static/captions/styles.css", 200, "body{}", "text/css; charset=utf-8"},
        {"/static/operator/missing.js", 404, "", ""},
        {"/static/operator/app.js/", 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header(http::field::content_type), c.type);
    }
    // A folder below the mount, named without its slash, is redirected to the same path with "/"
    // added.
    const Reply folder = get("/static/operator/sub");
    EXPECT_EQ(folder.status, 307u);
    EXPECT_EQ(folder.header(http::field::location), "/static/operator/sub/");

    // The server keeps running during the edit, so the new text in the next answer shows that
    // contents are read again per request.
    write_all(project.root / "frontend/operator-panel/app.js", "edited");
    EXPECT_EQ(get("/static/operator/app.js").body, "edited");
}

// The targets are stopped for different reasons. "//etc/passwd" leaves an empty first name once
// one slash is removed, and "%5C" decodes to a backslash. "%252e%252e" decodes once to "%2e%2e",
// an ordinary name that just does not exist. The names in "escape/outside.txt" pass the path
// check, so its 404 has to come from opening them.
TEST_F(ServerTest, StaticFoldersNeverServeOutsideTheirFolder) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    for (const char* target : {
             "/static/operator/../secret.txt",
             "/static/operator/..%2Fsecret.txt",
             "/static/operator/..%2f..%2foutside.txt",
             "/static/operator/%2e%2e/secret.txt",
             "/static/operator/sub/..%2F..%2F..%2Fvireo%2F.env",
             "/static/operator/..%5Csecret.txt",
             "/static/operator/%5C..%5C..%5Coutside.txt",
             "/static/operator/sub%5Cindex.html",
             "/static/operator//etc/passwd",
             "/static/operator/%2Fetc%2Fpasswd",
             "/static/operator/C:%5Cwindows%5Cwin.ini",
             "/static/operator/C:/secret.txt",
             "/static/operator/index.html%00.js",
             "/static/operator/%00",
             "/static/operator/./index.html",
             "/static/operator/escape/outside.txt",
             "/static/operator/%252e%252e/secret.txt",
             "/static/captions/..%2Foperator-panel%2Fapp.js",
         }) {
        SCOPED_TRACE(target);
        const Reply r = get(target);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "");
    }
}

// Both paths are read before the swap, so the later 404s come from the links and not from files
// that were never served.
TEST_F(ServerTest, StaticFileSwappedForALinkIsNotFollowed) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const fs::path panel = project.root / "frontend/operator-panel";
    EXPECT_EQ(get("/static/operator/app.js").body, "console.log('panel');");
    EXPECT_EQ(get("/static/operator/sub/").body, "sub index");
    // Another process swaps a served file and a served folder for links to the outside.
    fs::remove(panel / "app.js");
    fs::create_symlink(project.base / "outside.txt", panel / "app.js");
    // The folder has to be gone before a link can take its name, since creating a link over an
    // existing entry fails.
    fs::remove_all(panel / "sub");
    // Gives the link's target a real index page. Without it, "sub/" would be a 404 even if the
    // link were followed, and the test would prove nothing.
    write_all(project.base / "index.html", "outside index");
    fs::create_directory_symlink(project.base, panel / "sub");
    // The link is the last name in the first two targets and an inner name in the other two, so
    // both positions are tried.
    for (const char* target : {"/static/operator/app.js", "/static/operator/sub/", "/static/operator/sub/index.html",
                               "/static/operator/sub/outside.txt"}) {
        SCOPED_TRACE(target);
        const Reply r = get(target);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "");
    }
}

}  // namespace
}  // namespace halyard

// The page routes through the server: the panel and captions pages read at every
// request, and the desktop overlay page built from its query.

#include "api/page_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <utility>
#include <vector>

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

// A page file that never answers (a FIFO without a writer, as a hung mount would) holds at
// most its route's share of the server's blocking pool: however many requests wait for it,
// the other page and the static folders are still served.
TEST_F(ServerTest, APageThatNeverAnswersHoldsUpNoOtherFileRoute) {
    const fs::path panel = project.root / "frontend/operator-panel/index.html";
    fs::remove(panel);
    ASSERT_EQ(::mkfifo(panel.c_str(), 0600), 0);
    ASSERT_TRUE(start({.port = 0}).has_value());
    std::vector<tcp::socket> waiting;
    const std::string request = "GET /operator HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n";
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(connect());
        asio::write(waiting.back(), asio::buffer(request));
    }
    // The FIFO gets a writer and then its end, so that every waiting read ends; requests
    // still queued then read a plain file. Also when a check fails, so that the test ends.
    struct LetGo {
        fs::path fifo;
        bool done = false;
        void now() {
            if (std::exchange(done, true)) return;
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
            const fs::path plain = fifo.string() + ".plain";
            testing::write_all(plain, "<h1>operator</h1>");
            fs::rename(plain, fifo);
            if (fd >= 0) ::close(fd);
        }
        ~LetGo() { now(); }
    } let_go{panel};

    for (const std::string target : {"/captions", "/static/captions/styles.css", "/static/operator/app.js"}) {
        SCOPED_TRACE(target);
        auto reply = std::async(std::launch::async, [&] { return get(target); });
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(reply.get().status, 200u);
    }
    // Every waiting request is answered once the page's disk answers; none is still reading
    // when the server goes.
    let_go.now();
    for (auto& s : waiting) {
        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        http::read(s, buffer, answer);
        EXPECT_EQ(answer.result_int(), 200u);
    }
}

}  // namespace
}  // namespace halyard

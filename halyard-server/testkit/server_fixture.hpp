#pragma once
// Test support for driving the server over real sockets: an in-process server on an
// ephemeral port over a project folder of its own, a plain HTTP/1.1 client, a WebSocket
// client and raw-socket helpers. The server runs on the fixture's own io_context threads;
// the client calls block the test's thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "api/desktop_integration.hpp"
#include "app/serve.hpp"
#include "socket/caption_feed.hpp"
#include "testkit/test_util.hpp"

namespace halyard::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A project folder with both page folders, and files beside and outside them that no
// request may reach.
struct TempProject {
    fs::path base;
    fs::path root;
    TempProject();
    ~TempProject();
};

struct Reply {
    unsigned status = 0;
    std::string body;
    http::fields headers;
    std::string header(http::field f) const { return std::string(headers[f]); }
};

// A desktop fake whose folder dialog stays open until the test closes it.
class BlockingDesktop final : public DesktopIntegration {
public:
    Json overlay_status() override { return Json{{"running", false}}; }
    Json overlay_screens() override { return Json{{"screens", Json::array()}}; }
    Result<Json> start_overlays(const NativeOverlayStartRequest& r) override {
        if (r.screen >= 2) return fail("display index not found: {}", r.screen);
        return Json{{"running", true}, {"font_size", r.font_size}};
    }
    Result<Json> stop_overlays() override { return Json{{"running", false}}; }
    Result<std::optional<std::string>> pick_directory(std::optional<std::string> start) override {
        {
            std::unique_lock lock(mutex);
            opened = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        if (start && *start == "cancel") return std::optional<std::string>{};
        return std::optional<std::string>("/picked");
    }
    Status copy_text(const std::string& text) override {
        std::lock_guard lock(mutex);
        copied = text;
        return {};
    }
    Status open_url(const std::string& url) override {
        std::lock_guard lock(mutex);
        opened_url = url;
        return {};
    }

    void wait_opened() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return opened; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    bool released = false;
    std::string copied;
    std::string opened_url;
};

// Closes the fake's dialog when a test ends, also one that failed while the dialog was
// open, so that the server's threads can be joined.
struct ReleaseAtEnd {
    BlockingDesktop& d;
    ~ReleaseAtEnd() { d.release(); }
};

class ServerTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // Starts the server; false (with the error) when `serve` ended before listening.
    Status start(ServeOptions options, int io_threads = 2);
    void stop();

    std::string host_header() const { return "127.0.0.1:" + std::to_string(port); }

    tcp::socket connect();
    Reply exchange(tcp::socket& s, beast::flat_buffer& buffer, http::request<http::string_body> req);
    Reply request(http::verb method, std::string target, std::string body = {},
                  std::optional<std::string> content_type = std::nullopt,
                  std::optional<std::string> host = std::nullopt);
    Reply get(std::string target) { return request(http::verb::get, std::move(target)); }
    Reply post_json(std::string target, std::string body) {
        return request(http::verb::post, std::move(target), std::move(body), "application/json");
    }

    // Sends raw bytes and reads until the server closes.
    std::string raw(std::string_view bytes);

    websocket::stream<tcp::socket> open_socket(const std::string& target);
    // A caption socket that takes in little at a time (a tiny receive buffer), past its
    // first frame: the server's writes to it stay half done.
    websocket::stream<tcp::socket> open_slow_socket();
    static std::string read_text(websocket::stream<tcp::socket>& ws);

    // The contexts go last: the feed still holds the parked waits of the server's sockets
    // and wakes them on their strands when it goes.
    asio::io_context ioc;
    asio::io_context client_ioc;
    TempProject project;
    std::shared_ptr<SnapshotBroadcast> feed = std::make_shared<SnapshotBroadcast>(R"({"public_status":"idle"})");
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool skip_host = false;
};

// Reads what comes until the connection ends (a close, a reset or any other error).
std::string read_to_close(tcp::socket& s);

// Writes raw bytes and reads the answer's head (and what came with it) or up to the close.
std::string answer_head(tcp::socket& s, std::string_view bytes);

// The status code of an answer's head; 0 when it is not an HTTP/1.x answer.
unsigned status_of(std::string_view head);

bool has_server_header(std::string_view head);

inline constexpr std::string_view good_key = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace halyard::testing

// The server driven over real sockets: an in-process server on an ephemeral port, a
// plain HTTP/1.1 client and a WebSocket client.

#include "http/server.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/desktop_integration.hpp"
#include "api/routes.hpp"
#include "app/serve.hpp"
#include "async/channel.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_feed.hpp"
#include "testkit/accept_faults.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A project folder with both page folders, and files beside and outside them that no
// request may reach.
struct TempProject {
    fs::path base;
    fs::path root;
    TempProject() {
        base = fs::temp_directory_path() / fs::path("halyard-server-test-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(counter()++));
        root = base / "project";
        write_file(root / "frontend/operator-panel/index.html", "<h1>operator</h1>");
        write_file(root / "frontend/operator-panel/app.js", "console.log('panel');");
        write_file(root / "frontend/operator-panel/sub/index.html", "sub index");
        write_file(root / "frontend/captions-overlay/index.html", "<h1>captions</h1>");
        write_file(root / "frontend/captions-overlay/styles.css", "body{}");
        write_file(root / "frontend/secret.txt", "project secret");
        write_file(root / "vireo/.env", "KEY=secret");
        write_file(base / "outside.txt", "outside secret");
        fs::create_directory_symlink(base, root / "frontend/operator-panel/escape");
    }
    ~TempProject() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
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

class ServerTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    // Starts the server; false (with the error) when `serve` ended before listening.
    Status start(ServeOptions options, int io_threads = 2) {
        if (!options.desktop) options.desktop = std::make_shared<HeadlessDesktop>();
        if (!options.captions) options.captions = feed;
        if (options.project_root.empty()) options.project_root = project.root;
        options.host = options.host.empty() ? "127.0.0.1" : options.host;
        auto listening = std::make_shared<std::promise<Status>>();
        auto once = std::make_shared<std::once_flag>();
        options.on_listening = [this, listening, once](std::uint16_t p) {
            port = p;
            std::call_once(*once, [&] { listening->set_value({}); });
        };
        asio::co_spawn(ioc, serve(std::move(options)), [listening, once](std::exception_ptr e, Status s) {
            std::call_once(*once, [&] {
                if (e) listening->set_value(fail("serve threw"));
                else if (!s) listening->set_value(s);
                else listening->set_value(fail("serve ended"));
            });
        });
        for (int i = 0; i < io_threads; ++i) threads.emplace_back([this] { ioc.run(); });
        return listening->get_future().get();
    }

    void stop() {
        ioc.stop();
        for (auto& t : threads) t.join();
        threads.clear();
        ioc.restart();
    }

    std::string host_header() const { return "127.0.0.1:" + std::to_string(port); }

    tcp::socket connect() {
        tcp::socket s(client_ioc);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return s;
    }

    Reply exchange(tcp::socket& s, beast::flat_buffer& buffer, http::request<http::string_body> req) {
        if (req.find(http::field::host) == req.end() && !skip_host) req.set(http::field::host, host_header());
        if (!req.body().empty() || req.method() == http::verb::post) req.prepare_payload();
        http::write(s, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        if (req.method() == http::verb::head) parser.skip(true);
        http::read(s, buffer, parser);
        Reply r;
        r.status = parser.get().result_int();
        r.body = parser.get().body();
        for (const auto& f : parser.get()) r.headers.insert(f.name_string(), f.value());
        return r;
    }

    Reply request(http::verb method, std::string target, std::string body = {},
                  std::optional<std::string> content_type = std::nullopt,
                  std::optional<std::string> host = std::nullopt) {
        auto s = connect();
        beast::flat_buffer buffer;
        http::request<http::string_body> req{method, target, 11};
        if (host) req.set(http::field::host, *host);
        if (content_type) req.set(http::field::content_type, *content_type);
        req.body() = std::move(body);
        return exchange(s, buffer, std::move(req));
    }
    Reply get(std::string target) { return request(http::verb::get, std::move(target)); }
    Reply post_json(std::string target, std::string body) {
        return request(http::verb::post, std::move(target), std::move(body), "application/json");
    }

    // Sends raw bytes and reads until the server closes.
    std::string raw(std::string_view bytes) {
        auto s = connect();
        beast::error_code ec;
        // The server may close before it has taken everything in.
        asio::write(s, asio::buffer(bytes), ec);
        ec = {};
        std::string out;
        for (;;) {
            char chunk[4096];
            const std::size_t n = s.read_some(asio::buffer(chunk), ec);
            out.append(chunk, n);
            if (ec) break;
        }
        return out;
    }

    websocket::stream<tcp::socket> open_socket(const std::string& target) {
        websocket::stream<tcp::socket> ws(connect());
        ws.handshake(host_header(), target);
        return ws;
    }
    // A caption socket that takes in little at a time (a tiny receive buffer), past its
    // first frame: the server's writes to it stay half done.
    websocket::stream<tcp::socket> open_slow_socket() {
        tcp::socket s(client_ioc);
        s.open(tcp::v4());
        s.set_option(asio::socket_base::receive_buffer_size(4096));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.read_message_max(0);
        ws.handshake(host_header(), "/ws/captions");
        read_text(ws);
        return ws;
    }
    static std::string read_text(websocket::stream<tcp::socket>& ws) {
        beast::flat_buffer b;
        ws.read(b);
        EXPECT_TRUE(ws.got_text());
        return beast::buffers_to_string(b.data());
    }

    TempProject project;
    std::shared_ptr<SnapshotBroadcast> feed = std::make_shared<SnapshotBroadcast>(R"({"public_status":"idle"})");
    asio::io_context ioc;
    asio::io_context client_ioc;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    bool skip_host = false;
};

// --- Start-up -------------------------------------------------------------------------

TEST_F(ServerTest, ReportsTheBoundPortAndServes) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    EXPECT_NE(port, 0);
    EXPECT_EQ(get("/").status, 307u);
}

TEST_F(ServerTest, StartUpFailuresOpenNoSocket) {
    ServeOptions named;
    named.host = "localhost";
    named.port = 0;
    EXPECT_EQ(start(named), fail("invalid socket address syntax"));
    stop();

    ServeOptions broken;
    broken.port = 0;
    broken.create_runtime = [](const fs::path&, boost::asio::any_io_executor) -> Result<std::shared_ptr<SessionRuntime>> {
        return fail(Error("bad key").context("parsing Vireo app config"));
    };
    EXPECT_EQ(start(broken).error().message(), "parsing Vireo app config");
    EXPECT_EQ(port, 0);
}

TEST(ServeEntry, ConfigurationErrorEndsServeBeforeAnySocket) {
    // A project folder without its configuration files.
    const fs::path empty = fs::temp_directory_path() / ("halyard-no-config-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    asio::io_context ioc;
    std::optional<Status> result;
    asio::co_spawn(ioc, serve("127.0.0.1", 0, empty, std::make_shared<HeadlessDesktop>()),
                   [&](std::exception_ptr, Status s) { result = s; });
    ioc.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message(), load_app_config(empty).error().message());
    fs::remove_all(empty);
}

TEST_F(ServerTest, PortInUseFailsWithTheSystemMessage) {
    tcp::acceptor taken(client_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ServeOptions o;
    o.port = taken.local_endpoint().port();
    const auto r = start(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("in use"));
}

TEST(SocketAddress, LiteralAddressesOnly) {
    EXPECT_EQ(parse_socket_address("127.0.0.1:8876")->port, 8876);
    EXPECT_EQ(parse_socket_address("[::1]:80")->address, "::1");
    for (const char* bad : {"localhost:8876", "::1:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.1:80",
                            "[::1]80", "300.0.0.1:1", "127.0.0.1:+80"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_socket_address(bad), fail("invalid socket address syntax"));
    }
}

// --- Route table ----------------------------------------------------------------------

TEST(RouteTable, ThirtyFiveRoutesInOrder) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {"GET", "/"},
        {"GET", "/operator"},
        {"GET", "/captions"},
        {"GET", "/api/status"},
        {"GET", "/api/audio/devices"},
        {"GET", "/api/audio/test-files"},
        {"GET", "/api/glossary/local"},
        {"GET", "/api/glossary/remote"},
        {"POST", "/api/glossary/sync"},
        {"POST", "/api/control/start"},
        {"POST", "/api/control/stop"},
        {"POST", "/api/control/failover"},
        {"POST", "/api/audio/gain"},
        {"POST", "/api/audio/monitor"},
        {"POST", "/api/config/relay"},
        {"POST", "/api/config/logging"},
        {"POST", "/api/system/pick-directory"},
        {"POST", "/api/system/copy-text"},
        {"POST", "/api/system/open-url"},
        {"POST", "/api/auth/supabase/start"},
        {"GET", "/api/auth/supabase/status"},
        {"GET", "/auth/callback"},
        {"POST", "/api/captions/settings"},
        {"POST", "/api/captions/condense"},
        {"GET", "/api/captions/snapshot"},
        {"POST", "/api/captions/clear"},
        {"POST", "/api/captions/test"},
        {"GET", "/api/languages/options"},
        {"POST", "/api/languages"},
        {"GET", "/desktop-overlay"},
        {"GET", "/api/native-overlay/status"},
        {"GET", "/api/native-overlay/screens"},
        {"POST", "/api/native-overlay/start"},
        {"POST", "/api/native-overlay/stop"},
        {"GET", "/ws/captions"},
    };
    const auto& table = route_table();
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].method, expected[i].first) << i;
        EXPECT_EQ(table[i].path, expected[i].second) << i;
    }
}

TEST_F(ServerTest, AnswersOfTheHttpLayer) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const struct {
        http::verb method;
        std::string target;
        unsigned status;
    } cases[] = {
        {http::verb::get, "/operator/", 404},
        {http::verb::get, "/api/status/", 404},
        {http::verb::get, "/nowhere", 404},
        {http::verb::get, "/static/operatorx", 404},
        {http::verb::post, "/api/status", 405},
        {http::verb::get, "/api/control/start", 405},
        {http::verb::options, "/api/status", 405},
        {http::verb::options, "/api/control/start", 405},
        {http::verb::put, "/operator", 405},
        {http::verb::post, "/static/operator/app.js", 405},
        {http::verb::delete_, "/static/captions", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply r = request(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header(http::field::access_control_allow_origin), "");
    }
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    for (const char* target : {"/operator", "/static/operator/app.js", "/api/status"}) {
        SCOPED_TRACE(target);
        const Reply g = get(target);
        const Reply h = request(http::verb::head, target);
        EXPECT_EQ(h.status, g.status);
        EXPECT_EQ(h.body, "");
        EXPECT_EQ(h.header(http::field::content_length), std::to_string(g.body.size()));
        EXPECT_EQ(h.header(http::field::content_type), g.header(http::field::content_type));
    }
}

TEST_F(ServerTest, RoutesReadTheirInputKindBeforeTheHandler) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    // A JSON body is read and refused by the HTTP layer first.
    EXPECT_EQ(post_json("/api/captions/test", "{}").status, 422u);
    // A route without input ignores any body and its content type.
    const Reply started = request(http::verb::post, "/api/auth/supabase/start", "garbage", "text/plain");
    EXPECT_EQ(started.status, 200u);
    EXPECT_TRUE(started.body.starts_with(R"({"auth_url":")")) << started.body;
}

// The session endpoints over a real runtime whose translation logs go to the project.
class SessionEndpointsTest : public ServerTest {
protected:
    void SetUp() override {
        AppConfig config;
        config.logs.directory = (project.root / "logs").string();
        runtime = SessionRuntime::with_config(project.root, config, ioc.get_executor());
        ServeOptions options;
        options.port = 0;
        options.captions = make_runtime_caption_feed(runtime);
        options.create_runtime = [rt = runtime](const fs::path&,
                                                asio::any_io_executor) -> Result<std::shared_ptr<SessionRuntime>> {
            return rt;
        };
        ASSERT_TRUE(start(std::move(options)).has_value());
    }
    std::shared_ptr<SessionRuntime> runtime;
};

TEST_F(SessionEndpointsTest, StatusRightAfterStartUp) {
    const Reply r = get("/api/status");
    ASSERT_EQ(r.status, 200u);
    const Json status = Json::parse(r.body);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["task_done"], true);
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "task_done", "snapshot", "config", "whisper_available",
                                              "whisper_model_path", "whisper_server_url", "glossary",
                                              "test_audio_files", "translation_log"}));
}

TEST_F(SessionEndpointsTest, StartRefusalsAnswerTheDetailForm) {
    EXPECT_EQ(post_json("/api/control/start", R"({"mode":"radio"})").body, R"({"detail":"Unknown mode: radio"})");
    EXPECT_EQ(post_json("/api/control/start", R"({"mode":"local_whisper_file"})").body,
              R"({"detail":"audio_file is required for local_whisper_file"})");
    EXPECT_EQ(request(http::verb::post, "/api/control/start", R"({"mode":"demo"})", "text/plain").status, 415u);
    EXPECT_EQ(Json::parse(get("/api/status").body)["running"], false);
}

TEST_F(SessionEndpointsTest, DemoStartedOverHttpReachesTheCaptionSocket) {
    auto ws = open_socket("/ws/captions");
    (void)read_text(ws);  // the current snapshot
    const Reply started = post_json("/api/control/start", R"({"mode":"demo"})");
    ASSERT_EQ(started.status, 200u) << started.body;
    EXPECT_EQ(Json::parse(started.body)["running"], true);
    std::string tentative;
    for (int i = 0; i < 20 && tentative.empty(); ++i)
        tentative = Json::parse(read_text(ws))["tentative_source_pl"].get<std::string>();
    EXPECT_EQ(tentative, "Dzien dobry, zaczy");

    const Reply stopped = post_json("/api/control/stop", "");
    ASSERT_EQ(stopped.status, 200u);
    const Json status = Json::parse(stopped.body);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["snapshot"]["operator_status"], "stopped");
    EXPECT_FALSE(status["translation_log"]["last_path"].is_null());
}

TEST_F(SessionEndpointsTest, FailoverModeIsStoredAndAnnounced) {
    const Reply r = post_json("/api/control/failover", R"({"mode":"MANUAL"})");
    ASSERT_EQ(r.status, 200u);
    const Json status = Json::parse(r.body);
    EXPECT_EQ(status["config"]["translation_mode"]["failover"], "manual");
    EXPECT_EQ(status["snapshot"]["operator_status"], "failover manual");
    EXPECT_EQ(post_json("/api/control/failover", R"({"mode":" auto"})").body,
              R"({"detail":"failover mode must be one of: auto, manual, off"})");
    EXPECT_EQ(post_json("/api/control/stop", "").status, 200u);
}

TEST_F(ServerTest, KeepsTheConnectionAlive) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto s = connect();
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        http::request<http::string_body> req{http::verb::get, "/operator", 11};
        const Reply r = exchange(s, buffer, std::move(req));
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, "<h1>operator</h1>");
    }
}

TEST_F(ServerTest, MalformedRequestEndsOnlyItsConnection) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    EXPECT_EQ(raw("NOT A REQUEST\r\n\r\n").find("200"), std::string::npos);
    EXPECT_EQ(raw(std::string(100 * 1024, 'A')).find("200"), std::string::npos);
    EXPECT_EQ(get("/operator").status, 200u);
}

// --- Host -----------------------------------------------------------------------------

TEST(HostCheck, NamesOfThisServerOnly) {
    const struct {
        std::string_view host;
        bool ok;
    } cases[] = {
        {"127.0.0.1:8876", true},  {"localhost:8876", true},     {"LocalHost:8876", true},
        {"[::1]:8876", true},      {"127.0.0.1:8877", false},    {"127.0.0.1", false},
        {"localhost", false},      {"evil.example:8876", false}, {"127.0.0.1.evil:8876", false},
        {"", false},               {"[::1]", false},             {"localhost:8876x", false},
        {"127.0.0.1:", false},     {"localhost:08876", true},    {"[::2]:8876", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(host_names_this_server(c.host, 8876, "127.0.0.1"), c.ok);
    }
    EXPECT_TRUE(host_names_this_server("localhost", 80, "127.0.0.1"));
}

TEST_F(ServerTest, ForeignHostIsRefused) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const Reply foreign = request(http::verb::get, "/api/status", {}, std::nullopt, "evil.example:" + std::to_string(port));
    EXPECT_EQ(foreign.status, 403u);
    EXPECT_EQ(foreign.header(http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(request(http::verb::get, "/operator", {}, std::nullopt, "localhost:" + std::to_string(port)).status, 200u);
    const std::string missing = raw("GET /operator HTTP/1.0\r\n\r\n");
    EXPECT_THAT(missing, ::testing::StartsWith("HTTP/1.0 403"));
    // A refused upgrade: a page of another site cannot open the socket by name either.
    websocket::stream<tcp::socket> ws(connect());
    beast::error_code ec;
    ws.handshake("evil.example:" + std::to_string(port), "/ws/captions", ec);
    EXPECT_TRUE(ec);
}

// --- Request refusals -----------------------------------------------------------------

TEST_F(ServerTest, RefusesBodiesAndQueriesInPlainText) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const struct {
        std::string target;
        std::string body;
        std::optional<std::string> content_type;
        unsigned status;
        std::string text;
    } cases[] = {
        {"/api/control/start", R"({"mode":"demo"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {"/api/control/start", R"({"mode":"demo"})", std::nullopt, 415,
         "Expected request with `Content-Type: application/json`"},
        {"/api/control/start", R"({"mode":)", "application/json", 400,
         "Failed to parse the request body as JSON: mode: EOF while parsing a value at line 1 column 8"},
        {"/api/control/start", R"({"mode":"a","mode":"b"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `mode` at line 1 column 18"},
        {"/api/native-overlay/start", R"({"font_size":-1})", "application/json; charset=utf-8", 422,
         "Failed to deserialize the JSON body into the target type: font_size: invalid value: integer `-1`, expected "
         "u32 at line 1 column 15"},
        {"/api/system/copy-text", "[]", "application/vnd.halyard+json", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
         "CopyTextRequest with 1 element at line 1 column 2"},
        {"/api/system/open-url", "", "application/json", 400,
         "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        const Reply r = request(http::verb::post, c.target, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(r.header(http::field::content_type), "text/plain; charset=utf-8");
    }
    const Reply no_state = get("/api/auth/supabase/status");
    EXPECT_EQ(no_state.status, 400u);
    EXPECT_EQ(no_state.body, "Failed to deserialize query string: missing field `state`");
    EXPECT_EQ(get("/api/auth/supabase/status?state=a&state=b").body,
              "Failed to deserialize query string: duplicate field `state`");
    EXPECT_EQ(get("/api/auth/supabase/status?state=a").status, 200u);
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const std::string head = R"({"mode":"demo","pad":")";
    auto body_of = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
    const Reply fits = post_json("/api/control/start", body_of(2 * 1024 * 1024));
    // Read whole and handed to the handler (this server has no runtime).
    EXPECT_EQ(fits.body, R"({"detail":"the session runtime is not available"})");
    const Reply over = post_json("/api/control/start", body_of(2 * 1024 * 1024 + 1));
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(get("/operator").status, 200u);
}

// --- Pages and static folders ---------------------------------------------------------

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
    write_file(file, "new panel");
    EXPECT_EQ(get("/operator").body, "new panel");
    write_file(file, "bad \xff bytes");
    EXPECT_EQ(get("/operator").body, R"({"detail":"stream did not contain valid UTF-8"})");
}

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
    const Reply folder = get("/static/operator/sub");
    EXPECT_EQ(folder.status, 307u);
    EXPECT_EQ(folder.header(http::field::location), "/static/operator/sub/");

    write_file(project.root / "frontend/operator-panel/app.js", "edited");
    EXPECT_EQ(get("/static/operator/app.js").body, "edited");
}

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

TEST_F(ServerTest, StaticFileSwappedForALinkIsNotFollowed) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const fs::path panel = project.root / "frontend/operator-panel";
    EXPECT_EQ(get("/static/operator/app.js").body, "console.log('panel');");
    EXPECT_EQ(get("/static/operator/sub/").body, "sub index");
    // Another process swaps a served file and a served folder for links to the outside.
    fs::remove(panel / "app.js");
    fs::create_symlink(project.base / "outside.txt", panel / "app.js");
    fs::remove_all(panel / "sub");
    write_file(project.base / "index.html", "outside index");
    fs::create_directory_symlink(project.base, panel / "sub");
    for (const char* target : {"/static/operator/app.js", "/static/operator/sub/", "/static/operator/sub/index.html",
                               "/static/operator/sub/outside.txt"}) {
        SCOPED_TRACE(target);
        const Reply r = get(target);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, "");
    }
}

// --- Desktop services -----------------------------------------------------------------

TEST_F(ServerTest, HeadlessDesktopServices) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const Reply status = get("/api/native-overlay/status");
    EXPECT_EQ(status.status, 200u);
    const Json s = Json::parse(status.body);
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(s["command"], Json::array({"canopy", "native-overlay"}));
    EXPECT_EQ(post_json("/api/native-overlay/start", "{}").body, R"({"detail":"no displays available"})");
    EXPECT_EQ(post_json("/api/system/pick-directory", "{}").body, R"({"directory":null})");
    EXPECT_EQ(request(http::verb::post, "/api/native-overlay/stop").status, 200u);
}

TEST_F(ServerTest, DesktopCallsNeverHoldTheNetworkThread) {
    auto desktop = std::make_shared<BlockingDesktop>();
    // One network thread: a dialog on it would freeze every other connection.
    struct ReleaseAtEnd {
        BlockingDesktop& d;
        ~ReleaseAtEnd() { d.release(); }
    } release_at_end{*desktop};
    ASSERT_TRUE(start({.port = 0, .desktop = desktop}, 1).has_value());
    auto ws = open_socket("/ws/captions");
    EXPECT_EQ(read_text(ws), R"({"public_status":"idle"})");

    auto picked = std::async(std::launch::async, [&] { return post_json("/api/system/pick-directory", "{}"); });
    desktop->wait_opened();
    EXPECT_EQ(get("/").status, 307u);
    feed->publish(std::string("while the dialog is open"));
    EXPECT_EQ(read_text(ws), "while the dialog is open");
    desktop->release();
    EXPECT_EQ(picked.get().body, R"({"directory":"/picked"})");
}

TEST_F(ServerTest, BlockingCallsRunOnTheGivenPool) {
    asio::thread_pool pool(1);
    auto desktop = std::make_shared<BlockingDesktop>();
    struct ReleaseAtEnd {
        BlockingDesktop& d;
        ~ReleaseAtEnd() { d.release(); }
    } release_at_end{*desktop};
    ASSERT_TRUE(start({.port = 0, .desktop = desktop, .blocking_pool = &pool}).has_value());
    auto picked = std::async(std::launch::async, [&] { return post_json("/api/system/pick-directory", "{}"); });
    desktop->wait_opened();
    // The pool's one thread is inside the dialog: a job posted to it waits its turn.
    std::promise<void> ran;
    asio::post(pool, [&] { ran.set_value(); });
    auto ran_future = ran.get_future();
    EXPECT_EQ(ran_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    desktop->release();
    EXPECT_EQ(picked.get().body, R"({"directory":"/picked"})");
    ran_future.get();
    stop();
    pool.join();
}

TEST_F(ServerTest, DesktopServiceEndpoints) {
    auto desktop = std::make_shared<BlockingDesktop>();
    desktop->release();
    ASSERT_TRUE(start({.port = 0, .desktop = desktop}).has_value());
    EXPECT_EQ(post_json("/api/system/pick-directory", R"({"directory":"cancel"})").body, R"({"directory":null})");
    EXPECT_EQ(post_json("/api/system/copy-text", R"({"text":"  a b "})").body, R"({"copied":true})");
    EXPECT_EQ(desktop->copied, "  a b ");
    EXPECT_EQ(post_json("/api/native-overlay/start", R"({"font_size":30})").body, R"({"running":true,"font_size":30})");
    EXPECT_EQ(post_json("/api/native-overlay/start", R"({"screen":2})").body,
              R"({"detail":"display index not found: 2"})");

    const struct {
        std::string url;
        bool opened;
    } urls[] = {
        {"  https://example.com/x \n", true},
        {"http://127.0.0.1:8876/captions", true},
        {"http://127.0.0.1/captions", false},
        {"http://localhost:8876/", false},
        {"HTTPS://example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& u : urls) {
        SCOPED_TRACE(u.url);
        desktop->opened_url.clear();
        const Reply r = post_json("/api/system/open-url", Json{{"url", u.url}}.dump());
        if (u.opened) {
            EXPECT_EQ(r.body, R"({"opened":true})");
            EXPECT_EQ(desktop->opened_url, std::string(trim(u.url)));
        } else {
            EXPECT_EQ(r.body, R"({"detail":"unsupported URL for system browser"})");
            EXPECT_EQ(desktop->opened_url, "");
        }
    }
}

// --- Caption socket -------------------------------------------------------------------

TEST_F(ServerTest, SocketSendsTheCurrentSnapshotThenEveryPublishedOne) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    for (const char* target : {"/ws/captions", "/ws/captions?view=operator", "/ws/captions?view=Overlay&lang=de",
                               "/ws/captions?view=overlay"}) {
        SCOPED_TRACE(target);
        auto ws = open_socket(target);
        EXPECT_EQ(read_text(ws), R"({"public_status":"idle"})");
        feed->publish(std::string(R"({"public_status":"running"})"));
        EXPECT_EQ(read_text(ws), R"({"public_status":"running"})");
        // Frames from the page change nothing.
        ws.write(asio::buffer(std::string("hello")));
        feed->publish(std::string(R"({"public_status":"idle"})"));
        EXPECT_EQ(read_text(ws), R"({"public_status":"idle"})");
        ws.close(websocket::close_code::normal);
    }
}

TEST_F(ServerTest, EveryPlainSocketGetsTheSameSharedText) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto a = open_socket("/ws/captions");
    auto b = open_socket("/ws/captions?lang=de");
    read_text(a);
    read_text(b);
    const std::string big(100 * 1024, 'x');  // one frame, however long
    feed->publish(big);
    beast::flat_buffer buffer;
    a.read(buffer);
    EXPECT_TRUE(a.is_message_done());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), big);
    EXPECT_EQ(read_text(b), big);
}

TEST_F(ServerTest, SocketRouteRefusesPlainRequests) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const Reply r = get("/ws/captions");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Connection header did not include 'upgrade'");
    EXPECT_EQ(request(http::verb::post, "/ws/captions").status, 405u);
}

TEST_F(ServerTest, LaggingSocketSkipsWhatItLost) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto ws = open_slow_socket();

    constexpr int published = 1500;
    const std::string pad(64 * 1024, 'p');
    for (int i = 0; i < published; ++i) feed->publish(fmt::format(R"({{"seq":{},"pad":"{}"}})", i, pad));

    std::vector<int> seen;
    while (seen.empty() || seen.back() != published - 1) {
        seen.push_back(Json::parse(read_text(ws))["seq"].get<int>());
    }
    ASSERT_LT(seen.size(), static_cast<std::size_t>(published));
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
    // The socket may fall behind more than once while the publishes keep coming; each
    // time it goes on with the oldest snapshot still held, so it skips whole runs but
    // never reorders, and the run after its last gap reaches the newest snapshot.
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < seen.size(); ++i)
        if (seen[i] != seen[i - 1] + 1) ++gaps;
    EXPECT_GE(gaps, 1u);
}

// Every socket's first frame is the newest snapshot, also for one that opens while
// others are served and for one that opens after all the others have left.
TEST_F(ServerTest, LaterSocketsStartWithTheNewestSnapshot) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    {
        auto a = open_socket("/ws/captions");
        EXPECT_EQ(read_text(a), R"({"public_status":"idle"})");
        for (const char* text : {"one", "two", "three"}) {
            feed->publish(std::string(text));
            EXPECT_EQ(read_text(a), text);
        }
        auto b = open_socket("/ws/captions");
        EXPECT_EQ(read_text(b), "three");
        feed->publish(std::string("four"));
        EXPECT_EQ(read_text(a), "four");
        EXPECT_EQ(read_text(b), "four");
        a.close(websocket::close_code::normal);
        b.close(websocket::close_code::normal);
    }
    feed->publish(std::string("five"));
    auto c = open_socket("/ws/captions");
    EXPECT_EQ(read_text(c), "five");
    feed->publish(std::string("six"));
    EXPECT_EQ(read_text(c), "six");
}

// A page whose connection breaks loses its socket; the others go on.
TEST_F(ServerTest, ABrokenSocketLeavesTheOthersServed) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto broken = open_socket("/ws/captions");
    auto kept = open_socket("/ws/captions");
    read_text(broken);
    read_text(kept);
    broken.next_layer().set_option(asio::socket_base::linger(true, 0));  // its close resets the connection
    broken.next_layer().close();
    const std::string pad(16 * 1024, 'p');
    for (int i = 0; i < 50; ++i) {
        feed->publish(fmt::format(R"({{"seq":{},"pad":"{}"}})", i, pad));
        ASSERT_EQ(Json::parse(read_text(kept))["seq"].get<int>(), i);
    }
}

// When the feed ends, each socket still gets what was published before, then closes.
TEST_F(ServerTest, FeedEndClosesSocketsAfterWhatTheyHold) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto ws = open_socket("/ws/captions");
    read_text(ws);
    feed->publish(std::string("last but one"));
    feed->publish(std::string("last"));
    feed->close();
    EXPECT_EQ(read_text(ws), "last but one");
    EXPECT_EQ(read_text(ws), "last");
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    EXPECT_TRUE(ec) << "the socket stayed open after the feed ended";
}

// Snapshot frames go out beside the WebSocket library's own writes: a pong that the
// page's ping asks for while a large frame is only half written must wait for its end,
// or the page would read a broken stream.
TEST_F(ServerTest, PingsWhileLargeFramesAreWrittenKeepTheStreamWhole) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto ws = open_slow_socket();

    constexpr int published = 8;
    const std::string pad(512 * 1024, 'p');
    for (int i = 0; i < published; ++i) feed->publish(fmt::format(R"({{"seq":{},"pad":"{}"}})", i, pad));
    int pongs = 0;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
    });
    for (int i = 0; i < published; ++i) {
        ws.ping({});
        const Json frame = Json::parse(read_text(ws));
        EXPECT_EQ(frame["seq"].get<int>(), i);
        EXPECT_EQ(frame["pad"].get<std::string>().size(), pad.size());
    }
    EXPECT_GE(pongs, 1);
}

// The feed over the program's broadcast channel, as the session runtime offers it.
class ChannelFeed final : public CaptionFeed {
public:
    std::unique_ptr<CaptionSubscription> subscribe() override {
        return make_caption_subscription(sender.subscribe());
    }
    asio::awaitable<SharedText> current() override { co_return std::make_shared<const std::string>("now"); }
    BroadcastSender<SharedText> sender = broadcast_channel<SharedText>(256);
};

TEST_F(ServerTest, SocketOverTheBroadcastChannel) {
    auto channel = std::make_shared<ChannelFeed>();
    ASSERT_TRUE(start({.port = 0, .captions = channel}).has_value());
    {
        auto ws = open_socket("/ws/captions");
        EXPECT_EQ(read_text(ws), "now");
        EXPECT_EQ(channel->sender.receiver_count(), 1u);
        channel->sender.send(std::make_shared<const std::string>("published"));
        EXPECT_EQ(read_text(ws), "published");
        ws.close(websocket::close_code::normal);
    }
    // The page's close ends the connection, and its subscription with it (released by
    // the server's task just after the close handshake).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (channel->sender.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(channel->sender.receiver_count(), 0u);
}

TEST_F(ServerTest, SocketOverTheSessionRuntime) {
    auto runtime = SessionRuntime::with_config(project.root, AppConfig{}, ioc.get_executor());
    ASSERT_TRUE(start({.port = 0, .captions = make_runtime_caption_feed(runtime)}).has_value());
    auto ws = open_socket("/ws/captions");
    const Json first = Json::parse(read_text(ws));
    EXPECT_EQ(first.size(), 21u);
    EXPECT_EQ(first["public_status"], "idle");
    CaptionSnapshot changed;
    changed.public_status = "running";
    runtime->publish_state(changed);
    EXPECT_EQ(Json::parse(read_text(ws))["public_status"], "running");
}

// Sockets that open while the captions stay the same get one shared first frame, so no
// connection holds a snapshot copy of its own; a change gives a new text.
TEST_F(ServerTest, RuntimeFeedSharesTheCurrentTextUntilTheCaptionsChange) {
    asio::io_context ctx;
    auto runtime = SessionRuntime::with_config(project.root, AppConfig{}, ctx.get_executor());
    auto captions = make_runtime_caption_feed(runtime);
    auto run = [&](auto aw) {
        auto result = asio::co_spawn(ctx, std::move(aw), asio::use_future);
        ctx.restart();
        ctx.run();
        return result.get();
    };
    const SharedText a = run(captions->current());
    const SharedText b = run(captions->current());
    EXPECT_EQ(a.get(), b.get());
    run(runtime->update_captions([](CaptionState& state) { return state.set_status("running"); }));
    const SharedText c = run(captions->current());
    EXPECT_NE(*c, *a);
    EXPECT_EQ(run(captions->current()).get(), c.get());
}

TEST_F(ServerTest, IdleFeedSendsTheIdleSnapshot) {
    ServeOptions o;
    o.port = 0;
    o.captions = nullptr;
    feed = nullptr;
    ASSERT_TRUE(start(o).has_value());
    auto ws = open_socket("/ws/captions");
    const Json first = Json::parse(read_text(ws));
    EXPECT_EQ(first.size(), 21u);
    EXPECT_EQ(first["public_status"], "idle");
    EXPECT_EQ(first["target_languages"], Json::array({"en-US"}));
}

TEST_F(ServerTest, ChunkedAndContinuedBodies) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto send_chunked = [&](std::size_t size) {
        auto s = connect();
        beast::flat_buffer buffer;
        http::request<http::string_body> req{http::verb::post, "/api/system/copy-text", 11};
        req.set(http::field::host, host_header());
        req.set(http::field::content_type, "application/json");
        req.body() = R"({"text":")" + std::string(size, 'x') + R"("})";
        req.chunked(true);
        http::write(s, req);
        http::response<http::string_body> res;
        http::read(s, buffer, res);
        return res;
    };
    EXPECT_EQ(send_chunked(10).body(), R"({"detail":"the clipboard is not available without the desktop shell"})");
    const auto over = send_chunked(2 * 1024 * 1024);
    EXPECT_EQ(over.result_int(), 413u);
    EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");

    // A client that waits for "100 Continue" before it sends the body.
    auto s = connect();
    const std::string body = R"({"url":"ftp://x"})";
    asio::write(s, asio::buffer(fmt::format("POST /api/system/open-url HTTP/1.1\r\nHost: {}\r\nContent-Type: "
                                            "application/json\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                                            host_header(), body.size())));
    beast::flat_buffer buffer;
    http::response<http::empty_body> interim;
    http::read(s, buffer, interim);
    EXPECT_EQ(interim.result_int(), 100u);
    asio::write(s, asio::buffer(body));
    http::response<http::string_body> res;
    http::read(s, buffer, res);
    EXPECT_EQ(res.body(), R"({"detail":"unsupported URL for system browser"})");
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


// --- Hostile requests -------------------------------------------------------------------

// Writes raw bytes and reads the answer's head (and what came with it) or up to the close.
std::string answer_head(tcp::socket& s, std::string_view bytes) {
    beast::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
        char chunk[4096];
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        out.append(chunk, n);
        if (ec) break;
    }
    return out;
}

unsigned status_of(std::string_view head) {
    if (!head.starts_with("HTTP/1.")) return 0;
    return static_cast<unsigned>(std::atoi(std::string(head.substr(9, 3)).c_str()));
}

bool has_server_header(std::string_view head) {
    return ascii_lower(head.substr(0, head.find("\r\n\r\n"))).find("\r\nserver:") != std::string::npos;
}

constexpr std::string_view good_key = "dGhlIHNhbXBsZSBub25jZQ==";

TEST_F(ServerTest, HostileRequestsOverARawSocket) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    const std::string own = host_header();
    const std::string p = std::to_string(port);
    auto upgrade = [&](std::string extra, std::string_view key = good_key) {
        return fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n{}\r\n",
                           own, key, extra);
    };
    // No runtime here: a POST that reaches its handler answers that the runtime is missing.
    const std::string handler_ran = R"({"detail":"the session runtime is not available"})";
    auto post_stop = [&](std::string extra) {
        return fmt::format("POST /api/control/stop HTTP/1.1\r\nHost: {}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 4\r\nConnection: close\r\n{}\r\nstop",
                           own, extra);
    };
    auto get_operator = [&](std::string head_lines) {
        return fmt::format("GET /operator HTTP/1.1\r\n{}Connection: close\r\n\r\n", head_lines);
    };
    const struct {
        std::string name;
        std::string bytes;
        unsigned status;
        std::string body = {};  // a part of what follows the head, when given
    } cases[] = {
        // Who may open the caption socket.
        {"upgrade, foreign origin", upgrade("Origin: http://evil.example\r\n"), 403,
         "requests from other sites are not accepted"},
        {"upgrade, null origin", upgrade("Origin: null\r\n"), 403},
        {"upgrade, file origin", upgrade("Origin: file://\r\n"), 403},
        {"upgrade, own origin on another port", upgrade("Origin: http://127.0.0.1:1\r\n"), 403},
        {"upgrade, two origins", upgrade("Origin: http://127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n"), 403},
        {"upgrade, own origin", upgrade("Origin: http://127.0.0.1:" + p + "\r\n"), 101},
        {"upgrade, own origin by name", upgrade("Origin: http://localhost:" + p + "\r\n"), 101},
        {"upgrade, own origin in IPv6", upgrade("Origin: http://[::1]:" + p + "\r\n"), 101},
        {"upgrade, no origin", upgrade(""), 101},
        // Who may drive the control interface.
        {"post, foreign origin", post_stop("Origin: http://evil.example\r\n"), 403},
        {"post, null origin", post_stop("Origin: null\r\n"), 403},
        {"post, own origin", post_stop("Origin: http://127.0.0.1:" + p + "\r\n"), 400, handler_ran},
        {"post, no origin", post_stop(""), 400, handler_ran},
        {"get page, foreign origin", get_operator("Host: " + own + "\r\nOrigin: http://evil.example\r\n"), 200,
         "<h1>operator</h1>"},
        // The WebSocket key.
        {"upgrade, no key",
         fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n",
                     own),
         400, "`Sec-WebSocket-Key` header missing"},
        {"upgrade, short key", upgrade("", "abc"), 400, "`Sec-WebSocket-Key` header is not valid"},
        {"upgrade, long key", upgrade("", "dGhlIHNhbXBsZSBub25jZSBsb25nZXIgdGhhbiAxNg=="), 400},
        {"upgrade, two keys", upgrade("Sec-WebSocket-Key: " + std::string(good_key) + "\r\n"), 400},
        // Host.
        {"two hosts", get_operator("Host: " + own + "\r\nHost: " + own + "\r\n"), 400, "Invalid `Host` header"},
        {"host list", get_operator("Host: " + own + ", evil.example\r\n"), 400},
        // Framing.
        {"te gzip",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own + "\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
         400, "Invalid `Transfer-Encoding` header"},
        {"te chunked then gzip",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own + "\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         400},
        {"te chunked twice",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own +
             "\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"te with a length",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own +
             "\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         400},
        {"te in http/1.0",
         "POST /api/control/stop HTTP/1.0\r\nHost: " + own + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"te gzip then chunked",
         "POST /api/control/stop HTTP/1.1\r\nHost: " + own +
             "\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
         400, handler_ran},
        // Request line and headers.
        {"no version", "GET /operator\r\nHost: " + own + "\r\n\r\n", 400},
        {"not a request", "NOT A REQUEST\r\n\r\n", 400},
        {"header without colon", "GET /operator HTTP/1.1\r\nHost " + own + "\r\n\r\n", 400},
        {"bad header name", "GET /operator HTTP/1.1\r\nHo(st: x\r\n\r\n", 400},
        {"oversized headers", "GET /operator HTTP/1.1\r\nHost: " + own + "\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
         431},
        {"relative target", get_operator("").replace(4, 9, "operator"), 400, "Invalid request target"},
        // Absolute form.
        {"absolute form", "GET http://" + own + "/operator HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n",
         200, "<h1>operator</h1>"},
        {"absolute form, its authority counts",
         "GET http://" + own + "/operator HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 200},
        {"absolute form, another server",
         "GET http://evil.example/operator HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n\r\n", 403},
        {"absolute form with a query",
         "GET http://" + own + "/static/operator/index.html?v=3 HTTP/1.1\r\nHost: " + own +
             "\r\nConnection: close\r\n\r\n",
         200, "<h1>operator</h1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = connect();
        std::string head = answer_head(s, c.bytes);
        EXPECT_EQ(status_of(head), c.status) << head.substr(0, 200);
        EXPECT_FALSE(has_server_header(head)) << head.substr(0, 400);
        if (!c.body.empty()) {
            // The rest of a short answer, up to the close.
            beast::error_code ec;
            while (!ec && head.find(c.body) == std::string::npos) {
                char chunk[4096];
                const std::size_t n = s.read_some(asio::buffer(chunk), ec);
                head.append(chunk, n);
            }
            EXPECT_THAT(head, ::testing::HasSubstr(c.body));
        }
    }
    // The refused request never ran its handler, and the server goes on.
    EXPECT_EQ(get("/operator").status, 200u);
}

TEST_F(SessionEndpointsTest, ForeignPageCannotStopASession) {
    ASSERT_EQ(post_json("/api/control/start", R"({"mode":"demo"})").status, 200u);
    const std::string own = host_header();
    for (const char* origin : {"http://evil.example", "null"}) {
        SCOPED_TRACE(origin);
        auto s = connect();
        const std::string head = answer_head(
            s, fmt::format("POST /api/control/stop HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 0\r\n\r\n",
                           own, origin));
        EXPECT_EQ(status_of(head), 403u);
        EXPECT_EQ(Json::parse(get("/api/status").body)["running"], true);
    }
    // The panel itself, same-origin, still can.
    const Reply stopped = request(http::verb::post, "/api/control/stop", {}, std::nullopt, std::nullopt);
    EXPECT_EQ(stopped.status, 200u);
    EXPECT_EQ(Json::parse(stopped.body)["running"], false);
}

// The process's descriptor limit for the length of a test.
struct LoweredDescriptorLimit {
    rlimit saved{};
    explicit LoweredDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST_F(ServerTest, IdleCaptionSocketsCannotExhaustTheDescriptors) {
    // With 256 descriptors the server takes 128 connections, 96 of them caption sockets;
    // this process holds both ends of every socket.
    LoweredDescriptorLimit limit(256);
    auto runtime = SessionRuntime::with_config(project.root, AppConfig{}, ioc.get_executor());
    ServeOptions options;
    options.port = 0;
    options.create_runtime = [runtime](const fs::path&, asio::any_io_executor) -> Result<std::shared_ptr<SessionRuntime>> {
        return runtime;
    };
    ASSERT_TRUE(start(std::move(options)).has_value());
    const std::size_t cap = connection_limits(256).caption_sockets;
    std::vector<websocket::stream<tcp::socket>> open;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < cap + 8; ++i) {
        websocket::stream<tcp::socket> ws(connect());
        websocket::response_type res;
        beast::error_code ec;
        ws.handshake(res, host_header(), "/ws/captions", ec);
        if (!ec) {
            open.push_back(std::move(ws));
            continue;
        }
        EXPECT_EQ(res.result_int(), 503u);
        EXPECT_EQ(res.body(), "Service Unavailable: too many open caption sockets");
        ++refused;
    }
    EXPECT_EQ(open.size(), cap);
    EXPECT_EQ(refused, 8u);
    const Reply status = get("/api/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_EQ(Json::parse(status.body)["running"], false);
}

TEST_F(ServerTest, ConnectionsOverTheCapAreRefusedBeforeAnyRead) {
    ASSERT_TRUE(start({.port = 0, .max_connections = 4}).has_value());
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(connect());
    // The server has not read a byte of this one: it answers at once.
    auto extra = connect();
    std::string answer;
    beast::error_code ec;
    while (!ec) {
        char chunk[512];
        const std::size_t n = extra.read_some(asio::buffer(chunk), ec);
        answer.append(chunk, n);
    }
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(answer, ::testing::HasSubstr("too many open connections"));
    EXPECT_FALSE(has_server_header(answer));
    // One idle connection leaves; its place is free again once the server has seen it go.
    idle.pop_back();
    unsigned status = 0;
    for (int attempt = 0; attempt < 1000 && status != 200; ++attempt) {
        auto s = connect();
        status = status_of(answer_head(s, "GET /operator HTTP/1.1\r\nHost: " + host_header() + "\r\n\r\n"));
        if (status != 200) std::this_thread::yield();
    }
    EXPECT_EQ(status, 200u);
}

TEST_F(ServerTest, AcceptFailuresThatPassDoNotEndTheServer) {
    auto faults = std::make_shared<std::vector<int>>(std::vector<int>{
        ENFILE, EMFILE, ECONNABORTED, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
        ENETUNREACH, ENOBUFS, ENOMEM});
    auto mutex = std::make_shared<std::mutex>();
    ServeOptions options;
    options.port = 0;
    const testing::AcceptFaults injected([faults, mutex] {
        std::lock_guard lock(*mutex);
        if (faults->empty()) return 0;
        const int err = faults->front();
        faults->erase(faults->begin());
        return err;
    });
    ASSERT_TRUE(start(std::move(options)).has_value());
    EXPECT_EQ(get("/operator").status, 200u);
    std::lock_guard lock(*mutex);
    EXPECT_TRUE(faults->empty());
}

TEST(ServeAcceptLoop, ALostListenerEndsServe) {
    asio::io_context ioc;
    ServeOptions options;
    options.port = 0;
    options.project_root = fs::temp_directory_path();
    options.desktop = std::make_shared<HeadlessDesktop>();
    int calls = 0;
    const testing::AcceptFaults injected([&calls] { return ++calls == 1 ? ECONNABORTED : EBADF; });
    std::optional<Status> result;
    asio::co_spawn(ioc, serve(std::move(options)), [&](std::exception_ptr, Status s) { result = s; });
    ioc.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, fail(std::generic_category().message(EBADF)));
    EXPECT_EQ(calls, 2);
}

TEST_F(ServerTest, PageThatAnswersNoPingIsDropped) {
    ASSERT_TRUE(start({.port = 0, .caption_idle_timeout_ms = std::chrono::milliseconds(300)}).has_value());
    // A page that answers pings stays, well past the idle time.
    auto alive = open_socket("/ws/captions");
    EXPECT_EQ(read_text(alive), R"({"public_status":"idle"})");
    std::atomic<int> pings{0};
    alive.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
    });
    // A page that completed the handshake and then reads and answers nothing.
    auto silent = connect();
    const std::string head = answer_head(silent, fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\n"
                                                             "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                                             "Sec-WebSocket-Key: {}\r\n\r\n",
                                                             host_header(), good_key));
    ASSERT_EQ(status_of(head), 101u);
    std::thread reader([&] {
        // Reads without answering: only the server's close ends this.
        beast::error_code ec;
        while (!ec) {
            char chunk[512];
            silent.read_some(asio::buffer(chunk), ec);
        }
    });
    // Meanwhile the answering page sees pings (its reads answer them) and keeps its socket,
    // for more than the idle time.
    while (pings.load() < 4) {
        feed->publish(std::string(R"({"public_status":"idle"})"));
        (void)read_text(alive);
    }
    reader.join();  // the silent page was dropped
    feed->publish(std::string("still here"));
    std::string text;
    while (text != "still here") text = read_text(alive);
    EXPECT_EQ(text, "still here");
}


TEST_F(ServerTest, PageThatTakesInNoFrameIsDropped) {
    auto channel = std::make_shared<ChannelFeed>();
    ASSERT_TRUE(start({.port = 0, .captions = channel, .caption_write_timeout_ms = std::chrono::milliseconds(300)})
                    .has_value());
    tcp::socket s(client_ioc);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.handshake(host_header(), "/ws/captions");
    EXPECT_EQ(read_text(ws), "now");
    EXPECT_EQ(channel->sender.receiver_count(), 1u);
    // A frame larger than the socket buffers on both sides, and a page that reads no more
    // (and keeps answering nothing): the write cannot finish, the bound ends it.
    channel->sender.send(std::make_shared<const std::string>(std::string(32 * 1024 * 1024, 'x')));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (channel->sender.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(channel->sender.receiver_count(), 0u);
}

TEST_F(ServerTest, FramesSentWithTheUpgradeAreNotLost) {
    ASSERT_TRUE(start({.port = 0}).has_value());
    auto s = connect();
    // Lost frames would leave the server waiting: the reads below give up instead.
    const timeval give_up{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    // The upgrade, a masked ping "hi" and a masked close in one write.
    std::string bytes = fmt::format("GET /ws/captions HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
                                    host_header(), good_key);
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    auto masked_frame = [&](unsigned char opcode, std::string_view payload) {
        std::string f;
        f += static_cast<char>(0x80 | opcode);
        f += static_cast<char>(0x80 | payload.size());
        for (const auto m : mask) f += static_cast<char>(m);
        for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        return f;
    };
    bytes += masked_frame(0x9, "hi");
    bytes += masked_frame(0x8, std::string("\x03\xe8", 2));
    asio::write(s, asio::buffer(bytes));
    std::string received;
    beast::error_code ec;
    while (!ec) {
        char chunk[4096];
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        received.append(chunk, n);
    }
    ASSERT_THAT(received, ::testing::StartsWith("HTTP/1.1 101"));
    const std::string frames = received.substr(received.find("\r\n\r\n") + 4);
    EXPECT_NE(frames.find(std::string("\x8a\x02hi", 4)), std::string::npos);  // the pong
    EXPECT_NE(frames.find(std::string("\x88\x02\x03\xe8", 4)), std::string::npos);  // the close answered
}

// --- Read and write time-outs ---------------------------------------------------------

// Reads until the server ends the connection; false when it is still open after
// `give_up_s` seconds.
bool read_until_closed(tcp::socket& s, std::string& received, int give_up_s = 10) {
    const timeval give_up{give_up_s, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    beast::error_code ec;
    while (!ec) {
        char chunk[16 * 1024];
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        received.append(chunk, n);
    }
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

TEST_F(ServerTest, RequestsThatStallAreCutAfterTheBound) {
    ASSERT_TRUE(start({.port = 0, .request_io_timeout_ms = 300}).has_value());
    struct Case {
        const char* what;
        std::string bytes;
        const char* answer_begins;  // empty: no answer
    };
    const Case cases[] = {
        {"a head that stops halfway", fmt::format("GET /operator HTTP/1.1\r\nHost: {}\r\n", host_header()), ""},
        {"a body that stops halfway",
         fmt::format("POST /api/control/failover HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100\r\n\r\n{{\"mode\":",
                     host_header()),
         ""},
        {"an idle keep-alive connection", fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", host_header()),
         "HTTP/1.1 307"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = connect();
        asio::write(s, asio::buffer(c.bytes));
        std::string received;
        EXPECT_TRUE(read_until_closed(s, received));
        if (*c.answer_begins) EXPECT_THAT(received, ::testing::StartsWith(c.answer_begins));
        else EXPECT_EQ(received, "");
    }
}

TEST_F(ServerTest, SteadyRequestsOutlastTheBound) {
    // Each request well within the bound, all of them together well past it.
    ASSERT_TRUE(start({.port = 0, .request_io_timeout_ms = 300}).has_value());
    auto s = connect();
    beast::flat_buffer buffer;
    for (int i = 0; i < 12; ++i) {
        http::request<http::string_body> req{http::verb::get, "/operator", 11};
        EXPECT_EQ(exchange(s, buffer, std::move(req)).status, 200u) << "request " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST_F(ServerTest, HandlerTimeIsNotBounded) {
    auto desktop = std::make_shared<BlockingDesktop>();
    struct ReleaseAtEnd {
        BlockingDesktop& d;
        ~ReleaseAtEnd() { d.release(); }
    } release_at_end{*desktop};
    ASSERT_TRUE(
        start({.port = 0, .desktop = desktop, .request_io_timeout_ms = 300}).has_value());
    auto picked = std::async(std::launch::async, [&] { return post_json("/api/system/pick-directory", "{}"); });
    desktop->wait_opened();
    // The dialog stays open for several bounds: the request is still answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    desktop->release();
    EXPECT_EQ(picked.get().body, R"({"directory":"/picked"})");
}

TEST_F(ServerTest, AnswerThatIsNotTakenInIsCutAfterTheBound) {
    const std::size_t size = 32 * 1024 * 1024;
    write_file(project.root / "frontend/operator-panel/large.txt", std::string(size, 'x'));
    ASSERT_TRUE(start({.port = 0, .request_io_timeout_ms = 300}).has_value());
    tcp::socket s(client_ioc);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(fmt::format("GET /static/operator/large.txt HTTP/1.1\r\nHost: {}\r\n\r\n", host_header())));
    // The answer is far larger than the socket buffers and nothing is read for several
    // bounds: the server gives up on it and closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string received;
    EXPECT_TRUE(read_until_closed(s, received));
    EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_LT(received.size(), size);
}

}  // namespace
}  // namespace halyard

/*
 * Runs the real server on background threads of the test process and talks to it with blocking
 * clients. `start` spawns the server, waits until it listens or fails, and leaves the port for the
 * client helpers; `stop` ends the threads and readies the context for another start. The free
 * functions at the end work on raw reply text, for checks below the level of the HTTP parser.
 */
#include "testkit/server_fixture.hpp"

#include <cstdlib>
#include <future>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"

namespace halyard::testing {

TempProject::TempProject() {
    base = fresh_temp_dir("halyard-server-test");
    root = base / "project";
    write_all(root / "frontend/operator-panel/index.html", "<h1>operator</h1>");
    write_all(root / "frontend/operator-panel/app.js", "console.log('panel');");
    write_all(root / "frontend/operator-panel/sub/index.html", "sub index");
    write_all(root / "frontend/captions-overlay/index.html", "<h1>captions</h1>");
    write_all(root / "frontend/captions-overlay/styles.css", "body{}");
    write_all(root / "frontend/secret.txt", "project secret");
    write_all(root / "vireo/.env", "KEY=secret");
    write_all(base / "outside.txt", "outside secret");
    // The link leads back up to `base`, so a path through `escape` reaches outside.txt beyond the
    // project root.
    fs::create_directory_symlink(base, root / "frontend/operator-panel/escape");
}

TempProject::~TempProject() {
    std::error_code ec;
    fs::remove_all(base, ec);
}

Status ServerTest::start(ServeOptions options, int io_threads) {
    if (!options.desktop) options.desktop = std::make_shared<HeadlessDesktop>();
    if (!options.captions) options.captions = feed;
    if (options.project_root.empty()) options.project_root = project.root;
    options.host = options.host.empty() ? "127.0.0.1" : options.host;
    auto listening = std::make_shared<std::promise<Status>>();
    auto once = std::make_shared<std::once_flag>();
    options.on_listening = [this, listening, once](std::uint16_t p) {
        // Stored before the promise is set, so `start` returns with the port in place.
        port = p;
        std::call_once(*once, [&] { listening->set_value({}); });
    };
    asio::co_spawn(ioc, serve(std::move(options)), [listening, once](std::exception_ptr e, Status s) {
        // A promise takes one value. If the server fails before listening, this sets the error and
        // `start` does not wait for ever; if it ends later, the flag is already used and nothing
        // happens.
        std::call_once(*once, [&] {
            if (e) listening->set_value(fail("serve threw"));
            else if (!s) listening->set_value(s);
            else listening->set_value(fail("serve ended"));
        });
    });
    // At least one thread is needed, or the wait below would never end.
    for (int i = 0; i < io_threads; ++i) threads.emplace_back([this] { ioc.run(); });
    return listening->get_future().get();
}

void ServerTest::stop() {
    ioc.stop();
    for (auto& t : threads) t.join();
    threads.clear();
    // A stopped context returns from run() at once until it is restarted, and restarting is
    // allowed only after the threads have left run().
    ioc.restart();
}

tcp::socket ServerTest::connect() {
    tcp::socket s(client_ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
}

// `buffer` may hold bytes read past this reply, so further exchanges on the same socket must pass
// the same one.
Reply ServerTest::exchange(tcp::socket& s, beast::flat_buffer& buffer, http::request<http::string_body> req) {
    if (req.find(http::field::host) == req.end() && !skip_host) req.set(http::field::host, host_header());
    // An empty POST still gets its Content-Length of 0 this way.
    if (!req.body().empty() || req.method() == http::verb::post) req.prepare_payload();
    http::write(s, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD reply can announce a length but carries no body; the parser would otherwise wait for
    // it.
    if (req.method() == http::verb::head) parser.skip(true);
    http::read(s, buffer, parser);
    Reply r;
    r.status = parser.get().result_int();
    r.body = parser.get().body();
    for (const auto& f : parser.get()) r.headers.insert(f.name_string(), f.value());
    return r;
}

Reply ServerTest::request(http::verb method, std::string target, std::string body,
                          std::optional<std::string> content_type, std::optional<std::string> host) {
    auto s = connect();
    beast::flat_buffer buffer;
    http::request<http::string_body> req{method, target, 11};
    if (host) req.set(http::field::host, *host);
    if (content_type) req.set(http::field::content_type, *content_type);
    req.body() = std::move(body);
    return exchange(s, buffer, std::move(req));
}

// Returns only when the connection ends, so the bytes sent have to lead the server to close it.
std::string ServerTest::raw(std::string_view bytes) {
    auto s = connect();
    beast::error_code ec;
    // The server may close before it has taken everything in.
    asio::write(s, asio::buffer(bytes), ec);
    return read_to_close(s);
}

websocket::stream<tcp::socket> ServerTest::open_socket(const std::string& target) {
    websocket::stream<tcp::socket> ws(connect());
    ws.handshake(host_header(), target);
    return ws;
}

websocket::stream<tcp::socket> ServerTest::open_slow_socket() {
    tcp::socket s(client_ioc);
    s.open(tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    websocket::stream<tcp::socket> ws(std::move(s));
    // Zero lifts the size limit on incoming messages.
    ws.read_message_max(0);
    ws.handshake(host_header(), "/ws/captions");
    // Takes the first message, so that the caller starts with the one after it.
    read_text(ws);
    return ws;
}

std::string ServerTest::read_text(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(b.data());
}

std::string read_to_close(tcp::socket& s) {
    beast::error_code ec;
    std::string out;
    while (!ec) {
        char chunk[4096];
        const std::size_t n = s.read_some(asio::buffer(chunk), ec);
        out.append(chunk, n);
    }
    return out;
}

std::string answer_head(tcp::socket& s, std::string_view bytes) {
    beast::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    std::string out;
    // The search covers all of `out`, so a blank line split between two reads is found. The result
    // may run on into the body.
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
    // In "HTTP/1.1 404 Not Found" the code starts at index 9, which gives 404.
    return static_cast<unsigned>(std::atoi(std::string(head.substr(9, 3)).c_str()));
}

bool has_server_header(std::string_view head) {
    // The leading line break ties the match to a whole field name, so "X-Server:" does not count.
    // The text is cut at the blank line to keep the body out.
    return ascii_lower(head.substr(0, head.find("\r\n\r\n"))).find("\r\nserver:") != std::string::npos;
}

}  // namespace halyard::testing

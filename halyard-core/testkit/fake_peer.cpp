/*
 * Runs a scripted HTTP or HTTPS server on a loopback port for tests of client code, and parses the
 * multipart bodies such clients send. An accept loop starts one coroutine per connection; each
 * reads a request, picks the scripted answer, records the request, then waits, answers normally or
 * writes a deliberately odd reply. Test threads share the routes, the log and the connection count
 * with the peer thread under one mutex, and reach its sockets and timers only by posting work to
 * its io_context.
 */
#include "testkit/fake_peer.hpp"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <random>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.hpp"
#include "testkit/loopback_listener.hpp"
#include "testkit/test_certificate.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace halyard::testkit {

// Routes are matched on this, so "/a?x=1" is answered by the route for "/a".
std::string PeerRequest::path() const {
    const auto q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q);
}

// Names compare without regard to ASCII case; of repeated headers the first one wins.
std::optional<std::string> PeerRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of `key` in a header parameter list such as `form-data; name="a"`.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
    // Walks the items between semicolons. An item without '=', such as the leading `form-data`, is
    // passed over, and one pair of surrounding quotes is taken off the value.
    std::size_t pos = 0;
    while (pos < value.size()) {
        auto semi = value.find(';', pos);
        if (semi == std::string_view::npos) semi = value.size();
        auto item = trim_ascii(value.substr(pos, semi - pos));
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && ascii_iequals(trim_ascii(item.substr(0, eq)), key)) {
            auto v = trim_ascii(item.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        pos = semi + 1;
    }
    return std::nullopt;
}

}  // namespace

// Each turn of the loop starts with `pos` just behind a delimiter. With boundary "b" and body
// "--b\r\nX: 1\r\n\r\nhi\r\n--b--", `pos` goes from 3 to 5, the header ends at 9, the data "hi"
// starts at 13 and the next delimiter's line break is at 15. `pos` becomes 15 + 2 + 3 = 20, where
// "--" ends the list with one part.
Result<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view content_type) {
    auto boundary = header_param(content_type, "boundary");
    if (!boundary || boundary->empty()) return fail("multipart body without boundary");
    const std::string delim = "--" + *boundary;
    std::vector<MultipartPart> parts;
    // Text ahead of the first delimiter is skipped.
    auto pos = body.find(delim);
    if (pos == std::string_view::npos) return fail("multipart boundary not found");
    pos += delim.size();
    for (;;) {
        if (body.substr(pos, 2) == "--") return parts;
        if (body.substr(pos, 2) != "\r\n") return fail("malformed multipart delimiter");
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return fail("multipart part without header end");
        MultipartPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        std::size_t lp = 0;
        // The last header line has no line break inside `head`, so `le` becomes `head.size()` and
        // `lp` then steps past it, which ends the loop.
        while (lp <= head.size()) {
            auto le = head.find("\r\n", lp);
            if (le == std::string_view::npos) le = head.size();
            auto line = head.substr(lp, le - lp);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                auto name = trim_ascii(line.substr(0, colon));
                auto value = trim_ascii(line.substr(colon + 1));
                if (ascii_iequals(name, "Content-Disposition")) {
                    part.name = header_param(value, "name").value_or("");
                    // Stays empty when the parameter is missing, which tells a plain form field
                    // from a file upload.
                    part.filename = header_param(value, "filename");
                } else if (ascii_iequals(name, "Content-Type")) {
                    part.content_type = std::string(value);
                }
            }
            lp = le + 2;
        }
        const auto data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, so it is not part of the
        // data; line breaks within the data are kept.
        const auto next = body.find("\r\n" + delim, data_start);
        if (next == std::string_view::npos) return fail("multipart part without end");
        part.data = std::string(body.substr(data_start, next - data_start));
        parts.push_back(std::move(part));
        pos = next + 2 + delim.size();
    }
}

// The state behind one peer, used by both the test threads and the peer thread. `mutex` guards the
// routes, the fallback, the log and the connection count; `tls` and `ca_file` are set before the
// accept loop starts and then only read.
struct FakePeer::Impl {
    std::optional<asio::ssl::context> tls;
    std::filesystem::path ca_file;

    mutable std::mutex mutex;
    // Signalled for a recorded request and for a change in the connection count, so each waiter
    // checks its own condition again.
    mutable std::condition_variable arrived;
    std::map<std::pair<std::string, std::string>, std::deque<PeerResponse>> routes;
    PeerResponse fallback{404, {}, {}, std::chrono::milliseconds(0), false};
    std::vector<PeerRequest> recorded;
    std::size_t open_connections = 0;  // guarded by mutex

    // Peer thread only.
    std::list<asio::steady_timer*> held;
    // Points at sockets owned by running coroutines; an entry must be removed before its coroutine
    // ends, or `stop_on_thread` would close a dead socket.
    std::list<tcp::socket*> sockets;
    bool stopped = false;

    // Last, so destroyed first: the context's end destroys the connections' coroutines it
    // still holds, and their clean-up uses the members above.
    LoopbackListener listener;

    // Takes answers in the order they were added but keeps the last one for good. After `on` with
    // A and then B, requests get A, B, B and so on; a route with a single answer repeats it.
    PeerResponse answer_for(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = routes.find({method, path});
        if (it == routes.end() || it->second.empty()) return fallback;
        PeerResponse r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return r;
    }

    void count_connection(int delta) {
        {
            std::lock_guard lock(mutex);
            // The sum is made in signed arithmetic because `delta` may be -1.
            open_connections = static_cast<std::size_t>(static_cast<long>(open_connections) + delta);
        }
        arrived.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket sock = co_await listener.acceptor().async_accept(asio::use_awaitable);
            if (tls) {
                // Each connection runs as its own coroutine, so a held or slow answer on one does
                // not block the others or further accepts.
                asio::co_spawn(listener.io(), serve_tls(std::move(sock)), asio::detached);
            } else {
                asio::co_spawn(listener.io(), serve_plain(std::move(sock)), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_plain(tcp::socket sock) {
        beast::tcp_stream stream(std::move(sock));
        co_await serve(stream, stream.socket());
    }

    asio::awaitable<void> serve_tls(tcp::socket sock) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *tls);
        auto& raw = beast::get_lowest_layer(stream).socket();
        count_connection(+1);
        // Registered during the handshake too, so that stopping the peer can end a client that
        // connects and then stays silent.
        sockets.push_back(&raw);
        bool ok = true;
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        } catch (const std::exception&) {
            ok = false;  // the client refused our certificate
        }
        // `serve` registers and counts the socket itself, so the handshake's own entry is taken
        // back first.
        sockets.remove(&raw);
        count_connection(-1);
        if (ok) co_await serve(stream, raw);
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& raw) {
        count_connection(+1);
        sockets.push_back(&raw);
        try {
            // Kept across requests: a read may take in bytes of the next request, and these must
            // still be there for the next parser.
            beast::flat_buffer buffer;
            for (;;) {
                // A Beast parser handles one message only, so each request gets a new one.
                http::request_parser<http::string_body> parser;
                // 256 MiB, in place of Beast's much smaller default, so that large uploads reach
                // the log whole.
                parser.body_limit(256u * 1024u * 1024u);
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                auto& req = parser.get();
                PeerRequest rec;
                rec.method = std::string(req.method_string());
                rec.target = std::string(req.target());
                for (const auto& f : req) rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
                rec.body = req.body();
                const bool keep_alive = req.keep_alive();
                const PeerResponse answer = answer_for(rec.method, rec.path());
                {
                    std::lock_guard lock(mutex);
                    // Recorded before any delay or hold, so a test can wait for the request and
                    // then call `release_held`. That call cannot come too early: its posted work
                    // runs only once this coroutine suspends, and by then the timer is in `held`.
                    recorded.push_back(std::move(rec));
                }
                arrived.notify_all();

                if (answer.hold || answer.delay.count() > 0) {
                    asio::steady_timer timer(listener.io());
                    if (answer.hold) {
                        // Never expires by itself; the wait ends by a cancel from `release_held`,
                        // from stopping, or from the watch below.
                        timer.expires_at(asio::steady_timer::time_point::max());
                        held.push_back(&timer);
                    } else {
                        timer.expires_after(answer.delay);
                    }
                    // Meanwhile notice a client that hangs up, as a real server would.
                    bool client_gone = false;
                    // A socket that is readable with no bytes available has reached the end of the
                    // stream. If bytes are there, the client is still sending, and the timer is
                    // left alone.
                    raw.async_wait(tcp::socket::wait_read, [&raw, &timer, &client_gone](boost::system::error_code e) {
                        if (e) return;
                        boost::system::error_code ignored;
                        if (raw.available(ignored) == 0) {
                            client_gone = true;
                            timer.cancel();
                        }
                    });
                    boost::system::error_code ec;
                    // A cancelled timer reports an error; redirecting it into `ec` keeps it from
                    // throwing, as a cancel is the normal way out of a hold.
                    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    if (answer.hold) held.remove(&timer);
                    if (!client_gone) {
                        // Stop watching before answering; the watch handler then runs
                        // with an error while `timer` is still alive.
                        raw.cancel();
                        co_await asio::post(listener.io(), asio::use_awaitable);
                    }
                    if (stopped || client_gone) break;
                }

                // These answers need framing that the normal path below cannot produce. They are
                // announced with "Connection: close", so the loop ends after them.
                if (answer.framing != PeerFraming::content_length || answer.filler_bytes > 0 ||
                    answer.announced_length) {
                    co_await write_hostile(stream, answer);
                    break;
                }
                http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
                // `set` replaces a header of the same name, so of repeated names the last one is
                // sent; `write_hostile` sends each of them.
                for (const auto& h : answer.headers) res.set(h.name, h.value);
                res.body() = answer.body;
                res.keep_alive(keep_alive);
                // Derives Content-Length from the body, so the body must be in place by now.
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!keep_alive) break;
            }
        } catch (const std::exception&) {
            // The client went away or the peer stops; nothing to report.
        }
        // Reached after normal ends and errors alike. Errors are ignored because the peer's stop
        // or the client may already have closed the socket. The count drops last, so a test that
        // sees it fall knows that this socket is closed.
        boost::system::error_code ignored;
        raw.shutdown(tcp::socket::shutdown_both, ignored);
        raw.close(ignored);
        sockets.remove(&raw);
        count_connection(-1);
    }

    // Writes the answer piece by piece as it asks to be framed; ends by closing (or, for an
    // announced length, by waiting until the client closes).
    template <class Stream>
    asio::awaitable<void> write_hostile(Stream& stream, const PeerResponse& answer) {
        const std::uint64_t total = answer.body.size() + answer.filler_bytes;
        // Written by hand, so the length can be false or absent. An announced length replaces the
        // true total; with neither chunks nor a length, only the closing of the connection marks
        // the end of the body.
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status,
                                       std::string(http::obsolete_reason(static_cast<http::status>(answer.status))));
        for (const auto& h : answer.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
        if (answer.framing == PeerFraming::chunked) head += "Transfer-Encoding: chunked\r\n";
        else if (answer.framing == PeerFraming::content_length)
            head += fmt::format("Content-Length: {}\r\n", answer.announced_length.value_or(total));
        head += "Connection: close\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);

        const auto send = [&](std::string_view piece) -> asio::awaitable<void> {
            // A chunk of size zero would mark the end of a chunked body, so an empty piece sends
            // nothing.
            if (piece.empty()) co_return;
            if (answer.framing == PeerFraming::chunked) {
                // Chunk sizes are hexadecimal: a full filler piece of 65536 bytes is announced as
                // "10000".
                const std::string size = fmt::format("{:x}\r\n", piece.size());
                co_await asio::async_write(stream, asio::buffer(size), asio::use_awaitable);
                co_await asio::async_write(stream, asio::buffer(piece), asio::use_awaitable);
                co_await asio::async_write(stream, asio::buffer("\r\n", 2), asio::use_awaitable);
            } else {
                co_await asio::async_write(stream, asio::buffer(piece), asio::use_awaitable);
            }
        };
        co_await send(answer.body);
        const std::string filler(64 * 1024, 'x');
        // The largest value means filler without end: `left` is never lowered, and the loop ends
        // when a write fails or the peer stops. Any other count is used up in pieces, so 100000
        // bytes go out as 65536 and then 34464.
        const bool endless = answer.filler_bytes == std::numeric_limits<std::uint64_t>::max();
        for (std::uint64_t left = answer.filler_bytes; left > 0 && !stopped;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
            co_await send(std::string_view(filler).substr(0, n));
            if (!endless) left -= n;
        }
        if (answer.framing == PeerFraming::chunked)
            co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), asio::use_awaitable);
        if (answer.announced_length) {
            char sink[1024];
            // Leaves the client waiting for bytes that do not come. The only way out is the
            // exception of a failed read, once the client or the peer's stop closes the socket;
            // `serve` catches it.
            for (;;) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
        }
    }

    // Must run on the peer thread, since the lists have no lock. `stopped` is set first, so that
    // coroutines woken by the closes and cancels see it. They resume only after this returns, so
    // the lists do not change during the loops.
    void stop_on_thread() {
        stopped = true;
        boost::system::error_code ignored;
        listener.acceptor().close(ignored);
        for (auto* s : sockets) s->close(ignored);
        for (auto* t : held) t->cancel();
    }
};

FakePeer::FakePeer(FakePeerOptions options) : impl_(std::make_shared<Impl>()) {
    if (options.tls) {
        const auto cert = options.certificate ? *options.certificate : make_test_certificate();
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
        impl_->tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
        impl_->ca_file = write_temp_ca_file(cert.cert_pem);
    }
    // Last, because the accept loop reads `tls` without the lock.
    impl_->listener.start(impl_->accept_loop());
}

// Closes the connections, then joins the peer thread, and only then removes the certificate file.
FakePeer::~FakePeer() {
    stop();
    impl_->listener.stop_and_join();
    if (!impl_->ca_file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(impl_->ca_file, ignored);
    }
}

std::uint16_t FakePeer::port() const { return impl_->listener.port(); }
std::string FakePeer::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->listener.port());
}

// Empty for a peer without TLS.
std::string FakePeer::ca_file() const { return impl_->ca_file.string(); }

std::size_t FakePeer::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open_connections;
}

bool FakePeer::wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Asks for exactly `n`, since connections also close; `wait_for_requests` accepts more, since
    // the log only grows.
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->open_connections == n; });
}
std::string FakePeer::url(std::string_view path) const { return base_url() + std::string(path); }

void FakePeer::on(std::string method, std::string path, PeerResponse response) {
    std::lock_guard lock(impl_->mutex);
    // Adds to the route's queue and does not replace earlier answers. The path is given without a
    // query.
    impl_->routes[{std::move(method), std::move(path)}].push_back(std::move(response));
}

void FakePeer::set_default(PeerResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(response);
}

std::vector<PeerRequest> FakePeer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t FakePeer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

bool FakePeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

// Posted work captures the raw Impl: it lives until the thread is joined, and a
// shared copy left in a stopped io_context would keep it alive for ever.
void FakePeer::release_held() {
    auto* impl = impl_.get();
    asio::post(impl->listener.io(), [impl] {
        for (auto* t : impl->held) t->cancel();
    });
}

// Returns once the peer thread has closed everything, or after 5 seconds. The promise is shared
// with the posted work, so it outlives a wait that gave up. Without a running thread nothing would
// fulfil it, so the wait is left out.
void FakePeer::stop() {
    auto* impl = impl_.get();
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(impl->listener.io(), [impl, done] {
        impl->stop_on_thread();
        done->set_value();
    });
    if (impl->listener.running()) fut.wait_for(std::chrono::seconds(5));
}

}  // namespace halyard::testkit

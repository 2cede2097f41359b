/*
 * Runs a WebSocket server on a loopback port that plays a scripted conversation to its client,
 * next to a plain HTTP peer sharing its certificate. Each accepted socket gets its own coroutine,
 * which records the upgrade request, accepts, refuses or stalls it, then alternates between
 * reading client messages and playing the steps their arrival triggers. What it sees goes into
 * counters and a frame list under one mutex, and a condition variable wakes the test threads
 * waiting on them. Settings must be in place before the listener starts, and a script before the
 * client connects.
 */
#include "testkit/fake_realtime.hpp"

#include <condition_variable>
#include <filesystem>
#include <list>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "testkit/loopback_listener.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace halyard::testkit {

namespace {

// An unmasked server frame of the first byte `head`, written below Beast (which would answer
// the client's close before anything else could be sent, and builds only sound frames).
std::string raw_frame(std::uint8_t head, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(head));
    // The length takes the shortest of three forms, high byte first. A payload of 300 bytes gives
    // 126, 0x01, 0x2C after the head byte, one of 5 bytes just 5.
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f.push_back(static_cast<char>(126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(127));
        // Widened to 64 bits first, because the first shift is by 56 and would be undefined on a
        // 32-bit size_t.
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    return f + payload;
}

}  // namespace

// The coroutines run on the listener's thread, the public methods on the test's. The constructor
// sets the fields above the mutex before that thread starts, so they are read without a lock; the
// fields from steps to ended need it.
struct FakeRealtimeService::Impl {
    std::optional<asio::ssl::context> tls;
    std::filesystem::path ca_file;
    int refuse_status = 0;
    RealtimeStall stall = RealtimeStall::none;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RealtimeStep> steps;
    std::optional<PeerRequest> upgrade;
    // A running total that never goes down. A connection counts once its upgrade request has been
    // read, or on accept when the stall comes before that.
    std::size_t connections = 0;
    std::vector<RealtimeFrame> frames;
    // Messages written by text, binary and flood steps on the latest connection. Pings, raw frames
    // and answers to the client's close are not counted.
    std::size_t sent = 0;
    // One flag for the whole service: a newly counted connection clears it, and the end of a
    // connection sets it.
    bool ended = false;

    // Points at sockets owned by running coroutines, so each must take its entry out before its
    // socket dies. The destructor closes whatever is still listed.
    std::list<tcp::socket*> sockets;  // io thread only

    // Last, so destroyed first: the context's end destroys the connections' coroutines it
    // still holds, and their clean-up uses the members above.
    LoopbackListener listener;

    void record_close(const websocket::close_reason& r) {
        record({RealtimeFrame::Kind::close, std::string(r.reason.data(), r.reason.size()), r.code});
    }

    // The lock is dropped before notifying, so a woken waiter can take the mutex at once.
    void record(RealtimeFrame f) {
        {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(f));
        }
        changed.notify_all();
    }

    // The loop has no exit of its own: closing the acceptor makes the accept throw. Connections
    // are spawned detached, so a stalled one does not hold up the next.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket sock = co_await listener.acceptor().async_accept(asio::use_awaitable);
            asio::co_spawn(listener.io(), serve(std::move(sock)), asio::detached);
        }
    }

    // No notification here, because none of the wait methods looks at this count.
    void count_sent() {
        std::lock_guard lock(mutex);
        ++sent;
    }

    // Keeps the connection open, reading and dropping whatever comes, until the client
    // closes it (or the service stops).
    template <class Stream>
    static asio::awaitable<void> hold(Stream& stream) {
        char buf[4096];
        error_code ec;
        while (!ec) co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    }

    // The client's connect succeeds, but neither a TLS handshake nor an HTTP answer follows. The
    // connection is counted here since no upgrade request will ever be read.
    asio::awaitable<void> stall_after_accept(tcp::socket sock) {
        sockets.push_back(&sock);
        {
            std::lock_guard lock(mutex);
            ++connections;
            ended = false;
        }
        changed.notify_all();
        co_await hold(sock);
        sockets.remove(&sock);
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }

    asio::awaitable<void> serve(tcp::socket sock) {
        if (stall == RealtimeStall::after_accept) {
            co_await stall_after_accept(std::move(sock));
            co_return;
        }
        try {
            // The two stream types differ at compile time, so each branch builds its own and
            // session is a template over them.
            if (tls) {
                websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(sock), *tls);
                co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                co_await session(ws);
            } else {
                websocket::stream<beast::tcp_stream> ws(std::move(sock));
                co_await session(ws);
            }
        } catch (const std::exception&) {
            // A refused certificate or a client that went away.
        }
    }

    // Reads the upgrade request itself instead of leaving it to Beast, so that it can be recorded
    // even when it is then refused or left unanswered.
    template <class WS>
    asio::awaitable<void> session(WS& ws) {
        tcp::socket& raw = beast::get_lowest_layer(ws).socket();
        sockets.push_back(&raw);
        // A destructor does this so that it happens on every way out: a return, an exception from
        // a read or write, or the coroutine being destroyed while suspended.
        struct Unlist {
            Impl* self;
            tcp::socket* raw;
            ~Unlist() {
                self->sockets.remove(raw);
                {
                    std::lock_guard lock(self->mutex);
                    self->ended = true;
                }
                self->changed.notify_all();
            }
        } unlist{this, &raw};

        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        co_await http::async_read(ws.next_layer(), buffer, req, asio::use_awaitable);
        // A copy, so a script set during this connection applies from the next one on and the
        // steps can be walked without the lock.
        std::vector<RealtimeStep> script;
        {
            std::lock_guard lock(mutex);
            PeerRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& f : req) rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
            // The reset and the new count share one lock, so a test that sees the connection
            // counted cannot still see the previous one's frames.
            upgrade = std::move(rec);
            ++connections;
            frames.clear();
            sent = 0;
            ended = false;
            script = steps;
        }
        changed.notify_all();
        if (stall == RealtimeStall::upgrade_answer) {
            co_await hold(ws.next_layer());
            co_return;
        }
        // Zero means accept. Otherwise the client gets an HTTP/1.1 answer with this status and a
        // seven-byte body, and the connection ends.
        if (refuse_status != 0) {
            http::response<http::string_body> res{static_cast<http::status>(refuse_status), 11};
            res.body() = "refused";
            res.keep_alive(false);
            res.prepare_payload();
            co_await http::async_write(ws.next_layer(), res, asio::use_awaitable);
            co_return;
        }

        // Beast calls this from within a read, before it replies to the client's close. The
        // blocking write below therefore puts the scripted frames ahead of that reply. Only text
        // and binary steps are played here, and write errors are ignored.
        ws.control_callback([this, &ws, &raw, &script](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            record_close(ws.reason());
            for (const auto& s : script) {
                if (s.when != RealtimeTrigger::client_close) continue;
                const bool text = s.action.kind == RealtimeAction::Kind::text;
                if (!text && s.action.kind != RealtimeAction::Kind::binary) continue;
                error_code ignored;
                const std::uint8_t head = text ? 0x81 : 0x82;  // final text or binary frame
                asio::write(raw, asio::buffer(raw_frame(head, s.action.data)), ignored);
            }
        });
        // Takes the request already read above. The callback is installed before this so that it
        // is in place for the first frame.
        co_await ws.async_accept(req, asio::use_awaitable);

        // Steps and reads take turns in this one coroutine, so client messages that arrive while
        // steps play are read only afterwards.
        bool done = co_await run(ws, script, RealtimeTrigger::connected);
        bool audio_seen = false;
        while (!done) {
            beast::flat_buffer in;
            error_code ec;
            co_await ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
            // A client close also ends the read with an error; the callback has recorded it by
            // then.
            if (ec) break;
            RealtimeFrame f;
            f.kind = ws.got_text() ? RealtimeFrame::Kind::text : RealtimeFrame::Kind::binary;
            f.data = beast::buffers_to_string(in.data());
            bool audio = f.kind == RealtimeFrame::Kind::binary;
            bool end_of_media = false;
            if (f.kind == RealtimeFrame::Kind::text) {
                // Parsing without exceptions: malformed JSON gives a value that is not an object,
                // so the message is recorded but triggers nothing.
                const auto j = nlohmann::json::parse(f.data, nullptr, false);
                if (j.is_object()) {
                    audio = j.contains("source_media_chunk");
                    end_of_media = j.contains("end_of_source_media");
                }
            }
            // Recorded before any step plays, so a test that receives the reply already finds the
            // message that caused it. The flags are worked out first because f is moved away here.
            record(std::move(f));
            // First-audio steps play once per connection, while end-of-media steps play for each
            // such message. A message with both keys plays both, in this order, unless the first
            // ended the connection.
            if (audio && !audio_seen) {
                audio_seen = true;
                done = co_await run(ws, script, RealtimeTrigger::first_audio);
            }
            if (end_of_media && !done) done = co_await run(ws, script, RealtimeTrigger::end_of_media);
        }
    }

    // Plays the actions of `when`; true once the connection is over.
    template <class WS>
    asio::awaitable<bool> run(WS& ws, const std::vector<RealtimeStep>& script, RealtimeTrigger when) {
        for (const auto& s : script) {
            if (s.when != when) continue;
            error_code ec;
            switch (s.action.kind) {
            case RealtimeAction::Kind::text:
                ws.text(true);
                co_await ws.async_write(asio::buffer(s.action.data), asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) count_sent();
                break;
            case RealtimeAction::Kind::binary:
                ws.binary(true);
                co_await ws.async_write(asio::buffer(s.action.data), asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) count_sent();
                break;
            case RealtimeAction::Kind::flood:
                ws.text(true);
                for (std::size_t n = 0; n < s.action.count && !ec; ++n) {
                    std::string message = s.action.data;
                    const std::string number = std::to_string(n);
                    // Replaces every {n} with the message's index. With data "m{n}-{n}" and n =
                    // 12, the first match at 1 gives "m12-{n}", the next at 4 gives "m12-12".
                    // Digits cannot form a new placeholder, so the search ends.
                    for (auto at = message.find("{n}"); at != std::string::npos; at = message.find("{n}", at))
                        message.replace(at, 3, number);
                    co_await ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
                    if (!ec) count_sent();
                }
                break;
            case RealtimeAction::Kind::ping:
                co_await ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
                break;
            case RealtimeAction::Kind::close: {
                websocket::close_reason reason;  // no status
                // The text is sent only along with a status, since in a close frame it has to
                // follow a code.
                if (s.action.close_status != 0) {
                    reason.code = s.action.close_status;
                    reason.reason.assign(s.action.data.data(), s.action.data.size());
                }
                // Waits for the client's close frame, and Beast discards data messages that come
                // before it, so those never reach the recorded frames.
                co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
                // Done without a fault only once the client's close frame came; Beast refuses
                // 1014 (since assigned) after reading it.
                if (!ec || ec == websocket::error::bad_close_code) record_close(ws.reason());
                co_return true;
            }
            case RealtimeAction::Kind::raw_frame:
                // Goes to the layer under the WebSocket stream, so with TLS the bytes are still
                // encrypted while Beast's framing is bypassed.
                co_await asio::async_write(ws.next_layer(), asio::buffer(raw_frame(s.action.head, s.action.data)),
                                           asio::redirect_error(asio::use_awaitable, ec));
                break;
            case RealtimeAction::Kind::stop_reading: {
                // Never ready on a sound connection: ends when the socket fails or is closed.
                auto& raw = beast::get_lowest_layer(ws).socket();
                // With nothing read, a client that keeps sending eventually fills the socket
                // buffers. The socket stays listed, so the service's destructor can end this wait.
                co_await raw.async_wait(tcp::socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
                co_return true;
            }
            case RealtimeAction::Kind::abrupt_close: {
                auto& raw = beast::get_lowest_layer(ws).socket();
                // No close frame, and with TLS no close_notify either. Errors land in ec and are
                // ignored, as the client may already be gone.
                raw.shutdown(tcp::socket::shutdown_both, ec);
                raw.close(ec);
                co_return true;
            }
            case RealtimeAction::Kind::end_without_close: {
                auto& raw = beast::get_lowest_layer(ws).socket();
                // Only the TLS stream has async_shutdown, so this picks the TLS or the plain
                // ending at compile time.
                if constexpr (requires { ws.next_layer().async_shutdown(asio::use_awaitable); }) {
                    // close_notify; completes once the client has closed its side.
                    co_await ws.next_layer().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
                } else {
                    // A half-close: the client sees the stream end without a close frame, while
                    // this side keeps reading until the client hangs up too.
                    raw.shutdown(tcp::socket::shutdown_send, ec);
                    co_await hold(ws.next_layer());
                }
                raw.close(ec);
                co_return true;
            }
            }
            // A failed write means the client is gone, so the remaining steps are skipped and the
            // caller stops reading.
            if (ec) co_return true;
        }
        co_return false;
    }
};

FakeRealtimeService::FakeRealtimeService(FakeRealtimeOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->refuse_status = options.refuse_upgrade_status;
    impl_->stall = options.stall;
    FakePeerOptions peer_options;
    if (options.tls) {
        const auto cert = make_test_certificate(options.subject_alt_names);
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
        impl_->tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
        impl_->ca_file = write_temp_ca_file(cert.cert_pem);
        peer_options.tls = true;
        // The HTTP peer serves the same certificate, so a client needs to trust just one file for
        // both.
        peer_options.certificate = cert;
    }
    http_ = std::make_unique<FakePeer>(peer_options);
    // Started last, because connections read the TLS context and the stall settings from this
    // point on.
    impl_->listener.start(impl_->accept_loop());
}

FakeRealtimeService::~FakeRealtimeService() {
    auto* impl = impl_.get();
    // Posted because the acceptor and the socket list belong to the listener's thread. Closing
    // them fails the pending operations, which lets the coroutines unwind. The bare pointer holds
    // because the thread is joined before impl_ goes.
    asio::post(impl->listener.io(), [impl] {
        error_code ignored;
        impl->listener.acceptor().close(ignored);
        for (auto* s : impl->sockets) s->close(ignored);
    });
    // Let the closed connections unwind before the context stops.
    {
        std::unique_lock lock(impl->mutex);
        // Returns at once if no connection was ever counted or the last has ended, and gives up
        // after two seconds so that a stuck one cannot block the test.
        impl->changed.wait_for(lock, std::chrono::seconds(2), [impl] { return impl->connections == 0 || impl->ended; });
    }
    impl->listener.stop_and_join();
    if (!impl->ca_file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(impl->ca_file, ignored);
    }
}

std::uint16_t FakeRealtimeService::port() const { return impl_->listener.port(); }

std::string FakeRealtimeService::ws_url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->listener.port(), path);
}

// Empty without TLS.
std::string FakeRealtimeService::ca_file() const { return impl_->ca_file.string(); }

FakePeer& FakeRealtimeService::http() { return *http_; }

void FakeRealtimeService::script(std::vector<RealtimeStep> steps) {
    std::lock_guard lock(impl_->mutex);
    impl_->steps = std::move(steps);
}

// The latest upgrade request, with its body left empty; nothing until one has been read.
std::optional<PeerRequest> FakeRealtimeService::upgrade_request() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrade;
}

std::size_t FakeRealtimeService::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

bool FakeRealtimeService::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections >= n; });
}

std::size_t FakeRealtimeService::messages_sent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sent;
}

std::vector<RealtimeFrame> FakeRealtimeService::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

// Counts a recorded close as a frame, and only frames of the latest upgraded connection, because
// each upgrade empties the list.
bool FakeRealtimeService::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->frames.size() >= n; });
}

bool FakeRealtimeService::wait_until_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Requires a counted connection, so a client that drops before completing its upgrade request
    // does not satisfy the wait by itself.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections > 0 && impl_->ended; });
}

}  // namespace halyard::testkit

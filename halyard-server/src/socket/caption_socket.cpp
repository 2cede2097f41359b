#include "socket/caption_socket.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <chrono>
#include <variant>
#include <vector>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "api/request_records.hpp"
#include "async/channel.hpp"
#include "async/task.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_feed.hpp"
#include "socket/overlay_condense.hpp"
#include "socket/overlay_view.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t page_frame_limit = 1024 * 1024;

// The connection under the caption socket. It hands the socket the bytes that arrived
// behind the upgrade request (a page may send its first frames in the same packet)
// before it reads more, and writes the handshake answer without the library's Server
// header, which the library adds to every answer it builds. It also writes whole text
// frames of its own, beside the library's writes (see async_write_text_frame).
class HandoverStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    HandoverStream(beast::tcp_stream stream, std::string early_bytes)
        : next_(std::move(stream)), early_(std::move(early_bytes)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return next_; }
    const beast::tcp_stream& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const MutableBuffers& b) {
                if (early_.empty()) {
                    next_.async_read_some(b, std::move(h));
                    return;
                }
                const std::size_t n = asio::buffer_copy(b, asio::buffer(early_));
                early_.erase(0, n);
                asio::post(get_executor(), asio::append(std::move(h), beast::error_code{}, n));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                if (answer_sent_) {
                    if (own_write_) {
                        defer([this, b, h = std::move(h)]() mutable { library_write(b, std::move(h)); });
                        return;
                    }
                    library_write(b, std::move(h));
                    return;
                }
                // The handshake answer: gathered until its head is whole, then written once.
                const std::size_t n = asio::buffer_size(b);
                const std::size_t old = answer_.size();
                answer_.resize(old + n);
                asio::buffer_copy(asio::buffer(answer_.data() + old, n), b);
                const auto end = answer_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    asio::post(get_executor(), asio::append(std::move(h), beast::error_code{}, n));
                    return;
                }
                answer_sent_ = true;
                auto text = std::make_shared<std::string>(without_server_field(std::move(answer_), end));
                answer_.clear();
                auto ex = asio::get_associated_executor(h, get_executor());
                asio::async_write(next_, asio::buffer(*text),
                                  asio::bind_executor(ex, [text, h = std::move(h), n](beast::error_code ec,
                                                                                     std::size_t) mutable {
                                      std::move(h)(ec, ec ? 0 : n);
                                  }));
            },
            handler, buffers);
    }

    // One whole text frame with `text` as its payload, written straight to the
    // connection: the frame's head and the shared text in one gathered write. A server's
    // frames are unmasked, so every socket sends the same bytes and the library's write
    // path (its own buffers and layers per frame) is not needed. The library's writes
    // (pings, pongs, the close answer) and these frames never interleave: whichever comes
    // second waits until the first is whole. One such frame at a time.
    //
    // First a send that does not wait: when the connection takes the whole frame at once
    // (the usual case) it returns true and nothing was scheduled; otherwise the rest goes
    // out through async_write_frame_rest.
    bool try_write_text_frame(const std::string& text, beast::error_code& ec) {
        written_ = 0;
        head_size_ = frame_head(text.size());
        if (library_writing_) return false;
        auto& socket = next_.socket();
        if (!socket.non_blocking()) socket.non_blocking(true, ec);
        if (!ec) written_ = socket.write_some(frame_buffers(text), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        return ec || written_ == head_size_ + text.size();
    }

    template <class Handler>
    auto async_write_frame_rest(std::shared_ptr<const std::string> text, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, std::shared_ptr<const std::string> t) {
                if (library_writing_) {
                    defer([this, t = std::move(t), h = std::move(h)]() mutable { own_write(std::move(t), std::move(h)); });
                    return;
                }
                own_write(std::move(t), std::move(h));
            },
            handler, std::move(text));
    }

private:
    struct Deferred {
        virtual ~Deferred() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct DeferredCall final : Deferred {
        explicit DeferredCall(F fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    // Only one write can wait: the library writes one at a time, and so does the view.
    template <class F>
    void defer(F f) {
        deferred_ = std::make_unique<DeferredCall<F>>(std::move(f));
    }
    void run_deferred() {
        if (auto d = std::move(deferred_)) d->run();
    }

    // The library's write goes on until it has written all it gave, over as many calls
    // as it takes: only then may a frame of our own go out.
    template <class ConstBuffers, class H>
    void library_write(const ConstBuffers& b, H h) {
        library_writing_ = true;
        const std::size_t size = asio::buffer_size(b);
        auto ex = asio::get_associated_executor(h, get_executor());
        next_.async_write_some(b, asio::bind_executor(ex, [this, size, h = std::move(h)](beast::error_code ec,
                                                                                         std::size_t n) mutable {
            if (ec || n >= size) {
                library_writing_ = false;
                run_deferred();
            }
            std::move(h)(ec, n);
        }));
    }

    // The frame in head_ and `text`, less what has been written already.
    std::array<asio::const_buffer, 2> frame_buffers(const std::string& text) const {
        std::array<asio::const_buffer, 2> frame{asio::buffer(head_.data(), head_size_), asio::buffer(text)};
        std::size_t skip = written_;
        for (auto& b : frame) {
            const std::size_t n = std::min(skip, b.size());
            b += n;
            skip -= n;
        }
        return frame;
    }

    template <class H>
    void own_write(std::shared_ptr<const std::string> text, H h) {
        own_write_ = true;
        const auto rest = frame_buffers(*text);  // before `text` moves into the handler
        auto ex = asio::get_associated_executor(h, get_executor());
        asio::async_write(next_.socket(), rest,
                          asio::bind_executor(ex, [this, text = std::move(text), h = std::move(h)](
                                                      beast::error_code ec, std::size_t n) mutable {
                              own_write_ = false;
                              run_deferred();
                              std::move(h)(ec, n);
                          }));
    }

    // The head of a final, unmasked text frame of `size` bytes (RFC 6455 5.2), in head_.
    std::size_t frame_head(std::size_t size) {
        head_[0] = 0x81;
        if (size < 126) {
            head_[1] = static_cast<unsigned char>(size);
            return 2;
        }
        if (size <= 0xFFFF) {
            head_[1] = 126;
            head_[2] = static_cast<unsigned char>(size >> 8);
            head_[3] = static_cast<unsigned char>(size);
            return 4;
        }
        head_[1] = 127;
        for (int i = 0; i < 8; ++i) head_[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
        return 10;
    }

    // `head_end` is where the head's closing blank line begins.
    static std::string without_server_field(std::string answer, std::size_t head_end) {
        std::size_t line = answer.find("\r\n");
        while (line != std::string::npos && line < head_end) {
            const std::size_t next = answer.find("\r\n", line + 2);
            const std::string_view field = std::string_view(answer).substr(line + 2, next - line - 2);
            if (field.size() >= 7 && beast::iequals(field.substr(0, 7), "server:")) {
                answer.erase(line, next - line);
                head_end -= next - line;
                continue;
            }
            line = next;
        }
        return answer;
    }

    beast::tcp_stream next_;
    std::string early_;
    std::string answer_;
    bool answer_sent_ = false;
    bool own_write_ = false;
    bool library_writing_ = false;
    std::unique_ptr<Deferred> deferred_;
    std::array<unsigned char, 10> head_{};
    std::size_t head_size_ = 0;
    std::size_t written_ = 0;  // of the frame in head_, by the send that did not wait
};

// The close of a caption socket goes to the connection underneath.
void teardown(beast::role_type role, HandoverStream& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, HandoverStream& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<HandoverStream>;

// Bounds the frame writes of one connection in time: a page that takes in nothing (its
// process stopped, or it only ever writes) would otherwise hold the connection for good.
// One timer per connection rather than one per frame, as arming and cancelling a timer
// for every frame of every socket costs more than the write itself: a write only notes
// its deadline, and the timer, armed when a write starts while it sleeps, looks at the
// note when it fires. Closing the socket makes a stuck write fail. Used on the
// connection's strand only.
class WriteGuard : public std::enable_shared_from_this<WriteGuard> {
public:
    using Clock = asio::steady_timer::clock_type;

    WriteGuard(std::shared_ptr<WsStream> ws, std::chrono::milliseconds bound)
        : ws_(std::move(ws)), bound_(bound), timer_(ws_->get_executor()) {}

    void begin_write() {
        deadline_ = Clock::now() + bound_;
        writing_ = true;
        if (!armed_) arm();
    }
    void end_write() { writing_ = false; }
    // The connection ends: the timer lets go of it.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    void arm() {
        armed_ = true;
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fired(ec); });
    }
    void fired(const boost::system::error_code& ec) {
        armed_ = false;
        if (ec || stopped_ || !writing_) return;
        if (Clock::now() < deadline_) {  // a later write is in flight: wait for its deadline
            arm();
            return;
        }
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    std::shared_ptr<WsStream> ws_;
    std::chrono::milliseconds bound_;
    asio::steady_timer timer_;
    Clock::time_point deadline_{};
    bool writing_ = false;
    bool armed_ = false;
    bool stopped_ = false;
};

// Ends the guard's timer when the view leaves, however it leaves.
struct GuardStop {
    std::shared_ptr<WriteGuard> guard;
    ~GuardStop() { guard->stop(); }
};

asio::awaitable<bool> send_text(WsStream& ws, WriteGuard& guard, const SharedText& text) {
    guard.begin_write();
    auto [ec, n] = co_await ws.async_write(asio::buffer(*text), use_tuple);
    (void)n;
    guard.end_write();
    co_return !ec;
}

// The snapshot view's frames: the shared text written as it is, beside the library.
asio::awaitable<bool> send_shared_frame(WsStream& ws, WriteGuard& guard, const SharedText& text) {
    beast::error_code now_ec;
    if (ws.next_layer().try_write_text_frame(*text, now_ec)) co_return !now_ec;
    guard.begin_write();
    auto [ec, n] = co_await ws.next_layer().async_write_frame_rest(text, use_tuple);
    (void)n;
    guard.end_write();
    co_return !ec;
}

// Frames from the page are read and dropped; the end of the page's stream (or a read
// error, after which the stream is done) stops the sender.
asio::awaitable<void> drain_page(std::shared_ptr<WsStream> ws, std::shared_ptr<asio::cancellation_signal> stop) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        (void)n;
        if (ec) break;
        buffer.consume(buffer.size());
    }
    stop->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> forward_updates(std::shared_ptr<WsStream> ws, CaptionSubscription* sub,
                                      std::shared_ptr<WriteGuard> guard) {
    for (;;) {
        // A socket whose next snapshot is there sends it straight away; only one that
        // has sent everything parks until the next publish.
        auto next = sub->try_next();
        if (!next) {
            co_await sub->ready();
            continue;
        }
        const CaptionUpdate u = std::move(*next);
        switch (u.kind) {
            case CaptionUpdate::Kind::snapshot:
                if (!co_await send_shared_frame(*ws, *guard, u.text)) co_return;
                break;
            case CaptionUpdate::Kind::lagged: break;  // the lost snapshots are skipped
            case CaptionUpdate::Kind::closed: co_return;
        }
    }
}

// The snapshot view: the current snapshot at once, then every published one.
asio::awaitable<void> run_snapshot_view(std::shared_ptr<WsStream> ws, CaptionFeed& feed,
                                        std::chrono::milliseconds write_bound) {
    auto sub = feed.subscribe();  // first, so that nothing published from here on is missed
    const GuardStop guard{std::make_shared<WriteGuard>(ws, write_bound)};
    {
        // Sent and let go: the connection keeps no copy of a snapshot it has sent.
        const SharedText first = co_await feed.current();
        if (!co_await send_shared_frame(*ws, *guard.guard, first)) co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, drain_page(ws, stop), asio::detached);
    auto forward = forward_updates(ws, sub.get(), guard.guard);
    auto [e] = co_await asio::co_spawn(ex, std::move(forward), asio::bind_cancellation_slot(stop->slot(), use_tuple));
    (void)e;  // a send failure, the end of the feed or the page's end: the connection ends
    stop->slot().clear();
    sub.reset();  // before the page can see the end
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
}

// Reads and drops the page's frames; its end (or a read error, after which the stream
// is done) drops `ended`, which the overlay view waits for.
asio::awaitable<void> watch_page(std::shared_ptr<WsStream> ws, UnboundedSender<std::monostate> ended) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        (void)n;
        if (ec) break;
        buffer.consume(buffer.size());
    }
    ended.reset();
}

// The overlay view: paced frames of one language from the connection's own paging, on
// the connection's monotonic clock, with the backlog condensed when it falls behind.
asio::awaitable<void> run_overlay_view(std::shared_ptr<WsStream> ws, std::shared_ptr<SessionRuntime> runtime,
                                       std::optional<std::string> lang, std::chrono::milliseconds write_bound) {
    const AppConfig config = co_await runtime->current_config();
    OverlayViewState view(config.captions, std::move(lang));
    auto updates = runtime->subscribe_updates();
    const auto started = std::chrono::steady_clock::now();
    auto now = [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    const CaptionSnapshot current = co_await runtime->caption_snapshot();
    view.latest = snapshot_for_language(std::make_shared<const PublishedSnapshot>(current), view.lang);
    auto [results, condensed] = unbounded_channel<CondenseOutcome>();
    const GuardStop guard{std::make_shared<WriteGuard>(ws, write_bound)};
    prepare_overlay_frame(view, view.latest, true, now());
    co_await maybe_start_condense(now(), *runtime, view, results);

    const auto ex = co_await asio::this_coro::executor;
    auto [page_alive, page_ended] = unbounded_channel<std::monostate>();
    asio::co_spawn(ex, watch_page(ws, std::move(page_alive)), asio::detached);

    enum Source { page, broadcast, timer, condense };
    std::size_t pass = 0;
    for (;;) {
        // 1. A frame that is due goes out.
        if (auto due = take_due_frame(view, now())) {
            const SharedText text = std::make_shared<const std::string>(std::move(due->json));
            if (!co_await send_text(*ws, *guard.guard, text)) break;
            if (due->displayed) runtime->log_displayed_caption(std::move(*due->displayed));
        }
        // 2.-3. The first source with something; the order in which the others are looked
        // at turns with every pass, so that a flood on one starves none.
        std::vector<Source> order{page};
        std::vector<Source> rest{broadcast};
        if (view.pending_deadline || view.view_deadline) rest.push_back(timer);
        if (view.condense_in_flight) rest.push_back(condense);
        std::rotate(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(pass++ % rest.size()), rest.end());
        order.insert(order.end(), rest.begin(), rest.end());
        std::vector<asio::awaitable<void>> sources;
        for (const Source s : order) {
            switch (s) {
                case page: sources.push_back(page_ended.ready()); break;
                case broadcast: sources.push_back(updates.ready()); break;
                case timer:
                    sources.push_back(sleep_for(next_overlay_wait(now(), view.pending_deadline, view.view_deadline)));
                    break;
                case condense: sources.push_back(condensed.ready()); break;
            }
        }
        const std::size_t winner = co_await first_ready(std::move(sources));
        const Source ready = order[winner];
        if (ready == page) break;  // the page's stream has ended
        if (ready == broadcast) {
            auto update = updates.try_recv();
            if (!update || update->is_lagged()) continue;  // the skipped snapshots are lost
            if (update->is_closed()) break;
            const AppConfig live = co_await runtime->current_config();
            view.overlay.set_settings(live.captions);
            view.latest = snapshot_for_language(std::move(update->value()), view.lang);
            prepare_overlay_frame(view, view.latest, false, now());
            co_await maybe_start_condense(now(), *runtime, view, results);
        } else if (ready == timer) {
            const double t = now();
            if (view.view_deadline && t >= *view.view_deadline) {
                prepare_overlay_frame(view, view.latest, false, t);
                co_await maybe_start_condense(now(), *runtime, view, results);
            }
        } else {
            auto outcome = condensed.try_recv();
            if (!outcome) {
                view.condense_in_flight = false;
                continue;
            }
            apply_condense_outcome(view, *runtime, std::move(*outcome), now());
        }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).socket().close(ignored);
}

// Without a session runtime behind the feed there is nothing to page: plain snapshots.
asio::awaitable<void> run_overlay_view(std::shared_ptr<WsStream> ws, CaptionFeed& feed,
                                       std::optional<std::string> lang, std::chrono::milliseconds write_bound) {
    if (auto runtime = feed.runtime())
        co_await run_overlay_view(std::move(ws), std::move(runtime), std::move(lang), write_bound);
    else co_await run_snapshot_view(std::move(ws), feed, write_bound);
}

}  // namespace

asio::awaitable<void> run_caption_socket(beast::tcp_stream stream, http::request<http::string_body> upgrade,
                                         std::string early_bytes, std::string query_text,
                                         std::shared_ptr<CaptionFeed> feed, std::function<void()> on_open,
                                         CaptionSocketTimeouts limits) {
    std::string view = "operator";
    QueryMap query = query_string_map(query_text);
    if (auto it = query.find("view"); it != query.end()) view = it->second;
    stream.expires_never();
    auto ws = std::make_shared<WsStream>(std::move(stream), std::move(early_bytes));
    // The library's own server time-outs: a ping after half the idle time without a frame
    // from the page, the connection dropped when the whole idle time passes.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = limits.idle_timeout_ms;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    auto [aec] = co_await ws->async_accept(upgrade, use_tuple);
    if (aec) co_return;  // the upgrade failed: end without a trace
    if (on_open) on_open();

    ws->auto_fragment(false);  // one frame per snapshot
    ws->text(true);
    ws->read_message_max(page_frame_limit);
    if (!feed) co_return;
    if (view == "overlay") {
        std::optional<std::string> lang;
        if (auto it = query.find("lang"); it != query.end()) lang = it->second;
        co_await run_overlay_view(std::move(ws), *feed, std::move(lang), limits.write_timeout_ms);
    } else {
        co_await run_snapshot_view(std::move(ws), *feed, limits.write_timeout_ms);
    }
}

}  // namespace halyard

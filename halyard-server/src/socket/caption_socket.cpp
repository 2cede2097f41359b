#include "socket/caption_socket.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

#include "async/channel.hpp"
#include "async/task.hpp"
#include "http/io_watchdog.hpp"
#include "http/request_input.hpp"
#include "runtime/runtime.hpp"
#include "socket/caption_fanout.hpp"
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

// A page that takes in nothing (its process stopped, or it only ever writes) would
// otherwise hold the connection for good: every frame write is bounded by the
// connection's watchdog.

// The write side of a caption socket. A snapshot socket's frames come from the feed's
// fan-out, on a shard's strand; an overlay socket's from its view, which waits for each
// to be written. A frame the connection takes at once is written there and then, in one
// send of its head and payload pieces; otherwise it waits its turn here, and the rest of
// a frame half written goes out on the connection's strand. The library's writes (pings,
// pongs, the close answer) come through the connection on its strand. The two never
// interleave: whichever comes second waits until the first is whole. All state sits
// behind one mutex, which a send also holds, so that nothing is sent after the close.
class FrameWriter final : public FrameSink, public std::enable_shared_from_this<FrameWriter> {
public:
    // A socket that falls further behind than this skips its oldest frames.
    static constexpr std::size_t backlog_frames = 256;
    // Frames from this size on are sent with the connection's segment coalescing on.
    static constexpr std::size_t coalesce_bytes = 64 * 1024;

    FrameWriter(beast::tcp_stream& connection, std::chrono::milliseconds write_bound)
        : connection_(connection),
          fd_(connection.socket().native_handle()),
          strand_(connection.get_executor()),
          write_bound_(write_bound) {}

    // `owner` holds the connection; the writer touches it only while `owner` lives.
    void attach(std::weak_ptr<void> owner) {
        owner_ = std::move(owner);
        guard_ = std::make_shared<IoWatchdog>(strand_, write_bound_, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            if (auto owner = self->owner_.lock()) self->close(self->connection_.socket());
        });
    }

    bool offer(const SharedFramePtr& frame) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        send_or_queue_locked(frame, nullptr);
        return !closed_;
    }

    // Writes `frame` after those that wait; true once it is written whole, false when the
    // connection closed first.
    asio::awaitable<bool> send(SharedFramePtr frame) {
        auto initiate = [self = shared_from_this(), frame](auto handler) {
            auto ex = asio::get_associated_executor(handler, self->strand_);
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            Done done = [ex, held](bool whole) {
                asio::post(ex, [held, whole] { std::move(*held)(whole); });
            };
            std::lock_guard lock(self->mutex_);
            if (self->closed_) done(false);
            else self->send_or_queue_locked(frame, std::move(done));
        };
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate,
                                                                                          asio::use_awaitable);
    }

    void end() override {
        std::lock_guard lock(mutex_);
        ending_ = true;
        if (writing_ == Writing::none && queued() == 0) close_later_locked();
    }

    // On the strand: nothing more goes out, and the connection closes.
    void close(tcp::socket& socket) {
        stop();
        guard_->stop();
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    // Nothing more goes out; the connection stays as it is (the library's close is
    // under way).
    void stop() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        clear_queue_locked();
    }

    // One of the library's writes, on the strand. It goes on until it has written all
    // it gave, over as many calls as it takes: only then may a frame go out.
    template <class ConstBuffers, class Handler>
    void library_write(const ConstBuffers& buffers, Handler handler) {
        std::unique_lock lock(mutex_);
        if (writing_ == Writing::frame) {
            // The handler moves only; the call is held as a copyable function.
            deferred_ = [self = shared_from_this(), buffers, h = std::make_shared<Handler>(std::move(handler))] {
                self->library_write(buffers, std::move(*h));
            };
            return;
        }
        writing_ = Writing::library;
        lock.unlock();
        const std::size_t size = asio::buffer_size(buffers);
        auto ex = asio::get_associated_executor(handler, strand_);
        connection_.async_write_some(
            buffers, asio::bind_executor(ex, [self = shared_from_this(), size, h = std::move(handler)](
                                                 beast::error_code ec, std::size_t n) mutable {
                if (ec || n >= size) self->library_done();
                std::move(h)(ec, n);
            }));
    }

private:
    enum class Writing { none, frame, library };
    enum class Sent { whole, part, failed };
    // Told whether a frame was written whole; posts, so it may be called under the mutex.
    using Done = std::function<void(bool)>;
    struct Pending {
        SharedFramePtr frame;
        Done done;  // none: nobody waits for it
    };

    static void finish(Done& done, bool whole) {
        if (done) std::exchange(done, nullptr)(whole);
    }

    std::size_t queued() const { return queue_.size() - queue_head_; }
    void send_or_queue_locked(const SharedFramePtr& frame, Done done) {
        if (writing_ != Writing::none || queued() > 0) queue_locked(Pending{frame, std::move(done)});
        else write_locked(frame, std::move(done));
    }
    void queue_locked(Pending pending) {
        if (queued() >= backlog_frames) {  // the oldest is lost
            finish(queue_[queue_head_].done, false);
            queue_[queue_head_++].frame.reset();
        }
        queue_.push_back(std::move(pending));
    }
    Pending pop_locked() {
        Pending pending = std::move(queue_[queue_head_++]);
        if (queue_head_ == queue_.size()) {
            queue_.clear();
            queue_head_ = 0;
        }
        return pending;
    }
    void clear_queue_locked() {
        for (std::size_t i = queue_head_; i < queue_.size(); ++i) finish(queue_[i].done, false);
        queue_.clear();
        queue_head_ = 0;
    }

    // What is left of `frame` past its first `written` bytes, as the connection's buffers.
    using FrameBuffers = boost::container::static_vector<asio::const_buffer, 1 + SharedFrame::max_pieces>;
    static FrameBuffers rest_of(const SharedFrame& frame, std::size_t written) {
        FrameBuffers rest;
        rest.push_back(asio::buffer(frame.head.data(), frame.head_size));
        for (const auto piece : frame.pieces) rest.push_back(asio::buffer(piece));
        for (auto& b : rest) {
            const std::size_t n = std::min(written, b.size());
            b += n;
            written -= n;
        }
        return rest;
    }

    // A send that does not wait, of what is left of `frame` past `written`, which it
    // moves on.
    Sent send_locked(const SharedFrame& frame, std::size_t& written) {
        const auto rest = rest_of(frame, written);
        std::array<iovec, 1 + SharedFrame::max_pieces> iov{};
        for (std::size_t i = 0; i < rest.size(); ++i)
            iov[i] = iovec{const_cast<void*>(rest[i].data()), rest[i].size()};
        msghdr message{};
        message.msg_iov = iov.data();
        message.msg_iovlen = rest.size();
        for (;;) {
            const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                written += static_cast<std::size_t>(n);
                return written == frame.head_size + frame.size ? Sent::whole : Sent::part;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::part;
            return Sent::failed;
        }
    }

    // The frame is only held (its count touched, which every shard shares) when it
    // waits for its rest.
    void write_locked(const SharedFramePtr& frame, Done done) {
        pace_segments_locked(frame->size);
        std::size_t written = 0;
        switch (send_locked(*frame, written)) {
            case Sent::whole: finish(done, true); return;
            case Sent::part:
                partial_ = Pending{frame, std::move(done)};
                written_ = written;
                writing_ = Writing::frame;
                asio::post(strand_, [self = shared_from_this()] { self->write_rest(); });
                return;
            case Sent::failed:
                finish(done, false);
                close_later_locked();
                return;
        }
    }

    // A small frame goes out whole at once (no delay: the page waits for it). A large
    // one may wait for the page's acknowledgement before its last, short segment: with
    // no delay there, a page that reads slowly gets many short segments, which cost the
    // kernel up to a fifth more (measured with bench/server_fanout_bench).
    void pace_segments_locked(std::size_t frame_bytes) {
        const bool no_delay = frame_bytes < coalesce_bytes;
        if (no_delay == no_delay_) return;
        const int value = no_delay ? 1 : 0;
        if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0) no_delay_ = no_delay;
    }

    // On the strand: the rest of a frame the connection did not take at once.
    void write_rest() {
        auto owner = owner_.lock();
        std::unique_lock lock(mutex_);
        if (closed_ || !owner) {
            lock.unlock();
            rest_written(asio::error::operation_aborted);
            return;
        }
        const auto rest = rest_of(*partial_.frame, written_);
        lock.unlock();
        guard_->begin();
        asio::async_write(connection_.socket(), rest,
                          asio::bind_executor(strand_, [self = shared_from_this(), owner, frame = partial_.frame](
                                                           beast::error_code ec, std::size_t) { self->rest_written(ec); }));
    }

    void rest_written(beast::error_code ec) {
        guard_->end();
        std::unique_lock lock(mutex_);
        finish(partial_.done, !ec);
        partial_.frame.reset();
        writing_ = Writing::none;
        if (ec) close_later_locked();
        if (auto deferred = std::exchange(deferred_, nullptr)) {  // the library's write first; its end drains the queue
            lock.unlock();
            deferred();
            return;
        }
        drain_locked();
    }

    void library_done() {
        std::lock_guard lock(mutex_);
        writing_ = Writing::none;
        drain_locked();
    }

    // What waits, after a write has ended; then the close the feed's end asked for.
    void drain_locked() {
        while (!closed_ && writing_ == Writing::none && queued() > 0) {
            Pending next = pop_locked();
            write_locked(next.frame, std::move(next.done));
        }
        if (ending_ && writing_ == Writing::none && queued() == 0) close_later_locked();
    }

    // From any thread: nothing more goes out, and the connection closes on its strand.
    void close_later_locked() {
        if (closed_) return;
        closed_ = true;
        clear_queue_locked();
        asio::post(strand_, [self = shared_from_this()] {
            if (auto owner = self->owner_.lock()) self->close(self->connection_.socket());
        });
    }

    beast::tcp_stream& connection_;
    const int fd_;
    asio::any_io_executor strand_;
    std::chrono::milliseconds write_bound_;
    std::weak_ptr<void> owner_;
    std::shared_ptr<IoWatchdog> guard_;

    std::mutex mutex_;
    Writing writing_ = Writing::none;
    bool closed_ = false;  // nothing more goes out
    bool ending_ = false;  // the feed has ended: close once the queue is written
    bool no_delay_ = true;  // the connection's TCP_NODELAY, set at the upgrade
    std::vector<Pending> queue_;
    std::size_t queue_head_ = 0;
    Pending partial_;  // the frame being written
    std::size_t written_ = 0;  // of partial_
    std::function<void()> deferred_;  // a library write that waits for partial_
};

// The connection under the caption socket. It hands the socket the bytes that arrived
// behind the upgrade request (a page may send its first frames in the same packet)
// before it reads more, and writes the handshake answer without the library's Server
// header, which the library adds to every answer it builds. Once a view runs, its writes
// go through the socket's FrameWriter, which writes the frames beside them.
// It is the lowest layer the library sees, so that the library's own close of the
// connection (on a time-out) also goes through the writer.
class HandoverStream {
public:
    using executor_type = beast::tcp_stream::executor_type;

    HandoverStream(beast::tcp_stream stream, std::string early_bytes)
        : next_(std::move(stream)), early_(std::move(early_bytes)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    beast::tcp_stream& connection() noexcept { return next_; }
    tcp::socket& socket() noexcept { return next_.socket(); }

    void write_through(std::shared_ptr<FrameWriter> writer) { writer_ = std::move(writer); }

    // Closes the connection; the socket's writer sends nothing more.
    void close() {
        if (writer_) {
            writer_->close(next_.socket());
            return;
        }
        beast::error_code ignored;
        next_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        next_.socket().close(ignored);
    }
    // The library's close handshake is done and it closes the connection itself.
    void stop_writes() {
        if (writer_) writer_->stop();
    }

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
                    if (writer_) writer_->library_write(b, std::move(h));
                    else next_.async_write_some(b, std::move(h));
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

private:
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
    std::shared_ptr<FrameWriter> writer_;
};

// The library's close of the connection, on a time-out.
[[maybe_unused]] void beast_close_socket(HandoverStream& stream) { stream.close(); }

// The close handshake's end goes to the connection underneath (the blocking form only
// completes the set the WebSocket library looks for; the sockets close asynchronously).
[[maybe_unused]] void teardown(beast::role_type role, HandoverStream& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    stream.stop_writes();
    teardown(role, stream.connection(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, HandoverStream& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    stream.stop_writes();
    async_teardown(role, stream.connection(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<HandoverStream>;

// The connection's frame writer, which the library's writes go through too.
std::shared_ptr<FrameWriter> attach_writer(const std::shared_ptr<WsStream>& ws, std::chrono::milliseconds write_bound) {
    auto writer = std::make_shared<FrameWriter>(ws->next_layer().connection(), write_bound);
    writer->attach(ws);
    ws->next_layer().write_through(writer);
    return writer;
}

// An overlay frame as the writer sends it: the text its snapshot's frames share and the
// view's own members, in their places, in one gathered write that copies neither.
SharedFramePtr overlay_frame(DueOverlayFrame due) {
    auto held = std::make_shared<const DueOverlayFrame>(std::move(due));
    const FramePieces pieces = held->pieces();
    static_assert(std::tuple_size_v<FramePieces> <= SharedFrame::max_pieces);
    return std::make_shared<const SharedFrame>(held, SharedFrame::Pieces(pieces.begin(), pieces.end()));
}

// The snapshot view: the current snapshot at once, then every published one, written by
// the feed's fan-out. This side reads and drops the page's frames; the page's end, a
// failed write or the feed's end (each closes the connection) ends it.
asio::awaitable<void> run_snapshot_view(std::shared_ptr<WsStream> ws, std::shared_ptr<CaptionFeed> feed,
                                        std::chrono::milliseconds write_bound) {
    const auto writer = attach_writer(ws, write_bound);
    const auto fanout = CaptionFanout::of(feed, ws->get_executor());
    fanout->join(writer);
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        (void)n;
        if (ec) break;
        buffer.consume(buffer.size());
    }
    ws->next_layer().close();
}

// What wakes an overlay view, besides a condensation's outcome: the next published
// snapshot (or the broadcast's lag notice or end), its deadline, or its page's end. The
// view waits for these alone, however many sources it has, rather than for the first of
// several waits begun afresh on every pass: a long session publishes ten times a second
// and more, to every view.
struct OverlayWake {
    enum class Kind { broadcast, deadline, page_ended };
    Kind kind = Kind::page_ended;
    std::optional<BroadcastRecv<SnapshotPtr>> update;  // with `broadcast`
};
using WakeSender = UnboundedSender<OverlayWake>;

// Hands the view the broadcast's snapshots one at a time: the next only once the view has
// taken the one before (`taken`), so that the view reads nothing while it sends, and falls
// behind the broadcast and skips what it lost, as it would reading the broadcast itself.
// It runs on the connection's strand beside the view, which owns both receivers: what
// waits holds neither, so that a shut-down that destroys the waits of a running session
// never ends a receiver under the lock of its own channel, and once the view has ended
// this touches them no more.
struct HandOver {
    asio::cancellation_signal stop;  // emitted by the view when it ends
    bool view_running = true;
    bool running = true;
};

asio::awaitable<void> hand_over_snapshots(BroadcastReceiver<SnapshotPtr>* updates,
                                          UnboundedReceiver<std::monostate>* taken, std::shared_ptr<HandOver> hand,
                                          WakeSender wakes) {
    struct Running {
        HandOver& hand;
        ~Running() { hand.running = false; }
    } running{*hand};
    for (;;) {
        co_await updates->ready();
        if (!hand->view_running) co_return;
        auto update = updates->try_recv();
        if (!update) continue;
        const bool closed = update->is_closed();
        if (!wakes.send(OverlayWake{OverlayWake::Kind::broadcast, std::move(*update)}) || closed) co_return;
        co_await taken->ready();
        if (!hand->view_running || !taken->try_recv()) co_return;
    }
}

// Reads and drops the page's frames; their end (or a read error, after which the stream
// is done) ends the view.
asio::awaitable<void> watch_page(std::shared_ptr<WsStream> ws, WakeSender wakes) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        (void)n;
        if (ec) break;
        buffer.consume(buffer.size());
    }
    wakes.send(OverlayWake{OverlayWake::Kind::page_ended, std::nullopt});
}

// The view's timer, on the connection's strand: set for the earlier of its two deadlines,
// it wakes the view when that comes.
class DeadlineAlarm {
public:
    DeadlineAlarm(const asio::any_io_executor& ex, WakeSender wakes) : timer_(ex), wakes_(std::move(wakes)) {}
    ~DeadlineAlarm() { timer_.cancel(); }

    // `wait` from now, for `deadline`; nothing when it is set for that one already.
    void set(std::optional<double> deadline, std::chrono::nanoseconds wait) {
        if (deadline == armed_) return;
        armed_ = deadline;
        timer_.cancel();  // a wait under way ends with operation_aborted and wakes nobody
        if (!deadline) return;
        timer_.expires_after(wait);
        timer_.async_wait([wakes = wakes_](beast::error_code ec) mutable {
            if (!ec) wakes.send(OverlayWake{OverlayWake::Kind::deadline, std::nullopt});
        });
    }
    // It rang: set it again at the next pass, whatever the deadlines then are.
    void rang() { armed_.reset(); }

private:
    asio::steady_timer timer_;
    WakeSender wakes_;
    std::optional<double> armed_;
};

// The overlay view: paced frames of one language from the connection's own paging, on
// the connection's monotonic clock, with the backlog condensed when it falls behind. It
// ends with the page's stream, a failed send or the end of the snapshot broadcast.
asio::awaitable<void> run_overlay_view(std::shared_ptr<WsStream> ws, std::shared_ptr<SessionRuntime> runtime,
                                       std::optional<std::string> lang, std::chrono::milliseconds write_bound) {
    const AppConfig config = co_await runtime->current_config();
    OverlayViewState view(config.captions, std::move(lang));
    auto [wakes_in, wakes] = unbounded_channel<OverlayWake>();
    auto [taken_in, taken] = unbounded_channel<std::monostate>();
    const auto ex = co_await asio::this_coro::executor;
    auto updates = runtime->subscribe_updates();
    auto hand = std::make_shared<HandOver>();
    asio::co_spawn(ex, hand_over_snapshots(&updates, &taken, hand, wakes_in),
                   asio::bind_cancellation_slot(hand->stop.slot(), asio::detached));
    // Whichever way the view ends, the hand-over lets go of the receiver first.
    struct StopHandOver {
        HandOver& hand;
        ~StopHandOver() {
            hand.view_running = false;
            if (hand.running) hand.stop.emit(asio::cancellation_type::terminal);
        }
    } stop_hand_over{*hand};
    const auto started = std::chrono::steady_clock::now();
    // The connection's monotonic clock, in seconds since it opened.
    auto now_monotonic_s = [started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // Views that open while the captions stand as last published share that snapshot, and
    // with it the text of their first frames.
    view.latest = snapshot_for_language(co_await runtime->published_snapshot(), view.lang);
    auto [results, condensed] = unbounded_channel<CondenseOutcome>();
    const auto writer = attach_writer(ws, write_bound);
    DeadlineAlarm alarm(ex, wakes_in);
    prepare_overlay_frame(view, view.latest, OverlayFrameKind::first, now_monotonic_s());
    co_await maybe_start_condense(now_monotonic_s(), *runtime, view, results);
    asio::co_spawn(ex, watch_page(ws, wakes_in), asio::detached);

    std::size_t pass = 0;
    bool snapshot_taken = false;  // the hand-over waits to be told before it reads on
    for (;;) {
        // 1. A frame that is due goes out.
        if (auto due = take_due_frame(view, now_monotonic_s())) {
            std::optional<DisplayedCaption> displayed = std::move(due->displayed);
            if (!co_await writer->send(overlay_frame(std::move(*due)))) break;
            if (displayed) runtime->log_displayed_caption(std::move(*displayed));
        }
        // 2.-3. What comes first: a wake, or the outcome of a condensation in flight (the
        // order in which the two are looked at turns with every pass, so that a flood on
        // one starves neither).
        alarm.set(earliest_overlay_deadline(view.pending_deadline, view.view_deadline),
                  next_overlay_wait(now_monotonic_s(), view.pending_deadline, view.view_deadline));
        if (std::exchange(snapshot_taken, false)) taken_in.send(std::monostate{});
        bool outcome_ready = false;
        if (view.condense_in_flight) {
            const bool outcome_first = pass++ % 2 == 1;
            const std::size_t winner = outcome_first ? co_await first_ready(condensed.ready(), wakes.ready())
                                                     : co_await first_ready(wakes.ready(), condensed.ready());
            outcome_ready = (winner == 0) == outcome_first;
        } else {
            co_await wakes.ready();
        }
        if (outcome_ready) {
            auto outcome = condensed.try_recv();
            if (!outcome) {
                view.condense_in_flight = false;
                continue;
            }
            apply_condense_outcome(view, *runtime, std::move(*outcome), now_monotonic_s());
            continue;
        }
        auto wake = wakes.try_recv();
        if (!wake || wake->kind == OverlayWake::Kind::page_ended) break;
        if (wake->kind == OverlayWake::Kind::deadline) {
            alarm.rang();
            const double t = now_monotonic_s();
            if (view.view_deadline && t >= *view.view_deadline) {
                prepare_overlay_frame(view, view.latest, OverlayFrameKind::paced, t);
                co_await maybe_start_condense(now_monotonic_s(), *runtime, view, results);
            }
            continue;
        }
        auto& update = *wake->update;
        if (update.is_closed()) break;
        snapshot_taken = true;
        if (update.is_lagged()) continue;  // the skipped snapshots are lost
        const AppConfig live = co_await runtime->current_config();
        view.overlay.set_settings(live.captions);
        view.latest = snapshot_for_language(std::move(update.value()), view.lang);
        prepare_overlay_frame(view, view.latest, OverlayFrameKind::paced, now_monotonic_s());
        co_await maybe_start_condense(now_monotonic_s(), *runtime, view, results);
    }
    ws->next_layer().close();
}

// Without a session runtime behind the feed there is nothing to page: plain snapshots.
asio::awaitable<void> run_overlay_view(std::shared_ptr<WsStream> ws, std::shared_ptr<CaptionFeed> feed,
                                       std::optional<std::string> lang, std::chrono::milliseconds write_bound) {
    if (auto runtime = feed->runtime())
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
    // A frame's last segment goes out at once rather than waiting for the page's
    // acknowledgement of the one before (the socket's writer turns this off for large
    // frames).
    beast::error_code nodelay_ec;
    ws->next_layer().socket().set_option(tcp::no_delay(true), nodelay_ec);
    if (!feed) co_return;
    if (view == "overlay") {
        std::optional<std::string> lang;
        if (auto it = query.find("lang"); it != query.end()) lang = it->second;
        co_await run_overlay_view(std::move(ws), std::move(feed), std::move(lang), limits.write_timeout_ms);
    } else {
        co_await run_snapshot_view(std::move(ws), std::move(feed), limits.write_timeout_ms);
    }
}

}  // namespace halyard

#include "socket/frame_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/io_watchdog.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The head of a final, unmasked text frame of `size` bytes (RFC 6455 5.2).
std::size_t write_frame_head(std::array<unsigned char, 10>& head, std::size_t size) {
    head[0] = 0x81;
    if (size < 126) {
        head[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xFFFF) {
        head[1] = 126;
        head[2] = static_cast<unsigned char>(size >> 8);
        head[3] = static_cast<unsigned char>(size);
        return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i)
        head[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
    return 10;
}

// What is left of `frame` past its first `written` bytes, as the connection's buffers.
using FrameBuffers = boost::container::static_vector<asio::const_buffer, 1 + SharedFrame::max_pieces>;
FrameBuffers rest_of(const SharedFrame& frame, std::size_t written) {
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

}  // namespace

SharedFrame::SharedFrame(SharedText t) : SharedFrame(t, {std::string_view(*t)}) {}

SharedFrame::SharedFrame(std::shared_ptr<const void> owner_in, Pieces pieces_in)
    : owner(std::move(owner_in)), pieces(std::move(pieces_in)) {
    for (const auto piece : pieces) size += piece.size();
    head_size = write_frame_head(head, size);
}

FrameWriter::FrameWriter(beast::tcp_stream& connection, std::chrono::milliseconds write_bound)
    : connection_(connection),
      fd_(connection.socket().native_handle()),
      strand_(connection.get_executor()),
      write_bound_(write_bound) {}

void FrameWriter::attach(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    guard_ = std::make_shared<IoWatchdog>(strand_, write_bound_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (auto owner = self->owner_.lock()) self->close(self->connection_.socket());
    });
}

bool FrameWriter::offer(const SharedFramePtr& frame) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    send_or_queue_locked(frame, nullptr);
    return !closed_;
}

asio::awaitable<bool> FrameWriter::send(SharedFramePtr frame) {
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

void FrameWriter::end() {
    std::lock_guard lock(mutex_);
    ending_ = true;
    if (writing_ == Writing::none && queued() == 0) close_later_locked();
}

void FrameWriter::close(tcp::socket& socket) {
    stop();
    guard_->stop();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void FrameWriter::stop() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    clear_queue_locked();
}

void FrameWriter::finish(Done& done, bool whole) {
    if (done) std::exchange(done, nullptr)(whole);
}

void FrameWriter::send_or_queue_locked(const SharedFramePtr& frame, Done done) {
    if (writing_ != Writing::none || queued() > 0) queue_locked(Pending{frame, std::move(done)});
    else write_locked(frame, std::move(done));
}

void FrameWriter::queue_locked(Pending pending) {
    if (queued() >= backlog_frames) {  // the oldest is lost
        finish(queue_[queue_head_].done, false);
        queue_[queue_head_++].frame.reset();
    }
    queue_.push_back(std::move(pending));
}

FrameWriter::Pending FrameWriter::pop_locked() {
    Pending pending = std::move(queue_[queue_head_++]);
    if (queue_head_ == queue_.size()) {
        queue_.clear();
        queue_head_ = 0;
    }
    return pending;
}

void FrameWriter::clear_queue_locked() {
    for (std::size_t i = queue_head_; i < queue_.size(); ++i) finish(queue_[i].done, false);
    queue_.clear();
    queue_head_ = 0;
}

// A send that does not wait, of what is left of `frame` past `written`, which it moves on.
FrameWriter::Sent FrameWriter::send_locked(const SharedFrame& frame, std::size_t& written) {
    const auto rest = rest_of(frame, written);
    std::array<iovec, 1 + SharedFrame::max_pieces> iov{};
    for (std::size_t i = 0; i < rest.size(); ++i) iov[i] = iovec{const_cast<void*>(rest[i].data()), rest[i].size()};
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

// The frame is only held (its count touched, which every shard shares) when it waits for
// its rest.
void FrameWriter::write_locked(const SharedFramePtr& frame, Done done) {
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

// A small frame goes out whole at once (no delay: the page waits for it). A large one may
// wait for the page's acknowledgement before its last, short segment: with no delay
// there, a page that reads slowly gets many short segments, which cost the kernel up to a
// fifth more (measured with bench/server_fanout_bench).
void FrameWriter::pace_segments_locked(std::size_t frame_bytes) {
    const bool no_delay = frame_bytes < coalesce_bytes;
    if (no_delay == no_delay_) return;
    const int value = no_delay ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0) no_delay_ = no_delay;
}

// On the strand: the rest of a frame the connection did not take at once.
void FrameWriter::write_rest() {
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

void FrameWriter::rest_written(beast::error_code ec) {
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

void FrameWriter::library_done() {
    std::lock_guard lock(mutex_);
    writing_ = Writing::none;
    drain_locked();
}

// What waits, after a write has ended; then the close the feed's end asked for.
void FrameWriter::drain_locked() {
    while (!closed_ && writing_ == Writing::none && queued() > 0) {
        Pending next = pop_locked();
        write_locked(next.frame, std::move(next.done));
    }
    if (ending_ && writing_ == Writing::none && queued() == 0) close_later_locked();
}

// From any thread: nothing more goes out, and the connection closes on its strand.
void FrameWriter::close_later_locked() {
    if (closed_) return;
    closed_ = true;
    clear_queue_locked();
    asio::post(strand_, [self = shared_from_this()] {
        if (auto owner = self->owner_.lock()) self->close(self->connection_.socket());
    });
}

}  // namespace halyard

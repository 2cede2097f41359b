#pragma once
// The write side of one caption socket, and the frames it writes. Every data frame of the
// socket is written here by hand, head and payload in one gathered send, so that a frame
// that many sockets send is encoded once and never copied; the WebSocket library writes
// only its own control frames (pings, pongs, the close answer), and those pass through
// the writer too, so that the two never interleave.
//
//     auto writer = std::make_shared<FrameWriter>(connection, write_bound);
//     writer->attach(owner_of_connection);
//     writer->offer(frame);                 // a snapshot socket, from its fan-out
//     co_await writer->send(frame);         // an overlay socket, which waits for each
//
// Threading: offer(), send() and end() from any thread; attach(), close(), stop() and the
// library's writes on the connection's strand.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/container/static_vector.hpp>

#include "socket/caption_fanout.hpp"
#include "socket/caption_feed.hpp"

namespace halyard {

class IoWatchdog;

// One frame as every socket that sends it sends it: a final, unmasked text frame, its head
// written once beside the payload, which is sent as it lies, never copied.
struct SharedFrame {
    // The most pieces a payload has (an overlay frame's); fixed, so that sending a frame
    // allocates nothing.
    static constexpr std::size_t max_pieces = 11;
    using Pieces = boost::container::static_vector<std::string_view, max_pieces>;

    // A snapshot: the payload is the shared text.
    explicit SharedFrame(SharedText t);
    // The payload is `pieces` in order, which `owner` keeps alive.
    SharedFrame(std::shared_ptr<const void> owner, Pieces pieces);

    std::shared_ptr<const void> owner;
    Pieces pieces;
    std::size_t size = 0;  // of the payload
    std::array<unsigned char, 10> head{};
    std::size_t head_size = 0;
};

// The write side of a caption socket. A snapshot socket's frames come from the feed's
// fan-out, on a shard's strand; an overlay socket's from its view, which waits for each
// to be written. A frame the connection takes at once is written there and then, in one
// send of its head and payload pieces; otherwise it waits its turn here, and the rest of
// a frame half written goes out on the connection's strand. The library's writes (pings,
// pongs, the close answer) come through the connection on its strand. The two never
// interleave: whichever comes second waits until the first is whole. All state sits
// behind one mutex, which a send also holds, so that nothing is sent after the close.
//
// A page that takes in nothing (its process stopped, or it only ever writes) would
// otherwise hold the connection for good: every frame write is bounded by the
// connection's watchdog.
class FrameWriter final : public FrameSink, public std::enable_shared_from_this<FrameWriter> {
public:
    // A socket that falls further behind than this skips its oldest frames.
    static constexpr std::size_t backlog_frames = 256;
    // Frames from this size on are sent with the connection's segment coalescing on.
    static constexpr std::size_t coalesce_bytes = 64 * 1024;

    FrameWriter(boost::beast::tcp_stream& connection, std::chrono::milliseconds write_bound);

    // `owner` holds the connection; the writer touches it only while `owner` lives.
    void attach(std::weak_ptr<void> owner);

    bool offer(const SharedFramePtr& frame) override;

    // Writes `frame` after those that wait; true once it is written whole, false when the
    // connection closed first.
    boost::asio::awaitable<bool> send(SharedFramePtr frame);

    void end() override;

    // On the strand: nothing more goes out, and the connection closes.
    void close(boost::asio::ip::tcp::socket& socket);
    // Nothing more goes out; the connection stays as it is (the library's close is
    // under way).
    void stop();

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
        const std::size_t size = boost::asio::buffer_size(buffers);
        auto ex = boost::asio::get_associated_executor(handler, strand_);
        connection_.async_write_some(
            buffers, boost::asio::bind_executor(ex, [self = shared_from_this(), size, h = std::move(handler)](
                                                        boost::beast::error_code ec, std::size_t n) mutable {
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

    static void finish(Done& done, bool whole);

    std::size_t queued() const { return queue_.size() - queue_head_; }
    void send_or_queue_locked(const SharedFramePtr& frame, Done done);
    void queue_locked(Pending pending);
    Pending pop_locked();
    void clear_queue_locked();
    Sent send_locked(const SharedFrame& frame, std::size_t& written);
    void write_locked(const SharedFramePtr& frame, Done done);
    void pace_segments_locked(std::size_t frame_bytes);
    void write_rest();
    void rest_written(boost::beast::error_code ec);
    void library_done();
    void drain_locked();
    void close_later_locked();

    boost::beast::tcp_stream& connection_;
    const int fd_;
    boost::asio::any_io_executor strand_;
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

}  // namespace halyard

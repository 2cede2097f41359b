#pragma once
// Hands every published snapshot of one caption feed to the snapshot sockets without
// waking each socket: one subscriber of the feed on a strand of its own (the shard)
// offers each new frame to the sockets in turn, and a socket that can take it writes it
// there and then. Only a socket that cannot (a frame half written, a ping on
// the way) queues it for its own strand. So a publish costs a handful of wake-ups, not
// one per socket, and no socket holds a snapshot beyond the shared frames it has yet to
// write.
//
//     auto fanout = CaptionFanout::of(feed, connection_executor);
//     fanout->join(sink);  // the shard's newest frame first, then every later one
//
// Threading: of() and join() from any thread. A sink is called on its shard's strand
// only, one call at a time.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/container/static_vector.hpp>

#include "socket/caption_feed.hpp"

namespace halyard {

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
using SharedFramePtr = std::shared_ptr<const SharedFrame>;

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // The next frame, in publish order. False once the sink has closed: the shard lets
    // go of it.
    virtual bool offer(const SharedFramePtr& frame) = 0;
    // The feed has ended: the sink writes what it still holds, then closes.
    virtual void end() = 0;
};

class CaptionFanout {
public:
    // The feed's fan-out, made by its first socket; it lasts while a socket holds it.
    // `executor` is a connection's, whose execution context the shard runs on.
    static std::shared_ptr<CaptionFanout> of(const std::shared_ptr<CaptionFeed>& feed,
                                             const boost::asio::any_io_executor& executor);
    CaptionFanout(const std::shared_ptr<CaptionFeed>& feed, const boost::asio::any_io_executor& base);
    ~CaptionFanout();
    CaptionFanout(const CaptionFanout&) = delete;
    CaptionFanout& operator=(const CaptionFanout&) = delete;

    // The sink gets the newest frame the shard holds (the feed's current snapshot, or a
    // later one), then every frame published after it.
    void join(std::shared_ptr<FrameSink> sink);

    struct Shard;

private:
    std::shared_ptr<Shard> shard_;
};

}  // namespace halyard

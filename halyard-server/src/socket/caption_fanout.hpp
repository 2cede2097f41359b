#pragma once
// Hands every published snapshot of one caption feed to the snapshot sockets without
// waking each socket: one subscriber of the feed on a strand of its own (the shard)
// offers each new frame to the sockets in turn, and a socket that can take it writes it
// there and then. Only a socket that cannot (a frame half written, a ping on
// the way) queues it for its own strand. So a publish costs a handful of wake-ups, not
// one per socket, and no socket holds a snapshot beyond the shared frames it has yet to
// write.
//
//     CaptionFanout::Slot fanouts(feed);  // one per feed, made by the server's wiring
//     auto fanout = fanouts.get(connection_executor);
//     fanout->join(sink);  // the shard's newest frame first, then every later one
//
// Threading: get() and join() from any thread. A sink is called on its shard's strand
// only, one call at a time.

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "socket/caption_feed.hpp"

namespace halyard {

// A frame as the sockets send it (socket/frame_writer.hpp).
struct SharedFrame;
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
    // Where the fan-out of one feed is found while it lasts: the feed's first socket makes
    // it, and it lasts while a socket holds it.
    class Slot {
    public:
        explicit Slot(std::shared_ptr<CaptionFeed> feed) : feed_(std::move(feed)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        // The feed's fan-out, made when none lasts. `executor` is a connection's, whose
        // execution context a new fan-out's shard runs on.
        std::shared_ptr<CaptionFanout> get(const boost::asio::any_io_executor& executor);

    private:
        const std::shared_ptr<CaptionFeed> feed_;
        std::mutex mutex_;
        std::weak_ptr<CaptionFanout> fanout_;
    };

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

#include "socket/caption_fanout.hpp"

#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "socket/frame_writer.hpp"

namespace halyard {

namespace asio = boost::asio;

namespace {

// The shard runs on the connections' execution context, not on the strand of the
// connection that happened to make it.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

// One shard per feed, not one per worker. Measured (bench/server_fanout_bench): writers
// on several workers at once gain little delay for small frames and, for large ones,
// cost up to half as much kernel time again and a longer tail, as the sends contend in
// the kernel.

}  // namespace

// A subscriber of the feed and the sockets it serves; used on its strand only.
struct CaptionFanout::Shard {
    explicit Shard(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

    // Takes what the subscription holds and offers each snapshot to every socket.
    void deliver() {
        while (auto update = subscription->try_next()) {
            switch (update->kind) {
                case CaptionUpdate::Kind::snapshot:
                    last = std::make_shared<const SharedFrame>(std::move(update->text));
                    offer_all(last);
                    break;
                case CaptionUpdate::Kind::lagged: break;  // the lost snapshots are skipped
                case CaptionUpdate::Kind::closed:
                    ended = true;
                    for (auto& sink : sinks) sink->end();
                    sinks.clear();
                    return;
            }
        }
    }

    void offer_all(const SharedFramePtr& frame) {
        for (std::size_t i = 0; i < sinks.size();) {
            if (sinks[i]->offer(frame)) {
                ++i;
                continue;
            }
            sinks[i] = std::move(sinks.back());
            sinks.pop_back();
        }
    }

    void add(std::shared_ptr<FrameSink> sink) {
        if (!last) {
            waiting.push_back(std::move(sink));
            return;
        }
        deliver();  // what was published before the socket came is older than its first frame
        if (!sink->offer(last)) return;
        if (ended) {
            sink->end();
            return;
        }
        sinks.push_back(std::move(sink));
    }

    asio::strand<asio::any_io_executor> strand;
    std::unique_ptr<CaptionSubscription> subscription;
    SharedFramePtr last;  // the newest snapshot; null until the feed's current one is there
    std::vector<std::shared_ptr<FrameSink>> sinks;
    std::vector<std::shared_ptr<FrameSink>> waiting;  // joined before `last` was there
    bool ended = false;    // the feed has ended
    bool stopped = false;  // the fan-out is gone
    std::shared_ptr<asio::cancellation_signal> stop = std::make_shared<asio::cancellation_signal>();
};

namespace {

// The coroutine owns nothing of the shard while it waits: a wait that ends in the
// channel's own wake-up (a shut-down context destroys it there, under the channel's
// lock) must not end the subscription with it. The shard lives with the fan-out.
asio::awaitable<void> run_shard(std::weak_ptr<CaptionFanout::Shard> weak,
                                std::shared_ptr<asio::cancellation_signal> stop, std::shared_ptr<CaptionFeed> feed) {
    (void)stop;  // bound to this coroutine: it lasts as long
    try {
        SharedText current = co_await feed->current();
        feed.reset();
        {
            const auto shard = weak.lock();
            if (!shard || shard->stopped) co_return;
            shard->last = std::make_shared<const SharedFrame>(std::move(current));
            for (auto& sink : std::exchange(shard->waiting, {})) shard->add(std::move(sink));
        }
        for (;;) {
            asio::awaitable<void> next;
            {
                const auto shard = weak.lock();
                if (!shard) co_return;
                shard->deliver();
                if (shard->ended || shard->stopped) co_return;
                next = shard->subscription->ready();
            }
            co_await std::move(next);
        }
    } catch (const boost::system::system_error&) {
        // stopped while it waited
    }
}

}  // namespace

std::shared_ptr<CaptionFanout> CaptionFanout::Slot::get(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (auto fanout = fanout_.lock()) return fanout;
    auto fanout = std::make_shared<CaptionFanout>(feed_, base_executor(executor));
    fanout_ = fanout;
    return fanout;
}

CaptionFanout::CaptionFanout(const std::shared_ptr<CaptionFeed>& feed, const asio::any_io_executor& base)
    : shard_(std::make_shared<Shard>(base)) {
    // Subscribed here, so that nothing published from now on passes the shard by.
    shard_->subscription = feed->subscribe();
    asio::co_spawn(shard_->strand, run_shard(shard_, shard_->stop, feed),
                   asio::bind_cancellation_slot(shard_->stop->slot(), asio::detached));
}

CaptionFanout::~CaptionFanout() {
    // Every socket has left; the shard stops waiting for publishes.
    asio::post(shard_->strand, [shard = shard_] {
        shard->stopped = true;
        shard->stop->emit(asio::cancellation_type::terminal);
    });
}

void CaptionFanout::join(std::shared_ptr<FrameSink> sink) {
    asio::post(shard_->strand, [shard = shard_, sink = std::move(sink)]() mutable { shard->add(std::move(sink)); });
}

}  // namespace halyard

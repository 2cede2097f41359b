#pragma once
// The load client of the fan-out benchmarks: N caption sockets on threads of their own,
// each frame starting {"t":<steady-clock ns>, so that every receipt gives the delay from
// the frame's hand-over. Shared by the benchmarks that fan frames out.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>

#include "process_clock.hpp"
#include "socket_pages.hpp"

namespace halyard::bench {

class CaptionReaders {
public:
    // Opens `n` sockets on /ws/captions and takes each one's first frame before it returns.
    CaptionReaders(std::size_t n, std::uint16_t port, int threads) {
        for (std::size_t i = 0; i < n; ++i) pages_.connect(port, "/ws/captions");
        for (auto& ws : pages_.sockets()) read_loop(*ws, std::make_shared<boost::beast::flat_buffer>());
        pages_.run(threads);
    }

    // Until `total` frames have arrived, over all sockets.
    void wait_for(std::size_t total) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return received_ >= total; });
    }
    std::vector<double> delays_us() {
        std::lock_guard lock(mutex_);
        return delays_us_;
    }

private:
    void read_loop(PageSocket& ws, std::shared_ptr<boost::beast::flat_buffer> b) {
        ws.async_read(*b, [this, &ws, b](boost::beast::error_code ec, std::size_t) {
            if (ec) return;
            const auto arrived = steady_now_ns();
            const auto* text = static_cast<const char*>(b->data().data());
            const std::int64_t sent = std::strtoll(text + 5, nullptr, 10);
            b->consume(b->size());
            {
                std::lock_guard lock(mutex_);
                delays_us_.push_back(static_cast<double>(arrived - sent) / 1000.0);
                ++received_;
            }
            cv_.notify_all();
            read_loop(ws, b);
        });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<double> delays_us_;
    std::size_t received_ = 0;
    SocketPages pages_;  // last: its threads stop before the rest goes
};

}  // namespace halyard::bench

#include "async/pool_share.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace halyard {

PoolShare::PoolShare(boost::asio::thread_pool& pool, std::size_t limit)
    : places_(std::make_shared<Places>(pool, limit)) {}

void PoolShare::Places::admit(const std::shared_ptr<Places>& places, Job job) {
    {
        std::lock_guard lock(places->mutex);
        if (places->taken >= places->limit) {
            places->queued.push_back(std::move(job));
            return;
        }
        ++places->taken;
    }
    boost::asio::post(*places->pool, [places, job = std::move(job)]() mutable { run_from(places, std::move(job)); });
}

void PoolShare::Places::run_from(const std::shared_ptr<Places>& places, Job job) {
    for (;;) {
        try {
            job();
        } catch (...) {
            // A posted call has nobody to tell; the place must come back all the same.
        }
        job = nullptr;  // what it owned goes before the next one runs
        std::lock_guard lock(places->mutex);
        if (places->queued.empty()) {
            --places->taken;
            return;
        }
        job = std::move(places->queued.front());
        places->queued.pop_front();
    }
}

}  // namespace halyard

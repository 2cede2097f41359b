#pragma once
// A share of a blocking pool for one kind of call: at most `limit` such calls hold pool
// threads at once, and the others wait their turn without holding one. So a kind of call
// that hangs (a file route whose disk has stopped answering) takes its share of the pool,
// never all of it, and the other kinds go on.
//
//     PoolShare page_reads(pool, 2);
//     auto page = co_await page_reads.run([root] { return read_page(root); });
//
// Threading: `run` may be awaited from any coroutine, by many at once. A call gives its
// place back when it ends on the pool, also when nobody waits for it any more; a wait for
// a place that is cancelled takes none.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "async/run_blocking.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

class PoolShare {
public:
    PoolShare(boost::asio::thread_pool& pool, std::size_t limit)
        : pool_(&pool), places_(std::make_shared<Places>(limit == 0 ? 1 : limit)) {}

    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run(F fn) const {
        const std::shared_ptr<Places> places = places_;
        // A place is an item in the queue: taking one waits while `limit` are taken.
        co_await places->take.send(std::monostate{});
        auto call = [places, fn = std::move(fn)]() mutable {
            const GiveBack give_back{*places};
            return fn();
        };
        co_return co_await run_blocking(*pool_, std::move(call));
    }

private:
    struct Places {
        explicit Places(std::size_t limit) : Places(bounded_channel<std::monostate>(limit)) {}
        explicit Places(std::pair<BoundedSender<std::monostate>, BoundedReceiver<std::monostate>> ends)
            : take(std::move(ends.first)), given_back(std::move(ends.second)) {}
        BoundedSender<std::monostate> take;
        BoundedReceiver<std::monostate> given_back;
    };
    struct GiveBack {
        Places& places;
        ~GiveBack() { (void)places.given_back.try_recv(); }
    };

    boost::asio::thread_pool* pool_;
    std::shared_ptr<Places> places_;
};

}  // namespace halyard

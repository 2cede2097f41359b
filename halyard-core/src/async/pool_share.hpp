#pragma once
// A share of a blocking pool for one kind of call: at most `limit` such calls hold pool
// threads at once, and the others wait their turn in the share's queue without holding one.
// So a kind of call that hangs (a file route whose disk has stopped answering, an audio
// layer whose set-up does not return) takes its share of the pool, never all of it, and the
// other kinds go on.
//
//     PoolShare page_reads(pool, 2);
//     auto page = co_await page_reads.run([root] { return read_page(root); });
//     device_work.post([capture = std::move(capture)]() mutable { close(std::move(capture)); });
//
// A call whose waiter goes (cancelled, aborted) before the call has begun never runs, since
// nobody wants its result; with `Unwaited::still_runs` it runs when its turn comes, as every
// posted call does: for work that must happen once asked (closing a device, removing a file).
// A call that has begun runs to its end either way. One that the pool never runs (the pool
// ended first) is destroyed unrun, so work that must happen keeps a last resort in its
// destructor.
//
// Threading: `run` may be awaited from any coroutine and `post` called from any thread, by
// many at once. The pool must outlive the share's calls.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/run_blocking.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

enum class Unwaited {
    is_skipped,  // a call nobody waits for any more is left out unless it has begun
    still_runs,  // it runs all the same
};

class PoolShare {
public:
    PoolShare(boost::asio::thread_pool& pool, std::size_t limit);

    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F>> run(F fn, Unwaited unwaited = Unwaited::is_skipped) const {
        using R = std::invoke_result_t<F>;
        auto call = std::make_shared<detail::BlockingCall<R>>();
        Places::admit(places_, [call, fn = std::move(fn), unwaited]() mutable {
            if (unwaited == Unwaited::is_skipped && call->waiter_gone_now()) return;
            detail::complete_blocking_call(*call, fn);
        });
        co_return co_await detail::take_blocking_result(std::move(call));
    }

    // Runs `fn` when its turn comes, with nobody waiting for it.
    template <class F>
    void post(F fn) const {
        Places::admit(places_, Job(std::move(fn)));
    }

    std::size_t limit() const { return places_->limit; }

private:
    using Job = std::move_only_function<void()>;
    struct Places {
        Places(boost::asio::thread_pool& p, std::size_t n) : pool(&p), limit(n == 0 ? 1 : n) {}
        // Hands the job to the pool when a place is free, else queues it.
        static void admit(const std::shared_ptr<Places>& places, Job job);
        // On the pool: the job, then the queued ones while there are any, on this place.
        static void run_from(const std::shared_ptr<Places>& places, Job job);

        boost::asio::thread_pool* pool;
        const std::size_t limit;
        std::mutex mutex;
        std::size_t taken = 0;
        std::deque<Job> queued;
    };

    std::shared_ptr<Places> places_;
};

}  // namespace halyard

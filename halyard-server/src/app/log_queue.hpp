#pragma once
// The log's output behind spdlog's own asynchronous logger: a bounded queue of lines and one
// worker thread that writes them to the output in the order they were logged. Whoever logs
// only puts the line in the queue. When the output stops taking lines (a terminal paused, a
// pager nobody scrolls, a pipe nobody drains), the worker waits in its write, the queue
// fills and its oldest lines are dropped, so that no caller ever waits for the output. Once
// the output takes lines again, one line (target halyard_server, level warn) tells how many
// were dropped; while lines go on being dropped, at most one such line a second.
//
//     auto queue = LogQueue::start(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
//     logger->sinks() = {queue};
//     queue->wait_written(std::chrono::seconds(1));   // at the end of the program
//
// Threading: `log` and `wait_written` from any thread; the output is written by the worker
// alone, and nothing else may write to it. The worker is never joined (one stuck in a write
// would hold up whoever joined it): a queue, once started, lives until the process ends.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace spdlog {
class async_logger;
namespace details {
class thread_pool;
}
}  // namespace spdlog

namespace halyard {

// How many lines wait for the output at most.
inline constexpr std::size_t log_queue_lines = 1024;

class LogQueue final : public spdlog::sinks::sink {
public:
    // Starts the worker over `output`, whose layout is already set.
    static std::shared_ptr<LogQueue> start(spdlog::sink_ptr output, std::size_t capacity_lines = log_queue_lines);

    void log(const spdlog::details::log_msg& msg) override;
    // Asks the worker to flush the output; waits for nothing.
    void flush() override;
    // The layout is the output's, set before the start: changing it here would race the worker.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Waits until every line logged before the call has been written (or dropped) and the
    // output flushed, or until `limit` has passed; false when the output did not take them
    // in time.
    bool wait_written(std::chrono::milliseconds limit);

private:
    class Writer;
    explicit LogQueue(spdlog::sink_ptr output, std::size_t capacity_lines);

    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<Writer> writer_;
    std::shared_ptr<spdlog::async_logger> worker_;
};

}  // namespace halyard

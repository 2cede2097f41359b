#include "app/log_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/thread_pool.h>

#include "base/log.hpp"

namespace halyard {

namespace {

constexpr auto overflow = spdlog::async_overflow_policy::overrun_oldest;
// While lines go on being dropped, how often the drop is told at most.
constexpr auto drop_notice_interval = std::chrono::seconds(1);

// Every queue started: none is ever destroyed, since its worker may be stuck in a write.
std::mutex started_mutex;
std::vector<std::shared_ptr<LogQueue>>& started_queues() {
    static auto* queues = new std::vector<std::shared_ptr<LogQueue>>();
    return *queues;
}

}  // namespace

// The asynchronous logger's one sink, called by the worker alone: tells the lines the queue
// dropped, writes to the output and counts what it has handled, for `wait_written`.
class LogQueue::Writer final : public spdlog::sinks::sink {
public:
    Writer(spdlog::sink_ptr output, spdlog::details::thread_pool& pool) : output_(std::move(output)), pool_(pool) {}

    void log(const spdlog::details::log_msg& msg) override {
        const Handled handled(*this);
        tell_dropped(Telling::when_due);
        output_->log(msg);
    }
    void flush() override {
        const Handled handled(*this);
        tell_dropped(Telling::now);
        output_->flush();
    }
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // Lines and flushes put in the queue.
    std::atomic<std::size_t> posted{0};

    // Until `posted` lines and flushes have been handled or dropped. A worker that writes
    // nothing any more wakes nobody: the waiter then waits out its limit, in case the
    // write it is stuck in still ends.
    bool wait_handled(std::size_t target, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return handled_cv_.wait_until(lock, deadline, [&] { return handled_ + pool_.overrun_counter() >= target; });
    }

private:
    enum class Telling { when_due, now };

    // Counts a message as handled when its handling ends, also by an exception.
    struct Handled {
        Writer& writer;
        ~Handled() {
            {
                std::lock_guard lock(writer.mutex_);
                ++writer.handled_;
            }
            writer.handled_cv_.notify_all();
        }
    };

    // Before a line: the queue's drops since the last notice, once the output takes lines
    // again (the worker was stuck in the write before this one). The count includes the
    // rare flush request dropped with them.
    void tell_dropped(Telling telling) {
        const std::size_t dropped = pool_.overrun_counter();
        if (dropped == told_) return;
        const auto now = std::chrono::steady_clock::now();
        if (telling == Telling::when_due && told_at_ && now - *told_at_ < drop_notice_interval) return;
        const std::string text =
            fmt::format("log lines dropped while standard output was not being read lines={}", dropped - told_);
        const spdlog::details::log_msg notice(spdlog::source_loc{},
                                              spdlog::string_view_t(log_targets::server.data(), log_targets::server.size()),
                                              spdlog::level::warn, text);
        output_->log(notice);
        told_ = dropped;
        told_at_ = now;
    }

    spdlog::sink_ptr output_;
    spdlog::details::thread_pool& pool_;
    // Worker only.
    std::size_t told_ = 0;
    std::optional<std::chrono::steady_clock::time_point> told_at_;
    // Guards `handled_`.
    std::mutex mutex_;
    std::condition_variable handled_cv_;
    std::size_t handled_ = 0;
};

LogQueue::LogQueue(spdlog::sink_ptr output, std::size_t capacity_lines)
    : pool_(std::make_shared<spdlog::details::thread_pool>(capacity_lines, 1)),
      writer_(std::make_shared<Writer>(std::move(output), *pool_)),
      worker_(std::make_shared<spdlog::async_logger>("", writer_, pool_, overflow)) {}

std::shared_ptr<LogQueue> LogQueue::start(spdlog::sink_ptr output, std::size_t capacity_lines) {
    std::shared_ptr<LogQueue> queue(new LogQueue(std::move(output), capacity_lines));
    std::lock_guard lock(started_mutex);
    started_queues().push_back(queue);
    return queue;
}

// What the asynchronous logger's own log call does, minus its level test: the filter in
// front has decided, by the target's name, which the line keeps.
void LogQueue::log(const spdlog::details::log_msg& msg) {
    writer_->posted.fetch_add(1);
    pool_->post_log(std::shared_ptr(worker_), msg, overflow);
}

void LogQueue::flush() {
    writer_->posted.fetch_add(1);
    pool_->post_flush(std::shared_ptr(worker_), overflow);
}

bool LogQueue::wait_written(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    flush();
    return writer_->wait_handled(writer_->posted.load(), deadline);
}

}  // namespace halyard

/*
 * Turns a comma-separated filter text into directives and wires spdlog so that one filter, then
 * one queue, stands between every logger and the output. A line first meets its logger's level,
 * then the filter sink, which looks its logger's name up in the directives, and only then enters
 * the queue. Each set-up sets the layout, starts a queue and repoints the loggers, and publishes
 * the queue last. Flushing and ending the process work on that published queue, so they reach the
 * latest set-up's output alone.
 */
#include "app/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "app/log_queue.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace halyard {

namespace {

// Ignores case and knows these six words alone. After "=" any other word makes the whole filter
// invalid, but standing bare it is taken for a target: "warning" enables every level for targets
// beginning with "warning".
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    const std::string t = ascii_lower(text);
    if (t == "trace") return spdlog::level::trace;
    if (t == "debug") return spdlog::level::debug;
    if (t == "info") return spdlog::level::info;
    if (t == "warn") return spdlog::level::warn;
    if (t == "error") return spdlog::level::err;
    if (t == "off") return spdlog::level::off;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (const char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter f;
    std::size_t pos = 0;
    // `<=` gives the empty rest after a final comma its own pass: "info," has size 5, the comma at
    // 4 sets `pos` to 5, the empty item is skipped and `pos` becomes 6, which ends the loop.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        if (const auto eq = item.find('='); eq != std::string_view::npos) {
            const std::string_view target = trim(item.substr(0, eq));
            const auto level = parse_level(trim(item.substr(eq + 1)));
            if (!valid_target(target) || !level) return std::nullopt;
            f.directives_.push_back({std::string(target), *level});
        } else if (const auto level = parse_level(item)) {
            f.directives_.push_back({"", *level});
        } else if (valid_target(item)) {
            f.directives_.push_back({std::string(item), spdlog::level::trace});
        } else {
            return std::nullopt;
        }
    }
    // Reached by "" and ",": empty items are skipped one by one, but at least one directive must
    // remain.
    if (f.directives_.empty()) return std::nullopt;
    return f;
}

LogFilter LogFilter::default_filter() {
    LogFilter f;
    f.directives_.push_back({std::string(log_targets::server), spdlog::level::info});
    f.directives_.push_back({std::string(log_targets::http), spdlog::level::info});
    return f;
}

// The match is a plain text prefix, with no regard for "::", so "halyard_core" also covers
// "halyard_core2". An empty directive target is a prefix of every name and, having length 0, gives
// way to any longer match.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        // The longest match wins; among equal ones the later directive.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : spdlog::level::off;
}

LogFilter log_filter_from_env() {
    const char* raw = std::getenv(log_filter_variable);
    if (raw == nullptr || !is_valid_utf8(raw)) return LogFilter::default_filter();
    if (auto f = LogFilter::parse(raw)) return *f;
    return LogFilter::default_filter();
}

// `off` is the highest level, so it is the start for the minimum: "warn,halyard_core=debug" gives
// debug, and a filter of "off" alone stays at off.
spdlog::level::level_enum LogFilter::lowest_level() const {
    auto lowest = spdlog::level::off;
    for (const auto& d : directives_) lowest = std::min(lowest, d.level);
    return lowest;
}

namespace {

// Passes on the events that the filter lets through, by the logger's name as target, so
// that loggers made anywhere (clones of the default one included) obey the one filter.
class FilterSink final : public spdlog::sinks::sink {
public:
    FilterSink(LogFilter filter, spdlog::sink_ptr inner) : filter_(std::move(filter)), inner_(std::move(inner)) {}
    void log(const spdlog::details::log_msg& msg) override {
        if (msg.level >= filter_.level_for(std::string_view(msg.logger_name.data(), msg.logger_name.size())))
            inner_->log(msg);
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

private:
    // Never changed after construction, so threads can log through the sink at once without a
    // lock.
    LogFilter filter_;
    spdlog::sink_ptr inner_;
};

// The queue of the last set-up.
std::atomic<LogQueue*> installed_queue{nullptr};

}  // namespace

void install_logging(const LogFilter& filter, spdlog::sink_ptr output) {
    // The layout must be set before the queue starts, as from then on the worker uses the output.
    // `%n` prints the logger's name, which is the target; `%5l` pads short levels to five
    // characters, and "warning" stays whole.
    output->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                      spdlog::pattern_time_type::utc));
    const auto queue = LogQueue::start(std::move(output));
    // The filter decides on the caller's thread, so that what it drops never takes a place
    // in the queue.
    auto sink = std::make_shared<FilterSink>(filter, queue);
    const auto lowest = filter.lowest_level();
    // Loggers of the library's registry (and clones of its default logger) write through
    // the same filter; their own level only saves formatting what nobody wants.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->sinks() = {sink};
        l->set_level(lowest);
    });
    // Its name is empty, so only bare-level directives match it: under the default filter its
    // lines are dropped.
    auto fallback = std::make_shared<spdlog::logger>("", sink);
    fallback->set_level(lowest);
    spdlog::set_default_logger(fallback);
    spdlog::set_level(lowest);
    // The filter is captured by value, since the caller's object may be gone when a target is
    // looked up later.
    install_log_output({sink}, [filter](std::string_view target) { return filter.level_for(target); });
    // A raw pointer is enough: the list of started queues keeps each one alive until the process
    // ends.
    installed_queue.store(queue.get());
}

void init_logging() {
    static std::atomic<bool> done{false};
    // The exchange lets one caller through even when several arrive together.
    if (done.exchange(true)) return;
    const char* no_color = std::getenv("NO_COLOR");
    const bool plain = no_color != nullptr && *no_color != '\0';
    install_logging(log_filter_from_env(), std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
                                               plain ? spdlog::color_mode::never : spdlog::color_mode::always));
}

bool flush_log(std::chrono::milliseconds limit) {
    LogQueue* const queue = installed_queue.load();
    return queue == nullptr || queue->wait_written(limit);
}

// The lines get their wait first, and the result is ignored because the process ends either way.
// `_Exit` flushes no stream, hence the explicit flush of standard error; a plain `exit` would also
// flush standard output and could block on the lock of a stuck worker.
void end_process(int status) {
    (void)flush_log(log_flush_limit);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace halyard

#pragma once
// Collects what one log target writes while the capture lives, as "level message" lines
// (the level in spdlog's own words: "info", "warning", ...). Tests run one at a time in a
// process, so the target's level is set for the capture and put back afterwards.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace halyard::testkit {

class LogCapture {
public:
    explicit LogCapture(std::string_view target, spdlog::level::level_enum level = spdlog::level::info)
        : logger_(log_target(target)), saved_level_(logger_->level()) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        std::erase(logger_->sinks(), sink_);
        logger_->set_level(saved_level_);
    }

    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto& l : lines)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        return lines;
    }
    // How many lines hold `text`.
    std::size_t count(std::string_view text) const {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum saved_level_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

}  // namespace halyard::testkit

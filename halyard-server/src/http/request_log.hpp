#pragma once
// The request-logging events of one HTTP request: "started processing request" when its
// head is read, "finished processing request" with latency and status when the answer is
// ready (and "response failed" at level error for a status of 500 or more), "end of
// stream" once the answer is written. Used on the connection's strand only.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace halyard {

class RequestLog {
public:
    RequestLog(const std::shared_ptr<spdlog::logger>& log, std::string_view method, std::string_view target,
               unsigned version);
    void finished(unsigned status);
    void end_of_stream();

private:
    double latency_ms() const;
    const std::string& span();

    const std::shared_ptr<spdlog::logger>& log_;
    std::string method_;
    std::string target_;
    unsigned version_;
    std::string span_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace halyard

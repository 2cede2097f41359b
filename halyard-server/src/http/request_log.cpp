#include "http/request_log.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halyard {

namespace {

std::string_view version_text(unsigned version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// The sign-in callback's query carries the authorisation code: it never reaches a log.
std::string logged_target(std::string_view target) {
    constexpr std::string_view callback = "/auth/callback?";
    if (target.starts_with(callback)) return std::string(callback) + "[redacted]";
    return to_valid_utf8(target);
}

}  // namespace

RequestLog::RequestLog(const std::shared_ptr<spdlog::logger>& log, std::string_view method, std::string_view target,
                       unsigned version)
    : log_(log),
      span_(fmt::format("request{{method={} uri={} version={}}}", method, logged_target(target),
                        version_text(version))),
      start_(std::chrono::steady_clock::now()) {
    log_->debug("{}: started processing request", span_);
}

void RequestLog::finished(unsigned status) {
    namespace http = boost::beast::http;
    const double ms = latency_ms();
    log_->debug("{}: finished processing request latency={:.3} ms status={}", span_, ms, status);
    if (status >= 500) {
        log_->error("{}: response failed classification=Status code: {} {} latency={:.3} ms", span_, status,
                    std::string_view(http::obsolete_reason(static_cast<http::status>(status))), ms);
    }
}

void RequestLog::end_of_stream() { log_->debug("{}: end of stream", span_); }

double RequestLog::latency_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace halyard

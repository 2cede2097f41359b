/*
 * Writes the log lines of one request, timing it from construction. The constructor logs the
 * start, and the owner then calls finished() and end_of_stream() in that order. The lines share
 * one request description, built on first use and then reused.
 */
#include "http/request_log.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halyard {

namespace {

// Any version but 10 is shown as HTTP/1.1.
std::string_view version_text(unsigned version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// The sign-in callback's query carries the authorisation code: it never reaches a log.
std::string logged_target(std::string_view target) {
    constexpr std::string_view callback = "/auth/callback?";
    if (target.starts_with(callback)) return std::string(callback) + "[redacted]";
    return to_valid_utf8(target);
}

}  // namespace

// `log_` refers to the caller's shared_ptr without sharing ownership, so that pointer must outlive
// this object. Method and target are copied.
RequestLog::RequestLog(const std::shared_ptr<spdlog::logger>& log, std::string_view method, std::string_view target,
                       unsigned version)
    : log_(log), method_(method), target_(target), version_(version), start_(std::chrono::steady_clock::now()) {
    if (log_->should_log(spdlog::level::debug)) log_->debug("{}: started processing request", span());
}

// Written only when a line needs it: with the default filter most requests write none.
const std::string& RequestLog::span() {
    // Empty means not built yet; the built text always holds at least "request{".
    if (span_.empty())
        span_ = fmt::format("request{{method={} uri={} version={}}}", method_, logged_target(target_),
                            version_text(version_));
    return span_;
}

void RequestLog::finished(unsigned status) {
    namespace http = boost::beast::http;
    const double ms = latency_ms();
    if (log_->should_log(spdlog::level::debug))
        log_->debug("{}: finished processing request latency={:.3} ms status={}", span(), ms, status);
    // Separate from the debug line, so at debug level a 503 writes both.
    if (status >= 500) {
        log_->error("{}: response failed classification=Status code: {} {} latency={:.3} ms", span(), status,
                    std::string_view(http::obsolete_reason(static_cast<http::status>(status))), ms);
    }
}

void RequestLog::end_of_stream() {
    if (log_->should_log(spdlog::level::debug)) log_->debug("{}: end of stream", span());
}

double RequestLog::latency_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace halyard

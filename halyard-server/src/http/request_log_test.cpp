/*
 * Runs a whole request through RequestLog with a logger that writes into a string, then compares
 * the complete text. This pins which lines appear at each level as well as their order and
 * wording. The measured latency is replaced by a fixed letter, since it differs from run to run.
 */
#include "http/request_log.hpp"

#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

namespace halyard {
namespace {

// The lines one request writes at the given level, latencies shown as "L".
std::string lines_of(spdlog::level::level_enum level, std::string_view method, std::string_view target,
                     unsigned version, unsigned status) {
    // The sink keeps a reference to this stream, so it is declared first and outlives both sink
    // and logger.
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    // Level and message only: a timestamp would make the text differ on each run.
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("halyard_server::http", sink);
    // Must come before the RequestLog is made, because its constructor already writes at debug
    // level.
    logger->set_level(level);
    {
        // The three steps in the order a connection takes them: head read, answer ready, answer
        // written.
        RequestLog log(logger, method, target, version);
        log.finished(status);
        log.end_of_stream();
    }
    // The latency is printed with three significant digits and may come out in exponent form, such
    // as 1.2e-05, hence the e, + and - in the set.
    return std::regex_replace(out.str(), std::regex("latency=[0-9.e+-]+ ms"), "latency=L ms");
}

// At info a 200 writes nothing and a 503 writes only its error line; at debug a 500 writes four
// lines, with the error between "finished" and "end of stream". The \xff row shows a byte that is
// not UTF-8 replaced before it reaches the log.
TEST(RequestLog, WritesTheRecordsItsLevelAllows) {
    const struct {
        const char* what;
        spdlog::level::level_enum level;
        const char* method;
        const char* target;
        unsigned version;
        unsigned status;
        std::string expected;
    } cases[] = {
        {"every record at debug", spdlog::level::debug, "GET", "/api/status", 11, 200,
         "debug request{method=GET uri=/api/status version=HTTP/1.1}: started processing request\n"
         "debug request{method=GET uri=/api/status version=HTTP/1.1}: finished processing request latency=L ms "
         "status=200\n"
         "debug request{method=GET uri=/api/status version=HTTP/1.1}: end of stream\n"},
        {"nothing at info for a success", spdlog::level::info, "GET", "/api/status", 11, 200, ""},
        {"only the failure at info", spdlog::level::info, "POST", "/api/control/start", 10, 503,
         "error request{method=POST uri=/api/control/start version=HTTP/1.0}: response failed "
         "classification=Status code: 503 Service Unavailable latency=L ms\n"},
        {"the failure among the debug records", spdlog::level::debug, "GET", "/x", 11, 500,
         "debug request{method=GET uri=/x version=HTTP/1.1}: started processing request\n"
         "debug request{method=GET uri=/x version=HTTP/1.1}: finished processing request latency=L ms status=500\n"
         "error request{method=GET uri=/x version=HTTP/1.1}: response failed classification=Status code: 500 "
         "Internal Server Error latency=L ms\n"
         "debug request{method=GET uri=/x version=HTTP/1.1}: end of stream\n"},
        {"the sign-in code never logged", spdlog::level::debug, "GET", "/auth/callback?code=secret", 11, 200,
         "debug request{method=GET uri=/auth/callback?[redacted] version=HTTP/1.1}: started processing request\n"
         "debug request{method=GET uri=/auth/callback?[redacted] version=HTTP/1.1}: finished processing request "
         "latency=L ms status=200\n"
         "debug request{method=GET uri=/auth/callback?[redacted] version=HTTP/1.1}: end of stream\n"},
        {"a failure's target in valid text", spdlog::level::err, "GET", "/bad\xff", 11, 502,
         "error request{method=GET uri=/bad\xef\xbf\xbd version=HTTP/1.1}: response failed "
         "classification=Status code: 502 Bad Gateway latency=L ms\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lines_of(c.level, c.method, c.target, c.version, c.status), c.expected);
    }
}

}  // namespace
}  // namespace halyard

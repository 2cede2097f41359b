#pragma once
// The HTTP client every service client and the relay publisher use.
//
// Transfers run on one libcurl multi handle on a thread of the client's own; a
// waiting coroutine is resumed on its own executor and never blocks an io_context
// thread. Cancelling the awaiting task or dropping the client removes its transfer at once;
// so does the end of the awaiting task's execution context (a runtime torn down while the
// request waits), which destroys the waiting coroutine there and then: a result that comes
// later reaches nothing. Redirects are not followed, TLS peers are verified against the
// roots of net/tls_trust.hpp and every answer is bounded in size (an answer with an error
// status keeps the first part of its body and stays a response). The error texts that
// callers show are all made here: "builder error", "error sending request for url (...)",
// "response too large (...) for url (...)", the status errors of error_for_status() and
// "error decoding response body".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json_util.hpp"

namespace halyard {

struct HttpHeader {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty: none sent
    std::string data;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    // No body, raw bytes (sent with whatever Content-Type header is set), or a
    // multipart form (Content-Type with boundary set by the client).
    std::variant<std::monostate, std::string, std::vector<MultipartPart>> body;
    // Whole-request time-out; overrides the client's.
    std::optional<std::chrono::milliseconds> timeout;

    HttpRequest& header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
    // POST with a JSON text body and "Content-Type: application/json".
    static HttpRequest post_json(std::string url, std::string json_text);
    static HttpRequest post_multipart(std::string url, std::vector<MultipartPart> parts);
    static HttpRequest get(std::string url);
};

struct HttpResponse {
    int status = 0;
    std::string reason;  // as sent on the status line
    std::vector<HttpHeader> headers;
    // With an error status (400 to 599), at most the client's `max_response_bytes`: the
    // rest of a longer body is not read.
    std::string body;
    std::string url;  // the request address, as shown in errors

    bool is_success() const { return status >= 200 && status < 300; }
    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Status 400 to 599 as an error: "HTTP status client error (401 Unauthorized)
    // for url (...)" or "HTTP status server error (...) for url (...)".
    Status error_for_status() const;
    // The body as JSON from `sender` (the service's name); "error decoding response body"
    // when it is not, the refusal naming the sender when it nests too deep (base/json_util.hpp).
    Result<Json> json(std::string_view sender) const;
};

// The reason phrase of a status code, empty when none is registered: the one table of
// phrases, Beast's, which the server's answers use too.
std::string_view http_reason_phrase(int status);

// The address form used in error texts: an empty path becomes "/".
std::string display_url(std::string_view url);

// The address for display: everything before "?" (and "#").
std::string url_without_query(std::string_view url);

// Checks a header the way the client does before sending: a name must be a
// token, a value must not hold control characters (CR, LF, NUL, other C0, DEL;
// a tab is allowed). The value itself is never quoted in the error.
Status check_header(const HttpHeader& h);

// Far beyond anything the services send; an answer is held whole in memory.
inline constexpr std::size_t default_max_response_bytes = std::size_t{4} << 20;

struct HttpClientOptions {
    // Whole-request time-out for every request without one of its own.
    std::optional<std::chrono::milliseconds> timeout;
    // An answer whose head or body is longer fails with "response too large (more than
    // {}) for url ({})", the address shown without its query; a Content-Length above it
    // fails before the body is read. An answer with an error status is no failure of its
    // size: its body is cut at the bound and it fails by its status.
    std::size_t max_response_bytes = default_max_response_bytes;
};

class HttpClient {
public:
    // Default settings: no overall time-out.
    static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request. A transport failure or time-out is an error, a status
    // of any value is a response (see error_for_status). Throws
    // system_error(operation_aborted) when the awaiting task is cancelled.
    boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

    const HttpClientOptions& options() const;

    struct Impl;

private:
    explicit HttpClient(HttpClientOptions options);
    std::shared_ptr<Impl> impl_;
};

// The runtime's one client is shared by reference count; every relay publish
// task holds a reference.
using SharedHttpClient = std::shared_ptr<HttpClient>;

}  // namespace halyard

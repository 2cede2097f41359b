#pragma once
// An in-process HTTP peer for tests: listens on 127.0.0.1 on an ephemeral port,
// runs on a thread of its own, answers with scripted responses per method and
// path (or a default), and records every request exactly as it arrived.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "testkit/test_certificate.hpp"

namespace halyard::testkit {

// How an answer shows where its body ends.
enum class PeerFraming {
    content_length,  // its length in the head
    chunked,         // chunks, without a length
    until_close,     // the end of the connection, without a length
};

struct PeerResponse {
    int status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
    // Wait this long before answering.
    std::chrono::milliseconds delay{0};
    // Do not answer until release_held() (or the peer stops).
    bool hold = false;

    // Hostile answers. Any of these makes the answer end its connection.
    PeerFraming framing = PeerFraming::content_length;
    // Filler bytes ('x') sent after `body` piece by piece, so an answer can be far larger
    // than the peer holds; the maximum never ends.
    std::uint64_t filler_bytes = 0;
    // The Content-Length to announce instead of the true one; after the body the peer
    // waits for the client to hang up.
    std::optional<std::uint64_t> announced_length;

    static PeerResponse json(int status, std::string body) {
        PeerResponse r;
        r.status = status;
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = std::move(body);
        return r;
    }
};

struct PeerRequest {
    std::string method;
    std::string target;  // exactly as sent on the request line
    std::vector<HttpHeader> headers;
    std::string body;

    // The target without its query.
    std::string path() const;
    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// Splits a multipart/form-data body; `content_type` is the request's header
// value carrying the boundary. Fails on a malformed body.
Result<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view content_type);

struct FakePeerOptions {
    // Serve HTTPS with a fresh self-signed certificate for 127.0.0.1; its PEM is
    // in ca_file() for the client to trust.
    bool tls = false;
    // The certificate to serve instead of a fresh one (to share one with another peer).
    std::optional<TestCertificate> certificate;
};

class FakePeer {
public:
    explicit FakePeer(FakePeerOptions options = {});
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}" ("https" with TLS)
    std::string base_url() const;
    // The certificate file to trust (TLS only; removed with the peer).
    std::string ca_file() const;
    // base_url() followed by `path`.
    std::string url(std::string_view path) const;

    // Queues an answer for method and path (the target without its query).
    // Queued answers are used in order; the last one stays for every later request.
    void on(std::string method, std::string path, PeerResponse response);
    // The answer for requests that match no route (default: 404, empty body).
    void set_default(PeerResponse response);

    std::vector<PeerRequest> requests() const;
    std::size_t request_count() const;
    // Blocks until at least `n` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Connections currently open (a TLS connection counts from its handshake).
    std::size_t open_connections() const;
    // Blocks until exactly `n` connections are open; false on time-out.
    bool wait_for_open_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lets every held answer go out.
    void release_held();
    // Closes the listener and every connection; the port is then refused.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace halyard::testkit

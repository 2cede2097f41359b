/*
 * Checks that the HTTP client and the WebSocket client decide alike whether to trust a TLS peer,
 * for each way of naming roots in the environment. One fake service with a throw-away authority
 * serves both, and its certificate is laid out as a file and as a hashed folder. Each case clears
 * the variables, sets at most one, connects with both clients and compares the outcome with one
 * expected value. A log capture spans all cases, so the warnings can be counted at the end.
 */
#include "net/tls_trust.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "async/async_runtime.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "testkit/fake_realtime.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using testkit::FakeRealtimeService;
using testkit::PeerResponse;

// The folder form OpenSSL looks into: the certificate under its subject hash.
fs::path hashed_folder_of(const std::string& pem, const fs::path& folder) {
    // The BIO reads straight from the string's memory, so pem must stay alive until it is freed;
    // the parsed certificate does not depend on it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const unsigned long hash = X509_subject_name_hash(cert);
    X509_free(cert);
    // OpenSSL looks for the subject hash as eight hex digits and a counter: a hash of 0xab12 gives
    // "0000ab12.0".
    testing::write_all(folder / fmt::format("{:08x}.0", hash), pem);
    return folder;
}

// Both clients reach the same fake (WebSocket and HTTPS, one throw-away authority) under
// each way of naming roots, and agree every time.
TEST(TlsTrust, BothClientsFollowTheOneRule) {
    AsyncRuntime rt{2};
    FakeRealtimeService service({.tls = true});
    service.http().on("GET", "/v3/languages", PeerResponse::json(200, "[]"));
    const std::string pem = testing::read_all(service.ca_file());
    const fs::path temp = testing::fresh_temp_dir("halyard-tls-trust");
    const fs::path folder = hashed_folder_of(pem, temp / "certs");
    const fs::path not_a_certificate = temp / "empty.pem";
    testing::write_all(not_a_certificate, "no certificate here\n");
    // Only named, never created.
    const fs::path missing_folder = temp / "no-such-folder";

    testing::SavedEnv env({"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"});
    struct Case {
        const char* name;
        const char* variable;  // nullptr: none set
        std::string value;
        bool trusted;
    };
    const Case cases[] = {
        {"the system store alone", nullptr, "", false},
        {"SSL_CERT_FILE", "SSL_CERT_FILE", service.ca_file(), true},
        {"CURL_CA_BUNDLE", "CURL_CA_BUNDLE", service.ca_file(), true},
        {"SSL_CERT_DIR", "SSL_CERT_DIR", folder.string(), true},
        {"SSL_CERT_DIR among others", "SSL_CERT_DIR", "/nonexistent:" + folder.string(), true},
        {"a file without certificates", "SSL_CERT_FILE", not_a_certificate.string(), false},
        {"a missing folder", "SSL_CERT_DIR", missing_folder.string(), false},
    };
    // Opened before the loop, because each problem is warned about only at its first use.
    testkit::LogCapture log(log_targets::server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before has set, so each case stands on its one variable.
        for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"}) env.unset(v);
        if (c.variable) env.set(c.variable, c.value);

        // A new client for each case, so no connection left from a trusted case can answer in an
        // untrusted one.
        auto http = HttpClient::create();
        auto answer = rt.block_on([](std::shared_ptr<HttpClient> client, std::string url)
                                      -> boost::asio::awaitable<Result<HttpResponse>> {
            co_return co_await client->send(HttpRequest::get(url));
        }(http, service.http().url("/v3/languages")));
        EXPECT_EQ(answer.has_value(), c.trusted) << (answer ? "" : answer.error().full());

        auto socket = rt.block_on(websocket_connect(service.ws_url(), {}));
        EXPECT_EQ(socket.has_value(), c.trusted) << (socket ? "" : socket.error().full());
        // Pins the failure to TLS: a failed lookup, connect or upgrade carries a different
        // message.
        if (!c.trusted && !socket) {
            EXPECT_NE(socket.error().message().find("TLS handshake failed"), std::string::npos);
        }
    }
    // The file that holds nothing is named once, although both clients tried it.
    EXPECT_EQ(log.count("SSL_CERT_FILE names no readable certificate file"), 1u);
    // The path is part of the search because the list case above also names a missing folder,
    // which has a warning of its own; without the path both would be counted.
    EXPECT_EQ(log.count("SSL_CERT_DIR names no readable certificate folder, skipped path=" + missing_folder.string()),
              1u);
    fs::remove_all(temp);
}

}  // namespace
}  // namespace halyard

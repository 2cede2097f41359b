#include "net/http_client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_peer.hpp"

using namespace halyard;
using namespace halyard::testkit;
using namespace std::chrono_literals;

namespace {

boost::asio::awaitable<Result<HttpResponse>> send(std::shared_ptr<HttpClient> client, HttpRequest req) {
    co_return co_await client->send(std::move(req));
}

}  // namespace

class HttpClientTest : public ::testing::Test {
protected:
    AsyncRuntime rt{2};
    FakePeer peer;
    std::shared_ptr<HttpClient> client = HttpClient::create();

    Result<HttpResponse> run(HttpRequest req) { return rt.block_on(send(client, std::move(req))); }
};

TEST_F(HttpClientTest, GetGivesStatusHeadersBodyAndPeerRecordsTheRequest) {
    PeerResponse answer = PeerResponse::json(200, R"({"ok":true})");
    answer.headers.push_back({"X-Trace", "abc"});
    peer.on("GET", "/v2/languages", answer);
    auto r = run(HttpRequest::get(peer.url("/v2/languages?type=source&x=%20y")).header("Authorization", "Bearer t"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(r->header("x-trace"), "abc");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_TRUE(r->error_for_status());
    ASSERT_TRUE(r->json());
    EXPECT_EQ((*r->json())["ok"], true);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v2/languages?type=source&x=%20y");
    EXPECT_EQ(seen[0].path(), "/v2/languages");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
    EXPECT_FALSE(seen[0].header("expect").has_value());
}

TEST_F(HttpClientTest, StatusErrorsNameStatusReasonAndAddress) {
    struct Case {
        int status;
        const char* expected;  // "{url}" stands for the address
    };
    const Case cases[] = {
        {401, "HTTP status client error (401 Unauthorized) for url ({url})"},
        {404, "HTTP status client error (404 Not Found) for url ({url})"},
        {499, "HTTP status client error (499) for url ({url})"},
        {500, "HTTP status server error (500 Internal Server Error) for url ({url})"},
        {503, "HTTP status server error (503 Service Unavailable) for url ({url})"},
        {200, ""},
        {302, ""},
        {399, ""},
        {600, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = fmt::format("/status/{}", c.status);
        peer.on("POST", path, PeerResponse{c.status, {}, "body", 0ms, false});
        auto r = run(HttpRequest::post_json(peer.url(path), "{}"));
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->status, c.status);
        auto st = r->error_for_status();
        std::string expected = c.expected;
        if (expected.empty()) {
            EXPECT_TRUE(st);
        } else {
            const auto at = expected.find("{url}");
            expected.replace(at, 5, peer.url(path));
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), expected);
        }
    }
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
    peer.on("GET", "/old", PeerResponse{307, {{"Location", "/new"}}, "", 0ms, false});
    peer.on("GET", "/new", PeerResponse{200, {}, "moved", 0ms, false});
    auto r = run(HttpRequest::get(peer.url("/old")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header("location"), "/new");
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(HttpClientTest, JsonBodyArrivesAsSentWithItsContentType) {
    peer.on("POST", "/v2/translate", PeerResponse::json(200, "{}"));
    const std::string body = R"({"text":["Grüße"],"target_lang":"DE"})";
    auto r = run(HttpRequest::post_json(peer.url("/v2/translate"), body));
    ASSERT_TRUE(r);
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("content-length"), std::to_string(body.size()));
}

TEST_F(HttpClientTest, MultipartBodyArrivesPartByPart) {
    peer.on("POST", "/inference", PeerResponse::json(200, R"({"text":"hi"})"));
    const std::string wav("RIFF\0\0\r\n--x\xff", 12);
    std::vector<MultipartPart> parts = {
        {"file", "segment.wav", "audio/wav", wav},
        {"response_format", std::nullopt, "", "json"},
        {"temperature", std::nullopt, "", "0.0"},
    };
    auto r = run(HttpRequest::post_multipart(peer.url("/inference"), parts));
    ASSERT_TRUE(r) << r.error().full();
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    auto ct = seen[0].header("content-type");
    ASSERT_TRUE(ct);
    EXPECT_TRUE(ct->starts_with("multipart/form-data; boundary="));
    auto got = parse_multipart(seen[0].body, *ct);
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->size(), 3u);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ((*got)[i].name, parts[i].name);
        EXPECT_EQ((*got)[i].filename, parts[i].filename);
        EXPECT_EQ((*got)[i].data, parts[i].data);
    }
    EXPECT_EQ((*got)[0].content_type, "audio/wav");
}

TEST_F(HttpClientTest, TimeOutIsATransportError) {
    PeerResponse slow;
    slow.hold = true;
    peer.on("POST", "/slow", slow);
    auto req = HttpRequest::post_json(peer.url("/slow"), "{}");
    req.timeout = 100ms;
    auto r = run(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({})", peer.url("/slow")));
    EXPECT_NE(r.error().full().find("imed out"), std::string::npos) << r.error().full();
    peer.release_held();
}

TEST_F(HttpClientTest, ClientWideTimeOutApplies) {
    PeerResponse slow;
    slow.hold = true;
    peer.on("GET", "/slow", slow);
    auto bounded = HttpClient::create({.timeout = 100ms});
    auto r = rt.block_on(send(bounded, HttpRequest::get(peer.url("/slow"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({})", peer.url("/slow")));
    peer.release_held();
}

TEST_F(HttpClientTest, ClosedPortIsATransportErrorNamingTheAddress) {
    const std::string base = peer.base_url();
    peer.stop();
    auto r = run(HttpRequest::get(base));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({}/)", base));
}

TEST_F(HttpClientTest, CancellingTheTaskRemovesTheTransfer) {
    PeerResponse held;
    held.hold = true;
    peer.on("GET", "/hang", held);
    auto task = rt.spawn([](std::shared_ptr<HttpClient> c, std::string url) -> boost::asio::awaitable<Status> {
        auto r = co_await c->send(HttpRequest::get(url));
        if (!r) co_return std::unexpected(r.error());
        co_return Status{};
    }(client, peer.url("/hang")));
    ASSERT_TRUE(peer.wait_for_requests(1));
    EXPECT_EQ(peer.open_connections(), 1u);
    task.abort();
    EXPECT_TRUE(rt.block_on(task.join()).is_aborted());
    // The transfer is gone: its connection is closed, not left hanging.
    EXPECT_TRUE(peer.wait_for_open_connections(0));
    // The client is still usable afterwards.
    peer.on("GET", "/after", PeerResponse{200, {}, "fine", 0ms, false});
    auto r = run(HttpRequest::get(peer.url("/after")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fine");
    peer.release_held();
}

TEST_F(HttpClientTest, HeaderValuesWithControlCharactersAreRefusedBeforeSending) {
    const std::string bad[] = {"key\r\nX-Injected: 1", "key\n", std::string("key\0x", 5), "key\x01", "key\x7f"};
    for (const auto& value : bad) {
        auto r = run(HttpRequest::post_json(peer.url("/x"), "{}").header("Authorization", value));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("Authorization"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find("key"), std::string::npos) << "the value must not be shown";
    }
    EXPECT_FALSE(run(HttpRequest::get(peer.url("/x")).header("Bad Name", "v")));
    EXPECT_EQ(peer.request_count(), 0u);
    // A tab inside a value is allowed.
    EXPECT_TRUE(run(HttpRequest::get(peer.url("/x")).header("X-Tab", "a\tb")));
}

TEST_F(HttpClientTest, AddressThatIsNotAUrlIsABuilderError) {
    for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "http://"}) {
        SCOPED_TRACE(url);
        auto r = run(HttpRequest::get(url));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "builder error");
    }
}

TEST_F(HttpClientTest, BodyThatIsNotJsonFailsToDecode) {
    peer.on("GET", "/html", PeerResponse{200, {}, "<html>", 0ms, false});
    auto r = run(HttpRequest::get(peer.url("/html")));
    ASSERT_TRUE(r);
    auto j = r->json();
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "error decoding response body");
}

TEST_F(HttpClientTest, ManyRequestsRunAtOnce) {
    PeerResponse slow{200, {}, "ok", 20ms, false};
    peer.set_default(slow);
    auto body = [](std::shared_ptr<HttpClient> c, std::string url) -> boost::asio::awaitable<Status> {
        auto r = co_await c->send(HttpRequest::get(url));
        if (!r) co_return std::unexpected(r.error());
        if (r->body != "ok") co_return fail("wrong body");
        co_return Status{};
    };
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 20; ++i) tasks.push_back(rt.spawn(body(client, peer.url(fmt::format("/r/{}", i)))));
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).is_ok());
    EXPECT_EQ(peer.request_count(), 20u);
}

TEST(HttpClientTls, PeerIsVerifiedAndAnExtraCaCanBeTrusted) {
    AsyncRuntime rt{2};
    FakePeer peer({.tls = true});
    peer.on("GET", "/secure", PeerResponse{200, {}, "hello", 0ms, false});

    auto strict = HttpClient::create();
    auto refused = rt.block_on(send(strict, HttpRequest::get(peer.url("/secure"))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("error sending request for url ({})", peer.url("/secure")));
    EXPECT_EQ(peer.request_count(), 0u);

    auto trusting = HttpClient::create({.extra_ca_file = peer.ca_file()});
    auto ok = rt.block_on(send(trusting, HttpRequest::get(peer.url("/secure"))));
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->body, "hello");
    // The certificate names 127.0.0.1, not this name: host verification is on.
    auto wrong_name = rt.block_on(
        send(trusting, HttpRequest::get(fmt::format("https://127.0.0.2:{}/secure", peer.port()))));
    EXPECT_FALSE(wrong_name);
}

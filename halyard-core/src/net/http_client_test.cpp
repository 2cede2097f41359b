/*
 * Drives HttpClient against a FakePeer and checks both ends: what the caller gets back and what
 * reached the peer. A test first registers an answer with peer.on, then sends a request through a
 * runtime that blocks the test thread, then reads the result and the peer's records. Two layers of
 * failure are kept apart throughout: send itself fails for a refused request, a lost or late
 * transfer or an oversized answer, while an error status or a body that is not JSON arrives as a
 * good response and fails only when error_for_status or json is asked. The last two tests build
 * their own runtime, peer and client because they control lifetimes or the environment.
 */
#include "net/http_client.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/test_util.hpp"

using namespace halyard;
using namespace halyard::testkit;
using namespace std::chrono_literals;

namespace {

// Client and request are taken by value, so the coroutine frame owns both. With reference
// parameters the frame could outlive the caller's temporaries, since the body may run only after
// the call expression has ended.
boost::asio::awaitable<Result<HttpResponse>> send(std::shared_ptr<HttpClient> client, HttpRequest req) {
    co_return co_await client->send(std::move(req));
}

}  // namespace

class HttpClientTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the fixture's reference to the client goes first,
    // then the peer, and the runtime last.
    AsyncRuntime rt{2};
    FakePeer peer;
    std::shared_ptr<HttpClient> client = HttpClient::create();

    // Hands the coroutine a copy of the shared pointer, so the fixture keeps its own reference and
    // one test can call this many times on the same client.
    Result<HttpResponse> run(HttpRequest req) { return rt.block_on(send(client, std::move(req))); }
};

TEST_F(HttpClientTest, GetGivesStatusHeadersBodyAndPeerRecordsTheRequest) {
    PeerResponse answer = PeerResponse::json(200, R"({"ok":true})");
    answer.headers.push_back({"X-Trace", "abc"});
    // The answer is registered by path alone, while the request below carries a query; the peer
    // still matches it and records the full target.
    peer.on("GET", "/v2/languages", answer);
    auto r = run(HttpRequest::get(peer.url("/v2/languages?type=source&x=%20y")).header("Authorization", "Bearer t"));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(r->body, R"({"ok":true})");
    // Asked for in lower case although the peer sent "X-Trace": header lookup ignores case, as
    // HTTP field names do.
    EXPECT_EQ(r->header("x-trace"), "abc");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_TRUE(r->error_for_status());
    // Stops the test before the next line dereferences a failed parse.
    ASSERT_TRUE(r->json("the peer"));
    EXPECT_EQ((*r->json("the peer"))["ok"], true);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // The query must go out byte for byte: "%20y" is neither decoded to a space nor escaped again
    // to "%2520y".
    EXPECT_EQ(seen[0].target, "/v2/languages?type=source&x=%20y");
    EXPECT_EQ(seen[0].path(), "/v2/languages");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
    // An Expect header would ask the server for an interim go-ahead before the body, which costs a
    // round trip.
    EXPECT_FALSE(seen[0].header("expect").has_value());
}

// The cases sit on the edges of the ranges: 399 and 600 are no errors, 499 is still a client error
// and 500 already a server error. 499 has no standard reason phrase, so its message holds the
// number alone.
TEST_F(HttpClientTest, StatusErrorsNameStatusReasonAndAddress) {
    struct Case {
        int status;
        const char* expected;  // "{url}" stands for the address
    };
    // An empty expected text means that error_for_status must succeed for that status.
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
        // Even for a 500 the send succeeds; only error_for_status, called below, turns the status
        // into an error.
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->status, c.status);
        auto st = r->error_for_status();
        std::string expected = c.expected;
        if (expected.empty()) {
            EXPECT_TRUE(st);
        } else {
            // The 5 below is the length of "{url}". An expected text without the placeholder would
            // give npos here, and replace would then throw out_of_range.
            const auto at = expected.find("{url}");
            expected.replace(at, 5, peer.url(path));
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), expected);
        }
    }
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
    peer.on("GET", "/old", PeerResponse{307, {{"Location", "/new"}}, "", 0ms, false});
    // Registered only so that a client that did follow would show itself, with status 200 and a
    // second request at the peer.
    peer.on("GET", "/new", PeerResponse{200, {}, "moved", 0ms, false});
    auto r = run(HttpRequest::get(peer.url("/old")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header("location"), "/new");
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(HttpClientTest, JsonBodyArrivesAsSentWithItsContentType) {
    peer.on("POST", "/v2/translate", PeerResponse::json(200, "{}"));
    // The umlaut and the sharp s take two bytes each in UTF-8, so this body has 37 characters but
    // 39 bytes; the Content-Length checked below must be the byte count.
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
    // The explicit length keeps all 12 bytes; without it the string would end at the first NUL,
    // after "RIFF". The bytes are chosen to upset a text-minded encoder: NULs, a line break
    // followed by "--" as before a multipart boundary, and 0xff, which is never valid UTF-8.
    const std::string wav("RIFF\0\0\r\n--x\xff", 12);
    // Plain form fields have no file name and an empty content type; only the first part is a
    // file.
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
    // Parsed with the boundary from the received header, so a header and body that disagree about
    // it fail here.
    auto got = parse_multipart(seen[0].body, *ct);
    ASSERT_TRUE(got) << got.error().full();
    ASSERT_EQ(got->size(), 3u);
    // Compared by index, so the order of the parts is checked as well as their content.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ((*got)[i].name, parts[i].name);
        EXPECT_EQ((*got)[i].filename, parts[i].filename);
        EXPECT_EQ((*got)[i].data, parts[i].data);
    }
    // Only the file part gave a content type, so only its type is compared.
    EXPECT_EQ((*got)[0].content_type, "audio/wav");
}

TEST_F(HttpClientTest, TimeOutIsATransportError) {
    PeerResponse slow;
    // The answer is held back until release_held, so the time-out is the only thing that can end
    // this request.
    slow.hold = true;
    peer.on("POST", "/slow", slow);
    auto req = HttpRequest::post_json(peer.url("/slow"), "{}");
    req.timeout = 100ms;
    auto r = run(req);
    ASSERT_FALSE(r);
    // The outer message is the same as for other transport failures; the cause is found only in
    // full(), checked next.
    EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({})", peer.url("/slow")));
    // The first letter is left out so that both "Timed out" and "timed out" match.
    EXPECT_NE(r.error().full().find("imed out"), std::string::npos) << r.error().full();
    peer.release_held();
}

TEST_F(HttpClientTest, ClientWideTimeOutApplies) {
    PeerResponse slow;
    slow.hold = true;
    peer.on("GET", "/slow", slow);
    // The limit belongs to this client and the request sets none of its own. It is sent directly
    // because run() would use the fixture's client.
    auto bounded = HttpClient::create({.timeout = 100ms});
    auto r = rt.block_on(send(bounded, HttpRequest::get(peer.url("/slow"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({})", peer.url("/slow")));
    peer.release_held();
}

TEST_F(HttpClientTest, ClosedPortIsATransportErrorNamingTheAddress) {
    // Read while the peer still listens; stopping it then leaves an address whose port was just in
    // use and now refuses.
    const std::string base = peer.base_url();
    peer.stop();
    auto r = run(HttpRequest::get(base));
    ASSERT_FALSE(r);
    // The base address has no path, and the error shows it with the root path added, hence the "/"
    // in the expected text.
    EXPECT_EQ(r.error().message(), fmt::format("error sending request for url ({}/)", base));
}

TEST_F(HttpClientTest, CancellingTheTaskRemovesTheTransfer) {
    PeerResponse held;
    held.hold = true;
    peer.on("GET", "/hang", held);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the closure, a temporary that is gone once this
    // statement ends, while the task runs on.
    auto task = rt.spawn([](std::shared_ptr<HttpClient> c, std::string url) -> boost::asio::awaitable<Status> {
        auto r = co_await c->send(HttpRequest::get(url));
        if (!r) co_return std::unexpected(r.error());
        co_return Status{};
    }(client, peer.url("/hang")));
    // Waits until the request has reached the peer, so that abort hits a transfer under way and
    // not a task that has not started.
    ASSERT_TRUE(peer.wait_for_requests(1));
    EXPECT_EQ(peer.open_connections(), 1u);
    task.abort();
    // Joining reports the abort as such, distinct from a task that ended with an error.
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
    // Covers CR with LF, a lone LF, a NUL, the control byte 0x01 and DEL (0x7f). The NUL case
    // needs its length of 5, or the string would be just "key" and valid. A line break would end
    // the header line early and start another.
    const std::string bad[] = {"key\r\nX-Injected: 1", "key\n", std::string("key\0x", 5), "key\x01", "key\x7f"};
    for (const auto& value : bad) {
        auto r = run(HttpRequest::post_json(peer.url("/x"), "{}").header("Authorization", value));
        ASSERT_FALSE(r);
        // The error names the header so the caller can find it, but never repeats the value, which
        // may be a credential; every bad value holds "key", so its absence proves that.
        EXPECT_NE(r.error().message().find("Authorization"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find("key"), std::string::npos) << "the value must not be shown";
    }
    // A header name is checked too: a space is not allowed in one.
    EXPECT_FALSE(run(HttpRequest::get(peer.url("/x")).header("Bad Name", "v")));
    // Nothing reached the peer, so each refusal came before sending. This has to stand before the
    // tab request, which does arrive.
    EXPECT_EQ(peer.request_count(), 0u);
    // A tab inside a value is allowed.
    EXPECT_TRUE(run(HttpRequest::get(peer.url("/x")).header("X-Tab", "a\tb")));
}

TEST_F(HttpClientTest, AddressThatIsNotAUrlIsABuilderError) {
    // In order: empty, no scheme, a scheme other than HTTP, and a scheme without a host. All four
    // give the same short message.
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
    // The send succeeds: the body is not looked at until json() is called.
    ASSERT_TRUE(r);
    auto j = r->json("the peer");
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), "error decoding response body");
}

TEST_F(HttpClientTest, ManyRequestsRunAtOnce) {
    PeerResponse slow{200, {}, "ok", 20ms, false};
    // Answers every path that has no answer of its own, so the 20 addresses below need no
    // registration.
    peer.set_default(slow);
    // Captures nothing, so each task owns its client reference and address in its own frame.
    auto body = [](std::shared_ptr<HttpClient> c, std::string url) -> boost::asio::awaitable<Status> {
        auto r = co_await c->send(HttpRequest::get(url));
        if (!r) co_return std::unexpected(r.error());
        if (r->body != "ok") co_return fail("wrong body");
        co_return Status{};
    };
    std::vector<TaskHandle> tasks;
    // All 20 are spawned before the first is joined, so their transfers overlap while the peer
    // delays each answer by 20 ms.
    for (int i = 0; i < 20; ++i) tasks.push_back(rt.spawn(body(client, peer.url(fmt::format("/r/{}", i)))));
    // A wrong body is returned as a failed Status, so it shows here as a join that is not ok.
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).is_ok());
    EXPECT_EQ(peer.request_count(), 20u);
}

// Answers over the bound, however they show their length, fail with one clear error that
// names the address without its query (which may carry a key).
TEST_F(HttpClientTest, AnswersOverTheSizeBoundFailNamingTheAddressWithoutItsQuery) {
    // One byte more than the bound. Together with the "{" that filler() puts in front, those
    // bodies end two bytes above it.
    constexpr std::uint64_t over = default_max_response_bytes + 1;
    // Builds an answer whose body is "{" followed by the given number of generated bytes, framed
    // as asked.
    const auto filler = [](PeerFraming framing, std::uint64_t bytes) {
        PeerResponse r{200, {}, "{", 0ms, false};
        r.framing = framing;
        r.filler_bytes = bytes;
        return r;
    };
    PeerResponse announced{200, {}, "{}", 0ms, false};
    announced.announced_length = std::uint64_t{1} << 30;  // then nothing: only the head can tell
    PeerResponse overflowing{200, {}, "{}", 0ms, false};
    // The largest unsigned 64-bit value does not fit a signed 64-bit length, so a client that
    // stores lengths signed must still see it as too large and not as negative.
    overflowing.announced_length = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        PeerResponse answer;
    };
    const Case cases[] = {
        {"with Content-Length", filler(PeerFraming::content_length, over)},
        {"chunked", filler(PeerFraming::chunked, over)},
        {"until the connection ends", filler(PeerFraming::until_close, over)},
        {"endless", filler(PeerFraming::until_close, std::numeric_limits<std::uint64_t>::max())},
        {"announced longer than it is", announced},
        {"announced beyond any integer", overflowing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.on("POST", "/big", c.answer);
        auto req = HttpRequest::post_json(peer.url("/big?auth_key=secret"), "{}");
        req.timeout = 60s;  // a client that waits for the body would only end here
        auto r = run(std::move(req));
        ASSERT_FALSE(r);
        // The request went to "/big" with a query; the expected address has none.
        EXPECT_EQ(r.error().message(), fmt::format("response too large (more than 4 MiB) for url ({})", peer.url("/big")));
        // The whole chain of causes is searched, not just the outer message, because each link
        // could quote the address.
        EXPECT_EQ(r.error().full().find("secret"), std::string::npos);
        EXPECT_TRUE(peer.wait_for_open_connections(0)) << "the transfer is given up, not left open";
    }
    // The client goes on working.
    peer.on("GET", "/after", PeerResponse{200, {}, "fine", 0ms, false});
    auto after = run(HttpRequest::get(peer.url("/after")));
    ASSERT_TRUE(after) << after.error().full();
    EXPECT_EQ(after->body, "fine");
}

// An answer with an error status is told by its status however long its body: the client
// keeps the first part of the body, stops reading the rest and ends the transfer.
TEST_F(HttpClientTest, ErrorAnswersOverTheSizeBoundKeepTheirStatusAndTheStartOfTheirBody) {
    const std::string start = "model failed: out of memory ";
    // Like the filler above, but with an error status and a readable start, so the test can tell
    // which part of the body was kept.
    const auto long_error = [&](int status, PeerFraming framing, std::uint64_t filler) {
        PeerResponse r{status, {}, start, 0ms, false};
        r.framing = framing;
        r.filler_bytes = filler;
        return r;
    };
    // Nearly twice the default bound of 4 MiB (4,194,304 bytes), so the body has to be cut.
    constexpr std::uint64_t eight_mb = 8'000'000;
    struct Case {
        const char* name;
        PeerResponse answer;
        const char* status_error;
    };
    const Case cases[] = {
        {"500 with Content-Length", long_error(500, PeerFraming::content_length, eight_mb),
         "HTTP status server error (500 Internal Server Error)"},
        {"503 chunked", long_error(503, PeerFraming::chunked, eight_mb),
         "HTTP status server error (503 Service Unavailable)"},
        {"404 until the connection ends", long_error(404, PeerFraming::until_close, eight_mb),
         "HTTP status client error (404 Not Found)"},
        {"429 endless", long_error(429, PeerFraming::until_close, std::numeric_limits<std::uint64_t>::max()),
         "HTTP status client error (429 Too Many Requests)"},
    };
    // All four answers are queued on one route before the first request, so the loop below must
    // send in the same order for each status to meet its case.
    for (const auto& c : cases) peer.on("POST", "/fail", c.answer);  // answered in this order
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = HttpRequest::post_json(peer.url("/fail"), "{}");
        req.timeout = 60s;  // a client that reads the whole body of the endless one would end here
        auto r = run(std::move(req));
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->status, c.answer.status);
        // The body is cut at exactly the bound: the 28 bytes of the start, then filler for the
        // rest.
        EXPECT_EQ(r->body.size(), default_max_response_bytes);
        // The filler is made of "x", so this shows that the kept part runs on from the start
        // without a gap.
        EXPECT_TRUE(r->body.starts_with(start + "xxx"));
        EXPECT_EQ(r->error_for_status().error().message(), fmt::format("{} for url ({})", c.status_error, peer.url("/fail")));
        EXPECT_TRUE(peer.wait_for_open_connections(0)) << "the rest of the body is not read";
    }
    // The client goes on working.
    peer.on("GET", "/after", PeerResponse{200, {}, "fine", 0ms, false});
    auto after = run(HttpRequest::get(peer.url("/after")));
    ASSERT_TRUE(after) << after.error().full();
    EXPECT_EQ(after->body, "fine");
}

TEST_F(HttpClientTest, AnswerThatFillsTheBoundExactlyIsKept) {
    // A bound of 65,536 bytes keeps the exact-size answers small and shows that the limit comes
    // from the options; the error text follows it, with 64 KiB in place of 4 MiB.
    auto small = HttpClient::create({.max_response_bytes = 64 * 1024});
    // An ASSERT inside this lambda leaves the lambda only, so after a failure here the test still
    // goes on with the remaining framings.
    const auto expect_too_large = [&](const std::string& path) {
        auto refused = rt.block_on(send(small, HttpRequest::get(peer.url(path))));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  fmt::format("response too large (more than 64 KiB) for url ({})", peer.url(path)));
    };
    // The bound must not shift with the way the length is told: known in advance, chunk by chunk,
    // or only when the connection ends.
    for (const auto framing : {PeerFraming::content_length, PeerFraming::chunked, PeerFraming::until_close}) {
        SCOPED_TRACE(static_cast<int>(framing));
        PeerResponse exact{200, {}, "", 0ms, false};
        exact.framing = framing;
        // The body text is empty, so the filler alone makes up the 65,536 bytes.
        exact.filler_bytes = 64 * 1024;
        peer.on("GET", "/exact", exact);
        auto ok = rt.block_on(send(small, HttpRequest::get(peer.url("/exact"))));
        ASSERT_TRUE(ok) << ok.error().full();
        EXPECT_EQ(ok->body.size(), 64u * 1024u);

        PeerResponse one_more = exact;
        // 65,537 bytes: the smallest body that must be refused.
        one_more.filler_bytes += 1;
        peer.on("GET", "/one-more", one_more);
        expect_too_large("/one-more");
    }
    // The head is bounded the same way.
    PeerResponse long_head{200, {}, "{}", 0ms, false};
    // Three values of 30,000 bytes make over 90,000 in all, while two would still fit in 65,536;
    // so the head is counted as a whole and not line by line. The body is only two bytes and plays
    // no part.
    for (int i = 0; i < 3; ++i) long_head.headers.push_back({fmt::format("X-Pad-{}", i), std::string(30000, 'h')});
    peer.on("GET", "/long-head", long_head);
    expect_too_large("/long-head");

    // A HEAD answer's Content-Length names the body a GET would get, not one that comes.
    PeerResponse head_answer{200, {}, "", 0ms, false};
    // Above the bound of 65,536, so the same announcement on a GET would be refused.
    head_answer.announced_length = 100000;
    peer.on("HEAD", "/head", head_answer);
    HttpRequest head = HttpRequest::get(peer.url("/head"));
    head.method = "HEAD";
    auto headed = rt.block_on(send(small, std::move(head)));
    ASSERT_TRUE(headed) << headed.error().full();
    EXPECT_EQ(headed->status, 200);
}

// A request still waiting when the runtime of its task goes (a server torn down, a program
// ending) ends with that runtime: its connection is closed at once, the client is let go when
// only the task held it, and an answer or a failure that comes later reaches nothing.
TEST(HttpClientLifetime, ARequestStillWaitingWhenItsRuntimeGoesEndsWithIt) {
    enum class Holder { the_task_alone, the_caller_too };
    for (const Holder holder : {Holder::the_task_alone, Holder::the_caller_too}) {
        SCOPED_TRACE(holder == Holder::the_task_alone ? "held by the task alone" : "held by the caller too");
        FakePeer peer;
        PeerResponse held;
        held.hold = true;
        peer.on("POST", "/hang", held);
        auto client = HttpClient::create();
        // Watches the client without keeping it alive.
        const std::weak_ptr<HttpClient> watch = client;
        // Held by pointer so that the test can destroy the runtime while the request still waits.
        auto rt = std::make_unique<AsyncRuntime>(2);
        // In the first case the pointer is moved into the task and the local client becomes null;
        // in the second it is copied. The closure captures nothing, so the frame owns what it
        // uses.
        rt->spawn([](std::shared_ptr<HttpClient> c, std::string url) -> boost::asio::awaitable<void> {
            auto r = co_await c->send(HttpRequest::post_json(url, "{}"));
            (void)r;
        }(holder == Holder::the_task_alone ? std::move(client) : client, peer.url("/hang")));
        ASSERT_TRUE(peer.wait_for_requests(1));
        rt.reset();
        // Checked before the held answer is released, so the close can only come from the
        // runtime's end and not from a finished transfer.
        EXPECT_TRUE(peer.wait_for_open_connections(0)) << "the request is still waiting";
        // Lets the late answer go when no task is left to take it; nothing may break.
        peer.release_held();
        // The local client is null in this case, so the loop has to move on before the code below
        // uses it.
        if (holder == Holder::the_task_alone) {
            EXPECT_TRUE(watch.expired()) << "the waiting request keeps its client";
            continue;
        }
        // The client serves on, for another runtime.
        AsyncRuntime other{2};
        peer.on("GET", "/after", PeerResponse{200, {}, "fine", 0ms, false});
        auto after = other.block_on(send(client, HttpRequest::get(peer.url("/after"))));
        ASSERT_TRUE(after) << after.error().full();
        EXPECT_EQ(after->body, "fine");
    }
}

// The throw-away authority of the fake is given the way a venue gives its proxy's root.
TEST(HttpClientTls, PeerIsVerifiedAgainstTheRootsTheEnvironmentNames) {
    AsyncRuntime rt{2};
    FakePeer peer({.tls = true});
    peer.on("GET", "/secure", PeerResponse{200, {}, "hello", 0ms, false});
    halyard::testing::SavedEnv env({"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"});
    // All three are cleared, so a setting of the machine that runs the test cannot decide the
    // result.
    env.unset("SSL_CERT_FILE");
    env.unset("SSL_CERT_DIR");
    env.unset("CURL_CA_BUNDLE");
    auto client = HttpClient::create();

    auto refused = rt.block_on(send(client, HttpRequest::get(peer.url("/secure"))));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("error sending request for url ({})", peer.url("/secure")));
    // The handshake failed before any HTTP was sent, so the peer counts no request.
    EXPECT_EQ(peer.request_count(), 0u);

    env.set("SSL_CERT_FILE", peer.ca_file());
    auto ok = rt.block_on(send(client, HttpRequest::get(peer.url("/secure"))));
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->body, "hello");
    // The certificate names 127.0.0.1, not this name: host verification is on.
    auto wrong_name = rt.block_on(
        send(client, HttpRequest::get(fmt::format("https://127.0.0.2:{}/secure", peer.port()))));
    // The root is trusted by now, so the name is what is left to refuse.
    EXPECT_FALSE(wrong_name);
}

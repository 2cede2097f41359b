/*
 * Checks the pure functions that judge a request head, and two of the listener's own decisions,
 * without opening a socket. The first three tests walk tables of input and expected result, the
 * rest use short lists of inputs or single calls. The loops put the current input into the failure
 * trace, since a failed expectation inside a loop would otherwise not tell which row it came from.
 * No state passes between the tests, so a new rule is covered by adding a row.
 */
#include "http/request_rules.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "http/server.hpp"

namespace halyard {
namespace {

TEST(RequestTarget, OriginAbsoluteAndRefusedForms) {
    const struct {
        std::string_view target;
        bool ok;
        std::string path;
        std::string query;
        std::optional<std::string> authority;
    } cases[] = {
        {"/api/status", true, "/api/status", "", std::nullopt},
        {"/ws/captions?view=overlay&lang=de", true, "/ws/captions", "view=overlay&lang=de", std::nullopt},
        {"http://127.0.0.1:8876/api/status", true, "/api/status", "", "127.0.0.1:8876"},
        {"HTTP://localhost:8876/x?y=1", true, "/x", "y=1", "localhost:8876"},
        {"http://127.0.0.1:8876", true, "/", "", "127.0.0.1:8876"},
        {"http://127.0.0.1:8876?a=b", true, "/", "a=b", "127.0.0.1:8876"},
        {"http://[::1]:8876/operator", true, "/operator", "", "[::1]:8876"},
        {"*", true, "*", "", std::nullopt},
        {"api/status", false, "", "", std::nullopt},
        {"https://127.0.0.1:8876/api/status", false, "", "", std::nullopt},
        {"http:///api/status", false, "", "", std::nullopt},
        {"127.0.0.1:8876", false, "", "", std::nullopt},
        {"", false, "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto t = parse_request_target(c.target);
        // This must stop the test on a mismatch, because the lines below dereference the optional.
        // A row that is rightly refused has no parts to compare.
        ASSERT_EQ(t.has_value(), c.ok);
        if (!t) continue;
        EXPECT_EQ(t->path, c.path);
        EXPECT_EQ(t->query, c.query);
        EXPECT_EQ(t->authority, c.authority);
    }
}

// Several header fields count as one list in their order, so {"gzip", "chunked"} and {"gzip,
// chunked"} must agree. No field at all is absent, while a field with an empty value or just a
// comma is invalid: a header that is there must name a coding.
TEST(TransferFraming, ChunkedOnlyAsTheLastCodingOnce) {
    using F = TransferFraming;
    const struct {
        std::vector<std::string_view> values;
        F framing;
    } cases[] = {
        {{}, F::absent},
        {{"chunked"}, F::chunked},
        {{"Chunked"}, F::chunked},
        {{"gzip, chunked"}, F::chunked},
        {{"gzip", "chunked"}, F::chunked},
        {{"gzip"}, F::invalid},
        {{"chunked, gzip"}, F::invalid},
        {{"chunked", "gzip"}, F::invalid},
        {{"chunked, chunked"}, F::invalid},
        {{"chunked", "chunked"}, F::invalid},
        {{""}, F::invalid},
        {{" , "}, F::invalid},
        {{"identity"}, F::invalid},
        {{"xchunked"}, F::invalid},
    };
    for (const auto& c : cases) {
        std::string trace;
        // The brackets keep the field borders visible: two fields trace as [gzip][chunked], one
        // field with a list as [gzip, chunked].
        for (auto v : c.values) trace += "[" + std::string(v) + "]";
        SCOPED_TRACE(trace);
        EXPECT_EQ(transfer_framing(c.values), c.framing);
    }
}

TEST(OriginCheck, OnlyThisServersOwnOrigins) {
    const struct {
        std::string_view origin;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:8876", true},
        {"http://localhost:8876", true},
        {"http://LOCALHOST:8876", true},
        {"http://[::1]:8876", true},
        {"http://127.0.0.1:8877", false},
        {"http://127.0.0.1", false},
        {"https://127.0.0.1:8876", false},
        {"http://evil.example", false},
        {"http://evil.example:8876", false},
        {"http://127.0.0.1.evil.example:8876", false},
        {"http://user@127.0.0.1:8876", false},
        {"http://127.0.0.1:8876/", false},
        {"null", false},
        {"file://", false},
        {"file:///home/op/captions.html", false},
        {"", false},
        {"http://", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(origin_is_this_server(c.origin, 8876, "127.0.0.1"), c.own);
    }
    // A browser leaves out the default port.
    EXPECT_TRUE(origin_is_this_server("http://127.0.0.1", 80, "127.0.0.1"));
}

// Sixteen bytes take 24 characters with the padding. Spaces around the key are tolerated; wrong
// padding, a character outside the alphabet, a longer value and two keys run together are not.
TEST(WebSocketKey, Base64OfSixteenBytes) {
    EXPECT_TRUE(websocket_key_is_valid("dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_TRUE(websocket_key_is_valid(" dGhlIHNhbXBsZSBub25jZQ== "));
    for (const char* bad : {"", "abc", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===",
                            "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZSBsb25nZXI=",
                            "dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(websocket_key_is_valid(bad));
    }
}

TEST(AcceptErrors, OnlyALostListenerIsFatal) {
    for (const int err : {ENFILE, EMFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EAGAIN, EPERM, ENETDOWN, EPROTO,
                          ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, ETIMEDOUT}) {
        SCOPED_TRACE(err);
        EXPECT_EQ(classify_accept_error(err), AcceptFailure::transient);
    }
    for (const int err : {EBADF, EINVAL, ENOTSOCK, EFAULT, ECANCELED}) {
        SCOPED_TRACE(err);
        EXPECT_EQ(classify_accept_error(err), AcceptFailure::fatal);
    }
}

// Half of 1024 is 512, and 512 less its quarter is 384. The last two rows meet the bounds: half of
// 1048576 is cut to 8192, half of 10 is raised to 16.
TEST(ConnectionCaps, FollowTheDescriptorLimit) {
    EXPECT_EQ(connection_limits(1024).connections, 512u);
    EXPECT_EQ(connection_limits(1024).websockets, 384u);
    EXPECT_EQ(connection_limits(256).connections, 128u);
    EXPECT_EQ(connection_limits(256).websockets, 96u);
    EXPECT_EQ(connection_limits(1u << 20).connections, 8192u);
    EXPECT_EQ(connection_limits(10).connections, 16u);
}

}  // namespace
}  // namespace halyard

#pragma once
// A connection whose upgrade request to a WebSocket route the HTTP layer has accepted,
// handed with everything read so far to the server's socket handler, which owns it from
// then on. Only the connection and the server's wiring include this header.

#include <functional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/open_connection.hpp"

namespace halyard {

struct SocketUpgrade {
    boost::beast::tcp_stream stream;
    boost::beast::http::request<boost::beast::http::string_body> request;
    // What the connection read behind the request's head: the page's first frames.
    std::string early_bytes;
    // The raw query string of the request.
    std::string query;
    // To be called once the handshake has succeeded.
    std::function<void()> on_open;
    // Where the handler holds the connection with its close, for the server's end; the
    // connection has let go of it.
    std::shared_ptr<OpenConnection> open;
};

}  // namespace halyard

#pragma once
// The caption WebSocket: takes over a connection whose upgrade request the HTTP layer has
// accepted as such, completes the handshake and then sends the caption feed's snapshots
// (the current one at once, then every published one) until the page leaves, a send
// fails or the feed ends. Runs on the connection's strand; only the server's wiring
// includes this header.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace halyard {

class CaptionFeed;

// A caption socket whose page answers no ping for `idle_timeout_ms` is dropped (the ping
// goes out after half of it), and so is one that takes longer than `write_timeout_ms` to
// take in one frame.
struct CaptionSocketTimeouts {
    std::chrono::milliseconds idle_timeout_ms{120'000};
    std::chrono::milliseconds write_timeout_ms{30'000};
};

// `early_bytes` are what the connection read behind the upgrade request's head: the
// page's first frames, handed to the socket before it reads more. `query` is the raw
// query string of the upgrade request (`view`, `lang`). `on_open` is
// called once the handshake has succeeded; a failed handshake ends the connection
// without it. Without a feed the socket closes right after the handshake. A page that
// answers no ping within the idle time-out, or takes in no frame within the write
// time-out, loses the connection.
boost::asio::awaitable<void> run_caption_socket(boost::beast::tcp_stream stream,
                                                boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                                std::string early_bytes, std::string query, std::shared_ptr<CaptionFeed> feed,
                                                std::function<void()> on_open, CaptionSocketTimeouts timeouts);

}  // namespace halyard

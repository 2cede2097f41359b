#pragma once
// The caption WebSocket: takes over a connection whose upgrade request the HTTP layer has
// accepted as such, completes the handshake and then serves the view the page asked for
// until the page leaves, a send fails or the feed ends:
//
// - the snapshot view (`view` absent or anything but "overlay"): the feed's current
//   snapshot at once, then every published one (socket/snapshot_view.hpp);
// - the overlay view (`view` exactly "overlay", with an optional `lang`): paced frames of
//   one language paged from the session runtime (socket/overlay_loop.hpp).
//
// The pieces: the entry here reads the query and picks the view; CaptionConnection is the
// WebSocket over the connection (HandoverStream beneath it), FrameWriter writes every data
// frame by hand, and CaptionFanout hands each published snapshot to the snapshot views.
//
// Threading: runs on the connection's strand; only the server's wiring includes this
// header.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "socket/caption_fanout.hpp"

namespace halyard {

class CaptionFeed;
class SessionRuntime;
struct OpenConnection;

// A caption socket whose page answers no ping for `idle_timeout_ms` is dropped (the ping
// goes out after half of it), and so is one that takes longer than `write_timeout_ms` to
// take in one frame.
struct CaptionSocketTimeouts {
    std::chrono::milliseconds idle_timeout_ms{120'000};
    std::chrono::milliseconds write_timeout_ms{30'000};
};

// Where the views take their captions from; made once by the server's wiring and shared
// by every caption socket it serves.
struct CaptionSources {
    CaptionSources(std::shared_ptr<CaptionFeed> feed_in, std::shared_ptr<SessionRuntime> session_in)
        : feed(feed_in), fanout(std::move(feed_in)), session(std::move(session_in)) {}

    // The snapshot view's: the feed's snapshots, through one fan-out while a snapshot
    // socket lasts.
    const std::shared_ptr<CaptionFeed> feed;
    CaptionFanout::Slot fanout;
    // The overlay view's: the runtime whose published snapshots it pages and condenses.
    // Without one the overlay view gets the feed's plain snapshots.
    const std::shared_ptr<SessionRuntime> session;
};

// `early_bytes` are what the connection read behind the upgrade request's head: the
// page's first frames, handed to the socket before it reads more. `query` is the raw
// query string of the upgrade request (`view`, `lang`). `on_open` is called once the
// handshake has succeeded; a failed handshake ends the connection without it. Without a
// feed the socket closes right after the handshake. A page that
// answers no ping within the idle time-out, or takes in no frame within the write
// time-out, loses the connection. `open`, when given, is where the socket puts its close
// for the server's end, which ends the view as the page's leaving does; an end that came
// during the handshake closes the socket as soon as it is open.
boost::asio::awaitable<void> run_caption_socket(boost::beast::tcp_stream stream,
                                                boost::beast::http::request<boost::beast::http::string_body> upgrade,
                                                std::string early_bytes, std::string query,
                                                std::shared_ptr<CaptionSources> sources, std::function<void()> on_open,
                                                CaptionSocketTimeouts timeouts,
                                                std::shared_ptr<OpenConnection> open = nullptr);

}  // namespace halyard

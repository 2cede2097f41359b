#pragma once
// The WebSocket library's hooks for the hand-over stream, which it finds by
// argument-dependent lookup where it is instantiated over that stream: its close of the
// connection on a time-out, and the end of the close handshake. Every source that
// instantiates the library over HandoverStream includes it.
//
// Threading: on the connection's strand, where the library calls them.

#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "socket/handover_stream.hpp"

namespace halyard {

// The library's close of the connection, on a time-out.
inline void beast_close_socket(HandoverStream& stream) { stream.close(); }

// The close handshake's end goes to the connection underneath (the blocking form only
// completes the set the WebSocket library looks for; the sockets close asynchronously).
inline void teardown(boost::beast::role_type role, HandoverStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    stream.stop_writes();
    teardown(role, stream.connection(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, HandoverStream& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    stream.stop_writes();
    async_teardown(role, stream.connection(), std::forward<Handler>(handler));
}

}  // namespace halyard

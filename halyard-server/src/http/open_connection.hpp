#pragma once
// How the server's end reaches one open connection to close it, whoever owns its socket
// at the time: the HTTP connection while it reads requests, the socket handler once an
// upgrade has handed the socket over (which then sets `close` to its own close).
//
// Threading: `close` is set, cleared and called on the connection's strand only.

#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace halyard {

struct OpenConnection {
    boost::asio::any_io_executor strand;
    // Closes the connection's socket; empty once the connection has let go of it.
    std::function<void()> close;
};

}  // namespace halyard

#pragma once
// How the server's end reaches one open connection to close it, whoever owns its socket
// at the time: the HTTP connection while it reads requests, the socket handler once an
// upgrade has handed the socket over (which then holds it with its own close). The end
// may come while nobody holds the socket, between the hand-over and the moment the
// handler sets its close: it is kept, and the close set next runs at once.
//
// Threading: `hold`, `let_go` and `stop` are called on the connection's strand only;
// `strand()`, fixed at construction, from any thread.

#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace halyard {

class OpenConnection {
public:
    explicit OpenConnection(boost::asio::any_io_executor strand);

    const boost::asio::any_io_executor& strand() const { return strand_; }

    // The owner of the socket names how to close it; after the server's end, it is closed
    // at once.
    void hold(std::function<void()> close);
    // The owner lets go of the socket: it has handed it over, or the socket is gone.
    void let_go();
    // The server's end: closes the socket now, or as soon as its next owner holds it.
    void stop();

private:
    enum class Serving { on, stopped };

    boost::asio::any_io_executor strand_;
    std::function<void()> close_;  // empty while nobody holds the socket
    Serving serving_ = Serving::on;
};

}  // namespace halyard

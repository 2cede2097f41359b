#pragma once
// One caption socket's WebSocket from its handshake on, as the views use it: the page's
// frames read and dropped until the page leaves, the frame writer that every write of
// the connection goes through, and the close. The WebSocket library is instantiated over
// the connection in this header's source alone, so that the views and the entry compile
// without it.
//
//     auto connection = co_await CaptionConnection::accept(std::move(stream), std::move(upgrade),
//                                                          early_bytes, on_open, idle_timeout);
//     if (!connection) co_return;  // the handshake failed
//     auto writer = connection->attach_writer(write_bound);
//     co_await connection->drop_page_frames();  // until the page leaves
//     connection->close();
//
// Threading: on the connection's strand; the writer as FrameWriter allows.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace halyard {

class FrameWriter;

class CaptionConnection {
public:
    virtual ~CaptionConnection() = default;

    // Completes the handshake of `upgrade` over `stream`, then calls `on_open`; nullptr when
    // the handshake fails (`on_open` is then not called). `early_bytes` are what the
    // connection read behind the upgrade request's head. A page that answers no ping for
    // `idle_timeout` loses the connection (the ping goes out after half of it).
    static boost::asio::awaitable<std::shared_ptr<CaptionConnection>> accept(
        boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> upgrade,
        std::string early_bytes, std::function<void()> on_open, std::chrono::milliseconds idle_timeout);

    // The connection's executor (its strand).
    virtual boost::asio::any_io_executor executor() = 0;
    // Makes the connection's frame writer, which the library's writes go through too; once,
    // before the first frame. A frame that takes longer than `write_bound` to be taken in
    // ends the connection.
    virtual std::shared_ptr<FrameWriter> attach_writer(std::chrono::milliseconds write_bound) = 0;
    // Reads and drops the page's frames until they end: the page's close, a lost
    // connection, or a read error (after which the stream is done).
    virtual boost::asio::awaitable<void> drop_page_frames() = 0;
    // Closes the connection; the writer sends nothing more.
    virtual void close() = 0;
};

}  // namespace halyard

#pragma once
// The connection under a caption socket's WebSocket, as the WebSocket library's next
// layer: the bytes read with the upgrade, the handshake answer, the library's own writes
// and its close of the connection pass through it.
//
// Threading: on the connection's strand, where the library calls it.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "socket/frame_writer.hpp"

namespace halyard {

// The connection under the caption socket. It hands the socket the bytes that arrived
// behind the upgrade request (a page may send its first frames in the same packet)
// before it reads more, and writes the handshake answer without the library's Server
// header, which the library adds to every answer it builds. Once a view runs, its writes
// go through the socket's FrameWriter, which writes the frames beside them.
// It is the lowest layer the library sees, so that the library's own close of the
// connection (on a time-out) also goes through the writer.
class HandoverStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    HandoverStream(boost::beast::tcp_stream stream, std::string early_bytes)
        : next_(std::move(stream)), early_(std::move(early_bytes)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    boost::beast::tcp_stream& connection() noexcept { return next_; }
    boost::asio::ip::tcp::socket& socket() noexcept { return next_.socket(); }

    void write_through(std::shared_ptr<FrameWriter> writer) { writer_ = std::move(writer); }

    // Closes the connection; the socket's writer sends nothing more.
    void close();
    // The library's close handshake is done and it closes the connection itself.
    void stop_writes();

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
            [this](auto h, const MutableBuffers& b) {
                if (early_.empty()) {
                    next_.async_read_some(b, std::move(h));
                    return;
                }
                const std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(early_));
                early_.erase(0, n);
                boost::asio::post(get_executor(), boost::asio::append(std::move(h), boost::beast::error_code{}, n));
            },
            handler, buffers);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                if (answer_sent_) {
                    if (writer_) writer_->library_write(b, std::move(h));
                    else next_.async_write_some(b, std::move(h));
                    return;
                }
                // The handshake answer: gathered until its head is whole, then written once.
                const std::size_t n = boost::asio::buffer_size(b);
                const std::size_t old = answer_.size();
                answer_.resize(old + n);
                boost::asio::buffer_copy(boost::asio::buffer(answer_.data() + old, n), b);
                const auto end = answer_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    boost::asio::post(get_executor(), boost::asio::append(std::move(h), boost::beast::error_code{}, n));
                    return;
                }
                answer_sent_ = true;
                auto text = std::make_shared<std::string>(without_server_field(std::move(answer_), end));
                answer_.clear();
                auto ex = boost::asio::get_associated_executor(h, get_executor());
                boost::asio::async_write(
                    next_, boost::asio::buffer(*text),
                    boost::asio::bind_executor(ex, [text, h = std::move(h), n](boost::beast::error_code ec,
                                                                               std::size_t) mutable {
                        std::move(h)(ec, ec ? 0 : n);
                    }));
            },
            handler, buffers);
    }

private:
    // The answer without its Server field; `head_end` is where the head's closing blank
    // line begins.
    static std::string without_server_field(std::string answer, std::size_t head_end);

    boost::beast::tcp_stream next_;
    std::string early_;
    std::string answer_;
    bool answer_sent_ = false;
    std::shared_ptr<FrameWriter> writer_;
};

}  // namespace halyard

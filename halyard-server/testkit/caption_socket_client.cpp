/*
 * Connects and shakes hands on the caller's thread, then leaves the stream to one reader thread
 * that runs the io_context. Each completed read adds its frame to a shared list under the mutex
 * and wakes the waiters. A failed read sets `ended`, so that waits stop early once nothing more
 * can come.
 */
#include "testkit/caption_socket_client.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace halyard::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct CaptionSocketClient::Impl {
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Json> frames;
    std::size_t next_index = 0;
    bool ended = false;

    // One read is pending at a time, and each completion starts the next. After an error none is
    // started, so the io_context runs out of work and the reader thread returns.
    void read_next() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            {
                std::lock_guard lock(mutex);
                if (ec) {
                    ended = true;
                } else {
                    frames.push_back(Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
                    // async_read appends to the buffer, so without this the next frame would be
                    // parsed together with this one.
                    buffer.consume(buffer.size());
                }
            }
            arrived.notify_all();
            if (!ec) read_next();
        });
    }
};

CaptionSocketClient::CaptionSocketClient(std::uint16_t port, std::string_view query, int receive_buffer_bytes)
    : impl_(std::make_unique<Impl>()) {
    tcp::socket& socket = impl_->ws.next_layer();
    socket.open(tcp::v4());
    // Set before connecting, because TCP settles the window scale in its handshake.
    if (receive_buffer_bytes > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    impl_->ws.handshake(fmt::format("127.0.0.1:{}", port),
                        query.empty() ? std::string("/ws/captions") : fmt::format("/ws/captions?{}", query));
    // Queued before the thread starts: run() returns at once when it has no work.
    impl_->read_next();
    impl_->reader = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

CaptionSocketClient::~CaptionSocketClient() {
    // Closing the socket on its own thread ends the pending read, and with it the reader.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ec;
        impl->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        impl->ws.next_layer().close(ec);
    });
    impl_->reader.join();
}

std::vector<Json> CaptionSocketClient::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::size_t CaptionSocketClient::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames.size();
}

bool CaptionSocketClient::wait_for(const std::function<bool(const std::vector<Json>&)>& pred,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // `pred` runs with the mutex held, so it must not call back into this client.
    impl_->arrived.wait_for(lock, timeout, [&] { return impl_->ended || pred(impl_->frames); });
    return pred(impl_->frames);
}

std::optional<Json> CaptionSocketClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    const auto have = [&] { return impl_->next_index < impl_->frames.size(); };
    impl_->arrived.wait_for(lock, timeout, [&] { return impl_->ended || have(); });
    // Frames already received are still given out after the end: with 3 frames and `next_index` 2,
    // this call gives frames[2] and the one after it nullopt.
    if (!have()) return std::nullopt;
    return impl_->frames[impl_->next_index++];
}

}  // namespace halyard::testkit

// The one source that instantiates the WebSocket library over a caption socket's
// connection (an expensive unit to compile: keep the rest of the socket out of it).

#include "socket/caption_connection.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "socket/frame_writer.hpp"
#include "socket/handover_stream.hpp"
#include "socket/handover_teardown.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t page_frame_limit = 1024 * 1024;

using WsStream = websocket::stream<HandoverStream>;

class WebSocketConnection final : public CaptionConnection,
                                  public std::enable_shared_from_this<WebSocketConnection> {
public:
    WebSocketConnection(beast::tcp_stream stream, std::string early_bytes)
        : ws_(std::move(stream), std::move(early_bytes)) {}

    WsStream& ws() { return ws_; }

    asio::any_io_executor executor() override { return ws_.get_executor(); }

    std::shared_ptr<FrameWriter> attach_writer(std::chrono::milliseconds write_bound) override {
        auto writer = std::make_shared<FrameWriter>(ws_.next_layer().connection(), write_bound);
        writer->attach(weak_from_this());
        ws_.next_layer().write_through(writer);
        return writer;
    }

    asio::awaitable<void> drop_page_frames() override {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
            (void)n;
            if (ec) break;
            buffer.consume(buffer.size());
        }
    }

    void close() override { ws_.next_layer().close(); }

private:
    WsStream ws_;
};

}  // namespace

asio::awaitable<std::shared_ptr<CaptionConnection>> CaptionConnection::accept(
    beast::tcp_stream stream, http::request<http::string_body> upgrade, std::string early_bytes,
    std::function<void()> on_open, std::chrono::milliseconds idle_timeout) {
    stream.expires_never();
    auto connection = std::make_shared<WebSocketConnection>(std::move(stream), std::move(early_bytes));
    WsStream& ws = connection->ws();
    // The library's own server time-outs: a ping after half the idle time without a frame
    // from the page, the connection dropped when the whole idle time passes.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = idle_timeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    auto [aec] = co_await ws.async_accept(upgrade, use_tuple);
    if (aec) co_return nullptr;  // the upgrade failed: end without a trace
    if (on_open) on_open();

    // Every data frame is written by hand (socket/frame_writer.hpp), so the library's
    // message settings (text or binary, fragmentation) would configure writes that never
    // happen; only the reading side is set.
    ws.read_message_max(page_frame_limit);
    // A frame's last segment goes out at once rather than waiting for the page's
    // acknowledgement of the one before (the socket's writer turns this off for large
    // frames).
    beast::error_code nodelay_ec;
    ws.next_layer().socket().set_option(tcp::no_delay(true), nodelay_ec);
    co_return connection;
}

}  // namespace halyard

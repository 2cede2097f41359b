#include "socket/caption_socket.hpp"

#include <optional>
#include <utility>

#include "http/open_connection.hpp"
#include "http/request_input.hpp"
#include "socket/caption_connection.hpp"
#include "socket/overlay_loop.hpp"
#include "socket/snapshot_view.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

enum class CaptionView {
    snapshot,  // the operator panel's and the captions page's
    overlay,   // paced frames of one language
};

// Exactly "overlay" asks for the overlay view; any other value, or none, gets snapshots.
CaptionView view_asked(const QueryMap& query) {
    const auto it = query.find("view");
    return it != query.end() && it->second == "overlay" ? CaptionView::overlay : CaptionView::snapshot;
}

}  // namespace

asio::awaitable<void> run_caption_socket(beast::tcp_stream stream, http::request<http::string_body> upgrade,
                                         std::string early_bytes, std::string query_text,
                                         std::shared_ptr<CaptionSources> sources, std::function<void()> on_open,
                                         CaptionSocketTimeouts limits, std::shared_ptr<OpenConnection> open) {
    const QueryMap query = query_string_map(query_text);
    const CaptionView view = view_asked(query);
    auto connection = co_await CaptionConnection::accept(std::move(stream), std::move(upgrade), std::move(early_bytes),
                                                         std::move(on_open), limits.idle_timeout_ms);
    if (!connection) co_return;  // the upgrade failed: end without a trace
    // A server's end that came during the handshake closes the socket here.
    if (open)
        open->hold([weak = std::weak_ptr<CaptionConnection>(connection)] {
            if (auto c = weak.lock()) c->close();
        });
    if (!sources || !sources->feed) co_return;
    // Without a session runtime there is nothing to page: plain snapshots.
    if (view == CaptionView::overlay && sources->session) {
        std::optional<std::string> lang;
        if (auto it = query.find("lang"); it != query.end()) lang = it->second;
        co_await run_overlay_view(std::move(connection), sources->session, std::move(lang), limits.write_timeout_ms);
    } else {
        auto fanout = sources->fanout.get(connection->executor());
        co_await run_snapshot_view(std::move(connection), std::move(fanout), limits.write_timeout_ms);
    }
}

}  // namespace halyard

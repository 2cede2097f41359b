/*
 * Closes the connection or stops its frames, through the writer once one is set, and cuts Server
 * fields from the handshake answer.
 */
#include "socket/handover_stream.hpp"

#include <string_view>

#include <boost/beast/core/string.hpp>

namespace halyard {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

void HandoverStream::close() {
    if (writer_) {
        // The writer refuses further sends under its mutex before the socket closes, so no thread
        // sends on a closed descriptor.
        writer_->close(next_.socket());
        return;
    }
    beast::error_code ignored;
    next_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    next_.socket().close(ignored);
}

void HandoverStream::stop_writes() {
    if (writer_) writer_->stop();
}

// `head_end` is where the head's closing blank line begins.
std::string HandoverStream::without_server_field(std::string answer, std::size_t head_end) {
    std::size_t line = answer.find("\r\n");
    while (line != std::string::npos && line < head_end) {
        const std::size_t next = answer.find("\r\n", line + 2);
        const std::string_view field = std::string_view(answer).substr(line + 2, next - line - 2);
        if (field.size() >= 7 && beast::iequals(field.substr(0, 7), "server:")) {
            // Leaves `line` on the next CRLF, hence no advance; "\r\nServer: x" takes out 11
            // bytes, and head_end drops by 11 to keep marking the blank line.
            answer.erase(line, next - line);
            head_end -= next - line;
            continue;
        }
        line = next;
    }
    return answer;
}

}  // namespace halyard

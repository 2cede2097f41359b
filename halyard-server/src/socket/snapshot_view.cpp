/*
 * Splits one socket's work: the fan-out sends through the writer, while this coroutine only reads
 * until reading ends.
 */
#include "socket/snapshot_view.hpp"

#include <utility>

#include "socket/caption_connection.hpp"
#include "socket/caption_fanout.hpp"
#include "socket/frame_writer.hpp"

namespace halyard {

boost::asio::awaitable<void> run_snapshot_view(std::shared_ptr<CaptionConnection> connection,
                                               std::shared_ptr<CaptionFanout> fanout,
                                               std::chrono::milliseconds write_bound) {
    const auto writer = connection->attach_writer(write_bound);
    fanout->join(writer);
    // Control stays here while frames go out; the close follows only once this returns.
    co_await connection->drop_page_frames();
    connection->close();
}

}  // namespace halyard

#pragma once
// The snapshot view of the caption socket (any `view` but "overlay"): the current snapshot
// at once, then every published one, unchanged, written by the feed's fan-out.
//
// Threading: runs on the connection's strand; the fan-out writes from its shard's.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace halyard {

class CaptionConnection;
class CaptionFanout;

// Joins the connection's writer to `fanout` and reads and drops the page's frames; the
// page's end, a failed write or the feed's end (each closes the connection) ends it.
boost::asio::awaitable<void> run_snapshot_view(std::shared_ptr<CaptionConnection> connection,
                                               std::shared_ptr<CaptionFanout> fanout,
                                               std::chrono::milliseconds write_bound);

}  // namespace halyard

#pragma once
// The overlay view of the caption socket (`view` exactly "overlay"): paced frames of one
// language from the connection's own paging (socket/overlay_view.hpp), on the
// connection's monotonic clock, with the backlog condensed when it falls behind
// (socket/overlay_condense.hpp). Each frame is written by the connection's frame writer,
// and the view waits until it is.
//
// Threading: runs on the connection's strand; the condensations it starts run as tasks of
// their own and answer over a queue.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace halyard {

class CaptionConnection;
class SessionRuntime;

// Pages the published snapshots of `runtime` for `lang` (none: the primary language). It
// ends with the page's stream, a failed send or the end of the snapshot broadcast, and
// then closes the connection.
boost::asio::awaitable<void> run_overlay_view(std::shared_ptr<CaptionConnection> connection,
                                              std::shared_ptr<SessionRuntime> runtime,
                                              std::optional<std::string> lang, std::chrono::milliseconds write_bound);

}  // namespace halyard

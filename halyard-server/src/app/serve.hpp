#pragma once
// The embedded local server as a whole: `serve` creates the session runtime, builds the
// server state, binds the route table to it, mounts the static folders and the caption
// socket, and serves them over HTTP/1.1 on one literal socket address until serving
// fails or it is stopped. The one place that knows every part of the server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "app/start_failure.hpp"
#include "base/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace halyard {

class CaptionFeed;
class DesktopIntegration;
class SessionRuntime;

// Creates the session runtime of a project; its tasks run on the given executor.
using RuntimeFactory = std::function<Result<std::shared_ptr<SessionRuntime>>(const std::filesystem::path&,
                                                                            boost::asio::any_io_executor)>;

struct ServeOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8876;
    std::filesystem::path project_root;
    std::shared_ptr<DesktopIntegration> desktop;
    // Creates the session runtime (the first start-up step); its error ends `serve`.
    RuntimeFactory create_runtime;
    // The source of the caption socket; the runtime's snapshots when none is given (an idle
    // feed without a runtime). Only the runtime's own feed is paged by the overlay view: a
    // feed given here gets plain snapshots in both views.
    std::shared_ptr<CaptionFeed> captions;
    // Told the bound port once the listener is open (the given port, or the one the
    // system assigned for port 0).
    std::function<void(std::uint16_t)> on_listening;
    // Blocking calls (making the runtime, desktop services, file reads) run on this pool,
    // e.g. the shared runtime's; when none is given, `serve` makes one of `blocking_threads`
    // threads: each file route and static folder may hold two of them, and so may the audio
    // device listings (so a disk or an audio layer that stops answering leaves the others
    // theirs), the desktop services and settings writes the rest.
    boost::asio::thread_pool* blocking_pool = nullptr;
    std::size_t blocking_threads = 14;
    // Connections served at once, and caption sockets among them; a connection beyond
    // the first is answered 503 before anything is read from it, an upgrade beyond the
    // second 503 too. Zero: derived from the descriptor limit (`connection_limits`).
    std::size_t max_connections = 0;
    std::size_t max_caption_sockets = 0;
    // A caption socket whose page answers no ping for this long is dropped (the ping goes
    // out after half of it), and so is one that takes longer to take in one frame.
    std::chrono::milliseconds caption_idle_timeout_ms{120'000};
    std::chrono::milliseconds caption_write_timeout_ms{30'000};
    // A connection whose request (head or body) takes longer than this to arrive, or whose
    // answer takes longer to be taken in, is closed; the time a handler runs is not
    // counted. Between keep-alive requests the wait for the next head counts too.
    std::uint32_t request_io_timeout_ms = 60'000;
    // Ends serving when sent (or its sender dropped): the listener and every open
    // connection, caption sockets included, close, and `serve` returns success once the
    // last connection has ended. Without one, serving goes on until it fails.
    std::optional<StopReceiver> stop;
};

// Runs on the shared io_context (co_spawn it); returns when serving fails, with the
// error, or after a stop. Start-up errors (runtime, address, bind) return before any
// socket is open.
boost::asio::awaitable<Status> serve(ServeOptions options);

// The program's entry: the session runtime is created from the project's configuration.
boost::asio::awaitable<Status> serve(std::string host, std::uint16_t port, std::filesystem::path project_root,
                                     std::shared_ptr<DesktopIntegration> desktop);

// The body of the desktop shell's server task: awaits `serve` and, when it fails, writes
// "embedded server stopped" at level error with target halyard_desktop and the field
// `error` (the outermost message only).
boost::asio::awaitable<void> run_server_task(std::string host, std::uint16_t port, std::filesystem::path project_root,
                                             std::shared_ptr<DesktopIntegration> desktop);
// The same around a `serve` with the given options; `on_failed`, when given, is told what
// the operator is to read of the failure (`describe_start_failure`, in the words of
// `program`) once `serve` has failed. The failure's summary and causes are also logged at
// level error with target halyard_server, which the default log filter writes.
boost::asio::awaitable<void> run_server_task(ServeOptions options, ServerProgram program,
                                             std::function<void(const StartFailure&)> on_failed = {});

// The one way the server creates the session runtime.
Result<std::shared_ptr<SessionRuntime>> create_session_runtime(const std::filesystem::path& project_root,
                                                               boost::asio::any_io_executor executor);

}  // namespace halyard

#pragma once
// Publishing caption snapshots to the caption relay: the publish address, the body, one
// publish with its single retry, and the publisher that keeps at most one publish in
// flight. `offer` may be called from any thread; publishes run on the given executor.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "runtime/published_snapshot.hpp"

namespace halyard {

// Keeps at most one relay publish in flight; the newest snapshot that arrives meanwhile
// is sent next, older waiting ones are dropped.
class RelayPublisher {
public:
    RelayPublisher(boost::asio::any_io_executor ex, std::shared_ptr<HttpClient> http);
    void offer(RelayConfig relay, CaptionsConfig captions, SnapshotPtr snapshot);

private:
    struct Job {
        RelayConfig relay;
        CaptionsConfig captions;
        SnapshotPtr snapshot;
    };
    struct State;
    static boost::asio::awaitable<void> drain(std::shared_ptr<State> state, Job first);

    std::shared_ptr<State> state_;
};

// The publish address of the caption relay: base without trailing "/", then
// "/api/events/", the trimmed slug percent-encoded, and "/publish".
std::string relay_publish_url(std::string_view base_url, std::string_view event_slug);
// The relay body: {"snapshot":...,"captions":...,"tts_audio_allowed":...}.
void write_relay_payload(const std::string& snapshot_json, const CaptionsConfig& captions, bool tts_audio_allowed,
                         std::string& out);
// One relay publish (with the single retry of the bare snapshot); failures are logged.
boost::asio::awaitable<void> publish_to_relay(std::shared_ptr<HttpClient> http, RelayConfig relay,
                                              CaptionsConfig captions, SnapshotPtr snapshot);

}  // namespace halyard

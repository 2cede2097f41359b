/*
 * Sends caption snapshots to the relay, one publish at a time. An offer either starts a drain task
 * or, while one is running, leaves its job in a single waiting slot. The drain builds and sends
 * each request through publish_to_relay, then takes the waiting job until the slot is empty.
 * Offers and the drain meet only in the shared State, whose mutex guards the flag and the slot.
 */
#include "runtime/relay_publisher.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/task.hpp"
#include "base/log.hpp"
#include "base/percent_encoding.hpp"
#include "base/text.hpp"
#include "config/config_json.hpp"

namespace halyard {

namespace asio = boost::asio;

namespace {

// A hung relay must not hold a publish open for long: every request gets this bound.
constexpr std::chrono::seconds relay_request_timeout{10};

}  // namespace

std::string relay_publish_url(std::string_view base_url, std::string_view event_slug) {
    std::string_view base = base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // The slug stays one path segment: "Main Hall" becomes "Main%20Hall", and a "/" inside it
    // becomes "%2F".
    return fmt::format("{}/api/events/{}/publish", base, percent_encode(trim(event_slug)));
}

// Appends to out without clearing it. The snapshot text is inserted as it stands, so it must
// already be valid JSON.
void write_relay_payload(const std::string& snapshot_json, const CaptionsConfig& captions, bool tts_audio_allowed,
                         std::string& out) {
    out += "{\"snapshot\":";
    out += snapshot_json;
    out += ",\"captions\":";
    write_captions_config_json(captions, out);
    out += ",\"tts_audio_allowed\":";
    out += tts_audio_allowed ? "true" : "false";
    out += "}";
}

asio::awaitable<void> publish_to_relay(std::shared_ptr<HttpClient> http, RelayConfig relay, CaptionsConfig captions,
                                       SnapshotPtr snapshot) {
    const std::string url = relay_publish_url(relay.base_url, relay.event_slug);
    const std::string auth = fmt::format("Bearer {}", trim(relay.publish_token));
    auto request = [&](std::string body) {
        HttpRequest r = HttpRequest::post_json(url, std::move(body));
        r.header("Authorization", auth);
        r.timeout = relay_request_timeout;
        return r;
    };
    std::string payload;
    write_relay_payload(snapshot->json(), captions, relay.tts_audio_allowed, payload);
    Status outcome;
    // Requests are named before they are awaited: g++ 12 destroys temporaries inside a
    // co_await expression twice.
    HttpRequest first_request = request(std::move(payload));
    auto first = co_await http->send(std::move(first_request));
    // When no answer came at all, a second request is not tried. Only an answer with a non-success
    // status leads to the bare snapshot, and then the second answer alone decides the outcome.
    if (!first) {
        outcome = std::unexpected(first.error());
    } else if (!first->is_success()) {
        HttpRequest second_request = request(snapshot->json());
        auto second = co_await http->send(std::move(second_request));
        if (!second) outcome = std::unexpected(second.error());
        else outcome = second->error_for_status();
    }
    // The token never reaches the log: the error texts name only the address.
    if (!outcome) log_target(log_targets::runtime)->warn("relay publish failed error={}", outcome.error().message());
}

// The waiting job is set only while in_flight is true. The executor and client are set in the
// constructor and not changed afterwards, so they are read without the mutex.
struct RelayPublisher::State {
    asio::any_io_executor ex;
    std::shared_ptr<HttpClient> http;
    std::mutex mutex;
    bool in_flight = false;
    std::optional<Job> waiting;
};

RelayPublisher::RelayPublisher(asio::any_io_executor ex, std::shared_ptr<HttpClient> http)
    : state_(std::make_shared<State>()) {
    state_->ex = std::move(ex);
    state_->http = std::move(http);
}

void RelayPublisher::offer(RelayConfig relay, CaptionsConfig captions, SnapshotPtr snapshot) {
    Job job{std::move(relay), std::move(captions), std::move(snapshot)};
    {
        std::lock_guard lock(state_->mutex);
        if (state_->in_flight) {
            state_->waiting = std::move(job);  // replaces an older waiting snapshot
            return;
        }
        // Set under the same lock as the test above, so two offers at the same moment cannot both
        // start a drain.
        state_->in_flight = true;
    }
    spawn_task(state_->ex, drain(state_, std::move(job)));
}

// Sends the job, then whatever snapshot arrived meanwhile, until none is waiting. The
// state is shared so that a publish in flight outlives its publisher.
asio::awaitable<void> RelayPublisher::drain(std::shared_ptr<State> state, Job job) {
    // Frees the slot when the coroutine ends by an exception or is destroyed while suspended.
    // Otherwise in_flight would stay true and later offers would wait for a drain that no longer
    // exists.
    struct Release {
        State& s;
        bool armed = true;
        ~Release() {
            if (!armed) return;
            std::lock_guard lock(s.mutex);
            s.in_flight = false;
            s.waiting.reset();
        }
    } release{*state};
    for (;;) {
        co_await publish_to_relay(state->http, std::move(job.relay), std::move(job.captions), std::move(job.snapshot));
        // Taken only after the publish, so the mutex is never held across a suspension. Testing
        // the slot and clearing the flag under one lock means that a concurrent offer is either
        // picked up here or starts its own drain.
        std::lock_guard lock(state->mutex);
        if (!state->waiting) {
            state->in_flight = false;
            // Once the lock is released, a new offer may start another drain; an armed guard would
            // then clear that drain's flag and its waiting job.
            release.armed = false;
            co_return;
        }
        job = std::move(*state->waiting);
        state->waiting.reset();
    }
}

}  // namespace halyard

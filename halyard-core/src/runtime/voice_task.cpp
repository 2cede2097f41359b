#include "runtime/voice_task.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "runtime/capture_open.hpp"
#include "runtime/managed_voice.hpp"

namespace asio = boost::asio;

namespace halyard {

namespace {

constexpr auto session_end_wait = std::chrono::seconds(2);

asio::awaitable<void> run_voice_task(std::shared_ptr<SessionRuntime> runtime, std::optional<ManagedSessionInfo> managed,
                                     std::optional<std::string> device_id, StopReceiver stop,
                                     VoiceTaskOptions options) {
    const AppConfig config = co_await runtime->current_config();
    std::optional<OpenCapture> open =
        co_await open_capture(*runtime, config.audio, std::move(device_id), stop, std::move(options.audio_backend));
    if (!open) co_return;
    const AudioCapture& capture = open->capture;
    BoundedReceiver<AudioChunk>& chunks = open->chunks;

    const std::string capturing =
        managed ? fmt::format("managed deepl voice {} ({} Hz -> {} Hz)", capture.device_name(),
                              capture.input_sample_rate(), capture.target_sample_rate())
                : fmt::format("streaming microphone {} ({} Hz -> {} Hz)", capture.device_name(),
                              capture.input_sample_rate(), capture.target_sample_rate());
    co_await runtime->update_captions([&](CaptionState& c) { return c.set_status(capturing, std::string("running")); });

    auto [audio_tx, audio_rx] = bounded_channel<AudioBlock>(voice_audio_queue_capacity);
    auto [events_tx, events_rx_value] = bounded_channel<VoiceEvent>(voice_event_queue_capacity);
    std::optional<VoiceEventReceiver> events(std::move(events_rx_value));
    TaskHandle session;
    // The session sees the stop itself: a stop while the stream is still being reached ends
    // the connect at once, so nothing is opened after it. (The wait for the session's end
    // below is for a stream that stands; an abort of this task during that wait leaves the
    // session on its own.)
    const VoiceConnectOptions connect{options.connect_timeout, stop};
    if (managed) {
        session = spawn_task(runtime->executor(),
                             run_managed_voice_session(*managed, std::move(audio_rx), std::move(events_tx), connect));
    } else {
        DeepLClient client(config.deepl);
        session = spawn_task(runtime->executor(),
                             run_voice_session(std::move(client), std::move(audio_rx), std::move(events_tx), connect));
    }

    for (;;) {
        if (stop.is_stopped()) break;
        if (session.is_finished()) {
            // What the session queued before its end (its last transcripts, an error
            // message) is shown before its end is. Only what is there now: a receiver left
            // running after a sender failure could refill the queue for ever.
            for (std::size_t queued = events->size(); queued > 0; --queued) {
                auto e = events->try_recv();
                if (!e) break;
                co_await apply_voice_event(runtime, std::move(*e));
            }
            const TaskOutcome outcome = *session.outcome();
            if (outcome.is_ok()) {
                const char* ended = managed ? "managed deepl voice stream ended" : "deepl voice stream ended";
                co_await runtime->update_captions(
                    [&](CaptionState& c) { return c.set_status(ended, std::string("idle")); });
            } else if (!outcome.is_aborted()) {
                co_await runtime->report_error(outcome.error().message());
            }
            break;
        }
        if (auto e = events->try_recv()) {
            co_await apply_voice_event(runtime, std::move(*e));
            continue;
        }
        if (auto chunk = chunks.try_recv()) {
            const float level = chunk->level;
            co_await runtime->update_captions([level](CaptionState& c) { return c.set_mic_level(level); });
            // Never waits: a full queue drops the chunk.
            audio_tx.try_send(std::move(chunk->pcm));
            continue;
        }
        if (chunks.senders_gone()) break;  // the capture has ended
        std::vector<asio::awaitable<void>> sources;
        sources.push_back(stop.ready());
        sources.push_back(session.ready());
        sources.push_back(chunks.ready());
        if (!events->senders_gone()) sources.push_back(events->ready());
        co_await first_ready(std::move(sources));
    }

    // Clean-up: end the service's input, drop what is still queued, give the session 2 s,
    // then abort it; stop the capture last. The event queue closes first so that a
    // receiver waiting for room goes on reading to the service's end instead of waiting
    // out the 2 s.
    audio_tx.reset();
    events.reset();
    if (!session.is_finished()) co_await session.wait_for(session_end_wait);
    if (!session.is_finished()) session.abort();
    co_await close_capture(*runtime, std::move(*open));
}

}  // namespace

asio::awaitable<void> apply_voice_event(const std::shared_ptr<SessionRuntime>& runtime, VoiceEvent event) {
    bool language_refused = false;
    co_await runtime->update_captions([&](CaptionState& c) {
        if (event.kind == VoiceEvent::Kind::message) {
            CaptionSnapshot s = c.apply_voice_message(event.message);
            language_refused = c.take_refused_language_notice();
            return s;
        }
        return c.set_status(std::move(event.status), std::string("running"));
    });
    if (language_refused)
        log_target(log_targets::runtime)
            ->warn("realtime service named more target languages than the session takes; updates for the others "
                   "are ignored limit={}",
                   CaptionState::max_gained_languages);
}

asio::awaitable<void> run_deepl_voice(std::shared_ptr<SessionRuntime> runtime, std::optional<std::string> device_id,
                                      StopReceiver stop, VoiceTaskOptions options) {
    co_await run_voice_task(std::move(runtime), std::nullopt, std::move(device_id), std::move(stop),
                            std::move(options));
}

asio::awaitable<void> run_managed_deepl_voice(std::shared_ptr<SessionRuntime> runtime, ManagedSessionInfo info,
                                              std::optional<std::string> device_id, StopReceiver stop,
                                              VoiceTaskOptions options) {
    co_await run_voice_task(std::move(runtime), std::move(info), std::move(device_id), std::move(stop),
                            std::move(options));
}

}  // namespace halyard

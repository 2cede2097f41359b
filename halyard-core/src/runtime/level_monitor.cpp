/*
 * Reads audio chunks from an opened microphone capture and passes their input level to the caption
 * state until a stop or the end of the capture. Both entry points run the same loop in run_monitor
 * and differ only in the kind they pass. SessionRuntime starts the level monitor under its control
 * lock, after checking for a session and stopping the previous monitor, and keeps the task in a
 * slot that level_monitor_running reads.
 */
#include "runtime/level_monitor.hpp"

#include <utility>

#include <fmt/format.h>

#include "async/task.hpp"
#include "runtime/capture_open.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

namespace asio = boost::asio;

namespace {

// Decides only whether run_monitor announces the device; opening, measuring and closing are the
// same for both.
enum class MonitorKind { audio_monitor, level_monitor };

asio::awaitable<void> run_monitor(std::shared_ptr<SessionRuntime> runtime, std::optional<std::string> device_id,
                                  StopReceiver stop, MonitorKind kind, AudioBackendFactory backend) {
    const AppConfig config = co_await runtime->current_config();
    std::optional<OpenCapture> open =
        co_await open_capture(*runtime, config.audio, std::move(device_id), stop, std::move(backend));
    // Without an open capture there is nothing to close, so the task simply ends.
    if (!open) co_return;
    BoundedReceiver<AudioChunk>& chunks = open->chunks;
    // Only the audio monitor writes the status; the level monitor changes nothing but the level
    // and leaves the status text as it was.
    if (kind == MonitorKind::audio_monitor) {
        const AudioCapture& capture = open->capture;
        const std::string text = fmt::format("monitoring microphone {} ({} Hz -> {} Hz)", capture.device_name(),
                                             capture.input_sample_rate(), capture.target_sample_rate());
        auto announce = [text](CaptionState& c) { return c.set_status(text, std::string("running")); };
        co_await runtime->update_captions(std::move(announce));
    }
    for (;;) {
        // Tested before every wait, so a steady flow of chunks cannot hide a stop, whichever of
        // the two first_ready reports when both are ready.
        if (stop.is_stopped()) break;
        const std::size_t first = co_await first_ready(stop.ready(), chunks.ready());
        if (first == 0) break;
        std::optional<AudioChunk> chunk = chunks.try_recv();
        // Being ready does not promise a chunk: the channel may have closed. Only when the senders
        // are gone does the loop end, otherwise it waits again.
        if (!chunk) {
            if (chunks.senders_gone()) break;  // the capture has ended
            continue;
        }
        const float level = chunk->level;
        auto show = [level](CaptionState& c) { return c.set_mic_level(level); };
        co_await runtime->update_captions(std::move(show));
    }
    // All three breaks lead here, so a capture that was opened is also closed after a stop or when
    // its chunks end.
    co_await close_capture(*runtime, std::move(*open));
}

}  // namespace

asio::awaitable<void> run_audio_monitor(std::shared_ptr<SessionRuntime> runtime, std::optional<std::string> device_id,
                                        StopReceiver stop, AudioBackendFactory backend) {
    co_await run_monitor(std::move(runtime), std::move(device_id), std::move(stop), MonitorKind::audio_monitor,
                         std::move(backend));
}

asio::awaitable<void> run_level_monitor(std::shared_ptr<SessionRuntime> runtime, std::optional<std::string> device_id,
                                        StopReceiver stop, AudioBackendFactory backend) {
    co_await run_monitor(std::move(runtime), std::move(device_id), std::move(stop), MonitorKind::level_monitor,
                         std::move(backend));
}

// Held under the control lock like a session start, so no level monitor is ever left
// running beside a session that starts meanwhile.
asio::awaitable<void> SessionRuntime::start_level_monitor(std::optional<std::string> device_id) {
    auto guard = co_await control_.lock();
    // During a session the request is dropped without an error. The guard stays held until the new
    // task is stored.
    if (co_await session_task_running()) co_return;
    // The old monitor must be stopped before the new one is spawned, or two captures could be open
    // at once.
    co_await stop_level_monitor();
    auto [stop_sender, stop_receiver] = oneshot();
    TaskHandle handle =
        spawn_task(executor(), run_level_monitor(shared_from_this(), std::move(device_id), std::move(stop_receiver)));
    // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
    RunningTask running{std::move(handle), std::move(stop_sender)};
    co_await store_monitor_task(std::move(running));
}

asio::awaitable<bool> SessionRuntime::level_monitor_running() {
    auto guard = co_await monitor_task_.read();
    // A monitor that ended by itself, for example because its capture did not open, can still
    // occupy the slot, so a filled slot alone does not mean running.
    co_return guard->has_value() && !(*guard)->handle.is_finished();
}

}  // namespace halyard

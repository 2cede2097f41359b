#include "runtime/capture_open.hpp"

#include <utility>

#include "async/pool_share.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> end_capture(SessionRuntime& runtime, AudioCapture capture) {
    // Ended inside the call, so that the wait is over only once the stream is closed; a
    // stream is closed even when nobody waits for that any more.
    auto end = [capture = std::move(capture)]() mutable { AudioCapture ending = std::move(capture); };
    // Named first: g++ 12 may destroy a temporary inside a co_await expression twice.
    auto ending = runtime.device_work().run(std::move(end), Unwaited::still_runs);
    co_await std::move(ending);
}

}  // namespace

asio::awaitable<std::optional<OpenCapture>> open_capture(SessionRuntime& runtime, AudioConfig audio,
                                                         std::optional<std::string> device_id,
                                                         const StopReceiver& stop, AudioBackendFactory backend) {
    // Owns all it uses: a task aborted meanwhile leaves the call running on the pool, and
    // the capture it opens then ends there with the call's result. A task aborted before
    // its turn on the audio layer's share opens nothing.
    auto start = [audio = std::move(audio), device_id = std::move(device_id), gain = runtime.live_gain_db(),
                  backend = std::move(backend)]() -> Result<AudioCapture> {
        if (backend) return AudioCapture::start(backend, audio, device_id, gain);
        return AudioCapture::start(audio, device_id, gain);
    };
    auto starting = runtime.device_work().run(std::move(start));
    Result<AudioCapture> started = co_await std::move(starting);
    if (!started) {
        co_await runtime.report_error(started.error().message());
        co_return std::nullopt;
    }
    Result<BoundedReceiver<AudioChunk>> chunks = started->take_receiver();
    if (!chunks) {
        co_await runtime.report_error(chunks.error().message());
        co_await end_capture(runtime, std::move(*started));
        co_return std::nullopt;
    }
    OpenCapture open{std::move(*started), std::move(*chunks)};
    if (stop.is_stopped()) {
        co_await close_capture(runtime, std::move(open));
        co_return std::nullopt;
    }
    co_return std::move(open);
}

asio::awaitable<void> close_capture(SessionRuntime& runtime, OpenCapture capture) {
    {
        const BoundedReceiver<AudioChunk> dropped = std::move(capture.chunks);
    }
    co_await end_capture(runtime, std::move(capture.capture));
}

}  // namespace halyard

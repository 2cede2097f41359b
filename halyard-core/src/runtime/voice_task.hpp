#pragma once
// The session task of mode "deepl_voice_mic": captures the microphone, forwards each chunk
// to a realtime speech-translation session (with the configured DeepL key, or through the
// managed session of the start request), shows the input level with every chunk, applies
// every event the session sends back to the caption state and reports how it ended.
//
// Threading: a task on the shared io_context; the realtime session runs as a task of its
// own beside it; the capture is opened and closed on the runtime's blocking pool
// (runtime/capture_open.hpp) and has its own thread. Every failure ends up in the caption
// state.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "audio/audio.hpp"
#include "deepl/deepl_voice.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

// What tests put in place of the platform.
struct VoiceTaskOptions {
    // Empty: the platform's audio layer.
    AudioBackendFactory audio_backend;
    // Reaching the streaming WebSocket (connect, TLS, upgrade).
    std::chrono::milliseconds connect_timeout = websocket_connect_timeout;
};

boost::asio::awaitable<void> run_deepl_voice(std::shared_ptr<SessionRuntime> runtime,
                                             std::optional<std::string> device_id, StopReceiver stop,
                                             VoiceTaskOptions options = {});
boost::asio::awaitable<void> run_managed_deepl_voice(std::shared_ptr<SessionRuntime> runtime, ManagedSessionInfo info,
                                                     std::optional<std::string> device_id, StopReceiver stop,
                                                     VoiceTaskOptions options = {});

// A status becomes the operator status (public status "running"); a message goes to the
// caption state; either is published. The first target update of a session that the
// caption state ignores (a language beyond its limit) is logged as a warning.
boost::asio::awaitable<void> apply_voice_event(const std::shared_ptr<SessionRuntime>& runtime, VoiceEvent event);

}  // namespace halyard

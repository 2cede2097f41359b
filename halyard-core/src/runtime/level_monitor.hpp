#pragma once
// The two tasks that only measure the microphone: the audio monitor (the session task of
// mode "audio_monitor_mic", which tells the operator which device it listens to) and the
// level monitor (the level meter outside sessions, kept in the runtime's monitor slot and
// started by `SessionRuntime::start_level_monitor`). Both publish the input level of
// every chunk and discard the audio; a capture that cannot open lands in the error list.
//
// Threading: each runs as a task on the runtime's executor and opens and closes its
// capture on the runtime's blocking pool (runtime/capture_open.hpp); the capture has a
// thread of its own and reads the runtime's live gain cell at every buffer.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "audio/audio.hpp"

namespace halyard {

class SessionRuntime;

// `backend` replaces the platform's audio layer (tests).
boost::asio::awaitable<void> run_audio_monitor(std::shared_ptr<SessionRuntime> runtime,
                                               std::optional<std::string> device_id, StopReceiver stop,
                                               AudioBackendFactory backend = {});
boost::asio::awaitable<void> run_level_monitor(std::shared_ptr<SessionRuntime> runtime,
                                               std::optional<std::string> device_id, StopReceiver stop,
                                               AudioBackendFactory backend = {});

}  // namespace halyard

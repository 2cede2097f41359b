#pragma once
// How the runtime's tasks (the microphone modes, the audio monitor and the level monitor)
// open the microphone, the one way: the capture starts with the task's audio settings and
// the runtime's live gain, its chunk receiver is taken at once, and a failure goes to the
// error list. Closing a task's capture goes the same way.
//
// Threading: awaited by the task's coroutine on the runtime's executor. Starting a capture
// blocks (up to 5 s for the capture thread's report, a thread join after a failure) and so
// does ending one (a thread join), so both run on the runtime's blocking pool, within the
// audio layer's share of it (an audio layer that hangs holds that share and no more), and
// never on an I/O worker. A capture that opens after its task has gone (aborted during the
// open) is closed on that pool; one that opens after the task's stop signal is closed again;
// a task aborted before its open began opens nothing.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "audio/audio.hpp"
#include "config/config.hpp"

namespace halyard {

class SessionRuntime;

// A task's open capture with its chunk receiver.
struct OpenCapture {
    AudioCapture capture;
    BoundedReceiver<AudioChunk> chunks;
};

// Opens `device_id` (passed on unchanged) with `audio`; `backend` replaces the platform's
// audio layer (tests). Empty when the task is to end at once: the open failed (its message
// is on the error list) or the stop signal came meanwhile (the capture is closed again,
// nothing is reported).
boost::asio::awaitable<std::optional<OpenCapture>> open_capture(SessionRuntime& runtime, AudioConfig audio,
                                                                std::optional<std::string> device_id,
                                                                const StopReceiver& stop,
                                                                AudioBackendFactory backend = {});

// Drops the receiver, then ends the capture; returns once the stream is closed.
boost::asio::awaitable<void> close_capture(SessionRuntime& runtime, OpenCapture capture);

}  // namespace halyard

#pragma once
// Handlers of the audio routes: the input-device list (on the blocking pool, failures
// folded into the answer), the test audio files, the live microphone gain and the level
// meter outside sessions.

#include "api/route_kinds.hpp"

namespace halyard::routes {

// The range the live gain is clamped into, in dB.
inline constexpr float min_gain_db = -24.0f;
inline constexpr float max_gain_db = 36.0f;

Awaitable list_audio_devices(const RequestContext& cx);
Awaitable list_test_audio_files(SessionRuntime& runtime, const RequestContext& cx);
Awaitable set_audio_gain(SessionRuntime& runtime, const RequestContext& cx, AudioGainRequest request);
Awaitable set_audio_monitor(SessionRuntime& runtime, const RequestContext& cx, AudioMonitorRequest request);

}  // namespace halyard::routes

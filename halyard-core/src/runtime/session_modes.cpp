/*
 * Maps each mode name to the function that starts its task. A caller looks a row up by name and
 * calls its starter, which takes what its task needs from the request, hands over the stop
 * receiver and spawns the task on the runtime's executor. The table is a compile-time constant, so
 * the pointers and spans given out stay valid as long as the program runs.
 */
#include "runtime/session_modes.hpp"

#include <algorithm>

#include "runtime/demo_task.hpp"
#include "runtime/level_monitor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/whisper_tasks.hpp"
#include "runtime/voice_task.hpp"

namespace halyard {

namespace {

TaskHandle start_demo(const std::shared_ptr<SessionRuntime>& runtime, const StartRequest&, StopReceiver stop) {
    return spawn_task(runtime->executor(), run_demo(runtime, std::move(stop)));
}

// The road is a template argument, not a parameter, so that each instantiation has exactly the
// signature a table row refers to.
template <WhisperRoad road>
TaskHandle start_whisper_microphone(const std::shared_ptr<SessionRuntime>& runtime, const StartRequest& request,
                                    StopReceiver stop) {
    return spawn_task(runtime->executor(), run_whisper_microphone(runtime, request.device_id, road, std::move(stop)));
}

template <WhisperRoad road>
TaskHandle start_whisper_file(const std::shared_ptr<SessionRuntime>& runtime, const StartRequest& request,
                              StopReceiver stop) {
    // A request without an audio file reaches the task as an empty path; this starter does not
    // reject it.
    return spawn_task(runtime->executor(),
                      run_whisper_file(runtime, request.audio_file.value_or(""), road, std::move(stop)));
}

// The managed road when the request carries a managed session with a voice address,
// the configured DeepL key otherwise.
TaskHandle start_deepl_voice(const std::shared_ptr<SessionRuntime>& runtime, const StartRequest& request,
                             StopReceiver stop) {
    // The session is tested before it is read. One whose voice address is absent or blank takes
    // the configured road below, without an error.
    if (request.managed_session && request.managed_session->has_voice_ws_url())
        return spawn_task(runtime->executor(), run_managed_deepl_voice(runtime, *request.managed_session,
                                                                       request.device_id, std::move(stop)));
    return spawn_task(runtime->executor(), run_deepl_voice(runtime, request.device_id, std::move(stop)));
}

TaskHandle start_audio_monitor(const std::shared_ptr<SessionRuntime>& runtime, const StartRequest& request,
                               StopReceiver stop) {
    return spawn_task(runtime->executor(), run_audio_monitor(runtime, request.device_id, std::move(stop)));
}

// Row order is the order session_modes() lists. Names must stay unique, since a lookup stops at
// the first match.
constexpr SessionMode modes[] = {
    {"demo", ModeInput::none, start_demo},
    {"deepl_voice_mic", ModeInput::audio_device, start_deepl_voice},
    {"whisper_only_mic", ModeInput::audio_device, start_whisper_microphone<WhisperRoad::whisper_only>},
    {"audio_monitor_mic", ModeInput::audio_device, start_audio_monitor},
    {"local_whisper_mic", ModeInput::audio_device, start_whisper_microphone<WhisperRoad::local_whisper>},
    {"whisper_only_file", ModeInput::audio_file, start_whisper_file<WhisperRoad::whisper_only>},
    {"local_whisper_file", ModeInput::audio_file, start_whisper_file<WhisperRoad::local_whisper>},
};

}  // namespace

std::span<const SessionMode> session_modes() { return modes; }

const SessionMode* find_session_mode(std::string_view name) {
    // The comparison is exact and case-sensitive: "Demo" finds nothing and gives null.
    const auto it =
        std::find_if(std::begin(modes), std::end(modes), [&](const SessionMode& m) { return m.name == name; });
    return it == std::end(modes) ? nullptr : &*it;
}

}  // namespace halyard

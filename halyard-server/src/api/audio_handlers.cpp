/*
 * Answers the audio routes by passing work to the session runtime or the audio device worker and
 * turning the outcome into JSON. The device list needs no runtime and reports its failures inside
 * the answer. The gain and monitor handlers first await their change and only then read the
 * status, so the response is built from the state after it.
 */
#include "api/audio_handlers.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/session_handlers.hpp"
#include "audio/audio.hpp"
#include "runtime/runtime.hpp"

namespace halyard::routes {

namespace {

// The "devices" array is present even on failure, when it is empty and "error" stands beside it.
Json device_list_answer(const Result<std::vector<AudioInputDevice>>& listed) {
    Json answer = Json::object();
    Json devices = Json::array();
    if (listed)
        for (const auto& d : *listed) devices.push_back(sorted_keys(d.to_json()));
    answer["devices"] = std::move(devices);
    if (!listed) answer["error"] = listed.error().message();
    return answer;
}

}  // namespace

Awaitable list_audio_devices(const RequestContext& cx) {
    Json answer;
    try {
        auto list = [] { return list_input_devices(); };
        const Result<std::vector<AudioInputDevice>> listed = co_await cx.services.audio_devices->run(list);
        answer = device_list_answer(listed);
    } catch (const std::exception& e) {
        // The listing job itself failed: its failure text is the answer's error.
        answer = Json{{"devices", Json::array()}, {"error", std::string(e.what())}};
    }
    co_return json_response(answer);
}

Awaitable list_test_audio_files(SessionRuntime& runtime, const RequestContext&) {
    const StatusResponse status = co_await runtime.status();
    co_return json_response(Json{{"files", status.test_audio_files}});
}

Awaitable set_audio_gain(SessionRuntime& runtime, const RequestContext&, AudioGainRequest request) {
    // A request for 50 dB is stored as 36 and one for -100 as -24; the clamped value is used in
    // all the steps below.
    const float gain = std::clamp(request.gain_db, min_gain_db, max_gain_db);
    auto store = [gain](AppConfig& config) { config.audio.gain_db = gain; };
    // The configuration and the live cell are separate: the first is what the status reports, the
    // second what captures apply, so both must be set.
    co_await runtime.update_config(std::move(store));
    // Running captures read the cell at their next buffer.
    runtime.live_gain_db().store(gain);
    auto announce = [gain](CaptionState& c) { return c.set_status(fmt::format("gain {:+.1f} dB", gain)); };
    co_await runtime.update_captions(std::move(announce));
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

Awaitable set_audio_monitor(SessionRuntime& runtime, const RequestContext&, AudioMonitorRequest request) {
    co_await runtime.start_level_monitor(std::move(request.device_id));
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

}  // namespace halyard::routes

/*
 * Serves the caption routes by running small callbacks on state that the runtime owns. Reading
 * takes a snapshot and may narrow it to one language; clearing and the test caption change the
 * caption state and answer with the snapshot that came back from that change. New display settings
 * go through the configuration first, are copied out of it after clamping, and then reach the
 * caption state with a status line, so both hold the same numbers.
 */
#include "api/caption_handlers.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/session_handlers.hpp"
#include "runtime/runtime.hpp"

namespace halyard::routes {

namespace {

ServerResponse snapshot_response(const CaptionSnapshot& snapshot) {
    return json_text_response(snapshot.to_json_text());
}

}  // namespace

// An unsent field keeps its stored value. Numbers outside a range move to the nearer bound, so 100
// Hz becomes 30 and 100 ms per word becomes 350; the tentative delay has just an upper bound,
// which lets 0 through.
void apply_caption_settings(CaptionsConfig& captions, const CaptionSettingsUpdate& update) {
    if (update.overlay_refresh_hz) captions.overlay_refresh_hz = std::clamp(*update.overlay_refresh_hz, 0.5, 30.0);
    if (update.tentative_delay_ms) captions.tentative_delay_ms = std::min<std::uint64_t>(*update.tentative_delay_ms, 3000);
    if (update.per_word_display_ms)
        captions.per_word_display_ms = std::clamp<std::uint64_t>(*update.per_word_display_ms, 350, 550);
    if (update.stable_tentative) captions.stable_tentative = *update.stable_tentative;
    if (update.display_tentative) captions.display_tentative = *update.display_tentative;
    if (update.clear_after_silence_ms)
        captions.clear_after_silence_ms = std::clamp<std::uint64_t>(*update.clear_after_silence_ms, 1000, 30000);
}

Awaitable caption_snapshot(SessionRuntime& runtime, const RequestContext&, QueryMap query) {
    CaptionSnapshot snapshot = co_await runtime.caption_snapshot();
    if (const auto lang = query.find("lang"); lang != query.end()) snapshot = snapshot.for_language(lang->second);
    co_return snapshot_response(snapshot);
}

Awaitable clear_captions(SessionRuntime& runtime, const RequestContext&) {
    auto clear = [](CaptionState& c) { return c.clear(); };
    const CaptionSnapshot snapshot = co_await runtime.update_captions(std::move(clear));
    co_return snapshot_response(snapshot);
}

Awaitable test_caption(SessionRuntime& runtime, const RequestContext&, TestCaptionRequest request) {
    const AppConfig config = co_await runtime.current_config();
    // A sent `final` outranks `final_segment`, which counts when `final` is absent or null:
    // `final` false with `final_segment` true gives a tentative caption.
    const Finality finality = request.final.value_or(request.final_segment) ? Finality::final : Finality::tentative;
    auto apply = [&request, finality, source = config.deepl.source_language,
                  target = config.deepl.target_language](CaptionState& c) {
        return c.apply_text(request.source, request.target, finality, source, target);
    };
    const CaptionSnapshot snapshot = co_await runtime.update_captions(std::move(apply));
    co_return snapshot_response(snapshot);
}

Awaitable update_caption_settings(SessionRuntime& runtime, const RequestContext&, CaptionSettingsUpdate request) {
    CaptionsConfig settings;
    auto store = [&request, &settings](AppConfig& config) {
        apply_caption_settings(config.captions, request);
        settings = config.captions;
    };
    // Must finish before the message is formatted, because the callback fills `settings` with the
    // clamped values.
    co_await runtime.update_config(std::move(store));
    const std::string message = fmt::format("captions {:.1f} Hz, delay {} ms, read {} ms/word",
                                            settings.overlay_refresh_hz, settings.tentative_delay_ms,
                                            settings.per_word_display_ms);
    auto announce = [&settings, &message](CaptionState& c) {
        c.set_settings(settings);
        return c.set_status(message);
    };
    co_await runtime.update_captions(std::move(announce));
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

}  // namespace halyard::routes

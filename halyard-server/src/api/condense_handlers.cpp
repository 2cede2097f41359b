/*
 * Applies a condensation request to the live configuration, saves the resulting section to the
 * local settings file and announces it. The range rules sit in one function that works on plain
 * sections, so they can run without a server. The endpoint takes the settings file lock first,
 * changes memory, writes the copy taken during that change, and hands the lock on to the
 * announcement. A failed write ends the request with the error before anything is announced.
 */
#include "api/condense_handlers.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/settings_handlers.hpp"
#include "base/text.hpp"
#include "config/local_settings.hpp"
#include "runtime/runtime.hpp"

namespace halyard::routes {

namespace {

// The upper bound is applied last and wins if the bounds ever cross. Also used for the ratio,
// which is not a time.
double clamp_seconds(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Returns a view into the caller's text, so that text must outlive the result; "/" alone becomes
// empty.
std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string apply_condense_settings(const CondenseSettingsUpdate& update, CaptionCondenseConfig& condense,
                                    OpenAIConfig& openai) {
    if (update.enabled) condense.enabled = *update.enabled;
    // Stored before the target, whose upper bound is the trigger: 4 and 9 sent together end as 4
    // and 4.
    if (update.trigger_lag_seconds) condense.trigger_lag_seconds = clamp_seconds(*update.trigger_lag_seconds, 2.0, 120.0);
    if (update.target_lag_seconds)
        condense.target_lag_seconds =
            clamp_seconds(*update.target_lag_seconds, 1.0, std::max(condense.trigger_lag_seconds, 1.0));
    if (update.cooldown_seconds) condense.cooldown_seconds = clamp_seconds(*update.cooldown_seconds, 0.5, 120.0);
    if (update.timeout_seconds) condense.timeout_seconds = clamp_seconds(*update.timeout_seconds, 0.2, 10.0);
    if (update.min_input_words)
        condense.min_input_words = static_cast<std::size_t>(std::clamp<std::uint64_t>(*update.min_input_words, 8, 500));
    if (update.max_input_words) {
        // Capped at 1000 because std::clamp needs its lower bound not to exceed the upper one, and
        // a stored minimum could be larger.
        const std::uint64_t lo = std::min<std::uint64_t>(condense.min_input_words, 1000);
        condense.max_input_words = static_cast<std::size_t>(std::clamp<std::uint64_t>(*update.max_input_words, lo, 1000));
    } else if (condense.max_input_words < condense.min_input_words) {
        // A raised minimum lifts an unsent maximum: 900 is stored as 500, and a maximum of 180
        // follows to 500.
        condense.max_input_words = condense.min_input_words;
    }
    if (update.max_ratio) condense.max_ratio = clamp_seconds(*update.max_ratio, 0.2, 0.95);
    // Every request: a lowered trigger pulls the target down with it.
    condense.target_lag_seconds =
        clamp_seconds(condense.target_lag_seconds, 1.0, std::max(condense.trigger_lag_seconds, 1.0));

    if (update.openai_api_base_url) {
        const std::string_view base = without_trailing_slashes(trim(*update.openai_api_base_url));
        if (!base.empty()) openai.api_base_url = std::string(base);
    }
    if (update.openai_model) {
        const std::string_view model = trim(*update.openai_model);
        if (!model.empty()) openai.model = std::string(model);
    }
    if (!condense.enabled) return "condense disabled";
    return fmt::format("condense on: trigger {:.1f}s -> target {:.1f}s, managed provider", condense.trigger_lag_seconds,
                       condense.target_lag_seconds);
}

Awaitable update_condense_settings(SessionRuntime& runtime, const RequestContext& cx, CondenseSettingsUpdate update) {
    // Held across both the memory change and the write; otherwise a slower request could overwrite
    // the file with an older copy.
    SessionRuntime::SettingsFilesGuard files = co_await runtime.lock_settings_files();
    std::string message;
    CaptionCondenseConfig condense_copy;
    // Named before they are awaited: g++ 12 destroys temporaries inside a co_await
    // expression twice.
    auto apply = [&](AppConfig& config) {
        message = apply_condense_settings(update, config.condense, config.openai);
        condense_copy = config.condense;
    };
    co_await runtime.update_config(std::move(apply));

    auto save = [root = runtime.project_root(), condense_copy] { return save_condense_config(root, condense_copy); };
    const Result<std::filesystem::path> saved = co_await blocking(cx, std::move(save));
    if (!saved) co_return error_response(saved.error());

    co_return co_await announce_persisted_change(runtime, std::move(files), std::move(message));
}

}  // namespace halyard::routes

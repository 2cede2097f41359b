/*
 * Turns a settings request into changes that must agree: the live config section, the local file
 * and the operator status. The two update coroutines take the settings files guard, apply the
 * request inside `update_config` and copy out the section as it then stands, so the file receives
 * the merged settings and not just the sent fields. File work goes through `blocking`, and an
 * error there returns at once, which drops the guard and skips the announcement. On success the
 * guard moves into `announce_persisted_change`, which lets it go before it asks for the status.
 */
#include "api/settings_handlers.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/session_handlers.hpp"
#include "base/file_util.hpp"
#include "base/text.hpp"
#include "captions/translation_log.hpp"
#include "config/local_settings.hpp"
#include "runtime/runtime.hpp"

namespace halyard::routes {

namespace fs = std::filesystem;

namespace {

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

// The switch, address, slug and interval are replaced on each call, while `tts_audio_allowed` and
// the token keep their value when the request leaves them out.
void apply_relay_settings(RelayConfig& relay, const RelaySettingsUpdate& update) {
    relay.enabled = update.enabled;
    relay.base_url = without_trailing_slashes(trim(update.base_url));
    relay.event_slug = normalize_event_slug(update.event_slug);
    // An absent interval means 250, not the earlier value; 10 is raised to 50 and 60000 lowered to
    // 5000.
    relay.publish_interval_ms = std::clamp<std::uint64_t>(update.publish_interval_ms.value_or(250), 50, 5000);
    if (update.tts_audio_allowed) relay.tts_audio_allowed = *update.tts_audio_allowed;
    assign_trimmed(relay.publish_token, update.publish_token);
}

// Runs twice per request in `update_logging_settings`: on a copy, to learn the folder, then on the
// live section.
void apply_logging_settings(TranslationLogsConfig& logs, const TranslationLogSettingsUpdate& update) {
    logs.enabled = update.enabled;
    assign_trimmed(logs.directory, update.directory);
    if (update.debug_text_events) logs.debug_text_events = *update.debug_text_events;
}

// Takes the guard by value and moves it into the inner block, because a coroutine parameter could
// otherwise hold the lock through the status query as well.
Awaitable announce_persisted_change(SessionRuntime& runtime, SessionRuntime::SettingsFilesGuard files,
                                    std::string message) {
    {
        // Still in the order of the file writes, so the status names the last change.
        const SessionRuntime::SettingsFilesGuard held = std::move(files);
        auto set = [message = std::move(message)](CaptionState& c) { return c.set_status(message); };
        co_await runtime.update_captions(std::move(set));
    }
    const StatusResponse status = co_await runtime.status();
    co_return status_response(status);
}

Awaitable update_relay_settings(SessionRuntime& runtime, const RequestContext& cx, RelaySettingsUpdate request) {
    std::optional<std::string> token_to_save;
    if (request.publish_token) token_to_save = std::string(trim(*request.publish_token));
    SessionRuntime::SettingsFilesGuard files = co_await runtime.lock_settings_files();
    RelayConfig relay;
    // Both captures refer to this coroutine's frame, which stays alive while `update_config` is
    // awaited.
    auto store = [&request, &relay](AppConfig& config) {
        apply_relay_settings(config.relay, request);
        relay = config.relay;
    };
    co_await runtime.update_config(std::move(store));

    const fs::path root = runtime.project_root();
    // A blank token is cleared in memory but not saved, and an absent or null save flag counts as
    // yes. The token goes first: if the dotenv file refuses it, the TOML file is not touched.
    if (token_to_save && !token_to_save->empty() && request.save_publish_token.value_or(true)) {
        auto save_token = [root, token = *token_to_save] {
            return set_local_env_var(root, "HALYARD_RELAY_TOKEN", token);
        };
        const Result<fs::path> saved = co_await blocking(cx, std::move(save_token));
        if (!saved) co_return error_response(saved.error());
    }
    // The record's token never reaches the TOML writer.
    RelayConfig to_write = relay;
    to_write.publish_token.clear();
    auto save = [root, to_write] { return save_relay_config(root, to_write); };
    const Result<fs::path> written = co_await blocking(cx, std::move(save));
    if (!written) co_return error_response(written.error());

    std::string message = relay.enabled ? fmt::format("relay enabled {}", relay.event_slug) : "relay disabled";
    co_return co_await announce_persisted_change(runtime, std::move(files), std::move(message));
}

Awaitable update_logging_settings(SessionRuntime& runtime, const RequestContext& cx,
                                  TranslationLogSettingsUpdate request) {
    // Applies even when the log is being turned off, and comes before the lock because it needs
    // nothing but the request.
    if (request.directory) {
        if (auto s = check_logs_directory(*request.directory); !s) co_return error_response(s.error());
    }
    SessionRuntime::SettingsFilesGuard files = co_await runtime.lock_settings_files();
    // The folder is checked before anything changes: one that cannot be created leaves the
    // live settings untouched, so later session starts are not refused because of it. The
    // section can change only under the files lock, so this is what the request makes of it.
    const AppConfig current = co_await runtime.current_config();
    TranslationLogsConfig logs = current.logs;
    apply_logging_settings(logs, request);

    const fs::path root = runtime.project_root();
    // A disabled log needs no folder, so a path that cannot be created is accepted then.
    if (logs.enabled) {
        // The folder is worked out in the capture, before the pool runs the lambda.
        // `create_directories` also returns false for a folder that already exists, so only `ec`
        // tells a failure.
        auto create = [folder = effective_logs_directory(logs.directory)]() -> Status {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) return fail(os_error_text(ec.value()));
            return {};
        };
        const Status created = co_await blocking(cx, std::move(create));
        if (!created) co_return error_response(created.error());
    }
    // Only the sent fields change, in place.
    auto store = [&request, &logs](AppConfig& config) {
        apply_logging_settings(config.logs, request);
        logs = config.logs;
    };
    co_await runtime.update_config(std::move(store));
    auto save = [root, logs] { return save_logs_config(root, logs); };
    const Result<fs::path> written = co_await blocking(cx, std::move(save));
    if (!written) co_return error_response(written.error());

    std::string message = logs.enabled ? "translation logs enabled" : "translation logs disabled";
    co_return co_await announce_persisted_change(runtime, std::move(files), std::move(message));
}

}  // namespace halyard::routes

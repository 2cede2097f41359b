#pragma once
// Handlers of the persisted settings: the caption relay (its publish token goes to the
// local dotenv file only, never to TOML, a log line or an answer) and the translation
// log. Each changes the live section, writes the local file on the blocking pool after
// the configuration lock is released, then announces the change and answers the status;
// the runtime's settings files lock is held from the change through the announcement, so
// concurrent requests write the files in the order of their changes.

#include <string>

#include "api/route_kinds.hpp"
#include "config/config.hpp"
#include "runtime/settings_files_guard.hpp"

namespace halyard::routes {

Awaitable update_relay_settings(SessionRuntime& runtime, const RequestContext& cx, RelaySettingsUpdate request);
Awaitable update_logging_settings(SessionRuntime& runtime, const RequestContext& cx,
                                  TranslationLogSettingsUpdate request);

// Sets the operator status to `message` and publishes, then releases `files` and answers
// the status record: the last step of every persisted-settings handler.
Awaitable announce_persisted_change(SessionRuntime& runtime, SettingsFilesGuard files, std::string message);

// The request's changes to the relay section.
void apply_relay_settings(RelayConfig& relay, const RelaySettingsUpdate& update);
// The request's changes to the translation-log section.
void apply_logging_settings(TranslationLogsConfig& logs, const TranslationLogSettingsUpdate& update);

}  // namespace halyard::routes

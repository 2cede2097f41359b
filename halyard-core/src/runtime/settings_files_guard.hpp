#pragma once
// The hold on the local settings files (local.toml and the local .env) that a change of
// persisted settings keeps from its change of the live configuration until its files are
// written (`SessionRuntime::lock_settings_files`), on its own for the callers that pass
// one on without touching the runtime.

#include <variant>

#include "async/async_lock.hpp"

namespace halyard {

using SettingsFilesGuard = AsyncMutex<std::monostate>::Guard;

}  // namespace halyard

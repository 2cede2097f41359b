#pragma once
// Handler of the condensation settings: POST /api/captions/condense clamps every sent
// value into its range, stores the `condense` section in memory and in the local settings
// file, keeps the language-model address and model in memory only, and announces the
// change in the operator status.

#include "api/route_kinds.hpp"
#include "config/config.hpp"

namespace halyard::routes {

// Applies a request to the two sections; returns the operator status message.
std::string apply_condense_settings(const CondenseSettingsUpdate& update, CaptionCondenseConfig& condense,
                                    OpenAIConfig& openai);

Awaitable update_condense_settings(SessionRuntime& runtime, const RequestContext& cx, CondenseSettingsUpdate update);

}  // namespace halyard::routes

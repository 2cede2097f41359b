#pragma once
// Handlers of the caption routes: the current snapshot (optionally for one language),
// clearing the captions, a test caption and the caption display settings. Every change is
// published at once, like any caption change of a session.

#include "api/route_kinds.hpp"
#include "config/config.hpp"

namespace halyard::routes {

Awaitable caption_snapshot(SessionRuntime& runtime, const RequestContext& cx, QueryMap query);
Awaitable clear_captions(SessionRuntime& runtime, const RequestContext& cx);
Awaitable test_caption(SessionRuntime& runtime, const RequestContext& cx, TestCaptionRequest request);
Awaitable update_caption_settings(SessionRuntime& runtime, const RequestContext& cx, CaptionSettingsUpdate request);

// The sent fields stored into the settings, each clamped into its range.
void apply_caption_settings(CaptionsConfig& captions, const CaptionSettingsUpdate& update);

}  // namespace halyard::routes

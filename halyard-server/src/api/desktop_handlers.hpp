#pragma once
// Handlers of the desktop-service routes: native overlay windows, the folder picker, the
// clipboard and the system browser. Each is a blocking call, run on the blocking pool by
// its route.

#include <string>

#include "api/route_kinds.hpp"

namespace halyard::routes {

ServerResponse native_overlay_status(DesktopIntegration& desktop);
ServerResponse native_overlay_screens(DesktopIntegration& desktop);
ServerResponse start_native_overlay(DesktopIntegration& desktop, NativeOverlayStartRequest request);
ServerResponse stop_native_overlay(DesktopIntegration& desktop);
ServerResponse system_pick_directory(DesktopIntegration& desktop, DirectoryPickerRequest request);
ServerResponse system_copy_text(DesktopIntegration& desktop, CopyTextRequest request);
// The address is checked before the desktop services are asked for.
Awaitable system_open_url(const RequestContext& cx, OpenUrlRequest request);

}  // namespace halyard::routes

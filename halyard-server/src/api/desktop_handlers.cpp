/*
 * Turns parsed desktop requests into server responses. Handlers taking the desktop by reference
 * call it directly, so they hold their thread until it returns; opening a URL is instead a
 * coroutine that moves the call to the blocking pool itself. Failures become error responses
 * carrying the desktop's own error.
 */
#include "api/desktop_handlers.hpp"

#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace halyard::routes {

namespace {

Json one_key(std::string_view key, Json value) {
    Json j = Json::object();
    j[std::string(key)] = std::move(value);
    return j;
}

}  // namespace

ServerResponse native_overlay_status(DesktopIntegration& desktop) { return json_response(desktop.overlay_status()); }

ServerResponse native_overlay_screens(DesktopIntegration& desktop) { return json_response(desktop.overlay_screens()); }

ServerResponse start_native_overlay(DesktopIntegration& desktop, NativeOverlayStartRequest request) {
    return json_or_error(desktop.start_overlays(request));
}

ServerResponse stop_native_overlay(DesktopIntegration& desktop) { return json_or_error(desktop.stop_overlays()); }

ServerResponse system_pick_directory(DesktopIntegration& desktop, DirectoryPickerRequest request) {
    const auto picked = desktop.pick_directory(std::move(request.directory));
    if (!picked) return error_response(picked.error());
    // The Result holds an optional: an empty one is a cancelled dialog and gives
    // {"directory":null}, a success rather than an error.
    return json_response(one_key("directory", *picked ? Json(**picked) : Json(nullptr)));
}

ServerResponse system_copy_text(DesktopIntegration& desktop, CopyTextRequest request) {
    if (auto done = desktop.copy_text(request.text); !done) return error_response(done.error());
    return json_response(one_key("copied", true));
}

Awaitable system_open_url(const RequestContext& cx, OpenUrlRequest request) {
    std::string url(trim(request.url));
    if (!url.starts_with("https://") && !url.starts_with("http://127.0.0.1:"))
        co_return error_response(Error("unsupported URL for system browser"));
    auto desktop = cx.state.desktop;
    if (!desktop) co_return no_desktop();
    // The job owns its copies of the desktop handle and the URL, since it runs on another thread.
    auto call = [desktop, url = std::move(url)] { return desktop->open_url(url); };
    const Status done = co_await blocking(cx, call);
    if (!done) co_return error_response(done.error());
    co_return json_response(one_key("opened", true));
}

}  // namespace halyard::routes

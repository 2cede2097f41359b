/*
 * Answers desktop calls without keeping state or opening anything; apart from the process id, the
 * answers are constants. Status, screens and stop succeed, while starting overlays, copying and
 * opening a URL fail with a text for the user.
 */
#include "api/desktop_integration.hpp"

#include <unistd.h>

namespace halyard {

Json HeadlessDesktop::overlay_status() {
    Json s = Json::object();
    s["command"] = Json::array({"canopy", "native-overlay"});
    s["last_error"] = "";
    s["log_path"] = "";
    s["pid"] = static_cast<std::int64_t>(::getpid());
    s["returncode"] = nullptr;
    s["running"] = false;
    s["supported"] = false;
    return sorted_keys(s);
}

Json HeadlessDesktop::overlay_screens() {
    Json s = Json::object();
    s["screens"] = Json::array();
    s["supported"] = false;
    return s;
}

Result<Json> HeadlessDesktop::start_overlays(const NativeOverlayStartRequest&) {
    return fail("no displays available");
}

Result<Json> HeadlessDesktop::stop_overlays() { return overlay_status(); }

// The empty optional sits inside a successful Result, which callers read as a cancelled dialog and
// not as a failure.
Result<std::optional<std::string>> HeadlessDesktop::pick_directory(std::optional<std::string>) {
    return std::optional<std::string>{};
}

Status HeadlessDesktop::copy_text(const std::string&) {
    return fail("the clipboard is not available without the desktop shell");
}

Status HeadlessDesktop::open_url(const std::string&) {
    return fail("opening web addresses is not available without the desktop shell");
}

}  // namespace halyard

#pragma once
// How the server reaches the desktop shell: overlay windows, folder picker, clipboard and
// the system's handler for web addresses. The shell implements it once; the server calls
// it from its handlers, possibly from several threads at once, so implementations must be
// safe to share. Every call is synchronous and may block until its work is done; the
// server therefore makes these calls on its blocking pool, never on the network threads.

#include <memory>
#include <optional>
#include <string>

#include "api/request_records.hpp"
#include "base/error.hpp"
#include "base/json_util.hpp"

namespace halyard {

class DesktopIntegration {
public:
    virtual ~DesktopIntegration() = default;

    // The overlay status object.
    virtual Json overlay_status() = 0;
    // The screens object; a failure to read the displays is reported inside it.
    virtual Json overlay_screens() = 0;
    // Opens overlay windows; the overlay status object, or an error with a display text.
    virtual Result<Json> start_overlays(const NativeOverlayStartRequest& request) = 0;
    virtual Result<Json> stop_overlays() = 0;
    // The chosen folder, nothing when the dialog was cancelled, or an error.
    virtual Result<std::optional<std::string>> pick_directory(std::optional<std::string> start_folder) = 0;
    virtual Status copy_text(const std::string& text) = 0;
    virtual Status open_url(const std::string& url) = 0;
};

// For builds and tests without the desktop shell: there are no displays, the folder
// dialog is always cancelled, and clipboard and browser are unavailable.
class HeadlessDesktop final : public DesktopIntegration {
public:
    Json overlay_status() override;
    Json overlay_screens() override;
    Result<Json> start_overlays(const NativeOverlayStartRequest& request) override;
    Result<Json> stop_overlays() override;
    Result<std::optional<std::string>> pick_directory(std::optional<std::string> start_folder) override;
    Status copy_text(const std::string& text) override;
    Status open_url(const std::string& url) override;
};

}  // namespace halyard

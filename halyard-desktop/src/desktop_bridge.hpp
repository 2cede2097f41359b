#pragma once
// The desktop services offered to the local server: overlay windows on chosen displays, a
// folder picker, the clipboard and the system browser. Safe to call from any thread; the
// window work itself is done by the host on the GUI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/desktop_integration.hpp"
#include "base/error.hpp"
#include "base/json_util.hpp"
#include "desktop/desktop_host.hpp"
#include "desktop/overlay.hpp"

namespace halyard::desktop {

class DesktopBridge final : public DesktopIntegration {
public:
    using Pause = std::function<void(std::chrono::milliseconds)>;

    DesktopBridge(std::shared_ptr<DesktopHost> host, std::string base_url, Pause pause = {});

    Json overlay_status() override;
    Json overlay_screens() override;
    Result<Json> start_overlays(const NativeOverlayStartRequest& request) override;
    Result<Json> stop_overlays() override;
    Result<std::optional<std::string>> pick_directory(std::optional<std::string> start) override;
    Status copy_text(const std::string& text) override;
    Status open_url(const std::string& url) override;

    std::vector<std::string> list_overlay_labels();
    // The generation the next start that gets as far as opening windows will use.
    std::uint64_t next_generation() const { return overlay_generation_.load(); }

private:
    std::shared_ptr<DesktopHost> host_;
    std::string base_url_;
    Pause pause_;
    std::mutex overlay_label_lock_;
    std::vector<std::string> overlay_labels_;
    std::atomic<std::uint64_t> overlay_generation_{1};
};

}  // namespace halyard::desktop

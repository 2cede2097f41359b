#include "desktop/desktop_bridge.hpp"

#include <algorithm>
#include <thread>

#include <unistd.h>

#include "base/text.hpp"

namespace halyard::desktop {

DesktopBridge::DesktopBridge(std::shared_ptr<DesktopHost> host, std::string base_url, Pause pause)
    : host_(std::move(host)), base_url_(std::move(base_url)), pause_(std::move(pause)) {
    if (!pause_) pause_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

std::vector<std::string> DesktopBridge::list_overlay_labels() {
    std::vector<std::string> tracked;
    {
        std::lock_guard lock(overlay_label_lock_);
        tracked = overlay_labels_;
    }
    // A window that went away by another path than a stop (closed by the window manager,
    // destroyed from outside) is forgotten, so that no report names a window not there.
    std::vector<std::string> gone;
    for (const auto& label : tracked)
        if (!host_->is_window_open(label)) gone.push_back(label);
    if (!gone.empty()) {
        std::lock_guard lock(overlay_label_lock_);
        std::erase_if(overlay_labels_,
                      [&](const std::string& l) { return std::find(gone.begin(), gone.end(), l) != gone.end(); });
        std::erase_if(tracked,
                      [&](const std::string& l) { return std::find(gone.begin(), gone.end(), l) != gone.end(); });
    }
    return merge_overlay_labels(std::move(tracked), host_->open_window_labels());
}

Json DesktopBridge::overlay_status() {
    bool running = false;
    for (const auto& label : list_overlay_labels()) {
        if (host_->is_window_open(label)) {
            running = true;
            break;
        }
    }
    return overlay_status_json(running, static_cast<std::int64_t>(::getpid()));
}

Json DesktopBridge::overlay_screens() {
    auto displays = host_->displays();
    return screens_json(displays, displays ? host_->primary_display_name() : std::nullopt);
}

Result<Json> DesktopBridge::start_overlays(const NativeOverlayStartRequest& request) {
    const std::uint64_t screen = request.screen;
    const bool all_screens = request.all_screens;
    const OverlayPageOptions page{request.language, request.font_size, request.bottom, request.width, request.debug_bg};
    if (auto stopped = stop_overlays(); !stopped) return fail(stopped.error());
    auto displays = host_->displays();
    if (!displays) return fail(displays.error());
    if (displays->empty()) return fail("no displays available");

    std::vector<std::size_t> chosen;
    if (all_screens) {
        for (std::size_t i = 0; i < displays->size(); ++i) chosen.push_back(i);
    } else {
        if (screen >= displays->size()) return fail(display_index_error(screen));
        chosen.push_back(static_cast<std::size_t>(screen));
    }
    // Checked before any window opens (and before a generation is used): without it the
    // overlay would blank the display it was meant to caption.
    if (auto transparent = host_->check_transparency(); !transparent) return fail(transparent.error());

    const std::uint64_t generation = overlay_generation_.fetch_add(1);
    const std::string address = overlay_page_address(base_url_, page);
    std::vector<std::string> opened;
    for (std::size_t index : chosen) {
        std::string label = overlay_label(index, generation);
        // Windows opened before a failure stay open, untracked; the next stop finds them by name.
        if (auto created = host_->open_overlay_window(label, address, (*displays)[index]); !created)
            return fail(created.error());
        opened.push_back(std::move(label));
    }
    {
        std::lock_guard lock(overlay_label_lock_);
        overlay_labels_ = std::move(opened);
    }
    return overlay_status();
}

Result<Json> DesktopBridge::stop_overlays() {
    for (const auto& label : list_overlay_labels())
        if (host_->is_window_open(label)) host_->close_window(label);
    {
        std::lock_guard lock(overlay_label_lock_);
        overlay_labels_.clear();
    }
    // Lets the closed windows go away before their state is reported.
    pause_(std::chrono::milliseconds(120));
    return overlay_status();
}

Result<std::optional<std::string>> DesktopBridge::pick_directory(std::optional<std::string> start) {
    std::optional<std::string> folder;
    if (start && !is_blank(*start)) folder = std::string(trim(*start));
    return host_->pick_directory(folder);
}

Status DesktopBridge::copy_text(const std::string& text) { return host_->copy_text(text); }

Status DesktopBridge::open_url(const std::string& url) { return host_->open_url(url); }

}  // namespace halyard::desktop

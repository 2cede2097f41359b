#pragma once
// What the desktop bridge needs of the window system and the desktop. The program's one
// implementation runs every call on the GUI thread (qt_host.hpp); tests use a fake.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/overlay.hpp"

namespace halyard::desktop {

class DesktopHost {
public:
    virtual ~DesktopHost() = default;

    // Displays in the window system's order.
    virtual Result<std::vector<DisplayInfo>> displays() = 0;
    // Name of the primary display; none when there is none or it has no name.
    virtual std::optional<std::string> primary_display_name() = 0;
    // Labels of every open window of the program.
    virtual std::vector<std::string> open_window_labels() = 0;
    virtual bool is_window_open(const std::string& label) = 0;
    // Creates the transparent, frameless, always-on-top, click-through window on the
    // display showing `url`, and shows it without taking the focus.
    virtual Status open_overlay_window(const std::string& label, const std::string& url,
                                       const DisplayInfo& display) = 0;
    // Asks the window to close; a window that is not open is no error.
    virtual void close_window(const std::string& label) = 0;
    // Whether a window drawn transparent shows what lies beneath it on this display; the
    // error, in the operator's words, says why not.
    virtual Status check_transparency() = 0;

    // Folder dialog; nothing when cancelled or when the dialog fails.
    virtual std::optional<std::string> pick_directory(const std::optional<std::string>& start) = 0;
    virtual Status copy_text(const std::string& text) = 0;
    virtual Status open_url(const std::string& url) = 0;
};

}  // namespace halyard::desktop

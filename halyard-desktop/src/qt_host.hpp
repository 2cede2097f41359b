#pragma once
// The desktop host on Qt: the displays, the program's windows by label, the overlay
// windows, the folder dialog, the clipboard and the system browser. Every call may come
// from any thread; window work is carried out on the GUI thread, and no disk is waited
// for there: the folder dialog's starting folder is looked up first, off that thread, so
// `pick_directory` is to be called from another.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "desktop/desktop_host.hpp"
#include "desktop/folder_check.hpp"

namespace halyard::desktop {

// How long the folder dialog waits for the disk of its starting folder before it opens
// elsewhere: ample for a disk that is awake, short for an operator waiting for a dialog.
inline constexpr std::chrono::milliseconds default_dialog_folder_bound{1500};

class QtDesktopHost : public DesktopHost {
public:
    // Must be created on the GUI thread, after the QApplication.
    explicit QtDesktopHost(std::chrono::milliseconds dialog_folder_bound = default_dialog_folder_bound);
    ~QtDesktopHost() override;

    Result<std::vector<DisplayInfo>> displays() override;
    std::optional<std::string> primary_display_name() override;
    std::vector<std::string> open_window_labels() override;
    bool is_window_open(const std::string& label) override;
    Status open_overlay_window(const std::string& label, const std::string& url,
                               const DisplayInfo& display) override;
    void close_window(const std::string& label) override;
    Status check_transparency() override;
    // Opens at `start` once the disk holding it has answered, within a bound, else at the
    // user's home (and says so in the log). The calling thread waits for both.
    std::optional<std::string> pick_directory(const std::optional<std::string>& start) override;
    Status copy_text(const std::string& text) override;
    Status open_url(const std::string& url) override;

    // GUI thread only: the window map by label.
    void register_window(const std::string& label, QWidget* window);
    QWidget* find_window(const std::string& label);

private:
    class WindowGoneFilter;

    std::unique_ptr<QObject> context_;
    std::map<std::string, QPointer<QWidget>> windows_;
    std::unique_ptr<WindowGoneFilter> gone_filter_;
    FolderCheck folder_check_;
    std::chrono::milliseconds dialog_folder_bound_;
};

// Opens an http or https address with the system's default handler, handing it over as
// given, as one argument that no shell reads; does not wait for the handler.
Status open_in_browser(const std::string& url);

}  // namespace halyard::desktop

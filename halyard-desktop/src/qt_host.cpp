#include "desktop/qt_host.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#ifdef HALYARD_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

#include "base/text.hpp"
#include "base/user_profile.hpp"
#include "desktop/desktop_log.hpp"
#include "desktop/gui_thread.hpp"

namespace halyard::desktop {

namespace {

std::string to_std(const QString& s) { return s.toStdString(); }

DisplayInfo display_of(const QScreen* screen) {
    DisplayInfo d;
    if (!screen->name().isEmpty()) d.name = to_std(screen->name());
    d.scale = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    d.width = static_cast<std::uint32_t>(std::lround(g.width() * d.scale));
    d.height = static_cast<std::uint32_t>(std::lround(g.height() * d.scale));
    d.x = static_cast<std::int32_t>(std::lround(g.x() * d.scale));
    d.y = static_cast<std::int32_t>(std::lround(g.y() * d.scale));
    return d;
}

QScreen* screen_at(const DisplayInfo& display) {
    for (QScreen* s : QGuiApplication::screens()) {
        const DisplayInfo d = display_of(s);
        if (d.x == display.x && d.y == display.y && d.name == display.name) return s;
    }
    return nullptr;
}

#ifdef HALYARD_HAVE_XCB
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

xcb_connection_t* x11_connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The X screen the program was started on: the S of DISPLAY's "host:N.S", else 0.
int x11_screen_number() {
    const char* display = std::getenv("DISPLAY");
    if (!display) return 0;
    const char* colon = std::strrchr(display, ':');
    const char* dot = colon ? std::strchr(colon, '.') : nullptr;
    return dot ? std::atoi(dot + 1) : 0;
}
#endif

// Under X11 a transparent window shows what lies beneath it only while a compositing
// manager runs, which then owns the selection _NET_WM_CM_S<screen>. A Wayland compositor
// always composites, and an offscreen platform shows nothing to anyone: both pass.
Status compositing_status() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return {};
#ifdef HALYARD_HAVE_XCB
    xcb_connection_t* c = x11_connection();
    if (!c) return {};
    const std::string name = "_NET_WM_CM_S" + std::to_string(x11_screen_number());
    const xcb_atom_t selection = intern(c, name.c_str());
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    if (!owned) return fail(std::string(no_compositor_message));
#endif
    return {};
}

// Before the window is mapped: out of the taskbar and the pager, and on every workspace.
// Where the window system does not speak X11, the window flags alone must do.
void mark_overlay_window(QWidget* window) {
#ifdef HALYARD_HAVE_XCB
    xcb_connection_t* c = x11_connection();
    if (!c) return;
    const auto win = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t states[] = {intern(c, "_NET_WM_STATE_SKIP_TASKBAR"), intern(c, "_NET_WM_STATE_SKIP_PAGER"),
                                 intern(c, "_NET_WM_STATE_STICKY")};
    xcb_change_property(c, XCB_PROP_MODE_APPEND, win, intern(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3, states);
    const std::uint32_t all_desktops = 0xFFFFFFFFu;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, intern(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &all_desktops);
    xcb_flush(c);
#else
    (void)window;
#endif
}

// After mapping, a window manager only listens to requests sent to the root window.
void request_all_workspaces(QWidget* window) {
#ifdef HALYARD_HAVE_XCB
    xcb_connection_t* c = x11_connection();
    if (!c) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen) return;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = static_cast<xcb_window_t>(window->winId());
    ev.type = intern(c, "_NET_WM_DESKTOP");
    ev.data.data32[0] = 0xFFFFFFFFu;
    ev.data.data32[1] = 1;
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
#else
    (void)window;
#endif
}

// Where the folder dialog opens: the folder asked for once its disk has answered (whatever
// it holds: a missing folder or a file is the dialog's to deal with), else the user's home,
// or the file system's root when the environment names none; the log says so.
std::string dialog_start_folder(const FolderCheck& check, std::chrono::milliseconds bound,
                                const std::string& asked) {
    const FolderAnswer answer = check.check(std::filesystem::path(asked), bound);
    if (answer == FolderAnswer::answered) return asked;
    std::string instead = user_profile_folder().value_or("/");
    if (answer == FolderAnswer::no_answer)
        log_operator_warning("the folder dialog opens at {} instead of {}: that folder did not answer within {} s; "
                             "check the drive or network folder that holds it",
                             to_valid_utf8(instead), to_valid_utf8(asked), bound.count() / 1000.0);
    else
        log_operator_warning("the folder dialog opens at {} instead of {} without looking at it: folders it was to "
                             "open at earlier still have not answered; check the drive or network folder that "
                             "holds them",
                             to_valid_utf8(instead), to_valid_utf8(asked));
    return instead;
}

}  // namespace

// Qt keeps a widget whose native window another client destroyed (XDestroyWindow): it
// would still count as shown. This filter sees the X server's notice and lets the overlay
// window go as if it had been closed. GUI thread only.
class QtDesktopHost::WindowGoneFilter : public QAbstractNativeEventFilter {
public:
    explicit WindowGoneFilter(std::function<void(const std::string&)> forget) : forget_(std::move(forget)) {}

    void watch(QWidget* window, const std::string& label) {
        watched_[static_cast<std::uint64_t>(window->winId())] = {QPointer<QWidget>(window), label};
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
#ifdef HALYARD_HAVE_XCB
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
        const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
        auto it = watched_.find(destroyed->window);
        if (it == watched_.end()) return false;
        auto [window, label] = it->second;
        watched_.erase(it);
        if (window) {
            log_debug("overlay window destroyed from outside label={}", label);
            forget_(label);
            window->deleteLater();
        }
#else
        (void)type;
        (void)message;
#endif
        return false;
    }

private:
    std::function<void(const std::string&)> forget_;
    std::map<std::uint64_t, std::pair<QPointer<QWidget>, std::string>> watched_;
};

QtDesktopHost::QtDesktopHost(std::chrono::milliseconds dialog_folder_bound)
    : context_(std::make_unique<QObject>()),
      gone_filter_(std::make_unique<WindowGoneFilter>([this](const std::string& label) { windows_.erase(label); })),
      dialog_folder_bound_(dialog_folder_bound) {
    QCoreApplication::instance()->installNativeEventFilter(gone_filter_.get());
}

QtDesktopHost::~QtDesktopHost() {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(gone_filter_.get());
}

Result<std::vector<DisplayInfo>> QtDesktopHost::displays() {
    return run_on_gui(context_.get(), [] {
        std::vector<DisplayInfo> out;
        for (const QScreen* s : QGuiApplication::screens()) out.push_back(display_of(s));
        return out;
    });
}

std::optional<std::string> QtDesktopHost::primary_display_name() {
    auto name = run_on_gui(context_.get(), []() -> std::optional<std::string> {
        const QScreen* s = QGuiApplication::primaryScreen();
        if (!s || s->name().isEmpty()) return std::nullopt;
        return to_std(s->name());
    });
    return name ? *name : std::nullopt;
}

std::vector<std::string> QtDesktopHost::open_window_labels() {
    auto labels = run_on_gui(context_.get(), [this] {
        std::vector<std::string> out;
        for (auto it = windows_.begin(); it != windows_.end();) {
            if (it->second.isNull()) {
                it = windows_.erase(it);
            } else {
                out.push_back(it->first);
                ++it;
            }
        }
        return out;
    });
    return labels ? *labels : std::vector<std::string>{};
}

bool QtDesktopHost::is_window_open(const std::string& label) {
    // A window hidden by a close it has not finished, or whose native window is gone, is
    // not there for the operator.
    auto open = run_on_gui(context_.get(), [this, &label] {
        QWidget* window = find_window(label);
        return window != nullptr && window->isVisible();
    });
    return open && *open;
}

Status QtDesktopHost::check_transparency() {
    auto checked = run_on_gui(context_.get(), [] { return compositing_status(); });
    if (!checked) return fail(checked.error());
    return *checked;
}

Status QtDesktopHost::open_overlay_window(const std::string& label, const std::string& url,
                                          const DisplayInfo& display) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid()) return fail("invalid overlay address {}: {}", url, to_std(address.errorString()));
    auto opened = run_on_gui(context_.get(), [this, &label, &address, &display]() -> Status {
        auto* view = new QWebEngineView();
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->setAttribute(Qt::WA_TranslucentBackground);
        view->setAttribute(Qt::WA_ShowWithoutActivating);
        // Frameless, above everything, out of the taskbar, never focused, and every mouse
        // event passes through to what lies beneath.
        view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput);
        view->setFocusPolicy(Qt::NoFocus);
        view->setWindowTitle(QString::fromUtf8(overlay_window_title.data(),
                                               static_cast<qsizetype>(overlay_window_title.size())));
        view->setWindowRole(QString::fromStdString(label));
        view->setObjectName(QString::fromStdString(label));
        view->page()->setBackgroundColor(Qt::transparent);
        if (QScreen* screen = screen_at(display)) view->setScreen(screen);
        const LogicalRect r = logical_rect(display);
        const QRect geometry(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                             static_cast<int>(std::lround(r.width)), static_cast<int>(std::lround(r.height)));
        view->setFixedSize(geometry.size());
        view->move(geometry.topLeft());
        view->load(address);
        register_window(label, view);
        view->winId();
        gone_filter_->watch(view, label);
        mark_overlay_window(view);
        view->show();
        request_all_workspaces(view);
        log_debug("overlay window opened label={} x={} y={} width={} height={} url={}", label, geometry.x(),
                  geometry.y(), geometry.width(), geometry.height(), address.toString().toStdString());
        return {};
    });
    if (!opened) return fail(opened.error());
    return *opened;
}

void QtDesktopHost::close_window(const std::string& label) {
    (void)run_on_gui(context_.get(), [this, &label] {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        QPointer<QWidget> window = it->second;
        windows_.erase(it);
        if (window) {
            window->close();
            window->deleteLater();
            log_debug("overlay window closed label={}", label);
        }
    });
}

std::optional<std::string> QtDesktopHost::pick_directory(const std::optional<std::string>& start) {
    // The dialog looks its starting folder up on the GUI thread, which paints every window
    // of the program: a disk that does not answer must not be met there.
    std::optional<std::string> open_at;
    if (start) open_at = dialog_start_folder(folder_check_, dialog_folder_bound_, *start);
    auto chosen = run_on_gui(context_.get(), [&open_at]() -> std::optional<std::string> {
        const QString folder = QFileDialog::getExistingDirectory(
            nullptr, QStringLiteral("Choose translation logs folder"),
            open_at ? QString::fromStdString(*open_at) : QString(), QFileDialog::ShowDirsOnly);
        if (folder.isEmpty()) return std::nullopt;
        return to_valid_utf8(folder.toStdString());
    });
    return chosen ? *chosen : std::nullopt;
}

Status QtDesktopHost::copy_text(const std::string& text) {
    auto copied = run_on_gui(context_.get(), [&text]() -> Status {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return fail("no clipboard is available");
        clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        return {};
    });
    if (!copied) return fail(copied.error());
    return *copied;
}

Status QtDesktopHost::open_url(const std::string& url) { return open_in_browser(url); }

void QtDesktopHost::register_window(const std::string& label, QWidget* window) { windows_[label] = window; }

QWidget* QtDesktopHost::find_window(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    if (it->second.isNull()) {
        windows_.erase(it);
        return nullptr;
    }
    return it->second.data();
}

Status open_in_browser(const std::string& url) {
    // Read tolerantly: a blank, "|", "{" or a stray "%" is the browser's to deal with. Only
    // what is no web address at all (a bad host or port, another scheme) stays here.
    const QUrl address(QString::fromStdString(url), QUrl::TolerantMode);
    if (!address.isValid()) return fail("the desktop cannot open this address: {}", to_std(address.errorString()));
    const QString scheme = address.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return fail("the desktop opens only http and https addresses, not {}", to_std(scheme));
    // The address goes to the handler as its one argument; no shell is involved.
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    process.setArguments({QString::fromStdString(url)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) return fail(to_std(process.errorString()));
    return {};
}

}  // namespace halyard::desktop

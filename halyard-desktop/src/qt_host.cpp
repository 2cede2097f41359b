#include "qt_host.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <QClipboard>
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
#include "desktop_log.hpp"
#include "gui_thread.hpp"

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
#endif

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

}  // namespace

QtDesktopHost::QtDesktopHost() : context_(std::make_unique<QObject>()) {}

QtDesktopHost::~QtDesktopHost() = default;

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
    auto open = run_on_gui(context_.get(), [this, &label] { return find_window(label) != nullptr; });
    return open && *open;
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
        view->setWindowTitle(QString::fromUtf8(kOverlayWindowTitle.data(),
                                               static_cast<qsizetype>(kOverlayWindowTitle.size())));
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
    auto chosen = run_on_gui(context_.get(), [&start]() -> std::optional<std::string> {
        const QString folder = QFileDialog::getExistingDirectory(
            nullptr, QStringLiteral("Choose translation logs folder"),
            start ? QString::fromStdString(*start) : QString(), QFileDialog::ShowDirsOnly);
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
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = address.scheme();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return fail("unsupported URL for system browser");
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

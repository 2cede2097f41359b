#include "desktop/desktop_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/logging.hpp"
#include "base/text.hpp"
#include "desktop/desktop_log.hpp"
#include "desktop/qt_host.hpp"
#include "desktop/quit_signals.hpp"
#include "desktop/startup.hpp"

namespace halyard::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* operator_label = "operator";
constexpr const char* settings_script =
    "window.dispatchEvent(new Event('lumora-open-settings'));"
    "window.dispatchEvent(new Event('halyard-open-settings'));";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

enum class ServerState { starting, listening, failed };

struct DesktopApp {
    std::shared_ptr<QtDesktopHost> host;
    // What the server task last told (GUI thread only).
    ServerState server = ServerState::starting;
    StartFailure server_failure;
    QPointer<QWebEngineView> operator_view;
    bool panel_requested = false;
    std::unique_ptr<QMenu> file_menu;
    std::string base_url;
    std::string host_name;
    std::uint16_t port = 0;
    ServerStarter start_server;
    ProjectRootGuess infer_project_root;
    std::shared_ptr<ProgramQuit> quit;
    std::unique_ptr<QuitSignals> quit_signals;
};

// Hands work to the GUI thread.
void on_gui(std::function<void()> fn) {
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// Quit, the last window closed, the quit signals. GUI thread.
void quit_program(DesktopApp& app, ProgramQuit::Asker asker = ProgramQuit::Asker::operator_request) {
    const auto end = [] { QCoreApplication::exit(0); };
    if (!app.quit || app.quit->request([end] { on_gui(end); }, asker) == ProgramQuit::Step::end_now) end();
}

void handle_menu_event(DesktopApp& app, std::string_view id) {
    if (id == "quit") {
        quit_program(app);
    } else if (id == "settings") {
        QWidget* window = app.host->find_window(operator_label);
        if (!window) return;
        if (auto* view = window->findChild<QWebEngineView*>())
            view->page()->runJavaScript(QString::fromLatin1(settings_script));
        window->raise();
        window->activateWindow();
        if (auto* view = window->findChild<QWebEngineView*>()) view->setFocus();
    }
}

Status build_app_menu(DesktopApp& app) {
    app.file_menu = std::make_unique<QMenu>(QStringLiteral("File"));
    auto add = [&app](const char* id, const QString& label, const QKeySequence& keys) {
        QAction* action = app.file_menu->addAction(label);
        action->setShortcut(keys);
        action->setEnabled(true);
        QObject::connect(action, &QAction::triggered, [&app, id] { handle_menu_event(app, id); });
    };
    add("settings", QStringLiteral("Settings"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    add("quit", QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q));
    return {};
}

Result<fs::path> resource_dir() {
    const QString dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty()) return fail("could not find the application's resource folder");
    return fs::path(dir.toStdString()) / ".." / "share" / "halyard";
}

// The operator window follows the server: the panel once the server listens, a local page
// naming the failure when it does not run, so that the window never shows the panel of
// another program that holds the same address. GUI thread only.
void show_operator_page(DesktopApp& app) {
    QWebEngineView* view = app.operator_view.data();
    if (!view) return;
    switch (app.server) {
        case ServerState::starting:
            break;
        case ServerState::listening:
            if (!app.panel_requested) {
                app.panel_requested = true;
                view->load(QUrl(QString::fromStdString(app.base_url + "/operator")));
            }
            break;
        case ServerState::failed:
            log_error("operator window shows the server failure: {}", app.server_failure.summary);
            view->setHtml(QString::fromStdString(server_failure_page(app.server_failure, app.base_url)),
                          QUrl(QStringLiteral("about:blank")));
            break;
    }
}

Status setup_desktop(DesktopApp& app) {
    auto config_dir = config_dir_from_env(env("XDG_CONFIG_HOME"), env("HOME"));
    if (!config_dir) return fail(config_dir.error());
    std::error_code ec;
    fs::create_directories(*config_dir, ec);
    if (ec) return fail("{}: {}", path_to_utf8_lossy(*config_dir), ec.message());
    ::setenv("HALYARD_CONFIG_DIR", config_dir->c_str(), 1);

    ProjectRootInputs inputs;
    inputs.env_project_root = env("HALYARD_PROJECT_ROOT");
    if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) inputs.executable = exe;
    inputs.infer_project_root = app.infer_project_root;
    inputs.resource_dir = resource_dir;
    auto root = find_project_root(inputs);
    if (!root) return fail(root.error());

    auto bridge = std::make_shared<DesktopBridge>(app.host, app.base_url);
    // The events land on the GUI thread; `app` lives as long as the event loop.
    ServerEvents events{
        [&app] {
            on_gui([&app] {
                if (app.server != ServerState::starting) return;
                app.server = ServerState::listening;
                show_operator_page(app);
            });
        },
        [&app](const StartFailure& failure) {
            on_gui([&app, failure] {
                app.server = ServerState::failed;
                app.server_failure = failure;
                show_operator_page(app);
            });
        },
    };
    app.start_server(app.host_name, app.port, *root, std::move(bridge), std::move(events));

    // The window asks for the panel only once the server listens (show_operator_page).
    const QUrl url(QString::fromStdString(app.base_url + "/operator"), QUrl::StrictMode);
    if (!url.isValid()) return fail(url.errorString().toStdString());

    auto* window = new QMainWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Lumora Live"));
    window->menuBar()->addMenu(app.file_menu.get());
    auto* view = new QWebEngineView(window);
    window->setCentralWidget(view);
    // The sizes are those of the page area; the menu bar comes on top of them.
    const int menu_height = window->menuBar()->sizeHint().height();
    window->resize(1280, 860 + menu_height);
    window->setMinimumSize(1024, 700 + menu_height);
    QObject::connect(view, &QWebEngineView::loadFinished, view, [view](bool ok) {
        log_debug("operator window loaded ok={} url={} title={}", ok, view->url().toString().toStdString(),
                  view->title().toStdString());
    });
    app.operator_view = view;
    app.host->register_window(operator_label, window);
    window->show();
    show_operator_page(app);
    return {};
}

}  // namespace

Status run_desktop(int& argc, char** argv, ServerStarter start_server, ProjectRootGuess infer_project_root,
                   std::shared_ptr<ProgramQuit> quit, std::unique_ptr<QuitSignals> quit_signals) {
    DesktopApp app;
    app.quit = std::move(quit);
    app.host_name = std::string(server_host);
    app.port = parse_port(env("HALYARD_DESKTOP_PORT"));
    app.base_url = base_url(app.host_name, app.port);
    app.start_server = std::move(start_server);
    app.infer_project_root = std::move(infer_project_root);

    // Qt ends the process on its own when it finds no display; report it as a failed start.
    const auto set = [](const char* name) { return env(name).value_or("").size() > 0; };
    if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        return fail("no display to open windows on: neither DISPLAY nor WAYLAND_DISPLAY is set");

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qt_app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Halyard"));
    app.host = std::make_shared<QtDesktopHost>();
    if (auto menu = build_app_menu(app); !menu) return fail(menu.error());
    // Closing the operator window ends the program the way Quit does.
    qt_app.setQuitOnLastWindowClosed(false);
    QObject::connect(&qt_app, &QGuiApplication::lastWindowClosed, [&app] { quit_program(app); });
    // Signals caught since the program started arrive once the event loop runs.
    app.quit_signals = std::move(quit_signals);
    if (app.quit_signals)
        app.quit_signals->deliver_to(
            [&app](int signal_number) { quit_program(app, ProgramQuit::asker_of_signal(signal_number)); });

    QTimer::singleShot(0, &qt_app, [&app] {
        if (auto ready = setup_desktop(app); !ready) {
            std::fprintf(stderr, "Lumora Live desktop failed: %s\n", error_report(ready.error()).c_str());
            std::fflush(stderr);
            QCoreApplication::exit(1);
        }
    });
    const int code = qt_app.exec();
    // The process ends here: the server task, the session tasks and the open windows end
    // with it, without being stopped one by one or outliving the objects they use.
    end_process(code);
}

}  // namespace halyard::desktop

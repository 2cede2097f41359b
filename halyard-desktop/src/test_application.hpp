#pragma once
// For the desktop tests: the one application object of the test process, made on first use
// (an event loop for the code under test, and widgets such as the folder dialog) on the
// offscreen platform, so that no window reaches a display.

#include <QApplication>
#include <QCoreApplication>

namespace halyard::desktop::testing {

inline QCoreApplication& test_application() {
    if (QCoreApplication* app = QCoreApplication::instance()) return *app;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    static int argc = 1;
    static char name[] = "halyard_desktop_tests";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);
    // A test's dialog closing is no reason to leave the event loop.
    app->setQuitOnLastWindowClosed(false);
    return *app;
}

}  // namespace halyard::desktop::testing

#pragma once
// For the desktop tests: the one application object of the test process, made on first use
// (an event loop for the code under test; no windows).

#include <QCoreApplication>

namespace halyard::desktop::testing {

inline QCoreApplication& test_application() {
    if (QCoreApplication* app = QCoreApplication::instance()) return *app;
    static int argc = 1;
    static char name[] = "halyard_desktop_tests";
    static char* argv[] = {name, nullptr};
    return *new QCoreApplication(argc, argv);
}

}  // namespace halyard::desktop::testing

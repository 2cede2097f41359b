/*
 * Tests `run_on_gui` on both of its paths: a direct call when the caller is already on the
 * context's thread, and a queued call when it is not. In the queued tests the test's own thread
 * plays the GUI thread by running the event loop, while a worker makes the call, then posts the
 * loop's exit.
 */
#include "desktop/gui_thread.hpp"

#include <thread>

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include "desktop/test_application.hpp"

namespace halyard::desktop {
namespace {

class GuiThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::test_application(); }
};

TEST_F(GuiThreadTest, CallOnTheGuiThreadRunsAtOnce) {
    // Created on this thread, so the context's thread is the current one and no event loop has to
    // run.
    QObject context;
    auto r = run_on_gui(&context, [] { return 42; });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
    // Nested: a call made from inside a call on the GUI thread does not wait for itself.
    auto nested = run_on_gui(&context, [&] { return *run_on_gui(&context, [] { return 7; }) + 1; });
    EXPECT_EQ(*nested, 8);
}

TEST_F(GuiThreadTest, CallFromAnotherThreadRunsOnTheGuiThreadAndReturnsItsValue) {
    QObject context;
    const auto gui = std::this_thread::get_id();
    std::thread::id ran_on;
    Result<int> result = fail("not run");
    std::jthread worker([&] {
        result = run_on_gui(&context, [&] {
            ran_on = std::this_thread::get_id();
            return 5;
        });
        // Posted only once `run_on_gui` has returned; without it `exec()` would not return.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                                  Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    // Joining first makes the worker's write to `result` complete before it is read.
    worker.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 5);
    EXPECT_EQ(ran_on, gui);
}

TEST_F(GuiThreadTest, ExceptionsComeBackAsErrors) {
    QObject context;
    Status result;
    std::jthread worker([&] {
        // Thrown on the GUI thread, carried over by the promise and rethrown by `future.get()` on
        // the worker, where it becomes an error.
        result = run_on_gui(&context, []() -> void { throw std::runtime_error("boom"); });
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                                  Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    worker.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "window operation failed: boom");
}

}  // namespace
}  // namespace halyard::desktop

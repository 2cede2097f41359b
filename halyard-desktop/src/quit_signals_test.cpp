#include "quit_signals.hpp"

#include <csignal>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "test_application.hpp"

namespace halyard::desktop {
namespace {

class QuitSignalsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::test_application(); }
    // Runs the event loop until `count` signals have arrived (or a generous limit passes).
    static void process_until(const std::vector<int>& seen, std::size_t count) {
        QElapsedTimer timer;
        timer.start();
        while (seen.size() < count && timer.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    static void* handler_of(int signal_number) {
        struct sigaction current {};
        ::sigaction(signal_number, nullptr, &current);
        return reinterpret_cast<void*>(current.sa_handler);
    }
};

TEST_F(QuitSignalsTest, SignalsArriveOnTheGuiThreadInOrderAndTheEarlierHandlersComeBack) {
    void* const earlier_term = handler_of(SIGTERM);
    void* const earlier_int = handler_of(SIGINT);
    std::vector<int> seen;
    {
        auto installed = QuitSignals::install([&seen](int signal_number) { seen.push_back(signal_number); });
        ASSERT_TRUE(installed) << installed.error().message();
        // Only the handler runs at the signal itself; the call waits for the event loop.
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(seen.empty());
        process_until(seen, 2);
        EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
    }
    EXPECT_EQ(handler_of(SIGTERM), earlier_term);
    EXPECT_EQ(handler_of(SIGINT), earlier_int);
}

}  // namespace
}  // namespace halyard::desktop

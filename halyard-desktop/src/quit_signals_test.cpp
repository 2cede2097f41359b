#include "desktop/quit_signals.hpp"

#include <csignal>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include "desktop/test_application.hpp"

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
    const std::vector<int> raised{SIGTERM, SIGINT, SIGHUP};
    std::vector<void*> earlier;
    for (const int s : raised) earlier.push_back(handler_of(s));
    std::vector<int> seen;
    {
        auto installed = QuitSignals::install();
        ASSERT_TRUE(installed) << installed.error().message();
        (*installed)->deliver_to([&seen](int signal_number) { seen.push_back(signal_number); });
        // Only the handler runs at the signal itself; the call waits for the event loop.
        for (const int s : raised) ASSERT_EQ(::raise(s), 0);
        EXPECT_TRUE(seen.empty());
        process_until(seen, raised.size());
        EXPECT_EQ(seen, raised);
    }
    for (std::size_t i = 0; i < raised.size(); ++i) EXPECT_EQ(handler_of(raised[i]), earlier[i]) << raised[i];
}

// The handlers come first in the program, the application object later: a signal in
// between is kept and arrives once the program listens.
TEST_F(QuitSignalsTest, ASignalBeforeTheProgramListensArrivesOnceItDoes) {
    auto installed = QuitSignals::install();
    ASSERT_TRUE(installed) << installed.error().message();
    ASSERT_EQ(::raise(SIGTERM), 0);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::vector<int> seen;
    (*installed)->deliver_to([&seen](int signal_number) { seen.push_back(signal_number); });
    process_until(seen, 1);
    EXPECT_EQ(seen, std::vector<int>{SIGTERM});
}

// Started under nohup, the program goes on ignoring SIGHUP.
TEST_F(QuitSignalsTest, AnIgnoredHangupStaysIgnored) {
    struct sigaction ignore {}, earlier {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &earlier), 0);
    {
        auto installed = QuitSignals::install();
        ASSERT_TRUE(installed) << installed.error().message();
        EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void*>(SIG_IGN));
        EXPECT_NE(handler_of(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
    }
    EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void*>(SIG_IGN));
    ::sigaction(SIGHUP, &earlier, nullptr);
}

}  // namespace
}  // namespace halyard::desktop

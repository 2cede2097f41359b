// Opening an address in the browser, against a recording stand-in for the system's URL
// handler that comes first on PATH; the folder dialog, called from a thread of its own as
// the server calls it, while the GUI thread runs its event loop.

#include "desktop/qt_host.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "desktop/desktop_bridge.hpp"
#include "desktop/gui_thread.hpp"
#include "desktop/test_application.hpp"
#include "testkit/disk_holds.hpp"
#include "testkit/log_capture.hpp"
#include "testkit/test_util.hpp"

namespace halyard::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halyard::testing::DiskCall;
using halyard::testing::DiskHolds;
using halyard::testing::fresh_temp_dir;
using halyard::testing::poll_until;
using halyard::testing::read_all;
using halyard::testing::SavedEnv;
using halyard::testing::write_all;

class OpenInBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fresh_temp_dir("halyard-open-url");
        // Writes its argument count and arguments, one a line, and renames the file into
        // place when complete.
        write_all(dir / "xdg-open",
                  "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >\"$0.part\" && mv \"$0.part\" \"$0.args\"\n");
        fs::permissions(dir / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        env.set("PATH", dir.string() + (path ? ":" + std::string(path) : std::string()));
    }
    void TearDown() override { fs::remove_all(dir); }

    // What the handler was given, once it has run.
    std::optional<std::string> recorded() {
        const fs::path args = dir / "xdg-open.args";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(args)) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string text = read_all(args);
        fs::remove(args);
        return text;
    }

    fs::path dir;
    SavedEnv env{{}};
};

TEST_F(OpenInBrowserTest, EveryWebAddressGoesToTheHandlerAsGivenInOneArgument) {
    const char* addresses[] = {
        "https://example.com/a|b",
        "https://example.com/a b",
        "https://example.com/{",
        "https://example.com/100%",
        "https://example.com/%zz?q=%",
        "https://example.com/a?b=1&c=$(reboot);d",
        "http://127.0.0.1:8876/captions?lang=de",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        const Status opened = open_in_browser(address);
        ASSERT_TRUE(opened) << opened.error().full();
        EXPECT_EQ(recorded(), "1\n" + std::string(address) + "\n");
    }
}

TEST_F(OpenInBrowserTest, WhatIsNoWebAddressIsRefusedInTheDesktopsOwnWords) {
    struct Case {
        const char* address;
        const char* message_start;
    };
    const Case cases[] = {
        {"http://127.0.0.1:port/", "the desktop cannot open this address: "},
        {"https://exa mple.com/", "the desktop cannot open this address: "},
        {"ftp://example.com/", "the desktop opens only http and https addresses, not ftp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Status opened = open_in_browser(c.address);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().message().starts_with(c.message_start)) << opened.error().message();
    }
}

// A QtDesktopHost on the test application (made by each test, with the bound on the look-up
// of the dialog's starting folder it needs), a home and a logs folder of its own. The
// folder dialog is called from a thread of its own, as the server's handlers call it, while
// this thread, the GUI thread, runs the event loop.
class FolderDialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop::testing::test_application(); }
    void SetUp() override {
        home = fresh_temp_dir("halyard-dialog-home");
        logs = fresh_temp_dir("halyard-dialog-logs");
        env.unset("USERPROFILE");
        env.set("HOME", home.string());
    }
    void TearDown() override {
        host.reset();
        fs::remove_all(home);
        fs::remove_all(logs);
    }

    // Runs `scenario` on a thread of its own while this thread runs the event loop, until
    // the scenario ends.
    void run_beside_gui(const std::function<void()>& scenario) {
        std::atomic<bool> ended{false};
        std::jthread driver([&] {
            scenario();
            ended = true;
            QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
        while (!ended) QCoreApplication::exec();
    }

    // Once the folder dialog shows: the folder it opened at, and it is cancelled. None when
    // no dialog shows within the bound. Off the GUI thread.
    std::optional<std::string> cancel_dialog() {
        std::optional<std::string> opened_at;
        poll_until(
            [&] {
                auto found = run_on_gui(qApp, [&] {
                    for (QWidget* widget : QApplication::topLevelWidgets()) {
                        auto* dialog = qobject_cast<QFileDialog*>(widget);
                        if (!dialog || !dialog->isVisible()) continue;
                        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose translation logs folder"));
                        opened_at = dialog->directory().absolutePath().toStdString();
                        dialog->reject();
                        return true;
                    }
                    return false;
                });
                return found && *found;
            },
            30s);
        return opened_at;
    }

    static std::string folder_text(const fs::path& folder) {
        return QDir(QString::fromStdString(folder.string())).absolutePath().toStdString();
    }

    fs::path home;
    fs::path logs;
    SavedEnv env{{"HOME", "USERPROFILE"}};
    std::shared_ptr<QtDesktopHost> host;
};

TEST_F(FolderDialogTest, AStartingFolderWhoseDiskDoesNotAnswerOpensTheDialogAtTheUsersHomeMeanwhileTheWindowsGoOn) {
    // Short: the look-up is held, it cannot answer in time.
    host = std::make_shared<QtDesktopHost>(200ms);
    const fs::path profile = fresh_temp_dir("halyard-dialog-profile");
    struct Case {
        const char* name;
        std::optional<fs::path> userprofile;
        std::optional<fs::path> home;
        fs::path opens_at;
    };
    const Case cases[] = {
        {"home", std::nullopt, home, home},
        {"user profile before home", profile, home, profile},
        {"neither: the root", std::nullopt, std::nullopt, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.userprofile) env.set("USERPROFILE", c.userprofile->string());
        else env.unset("USERPROFILE");
        if (c.home) env.set("HOME", c.home->string());
        else env.unset("HOME");
        halyard::testkit::LogCapture log(log_targets::server, spdlog::level::warn);
        DiskHolds holds;
        holds.hold(DiskCall::check_dialog_folder);

        bool held = false;
        bool answered_meanwhile = false;
        std::optional<std::string> opened_at;
        std::optional<std::string> picked = "not returned";
        run_beside_gui([&] {
            std::atomic<bool> returned{false};
            std::jthread picker([&] {
                picked = host->pick_directory(logs.string());
                returned = true;
            });
            held = holds.wait_for_held(DiskCall::check_dialog_folder);
            // The overlay status asks the GUI thread the same way; it answers while the
            // disk does not.
            std::atomic<bool> status_returned{false};
            std::jthread status([&] {
                (void)host->is_window_open("operator");
                status_returned = true;
            });
            answered_meanwhile = poll_until([&] { return status_returned.load(); }, 10s);
            if (!answered_meanwhile) holds.release();
            opened_at = cancel_dialog();
            // The dialog opened while the look-up still waits for its disk.
            EXPECT_TRUE(holds.wait_for_held(DiskCall::check_dialog_folder, 1, 0ms));
            EXPECT_TRUE(poll_until([&] { return returned.load(); }, 10s));
        });

        EXPECT_TRUE(held);
        EXPECT_TRUE(answered_meanwhile);
        EXPECT_EQ(opened_at, folder_text(c.opens_at));
        EXPECT_EQ(picked, std::nullopt);
        EXPECT_EQ(log.count("warning the folder dialog opens at " + c.opens_at.string() + " instead of " +
                            logs.string() + ": that folder did not answer within 0.2 s"),
                  1u)
            << ::testing::PrintToString(log.lines());
    }
    fs::remove_all(profile);
}

TEST_F(FolderDialogTest, AStartingFolderWhoseDiskAnswersIsWhereTheDialogOpens) {
    // Long: a look-up that answers is never cut short on a loaded machine.
    host = std::make_shared<QtDesktopHost>(60s);
    DesktopBridge bridge(host, "http://127.0.0.1:8876");
    struct Case {
        std::string asked;
        std::optional<fs::path> opens_at;  // none: where the system chooses
    };
    const Case cases[] = {
        {logs.string(), logs},
        {"  " + logs.string() + " \t", logs},
        // A folder not there yet: the dialog's own choice, its parent.
        {(logs / "not yet").string(), logs},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        halyard::testkit::LogCapture log(log_targets::server, spdlog::level::warn);
        DiskHolds looked_up;
        std::optional<std::string> opened_at;
        Result<std::optional<std::string>> picked = std::optional<std::string>("not returned");
        run_beside_gui([&] {
            std::atomic<bool> returned{false};
            std::jthread picker([&] {
                picked = bridge.pick_directory(c.asked);
                returned = true;
            });
            opened_at = cancel_dialog();
            EXPECT_TRUE(poll_until([&] { return returned.load(); }, 10s));
        });

        ASSERT_TRUE(opened_at.has_value());
        if (c.opens_at) {
            EXPECT_EQ(*opened_at, folder_text(*c.opens_at));
        }
        EXPECT_EQ(looked_up.made(DiskCall::check_dialog_folder), c.opens_at ? 1u : 0u);
        ASSERT_TRUE(picked.has_value());
        EXPECT_EQ(*picked, std::nullopt);
        EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    }
}

}  // namespace
}  // namespace halyard::desktop

// Opening an address in the browser, against a recording stand-in for the system's URL
// handler that comes first on PATH.

#include "desktop/qt_host.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/test_util.hpp"

namespace halyard::desktop {
namespace {

namespace fs = std::filesystem;
using halyard::testing::fresh_temp_dir;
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

}  // namespace
}  // namespace halyard::desktop

/*
 * Drives the bridge against a window system held in memory, so starts, stops and reports can be
 * checked without a display. The test and the bridge share one fake host: a test sets up displays,
 * a missing compositor or a failing window, calls the bridge, then reads which windows are open
 * and which were asked to close. Expected labels end in the display index and then the generation,
 * so "captions-overlay-1-2" is display 1 in generation 2.
 */
#include "desktop/desktop_bridge.hpp"

#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

namespace halyard::desktop {
namespace {

// Windows and displays held in memory; records what the bridge asked for.
class FakeHost : public DesktopHost {
public:
    std::vector<DisplayInfo> screens;
    std::optional<std::string> primary;
    std::map<std::string, std::string> windows;  // label -> url
    std::vector<std::string> closed;
    // Opening the window with this label fails. While unset it equals no label, so every opening
    // succeeds.
    std::optional<std::string> fail_open_label;
    std::optional<std::string> dialog_start;
    bool dialog_called = false;
    bool compositor = true;

    Result<std::vector<DisplayInfo>> displays() override { return screens; }
    std::optional<std::string> primary_display_name() override { return primary; }
    // The map hands its labels out sorted, so tests list the expected labels in sorted order, not
    // in the order of opening.
    std::vector<std::string> open_window_labels() override {
        std::vector<std::string> out;
        for (const auto& [label, url] : windows) out.push_back(label);
        return out;
    }
    bool is_window_open(const std::string& label) override { return windows.contains(label); }
    Status open_overlay_window(const std::string& label, const std::string& url, const DisplayInfo&) override {
        if (fail_open_label == label) return fail("window creation failed");
        windows[label] = url;
        return {};
    }
    // Takes effect at once and records the label even when no such window is open. An empty
    // `closed` therefore proves that the bridge asked for nothing.
    void close_window(const std::string& label) override {
        windows.erase(label);
        closed.push_back(label);
    }
    Status check_transparency() override {
        if (!compositor) return fail(std::string(no_compositor_message));
        return {};
    }
    // Answers as a cancelled dialog does; what a test can check is the start folder that reached
    // the host.
    std::optional<std::string> pick_directory(const std::optional<std::string>& start) override {
        dialog_called = true;
        dialog_start = start;
        return std::nullopt;
    }
    Status copy_text(const std::string&) override { return {}; }
    Status open_url(const std::string&) override { return {}; }
};

class BridgeTest : public ::testing::Test {
protected:
    // The pause given to the bridge only records its length, so the wait at the end of each stop
    // costs the tests no time.
    BridgeTest()
        : host(std::make_shared<FakeHost>()),
          bridge(host, "http://127.0.0.1:8876", [this](std::chrono::milliseconds d) { pauses.push_back(d); }) {
        host->screens = {{"LEFT", 1920, 1080, 0, 0, 1.0}, {"RIGHT", 1280, 1024, 1920, 0, 1.0},
                         {"THIRD", 800, 600, 3200, 0, 1.0}};
        host->primary = "LEFT";
    }
    std::vector<std::string> labels() { return host->open_window_labels(); }

    // Must stay declared before `bridge`: members are built in declaration order, and the bridge
    // is built from this pointer.
    std::shared_ptr<FakeHost> host;
    std::vector<std::chrono::milliseconds> pauses;
    DesktopBridge bridge;
};

TEST_F(BridgeTest, BadIndexOpensNothingAndKeepsTheGeneration) {
    // Leaves index 0 as the only valid one, so 1 is the smallest index that must be refused.
    host->screens.resize(1);
    auto r = bridge.start_overlays(NativeOverlayStartRequest{.screen = 1});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "display index not found: 1");
    EXPECT_TRUE(host->windows.empty());
    EXPECT_EQ(bridge.next_generation(), 1u);

    // With no display at all the empty list is reported before the index is looked at, so even
    // index 0 gets this message.
    host->screens.clear();
    r = bridge.start_overlays(NativeOverlayStartRequest{.screen = 0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no displays available");
    EXPECT_EQ(bridge.next_generation(), 1u);
}

// A start runs a stop first, which is what closes the earlier window. The generation goes from 1
// to 2 although the display changes as well.
TEST_F(BridgeTest, EachStartClosesThePreviousWindowsAndUsesTheNextGeneration) {
    auto first = bridge.start_overlays(NativeOverlayStartRequest{.screen = 0});
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE((*first)["running"].get<bool>());
    EXPECT_EQ(labels(), std::vector<std::string>{"captions-overlay-0-1"});
    // The request's defaults appear in the address, and without a language there is no `lang`
    // part.
    EXPECT_EQ(host->windows["captions-overlay-0-1"],
              "http://127.0.0.1:8876/desktop-overlay?font_size=25&bottom=10&width=1180&debug_bg=false");

    // The language is trimmed to "de", and a bottom of 0 is passed on as a real value, not
    // replaced by the default of 10.
    const NativeOverlayStartRequest styled{
        .screen = 1, .language = " de ", .font_size = 5, .bottom = 0, .debug_bg = true};
    ASSERT_TRUE(bridge.start_overlays(styled).has_value());
    EXPECT_EQ(host->closed, std::vector<std::string>{"captions-overlay-0-1"});
    EXPECT_EQ(labels(), std::vector<std::string>{"captions-overlay-1-2"});
    EXPECT_EQ(host->windows["captions-overlay-1-2"],
              "http://127.0.0.1:8876/desktop-overlay?font_size=5&bottom=0&width=1180&debug_bg=true&lang=de");
}

TEST_F(BridgeTest, AllScreensShareOneGeneration) {
    // Index 7 is out of range for three displays, but it is not looked at when all screens are
    // asked for.
    ASSERT_TRUE(bridge.start_overlays(NativeOverlayStartRequest{.screen = 7, .all_screens = true}).has_value());
    EXPECT_EQ(labels(), (std::vector<std::string>{"captions-overlay-0-1", "captions-overlay-1-1",
                                                  "captions-overlay-2-1"}));
    // Each window is both tracked by the bridge and reported open by the host, yet it is listed
    // once.
    EXPECT_EQ(bridge.list_overlay_labels(), labels());
}

TEST_F(BridgeTest, StopWithNothingOpenStillPausesAndReportsNotRunning) {
    auto r = bridge.stop_overlays();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE((*r)["running"].get<bool>());
    EXPECT_EQ((*r)["pid"].get<std::int64_t>(), static_cast<std::int64_t>(::getpid()));
    EXPECT_TRUE(host->closed.empty());
    // The pause does not depend on whether a window was closed. Exactly one entry also shows that
    // a stop pauses once.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(120)});
}

TEST_F(BridgeTest, FailedStartLeavesItsWindowsOpenUntrackedForTheNextStop) {
    // Display 0 opens, display 1 fails, and display 2 is never tried because the start returns at
    // the first failure.
    host->fail_open_label = "captions-overlay-1-1";
    auto r = bridge.start_overlays(NativeOverlayStartRequest{.screen = 0, .all_screens = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "window creation failed");
    EXPECT_EQ(labels(), std::vector<std::string>{"captions-overlay-0-1"});
    // The generation is taken before the first window opens, so a failed start uses it up and a
    // retry gets labels that differ from those left open.
    EXPECT_EQ(bridge.next_generation(), 2u);

    // An overlay window the bridge never tracked is still found by its name and closed.
    host->windows["operator"] = "x";
    auto stopped = bridge.stop_overlays();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE((*stopped)["running"].get<bool>());
    // The operator window stays: a stop closes only windows whose labels are those of overlays.
    EXPECT_EQ(labels(), std::vector<std::string>{"operator"});
}

TEST_F(BridgeTest, StatusCountsOnlyOpenOverlayWindows) {
    host->windows["operator"] = "x";
    EXPECT_FALSE(bridge.overlay_status()["running"].get<bool>());
    // Put straight into the host, so the bridge has not tracked it; its name alone makes it count.
    host->windows["captions-overlay-4-9"] = "x";
    EXPECT_TRUE(bridge.overlay_status()["running"].get<bool>());
}

TEST_F(BridgeTest, WithoutACompositorNothingOpensAndTheShownWindowsAreClosed) {
    ASSERT_TRUE(bridge.start_overlays(NativeOverlayStartRequest{.screen = 0}).has_value());
    host->compositor = false;
    // The check for transparency comes after the stop, so the window of the first start is already
    // gone when this one fails.
    auto r = bridge.start_overlays(NativeOverlayStartRequest{.screen = 0, .all_screens = true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "overlay windows need a compositing window manager on this display");
    EXPECT_TRUE(labels().empty());
    EXPECT_FALSE(bridge.overlay_status()["running"].get<bool>());
    // Only the first start took a generation; the refused one returned before that step.
    EXPECT_EQ(bridge.next_generation(), 2u);
    // The display errors keep their precedence.
    r = bridge.start_overlays(NativeOverlayStartRequest{.screen = 5});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "display index not found: 5");
}

TEST_F(BridgeTest, AWindowGoneByAnotherPathIsForgotten) {
    ASSERT_TRUE(bridge.start_overlays(NativeOverlayStartRequest{.screen = 0, .all_screens = true}).has_value());
    // Closed by the window manager, or destroyed from outside: the host no longer has it.
    host->windows.erase("captions-overlay-1-1");
    EXPECT_EQ(bridge.list_overlay_labels(), (std::vector<std::string>{"captions-overlay-0-1", "captions-overlay-2-1"}));
    EXPECT_TRUE(bridge.overlay_status()["running"].get<bool>());
    host->windows.clear();
    EXPECT_TRUE(bridge.list_overlay_labels().empty());
    EXPECT_FALSE(bridge.overlay_status()["running"].get<bool>());
    auto stopped = bridge.stop_overlays();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE((*stopped)["running"].get<bool>());
    // The windows vanished without the bridge, and it asks the host to close only those still
    // open.
    EXPECT_TRUE(host->closed.empty());
}

TEST_F(BridgeTest, ScreensComeFromTheHost) {
    const Json screens = bridge.overlay_screens();
    ASSERT_EQ(screens["screens"].size(), 3u);
    // The first display carries the name that the fixture gives as the primary one.
    EXPECT_TRUE(screens["screens"][0]["main"].get<bool>());
    EXPECT_EQ(screens["screens"][1]["name"], "RIGHT");
}

TEST_F(BridgeTest, FolderDialogStartsInTheTrimmedFolderOrWhereTheSystemChooses) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"   ", std::nullopt}, {" /tmp/logs ", "/tmp/logs"}};
    for (const auto& [given, expected] : cases) {
        auto r = bridge.pick_directory(given);
        ASSERT_TRUE(r.has_value());
        // A cancelled dialog is a success that holds no folder, not an error.
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(host->dialog_start, expected);
    }
}

}  // namespace
}  // namespace halyard::desktop

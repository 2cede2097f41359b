/*
 * Checks the overlay helpers against exact expected values, with no window system or event loop
 * needed. The JSON tests mostly compare whole dumped strings, so a changed key order, an added key
 * or a different number format fails them as surely as a wrong value.
 */
#include "desktop/overlay.hpp"

#include <gtest/gtest.h>

namespace halyard::desktop {
namespace {

TEST(OverlayAddress, NumbersAsGivenLanguageTrimmedAndEncoded) {
    struct Case {
        OverlayPageOptions options;
        std::string query;
    };
    // The first case takes every default. The second shows that a blank language leaves `lang` out
    // and that 0 and 99999 pass through unclamped. The last is one character of two UTF-8 bytes,
    // each escaped by itself.
    const Case cases[] = {
        {{}, "font_size=25&bottom=10&width=1180&debug_bg=false"},
        {{"  ", 5, 0, 99999, true}, "font_size=5&bottom=0&width=99999&debug_bg=true"},
        {{" de ", 25, 10, 1180, false}, "font_size=25&bottom=10&width=1180&debug_bg=false&lang=de"},
        {{"pt-BR", 25, 10, 1180, false}, "font_size=25&bottom=10&width=1180&debug_bg=false&lang=pt-BR"},
        {{"a&b=c d", 25, 10, 1180, false}, "font_size=25&bottom=10&width=1180&debug_bg=false&lang=a%26b%3Dc%20d"},
        {{"\xc5\xbc", 25, 10, 1180, false}, "font_size=25&bottom=10&width=1180&debug_bg=false&lang=%C5%BC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay_page_address("http://127.0.0.1:8876", c.options),
                  "http://127.0.0.1:8876/desktop-overlay?" + c.query);
}

TEST(OverlayLabels, NamedByIndexAndGenerationAndRecognisedByPrefix) {
    EXPECT_EQ(overlay_label(1, 3), "captions-overlay-1-3");
    EXPECT_TRUE(is_overlay_label("captions-overlay-0-1"));
    // The bare prefix is enough: the index and generation after it are not checked. The match is
    // case-sensitive, as the capital C below shows.
    EXPECT_TRUE(is_overlay_label("captions-overlay-"));
    EXPECT_FALSE(is_overlay_label("operator"));
    EXPECT_FALSE(is_overlay_label("Captions-overlay-0-1"));
    // "captions-overlay-0-2" is both tracked and open but comes out once, "operator" is dropped
    // for lacking the prefix, and the unsorted input comes back in order.
    EXPECT_EQ(merge_overlay_labels({"captions-overlay-1-2", "captions-overlay-0-2"},
                                   {"operator", "captions-overlay-0-2", "captions-overlay-0-1"}),
              (std::vector<std::string>{"captions-overlay-0-1", "captions-overlay-0-2", "captions-overlay-1-2"}));
}

TEST(OverlayGeometry, PhysicalValuesDividedByTheScale) {
    // The position is divided as well as the size: x 3840 / 2 = 1920 and width 2560 / 2 = 1280.
    const LogicalRect r = logical_rect({"RIGHT", 2560, 2048, 3840, 0, 2.0});
    EXPECT_DOUBLE_EQ(r.x, 1920);
    EXPECT_DOUBLE_EQ(r.y, 0);
    EXPECT_DOUBLE_EQ(r.width, 1280);
    EXPECT_DOUBLE_EQ(r.height, 1024);
}

TEST(ScreensJson, EntriesFallBackToDisplayNamesAndCompareTheRawName) {
    // The second display has no name, so its entry is called after its index, and its negative y
    // must survive as a signed number.
    const std::vector<DisplayInfo> displays = {
        {"DUMMY0", 1920, 1080, 0, 0, 1.0},
        {std::nullopt, 1280, 1024, 1920, -40, 1.0},
    };
    EXPECT_EQ(dump_json(screens_json(displays, std::string("DUMMY0"))),
              R"({"screens":[{"height":1080,"index":0,"main":true,"name":"DUMMY0","width":1920,"x":0,"y":0},)"
              R"({"height":1024,"index":1,"main":false,"name":"Display 1","width":1280,"x":1920,"y":-40}],)"
              R"("supported":true})");
    // Two absent names count as equal.
    const Json none = screens_json(displays, std::nullopt);
    // With no primary name the named display is no longer main, while the unnamed one is, although
    // its entry reads "Display 1".
    EXPECT_FALSE(none["screens"][0]["main"].get<bool>());
    EXPECT_TRUE(none["screens"][1]["main"].get<bool>());

    // A failed listing still has an empty `screens` array and `supported` true; the added `error`
    // key sorts first.
    const Result<std::vector<DisplayInfo>> failed = std::unexpected(Error("no screens here"));
    EXPECT_EQ(dump_json(screens_json(failed, std::nullopt)), R"({"error":"no screens here","screens":[],"supported":true})");
}

TEST(OverlayStatusJson, FixedKeysInSortedOrder) {
    // Only `pid` and `running` follow the arguments; the other fields are constants, with
    // `returncode` null even while running.
    EXPECT_EQ(dump_json(overlay_status_json(true, 4242)),
              R"({"command":["canopy","native-overlay"],"last_error":"","log_path":"","pid":4242,)"
              R"("returncode":null,"running":true,"supported":true})");
    EXPECT_EQ(display_index_error(3).message(), "display index not found: 3");
}

}  // namespace
}  // namespace halyard::desktop

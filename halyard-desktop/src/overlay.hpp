#pragma once
// The overlay windows' names, page addresses and JSON records, apart from any window system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_util.hpp"

namespace halyard::desktop {

inline constexpr std::string_view overlay_label_prefix = "captions-overlay-";
inline constexpr std::string_view overlay_window_title = "Captions Overlay";
// A transparent window without a compositor paints its whole display opaque black.
inline constexpr std::string_view no_compositor_message =
    "overlay windows need a compositing window manager on this display";

// One display as the window system reports it, in physical pixels.
struct DisplayInfo {
    std::optional<std::string> name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1.0;
};

// Where a window goes on a display, in logical pixels (physical divided by the scale).
struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};
LogicalRect logical_rect(const DisplayInfo& display);

// The request fields that shape the overlay page.
struct OverlayPageOptions {
    std::string language;
    std::uint32_t font_size = 25;
    std::uint32_t bottom = 10;
    std::uint32_t width = 1180;
    bool debug_bg = false;
};

bool is_overlay_label(std::string_view label);
// "captions-overlay-{index}-{generation}".
std::string overlay_label(std::size_t display_index, std::uint64_t generation);
// "{base}/desktop-overlay?font_size=..&bottom=..&width=..&debug_bg=..[&lang=..]"; the
// numbers go in as given (the page clamps them), the language trimmed and percent-encoded.
std::string overlay_page_address(std::string_view base_url, const OverlayPageOptions& options);

Error display_index_error(std::uint64_t index);

// Screen entry with sorted keys; `main` compares the display's own name with the primary's.
Json screen_entry(const DisplayInfo& display, std::size_t index,
                  const std::optional<std::string>& primary_name);
// {"screens": [...], "supported": true}, or with "error" and no screens when listing failed.
Json screens_json(const Result<std::vector<DisplayInfo>>& displays,
                  const std::optional<std::string>& primary_name);
// The overlay status record (sorted keys).
Json overlay_status_json(bool running, std::int64_t pid);

// Sorted, without duplicates: the tracked labels and the open windows' overlay labels.
std::vector<std::string> merge_overlay_labels(std::vector<std::string> tracked,
                                              const std::vector<std::string>& open_windows);

}  // namespace halyard::desktop

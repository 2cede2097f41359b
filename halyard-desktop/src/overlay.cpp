/*
 * Builds the values that the overlay windows are described by: their geometry, labels and page
 * addresses, and the JSON records for displays and status. The functions keep no state and call no
 * window system; displays and labels come in as arguments. Labels made here start with the prefix
 * that `merge_overlay_labels` later uses to pick overlay windows out of all the open ones.
 */
#include "desktop/overlay.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/percent_encoding.hpp"
#include "base/text.hpp"

namespace halyard::desktop {

LogicalRect logical_rect(const DisplayInfo& d) {
    // A zero, negative or NaN scale counts as 1, which also keeps the divisions below from
    // dividing by zero.
    const double s = d.scale > 0 ? d.scale : 1.0;
    return {d.x / s, d.y / s, d.width / s, d.height / s};
}

bool is_overlay_label(std::string_view label) { return label.starts_with(overlay_label_prefix); }

std::string overlay_label(std::size_t display_index, std::uint64_t generation) {
    // The dash between the numbers keeps labels distinct: display 1 with generation 12 and display
    // 11 with generation 2 would otherwise both end in 112.
    return fmt::format("{}{}-{}", overlay_label_prefix, display_index, generation);
}

std::string overlay_page_address(std::string_view base, const OverlayPageOptions& o) {
    std::string address = fmt::format("{}/desktop-overlay?font_size={}&bottom={}&width={}&debug_bg={}", base,
                                      o.font_size, o.bottom, o.width, o.debug_bg ? "true" : "false");
    const std::string_view language = trim(o.language);
    // A language of blanks alone adds no `lang` field. Encoding keeps an `&` or `=` in the value
    // from being read as part of the query's structure.
    if (!language.empty()) {
        address += "&lang=";
        address += percent_encode(language);
    }
    return address;
}

Error display_index_error(std::uint64_t index) { return Error(fmt::format("display index not found: {}", index)); }

Json screen_entry(const DisplayInfo& d, std::size_t index, const std::optional<std::string>& primary_name) {
    Json entry;
    entry["height"] = d.height;
    entry["index"] = index;
    // Compares the optional name before the fallback below is applied, so a generated "Display 1"
    // never matches a primary of that name. Displays that share the primary's name are all marked
    // main.
    entry["main"] = d.name == primary_name;
    entry["name"] = d.name ? *d.name : fmt::format("Display {}", index);
    entry["width"] = d.width;
    entry["x"] = d.x;
    entry["y"] = d.y;
    return sorted_keys(entry);
}

Json screens_json(const Result<std::vector<DisplayInfo>>& displays, const std::optional<std::string>& primary_name) {
    Json out;
    // An explicit array, so that no displays or a failed listing still gives `[]`.
    Json list = Json::array();
    if (!displays) {
        out["error"] = displays.error().message();
    } else {
        for (std::size_t i = 0; i < displays->size(); ++i) list.push_back(screen_entry((*displays)[i], i, primary_name));
    }
    out["screens"] = std::move(list);
    out["supported"] = true;
    return sorted_keys(out);
}

Json overlay_status_json(bool running, std::int64_t pid) {
    Json out;
    out["command"] = Json::array({"canopy", "native-overlay"});
    out["last_error"] = "";
    out["log_path"] = "";
    out["pid"] = pid;
    out["returncode"] = nullptr;
    out["running"] = running;
    out["supported"] = true;
    return sorted_keys(out);
}

// Only the open labels are filtered by prefix; the tracked ones are kept as they are.
std::vector<std::string> merge_overlay_labels(std::vector<std::string> tracked, const std::vector<std::string>& open) {
    for (const auto& label : open)
        if (is_overlay_label(label)) tracked.push_back(label);
    // `std::unique` drops only adjacent duplicates, so the sort must come first. The order is
    // textual: "captions-overlay-10-1" comes before "captions-overlay-2-1".
    std::sort(tracked.begin(), tracked.end());
    tracked.erase(std::unique(tracked.begin(), tracked.end()), tracked.end());
    return tracked;
}

}  // namespace halyard::desktop

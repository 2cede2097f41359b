/*
 * Builds the answers for the HTML pages and finds the folder they are read from. The operator and
 * captions pages share one reader, whose error text becomes the error response. The overlay page
 * reads no file: it is formatted from its query, whose numbers are parsed strictly and then forced
 * into a range. The query therefore adds only bounded numbers and fixed strings to the markup,
 * never its own text.
 */
#include "pages/pages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halyard {

namespace fs = std::filesystem;

Result<std::string> read_frontend_file(const fs::path& project_root, std::string_view relative) {
    const fs::path file = project_root / fs::path(std::string(relative));
    std::error_code ec;
    // On Linux a stream may open a folder without an error, so folders are ruled out first. ec is
    // not looked at: a missing path gives false here, and the open below reports the cause.
    if (fs::is_directory(file, ec)) return fail(std::make_error_code(std::errc::is_a_directory).message());
    std::ifstream in(file, std::ios::binary);
    // ENOENT stands in when errno is 0, which would otherwise give a message of success for a
    // failed open.
    if (!in) return fail(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
    if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
    return content;
}

ServerResponse root_redirect() {
    ServerResponse r = empty_response(307);
    r.headers.emplace_back("Location", "/operator");
    return r;
}

namespace {

ServerResponse page(const fs::path& project_root, std::string_view file) {
    auto text = read_frontend_file(project_root, file);
    if (!text) return error_response(text.error());
    return html_response(std::move(*text));
}

}  // namespace

ServerResponse operator_page(const fs::path& project_root) { return page(project_root, operator_page_file); }
ServerResponse captions_page(const fs::path& project_root) { return page(project_root, captions_page_file); }

// A value is taken whole or not at all: "3.0" gives the fallback and not 3. One "+" is dropped, so
// "+30" is 30, while the second sign of "++3" is no digit and gives the fallback.
std::uint32_t query_u32(const QueryMap& query, std::string_view name, std::uint32_t fallback) {
    const auto it = query.find(std::string(name));
    if (it == query.end()) return fallback;
    std::string_view v = it->second;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return fallback;
    std::uint64_t n = 0;
    for (const char c : v) {
        if (c < '0' || c > '9') return fallback;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n stays below 42949672960 and cannot wrap, however long the
        // value is. 4294967295 passes, 4294967296 gives the fallback.
        if (n > 0xFFFFFFFFull) return fallback;
    }
    return static_cast<std::uint32_t>(n);
}

// A number outside its range moves to the nearest bound, but an unreadable one becomes the
// default: font_size "200" gives 96, "abc" gives 25. bottom needs no lower bound because it is
// unsigned.
std::string desktop_overlay_html(const QueryMap& query) {
    const std::uint32_t font_size = std::clamp<std::uint32_t>(query_u32(query, "font_size", 25), 18, 96);
    const std::uint32_t bottom = std::min<std::uint32_t>(query_u32(query, "bottom", 10), 400);
    const std::uint32_t width = std::clamp<std::uint32_t>(query_u32(query, "width", 1180), 320, 2400);
    const auto debug_it = query.find("debug_bg");
    const bool debug = debug_it != query.end() &&
                       (debug_it->second == "true" || debug_it->second == "yes" || debug_it->second == "1");
    const std::string_view background = debug ? "rgba(10, 28, 52, 0.82)" : "rgba(0, 0, 0, 0.58)";
    // Brings its own line break and indent, because its placeholder follows the status element
    // directly; without debug no blank line is left.
    const std::string marker = debug ? "\n      <div class=\"debug-marker\">Native overlay ready</div>" : "";
    // Doubled braces come out as single ones in the style sheet. The plain {} are filled by
    // position, so a placeholder that moves needs its argument moved too.
    return fmt::format(R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Desktop Captions Overlay</title>
    <link rel="stylesheet" href="/static/captions/styles.css" />
    <style>
      :root {{
        --caption-size: {}px;
        --caption-bg: {};
      }}
      .overlay {{
        padding: 5vh 5vw {}px;
      }}
      .caption {{
        max-width: min(92vw, {}px);
      }}
      .debug-marker {{
        position: fixed;
        top: 18px;
        left: 18px;
        padding: 6px 10px;
        border-radius: 6px;
        background: rgba(10, 28, 52, 0.72);
        color: rgba(255, 255, 255, 0.86);
        font: 13px/1.2 ui-sans-serif, system-ui, sans-serif;
      }}
    </style>
  </head>
  <body>
    <main class="overlay" aria-live="polite">
      <div id="caption" class="caption"></div>
      <div id="status" class="status"></div>{}
    </main>
    <script src="/static/captions/app.js"></script>
  </body>
</html>
)",
                       font_size, background, bottom, width, marker);
}

ServerResponse desktop_overlay_page(const QueryMap& query) { return html_response(desktop_overlay_html(query)); }

Result<fs::path> infer_project_root() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(ec.message());
    auto has_frontend = [](const fs::path& dir) {
        // A local error code makes a failed look count as "not there" instead of throwing.
        std::error_code e;
        return fs::exists(dir / "frontend", e);
    };
    if (has_frontend(cwd)) return cwd;
    const fs::path parent = cwd.parent_path();
    // The parent of "/" is "/" itself, so the comparison avoids looking in the same folder twice.
    if (!parent.empty() && parent != cwd && has_frontend(parent)) return parent;
    return fail("Could not infer project root; run from repo root/vireo or pass --project-root");
}

}  // namespace halyard

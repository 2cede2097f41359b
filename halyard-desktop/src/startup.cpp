/*
 * Turns raw settings, candidate folders and a failed start into the values the desktop program
 * starts with, or into the page it shows instead. The functions share no state and read no
 * environment variable themselves: the caller passes the values in, so the outcome depends on the
 * arguments and on what the disk holds. A port that cannot be read falls back quietly to the
 * default, while the two folder functions report failure through their Result. The disk is touched
 * only by existence probes and one path resolution, both through error codes rather than
 * exceptions.
 */
#include "desktop/startup.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace halyard::desktop {

namespace fs = std::filesystem;

std::uint16_t parse_port(const std::optional<std::string>& value) {
    if (!value || !is_valid_utf8(*value)) return default_port;
    std::string_view digits = *value;
    // Only one sign is dropped: "++9000" leaves "+9000", whose "+" then fails the digit test.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Catches both "" and a lone "+"; without it the loop would not run and the result would be
    // port 0.
    if (digits.empty()) return default_port;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return default_port;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so the product cannot overflow 32 bits: the largest value
        // carried on is 65535, and 65535 * 10 + 9 = 655359. A long run of nines stops at its fifth
        // digit, 99999.
        if (port > 65535) return default_port;
    }
    return static_cast<std::uint16_t>(port);
}

std::string base_url(std::string_view host, std::uint16_t port) {
    return fmt::format("http://{}:{}", host, port);
}

Result<fs::path> config_dir_from_env(const std::optional<std::string>& xdg_config_home,
                                     const std::optional<std::string>& home) {
    // The XDG rules ignore a relative value.
    if (xdg_config_home && !xdg_config_home->empty() && fs::path(*xdg_config_home).is_absolute())
        return fs::path(*xdg_config_home) / app_identifier;
    if (home && !home->empty()) return fs::path(*home) / ".config" / app_identifier;
    return fail("could not find the user's configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

namespace {

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    // The error code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    return fs::exists(p, ec);
}

}  // namespace

bool is_project_root(const fs::path& folder) {
    return entry_exists(folder / "frontend") && entry_exists(folder / "vireo" / "Project.toml");
}

Result<fs::path> find_project_root(const ProjectRootInputs& inputs) {
    // A value that passes this test settles the search: a path that does not resolve is an error,
    // and the later rules are not tried.
    if (inputs.env_project_root && is_valid_utf8(*inputs.env_project_root)) {
        std::error_code ec;
        // An empty value names no folder; canonical() of "" fails the same way.
        fs::path resolved = fs::canonical(fs::path(*inputs.env_project_root), ec);
        if (ec) return fail("{}: {}", *inputs.env_project_root, ec.message());
        return resolved;
    }
    if (inputs.executable) {
        // The marker test comes before the stop test, so the last folder is examined too. For
        // /opt/app/bin/halyard the walk tries /opt/app/bin, /opt/app, /opt and /, which is its own
        // parent and ends it.
        for (fs::path dir = inputs.executable->parent_path();; dir = dir.parent_path()) {
            if (is_project_root(dir)) return dir;
            if (dir.empty() || dir == dir.parent_path()) break;
        }
    }
    // An empty function skips the rule; a set one is called only once the earlier rules have found
    // nothing.
    if (inputs.infer_project_root) {
        if (auto inferred = inputs.infer_project_root(); inferred && is_project_root(*inferred))
            return *inferred;
    }
    if (inputs.resource_dir) {
        auto resources = inputs.resource_dir();
        if (!resources) return fail(resources.error());
        if (entry_exists(*resources / "frontend")) return *resources;
    }
    return fail(std::string(missing_project_message));
}

}  // namespace halyard::desktop

namespace halyard::desktop {

std::string server_failure_page(const StartFailure& failure, std::string_view base) {
    // Every text comes from the failure, which may quote a file or a value: text only.
    std::string details;
    if (!failure.causes.empty()) {
        details += "<p>Caused by:</p>\n<ol id=\"causes\">\n";
        for (const auto& cause : failure.causes) details += fmt::format("<li>{}</li>\n", escape_html(cause));
        details += "</ol>\n";
    }
    // Appends to `details` directly, and adds nothing for an empty list, so no heading stands
    // without entries. `id` goes in unescaped and must stay a literal of this code.
    const auto list = [&details](std::string_view id, std::string_view lead, const std::vector<std::string>& files) {
        if (files.empty()) return;
        details += fmt::format("<p>{}</p>\n<ul id=\"{}\">\n", escape_html(lead), id);
        for (const auto& file : files) details += fmt::format("<li><code>{}</code></li>\n", escape_html(file));
        details += "</ul>\n";
    };
    list("settings-files", settings_files_lead, failure.settings_files);
    list("settings-files-not-read", settings_files_not_read_lead, failure.settings_files_not_read);
    if (!failure.advice.empty()) details += fmt::format("<p id=\"advice\">{}</p>\n", escape_html(failure.advice));
    // Doubled braces come out as single ones in the style sheet. The three placeholders take the
    // summary, `details` and the base address in that order; `details` is already markup with its
    // texts escaped, and escaping it again would show the tags.
    return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Local server not running</title>
<style>
  body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0f1722; color: #e6edf5; font: 16px/1.5 ui-sans-serif, system-ui, sans-serif; }}
  main {{ max-width: 760px; padding: 32px; border: 1px solid #5a2b33; border-radius: 10px; background: #16212f; }}
  h1 {{ margin: 0 0 12px; font-size: 20px; color: #ff6b6b; }}
  #failure {{ font-size: 18px; font-weight: 600; }}
  #advice {{ font-weight: 600; }}
  li, code {{ overflow-wrap: anywhere; }}
  code {{ color: #8ea0b5; }}
</style>
</head>
<body>
<main>
<h1>The local server is not running</h1>
<p id="failure">{}</p>
{}<p>This window does not control anything: the operator panel, the captions page and the overlay windows all
need the program's own server at <code>{}</code>.</p>
</main>
</body>
</html>
)",
                       escape_html(failure.summary), details, escape_html(base));
}

}  // namespace halyard::desktop

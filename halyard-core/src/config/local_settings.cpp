#include "config/local_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/text.hpp"
#include "config/config_toml.hpp"
#include "config/dotenv.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> fs_error(const std::error_code& ec) { return fail(os_error_text(ec.value())); }

std::string shown(const fs::path& p) { return path_to_utf8_lossy(p); }

std::int64_t toml_int(std::uint64_t v) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Rewrites one section of the local TOML file, keeping every other section and key.
template <class SetKeys>
Result<fs::path> save_section(const fs::path& project_root, std::string_view section, SetKeys&& set_keys) {
    const fs::path path = local_config_path(project_root);
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fs_error(ec);
    }

    toml::table doc;
    if (metadata_readable(path)) {
        auto parsed = read_toml_file(path);
        if (!parsed) return std::unexpected(std::move(parsed.error()).context(fmt::format("loading {}", shown(path))));
        doc = std::move(*parsed);
    }

    toml::node* existing = doc.get(section);
    if (existing == nullptr) existing = doc.insert_or_assign(section, toml::table{}).first->second.as_table();
    toml::table* table = existing->as_table();
    if (table == nullptr) return fail(fmt::format("local config [{}] must be a TOML table", section));
    set_keys(*table);

    std::string text;
    try {
        std::ostringstream out;
        out << toml::toml_formatter{doc};
        text = out.str();
        if (!text.empty() && text.back() != '\n') text += '\n';
    } catch (const std::exception& e) {
        return fail(fmt::format("writing TOML failed: {}", to_valid_utf8(e.what())));
    }
    if (auto s = write_file_atomic(path, text); !s) return std::unexpected(s.error());
    return path;
}

}  // namespace

Result<fs::path> save_relay_config(const fs::path& project_root, const RelayConfig& relay) {
    return save_section(project_root, "relay", [&](toml::table& t) {
        t.insert_or_assign("enabled", relay.enabled);
        t.insert_or_assign("base_url", std::string(trim(relay.base_url)));
        t.insert_or_assign("event_slug", std::string(trim(relay.event_slug)));
        const std::uint64_t interval = std::clamp<std::uint64_t>(relay.publish_interval_ms, 50, 5000);
        t.insert_or_assign("publish_interval_ms", static_cast<std::int64_t>(interval));
    });
}

Result<fs::path> save_condense_config(const fs::path& project_root, const CaptionCondenseConfig& condense) {
    return save_section(project_root, "condense", [&](toml::table& t) {
        t.insert_or_assign("enabled", condense.enabled);
        t.insert_or_assign("trigger_lag_seconds", condense.trigger_lag_seconds);
        t.insert_or_assign("target_lag_seconds", condense.target_lag_seconds);
        t.insert_or_assign("cooldown_seconds", condense.cooldown_seconds);
        t.insert_or_assign("timeout_seconds", condense.timeout_seconds);
        t.insert_or_assign("min_input_words", toml_int(condense.min_input_words));
        t.insert_or_assign("max_input_words", toml_int(condense.max_input_words));
        t.insert_or_assign("max_ratio", condense.max_ratio);
    });
}

Result<fs::path> save_logs_config(const fs::path& project_root, const TranslationLogsConfig& logs) {
    return save_section(project_root, "logs", [&](toml::table& t) {
        t.insert_or_assign("enabled", logs.enabled);
        t.insert_or_assign("debug_text_events", logs.debug_text_events);
        t.insert_or_assign("directory", std::string(trim(logs.directory)));
    });
}

Result<fs::path> set_local_env_var(const fs::path& project_root, std::string_view key, std::string_view value) {
    // The key and value become one line of the file: neither may add lines or syntax.
    if (!is_dotenv_key(key))
        return fail(fmt::format(
            "Invalid variable name \"{}\": use ASCII letters, digits and \"_\", not starting with a digit",
            to_valid_utf8(key)));
    const std::string_view trimmed = trim(value);
    if (trimmed.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return fail(fmt::format("The value of {} must not contain line breaks or NUL characters", key));
    if (!is_valid_utf8(trimmed)) return fail(fmt::format("The value of {} is not valid UTF-8", key));

    const fs::path path = local_env_path(project_root);
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fs_error(ec);
    }

    std::string text;
    if (metadata_readable(path)) {
        auto bytes = read_file_bytes(path);
        if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("loading {}", shown(path))));
        if (!is_valid_utf8(*bytes))
            return fail(fmt::format("{} is not valid UTF-8 text; it was left unchanged", shown(path)));
        text = std::move(*bytes);
    }

    const std::string new_line = fmt::format("{}={}", key, format_dotenv_value(trimmed));
    const std::string prefix = fmt::format("{}=", key);
    std::vector<std::string> lines;
    bool matched = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim_start(line).starts_with(prefix)) {
            matched = true;
            if (!trimmed.empty()) lines.push_back(new_line);
            continue;
        }
        lines.emplace_back(line);
    }
    if (!matched && !trimmed.empty()) lines.push_back(new_line);

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    if (!out.empty()) out += '\n';

    // Owner-only: the file holds secrets.
    if (auto s = write_file_atomic(path, out, 0600); !s) return std::unexpected(s.error());
    return path;
}

}  // namespace halyard

#include "config/local_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/text.hpp"
#include "config/config_fields.hpp"
#include "config/config_toml.hpp"
#include "config/dotenv.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> fs_error(const std::error_code& ec) { return fail(os_error_text(ec.value())); }

std::string shown(const fs::path& p) { return path_to_utf8_lossy(p); }

// The range a field is clamped into when it is written, where it has one.
template <auto Member>
inline constexpr std::optional<std::pair<std::uint64_t, std::uint64_t>> written_range = std::nullopt;
template <>
inline constexpr std::optional<std::pair<std::uint64_t, std::uint64_t>> written_range<&RelayConfig::publish_interval_ms> =
    std::pair<std::uint64_t, std::uint64_t>{50, 5000};

// The TOML value a setting is written as: texts trimmed (they come from the panel's text
// fields), counts clamped into the range of a TOML integer.
template <auto Member, class T>
auto written_value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        return std::string(trim(v));
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
        return v;
    } else {
        static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "no TOML form for this setting type");
        std::uint64_t n = v;
        if constexpr (written_range<Member>.has_value())
            n = std::clamp(n, written_range<Member>->first, written_range<Member>->second);
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(n > max ? max : n);
    }
}

// The file's folder with all missing ancestors.
Status create_parent_folder(const fs::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fs_error(ec);
    return {};
}

// Each key's value as the program's reader takes it from the text: the last line of a key
// wins, and nothing after the first refused line counts.
std::map<std::string, std::string> dotenv_values(const DotenvParse& parsed) {
    std::map<std::string, std::string> values;
    for (const auto& e : parsed.entries) values.insert_or_assign(e.key, e.value);
    return values;
}

// One line of the rewritten dotenv text and the line of the file it stands for (0-based;
// the file's line count for a line appended at the end).
struct WrittenLine {
    std::string_view text;
    std::size_t source;
    enum Kind { kept, the_key } kind;
};

struct LineInTheWay {
    std::size_t number;  // 1-based, in the file as it is
    std::string cause;
};

// Why the rewritten text does not read back as it should, told by the line of the file in
// the way. Only what the reader says is named, never a value: the file holds secrets.
LineInTheWay line_in_the_way(const DotenvLines& before, const DotenvLines& after,
                             const std::vector<WrittenLine>& written, std::string_view key) {
    auto reads_the_same = [](const DotenvLine& a, const DotenvLine& b) {
        return a.key == b.key && a.value == b.value && a.error == b.error;
    };
    const auto refused = std::ranges::find_if(before.lines, [](const DotenvLine& l) { return l.error.has_value(); });
    const std::size_t stop = static_cast<std::size_t>(refused - before.lines.begin());
    for (std::size_t i = 0; i < written.size() && i < after.lines.size(); ++i) {
        const WrittenLine& w = written[i];
        if (w.source >= stop) break;
        if (w.kind == WrittenLine::kept && !reads_the_same(after.lines[i], before.lines[w.source]))
            return {w.source + 1,
                    fmt::format("line {} would read differently once the file is rewritten", w.source + 1)};
    }
    if (refused != before.lines.end())
        return {stop + 1, fmt::format("the program stops reading it at line {}: {}", stop + 1, *refused->error)};
    // Every other line reads as before: what is left is the key's own line.
    const auto own = std::ranges::find(written, WrittenLine::the_key, &WrittenLine::kind);
    const std::size_t source = own == written.end() ? before.lines.size() : own->source;
    return {source + 1, fmt::format("line {}, written for `{}`, would not read back as written", source + 1, key)};
}

bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Rewrites one section of the local TOML file with the record's settings, keeping every
// other section and key.
template <ConfigRecord R>
Result<fs::path> save_section(const fs::path& project_root, const R& record) {
    constexpr std::string_view section = section_key<R>();
    const fs::path path = local_config_path(project_root);
    if (auto s = create_parent_folder(path); !s) return std::unexpected(s.error());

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
    for_each_setting(record, [&](auto field, const auto& value) {
        table->insert_or_assign(field.name, written_value<decltype(field)::pointer>(value));
    });

    std::string text;
    try {
        text = toml_document_text(doc);
    } catch (const std::exception& e) {
        return fail(fmt::format("writing TOML failed: {}", to_valid_utf8(e.what())));
    }
    // The file is replaced only by text that gives back every value it was written from,
    // so no setting can leave a file that the program cannot start on.
    const auto read_back = parse_toml_text(text, path);
    if (!read_back || !same_toml_values(*read_back, doc))
        return fail(fmt::format("the [{}] settings cannot be written so that {} reads back the same; the file was "
                                "left unchanged",
                                section, shown(path)));
    if (auto s = write_file_atomic(path, text); !s) return std::unexpected(s.error());
    return path;
}

}  // namespace

Result<fs::path> save_relay_config(const fs::path& project_root, const RelayConfig& relay) {
    return save_section(project_root, relay);
}

Result<fs::path> save_condense_config(const fs::path& project_root, const CaptionCondenseConfig& condense) {
    return save_section(project_root, condense);
}

Result<fs::path> save_logs_config(const fs::path& project_root, const TranslationLogsConfig& logs) {
    // The loader refuses such a folder: the program would not start on the file.
    if (auto s = check_logs_directory(logs.directory); !s) return std::unexpected(s.error());
    return save_section(project_root, logs);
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
    if (auto s = create_parent_folder(path); !s) return std::unexpected(s.error());

    std::string text;
    if (metadata_readable(path)) {
        auto bytes = read_file_bytes(path);
        if (!bytes) return std::unexpected(std::move(bytes.error()).context(fmt::format("loading {}", shown(path))));
        if (!is_valid_utf8(*bytes))
            return fail(fmt::format("{} is not valid UTF-8 text; it was left unchanged", shown(path)));
        text = std::move(*bytes);
    }
    // The key's lines are those the program's reader takes as that variable, whatever their
    // spelling (blanks, "export"), also one whose value it refuses and those after a refused
    // line: the first becomes the new line, the others go, so no old secret stays behind.
    // Every other line is kept byte for byte; only its line end becomes "\n".
    const DotenvLines before = split_dotenv_lines(text);
    const std::string new_line = fmt::format("{}={}", key, format_dotenv_value(trimmed));
    std::vector<WrittenLine> lines;
    bool key_seen = false;
    for (std::size_t i = 0; i < before.lines.size(); ++i) {
        const DotenvLine& line = before.lines[i];
        if (line.key != key) {
            lines.push_back({line.text, i, WrittenLine::kept});
            continue;
        }
        if (!key_seen && !trimmed.empty()) lines.push_back({new_line, i, WrittenLine::the_key});
        key_seen = true;
    }
    if (!key_seen && !trimmed.empty()) lines.push_back({new_line, before.lines.size(), WrittenLine::the_key});

    std::string out;
    for (const WrittenLine& line : lines) {
        out += line.text;
        out += '\n';
    }
    // The reader skips the mark on the first line; it stays.
    if (before.byte_order_mark && !out.empty()) out.insert(0, "\xEF\xBB\xBF");

    // As for the TOML file: the file is replaced only by text from which the program's own
    // reader takes the value as written and every other key as before. The reader stops at
    // the first line it refuses, so a value behind such a line would be lost at the next
    // start while the save had answered success.
    auto expected = dotenv_values(parse_dotenv(text));
    if (trimmed.empty()) expected.erase(std::string(key));
    else expected.insert_or_assign(std::string(key), std::string(trimmed));
    if (dotenv_values(parse_dotenv(out)) != expected) {
        const LineInTheWay in_the_way = line_in_the_way(before, split_dotenv_lines(out), lines, key);
        return fail(fmt::format("{} cannot be written so that {} reads back the same: {}; the file was left "
                                "unchanged. Fix or remove line {} of {}, then save again",
                                key, shown(path), in_the_way.cause, in_the_way.number, shown(path)));
    }

    // Owner-only: the file holds secrets.
    if (auto s = write_file_atomic(path, out, 0600); !s) return std::unexpected(s.error());
    return path;
}

}  // namespace halyard

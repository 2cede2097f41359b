#pragma once
// The dotenv files: KEY=VALUE lines, an optional leading "export ", single- or
// double-quoted values, "#" comments. The writer's quoting reads back unchanged.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halyard {

struct DotenvEntry {
    std::string key;
    std::string value;
    bool operator==(const DotenvEntry&) const = default;
};

struct DotenvParse {
    std::vector<DotenvEntry> entries;
    // Set when a line was refused; the lines after it are not read.
    std::optional<std::string> error;
};

DotenvParse parse_dotenv(std::string_view text);

// [A-Za-z_][A-Za-z0-9_]*
bool is_dotenv_key(std::string_view key);

// The value as it is written after "KEY=": bare when that reads back unchanged, else
// double-quoted with '\' and '"' escaped. The value must not hold CR, LF or NUL.
std::string format_dotenv_value(std::string_view value);

// Sets every variable of the file in the process environment, replacing existing values,
// up to the first refused line. A file that cannot be read is skipped. Returns whether
// the file was read.
bool apply_dotenv_file(const std::filesystem::path& path);

}  // namespace halyard

#pragma once
// The dotenv files: KEY=VALUE lines, an optional leading "export ", single- or
// double-quoted values, "#" comments. The writer's quoting reads back unchanged. A writer
// that changes single lines finds them with the reader's own line parser
// (`split_dotenv_lines`). Pure functions on any thread; `apply_dotenv_file` changes the
// process environment.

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

// One line of a dotenv text as the reader takes it.
struct DotenvLine {
    // The line without its line end (and one "\r" at its end) and, on the first
    // line, without the byte-order mark. A view into the text given.
    std::string_view text;
    // The variable the line sets. Also set on a line refused only for its value (the name
    // and "=" were read): that line is still the one written for the variable.
    std::optional<std::string> key;
    std::string value;
    // Why the reader refuses the line.
    std::optional<std::string> error;
};

struct DotenvLines {
    // The text starts with a byte-order mark, which the reader skips.
    bool byte_order_mark = false;
    std::vector<DotenvLine> lines;
};

// Every line of the text, also those after a refused one (which the reader does not read).
DotenvLines split_dotenv_lines(std::string_view text);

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

/*
 * Reads dotenv text line by line, writes single values in a form the reader takes back, and loads
 * a file into the process environment. split_dotenv_lines cuts the text and gives each line to
 * parse_line, which returns a key and value, an error, or neither. parse_dotenv collects the
 * entries up to the first error, and apply_dotenv_file sets them as variables. format_dotenv_value
 * relies on the escapes that parse_line undoes, so the two have to change together.
 */
#include "config/dotenv.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/text.hpp"

namespace halyard {
namespace {

// A no-break space is not a blank here: it stays part of a bare value.
bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_blank_char(s[i])) ++i;
    return s.substr(i);
}

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

// After a closing quote only blanks and a comment may follow.
bool only_comment_left(std::string_view rest) {
    // After a quoted value the "#" needs no blank before it, unlike in a bare value.
    rest = skip_blanks(rest);
    return rest.empty() || rest.front() == '#';
}

// One line without its line end; a blank or comment line sets neither key nor error.
DotenvLine parse_line(std::string_view line) {
    DotenvLine out{.text = line};
    // This and the NUL check come before the name is read, so a line refused here carries no key.
    if (!is_valid_utf8(line)) {
        out.error = "line is not valid UTF-8";
        return out;
    }
    if (line.find('\0') != std::string_view::npos) {
        out.error = "line holds a NUL character";
        return out;
    }
    std::string_view s = skip_blanks(line);
    if (s.empty() || s.front() == '#') return out;
    // The word is a prefix only when a blank follows it; export=1 sets a variable named export.
    // The size check keeps s[6] inside the line.
    if (s.starts_with("export") && s.size() > 6 && is_blank_char(s[6])) s = skip_blanks(s.substr(6));

    std::size_t k = 0;
    if (k < s.size() && is_key_start(s[k])) {
        ++k;
        while (k < s.size() && is_key_char(s[k])) ++k;
    }
    if (k == 0) {
        out.error = "expected a variable name";
        return out;
    }
    const std::string key(s.substr(0, k));
    s = skip_blanks(s.substr(k));
    if (s.empty() || s.front() != '=') {
        out.error = fmt::format("expected \"=\" after `{}`", key);
        return out;
    }
    s = skip_blanks(s.substr(1));
    // Set before the value is read, so that the returns for a bad quote below still tell which
    // variable the line is for.
    out.key = key;
    // Only an accepted line has a value: a refused one gives nothing of what it holds.
    std::string value;

    // Single quotes know no escapes: a backslash is kept as it is, and the next single quote ends
    // the value.
    if (!s.empty() && s.front() == '\'') {
        const auto close = s.find('\'', 1);
        if (close == std::string_view::npos) {
            out.error = fmt::format("unterminated quote in the value of `{}`", key);
            return out;
        }
        value = std::string(s.substr(1, close - 1));
        s = s.substr(close + 1);
    } else if (!s.empty() && s.front() == '"') {
        std::size_t i = 1;
        bool closed = false;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                closed = true;
                ++i;
                break;
            }
            // The character after a backslash is consumed with it, so an escaped quote does not
            // close the value. An unknown escape keeps both characters: \x stays \x. A lone
            // backslash at the end of the line is copied, and the line is then refused as
            // unterminated.
            if (c == '\\' && i + 1 < s.size()) {
                const char e = s[i + 1];
                switch (e) {
                    case '\\': value += '\\'; break;
                    case '"': value += '"'; break;
                    case 'n': value += '\n'; break;
                    case 'r': value += '\r'; break;
                    case 't': value += '\t'; break;
                    case '$': value += '$'; break;
                    default:
                        value += '\\';
                        value += e;
                        break;
                }
                i += 2;
                continue;
            }
            value += c;
            ++i;
        }
        if (!closed) {
            out.error = fmt::format("unterminated quote in the value of `{}`", key);
            return out;
        }
        s = s.substr(i);
    } else {
        // Bare value: up to a "#" that follows a blank, trailing blanks dropped.
        std::size_t end = s.size();
        // The loop below looks at the character before each "#" and so starts at 1; a "#" in first
        // place needs this line. "x#y" is kept whole, while "x # note" is cut at index 2 and then
        // loses its trailing blank.
        if (!s.empty() && s.front() == '#') end = 0;
        for (std::size_t i = 1; i < s.size() && end == s.size(); ++i)
            if (s[i] == '#' && is_blank_char(s[i - 1])) end = i;
        std::string_view v = s.substr(0, end);
        while (!v.empty() && is_blank_char(v.back())) v.remove_suffix(1);
        value = std::string(v);
        // The bare value and its comment use up the line, so the check for leftover text has
        // nothing to refuse.
        s = {};
    }
    if (!only_comment_left(s)) {
        out.error = fmt::format("unexpected text after the quoted value of `{}`", key);
        return out;
    }
    out.value = std::move(value);
    return out;
}

// Stricter than the reader needs: x#y would read back bare but is still quoted. The parameter is
// unsigned so that UTF-8 bytes compare as 0x80 and above, not as negative numbers where char is
// signed.
bool is_bare_safe(unsigned char c) {
    if (c >= 0x80) return true;  // non-ASCII text
    if (c <= 0x20 || c == 0x7F) return false;
    switch (c) {
        case '#': case '"': case '\'': case '\\': case '`': case '$': return false;
        default: return true;
    }
}

}  // namespace

DotenvLines split_dotenv_lines(std::string_view text) {
    DotenvLines out;
    // Editors on Windows may start the file with a byte-order mark.
    out.byte_order_mark = text.starts_with("\xEF\xBB\xBF");
    // Left in place, the mark would stand before the first name and that line would be refused.
    if (out.byte_order_mark) text.remove_prefix(3);
    std::size_t pos = 0;
    // A line end at the very end of the text adds no empty line after it. The lines are views, so
    // the caller's text must outlive the result.
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.lines.push_back(parse_line(line));
    }
    return out;
}

DotenvParse parse_dotenv(std::string_view text) {
    DotenvParse out;
    const DotenvLines split = split_dotenv_lines(text);
    for (std::size_t i = 0; i < split.lines.size(); ++i) {
        const DotenvLine& line = split.lines[i];
        if (line.error) {
            // Blank and comment lines are in the list too, so i + 1 is the line number an editor
            // shows.
            out.error = fmt::format("line {}: {}", i + 1, *line.error);
            break;
        }
        if (line.key) out.entries.push_back({*line.key, line.value});
    }
    return out;
}

bool is_dotenv_key(std::string_view key) {
    if (key.empty() || !is_key_start(key.front())) return false;
    for (char c : key)
        if (!is_key_char(c)) return false;
    return true;
}

// An empty value counts as bare. Escaping every backslash keeps it from pairing with the character
// after it when read: a\n, typed as three characters, is written "a\\n" and comes back as those
// three.
std::string format_dotenv_value(std::string_view value) {
    bool bare = true;
    for (char c : value) bare = bare && is_bare_safe(static_cast<unsigned char>(c));
    if (bare) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

bool apply_dotenv_file(const std::filesystem::path& path) {
    auto text = read_file_bytes(path);
    if (!text) return false;
    const DotenvParse parsed = parse_dotenv(*text);
    // Entries are set in file order, so the last one wins when a name occurs twice. setenv must
    // not run while another thread reads the environment, so this belongs before such threads
    // start.
    for (const auto& e : parsed.entries) ::setenv(e.key.c_str(), e.value.c_str(), 1);
    return true;
}

}  // namespace halyard

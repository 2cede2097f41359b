// Strict reading of the configuration records from TOML values, the TOML file reader, the
// deep merge of TOML tables and the TOML text writer of the local settings file.
#include "config/config_toml.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/float_text.hpp"
#include "base/text.hpp"
#include "config/config_fields.hpp"

namespace halyard {
namespace {

// A date, time or date-time as it stands in TOML text.
std::optional<std::string> date_time_text(const toml::node& n) {
    // Returns nothing for a node of another type; the string reader relies on that to tell a date
    // from a value it must refuse.
    std::ostringstream out;
    if (const auto* d = n.as_date()) out << d->get();
    else if (const auto* t = n.as_time()) out << t->get();
    else if (const auto* dt = n.as_date_time()) out << dt->get();
    else return std::nullopt;
    return out.str();
}

// Words a value for an error message. Text is made valid UTF-8 first, so a message can hold
// whatever the file held.
std::string describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: {
            std::string quoted = "\"";
            quoted += to_valid_utf8(n.as_string()->get());
            return "string " + quoted + "\"";
        }
        case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
        case toml::node_type::floating_point: {
            const double d = n.as_floating_point()->get();
            // These have to be handled before the number formatting, which would otherwise turn
            // them into `nan.0` and `inf.0`.
            if (std::isnan(d)) return "float `nan`";
            if (std::isinf(d)) return d > 0 ? "float `inf`" : "float `-inf`";
            std::string text = fmt::format("{}", d);
            // A float printed without a point or exponent gains `.0`, so the message says float
            // `5.0` and not float `5`, which would look like an integer.
            if (text.find_first_of(".eE") == std::string::npos) text += ".0";
            return fmt::format("float `{}`", text);
        }
        case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return fmt::format("date-time `{}`", date_time_text(n).value_or(""));
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "value";
    }
}

// An empty path stands for the value handed in at the top, which has no key to name.
std::string key_suffix(const std::string& path) {
    return path.empty() ? std::string() : fmt::format(" for key `{}`", path);
}

// For a value of the wrong TOML type; `value_error` below is for one of the right type that is out
// of range.
std::unexpected<Error> type_error(const toml::node& n, std::string_view expected, const std::string& path) {
    return fail(fmt::format("invalid type: {}, expected {}{}", describe(n), expected, key_suffix(path)));
}
std::unexpected<Error> value_error(const toml::node& n, std::string_view expected, const std::string& path) {
    return fail(fmt::format("invalid value: {}, expected {}{}", describe(n), expected, key_suffix(path)));
}

// Dates and times may stand unquoted where a text is wanted: `x = 2024-01-02` is read as the text
// "2024-01-02". Numbers and booleans are refused.
Status convert(const toml::node& n, std::string& out, const std::string& path) {
    if (const auto* s = n.as_string()) {
        out = s->get();
        return {};
    }
    if (auto text = date_time_text(n)) {
        out = std::move(*text);
        return {};
    }
    return type_error(n, "a string", path);
}

Status convert(const toml::node& n, std::vector<std::string>& out, const std::string& path) {
    const auto* arr = n.as_array();
    if (arr == nullptr) return type_error(n, "an array of strings", path);
    // Items are gathered aside and moved over at the end, so a refused element leaves `out` as it
    // was. The error names the element by its index from zero, as in `deepl.target_languages[1]`.
    std::vector<std::string> items;
    items.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
        std::string item;
        if (auto s = convert(*arr->get(i), item, fmt::format("{}[{}]", path, i)); !s) return s;
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

Status convert(const toml::node& n, bool& out, const std::string& path) {
    if (const auto* b = n.as_boolean()) {
        out = b->get();
        return {};
    }
    return type_error(n, "a boolean", path);
}

// One reader for all unsigned widths. A value that does not fit is refused, not cut: for a 16-bit
// setting, 65535 passes while 65536 and -1 are value errors.
template <class I>
    requires std::is_integral_v<I> && std::is_unsigned_v<I> && (!std::is_same_v<I, bool>)
Status convert(const toml::node& n, I& out, const std::string& path) {
    constexpr std::uint64_t max = std::numeric_limits<I>::max();
    const std::string expected = sizeof(I) >= 8 ? std::string("a non-negative integer")
                                                : fmt::format("an unsigned {}-bit integer (0 to {})", sizeof(I) * 8, max);
    const auto* i = n.as_integer();
    if (i == nullptr) return type_error(n, expected, path);
    const std::int64_t v = i->get();
    // The sign must be tested before the cast: -1 becomes the largest 64-bit value when cast,
    // which would pass the limit of a 64-bit setting.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return value_error(n, expected, path);
    out = static_cast<I>(v);
    return {};
}

// Narrows to the nearest float; values beyond the float range become an infinity of their
// sign (a plain cast would be undefined there).
float narrow_to_float(double d) {
    constexpr double max = std::numeric_limits<float>::max();
    if (std::isnan(d) || std::isinf(d) || std::fabs(d) <= max) return static_cast<float>(d);
    // Halfway between FLT_MAX and the next power of two rounds away (FLT_MAX is odd).
    const double halfway = max + std::ldexp(1.0, 103);
    const float inf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= halfway) return d > 0 ? inf : -inf;
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
}

// An integer is accepted as well, so `x = 1` reads as 1.0. Integers beyond 2^24 may be rounded, as
// a float cannot hold them all.
Status convert(const toml::node& n, float& out, const std::string& path) {
    if (const auto* f = n.as_floating_point()) {
        out = narrow_to_float(f->get());
        return {};
    }
    if (const auto* i = n.as_integer()) {
        out = static_cast<float>(i->get());
        return {};
    }
    return type_error(n, "a 32-bit float", path);
}

Status convert(const toml::node& n, double& out, const std::string& path) {
    if (const auto* f = n.as_floating_point()) {
        out = f->get();
        return {};
    }
    // Integers are accepted here too; beyond 2^53 they may be rounded.
    if (const auto* i = n.as_integer()) {
        out = static_cast<double>(i->get());
        return {};
    }
    return type_error(n, "a float", path);
}

// Declared ahead because the two templates call each other: a record is read setting by setting
// through `convert`, and a setting that is itself a record comes back here with a longer path.
// Keep the `convert` overloads for built-in and standard types above the body of `read_record`, or
// name lookup inside it will not find them.
template <ConfigRecord R>
Status read_record(const toml::node& n, R& out, const std::string& path);

template <ConfigRecord R>
Status convert(const toml::node& n, R& out, const std::string& path) {
    return read_record(n, out, path);
}

// What a reading error says stands expected in the record's place.
template <ConfigRecord R>
std::string expectation_text() {
    // The null pointer only carries the type R; no record is built to ask for its name.
    return fmt::format("struct {}", config_record_name(static_cast<const R*>(nullptr)));
}

std::string join_path(const std::string& prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// A table gives the record's settings by name, an array by position in declaration order.
template <ConfigRecord R>
Status read_record(const toml::node& n, R& out, const std::string& path) {
    // Starts from the record's defaults, so settings that the input leaves out keep them. `out` is
    // assigned only at the very end, and a failed read leaves it untouched.
    R record{};
    Status status;
    if (const auto* table = n.as_table()) {
        // std::map order: ascending byte order of the keys.
        for (const auto& [key, value] : *table) {
            const std::string_view name = key.str();
            // The visit cannot be broken off, so the lambda skips the remaining settings once one
            // has failed. A key that matches no setting is passed over without an error.
            for_each_setting(record, [&](auto field, auto& slot) {
                if (!status || std::string_view(field.name) != name) return;
                status = convert(value, slot, join_path(path, field.name));
            });
            if (!status) return status;
        }
    } else if (const auto* arr = n.as_array()) {
        constexpr std::size_t field_count = setting_count<R>();
        // Too many elements are refused, but too few are fine: the settings past the end of the
        // array keep their defaults.
        if (arr->size() > field_count)
            return fail(fmt::format("invalid length {}, expected {} with at most {} elements{}", arr->size(),
                                    expectation_text<R>(), field_count, key_suffix(path)));
        std::size_t index = 0;
        // `index` moves on for each setting, read or not, to stay in step with the declaration
        // order. Reordering a record's settings therefore changes the meaning of files that give
        // it as an array.
        for_each_setting(record, [&](auto field, auto& slot) {
            if (status && index < arr->size()) status = convert(*arr->get(index), slot, join_path(path, field.name));
            ++index;
        });
        if (!status) return status;
    } else {
        return type_error(n, expectation_text<R>(), path);
    }
    out = std::move(record);
    return {};
}

// Reading starts with an empty path, so a setting directly under `n` is named by its bare key, and
// an error about `n` itself names no key.
template <ConfigRecord R>
Result<R> from_toml(const toml::node& n) {
    R out{};
    if (auto s = read_record(n, out, std::string()); !s) return std::unexpected(s.error());
    return out;
}

}  // namespace

// This function and those after it each read one record, and keys in their errors are relative to
// the node given: a bad chunk size is `chunk_ms` from `audio_config_from_toml` but
// `audio.chunk_ms` from `app_config_from_toml`.
Result<TranslationModeConfig> translation_mode_config_from_toml(const toml::node& v) {
    return from_toml<TranslationModeConfig>(v);
}
Result<AudioConfig> audio_config_from_toml(const toml::node& v) { return from_toml<AudioConfig>(v); }
Result<DeepLConfig> deepl_config_from_toml(const toml::node& v) { return from_toml<DeepLConfig>(v); }
Result<OpenAIConfig> openai_config_from_toml(const toml::node& v) { return from_toml<OpenAIConfig>(v); }
Result<GlossaryConfig> glossary_config_from_toml(const toml::node& v) { return from_toml<GlossaryConfig>(v); }
Result<WhisperConfig> whisper_config_from_toml(const toml::node& v) { return from_toml<WhisperConfig>(v); }
Result<CaptionsConfig> captions_config_from_toml(const toml::node& v) { return from_toml<CaptionsConfig>(v); }
Result<CaptionCondenseConfig> condense_config_from_toml(const toml::node& v) {
    return from_toml<CaptionCondenseConfig>(v);
}
Result<RelayConfig> relay_config_from_toml(const toml::node& v) { return from_toml<RelayConfig>(v); }
Result<TranslationLogsConfig> logs_config_from_toml(const toml::node& v) {
    return from_toml<TranslationLogsConfig>(v);
}
Result<AppConfig> app_config_from_toml(const toml::node& v) { return from_toml<AppConfig>(v); }

// Turns the parser's exceptions into error results. `source` is only handed to the parser as the
// name of the text; the messages built here give line and column but not the file, which callers
// must add.
Result<toml::table> parse_toml_text(std::string_view text, const std::filesystem::path& source) {
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    try {
        return toml::parse(text, path_to_utf8_lossy(source));
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        return fail(fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column,
                                to_valid_utf8(e.description())));
    } catch (const std::exception& e) {
        return fail(fmt::format("TOML parse error: {}", to_valid_utf8(e.what())));
    }
}

Result<toml::table> read_toml_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error());
    return parse_toml_text(*bytes, path);
}

// Lays `overlay` over `base` in place. Its values are moved out, so the overlay should not be used
// afterwards.
void merge_toml_tables(toml::table& base, toml::table&& overlay) {
    for (auto&& [key, value] : overlay) {
        toml::node* existing = base.get(key.str());
        // Only two tables are merged key by key. In any other pairing the overlay's value replaces
        // the old one whole: `[1, 2]` under `[3]` becomes `[3]`, and a table under an integer is
        // gone.
        if (existing != nullptr && existing->is_table() && value.is_table()) {
            merge_toml_tables(*existing->as_table(), std::move(*value.as_table()));
            continue;
        }
        // Visiting gives the value its concrete type, which lets the node be moved into the base
        // instead of copied.
        value.visit([&](auto&& concrete) { base.insert_or_assign(key, std::move(concrete)); });
    }
}

}  // namespace halyard

namespace halyard {
namespace {

// Tells whether a key may be written without quotes. A key with a dot must be quoted, since a bare
// `a.b` would be read back as `b` inside a table `a`; an empty key can only be written as a quoted
// one.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Texts, integers, booleans and dates in the library's own form; texts only as basic
// strings with escapes, since a literal or multi-line string cannot hold every text (three
// quotes inside one end it, a line break right after its opening is dropped on reading).
void append_library_form(std::string& out, const toml::node& scalar) {
    std::ostringstream text;
    text << toml::toml_formatter{scalar, toml::format_flags::allow_unicode_strings};
    out += text.str();
}

void append_key(std::string& out, std::string_view key) {
    if (is_bare_key(key)) out += key;
    else append_library_form(out, toml::value<std::string>(std::string(key)));
}

// How an array value is laid out: on the key's line, or one element a line.
enum class ArrayLayout { one_line, one_per_line };

// Declared ahead because arrays and inline tables can hold each other.
void append_value(std::string& out, const toml::node& v, ArrayLayout layout);

// Writes a table as a value, for places where it cannot have a header of its own, such as in an
// array that mixes tables with other values.
void append_inline_table(std::string& out, const toml::table& t) {
    if (t.empty()) {
        out += "{}";
        return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& [key, value] : t) {
        if (!first) out += ", ";
        first = false;
        append_key(out, key.str());
        out += " = ";
        append_value(out, value, ArrayLayout::one_line);
    }
    out += " }";
}

// Inside an array or an inline table everything stays on one line.
void append_value(std::string& out, const toml::node& v, ArrayLayout layout) {
    const bool multi_line = layout == ArrayLayout::one_per_line;
    if (const auto* t = v.as_table()) {
        append_inline_table(out, *t);
    } else if (const auto* a = v.as_array()) {
        if (a->empty()) {
            out += "[]";
            return;
        }
        out += multi_line ? "[\n" : "[";
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (multi_line) out += "    ";
            else if (i > 0) out += ", ";
            // Elements are always laid out on one line, so only the outermost array is spread out:
            // ["de", "fr"] gives two indented lines, each ending in a comma, which TOML allows
            // after the last element too.
            append_value(out, *a->get(i), ArrayLayout::one_line);
            if (multi_line) out += ",\n";
        }
        out += ']';
    } else if (const auto* f = v.as_floating_point()) {
        const double d = f->get();
        // TOML has its own words for these values, so they are written out here and only finite
        // numbers reach `append_float_text`.
        if (std::isnan(d)) out += "nan";
        else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
        else append_float_text(out, d);
    } else {
        append_library_form(out, v);
    }
}

// An array written as [[headers]]: one that holds tables only.
bool is_table_array(const toml::node& v) {
    const auto* a = v.as_array();
    // An empty array has no element to carry a header and would vanish from the text, so it is
    // written as `[]` like a plain value.
    if (a == nullptr || a->empty()) return false;
    for (const auto& e : *a)
        if (!e.is_table()) return false;
    return true;
}

// A header opens a table ("[a.b]") or the next element of an array of tables ("[[a.b]]").
enum class HeaderKind { table, array_element };

void append_header(std::string& out, const std::string& path, HeaderKind kind) {
    const bool array_element = kind == HeaderKind::array_element;
    // A blank line sets each header apart from what stands before it, except at the very start of
    // the text.
    if (!out.empty()) out += '\n';
    out += array_element ? "[[" : "[";
    out += path;
    out += array_element ? "]]\n" : "]\n";
}

// Writes one table in two passes, plain values first and tables after. The order is needed because
// a key belongs to the last header above it: a plain value written after `[a.b]` would be read
// back as part of `a.b`.
void append_table_body(std::string& out, const toml::table& t, const std::string& path) {
    for (const auto& [key, value] : t) {
        if (value.is_table() || is_table_array(value)) continue;
        append_key(out, key.str());
        out += " = ";
        append_value(out, value, ArrayLayout::one_per_line);
        out += '\n';
    }
    for (const auto& [key, value] : t) {
        // The exact opposite of the test in the first pass, so each entry is written once; change
        // both together.
        if (!value.is_table() && !is_table_array(value)) continue;
        std::string child_path = path;
        if (!child_path.empty()) child_path += '.';
        // The path is built from keys already quoted where needed: under `a`, the key `b.c` gives
        // `a."b.c"`.
        append_key(child_path, key.str());
        if (const auto* child = value.as_table()) {
            // The header is written even for a table without entries, which keeps an empty table
            // in the text.
            append_header(out, child_path, HeaderKind::table);
            append_table_body(out, *child, child_path);
            continue;
        }
        // Each element repeats the same header. Tables nested in an element follow it directly, so
        // on reading they attach to that element, the latest one opened.
        for (const auto& element : *value.as_array()) {
            append_header(out, child_path, HeaderKind::array_element);
            append_table_body(out, *element.as_table(), child_path);
        }
    }
}

}  // namespace

std::string toml_document_text(const toml::table& doc) {
    std::string out;
    // The top table has an empty path and no header, so its plain values come first in the text. A
    // table without entries gives an empty text.
    append_table_body(out, doc, std::string());
    return out;
}

// Compares two values strictly, tables and arrays in depth. The type must match too: the integer 1
// and the float 1.0 differ. The casts of `b` further down rely on that first test.
bool same_toml_values(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (const auto* ta = a.as_table()) {
        const auto& tb = *b.as_table();
        // With equal sizes, finding each key of `a` in `b` is enough; `b` cannot then hold a key
        // that `a` lacks.
        if (ta->size() != tb.size()) return false;
        for (const auto& [key, value] : *ta) {
            const toml::node* other = tb.get(key.str());
            if (other == nullptr || !same_toml_values(value, *other)) return false;
        }
        return true;
    }
    if (const auto* aa = a.as_array()) {
        const auto& ab = *b.as_array();
        if (aa->size() != ab.size()) return false;
        for (std::size_t i = 0; i < aa->size(); ++i)
            if (!same_toml_values(*aa->get(i), *ab.get(i))) return false;
        return true;
    }
    if (const auto* fa = a.as_floating_point()) {
        const double x = fa->get();
        const double y = b.as_floating_point()->get();
        // Two NaNs count as the same here although `==` says otherwise. The sign test below works
        // the other way and tells 0.0 from -0.0, which `==` takes as equal.
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return x == y && std::signbit(x) == std::signbit(y);
    }
    if (const auto* s = a.as_string()) return s->get() == b.as_string()->get();
    if (const auto* i = a.as_integer()) return i->get() == b.as_integer()->get();
    if (const auto* x = a.as_boolean()) return x->get() == b.as_boolean()->get();
    if (const auto* d = a.as_date()) return d->get() == b.as_date()->get();
    if (const auto* t = a.as_time()) return t->get() == b.as_time()->get();
    if (const auto* dt = a.as_date_time()) return dt->get() == b.as_date_time()->get();
    return false;
}

}  // namespace halyard

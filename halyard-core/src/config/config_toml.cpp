// Strict reading of the configuration records from TOML values, the TOML file reader and
// the deep merge of TOML tables.
#include "config/config_toml.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "base/file_util.hpp"
#include "base/text.hpp"
#include "config/config_fields.hpp"

namespace halyard {
namespace {

// A date, time or date-time as it stands in TOML text.
std::optional<std::string> date_time_text(const toml::node& n) {
    std::ostringstream out;
    if (const auto* d = n.as_date()) out << d->get();
    else if (const auto* t = n.as_time()) out << t->get();
    else if (const auto* dt = n.as_date_time()) out << dt->get();
    else return std::nullopt;
    return out.str();
}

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
            if (std::isnan(d)) return "float `nan`";
            if (std::isinf(d)) return d > 0 ? "float `inf`" : "float `-inf`";
            std::string text = fmt::format("{}", d);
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

std::string key_suffix(const std::string& path) {
    return path.empty() ? std::string() : fmt::format(" for key `{}`", path);
}

std::unexpected<Error> type_error(const toml::node& n, std::string_view expected, const std::string& path) {
    return fail(fmt::format("invalid type: {}, expected {}{}", describe(n), expected, key_suffix(path)));
}
std::unexpected<Error> value_error(const toml::node& n, std::string_view expected, const std::string& path) {
    return fail(fmt::format("invalid value: {}, expected {}{}", describe(n), expected, key_suffix(path)));
}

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

template <class I>
    requires std::is_integral_v<I> && std::is_unsigned_v<I> && (!std::is_same_v<I, bool>)
Status convert(const toml::node& n, I& out, const std::string& path) {
    constexpr std::uint64_t max = std::numeric_limits<I>::max();
    const std::string expected = sizeof(I) >= 8 ? std::string("a non-negative integer")
                                                : fmt::format("an unsigned {}-bit integer (0 to {})", sizeof(I) * 8, max);
    const auto* i = n.as_integer();
    if (i == nullptr) return type_error(n, expected, path);
    const std::int64_t v = i->get();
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
    if (const auto* i = n.as_integer()) {
        out = static_cast<double>(i->get());
        return {};
    }
    return type_error(n, "a float", path);
}

template <ConfigRecord R>
Status read_record(const toml::node& n, R& out, const std::string& path);

template <ConfigRecord R>
Status convert(const toml::node& n, R& out, const std::string& path) {
    return read_record(n, out, path);
}

// What a reading error says stands expected in the record's place.
template <ConfigRecord R>
std::string expectation_text() {
    return fmt::format("struct {}", config_record_name(static_cast<const R*>(nullptr)));
}

std::string join_path(const std::string& prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
}

// A table gives the record's settings by name, an array by position in declaration order.
template <ConfigRecord R>
Status read_record(const toml::node& n, R& out, const std::string& path) {
    R record{};
    Status status;
    if (const auto* table = n.as_table()) {
        // std::map order: ascending byte order of the keys.
        for (const auto& [key, value] : *table) {
            const std::string_view name = key.str();
            for_each_setting(record, [&](auto field, auto& slot) {
                if (!status || std::string_view(field.name) != name) return;
                status = convert(value, slot, join_path(path, field.name));
            });
            if (!status) return status;
        }
    } else if (const auto* arr = n.as_array()) {
        constexpr std::size_t field_count = setting_count<R>();
        if (arr->size() > field_count)
            return fail(fmt::format("invalid length {}, expected {} with at most {} elements{}", arr->size(),
                                    expectation_text<R>(), field_count, key_suffix(path)));
        std::size_t index = 0;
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

template <ConfigRecord R>
Result<R> from_toml(const toml::node& n) {
    R out{};
    if (auto s = read_record(n, out, std::string()); !s) return std::unexpected(s.error());
    return out;
}

}  // namespace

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

void merge_toml_tables(toml::table& base, toml::table&& overlay) {
    for (auto&& [key, value] : overlay) {
        toml::node* existing = base.get(key.str());
        if (existing != nullptr && existing->is_table() && value.is_table()) {
            merge_toml_tables(*existing->as_table(), std::move(*value.as_table()));
            continue;
        }
        value.visit([&](auto&& concrete) { base.insert_or_assign(key, std::move(concrete)); });
    }
}

}  // namespace halyard

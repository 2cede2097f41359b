#pragma once
// JSON conventions shared by every record the program writes or reads.
// - Records keep their field order: `Json` is an insertion-ordered object.
// - Generic maps are written with sorted keys: build them with `sorted_keys`.
// - Floats come out in the shortest form that reads back as the same value; an integral
//   float carries ".0"; a value that is not finite is null. A 32-bit field is written as
//   the 32-bit value (`json_f32`: 0.1f is 0.1) or widened (`json_f32_widened`), as its
//   record says.
// - Writing never throws on text from outside: invalid UTF-8 is replaced by U+FFFD.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace halyard {

using Json = nlohmann::ordered_json;

// The double whose shortest decimal form equals the shortest form of the float.
double json_f32(float v);
inline double json_f32_widened(float v) { return static_cast<double>(v); }

// The writers and `sorted_keys` walk a value without recursion, so any depth is safe.
// Compact text, no blanks between tokens.
std::string dump_json(const Json& j);
// Indented text.
std::string dump_json_pretty(const Json& j, int indent = 2);

// A copy in which every object at every level has its keys in ascending byte order.
Json sorted_keys(const Json& j);

// Every JSON text from outside (a service's answer or message) is refused while it is read
// when its objects and arrays nest deeper than this: no service sends anything near it, and
// a value that was read may then be copied, compared or walked by the library's own
// recursive code.
inline constexpr int max_json_depth = 128;

enum class JsonFault { syntax, too_deep };

// A refused JSON text: a syntax error with the reader's message, or a text nested deeper
// than `max_json_depth`, refused with "{sender} sent JSON nested more than 128 levels deep".
struct JsonRefusal {
    JsonFault fault;
    Error error;

    // The refusal as a caller reports it: a syntax error inside the caller's `outer`
    // message; a refusal for depth as it stands, since it names the sender already.
    Error context(std::string outer) &&;
};

template <class T>
using JsonResult = std::expected<T, JsonRefusal>;

// A parsed document together with the places where an object repeated a key
// (each as the member names from the top, e.g. {"managed_session", "session_id"}).
struct StrictJson {
    Json value;
    std::vector<std::vector<std::string>> duplicate_keys;
};

// Parses one JSON document that `sender` (a service, e.g. "whisper-server") sent.
JsonResult<Json> parse_json(std::string_view text, std::string_view sender);
// The same, noting the keys an object repeats.
JsonResult<StrictJson> parse_json_strict(std::string_view text, std::string_view sender);

// Reads a record from a JSON object: a missing required field, a known key given twice
// or a value of the wrong type refuses the record; unknown keys are skipped.
//
//   DeepLLanguageV3Response entry;
//   RecordReader r(item, "DeepLLanguageV3Response");
//   r.required("lang", entry.lang);
//   r.required("usable_as_target", entry.usable_as_target);
//   if (auto s = r.finish(); !s) return fail(s.error());
class RecordReader {
public:
    RecordReader(const Json& object, std::string record_name,
                 const std::vector<std::vector<std::string>>* duplicates = nullptr,
                 std::vector<std::string> path = {});

    template <class T>
    void required(std::string_view key, T& out) {
        field(key, out, true);
    }
    // Absent or null leaves `out` unchanged (its default).
    template <class T>
    void optional(std::string_view key, T& out) {
        field(key, out, false);
    }

    Status finish() const;
    bool ok() const { return !error_.has_value(); }

private:
    template <class T>
    void field(std::string_view key, T& out, bool is_required);
    bool check_duplicate(std::string_view key);
    void refuse(std::string message);
    std::string where(std::string_view key) const;

    static bool convert(const Json& v, std::string& out, std::string& err);
    static bool convert(const Json& v, bool& out, std::string& err);
    static bool convert(const Json& v, double& out, std::string& err);
    static bool convert(const Json& v, float& out, std::string& err);
    static bool convert_unsigned(const Json& v, std::uint64_t max, std::uint64_t& out, std::string& err);
    static bool convert_signed(const Json& v, std::int64_t min, std::int64_t max, std::int64_t& out,
                               std::string& err);
    static bool convert(const Json& v, std::vector<std::string>& out, std::string& err);
    template <class I>
        requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
    static bool convert(const Json& v, I& out, std::string& err) {
        if constexpr (std::is_unsigned_v<I>) {
            std::uint64_t u = 0;
            if (!convert_unsigned(v, static_cast<std::uint64_t>(std::numeric_limits<I>::max()), u, err)) return false;
            out = static_cast<I>(u);
        } else {
            std::int64_t s = 0;
            if (!convert_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), s, err))
                return false;
            out = static_cast<I>(s);
        }
        return true;
    }

    const Json& object_;
    std::string record_name_;
    const std::vector<std::vector<std::string>>* duplicates_;
    std::vector<std::string> path_;
    std::optional<std::string> error_;
};

// A short description of a JSON value's kind and value for refusal messages,
// e.g. "integer `1`", "string \"x\"", "null".
std::string describe_json_value(const Json& v);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void RecordReader::field(std::string_view key, T& out, bool is_required) {
    if (error_) return;
    if (check_duplicate(key)) return;
    auto it = object_.find(key);
    if (it == object_.end()) {
        if (is_required) refuse(fmt::format("missing field `{}`", key));
        return;
    }
    std::string err;
    if constexpr (is_optional<T>::value) {
        if (it->is_null()) {
            out.reset();
            return;
        }
        typename T::value_type v{};
        if (!convert(*it, v, err)) {
            refuse(where(key) + err);
            return;
        }
        out = std::move(v);
    } else {
        if (it->is_null() && !is_required) return;
        if (!convert(*it, out, err)) refuse(where(key) + err);
    }
}

}  // namespace halyard

/*
 * Writes JSON documents as text, reads text into documents under a nesting bound, and turns
 * document values into typed ones with readable errors. Writing keeps the library's layout but
 * leaves strings and numbers to the json_text writers. Reading goes through `read_bounded`, where
 * the library's exceptions become a `JsonRefusal`. The strict reader also gathers the paths of
 * repeated keys, in the form in which `RecordReader` looks them up to refuse a field given twice.
 * A `RecordReader` holds its first error until `finish` is asked for it.
 */
#include "base/json_util.hpp"

#include "base/json_text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace halyard {

// Goes through decimal text so that the double prints as the float would: 0.015f widened directly
// is 0.014999999664723873, but by way of "0.015" it becomes the double nearest 0.015. NaN and
// infinities have no such text and are only widened.
double json_f32(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    // fmt writes the shortest text that reads back as the same float.
    const std::string text = fmt::format("{}", v);
    return std::strtod(text.c_str(), nullptr);
}

namespace {

// `get_ptr` gives the stored value in place, without a copy or a conversion. It is null when the
// asked type is not the stored one, so each case must name the pointer type of its own tag.
void write_scalar(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::string: write_json_string(out, *j.get_ptr<const Json::string_t*>()); return;
        case Json::value_t::boolean: out += *j.get_ptr<const Json::boolean_t*>() ? "true" : "false"; return;
        case Json::value_t::number_integer: write_json_int(out, *j.get_ptr<const Json::number_integer_t*>()); return;
        case Json::value_t::number_unsigned:
            write_json_uint(out, *j.get_ptr<const Json::number_unsigned_t*>());
            return;
        case Json::value_t::number_float: write_json_double(out, *j.get_ptr<const Json::number_float_t*>()); return;
        case Json::value_t::null: out += "null"; return;
        default:
            // Binary and discarded values hold no float: the library's own form.
            out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
    }
}

// The library's layout (compact, or one member per line with `indent` blanks a level),
// with every scalar written by the program's own text writer: the library's float writer
// does not always find the shortest digits. The open objects and arrays are kept on a
// stack of their own, not the thread's.
void write_document(std::string& out, const Json& root, int indent) {
    // An object or array whose opening bracket is written, with the member to write next. Both
    // fields point into the document, which must not change during the writing.
    struct Open {
        const Json* node;
        Json::const_iterator next;
    };
    std::vector<Open> open;
    const auto newline_at = [&](std::size_t depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent) * depth, ' ');
    };
    // A scalar is written whole at once. A container gets only its opening bracket and a place on
    // the stack; the loop below writes its members and its closing bracket.
    const auto start = [&](const Json& j) {
        if (!j.is_object() && !j.is_array()) return write_scalar(out, j);
        out += j.is_object() ? '{' : '[';
        open.push_back({&j, j.cbegin()});
    };
    start(root);
    while (!open.empty()) {
        const std::size_t level = open.size() - 1;
        Open& top = open.back();
        const Json& node = *top.node;
        // Taken before `next` moves on. It is also true for an empty container, which therefore
        // closes as "[]" or "{}" with no line break between the brackets.
        const bool first = top.next == node.cbegin();
        if (top.next == node.cend()) {
            if (!first && indent >= 0) newline_at(level);
            out += node.is_object() ? '}' : ']';
            open.pop_back();
            continue;
        }
        // The iterator is advanced before `start`, which may push a child: when the loop comes
        // back to this container it goes on with the following member.
        const auto member = top.next++;
        if (!first) out += ',';
        if (indent >= 0) newline_at(level + 1);
        if (node.is_object()) {
            write_json_string(out, member.key());
            out += indent >= 0 ? ": " : ":";
        }
        start(*member);  // `top` may move: not used after this
    }
}

// Thrown out of the reader's callback: the read ends at the first level too deep.
struct NestedTooDeep {};

// The reader's callback, refusing an object or array that opens at the bound: `depth`
// counts the ones around it.
template <class OnEvent>
Json::parser_callback_t bounded_callback(OnEvent& on_event) {
    // The outermost container opens at depth 0, so exactly `max_json_depth` levels are accepted
    // and the next one is refused. `on_event` is held by reference and must outlive the parse.
    return [&on_event](int depth, Json::parse_event_t event, Json& parsed) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= max_json_depth)
            throw NestedTooDeep{};
        return on_event(event, parsed);
    };
}

// Both public readers end here. The `true` makes the library throw on bad text, and the `false`
// makes it refuse comments. `NestedTooDeep` is not a library exception, so it needs a handler of
// its own.
template <class OnEvent>
JsonResult<Json> read_bounded(std::string_view text, std::string_view sender, OnEvent on_event) {
    try {
        return Json::parse(text.begin(), text.end(), bounded_callback(on_event), true, false);
    } catch (const NestedTooDeep&) {
        return std::unexpected(JsonRefusal{
            JsonFault::too_deep,
            Error(fmt::format("{} sent JSON nested more than {} levels deep", sender, max_json_depth))});
    } catch (const Json::exception& e) {
        // A syntax error, or a number beyond a double (an out_of_range of the library).
        std::string msg = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto p = msg.find("] "); p != std::string::npos && msg.starts_with("[json.exception")) msg = msg.substr(p + 2);
        // The library quotes the token it failed on, however long.
        return std::unexpected(JsonRefusal{JsonFault::syntax, Error(cut_outside_text(msg))});
    }
}

}  // namespace

// A negative indent selects the compact form, without line breaks or a blank after the colon.
std::string dump_json(const Json& j) {
    std::string out;
    write_document(out, j, -1);
    return out;
}

// An indent of 0 still puts each member on its own line, only without leading blanks.
std::string dump_json_pretty(const Json& j, int indent) {
    std::string out;
    write_document(out, j, indent);
    return out;
}

// Orders the keys by their bytes at every level and leaves arrays in their order:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. The source is only read, and must
// stay unchanged meanwhile because the stack points into it.
Json sorted_keys(const Json& j) {
    // Each object or array being copied, with its copy and the members still to come; a
    // copy is filled in place, so it stays where its parent holds it until it is done.
    struct Open {
        const Json* from;
        Json* to;
        std::vector<const Json::object_t::value_type*> members;  // objects: sorted by key
        std::size_t next = 0;
    };
    std::vector<Open> open;
    const auto start = [&](const Json& from, Json& to) {
        if (from.is_object()) {
            to = Json::object();
            Open o{&from, &to, {}, 0};
            const auto& members = *from.get_ptr<const Json::object_t*>();
            o.members.reserve(members.size());
            for (const auto& m : members) o.members.push_back(&m);
            std::sort(o.members.begin(), o.members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
            // Reserving saves regrowth. The `to` pointers do not depend on it: a parent takes no
            // further member until the open child is finished.
            to.get_ptr<Json::object_t*>()->reserve(members.size());
            open.push_back(std::move(o));
        } else if (from.is_array()) {
            to = Json::array();
            to.get_ptr<Json::array_t*>()->reserve(from.size());
            open.push_back({&from, &to, {}, 0});
        } else {
            to = from;
        }
    };
    Json out;
    start(j, out);
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.from->size()) {
            open.pop_back();
            continue;
        }
        const std::size_t i = top.next++;
        if (top.from->is_object()) {
            const auto& [key, value] = *top.members[i];
            // The keys are unique already: appended without the map's search.
            Json& copy = top.to->get_ptr<Json::object_t*>()->emplace_back(key, nullptr).second;
            start(value, copy);  // `top` may move: not used after this
        } else {
            // Appends a null, which `start` then overwrites with the element's copy or with an
            // empty container to fill.
            Json& copy = top.to->get_ptr<Json::array_t*>()->emplace_back();
            start((*top.from->get_ptr<const Json::array_t*>())[i], copy);
        }
    }
    return out;
}

// Consumes the refusal. Text that is too deep keeps its message as it is, since that already names
// the sender and the bound; a syntax error gets `outer` as context.
Error JsonRefusal::context(std::string outer) && {
    if (fault == JsonFault::too_deep) return std::move(error);
    return std::move(error).context(std::move(outer));
}

// The callback's `true` keeps each parsed value; `false` would make the library drop it.
JsonResult<Json> parse_json(std::string_view text, std::string_view sender) {
    return read_bounded(text, sender, [](Json::parse_event_t, Json&) { return true; });
}

// A repeated key is reported by its path from the root: {"a":[{"b":1,"b":2}]} gives "a", "0", "b".
// It does not fail the read; the caller decides what to do with `duplicate_keys`. A key given
// three times is listed twice.
JsonResult<StrictJson> parse_json_strict(std::string_view text, std::string_view sender) {
    // Track the keys seen in every open object, to report keys given twice (the
    // document model itself keeps only one of them).
    struct Frame {
        // One open container. `index` starts at -1 so that the first element brings it to 0;
        // `keys` and `current_key` serve objects only.
        bool is_array = false;
        long index = -1;
        std::vector<std::string> keys;
        std::string current_key;
    };
    std::vector<Frame> stack;
    StrictJson out;
    auto path_here = [&]() {
        std::vector<std::string> p;
        for (const auto& f : stack) {
            if (f.is_array) p.push_back(std::to_string(f.index));
            else p.push_back(f.current_key);
        }
        return p;
    };
    // Must run before a new frame is pushed, while the surrounding array is still on top. Within
    // an object it does nothing, as the key event has already set the position.
    auto element_started = [&]() {
        if (!stack.empty() && stack.back().is_array) ++stack.back().index;
    };
    auto on_event = [&](Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
            case Json::parse_event_t::object_start:
                element_started();
                stack.push_back(Frame{});
                break;
            case Json::parse_event_t::array_start:
                element_started();
                stack.push_back(Frame{true, -1, {}, {}});
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case Json::parse_event_t::key: {
                auto& f = stack.back();
                const std::string key = parsed.get<std::string>();
                // Set before the search, because `path_here` ends in the current key.
                f.current_key = key;
                if (std::find(f.keys.begin(), f.keys.end(), key) != f.keys.end()) {
                    out.duplicate_keys.push_back(path_here());
                } else {
                    f.keys.push_back(key);
                }
                break;
            }
            case Json::parse_event_t::value:
                element_started();
                break;
        }
        return true;
    };
    // The callback is copied, but it captures `out` and `stack` by reference, so the duplicates
    // land in this function's `out`. After a refusal they are discarded with it.
    auto value = read_bounded(text, sender, on_event);
    if (!value) return std::unexpected(std::move(value.error()));
    out.value = std::move(*value);
    return out;
}

// Names a value for an error message. Arrays and objects give only their kind, so the message does
// not grow with their content.
std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string: return fmt::format("string {}", cut_outside_text(dump_json(v)));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// A value that is not an object is recorded as the first error rather than thrown, so construction
// succeeds and `finish` reports it. `path` leads from the document's root to this object; a null
// `duplicates` turns the repeated-key check off.
RecordReader::RecordReader(const Json& object, std::string record_name,
                           const std::vector<std::vector<std::string>>* duplicates, std::vector<std::string> path)
    : object_(object), record_name_(std::move(record_name)), duplicates_(duplicates), path_(std::move(path)) {
    if (!object_.is_object())
        refuse(fmt::format("invalid type: {}, expected struct {}", describe_json_value(object_), record_name_));
}

bool RecordReader::check_duplicate(std::string_view key) {
    if (duplicates_ == nullptr) return false;
    for (const auto& d : *duplicates_) {
        // With path "a", "0" and key "b", only an entry of three steps ending in "b" goes on to
        // the prefix comparison. The length test comes first: it ensures that `back()` has an
        // element and that `std::equal` stays within `d`.
        if (d.size() != path_.size() + 1 || d.back() != key) continue;
        if (std::equal(path_.begin(), path_.end(), d.begin())) {
            refuse(fmt::format("duplicate field `{}`", key));
            return true;
        }
    }
    return false;
}

// The first message wins; later ones are dropped, so `finish` reports the earliest trouble.
void RecordReader::refuse(std::string message) {
    if (!error_) error_ = std::move(message);
}

// Path "a", "0" with key "b" gives "a.0.b: "; an empty path gives "b: ".
std::string RecordReader::where(std::string_view key) const {
    std::string p;
    for (const auto& s : path_) p += s + ".";
    p += key;
    return p + ": ";
}

Status RecordReader::finish() const {
    if (error_) return fail(*error_);
    return {};
}

// The overloads return false with a message in `err` when the type does not fit. Nothing is
// coerced between kinds: a number is no string, and a string of digits is no number.
bool RecordReader::convert(const Json& v, std::string& out, std::string& err) {
    if (!v.is_string()) {
        err = fmt::format("invalid type: {}, expected a string", describe_json_value(v));
        return false;
    }
    out = v.get<std::string>();
    return true;
}

bool RecordReader::convert(const Json& v, bool& out, std::string& err) {
    if (!v.is_boolean()) {
        err = fmt::format("invalid type: {}, expected a boolean", describe_json_value(v));
        return false;
    }
    out = v.get<bool>();
    return true;
}

// Whole numbers are accepted too, and beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
bool RecordReader::convert(const Json& v, double& out, std::string& err) {
    if (!v.is_number()) {
        err = fmt::format("invalid type: {}, expected f64", describe_json_value(v));
        return false;
    }
    out = v.get<double>();
    return true;
}

bool RecordReader::convert(const Json& v, float& out, std::string& err) {
    if (!v.is_number()) {
        err = fmt::format("invalid type: {}, expected f32", describe_json_value(v));
        return false;
    }
    out = static_cast<float>(v.get<double>());
    return true;
}

// The parser stores non-negative integers as unsigned, so a parsed 3 passes while -1 and 3.0 are
// refused. An integer stored as signed is refused even when positive. After a failed range check
// `out` already holds the refused number, so only the return value tells.
bool RecordReader::convert_unsigned(const Json& v, std::uint64_t max, std::uint64_t& out, std::string& err) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        err = fmt::format("invalid value: integer `{}`, expected an unsigned integer", v.get<std::int64_t>());
        return false;
    } else {
        err = fmt::format("invalid type: {}, expected an unsigned integer", describe_json_value(v));
        return false;
    }
    if (out > max) {
        err = fmt::format("invalid value: integer `{}`, expected an integer of at most {}", out, max);
        return false;
    }
    return true;
}

bool RecordReader::convert_signed(const Json& v, std::int64_t min, std::int64_t max, std::int64_t& out,
                                  std::string& err) {
    // Asked first because `is_number_integer` is true for unsigned numbers as well.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Compared as unsigned, before the cast: 18446744073709551615 would turn into -1 and could
        // pass the range check below. This presumes that `max` is not negative.
        if (u > static_cast<std::uint64_t>(max)) {
            err = fmt::format("invalid value: integer `{}`, expected an integer of at most {}", u, max);
            return false;
        }
        out = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
    } else {
        err = fmt::format("invalid type: {}, expected an integer", describe_json_value(v));
        return false;
    }
    if (out < min || out > max) {
        err = fmt::format("invalid value: integer `{}`, expected an integer from {} to {}", out, min, max);
        return false;
    }
    return true;
}

bool RecordReader::convert(const Json& v, std::vector<std::string>& out, std::string& err) {
    if (!v.is_array()) {
        err = fmt::format("invalid type: {}, expected a sequence", describe_json_value(v));
        return false;
    }
    // Collected aside and moved at the end, so a bad element leaves `out` untouched: ["a", 1]
    // fails with the message for the 1, which does not tell its position.
    std::vector<std::string> items;
    for (const auto& e : v) {
        std::string s;
        if (!convert(e, s, err)) return false;
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return true;
}

}  // namespace halyard

#include "api/request_records.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "base/json_util.hpp"
#include "base/text.hpp"
#include "runtime/start_request.hpp"

namespace halyard {

namespace {

// One failed read: a syntax fault (the body is not one well-formed JSON value) or a
// data fault (well-formed, but it does not fit the record).
enum class Fault { syntax, data };

struct ReadFailure {
    Fault fault;
    std::string message;  // complete, with path and position
};

// Reads a record straight from the text, in document order, so that the first fault met
// is the one reported, with the path of the member being read and its position.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Skips white space; the next byte, or -1 at the end.
    int peek_ws() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i_;
                continue;
            }
            return static_cast<unsigned char>(c);
        }
        return -1;
    }

    [[noreturn]] void fail_at(Fault f, std::string_view message, std::size_t index) const {
        std::size_t line = 1;
        std::size_t column = 0;
        for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        std::string text;
        const std::string p = path_text();
        if (!p.empty()) text = p + ": ";
        text += fmt::format("{} at line {} column {}", message, line, column);
        throw ReadFailure{f, std::move(text)};
    }
    // A fault noticed at the byte under the cursor (that byte counts as read).
    [[noreturn]] void fail_peek(Fault f, std::string_view message) const {
        fail_at(f, message, std::min(i_ + 1, s_.size()));
    }
    [[noreturn]] void fail_here(Fault f, std::string_view message) const { fail_at(f, message, i_); }

    void push_key(std::string key) { path_.emplace_back(std::move(key)); }
    void push_index(std::size_t index) { path_.emplace_back(index); }
    void pop() { path_.pop_back(); }

    void enter() {
        if (++depth_ > max_json_depth) fail_peek(Fault::syntax, "recursion limit exceeded");
    }
    void leave() { --depth_; }

    bool at_end() { return peek_ws() < 0; }
    void advance() { ++i_; }

    // --- Values of known types -------------------------------------------------------

    void read(std::string& out) {
        const int c = peek_ws();
        if (c != '"') invalid_type("a string");
        out = parse_string();
    }

    void read(bool& out) {
        const int c = peek_ws();
        if (c == 't') {
            parse_ident("true");
            out = true;
        } else if (c == 'f') {
            parse_ident("false");
            out = false;
        } else {
            invalid_type("a boolean");
        }
    }

    void read(std::uint32_t& out) { out = static_cast<std::uint32_t>(read_unsigned("u32", 0xFFFFFFFFull)); }
    void read(std::uint64_t& out) { out = read_unsigned("u64", std::numeric_limits<std::uint64_t>::max()); }
    void read(double& out) { out = read_float("f64"); }
    void read(float& out) { out = static_cast<float>(read_float("f32")); }

    void read(std::vector<std::string>& out) {
        const int c = peek_ws();
        if (c != '[') invalid_type("a sequence");
        enter();
        advance();
        std::vector<std::string> items;
        for (std::size_t k = 0;; ++k) {
            if (!next_element(k)) break;
            push_index(k);
            std::string item;
            read(item);
            items.push_back(std::move(item));
            pop();
        }
        advance();  // ']'
        leave();
        out = std::move(items);
    }

    template <class T>
    void read(std::optional<T>& out) {
        if (peek_ws() == 'n') {
            parse_ident("null");
            out.reset();
            return;
        }
        T value{};
        read(value);
        out = std::move(value);
    }

    void read(ManagedSessionInfo& out);

    // Skips one well-formed value of any kind.
    void ignore_value() {
        const int c = peek_ws();
        switch (c) {
            case -1: fail_here(Fault::syntax, "EOF while parsing a value");
            case '"': parse_string(); return;
            case 't': parse_ident("true"); return;
            case 'f': parse_ident("false"); return;
            case 'n': parse_ident("null"); return;
            case '[': {
                enter();
                advance();
                for (std::size_t k = 0;; ++k) {
                    if (!next_element(k)) break;
                    push_index(k);
                    ignore_value();
                    pop();
                }
                advance();
                leave();
                return;
            }
            case '{': {
                enter();
                advance();
                for (bool first = true;; first = false) {
                    if (!next_key(first)) break;
                    std::string key = parse_string();
                    parse_colon();
                    push_key(std::move(key));
                    ignore_value();
                    pop();
                }
                advance();
                leave();
                return;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    parse_number();
                    return;
                }
                fail_peek(Fault::syntax, "expected value");
        }
    }

    // --- Structure -------------------------------------------------------------------

    // Inside an array after `index` elements: true when another element follows (the
    // cursor is then at its first byte), false at the closing bracket (not consumed).
    bool next_element(std::size_t index) {
        int c = peek_ws();
        if (c < 0) fail_here(Fault::syntax, "EOF while parsing a list");
        if (c == ']') return false;
        if (index > 0) {
            if (c != ',') fail_peek(Fault::syntax, "expected `,` or `]`");
            advance();
            c = peek_ws();
            if (c < 0) fail_here(Fault::syntax, "EOF while parsing a list");
            if (c == ']') fail_peek(Fault::syntax, "trailing comma");
        }
        return true;
    }

    // Inside an object: true when a key follows (cursor on its quote), false at the
    // closing brace (not consumed).
    bool next_key(bool first) {
        int c = peek_ws();
        if (c < 0) fail_here(Fault::syntax, "EOF while parsing an object");
        if (c == '}') return false;
        if (!first) {
            if (c != ',') fail_peek(Fault::syntax, "expected `,` or `}`");
            advance();
            c = peek_ws();
            if (c < 0) fail_here(Fault::syntax, "EOF while parsing an object");
            if (c == '}') fail_peek(Fault::syntax, "trailing comma");
        }
        if (c != '"') fail_peek(Fault::syntax, "key must be a string");
        return true;
    }

    void parse_colon() {
        const int c = peek_ws();
        if (c < 0) fail_here(Fault::syntax, "EOF while parsing an object");
        if (c != ':') fail_peek(Fault::syntax, "expected `:`");
        advance();
    }

    // After the last field of the array form: the closing bracket must follow.
    void end_array_record() {
        int c = peek_ws();
        if (c == ']') {
            advance();
            return;
        }
        if (c < 0) fail_here(Fault::syntax, "EOF while parsing a list");
        if (c == ',') {
            advance();
            c = peek_ws();
            if (c == ']') fail_peek(Fault::syntax, "trailing comma");
        }
        fail_peek(Fault::syntax, "trailing characters");
    }

    void end_document() {
        if (peek_ws() >= 0) fail_peek(Fault::syntax, "trailing characters");
    }

    // A value of the wrong kind: names what was found and what was expected.
    [[noreturn]] void invalid_type(std::string_view expected) {
        const std::string found = consume_unexpected();
        fail_here(Fault::data, fmt::format("invalid type: {}, expected {}", found, expected));
    }

    [[noreturn]] void fail_data(std::string_view message) { fail_here(Fault::data, message); }

private:
    struct Number {
        enum Kind { unsigned_int, negative_int, floating } kind = unsigned_int;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };

    std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max) {
        const int c = peek_ws();
        if (!(c == '-' || (c >= '0' && c <= '9'))) invalid_type(expected);
        const Number n = parse_number();
        if (n.kind == Number::floating)
            fail_data(fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.f), expected));
        if (n.kind == Number::negative_int)
            fail_data(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
        if (n.u > max) fail_data(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
        return n.u;
    }

    double read_float(std::string_view expected) {
        const int c = peek_ws();
        if (!(c == '-' || (c >= '0' && c <= '9'))) invalid_type(expected);
        const Number n = parse_number();
        switch (n.kind) {
            case Number::unsigned_int: return static_cast<double>(n.u);
            case Number::negative_int: return static_cast<double>(n.i);
            case Number::floating: return n.f;
        }
        return 0.0;
    }

    std::string consume_unexpected() {
        const int c = peek_ws();
        switch (c) {
            case -1: fail_here(Fault::syntax, "EOF while parsing a value");
            case 'n': parse_ident("null"); return "null";
            case 't': parse_ident("true"); return "boolean `true`";
            case 'f': parse_ident("false"); return "boolean `false`";
            case '"': return "string " + debug_quoted(parse_string());
            case '[': return "sequence";
            case '{': return "map";
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    const Number n = parse_number();
                    if (n.kind == Number::unsigned_int) return fmt::format("integer `{}`", n.u);
                    if (n.kind == Number::negative_int) return fmt::format("integer `{}`", n.i);
                    return fmt::format("floating point `{}`", float_text(n.f));
                }
                fail_peek(Fault::syntax, "expected value");
        }
    }

    static std::string float_text(double v) {
        std::string t = fmt::format("{}", v);
        if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
        if (auto p = t.find("e+"); p != std::string::npos) t.erase(p + 1, 1);
        return t;
    }

    static std::string debug_quoted(std::string_view v) {
        std::string out = "\"";
        for (const char ch : v) {
            const auto u = static_cast<unsigned char>(ch);
            switch (ch) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
                    else out += ch;
            }
        }
        out += '"';
        return out;
    }

    void parse_ident(std::string_view word) {
        // The first byte has been peeked already.
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a value");
            if (s_[i_] != word[k]) fail_peek(Fault::syntax, "expected ident");
            ++i_;
        }
    }

    Number parse_number() {
        const std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
        if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a value");
        if (!digit(i_)) fail_peek(Fault::syntax, "invalid number");
        if (s_[i_] == '0') {
            ++i_;
            if (digit(i_)) fail_peek(Fault::syntax, "invalid number");
        } else {
            while (digit(i_)) ++i_;
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a value");
            if (!digit(i_)) fail_peek(Fault::syntax, "invalid number");
            while (digit(i_)) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a value");
            if (!digit(i_)) fail_peek(Fault::syntax, "invalid number");
            while (digit(i_)) ++i_;
        }
        const std::string_view text = s_.substr(start, i_ - start);
        Number n;
        if (!is_float) {
            if (!negative) {
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.u);
                if (ec == std::errc{} && p == text.data() + text.size()) {
                    n.kind = Number::unsigned_int;
                    return n;
                }
            } else {
                auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.i);
                if (ec == std::errc{} && p == text.data() + text.size()) {
                    n.kind = Number::negative_int;
                    return n;
                }
            }
        }
        // Integers beyond 64 bits are read as floats.
        n.kind = Number::floating;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n.f);
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            bool big = false;
            if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
                big = text.substr(e + 1).find('-') == std::string_view::npos;
            } else {
                big = true;
            }
            if (big) fail_here(Fault::syntax, "number out of range");
            n.f = negative ? -0.0 : 0.0;
        } else if (ec != std::errc{} || !std::isfinite(n.f)) {
            fail_here(Fault::syntax, "number out of range");
        }
        (void)p;
        return n;
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a string");
            const char c = s_[i_];
            unsigned d = 0;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else fail_peek(Fault::syntax, "invalid escape");
            v = v * 16 + d;
            ++i_;
        }
        return v;
    }

    // Cursor on the opening quote; leaves it after the closing one.
    std::string parse_string() {
        ++i_;
        std::string out;
        while (true) {
            if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) fail_peek(Fault::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a string");
                const char e = s_[i_];
                switch (e) {
                    case '"': out += '"'; ++i_; break;
                    case '\\': out += '\\'; ++i_; break;
                    case '/': out += '/'; ++i_; break;
                    case 'b': out += '\b'; ++i_; break;
                    case 'f': out += '\f'; ++i_; break;
                    case 'n': out += '\n'; ++i_; break;
                    case 'r': out += '\r'; ++i_; break;
                    case 't': out += '\t'; ++i_; break;
                    case 'u': {
                        ++i_;
                        unsigned cp = hex4();
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                                if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a string");
                                fail_peek(Fault::syntax, "lone leading surrogate in hex escape");
                            }
                            i_ += 2;
                            const unsigned low = hex4();
                            if (low < 0xDC00 || low > 0xDFFF) fail_here(Fault::syntax, "lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            fail_here(Fault::syntax, "invalid unicode code point");
                        }
                        append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default: fail_peek(Fault::syntax, "invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            // A multi-byte sequence must be valid UTF-8.
            const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (len == 1 || i_ + len > s_.size() || !is_valid_utf8(s_.substr(i_, len)))
                fail_peek(Fault::syntax, "invalid unicode code point");
            out.append(s_.substr(i_, len));
            i_ += len;
        }
    }

    std::string path_text() const {
        std::string out;
        bool first = true;
        for (const auto& seg : path_) {
            if (const auto* key = std::get_if<std::string>(&seg)) {
                if (!first) out += '.';
                out += *key;
            } else {
                out += fmt::format("[{}]", std::get<std::size_t>(seg));
            }
            first = false;
        }
        return out;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::vector<std::variant<std::string, std::size_t>> path_;
};

// --- Record descriptions --------------------------------------------------------------

enum class Presence {
    required,   // absent: refused
    optional,   // absent or null: no value
    defaulted,  // absent: the default; may be left off the end of the array form
};

template <class T>
struct Field {
    std::string_view name;
    Presence presence;
    void (*read)(Reader&, T&);
};

template <class T, auto Member>
void read_member(Reader& r, T& record) {
    r.read(record.*Member);
}

template <class T>
void read_record(Reader& r, T& out, std::string_view record_name, std::span<const Field<T>> fields) {
    const int c = r.peek_ws();
    if (c == '{') {
        r.enter();
        r.advance();
        std::vector<bool> seen(fields.size(), false);
        for (bool first = true;; first = false) {
            if (!r.next_key(first)) break;
            std::string key;
            r.read(key);
            std::size_t index = fields.size();
            for (std::size_t k = 0; k < fields.size(); ++k) {
                if (fields[k].name == key) {
                    index = k;
                    break;
                }
            }
            if (index < fields.size() && seen[index]) {
                r.peek_ws();
                r.fail_data(fmt::format("duplicate field `{}`", key));
            }
            r.parse_colon();
            r.push_key(key);
            if (index < fields.size()) {
                fields[index].read(r, out);
                seen[index] = true;
            } else {
                r.ignore_value();
            }
            r.pop();
        }
        r.advance();  // '}'
        r.leave();
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!seen[k] && fields[k].presence == Presence::required)
                r.fail_data(fmt::format("missing field `{}`", fields[k].name));
        }
        return;
    }
    if (c == '[') {
        r.enter();
        r.advance();
        bool ended = false;
        std::size_t given = 0;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (!ended && !r.next_element(k)) {
                ended = true;
                given = k;
            }
            if (ended) {
                if (fields[k].presence == Presence::defaulted) continue;
                r.advance();  // ']'
                r.fail_data(fmt::format("invalid length {}, expected struct {} with {} element{}", given, record_name,
                                        fields.size(), fields.size() == 1 ? "" : "s"));
            }
            r.push_index(k);
            fields[k].read(r, out);
            r.pop();
        }
        if (ended) r.advance();
        else r.end_array_record();
        r.leave();
        return;
    }
    r.invalid_type(fmt::format("struct {}", record_name));
}

#define HALYARD_FIELD(Type, name, presence) Field<Type>{#name, Presence::presence, &read_member<Type, &Type::name>}

const Field<ManagedSessionInfo> managed_session_fields[] = {
    HALYARD_FIELD(ManagedSessionInfo, session_id, required),
    HALYARD_FIELD(ManagedSessionInfo, license_token, required),
    HALYARD_FIELD(ManagedSessionInfo, voice_ws_url, optional),
    HALYARD_FIELD(ManagedSessionInfo, license_api_base_url, optional),
};

template <class T>
struct RecordTraits;

#define HALYARD_RECORD(Type, ...)                                                  \
    template <>                                                                    \
    struct RecordTraits<Type> {                                                    \
        static constexpr std::string_view name = #Type;                           \
        static std::span<const Field<Type>> fields() {                             \
            static const Field<Type> table[] = {__VA_ARGS__};                      \
            return table;                                                          \
        }                                                                          \
    };

HALYARD_RECORD(StartRequest, HALYARD_FIELD(StartRequest, mode, required),
               HALYARD_FIELD(StartRequest, device_id, optional), HALYARD_FIELD(StartRequest, audio_file, optional),
               HALYARD_FIELD(StartRequest, managed_session, optional))
HALYARD_RECORD(FailoverRequest, HALYARD_FIELD(FailoverRequest, mode, required))
HALYARD_RECORD(AudioGainRequest, HALYARD_FIELD(AudioGainRequest, gain_db, required))
HALYARD_RECORD(AudioMonitorRequest, HALYARD_FIELD(AudioMonitorRequest, device_id, optional))
HALYARD_RECORD(LanguageRequest, HALYARD_FIELD(LanguageRequest, source_language, required),
               HALYARD_FIELD(LanguageRequest, target_language, optional),
               HALYARD_FIELD(LanguageRequest, target_languages, optional))
HALYARD_RECORD(TestCaptionRequest, HALYARD_FIELD(TestCaptionRequest, source, required),
               HALYARD_FIELD(TestCaptionRequest, target, required),
               HALYARD_FIELD(TestCaptionRequest, final_segment, defaulted),
               HALYARD_FIELD(TestCaptionRequest, final, optional))
HALYARD_RECORD(CaptionSettingsUpdate, HALYARD_FIELD(CaptionSettingsUpdate, overlay_refresh_hz, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, tentative_delay_ms, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, per_word_display_ms, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, stable_tentative, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, display_tentative, optional),
               HALYARD_FIELD(CaptionSettingsUpdate, clear_after_silence_ms, optional))
HALYARD_RECORD(CondenseSettingsUpdate, HALYARD_FIELD(CondenseSettingsUpdate, enabled, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, trigger_lag_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, target_lag_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, cooldown_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, timeout_seconds, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, min_input_words, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, max_input_words, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, max_ratio, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, openai_api_base_url, optional),
               HALYARD_FIELD(CondenseSettingsUpdate, openai_model, optional))
HALYARD_RECORD(RelaySettingsUpdate, HALYARD_FIELD(RelaySettingsUpdate, enabled, required),
               HALYARD_FIELD(RelaySettingsUpdate, base_url, required),
               HALYARD_FIELD(RelaySettingsUpdate, event_slug, required),
               HALYARD_FIELD(RelaySettingsUpdate, publish_interval_ms, optional),
               HALYARD_FIELD(RelaySettingsUpdate, publish_token, optional),
               HALYARD_FIELD(RelaySettingsUpdate, save_publish_token, optional),
               HALYARD_FIELD(RelaySettingsUpdate, tts_audio_allowed, optional))
HALYARD_RECORD(TranslationLogSettingsUpdate, HALYARD_FIELD(TranslationLogSettingsUpdate, enabled, required),
               HALYARD_FIELD(TranslationLogSettingsUpdate, directory, optional),
               HALYARD_FIELD(TranslationLogSettingsUpdate, debug_text_events, optional))
HALYARD_RECORD(DirectoryPickerRequest, HALYARD_FIELD(DirectoryPickerRequest, directory, optional))
HALYARD_RECORD(CopyTextRequest, HALYARD_FIELD(CopyTextRequest, text, required))
HALYARD_RECORD(OpenUrlRequest, HALYARD_FIELD(OpenUrlRequest, url, required))
HALYARD_RECORD(NativeOverlayStartRequest, HALYARD_FIELD(NativeOverlayStartRequest, screen, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, all_screens, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, language, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, font_size, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, bottom, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, width, defaulted),
               HALYARD_FIELD(NativeOverlayStartRequest, debug_bg, defaulted))

Refusal refusal_of(const ReadFailure& f) {
    if (f.fault == Fault::syntax) return Refusal{400, "Failed to parse the request body as JSON: " + f.message};
    return Refusal{422, "Failed to deserialize the JSON body into the target type: " + f.message};
}

}  // namespace

void Reader::read(ManagedSessionInfo& out) { read_record<ManagedSessionInfo>(*this, out, "ManagedSessionInfo", managed_session_fields); }

template <class T>
Read<T> read_json_record(std::string_view body) {
    Reader r(body);
    T out{};
    try {
        read_record<T>(r, out, RecordTraits<T>::name, RecordTraits<T>::fields());
        r.end_document();
    } catch (const ReadFailure& f) {
        return std::unexpected(refusal_of(f));
    }
    return out;
}

template Read<StartRequest> read_json_record<StartRequest>(std::string_view);
template Read<FailoverRequest> read_json_record<FailoverRequest>(std::string_view);
template Read<AudioGainRequest> read_json_record<AudioGainRequest>(std::string_view);
template Read<AudioMonitorRequest> read_json_record<AudioMonitorRequest>(std::string_view);
template Read<LanguageRequest> read_json_record<LanguageRequest>(std::string_view);
template Read<TestCaptionRequest> read_json_record<TestCaptionRequest>(std::string_view);
template Read<CaptionSettingsUpdate> read_json_record<CaptionSettingsUpdate>(std::string_view);
template Read<CondenseSettingsUpdate> read_json_record<CondenseSettingsUpdate>(std::string_view);
template Read<RelaySettingsUpdate> read_json_record<RelaySettingsUpdate>(std::string_view);
template Read<TranslationLogSettingsUpdate> read_json_record<TranslationLogSettingsUpdate>(std::string_view);
template Read<DirectoryPickerRequest> read_json_record<DirectoryPickerRequest>(std::string_view);
template Read<CopyTextRequest> read_json_record<CopyTextRequest>(std::string_view);
template Read<OpenUrlRequest> read_json_record<OpenUrlRequest>(std::string_view);
template Read<NativeOverlayStartRequest> read_json_record<NativeOverlayStartRequest>(std::string_view);

Read<SignInStatusQuery> read_sign_in_status_query(std::string_view query) {
    std::optional<std::string> state;
    std::optional<std::string> error;
    for (auto& [key, value] : query_string_pairs(query)) {
        if (key != "state") continue;
        if (state) {
            error = "duplicate field `state`";
            break;
        }
        state = std::move(value);
    }
    if (!error && !state) error = "missing field `state`";
    if (error) return std::unexpected(Refusal{400, "Failed to deserialize query string: " + *error});
    return SignInStatusQuery{*state};
}

}  // namespace halyard

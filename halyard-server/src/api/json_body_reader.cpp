/*
 * Reads a JSON request body straight into typed values in one forward pass, without building a
 * tree. The cursor i_ is shared by all steps: peek_ws leaves it on the next significant byte, and
 * the parse method chosen by that byte moves it past the token. Containers are walked with
 * next_element or next_key between enter and leave, while path_ tracks the current position for
 * messages. Refusals end in fail_at, which throws a Failure: a syntax fault for malformed JSON, a
 * data fault for a well-formed value of the wrong type or range.
 */
#include "api/json_body_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json_util.hpp"
#include "base/text.hpp"

namespace halyard {

namespace {

// A number in a refusal text: the shortest form, with ".0" on an integral value and "e15"
// for "e+15".
std::string float_text(double v) {
    std::string t = fmt::format("{}", v);
    // The "n" in the set catches "inf" and "nan", which must not get a ".0"; 2.0 is formatted as
    // "2" and becomes "2.0".
    if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
    if (auto p = t.find("e+"); p != std::string::npos) t.erase(p + 1, 1);
    return t;
}

// A string in a refusal text: quoted, with control characters escaped so that the text
// stays on one line.
std::string debug_quoted(std::string_view v) {
    std::string out = "\"";
    for (const char ch : v) {
        // Where char is signed, bytes of multi-byte characters are negative and would pass the
        // test for control characters below.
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

}  // namespace

// Skips whitespace but does not consume the byte it returns. The cast keeps results in 0 to 255,
// so byte 0xFF cannot be confused with -1, the end of input.
int JsonBodyReader::peek_ws() {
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

// Finds the position by rescanning the input up to index, a cost paid only on failure. Lines count
// from 1, and the column is the number of bytes, not characters, since the last newline. It always
// throws, and callers rely on that by having no return after it.
void JsonBodyReader::fail_at(Fault f, std::string_view message, std::size_t index) const {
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
    throw Failure{f, std::move(text)};
}

// For a byte that was looked at but not consumed: the extra one makes the column point at it. In
// {"a" 1} the missing colon is noticed at offset 5 and reported as column 6. The clamp keeps the
// index within the input at its end.
void JsonBodyReader::fail_peek(Fault f, std::string_view message) const {
    fail_at(f, message, std::min(i_ + 1, s_.size()));
}

// For a token already consumed, or for the end of input: the column is that of the last byte read.
void JsonBodyReader::fail_here(Fault f, std::string_view message) const { fail_at(f, message, i_); }

// Called before the opening bracket is consumed, so the message points at that bracket. The limit
// also bounds the recursion of ignore_value, which would otherwise let deep nesting exhaust the
// stack.
void JsonBodyReader::enter() {
    if (++depth_ > max_json_depth) fail_peek(Fault::syntax, "recursion limit exceeded");
}

void JsonBodyReader::read(std::string& out) {
    const int c = peek_ws();
    // The end of input, -1, takes this branch too, and invalid_type reports it as a syntax fault.
    if (c != '"') invalid_type("a string");
    out = parse_string();
}

void JsonBodyReader::read(bool& out) {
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

void JsonBodyReader::read(std::uint32_t& out) {
    out = static_cast<std::uint32_t>(read_unsigned("u32", 0xFFFFFFFFull));
}

void JsonBodyReader::read(std::uint64_t& out) {
    out = read_unsigned("u64", std::numeric_limits<std::uint64_t>::max());
}

void JsonBodyReader::read(double& out) { out = read_float("f64"); }

void JsonBodyReader::read(float& out) { out = static_cast<float>(read_float("f32")); }

// Items are collected in a local vector, so out keeps its old content when an element is refused.
// For ["a",5] read at the top level, the text begins with "[1]: invalid type: integer `5`,
// expected a string".
void JsonBodyReader::read(std::vector<std::string>& out) {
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

// On false only whitespace has been skipped, so the caller can go on to read the value with
// another method. A word that starts with n but is not null throws.
bool JsonBodyReader::read_null() {
    if (peek_ws() != 'n') return false;
    parse_ident("null");
    return true;
}

// Skips a value of any kind but still checks it in full, so malformed JSON is refused even where
// its content is not wanted.
void JsonBodyReader::ignore_value() {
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
                // The key joins the path only after the colon, so a missing colon is reported
                // against the enclosing object, and a fault in the value against the key.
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

// Returns true with the cursor before an element, or false with it still on the closing bracket,
// which the caller must consume. The index only tells whether a comma is due: at 0 none is
// expected, later one is required and may not be followed by the bracket.
bool JsonBodyReader::next_element(std::size_t index) {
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

// Follows the same contract as next_element for objects. True also guarantees that the cursor is
// on a quote, which parse_string skips without checking.
bool JsonBodyReader::next_key(bool first) {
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

void JsonBodyReader::parse_colon() {
    const int c = peek_ws();
    if (c < 0) fail_here(Fault::syntax, "EOF while parsing an object");
    if (c != ':') fail_peek(Fault::syntax, "expected `:`");
    advance();
}

// Closes an array whose expected values have all been read, so just the bracket is acceptable. A
// comma and then the bracket is a trailing comma; further elements are trailing characters.
void JsonBodyReader::end_array_record() {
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

void JsonBodyReader::end_document() {
    if (peek_ws() >= 0) fail_peek(Fault::syntax, "trailing characters");
}

void JsonBodyReader::invalid_type(std::string_view expected) {
    // The offending value is parsed before the complaint, so a malformed one throws its own syntax
    // fault here, and the position of a scalar is its end.
    const std::string found = consume_unexpected();
    fail_here(Fault::data, fmt::format("invalid type: {}, expected {}", found, expected));
}

void JsonBodyReader::fail_data(std::string_view message) { fail_here(Fault::data, message); }

std::uint64_t JsonBodyReader::read_unsigned(std::string_view expected, std::uint64_t max) {
    const int c = peek_ws();
    if (!(c == '-' || (c >= '0' && c <= '9'))) invalid_type(expected);
    const Number n = parse_number();
    // Numbers are judged by how they are written: 1.0 and 1e0 are refused although their value is
    // whole. An integer too large for 64 bits also ends here, because parse_number returns it as
    // floating.
    if (n.kind == Number::floating)
        fail_data(fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.f), expected));
    if (n.kind == Number::negative_int)
        fail_data(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
    if (n.u > max) fail_data(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
    return n.u;
}

// Integers are accepted and converted, so 3 reads as 3.0; beyond 2^53 the conversion may round.
double JsonBodyReader::read_float(std::string_view expected) {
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

std::string JsonBodyReader::consume_unexpected() {
    const int c = peek_ws();
    switch (c) {
        case -1: fail_here(Fault::syntax, "EOF while parsing a value");
        case 'n': parse_ident("null"); return "null";
        case 't': parse_ident("true"); return "boolean `true`";
        case 'f': parse_ident("false"); return "boolean `false`";
        case '"': return "string " + debug_quoted(parse_string());
        // Containers are named without being consumed, so the reported position is just before
        // their opening bracket.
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

// Does not look at the byte after the word: in "nullx" the x is left for the caller's next step to
// refuse.
void JsonBodyReader::parse_ident(std::string_view word) {
    // The first byte has been peeked already.
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (i_ >= s_.size()) fail_here(Fault::syntax, "EOF while parsing a value");
        if (s_[i_] != word[k]) fail_peek(Fault::syntax, "expected ident");
        ++i_;
    }
}

// Expects the cursor on a minus sign or a digit. The JSON grammar is checked by hand first,
// because from_chars is more lenient and would accept leading zeros, for example; the checked text
// is then converted as unsigned, signed or floating.
JsonBodyReader::Number JsonBodyReader::parse_number() {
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
        // A leading zero must stand alone before the fraction or exponent, so 01 is refused at its
        // second digit while 0.1 passes.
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
    // A failed integer conversion is no error but falls through to the float below:
    // 18446744073709551615 stays unsigned, and one more becomes floating.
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
            // from_chars gives the same error code for both directions, so the sign of the
            // exponent decides: 1e400 is refused, 1e-400 becomes zero.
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

unsigned JsonBodyReader::hex4() {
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

std::string JsonBodyReader::parse_string() {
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
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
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

// Joins the segments into a form such as items[2].name: a dot goes before every key but a leading
// one, and never before an index. The text is empty at the top level, and fail_at then leaves out
// the prefix.
std::string JsonBodyReader::path_text() const {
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

}  // namespace halyard

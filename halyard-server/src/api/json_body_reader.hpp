#pragma once
// Reads a request body's JSON straight from its text, in document order, so that the first
// fault met is the one reported, with the path of the member being read and its position,
// e.g. "managed_session.session_id: invalid type: integer `5`, expected a string at line 1
// column 48".
// It knows JSON and the value kinds of the request records, not the records themselves:
// the record tables (api/request_records.cpp) walk it field by field and skip what they do
// not know. A fault is thrown as a `JsonBodyReader::Failure`, which ends the walk; the
// walk's caller turns it into the answer.
//
// One reader reads one text on one thread; the text must outlive it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halyard {

class JsonBodyReader {
public:
    // A syntax fault (the body is not one well-formed JSON value) or a data fault
    // (well-formed, but it does not fit the record).
    enum class Fault { syntax, data };

    struct Failure {
        Fault fault;
        std::string message;  // complete, with path and position
    };

    explicit JsonBodyReader(std::string_view text) : s_(text) {}

    // Skips white space; the next byte, or -1 at the end.
    int peek_ws();

    // The path of a failure names the member being read.
    void push_key(std::string key) { path_.emplace_back(std::move(key)); }
    void push_index(std::size_t index) { path_.emplace_back(index); }
    void pop() { path_.pop_back(); }

    // Around each object or array: deeper than `max_json_depth` is refused.
    void enter();
    void leave() { --depth_; }

    void advance() { ++i_; }

    // --- Values of known types ---------------------------------------------------------

    void read(std::string& out);
    void read(bool& out);
    void read(std::uint32_t& out);
    void read(std::uint64_t& out);
    void read(double& out);
    void read(float& out);
    void read(std::vector<std::string>& out);

    // True once a null at the cursor is read; false, with nothing read, at any other value.
    bool read_null();

    // Skips one well-formed value of any kind.
    void ignore_value();

    // --- Structure ---------------------------------------------------------------------

    // Inside an array after `index` elements: true when another element follows (the
    // cursor is then at its first byte), false at the closing bracket (not consumed).
    bool next_element(std::size_t index);

    // Inside an object: true when a key follows (cursor on its quote), false at the
    // closing brace (not consumed).
    bool next_key(bool first);

    void parse_colon();

    // After the last field of the array form: the closing bracket must follow.
    void end_array_record();

    void end_document();

    // A value of the wrong kind: names what was found and what was expected.
    [[noreturn]] void invalid_type(std::string_view expected);

    [[noreturn]] void fail_data(std::string_view message);

private:
    struct Number {
        enum Kind { unsigned_int, negative_int, floating } kind = unsigned_int;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };

    [[noreturn]] void fail_at(Fault f, std::string_view message, std::size_t index) const;
    // A fault noticed at the byte under the cursor (that byte counts as read).
    [[noreturn]] void fail_peek(Fault f, std::string_view message) const;
    [[noreturn]] void fail_here(Fault f, std::string_view message) const;

    std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max);
    double read_float(std::string_view expected);
    std::string consume_unexpected();
    void parse_ident(std::string_view word);
    Number parse_number();
    unsigned hex4();
    std::string parse_string();
    std::string path_text() const;

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::vector<std::variant<std::string, std::size_t>> path_;
};

}  // namespace halyard

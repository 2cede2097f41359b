#pragma once
// The JSON text writer: each value appended to `out` without building a document first.
// Records written often and large (the caption snapshot) use it directly, and `dump_json`
// writes every document through it, so both give the same text for the same value.

#include <cstdint>
#include <string>
#include <string_view>

namespace halyard {

// A JSON string; invalid UTF-8 becomes U+FFFD as in `dump_json`.
void write_json_string(std::string& out, std::string_view s);
void write_json_int(std::string& out, std::int64_t v);
void write_json_uint(std::string& out, std::uint64_t v);
// The shortest form that reads back as the same value (`append_float_text`); null when
// not finite.
void write_json_double(std::string& out, double v);

}  // namespace halyard

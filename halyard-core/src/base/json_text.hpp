#pragma once
// The fast JSON text writer for records written often and large (the caption snapshot):
// each value appended to `out` as exactly the text `dump_json` writes for it, without
// building a document first.

#include <cstdint>
#include <string>
#include <string_view>

namespace halyard {

// A JSON string; invalid UTF-8 becomes U+FFFD as in `dump_json`.
void write_json_string(std::string& out, std::string_view s);
void write_json_int(std::string& out, std::int64_t v);
void write_json_uint(std::string& out, std::uint64_t v);
// The shortest form that reads back as the same value; null when not finite.
void write_json_double(std::string& out, double v);

}  // namespace halyard

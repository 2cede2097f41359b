#pragma once
// The decimal text of a double that every writer of the program uses (JSON documents, the
// fast JSON text writer, the local TOML file): the shortest digits that read back as the
// same value, laid out in fixed notation from 1e-4 up to below 1e15 and in exponent
// notation beyond ("1e+15", "1.5e-05"); an integral value carries ".0" (0.0, -0.0, 48000.0).
// Pure functions, callable from any thread.

#include <string>

namespace halyard {

// Appends the text of a finite value; a value that is not finite is the caller's to spell.
void append_float_text(std::string& out, double v);

}  // namespace halyard

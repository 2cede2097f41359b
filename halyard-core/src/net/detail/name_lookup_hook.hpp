#pragma once
// A seam for the tests of the WebSocket connect, set only by test support
// (testkit/slow_name_lookup.hpp), never by the program: while a hook is set, every name
// lookup started in the process calls it in place of the system's lookup, on the lookup's
// own thread (net/detail/name_lookup.hpp), and waits for it as it would for the system: a
// hook may block that thread for as long as it likes. It answers with numeric addresses
// or an error text; none leaves the name to the system. So a test can stand for a lookup
// that takes seconds and ignores cancellation, as the system's does. Numeric hosts are
// never looked up, so never offered.
//
// Threading: set from any thread; called on the lookup threads.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halyard::detail {

using NameLookupHook = std::optional<Result<std::vector<std::string>>> (*)(const std::string& host);

// nullptr removes the hook. A lookup already started keeps the hook it found.
void set_name_lookup_hook(NameLookupHook hook);

}  // namespace halyard::detail

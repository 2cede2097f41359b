#pragma once
// A seam for the tests of the WebSocket connect, set only by test support
// (testkit/slow_name_lookup.hpp), never by the program: while a hook is set, every connect
// in the process offers it the host name first. A hook that takes the name answers later,
// from any thread, by calling `answer` once with numeric addresses or an error text, and
// the system's lookup is not used; a hook that returns false leaves the name to the system.
// So a test can stand for a lookup that takes seconds and ignores cancellation, as the
// system's does.
//
// Threading: set from any thread; read by the connects on theirs.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halyard::detail {

using NameLookupAnswer = std::function<void(Result<std::vector<std::string>> addresses)>;
using NameLookupHook = bool (*)(const std::string& host, NameLookupAnswer answer);

// nullptr removes the hook.
void set_name_lookup_hook(NameLookupHook hook);

}  // namespace halyard::detail

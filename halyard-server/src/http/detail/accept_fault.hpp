#pragma once
// A seam for the tests of the accept loop, set only by test support
// (testkit/accept_faults.hpp), never by the program: while a hook is set, every accept
// loop in the process asks it before each accept, and an errno it returns is handled as
// if accept had failed with it (0 lets the accept go ahead).
//
// Threading: set from any thread; the accept loops read it on theirs.

namespace halyard::detail {

using AcceptFaultHook = int (*)();

// nullptr removes the hook.
void set_accept_fault_hook(AcceptFaultHook hook);

}  // namespace halyard::detail

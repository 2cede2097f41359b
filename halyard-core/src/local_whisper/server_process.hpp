#pragma once
// Starting the recognition server as a process that outlives this one.
//
// The child runs in a session of its own (a Ctrl-C meant for the program does not reach
// it), with standard output and error discarded, standard input inherited, and no other
// descriptor of this process: a listening socket or a log file held by the server would
// outlive the program and keep its port taken. Nobody waits for it, watches it or stops it;
// a small thread only collects its exit status so that a dead server leaves no zombie.
//
// Threading: callable from any thread.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/error.hpp"

namespace halyard {

// Starts `executable` with `arguments` (not counting the program name) directly, without a
// shell; the error is the system's error text. Gives the child's process id.
Result<pid_t> spawn_detached_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

}  // namespace halyard

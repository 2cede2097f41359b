#pragma once
// A status record may show the files as a round of reads found them up to the reads'
// freshness before it was asked: a test that edits a glossary or test-audio file waits
// that long before the record that must show the edit, and one whose record must read
// rather than show the round the runtime read when it was made waits as long after that.

#include <thread>

#include "runtime/status_reads.hpp"

namespace halyard::testing {

inline void wait_out_status_freshness() { std::this_thread::sleep_for(StatusReads::default_times.freshness); }

}  // namespace halyard::testing

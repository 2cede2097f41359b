/*
 * Keeps one process-wide fault source behind a mutex, and a plain function that the accept hook
 * can point to.
 */
#include "testkit/accept_faults.hpp"

#include <mutex>
#include <utility>

#include "http/detail/accept_fault.hpp"

namespace halyard::testing {

namespace {

std::mutex source_mutex;
std::function<int()> current_source;

int ask_source() {
    std::lock_guard lock(source_mutex);
    return current_source ? current_source() : 0;
}

}  // namespace

AcceptFaults::AcceptFaults(std::function<int()> source) {
    {
        std::lock_guard lock(source_mutex);
        current_source = std::move(source);
    }
    detail::set_accept_fault_hook(&ask_source);
}

AcceptFaults::~AcceptFaults() {
    // Unhooking comes first; a call that still gets through finds the source either present or
    // empty, and empty gives 0.
    detail::set_accept_fault_hook(nullptr);
    std::lock_guard lock(source_mutex);
    current_source = nullptr;
}

}  // namespace halyard::testing

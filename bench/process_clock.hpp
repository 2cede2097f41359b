#pragma once
// Process-level helpers of the server benchmarks: the descriptor limit raised for hundreds
// of sockets, and the CPU time one thread has used.

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

namespace halyard::bench {

// Up to the hard limit; children started afterwards inherit it.
inline void raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// In seconds; 0 when the thread's clock cannot be had.
inline double thread_cpu_seconds(pthread_t thread) {
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace halyard::bench

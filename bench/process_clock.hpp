#pragma once
// Process-level helpers of the benchmarks: the descriptor limit raised for hundreds of
// sockets, the CPU time one thread has used, and the steady clock in nanoseconds.

#include <chrono>
#include <cstdint>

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

inline std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace halyard::bench

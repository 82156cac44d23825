#pragma once
// The calling thread's own CPU time: what the benchmarks of the interface
// thread count, whatever other threads do meanwhile.

#include <time.h>

namespace parlen::bench {

inline double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace parlen::bench

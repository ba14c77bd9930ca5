/*
 * Reads the monotonic clock as nanosecond ticks, so the frequency is fixed at 10^9, and keeps a
 * stored affinity mask that the counter functions never read.
 */
#include "foundation/math/timer.h"

#include <atomic>
#include <time.h>

namespace tallow {

namespace {
std::atomic<u64> affinity_mask{0};
}

u64 performance_counter()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec);
}

u64 performance_frequency() { return 1000000000ull; }

f64 time_seconds(u64 *stamp)
{
    u64 now = performance_counter();
    // The difference is taken as signed, so a stamp later than now gives a negative span instead
    // of a huge one.
    f64 seconds = f64(i64(now - *stamp)) / f64(performance_frequency());
    *stamp = now;
    return seconds;
}

void set_timer_affinity_mask(u64 mask) { affinity_mask.store(mask, std::memory_order_relaxed); }

u64 timer_affinity_mask() { return affinity_mask.load(std::memory_order_relaxed); }

} // namespace tallow

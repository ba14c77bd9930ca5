#pragma once
// High-resolution time measurement over the performance counter.
//
//   u64 stamp = performance_counter();
//   ...
//   f64 dt = time_seconds(&stamp);   // seconds since the stamp; the stamp moves to now
//
// Reentrant. The counter is the system's monotonic clock, which reads the same on every
// processor: no reading moves the calling thread to another processor.

#include "foundation/types.h"

namespace tallow {

/// The counter's current value in ticks (monotonic, one clock for every processor).
u64 performance_counter();
/// Ticks per second.
u64 performance_frequency();
/// Seconds from `*stamp` to now; stores now in `*stamp`.
f64 time_seconds(u64 *stamp);
/// The processors a counter reading would be pinned to where a processor's counter can
/// disagree with another's (bit n = CPU n; 0 = none), as the settings give it. Kept so the
/// setting is read and reported as ever; this counter needs no pinning, so nothing pins.
/// Set once at start-up, before threads read the timer.
void set_timer_affinity_mask(u64 mask);
u64 timer_affinity_mask();

} // namespace tallow

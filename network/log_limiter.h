#pragma once
// A bound on log lines that a remote peer can cause as often as it likes (a refusal that
// names the peer, an object that cannot appear): at most `lines` lines per window of the
// caller's clock; the rest are counted, and the first line of a later window says how many
// were left out.
//
//   LogLimiter limiter;                          // 8 lines per 10 seconds
//   limiter.log(clock_s, "network", "object %u refused", id);
//
// Main thread only (no locks), like the subsystems that own one.

#include "foundation/types.h"

namespace tallow::network {

class LogLimiter {
  public:
    explicit LogLimiter(u32 lines = 8, f64 window_s = 10.0) : _lines(lines), _window_s(window_s) {}
    /// Logs the line under `category` unless this window's lines are used up; `now_s` is the
    /// caller's clock in seconds (any monotonic one).
    void log(f64 now_s, const char *category, const char *format, ...) __attribute__((format(printf, 4, 5)));
    /// Lines left out since creation.
    u64 suppressed() const { return _suppressed_total; }

  private:
    u32 _lines;
    f64 _window_s;
    f64 _window_start_s = -1e300;
    u32 _used = 0;
    u32 _left_out = 0;        // in the current window
    u64 _suppressed_total = 0;
};

} // namespace tallow::network

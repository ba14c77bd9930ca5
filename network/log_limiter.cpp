/*
 * Logs a line unless this window's quota is spent. A window restarts once `_window_s` has passed
 * or the clock has gone backwards. On restart it first logs how many lines the old window left
 * out.
 */
#include "network/log_limiter.h"

#include "foundation/log.h"

#include <cstdarg>

namespace tallow::network {

void LogLimiter::log(f64 now_s, const char *category, const char *format, ...)
{
    if (now_s - _window_start_s >= _window_s || now_s < _window_start_s) {
        if (_left_out > 0)
            log_message(category, "%u similar line(s) left out in the last %g seconds", _left_out, _window_s);
        _window_start_s = now_s;
        _used = 0;
        _left_out = 0;
    }
    if (_used >= _lines) {
        ++_left_out;
        ++_suppressed_total;
        return;
    }
    ++_used;
    va_list args;
    va_start(args, format);
    log_message_v(category, format, args);
    va_end(args);
}

} // namespace tallow::network

#include "foundation/log.h"
#include "foundation/assert.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tallow {

namespace {
std::mutex log_lock;
LogCapture log_capture = nullptr;
void *log_capture_user = nullptr;
bool log_echo = true;

// Copies `in` to `out` (which holds `capacity` bytes) with every control character but the
// tab written as an escape (\n, \r, \xHH), so each message stays one line: text from
// peers, files and scripts cannot start lines of its own or move the terminal's cursor.
void escape_control_characters(const char *in, char *out, size_t capacity)
{
    static const char hex[] = "0123456789abcdef";
    size_t at = 0;
    for (; *in; ++in) {
        const unsigned char c = static_cast<unsigned char>(*in);
        char escaped[4];
        size_t length = 0;
        if (c == '\n' || c == '\r') {
            escaped[0] = '\\';
            escaped[1] = c == '\n' ? 'n' : 'r';
            length = 2;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            escaped[0] = '\\';
            escaped[1] = 'x';
            escaped[2] = hex[c >> 4];
            escaped[3] = hex[c & 15];
            length = 4;
        } else {
            escaped[0] = char(c);
            length = 1;
        }
        if (at + length >= capacity)
            break;
        for (size_t i = 0; i < length; ++i)
            out[at++] = escaped[i];
    }
    out[at] = 0;
}

} // namespace

void log_message_v(const char *category, const char *format, va_list args)
{
    char formatted[2048];
    vsnprintf(formatted, sizeof formatted, format, args);
    char text[2048];
    escape_control_characters(formatted, text, sizeof text);
    std::lock_guard<std::mutex> guard(log_lock);
    if (log_echo || !log_capture)
        fprintf(stderr, "[%s] %s\n", category ? category : "", text);
    if (log_capture)
        log_capture(log_capture_user, category ? category : "", text);
}

void log_message(const char *category, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_message_v(category, format, args);
    va_end(args);
}

void log_message_once(unsigned long long key, const char *category, const char *format, ...)
{
    // Open addressing over a fixed table; 0 marks a free slot, so key 0 is stored as 1.
    static unsigned long long seen[4096];
    key = key ? key : 1;
    {
        std::lock_guard<std::mutex> guard(log_lock);
        unsigned long long slot = (key * 0x9E3779B97F4A7C15ull) >> 52;
        for (unsigned probes = 0; probes < 4096; ++probes, slot = (slot + 1) & 4095) {
            if (seen[slot] == key)
                return;
            if (seen[slot] == 0) {
                seen[slot] = key;
                break;
            }
        }
    }
    va_list args;
    va_start(args, format);
    log_message_v(category, format, args);
    va_end(args);
}

void set_log_capture(LogCapture capture, void *user, bool echo)
{
    std::lock_guard<std::mutex> guard(log_lock);
    log_capture = capture;
    log_capture_user = user;
    log_echo = echo;
}

void assert_failed(const char *condition, const char *message, const char *file, int line)
{
    fprintf(stderr, "[assert] %s:%d: %s %s\n", file, line, condition, message ? message : "");
    fflush(stderr);
    abort();
}

} // namespace tallow

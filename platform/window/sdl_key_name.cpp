#include "platform/window/sdl_key_name.h"

#include <SDL2/SDL.h>

#include <cstring>

namespace tallow::platform {

namespace {

// The UTF-8 bytes of `c` (below 0x110000) into `out`; their count, 0 when they do not fit.
u32 encode_utf8(u32 c, char *out, u32 capacity)
{
    u8 bytes[4];
    u32 n = 0;
    if (c < 0x80) {
        bytes[n++] = u8(c);
    } else if (c < 0x800) {
        bytes[n++] = u8(0xC0 | (c >> 6));
        bytes[n++] = u8(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[n++] = u8(0xE0 | (c >> 12));
        bytes[n++] = u8(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = u8(0x80 | (c & 0x3F));
    } else {
        bytes[n++] = u8(0xF0 | (c >> 18));
        bytes[n++] = u8(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = u8(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = u8(0x80 | (c & 0x3F));
    }
    if (n + 1 > capacity)
        return 0;
    memcpy(out, bytes, n);
    out[n] = '\0';
    return n;
}

// Key caps show letters in upper case: the ASCII and Latin-1 ones are raised here.
u32 upper_case(u32 c)
{
    if (c >= 'a' && c <= 'z')
        return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return c - 32;
    return c;
}

} // namespace

bool sdl_key_layout_name(int scancode, char *out, u32 capacity)
{
    if (!out || capacity == 0)
        return false;
    out[0] = '\0';
    if (scancode <= SDL_SCANCODE_UNKNOWN || scancode >= SDL_NUM_SCANCODES || SDL_WasInit(SDL_INIT_VIDEO) == 0)
        return false;
    const SDL_Keycode key = SDL_GetKeyFromScancode(SDL_Scancode(scancode));
    if (key == SDLK_UNKNOWN)
        return false;
    // Keycodes without the scancode bit are the characters the keys type.
    const u32 c = u32(key);
    if ((key & SDLK_SCANCODE_MASK) == 0 && c > 32 && c != 127 && c < 0x110000)
        return encode_utf8(upper_case(c), out, capacity) != 0;
    const char *name = SDL_GetKeyName(key);
    const size_t length = name ? strlen(name) : 0;
    if (length == 0 || length + 1 > capacity)
        return false;
    memcpy(out, name, length + 1);
    return true;
}

} // namespace tallow::platform

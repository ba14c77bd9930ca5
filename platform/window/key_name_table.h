#pragma once
// The names a keyboard layout gives to 256 keys, as the headless window system and raw input
// keep them for tests to set: an empty name means the layout gives the key none.
//
//   KeyNameTable names;
//   names.set(0x51, "A");                       // an AZERTY layout's key where Q stands
//   char text[32];
//   if (names.get(0x51, text, sizeof text)) ... // false: no name, or `text` too small

#include "foundation/types.h"

#include <cstring>

namespace tallow::platform {

class KeyNameTable {
  public:
    static constexpr u32 key_count = 256;

    /// Names `key` (cut to 31 bytes); null or "" takes its name away. Keys past the table are
    /// ignored.
    void set(u32 key, const char *name)
    {
        if (key >= key_count)
            return;
        char *slot = _names[key];
        const size_t length = name ? strnlen(name, sizeof _names[0] - 1) : 0;
        memcpy(slot, name ? name : "", length);
        slot[length] = '\0';
    }

    /// Copies the key's name into `out`; false (and `out` empty when it has room) when the key
    /// has no name or `out` cannot hold it with its terminator.
    bool get(u32 key, char *out, u32 capacity) const
    {
        if (!out || capacity == 0)
            return false;
        out[0] = '\0';
        if (key >= key_count || !_names[key][0])
            return false;
        const size_t length = strlen(_names[key]);
        if (length + 1 > capacity)
            return false;
        memcpy(out, _names[key], length + 1);
        return true;
    }

  private:
    char _names[key_count][32] = {};
};

} // namespace tallow::platform

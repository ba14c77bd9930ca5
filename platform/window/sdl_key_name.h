#pragma once
// What SDL's keymap (the user's keyboard layout, as the video driver read it) calls a key:
// the SDL backends of the window system and of raw input name keys with it.

#include "foundation/types.h"

namespace tallow::platform {

/// The name of the key at SDL scancode `scancode` in the current layout, UTF-8, into `out`
/// (`capacity` bytes with the terminator): the character the key types unshifted (a Latin
/// letter in upper case) when it types one past the space, else SDL's name for the key
/// ("Escape", "Left Shift", "Keypad 5"). False, `out` empty, while SDL video is not running,
/// for a key the layout does not map, or when the name does not fit.
bool sdl_key_layout_name(int scancode, char *out, u32 capacity);

} // namespace tallow::platform

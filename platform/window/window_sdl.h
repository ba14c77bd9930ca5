#pragma once
// The SDL2 window backend (see IWindowSystem). Headless runs use SDL's "dummy" or "offscreen"
// video driver (SDL_VIDEODRIVER). Window handles are SDL window ids. Under SDL's X11 driver a
// window with a parent is a child inside the parent (platform/window/x11_embedder.h): the
// parent is one of our windows or another program's X window, named by its X window id, whose
// size client_size reports and whose end it reports as a false. Other drivers make a window
// with a parent top-level, and that is logged.

#include "platform/window/window_system.h"

namespace tallow::platform {

/// Starts SDL's video subsystem; null when it cannot start (logged).
IWindowSystem *create_sdl_window_system(Allocator &allocator);

/// The virtual-key code of an SDL scancode and key symbol (0 when the key has none), and
/// whether the key counts as extended (bit 24 of the key messages' lparam).
u32 sdl_virtual_key(int scancode, int keycode, bool &out_extended);

} // namespace tallow::platform

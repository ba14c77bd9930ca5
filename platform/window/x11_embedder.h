#pragma once
// Child windows of the SDL window backend under X11: a window shown inside a window of
// another program (the host), as the "-window HANDLE" start asks. The child is an X window
// made inside the host's window on a connection of our own and handed to SDL as a foreign
// window: SDL takes its input and draws into it, but never hides or destroys it itself,
// which it could not do safely once the host took the child down with it. The host's window
// is looked at on the same connection (its size, whether it still exists) each frame.
//
//   X11Embedder x11;
//   i32 w = 0, h = 0;
//   if (x11.window_size(host, w, h)) {                  // false: no such window, or no X
//       u64 child = x11.create_child(host, 0, 0, w, h);
//       SDL_Window *window = SDL_CreateWindowFrom(reinterpret_cast<void *>(child));
//       x11.adopt(window, child);                       // SDL's connection takes its input
//       ...
//       SDL_DestroyWindow(window);
//       x11.destroy_child(child);
//   }
//   x11.close();                                        // before SDL's video quits
//
// Keys go to the window that held the keyboard focus when they were typed, as the engine's
// window messages have them, however long the engine goes without pumping: see
// X11KeyRouter, which the embedder runs for each child SDL takes.
//
// A host's window may go at any moment, and the child with it. X errors about the windows an
// embedder made or hosts in, raised on any connection (SDL's too, whose presents on the
// render thread may still name the child), are dropped rather than ending the process as the
// X library's default handler would; every other error goes to the handler that was in place
// before. Errors of the embedder's own requests only make the request fail.
//
// Main thread, except that the error filter runs on whichever thread reads an error.

#include "foundation/types.h"
#include "platform/window/window_system.h"
#include "platform/window/x11_key_router.h"

struct SDL_Window;

namespace tallow::platform {

class X11Embedder {
  public:
    X11Embedder() = default;
    /// close().
    ~X11Embedder();
    X11Embedder(const X11Embedder &) = delete;
    X11Embedder &operator=(const X11Embedder &) = delete;

    /// Whether an X server can be reached: the connection opens on the first call (logged
    /// once when it cannot).
    bool is_available();
    /// The size of window `window` (an X window id); false when there is no such window.
    bool window_size(u64 window, i32 &out_width, i32 &out_height);
    /// The window's rectangle in screen coordinates.
    bool window_rect(u64 window, Rect &out_rect);
    /// Where the window stands inside its parent.
    bool position_in_parent(u64 window, i32 &out_x, i32 &out_y);

    /// Makes a shown window of that size at (x, y) inside `host`; 0 (logged) when it cannot.
    u64 create_child(u64 host, i32 x, i32 y, i32 width, i32 height);
    /// Lets SDL's connection take the input of `child` (inside `host`), which `window`
    /// wraps, with its keys routed by the focus, and tells SDL when the child holds the focus
    /// already; false (logged) when `window` is no X11 window.
    bool adopt(SDL_Window *window, u64 child, u64 host);
    void move_resize(u64 window, i32 x, i32 y, i32 width, i32 height);
    void map(u64 window);
    /// Gives `window` the keyboard focus (nothing when it is not viewable).
    void focus(u64 window);
    /// Hands `host` (a window of another program) a pointer event as the X server would have,
    /// had our child inside it not taken the pointer's events: a move, or a press or release
    /// of X button 1-9, at (x, y) in the host (or on the screen when `screen_coordinates`),
    /// with the buttons and keys held that `keys` gives as a mouse message's MK_* flags. The
    /// host gets it as a sent event, through its own selection of pointer events. False when
    /// the host is gone.
    enum class Pointer : u8 { Motion, Press, Release };
    bool send_pointer_event(u64 host, Pointer kind, u32 button, i32 x, i32 y, bool screen_coordinates, u32 keys);
    /// Destroys a child of create_child (nothing when it went with its host); an adopted
    /// child's keys are no longer routed.
    void destroy_child(u64 child);

    /// Waits until the X server has answered SDL's requests (so their errors about gone
    /// windows are dropped here, not later), closes the connection and takes the error
    /// filter out. Call after destroying the SDL windows and before SDL's video quits.
    void close();

  private:
    /// Runs `call` on the connection and waits for the server: false when it raised an error.
    template <typename Call> bool trapped(Call &&call);
    /// The window's place in its parent and its size; false when there is no such window.
    bool geometry(u64 window, Rect &out_in_parent);
    void watch(u64 window);
    /// Hands SDL's connection a FocusIn for `child` when the child holds the input focus.
    void tell_focus(u64 child);

    X11KeyRouter _keys;           // the keys of adopted children
    void *_display = nullptr;     // ours (Display *)
    void *_sdl_display = nullptr; // SDL's, once a child was adopted
    bool _tried = false;          // the connection was tried
    bool _filtering = false;      // our error filter is in place
};

/// The X window of an SDL window, 0 when it has none (another video driver).
u64 sdl_x11_window(SDL_Window *window);

} // namespace tallow::platform

#pragma once
// Keys typed on a child window under X11 (see X11Embedder) go to the window that held the
// keyboard focus when they were typed, whether or not the engine pumps its messages then.
//
//   X11KeyRouter keys;
//   keys.add(sdl_display, child, host); // SDL's connection reads the child's input
//   ...                                  // keys reach the child while it holds the focus,
//                                        // and the host (at once) while it does not
//   keys.remove(child);                  // before the child is destroyed
//   keys.stop();                         // before SDL's connection closes
//
// Why this takes two parts. The X server hands a key to the window under the pointer when
// that window lies inside the focus window, and to the focus window otherwise, each time to
// the first window up from there (up to the focus window) that some client selected keys on.
// So the child must select keys whenever it may hold the focus, or a key typed right after
// it gained the focus reaches nobody; and then it also catches the keys typed into its
// focused host while the pointer rests on it. No selection that follows the focus can part
// the two: the server takes the focus change and the next key before any client could
// answer the change. So the keys stay selected, and each client that hears them tells the
// two kinds apart by the focus events on the child, which the server reports to it in the
// same order as the keys:
// - SDL's connection drops, as Xlib reads them in, the keys that came while the child did
//   not hold the focus (an event filter of Xlib's, so SDL's key state never sees them);
// - a thread of ours, on a connection of its own that also selects the child's keys and
//   focus events, hands those same keys on to the host as the server would have, had the
//   child not selected them: a sent event to the host, going up its ancestors to the first
//   that selects keys. It runs whatever the engine's main thread does, so the host hears
//   its keys while the engine is busy in a long frame. (A host that refuses sent key events
//   does not hear them.)
// Both follow the child's focus as SDL does: a focus event about a grab, about a window
// inside the child or about where the pointer rests says nothing of it.
//
// Main thread; the filter runs on whichever thread reads SDL's connection.

#include "foundation/types.h"

namespace tallow::platform {

class X11KeyRouter {
  public:
    X11KeyRouter() = default;
    /// stop().
    ~X11KeyRouter();
    X11KeyRouter(const X11KeyRouter &) = delete;
    X11KeyRouter &operator=(const X11KeyRouter &) = delete;

    /// Routes the keys of `child` (inside `host`), whose input `sdl_display` (SDL's Display *,
    /// which must select the child's keys and focus events) reads. Once this returns, every
    /// key typed on the child reaches one of the two. False (logged) when no second
    /// connection opens, the thread cannot start or too many children are routed (16); keys
    /// then reach the child whatever holds the focus.
    bool add(void *sdl_display, u64 child, u64 host);
    /// Stops routing the keys of `child` (nothing when it is not routed).
    void remove(u64 child);
    /// Ends the thread, closes its connection and takes the filter off SDL's connection.
    void stop();

  private:
    struct Thread;
    Thread *_thread = nullptr; // started by the first add
    void *_filtered = nullptr; // SDL's connection, once the filter is on it (Display *)
};

} // namespace tallow::platform

#pragma once
// A window of another program for the child-window tests: a connection of the test's own
// makes, resizes and destroys top-level X windows and reads what the X server holds. Kept
// apart from the tests so that Xlib's names stay out of them.

#include "foundation/types.h"

#include <vector>

struct SDL_Window;

namespace tallow::test {

class X11Host {
  public:
    /// Opens the display DISPLAY names; is_open() is false when there is none.
    X11Host();
    ~X11Host();
    X11Host(const X11Host &) = delete;
    X11Host &operator=(const X11Host &) = delete;

    bool is_open() const { return _display != nullptr; }
    /// A shown top-level window of that size; 0 when it cannot be made.
    u64 create_window(i32 width, i32 height);
    void resize(u64 window, i32 width, i32 height);
    void destroy(u64 window);
    /// The windows inside `window`, and a window's size, as the server holds them now.
    std::vector<u64> children(u64 window);
    bool size(u64 window, i32 &out_width, i32 &out_height);
    /// What a window of this connection heard of the pointer.
    struct PointerEvent {
        enum Kind { Motion, Press, Release } kind;
        u32 button; // 0 for a motion
        i32 x, y;   // in the window
        bool operator==(const PointerEvent &) const = default;
    };
    /// Lets `window` hear pointer moves, presses and releases (as a host program would).
    void select_pointer(u64 window);
    /// The pointer events `window` heard since the last call, in order.
    std::vector<PointerEvent> take_pointer_events(u64 window);
    /// Gives `window` the keyboard focus.
    void focus(u64 window);
    /// What a window of this connection heard of the keyboard.
    struct KeyEvent {
        bool down; // a press, else a release
        u32 key;   // the key's symbol without modifiers: the lowercase letter of a letter key
        bool operator==(const KeyEvent &) const = default;
    };
    /// Lets `window` hear key presses and releases (as a host program would).
    void select_keys(u64 window);
    /// The key events `window` heard since the last call, in order.
    std::vector<KeyEvent> take_key_events(u64 window);
    /// Whether the server takes input made up by a client (its XTEST extension), which it
    /// routes as a user's hand on the mouse and keyboard: to the window under the pointer
    /// and the focused window, not to a window the sender names.
    bool has_fake_input();
    /// Moves the pointer to (x, y) in `window` (which may lie outside it), as the mouse would.
    void fake_pointer_move(u64 window, i32 x, i32 y);
    /// Presses or releases the key that types `letter` (a lowercase ASCII letter); false when
    /// the keyboard has no such key.
    bool fake_key(char letter, bool down);
    /// Hands `window` the pointer event the X server would deliver to whoever selected it
    /// there (a click or move on that window).
    void deliver_pointer_event(u64 window, const PointerEvent &event);
    /// The X window SDL draws `window` into.
    static u64 x11_window_of(SDL_Window *window);
    /// Waits until the server has answered everything SDL's connection sent: the events the
    /// server raised for it before now then wait in SDL's queue.
    static void sync_sdl(SDL_Window *window);

  private:
    void *_display = nullptr; // Display *
};

} // namespace tallow::test

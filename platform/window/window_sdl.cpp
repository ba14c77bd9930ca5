/*
 * Puts IWindowSystem on SDL2, turning SDL events into Win32-style WM_* messages whose wparam and
 * lparam are packed as Win32 packs them, and answering key-state, cursor and display queries from
 * SDL. peek_message first scans the _pending queue, then pulls one SDL event at a time through
 * translate, which appends messages through queue; post_message appends straight to _pending, or
 * hands mouse messages to a foreign host window as X pointer events. Windows live in _windows
 * keyed by their SDL window ID, and under SDL's X11 driver a window with a parent is an X child
 * made by X11Embedder inside a host window. create_sdl_window_system must start SDL video before
 * the class is built, and the destructor shuts that subsystem down again.
 */
#include "platform/window/window_sdl.h"

#include "foundation/memory/allocator.h"
#include "foundation/containers/array.h"
#include "foundation/log.h"
#include "platform/d3d11/dxgi_shim.h"
#include "platform/window/close_signal.h"
#include "platform/window/sdl_key_name.h"
#include "platform/window/virtual_keys.h"
#include "platform/window/x11_embedder.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstring>

namespace tallow::platform {

namespace {

// One physical key: its SDL scancode, the virtual-key code it yields, and whether its key messages
// set the extended bit (bit 24 of lparam).
struct ScancodeKey {
    SDL_Scancode scancode;
    // Several rows share one code (vk::enter for Return and keypad Enter, vk::oem_5 for two keys,
    // one generic code per modifier pair), so lookups from code to key must choose among them.
    u32 vk;
    bool extended;
};

// Letters come from the key symbol so they follow the keyboard layout; the rest by position.
const ScancodeKey scancode_keys[] = {
    {SDL_SCANCODE_1, '1', false}, {SDL_SCANCODE_2, '2', false}, {SDL_SCANCODE_3, '3', false},
    {SDL_SCANCODE_4, '4', false}, {SDL_SCANCODE_5, '5', false}, {SDL_SCANCODE_6, '6', false},
    {SDL_SCANCODE_7, '7', false}, {SDL_SCANCODE_8, '8', false}, {SDL_SCANCODE_9, '9', false},
    {SDL_SCANCODE_0, '0', false},
    {SDL_SCANCODE_RETURN, vk::enter, false}, {SDL_SCANCODE_ESCAPE, vk::escape, false},
    {SDL_SCANCODE_BACKSPACE, vk::back, false}, {SDL_SCANCODE_TAB, vk::tab, false},
    {SDL_SCANCODE_SPACE, vk::space, false}, {SDL_SCANCODE_MINUS, vk::oem_minus, false},
    {SDL_SCANCODE_EQUALS, vk::oem_plus, false}, {SDL_SCANCODE_LEFTBRACKET, vk::oem_4, false},
    {SDL_SCANCODE_RIGHTBRACKET, vk::oem_6, false}, {SDL_SCANCODE_BACKSLASH, vk::oem_5, false},
    {SDL_SCANCODE_NONUSHASH, vk::oem_5, false}, {SDL_SCANCODE_SEMICOLON, vk::oem_1, false},
    {SDL_SCANCODE_APOSTROPHE, vk::oem_7, false}, {SDL_SCANCODE_GRAVE, vk::oem_3, false},
    {SDL_SCANCODE_COMMA, vk::oem_comma, false}, {SDL_SCANCODE_PERIOD, vk::oem_period, false},
    {SDL_SCANCODE_SLASH, vk::oem_2, false}, {SDL_SCANCODE_CAPSLOCK, vk::caps_lock, false},
    {SDL_SCANCODE_F1, vk::f1 + 0, false}, {SDL_SCANCODE_F2, vk::f1 + 1, false},
    {SDL_SCANCODE_F3, vk::f1 + 2, false}, {SDL_SCANCODE_F4, vk::f1 + 3, false},
    {SDL_SCANCODE_F5, vk::f1 + 4, false}, {SDL_SCANCODE_F6, vk::f1 + 5, false},
    {SDL_SCANCODE_F7, vk::f1 + 6, false}, {SDL_SCANCODE_F8, vk::f1 + 7, false},
    {SDL_SCANCODE_F9, vk::f1 + 8, false}, {SDL_SCANCODE_F10, vk::f1 + 9, false},
    {SDL_SCANCODE_F11, vk::f1 + 10, false}, {SDL_SCANCODE_F12, vk::f1 + 11, false},
    {SDL_SCANCODE_F13, vk::f1 + 12, false}, {SDL_SCANCODE_F14, vk::f1 + 13, false},
    {SDL_SCANCODE_F15, vk::f1 + 14, false}, {SDL_SCANCODE_F16, vk::f1 + 15, false},
    {SDL_SCANCODE_F17, vk::f1 + 16, false}, {SDL_SCANCODE_F18, vk::f1 + 17, false},
    {SDL_SCANCODE_F19, vk::f1 + 18, false}, {SDL_SCANCODE_F20, vk::f1 + 19, false},
    {SDL_SCANCODE_F21, vk::f1 + 20, false}, {SDL_SCANCODE_F22, vk::f1 + 21, false},
    {SDL_SCANCODE_F23, vk::f1 + 22, false}, {SDL_SCANCODE_F24, vk::f1 + 23, false},
    {SDL_SCANCODE_PRINTSCREEN, vk::print_screen, true}, {SDL_SCANCODE_SCROLLLOCK, vk::scroll_lock, false},
    {SDL_SCANCODE_PAUSE, vk::pause, false}, {SDL_SCANCODE_INSERT, vk::insert, true},
    {SDL_SCANCODE_HOME, vk::home, true}, {SDL_SCANCODE_PAGEUP, vk::page_up, true},
    {SDL_SCANCODE_DELETE, vk::del, true}, {SDL_SCANCODE_END, vk::end, true},
    {SDL_SCANCODE_PAGEDOWN, vk::page_down, true}, {SDL_SCANCODE_RIGHT, vk::right, true},
    {SDL_SCANCODE_LEFT, vk::left, true}, {SDL_SCANCODE_DOWN, vk::down, true},
    {SDL_SCANCODE_UP, vk::up, true}, {SDL_SCANCODE_NUMLOCKCLEAR, vk::num_lock, true},
    {SDL_SCANCODE_KP_DIVIDE, vk::divide, true}, {SDL_SCANCODE_KP_MULTIPLY, vk::multiply, false},
    {SDL_SCANCODE_KP_MINUS, vk::subtract, false}, {SDL_SCANCODE_KP_PLUS, vk::add, false},
    {SDL_SCANCODE_KP_ENTER, vk::enter, true}, {SDL_SCANCODE_KP_1, vk::numpad0 + 1, false},
    {SDL_SCANCODE_KP_2, vk::numpad0 + 2, false}, {SDL_SCANCODE_KP_3, vk::numpad0 + 3, false},
    {SDL_SCANCODE_KP_4, vk::numpad0 + 4, false}, {SDL_SCANCODE_KP_5, vk::numpad0 + 5, false},
    {SDL_SCANCODE_KP_6, vk::numpad0 + 6, false}, {SDL_SCANCODE_KP_7, vk::numpad0 + 7, false},
    {SDL_SCANCODE_KP_8, vk::numpad0 + 8, false}, {SDL_SCANCODE_KP_9, vk::numpad0 + 9, false},
    {SDL_SCANCODE_KP_0, vk::numpad0, false}, {SDL_SCANCODE_KP_PERIOD, vk::decimal, false},
    {SDL_SCANCODE_KP_COMMA, vk::separator, false}, {SDL_SCANCODE_NONUSBACKSLASH, vk::oem_102, false},
    {SDL_SCANCODE_APPLICATION, vk::apps, true}, {SDL_SCANCODE_HELP, vk::help, false},
    {SDL_SCANCODE_SELECT, vk::select, false}, {SDL_SCANCODE_EXECUTE, vk::execute, false},
    {SDL_SCANCODE_MUTE, vk::volume_mute, true}, {SDL_SCANCODE_VOLUMEUP, vk::volume_up, true},
    {SDL_SCANCODE_VOLUMEDOWN, vk::volume_down, true}, {SDL_SCANCODE_SLEEP, vk::sleep, true},
    {SDL_SCANCODE_AUDIONEXT, vk::next_track, true}, {SDL_SCANCODE_AUDIOPREV, vk::previous_track, true},
    {SDL_SCANCODE_AUDIOSTOP, vk::media_stop, true}, {SDL_SCANCODE_AUDIOPLAY, vk::play_pause, true},
    {SDL_SCANCODE_MAIL, vk::mail, true}, {SDL_SCANCODE_AC_SEARCH, vk::browser_search, true},
    {SDL_SCANCODE_AC_HOME, vk::browser_home, true}, {SDL_SCANCODE_AC_BACK, vk::browser_back, true},
    {SDL_SCANCODE_AC_FORWARD, vk::browser_forward, true}, {SDL_SCANCODE_AC_STOP, vk::browser_stop, true},
    {SDL_SCANCODE_AC_REFRESH, vk::browser_refresh, true}, {SDL_SCANCODE_AC_BOOKMARKS, vk::browser_favorites, true},
    // Key messages name the generic modifier; its side shows in the extended flag (ctrl, alt)
    // or in the key state of the left key (shift).
    {SDL_SCANCODE_LCTRL, vk::control, false}, {SDL_SCANCODE_RCTRL, vk::control, true},
    {SDL_SCANCODE_LSHIFT, vk::shift, false}, {SDL_SCANCODE_RSHIFT, vk::shift, false},
    {SDL_SCANCODE_LALT, vk::menu, false}, {SDL_SCANCODE_RALT, vk::menu, true},
    {SDL_SCANCODE_LGUI, vk::left_win, true}, {SDL_SCANCODE_RGUI, vk::right_win, true},
};

// Sided keys answer key-state queries for both their generic and their sided code.
struct SidedKey {
    // Sided codes (left_shift and the like) appear in no scancode_keys row, so only this table
    // resolves them.
    u32 vk;
    SDL_Scancode scancode;
};
const SidedKey sided_keys[] = {
    {vk::left_shift, SDL_SCANCODE_LSHIFT}, {vk::right_shift, SDL_SCANCODE_RSHIFT},
    {vk::left_control, SDL_SCANCODE_LCTRL}, {vk::right_control, SDL_SCANCODE_RCTRL},
    {vk::left_menu, SDL_SCANCODE_LALT}, {vk::right_menu, SDL_SCANCODE_RALT},
};

// Button messages: down, up, double click, and the X-button number in wparam's high word.
struct ButtonMessages {
    u32 down, up, double_click, xbutton;
};

// Fills out with the message triple for an SDL mouse button; returns false for any other button,
// and translate then drops the event.
bool button_messages(u8 sdl_button, ButtonMessages &out)
{
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: out = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, 0}; return true;
    case SDL_BUTTON_RIGHT: out = {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK, 0}; return true;
    case SDL_BUTTON_MIDDLE: out = {WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MBUTTONDBLCLK, 0}; return true;
    case SDL_BUTTON_X1: out = {WM_XBUTTONDOWN, WM_XBUTTONUP, WM_XBUTTONDBLCLK, XBUTTON1}; return true;
    case SDL_BUTTON_X2: out = {WM_XBUTTONDOWN, WM_XBUTTONUP, WM_XBUTTONDBLCLK, XBUTTON2}; return true;
    default: return false;
    }
}

// Turns wheel notches into wparam's high word in WHEEL_DELTA units, leaving the low word (the MK_*
// flags) zero. If WHEEL_DELTA is 120, 1.5 notches gives 180 (0x00B40000) and -1 notch gives -120,
// stored as 0xFF88 in the high word.
u64 wheel_wparam(float notches)
{
    // lroundf rounds halves away from zero, so 0.5 and -0.5 units become 1 and -1.
    long amount = lroundf(notches * float(WHEEL_DELTA));
    // The high word holds only 16 signed bits; without the clamp a large amount would wrap and
    // turn its sign.
    if (amount > 32767)
        amount = 32767;
    if (amount < -32768)
        amount = -32768;
    // Going through u16 before widening keeps a negative amount from sign-extending into bits 32
    // to 63.
    return u64(u16(i16(amount))) << 16;
}

// The key a virtual-key code names, as sdl_virtual_key maps keys to codes.
SDL_Scancode scancode_of(u32 virtual_key)
{
    // Letters come from the key symbol: the key that types the letter in this layout.
    if (virtual_key >= 'A' && virtual_key <= 'Z') {
        // Asks SDL which key types this letter in the current layout, the same key that
        // sdl_virtual_key names by that letter.
        SDL_Scancode s = SDL_GetScancodeFromKey(SDL_Keycode('a' + (virtual_key - 'A')));
        // With no key typing the letter (a non-Latin layout), the letter's own position is used,
        // as sdl_virtual_key falls back to it.
        return s != SDL_SCANCODE_UNKNOWN ? s : SDL_Scancode(SDL_SCANCODE_A + (virtual_key - 'A'));
    }
    // The first matching row wins: vk::enter gives Return rather than keypad Enter, and
    // vk::control gives the left control key.
    for (const ScancodeKey &k : scancode_keys)
        if (k.vk == virtual_key)
            return k.scancode;
    for (const SidedKey &k : sided_keys)
        if (k.vk == virtual_key)
            return k.scancode;
    // Codes no key yields come back as SDL_SCANCODE_UNKNOWN; key_layout_name passes that on to
    // sdl_key_layout_name.
    return SDL_SCANCODE_UNKNOWN;
}

// The SDL backend: one record per window in _windows, a queue of translated messages, and the
// cursors it made.
class SdlWindowSystem final : public IWindowSystem {
  public:
    // Every array draws from the given allocator; SDL video is already running
    // (create_sdl_window_system starts it).
    explicit SdlWindowSystem(Allocator &allocator)
        : _allocator(allocator), _windows(allocator), _pending(allocator), _cursors(allocator)
    {
    }
    // Releases each window's SDL window, X child and native record, then each cursor made by
    // create_cursor and the arrow, and only then closes the X11 embedder and the SDL video
    // subsystem those calls go through.
    ~SdlWindowSystem() override
    {
        for (SdlWindow &w : _windows) {
            SDL_DestroyWindow(w.window);
            // For a top-level window child is 0.
            _x11.destroy_child(w.child);
            delete_with_allocator(_allocator, w.native);
        }
        for (CursorHandle c : _cursors)
            SDL_FreeCursor(reinterpret_cast<SDL_Cursor *>(uintptr_t(c)));
        if (_arrow)
            SDL_FreeCursor(_arrow);
        _x11.close();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // Returns the SDL window ID as the handle, or 0 when SDL cannot make the window. A parent
    // handle yields an embedded child only under the X11 driver; elsewhere it is logged and the
    // window becomes top-level.
    WindowHandle create_window(const WindowDesc &desc) override
    {
        if (desc.parent != 0) {
            if (is_x11())
                return create_child(desc);
            log_message("window", "child windows need SDL's X11 video driver (this one is \"%s\"); creating a "
                                  "top-level window",
                        video_driver());
        }
        // A null title becomes empty. Every top-level window is made shown and resizable whatever
        // desc asks.
        SDL_Window *window = SDL_CreateWindow(desc.title ? desc.title : "", desc.x, desc.y, desc.width, desc.height,
                                              SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
        if (!window) {
            log_message("window", "cannot create a window: %s", SDL_GetError());
            return 0;
        }
        WindowHandle handle = SDL_GetWindowID(window);
        // No cursor, no native record yet, and child and host 0, which mark a top-level window.
        _windows.push_back(SdlWindow{handle, window, 0, nullptr, 0, 0});
        // Raising also gives the new window the input focus.
        SDL_RaiseWindow(window);
        return handle;
    }

    // A child fills the rectangle given inside its host: one of our windows, or a window of
    // another program named by its X window id.
    WindowHandle create_child(const WindowDesc &desc)
    {
        // The parent is either one of our windows, reached through its X window, or taken as a
        // foreign X window id as it stands.
        const SdlWindow *own = find(desc.parent);
        const u64 host = own ? sdl_x11_window(own->window) : desc.parent;
        i32 host_width = 0, host_height = 0;
        // window_size serves only as a test that the host exists; the width and height it reports
        // go unused.
        if (!host || !_x11.window_size(host, host_width, host_height)) {
            log_message("window", "window %llu does not exist; no child window is made in it",
                        (unsigned long long)desc.parent);
            return 0;
        }
        const u64 child = _x11.create_child(host, desc.x, desc.y, desc.width, desc.height);
        if (!child)
            return 0;
        // SDL wraps the X child it did not create. Both that and adopt must succeed, and on either
        // failure the SDL window and the X child are both released.
        SDL_Window *window = SDL_CreateWindowFrom(reinterpret_cast<const void *>(uintptr_t(child)));
        if (!window || !_x11.adopt(window, child, host)) {
            log_message("window", "SDL cannot take child window 0x%llx: %s", (unsigned long long)child,
                        window ? "not an X11 window" : SDL_GetError());
            if (window)
                SDL_DestroyWindow(window);
            _x11.destroy_child(child);
            return 0;
        }
        const WindowHandle handle = SDL_GetWindowID(window);
        // If the record cannot be stored, the window and its X child are undone too, so no handle
        // exists that find cannot see.
        if (!_windows.push_back(SdlWindow{handle, window, 0, nullptr, child, host})) {
            SDL_DestroyWindow(window);
            _x11.destroy_child(child);
            return 0;
        }
        return handle;
    }

    // Drops the window's record and then every queued message for its handle, so peek_message
    // never hands out a message for a dead window. An unknown handle only purges the queue.
    void destroy_window(WindowHandle window) override
    {
        for (u32 i = 0; i < _windows.size(); ++i)
            if (_windows[i].handle == window) {
                SDL_DestroyWindow(_windows[i].window);
                _x11.destroy_child(_windows[i].child);
                delete_with_allocator(_allocator, _windows[i].native);
                _windows.erase(i);
                break;
            }
        // The index advances only when nothing was erased, since erase moves the next message into
        // slot i.
        for (u32 i = 0; i < _pending.size();)
            if (_pending[i].window == window)
                _pending.erase(i);
            else
                ++i;
    }

    bool is_window(WindowHandle window) override { return find(window) != nullptr; }

    // Returns the first queued message for window, where 0 means any window; with none queued it
    // polls SDL one event at a time and scans again. It returns false only once SDL's queue is
    // empty. Messages for other windows stay queued in order.
    bool peek_message(WindowHandle window, WindowMessage &out_message) override
    {
        // The close signal is taken only when a window exists to receive WM_CLOSE.
        if (!_windows.empty())
            if (int signal_number = take_close_signal()) {
                log_message("window", "%s received: closing the window (an orderly shutdown)",
                            close_signal_name(signal_number));
                // Inserted at the front so the close is handed out before anything already queued;
                // it goes to the oldest window still open.
                _pending.insert(0, WindowMessage{_windows[0].handle, WM_CLOSE, 0, 0, {}});
            }
        for (;;) {
            // Taking the first match in queue order keeps each window's messages in the order they
            // came.
            for (u32 i = 0; i < _pending.size(); ++i)
                if (window == 0 || _pending[i].window == window) {
                    out_message = _pending[i];
                    _pending.erase(i);
                    return true;
                }
            SDL_Event event;
            if (!SDL_PollEvent(&event))
                return false;
            translate(event);
        }
    }

    // Our windows get the message queued, and push_back's result tells whether it was stored. A
    // foreign window hosting one of our children gets it through pass_to_host.
    bool post_message(const WindowMessage &message) override
    {
        if (find(message.window))
            return _pending.push_back(message);
        // The host of one of our child windows, a window of another program: SDL posts only to
        // its own windows, and our child's selection of pointer events keeps the X server
        // from passing them up, so the mouse messages an inactive child hands on reach the
        // host as the pointer events they were.
        for (const SdlWindow &w : _windows)
            if (w.child && w.host == message.window && !find(w.host))
                return pass_to_host(w.host, message);
        // Neither one of ours nor the host of one of our children.
        return false;
    }

    // 0 when none of SDL's windows holds the keyboard focus, for example while another program is
    // active.
    WindowHandle focus() override
    {
        SDL_Window *focused = SDL_GetKeyboardFocus();
        return focused ? SDL_GetWindowID(focused) : 0;
    }

    // A child takes the focus through the X11 embedder and a top-level window by being raised;
    // unknown handles are ignored.
    void set_focus(WindowHandle window) override
    {
        if (SdlWindow *w = find(window)) {
            if (w->child)
                _x11.focus(w->child);
            else
                SDL_RaiseWindow(w->window);
        }
    }

    // Sided codes test their one key. Letters test the key that types them in this layout. Any
    // other code is down if any row carrying it is down, so vk::control answers for either control
    // key and vk::enter for either Enter.
    bool is_key_down(u32 virtual_key) override
    {
        int count = 0;
        const u8 *state = SDL_GetKeyboardState(&count);
        // Scancodes beyond the array SDL reports count as up.
        auto down = [&](SDL_Scancode s) { return int(s) < count && state[s] != 0; };
        for (const SidedKey &k : sided_keys)
            if (k.vk == virtual_key)
                return down(k.scancode);
        if (virtual_key >= 'A' && virtual_key <= 'Z') {
            SDL_Scancode s = SDL_GetScancodeFromKey(SDL_Keycode('a' + (virtual_key - 'A')));
            return s != SDL_SCANCODE_UNKNOWN && down(s);
        }
        for (const ScancodeKey &k : scancode_keys)
            if (k.vk == virtual_key && down(k.scancode))
                return true;
        return false;
    }

    // Goes from code to key through scancode_of, so the first row wins here (vk::enter names
    // Return).
    bool key_layout_name(u32 virtual_key, char *out, u32 capacity) override
    {
        return sdl_key_layout_name(int(scancode_of(virtual_key)), out, capacity);
    }

    // Gives screen edges (left, top, right, bottom): a window at 100, 50 sized 800 x 600 gives
    // {100, 50, 900, 650}. A child's rectangle comes from X.
    bool window_rect(WindowHandle window, Rect &out_rect) override
    {
        SdlWindow *w = find(window);
        if (!w)
            return false;
        if (w->child)
            return _x11.window_rect(w->child, out_rect);
        int x = 0, y = 0, width = 0, height = 0;
        SDL_GetWindowPosition(w->window, &x, &y);
        SDL_GetWindowSize(w->window, &width, &height);
        out_rect = Rect{x, y, x + width, y + height};
        return true;
    }

    // The record is made on the first call and owned here until destroy_window or the destructor.
    // Each call refreshes it with the current size and the SDL_Window pointer. If allocation
    // fails, null is returned and the next call tries again.
    NativeWindowRecord *native_window(WindowHandle window) override
    {
        SdlWindow *w = find(window);
        if (!w)
            return nullptr;
        if (!w->native)
            w->native = make_new<NativeWindowRecord>(_allocator);
        if (w->native) {
            int width = 0, height = 0;
            SDL_GetWindowSize(w->window, &width, &height);
            w->native->client_width = u32(width);
            w->native->client_height = u32(height);
            w->native->native_handle = w->window;
        }
        return w->native;
    }

    // A handle that is not ours is taken as a foreign X window id (a host), but only under X11. On
    // other drivers this fails and logs once, guarded by _reported_foreign.
    bool client_size(WindowHandle window, i32 &out_width, i32 &out_height) override
    {
        SdlWindow *w = find(window);
        if (!w) {
            // A window of another program (a host of a child window), by its X window id.
            if (is_x11())
                return _x11.window_size(window, out_width, out_height);
            if (!_reported_foreign) {
                _reported_foreign = true;
                log_message("window", "windows of other programs are reached only through SDL's X11 video driver "
                                      "(this one is \"%s\")",
                            video_driver());
            }
            return false;
        }
        if (w->child)
            return _x11.window_size(w->child, out_width, out_height);
        SDL_GetWindowSize(w->window, &out_width, &out_height);
        return true;
    }

    // A top-level window is moved and then resized through SDL. Unknown handles are ignored.
    void set_window_pos(WindowHandle window, i32 x, i32 y, i32 width, i32 height) override
    {
        if (SdlWindow *w = find(window)) {
            // A child moves inside its host; SDL learns its new size from the X server.
            if (w->child) {
                _x11.move_resize(w->child, x, y, width, height);
                return;
            }
            SDL_SetWindowPosition(w->window, x, y);
            SDL_SetWindowSize(w->window, width, height);
        }
    }

    void set_window_text(WindowHandle window, const char *title_utf8) override
    {
        if (SdlWindow *w = find(window))
            SDL_SetWindowTitle(w->window, title_utf8 ? title_utf8 : "");
    }

    // A child is only mapped on show, and every other command leaves it alone. A top-level window
    // minimises on minimize and is shown on any other command.
    void show_window(WindowHandle window, ShowCommand command) override
    {
        if (SdlWindow *w = find(window)) {
            if (w->child) {
                if (command == ShowCommand::show) // a child has no minimised state of its own
                    _x11.map(w->child);
                return;
            }
            if (command == ShowCommand::minimize)
                SDL_MinimizeWindow(w->window);
            else
                SDL_ShowWindow(w->window);
        }
    }

    // Usable bounds of display 0, converted to right and bottom edges. If SDL cannot report them,
    // a 1920 x 1080 area at the origin stands in, giving {0, 0, 1920, 1080}.
    Rect desktop_work_area() override
    {
        SDL_Rect r{0, 0, 1920, 1080};
        if (SDL_GetDisplayUsableBounds(0, &r) != 0)
            r = SDL_Rect{0, 0, 1920, 1080};
        return Rect{r.x, r.y, r.x + r.w, r.y + r.h};
    }

    // Indices above INT32_MAX are refused before the cast to int could turn them negative.
    bool display_bounds(u32 output, Rect &out_rect) override
    {
        SDL_Rect r{};
        if (output > u32(INT32_MAX) || SDL_GetDisplayBounds(int(output), &r) != 0)
            return false;
        out_rect = Rect{r.x, r.y, r.x + r.w, r.y + r.h};
        return true;
    }

    void show_cursor(bool show) override { SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE); }

    // Desktop coordinates, not coordinates relative to any window.
    void cursor_pos(i32 &out_x, i32 &out_y) override { SDL_GetGlobalMouseState(&out_x, &out_y); }

    // The warp moves the pointer, and SDL then reports a motion event for that jump; the target is
    // remembered so is_warp_arrival can keep that motion out of raw input. A second call before
    // the motion arrives replaces the target.
    void set_cursor_pos(i32 x, i32 y) override
    {
        SDL_WarpMouseGlobal(x, y);
        _warp_pending = true;
        _warp_x = x;
        _warp_y = y;
    }

    // Clearing every window first means a null rect frees the cursor, and at most one window, the
    // focused one, keeps a rectangle.
    void clip_cursor(const Rect *rect) override
    {
        // Confinement is per window here: the window that holds the focus gets the rectangle.
        for (SdlWindow &w : _windows)
            SDL_SetWindowMouseRect(w.window, nullptr);
        if (!rect)
            return;
        // When no window of ours holds the focus, confinement stays cleared.
        SdlWindow *w = find(focus());
        if (!w)
            return;
        int x = 0, y = 0;
        SDL_GetWindowPosition(w->window, &x, &y);
        // Screen coordinates become window-local: a rect whose left, top is 100, 100 on a window
        // at 50, 20 starts at 50, 80 in the window.
        SDL_Rect local{rect->left - x, rect->top - y, rect->width(), rect->height()};
        SDL_SetWindowMouseRect(w->window, &local);
    }

    // Made on first use and freed in the destructor; the handle is the SDL_Cursor pointer as an
    // integer, and it is 0 if SDL cannot make the cursor.
    CursorHandle arrow_cursor() override
    {
        if (!_arrow)
            _arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
        return CursorHandle(reinterpret_cast<uintptr_t>(_arrow));
    }

    // The cursor is stored per window, which is what destroy_cursor consults. It takes effect at
    // once only when the window holds the focus and the cursor is nonzero; a 0 cursor is only
    // recorded.
    void set_cursor(WindowHandle window, CursorHandle cursor) override
    {
        SdlWindow *w = find(window);
        if (!w)
            return;
        w->cursor = cursor;
        if (cursor && focus() == window)
            SDL_SetCursor(reinterpret_cast<SDL_Cursor *>(uintptr_t(cursor)));
    }

    // Takes width x height pixels of 4 bytes each in SDL_PIXELFORMAT_BGRA32 order, rows given
    // bottom-up. The hot spot must lie inside the image, and each side must be between 1 and
    // max_cursor_size. Returns 0 after logging on any failure.
    CursorHandle create_cursor(u32 width, u32 height, const u8 *pixels, u32 hot_spot_x, u32 hot_spot_y) override
    {
        if (!pixels || width == 0 || height == 0 || width > max_cursor_size || height > max_cursor_size ||
            hot_spot_x >= width || hot_spot_y >= height) {
            log_message("window", "cannot make a cursor of %u x %u pixels with the hot spot at %u, %u", width, height,
                        hot_spot_x, hot_spot_y);
            return 0;
        }
        // SDL wants the rows top-down.
        const u64 pitch = u64(width) * 4;
        Array<u8> flipped(_allocator);
        flipped.resize(u32(pitch * height));
        // Catches a resize that did not give the full pitch * height bytes.
        if (flipped.size() != pitch * height)
            return 0;
        for (u32 row = 0; row < height; ++row)
            memcpy(flipped.data() + row * pitch, pixels + u64(height - 1 - row) * pitch, pitch);
        // The surface borrows flipped's bytes without copying them, so flipped stays alive until
        // the surface is freed.
        SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(flipped.data(), int(width), int(height), 32,
                                                                  int(pitch), SDL_PIXELFORMAT_BGRA32);
        if (!surface) {
            log_message("window", "cannot make a cursor image: %s", SDL_GetError());
            return 0;
        }
        SDL_Cursor *cursor = SDL_CreateColorCursor(surface, int(hot_spot_x), int(hot_spot_y));
        SDL_FreeSurface(surface);
        if (!cursor) {
            log_message("window", "cannot make a cursor: %s", SDL_GetError());
            return 0;
        }
        CursorHandle handle = CursorHandle(reinterpret_cast<uintptr_t>(cursor));
        // Recorded so destroy_cursor accepts only handles made here and the destructor frees any
        // left over.
        _cursors.push_back(handle);
        return handle;
    }

    // Ignores handles not made by create_cursor, including the arrow and cursors already
    // destroyed. Windows using the cursor fall back to the arrow before it is freed.
    void destroy_cursor(CursorHandle cursor) override
    {
        if (!_cursors.remove_value(cursor))
            return;
        CursorHandle arrow = arrow_cursor();
        for (SdlWindow &w : _windows)
            if (w.cursor == cursor)
                set_cursor(w.handle, arrow);
        // set_cursor changes SDL's cursor only for the focused window, so the active cursor is
        // checked on its own as well.
        if (SDL_GetCursor() == reinterpret_cast<SDL_Cursor *>(uintptr_t(cursor)))
            SDL_SetCursor(reinterpret_cast<SDL_Cursor *>(uintptr_t(arrow)));
        SDL_FreeCursor(reinterpret_cast<SDL_Cursor *>(uintptr_t(cursor)));
    }

  private:
    // One window we made or wrapped; handle is its SDL window ID and cursor the last value given
    // to set_cursor.
    struct SdlWindow {
        WindowHandle handle;
        SDL_Window *window;
        CursorHandle cursor;
        NativeWindowRecord *native; // made on first request
        u64 child;                  // a child window: its X window (ours), else 0
        u64 host;                   // and the X window it lives in
    };

    // "none" when no video driver is running.
    static const char *video_driver()
    {
        const char *driver = SDL_GetCurrentVideoDriver();
        return driver ? driver : "none";
    }
    // Child windows and windows of other programs are reached only when this holds.
    static bool is_x11() { return strcmp(video_driver(), "x11") == 0; }

    SdlWindow *find(WindowHandle window)
    {
        for (SdlWindow &w : _windows)
            if (w.handle == window)
                return &w;
        return nullptr;
    }

    // Raw motion is the hand's movement only: the jump of the cursor to where the engine
    // put it (re-centring a hidden cursor every frame) must not count as motion.
    bool is_warp_arrival(const SDL_MouseMotionEvent &motion)
    {
        if (!_warp_pending)
            return false;
        SdlWindow *w = find(motion.windowID);
        if (!w)
            return false;
        int wx = 0, wy = 0;
        SDL_GetWindowPosition(w->window, &wx, &wy);
        if (wx + motion.x != _warp_x || wy + motion.y != _warp_y)
            return false;
        _warp_pending = false;
        return true;
    }

    // As the pointer leaves a window, SDL moves it to where it crossed, pulled onto the
    // window's edge: a place the pointer may never have been (leaving a child straight out of
    // its host, the host would be handed a move to the child's far corner). A cursor move is
    // one within the window, so that one is no move; its motion still counts as raw motion.
    // SDL queues it right before the window's leave event.
    bool is_leaving_move(const SDL_MouseMotionEvent &motion)
    {
        // Peeks at the next queued event without removing it; only a leave event for the same
        // window marks this motion as leaving.
        SDL_Event next;
        if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1 ||
            next.type != SDL_WINDOWEVENT || next.window.event != SDL_WINDOWEVENT_LEAVE ||
            next.window.windowID != motion.windowID)
            return false;
        SdlWindow *w = find(motion.windowID);
        if (!w)
            return false;
        int width = 0, height = 0;
        SDL_GetWindowSize(w->window, &width, &height);
        // On or beyond the edge: in an 800 x 600 window, x 0 or 799, or y 0 or 599, counts. An
        // interior point followed by a leave event is still a move.
        return motion.x <= 0 || motion.y <= 0 || motion.x >= width - 1 || motion.y >= height - 1;
    }

    // Messages for windows that are not ours (destroyed, or never made here) are dropped, the same
    // rule destroy_window applies to the queue.
    void queue(WindowHandle window, u32 code, u64 wparam, i64 lparam, RawMouse raw = {})
    {
        if (find(window))
            _pending.push_back(WindowMessage{window, code, wparam, lparam, raw});
    }

    // Each SDL event becomes zero, one or two queued messages; events of other types are dropped.
    void translate(const SDL_Event &event)
    {
        switch (event.type) {
        // A quit request closes only the oldest open window.
        case SDL_QUIT:
            if (!_windows.empty())
                queue(_windows[0].handle, WM_CLOSE, 0, 0);
            break;
        case SDL_WINDOWEVENT: {
            WindowHandle w = event.window.windowID;
            switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE: queue(w, WM_CLOSE, 0, 0); break;
            case SDL_WINDOWEVENT_MOVED: {
                // A child's position counts inside its host, as the host sees it.
                i32 x = event.window.data1, y = event.window.data2;
                // The result of position_in_parent is ignored, and the move is queued either way.
                if (SdlWindow *moved = find(w); moved && moved->child)
                    (void)_x11.position_in_parent(moved->child, x, y);
                queue(w, WM_MOVE, 0, make_lparam(x, y));
                break;
            }
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                queue(w, WM_SIZE, 0, make_lparam(event.window.data1, event.window.data2));
                break;
            case SDL_WINDOWEVENT_FOCUS_GAINED: queue(w, WM_SETFOCUS, 0, 0); break;
            case SDL_WINDOWEVENT_FOCUS_LOST: queue(w, WM_KILLFOCUS, 0, 0); break;
            case SDL_WINDOWEVENT_EXPOSED: queue(w, WM_PAINT, 0, 0); break;
            default: break;
            }
            break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            bool extended = false;
            u32 key = sdl_virtual_key(event.key.keysym.scancode, event.key.keysym.sym, extended);
            // Keys that sdl_virtual_key cannot map give 0 and produce no message.
            if (key == 0)
                break;
            // Repeat count 1; bit 24 extended; bit 30 previous state; bit 31 transition (up).
            u64 lparam = 1u | (extended ? 1u << 24 : 0u);
            // Releasing right control gives 0xC1000001; a repeated key-down without the extended
            // bit gives 0x40000001.
            if (event.type == SDL_KEYUP)
                lparam |= (1u << 30) | (1u << 31);
            else if (event.key.repeat)
                lparam |= 1u << 30;
            queue(event.key.windowID, event.type == SDL_KEYDOWN ? WM_KEYDOWN : WM_KEYUP, key, i64(lparam));
            break;
        }
        case SDL_MOUSEMOTION:
            // Mouse events that SDL makes from touches are ignored.
            if (event.motion.which == SDL_TOUCH_MOUSEID)
                break;
            // The two tests are separate: a warp arrival still moves the cursor (WM_MOUSEMOVE) but
            // adds no raw motion, and a leaving move adds raw motion but no move.
            if (!is_leaving_move(event.motion))
                queue(event.motion.windowID, WM_MOUSEMOVE, 0, make_lparam(event.motion.x, event.motion.y));
            if (!is_warp_arrival(event.motion))
                queue(event.motion.windowID, WM_INPUT, 0, 0, RawMouse{true, event.motion.xrel, event.motion.yrel});
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            ButtonMessages m;
            if (event.button.which == SDL_TOUCH_MOUSEID || !button_messages(event.button.button, m))
                break;
            u32 code = m.up;
            if (event.type == SDL_MOUSEBUTTONDOWN)
                code = (event.button.clicks >= 2 && event.button.clicks % 2 == 0) ? m.double_click : m.down;
            // The X-button number goes into the high word; the MK_* flags in the low word stay 0.
            queue(event.button.windowID, code, u64(m.xbutton) << 16, make_lparam(event.button.x, event.button.y));
            break;
        }
        case SDL_MOUSEWHEEL: {
            // Flipped wheels are negated so one sign always means the same direction to the user.
            float y = event.wheel.preciseY, x = event.wheel.preciseX;
            if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED)
                y = -y, x = -x;
            int mx = 0, my = 0;
            // Wheel messages carry the global cursor position (screen coordinates), unlike the
            // other mouse messages, which carry window coordinates.
            SDL_GetGlobalMouseState(&mx, &my);
            // One event can queue both axes, the vertical one first.
            if (y != 0.0f)
                queue(event.wheel.windowID, WM_MOUSEWHEEL, wheel_wparam(y), make_lparam(mx, my));
            if (x != 0.0f)
                queue(event.wheel.windowID, WM_MOUSEHWHEEL, wheel_wparam(x), make_lparam(mx, my));
            break;
        }
        default: break;
        }
    }

    // Mouse messages as X pointer events: a move, or each button's press and release (a
    // double click is a press to X; a wheel notch is a press and release of buttons 4-7).
    // Coordinates go unchanged: a child's client coordinates are its host's, since it fills
    // the host from the corner; a wheel message's are the screen's.
    bool pass_to_host(u64 host, const WindowMessage &message)
    {
        using Pointer = X11Embedder::Pointer;
        // Coordinates are read as signed words so positions left of or above the host keep their
        // sign.
        const i32 x = low_word_signed(message.lparam), y = high_word_signed(message.lparam);
        // The low word of wparam holds the MK_* flags, which are passed on with every event.
        const u32 keys = u32(message.wparam & 0xFFFF); // the MK_* flags of the message
        const u32 xbutton = u32((message.wparam >> 16) & 0xFFFF);
        auto send = [&](Pointer kind, u32 button) {
            return _x11.send_pointer_event(host, kind, button, x, y, false, keys);
        };
        switch (message.code) {
        case WM_MOUSEMOVE: return send(Pointer::Motion, 0);
        case WM_LBUTTONDOWN:
        // X has no double click, so a double click is sent as a plain press.
        case WM_LBUTTONDBLCLK: return send(Pointer::Press, 1);
        case WM_LBUTTONUP: return send(Pointer::Release, 1);
        case WM_MBUTTONDOWN:
        case WM_MBUTTONDBLCLK: return send(Pointer::Press, 2);
        case WM_MBUTTONUP: return send(Pointer::Release, 2);
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK: return send(Pointer::Press, 3);
        case WM_RBUTTONUP: return send(Pointer::Release, 3);
        case WM_XBUTTONDOWN:
        // XBUTTON2 becomes X button 9 and any other X button becomes 8.
        case WM_XBUTTONDBLCLK: return send(Pointer::Press, xbutton == XBUTTON2 ? 9 : 8);
        case WM_XBUTTONUP: return send(Pointer::Release, xbutton == XBUTTON2 ? 9 : 8);
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL: {
            // The signed high word of wparam, in WHEEL_DELTA units.
            const i32 delta = i16(u16(message.wparam >> 16));
            if (delta == 0)
                return true;
            const bool vertical = message.code == WM_MOUSEWHEEL;
            // Up is button 4, down 5, left 6 and right 7. A vertical delta of -240 (two notches if
            // WHEEL_DELTA is 120) gives button 5 pressed and released twice.
            const u32 button = vertical ? (delta > 0 ? 4 : 5) : (delta > 0 ? 7 : 6);
            i32 notches = (delta < 0 ? -delta : delta) / i32(WHEEL_DELTA);
            // A delta under one notch still sends one, and at most 16 are sent however large the
            // delta.
            notches = notches < 1 ? 1 : notches > 16 ? 16 : notches;
            bool sent = true;
            // Putting sent last keeps each pair going out after an earlier failure, while any
            // failure makes the result false.
            for (i32 i = 0; i < notches; ++i)
                sent = _x11.send_pointer_event(host, Pointer::Press, button, x, y, true, keys) &&
                       _x11.send_pointer_event(host, Pointer::Release, button, x, y, true, keys) && sent;
            return sent;
        }
        // Keyboard and other messages are not forwarded; posting them to a host fails.
        default: return false;
        }
    }

    Allocator &_allocator;
    // Used only for child windows and foreign hosts, under SDL's X11 driver.
    X11Embedder _x11; // child windows (X11 only)
    // Set once the message about foreign windows off X11 has been logged, so it is logged only
    // once.
    bool _reported_foreign = false;
    Array<SdlWindow> _windows;
    // Messages waiting for peek_message, in arrival order except for a close signal's WM_CLOSE,
    // which goes to the front.
    Array<WindowMessage> _pending;
    Array<CursorHandle> _cursors; // made by create_cursor
    // Made on the first arrow_cursor call.
    SDL_Cursor *_arrow = nullptr;
    bool _warp_pending = false; // a set_cursor_pos whose motion event has not arrived yet
    i32 _warp_x = 0, _warp_y = 0;
};

} // namespace

// A key whose symbol is a Latin letter yields that letter, so letters follow the layout: the key
// that types 'a' gives 'A'. Any other key is looked up by scancode in the table, which also
// supplies the extended flag. A key left over takes its position's letter, and a key not found at
// all gives 0. Letters are never extended.
u32 sdl_virtual_key(int scancode, int keycode, bool &out_extended)
{
    out_extended = false;
    if (keycode >= 'a' && keycode <= 'z')
        return u32('A' + (keycode - 'a'));
    for (const ScancodeKey &k : scancode_keys)
        if (int(k.scancode) == scancode) {
            out_extended = k.extended;
            return k.vk;
        }
    // Letters of a layout whose symbol is no Latin letter keep their position's letter.
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z)
        return u32('A' + (scancode - SDL_SCANCODE_A));
    return 0;
}

// Returns null after logging if SDL video cannot start; otherwise the system, made with the
// allocator, whose destructor shuts the video subsystem down again.
IWindowSystem *create_sdl_window_system(Allocator &allocator)
{
    // Ctrl-C is ours (close_signal.h): SDL must not turn it into its own quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The hint is set before video starts.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        log_message("window", "SDL video cannot start: %s", SDL_GetError());
        return nullptr;
    }
    return make_new<SdlWindowSystem>(allocator, allocator);
}

} // namespace tallow::platform

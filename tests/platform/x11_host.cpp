/*
 * Drives a separate Xlib connection to the X server for tests. It makes, maps, resizes and
 * destroys plain top-level windows, and reads their children and size back from the server. It
 * also selects and drains pointer and key events on them, and injects input either through XTEST
 * or as events sent straight to a window. The Display opened in the constructor is shared by every
 * member and kept as void * so Xlib types stay out of the header. Most requests end with XSync, so
 * when a method returns the server has processed them and other connections can observe the
 * result. The static SDL helpers reach SDL's own connection and window through SDL_GetWindowWMInfo
 * rather than this one.
 */
#include "tests/platform/x11_host.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tallow::test {

namespace {
Display *as_display(void *display) { return static_cast<Display *>(display); }

// Returns SDL's own X connection for `window`, or null when the window is null, its info cannot be
// read or SDL is not running on X11.
Display *sdl_display(SDL_Window *window)
{
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo requires the caller's SDL version in the struct, so this must be filled
    // in before the call.
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return nullptr;
    return info.info.x11.display;
}
} // namespace

// XOpenDisplay(nullptr) reads the DISPLAY environment variable and returns null when no server can
// be reached; is_open() reports that.
X11Host::X11Host() : _display(XOpenDisplay(nullptr)) {}

X11Host::~X11Host()
{
    if (_display)
        XCloseDisplay(as_display(_display));
}

u64 X11Host::create_window(i32 width, i32 height)
{
    Display *d = as_display(_display);
    if (!d)
        return 0;
    // Parented to the default root at (10, 10) with a zero-width border, a black border pixel and
    // a white background.
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, u32(width), u32(height), 0,
                                         BlackPixel(d, DefaultScreen(d)), WhitePixel(d, DefaultScreen(d)));
    // Mapping shows the window; XSync then waits until the server has handled both requests, so
    // the id is known to the server before the caller hands it to other connections.
    XMapWindow(d, w);
    XSync(d, False);
    return u64(w);
}

void X11Host::resize(u64 window, i32 width, i32 height)
{
    XResizeWindow(as_display(_display), Window(window), u32(width), u32(height));
    XSync(as_display(_display), False);
}

void X11Host::destroy(u64 window)
{
    XDestroyWindow(as_display(_display), Window(window));
    XSync(as_display(_display), False);
}

std::vector<u64> X11Host::children(u64 window)
{
    std::vector<u64> out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // XQueryTree returns zero on failure, leaving the result empty; root and parent are filled but
    // unused, and the child array Xlib allocated is freed after the ids are copied.
    if (XQueryTree(as_display(_display), Window(window), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i)
            out.push_back(u64(children[i]));
        if (children)
            XFree(children);
    }
    return out;
}

bool X11Host::size(u64 window, i32 &out_width, i32 &out_height)
{
    XWindowAttributes a{};
    // The width and height reported are the inside size, without the border.
    if (!XGetWindowAttributes(as_display(_display), Window(window), &a))
        return false;
    out_width = a.width;
    out_height = a.height;
    return true;
}

u64 X11Host::x11_window_of(SDL_Window *window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    // Returns 0 in the same cases in which sdl_display returns null; the id is the X window SDL
    // created for `window`.
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return 0;
    return u64(info.info.x11.window);
}

void X11Host::select_pointer(u64 window)
{
    // XSelectInput replaces this connection's whole event mask on the window, so select_pointer
    // and select_keys on one window undo each other's selection.
    XSelectInput(as_display(_display), Window(window), ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
    XSync(as_display(_display), False);
}

std::vector<X11Host::PointerEvent> X11Host::take_pointer_events(u64 window)
{
    Display *d = as_display(_display);
    // XSync first pulls in every event the server generated up to now; XCheckWindowEvent does not
    // block and removes only this window's events matching the mask, leaving others queued.
    XSync(d, False);
    std::vector<PointerEvent> out;
    XEvent event;
    while (XCheckWindowEvent(d, Window(window), ButtonPressMask | ButtonReleaseMask | PointerMotionMask, &event)) {
        // Motions record button 0; other event types the mask lets through are dropped.
        if (event.type == MotionNotify)
            out.push_back({PointerEvent::Motion, 0, event.xmotion.x, event.xmotion.y});
        else if (event.type == ButtonPress || event.type == ButtonRelease)
            out.push_back({event.type == ButtonPress ? PointerEvent::Press : PointerEvent::Release,
                           event.xbutton.button, event.xbutton.x, event.xbutton.y});
    }
    return out;
}

void X11Host::focus(u64 window)
{
    // RevertToParent moves focus to the parent if this window becomes unviewable; CurrentTime
    // stamps the request with the server's current time.
    XSetInputFocus(as_display(_display), Window(window), RevertToParent, CurrentTime);
    XSync(as_display(_display), False);
}

void X11Host::select_keys(u64 window)
{
    XSelectInput(as_display(_display), Window(window), KeyPressMask | KeyReleaseMask);
    XSync(as_display(_display), False);
}

std::vector<X11Host::KeyEvent> X11Host::take_key_events(u64 window)
{
    Display *d = as_display(_display);
    XSync(d, False);
    std::vector<KeyEvent> out;
    XEvent event;
    while (XCheckWindowEvent(d, Window(window), KeyPressMask | KeyReleaseMask, &event))
        out.push_back({event.type == KeyPress, u32(XLookupKeysym(&event.xkey, 0))});
    return out;
}

bool X11Host::has_fake_input()
{
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Only the presence of XTEST is returned; its event base, error base and version are
    // discarded.
    return XTestQueryExtension(as_display(_display), &event_base, &error_base, &major, &minor);
}

void X11Host::fake_pointer_move(u64 window, i32 x, i32 y)
{
    Display *d = as_display(_display);
    int root_x = 0, root_y = 0;
    Window child = 0;
    // XTEST moves the pointer in root coordinates, so the window-relative point is translated
    // first. With the window's origin at root (10, 10), (5, -3) becomes (15, 7), wherever a window
    // manager has placed the window.
    XTranslateCoordinates(d, Window(window), DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
    XSync(d, False);
}

bool X11Host::fake_key(char letter, bool down)
{
    if (letter < 'a' || letter > 'z')
        return false;
    Display *d = as_display(_display);
    // Letter keysyms XK_a to XK_z are consecutive, so 'c' maps to XK_a + 2 = XK_c;
    // XKeysymToKeycode returns 0 when no key of the current keymap produces it.
    const KeyCode code = XKeysymToKeycode(d, KeySym(XK_a + (letter - 'a')));
    if (code == 0)
        return false;
    XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
    XSync(d, False);
    return true;
}

void X11Host::deliver_pointer_event(u64 window, const PointerEvent &e)
{
    Display *d = as_display(_display);
    // Zero-initialising leaves unset fields such as time, state and root coordinates at 0 in what
    // the receiver sees.
    XEvent event{};
    long mask = 0;
    if (e.kind == PointerEvent::Motion) {
        event.xmotion.type = MotionNotify;
        event.xmotion.window = Window(window);
        event.xmotion.root = DefaultRootWindow(d);
        event.xmotion.x = e.x;
        event.xmotion.y = e.y;
        event.xmotion.same_screen = True;
        mask = PointerMotionMask;
    } else {
        event.xbutton.type = e.kind == PointerEvent::Press ? ButtonPress : ButtonRelease;
        event.xbutton.window = Window(window);
        event.xbutton.root = DefaultRootWindow(d);
        event.xbutton.x = e.x;
        event.xbutton.y = e.y;
        event.xbutton.button = e.button;
        event.xbutton.same_screen = True;
        mask = e.kind == PointerEvent::Press ? ButtonPressMask : ButtonReleaseMask;
    }
    // With propagate False, the server delivers the event only to clients that selected `mask` on
    // this very window, and marks it send_event; the pointer's real position plays no part.
    XSendEvent(d, Window(window), False, mask, &event);
    XSync(d, False);
}

void X11Host::sync_sdl(SDL_Window *window)
{
    // Syncs SDL's connection, not this one; nothing happens when SDL is not on X11.
    if (Display *d = sdl_display(window))
        XSync(d, False);
}

} // namespace tallow::test

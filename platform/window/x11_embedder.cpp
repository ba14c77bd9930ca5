#include "platform/window/x11_embedder.h"

#include "foundation/log.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h> // brings Xlib (SDL is built with its X11 driver)

#include <atomic>
#include <cstdlib>

namespace tallow::platform {

namespace {

// The error filter's state is the process's, as the X library's error handler is.
std::atomic<Display *> g_trapping{nullptr}; // the connection whose request is being waited for
std::atomic<bool> g_trapped{false};         // it raised an error
constexpr u32 max_watched = 64;
std::atomic<unsigned long> g_watched[max_watched]; // windows whose errors are dropped
std::atomic<u32> g_watched_count{0};
std::atomic<bool> g_reported{false};
XErrorHandler g_previous = nullptr;
u32 g_filters = 0; // embedders with the filter in place (main thread)

int filter_error(Display *display, XErrorEvent *error)
{
    if (display == g_trapping.load()) {
        g_trapped = true;
        return 0;
    }
    const u32 n = g_watched_count.load() < max_watched ? g_watched_count.load() : max_watched;
    for (u32 i = 0; i < n; ++i)
        if (g_watched[i].load() == error->resourceid) {
            if (!g_reported.exchange(true))
                log_message("window", "X error %d about window 0x%lx ignored (a child window goes with its host); "
                                      "later ones are not logged",
                            int(error->error_code), error->resourceid);
            return 0;
        }
    return g_previous ? g_previous(display, error) : 0;
}

Display *as_display(void *display) { return static_cast<Display *>(display); }

// What SDL selects on its own windows: focus, crossing, exposure, buttons, motion, keys,
// properties and structure (sizes).
constexpr long sdl_event_mask = FocusChangeMask | EnterWindowMask | LeaveWindowMask | ExposureMask | ButtonPressMask |
                                ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask |
                                PropertyChangeMask | StructureNotifyMask | KeymapStateMask;

} // namespace

X11Embedder::~X11Embedder() { close(); }

template <typename Call> bool X11Embedder::trapped(Call &&call)
{
    Display *display = as_display(_display);
    g_trapped = false;
    g_trapping = display;
    call(display);
    XSync(display, False);
    g_trapping = nullptr;
    return !g_trapped.load();
}

bool X11Embedder::is_available()
{
    if (_display)
        return true;
    if (_tried)
        return false;
    _tried = true;
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        log_message("window", "no X display can be opened (DISPLAY is %s); windows of other programs cannot be "
                              "reached",
                    getenv("DISPLAY") ? getenv("DISPLAY") : "unset");
        return false;
    }
    _display = display;
    if (g_filters++ == 0)
        g_previous = XSetErrorHandler(&filter_error);
    _filtering = true;
    return true;
}

bool X11Embedder::geometry(u64 window, Rect &out_in_parent)
{
    if (!window || !is_available())
        return false;
    XWindowAttributes attributes{};
    Status status = 0;
    if (!trapped([&](Display *d) { status = XGetWindowAttributes(d, Window(window), &attributes); }) || !status)
        return false;
    out_in_parent = Rect{attributes.x, attributes.y, attributes.x + attributes.width, attributes.y + attributes.height};
    return true;
}

bool X11Embedder::window_size(u64 window, i32 &out_width, i32 &out_height)
{
    Rect r{};
    if (!geometry(window, r))
        return false;
    out_width = r.width();
    out_height = r.height();
    return true;
}

bool X11Embedder::window_rect(u64 window, Rect &out_rect)
{
    if (!window || !is_available())
        return false;
    XWindowAttributes attributes{};
    Status status = 0;
    int x = 0, y = 0;
    Bool translated = False;
    const bool ok = trapped([&](Display *d) {
        status = XGetWindowAttributes(d, Window(window), &attributes);
        Window child = 0;
        if (status)
            translated = XTranslateCoordinates(d, Window(window), attributes.root, 0, 0, &x, &y, &child);
    });
    if (!ok || !status || !translated)
        return false;
    out_rect = Rect{x, y, x + attributes.width, y + attributes.height};
    return true;
}

bool X11Embedder::position_in_parent(u64 window, i32 &out_x, i32 &out_y)
{
    Rect r{};
    if (!geometry(window, r))
        return false;
    out_x = r.left;
    out_y = r.top;
    return true;
}

u64 X11Embedder::create_child(u64 host, i32 x, i32 y, i32 width, i32 height)
{
    if (!host || !is_available())
        return 0;
    Window child = 0;
    const bool ok = trapped([&](Display *d) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
        child = XCreateWindow(d, Window(host), x, y, u32(width > 0 ? width : 1), u32(height > 0 ? height : 1), 0,
                              CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
        XMapWindow(d, child);
    });
    if (!ok || !child) {
        log_message("window", "cannot make a child window inside window 0x%llx", (unsigned long long)host);
        if (child)
            destroy_child(child);
        return 0;
    }
    watch(host);
    watch(child);
    return child;
}

bool X11Embedder::adopt(SDL_Window *window, u64 child, u64 host)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        log_message("window", "child window 0x%llx is not an X11 window of SDL's", (unsigned long long)child);
        return false;
    }
    Display *sdl = info.info.x11.display;
    // The routing first: from the selection on, every key SDL's connection hears passes the
    // filter, and the keys it drops reach the host.
    (void)_keys.add(sdl, child, host);
    XSelectInput(sdl, Window(child), sdl_event_mask);
    // Once the server has taken the selection, SDL hears every change of the focus...
    XSync(sdl, False);
    _sdl_display = sdl;
    // ...but the focus may have come before (the engine or the host focusing the child as
    // it appeared), and the server says so to nobody again: SDL would think its window
    // inactive until the next change.
    tell_focus(child);
    return true;
}

void X11Embedder::tell_focus(u64 child)
{
    if (!child || !_display)
        return;
    // With the server held, the focus cannot move between the question and the news: a
    // change after it reaches SDL after this event, in order.
    (void)trapped([&](Display *d) {
        XGrabServer(d);
        Window focused = 0;
        int revert_to = 0;
        XGetInputFocus(d, &focused, &revert_to);
        if (focused == Window(child)) {
            XEvent event{};
            event.xfocus.type = FocusIn;
            event.xfocus.display = d;
            event.xfocus.window = Window(child);
            event.xfocus.mode = NotifyNormal;
            event.xfocus.detail = NotifyNonlinear;
            XSendEvent(d, Window(child), False, FocusChangeMask, &event);
        }
        XUngrabServer(d);
    });
}

void X11Embedder::move_resize(u64 window, i32 x, i32 y, i32 width, i32 height)
{
    if (!window || !_display)
        return;
    (void)trapped([&](Display *d) {
        XMoveResizeWindow(d, Window(window), x, y, u32(width > 0 ? width : 1), u32(height > 0 ? height : 1));
    });
}

void X11Embedder::map(u64 window)
{
    if (window && _display)
        (void)trapped([&](Display *d) { XMapWindow(d, Window(window)); });
}

void X11Embedder::focus(u64 window)
{
    // A window that is not viewable (its host unmapped) refuses the focus: nothing changes.
    if (window && _display)
        (void)trapped([&](Display *d) { XSetInputFocus(d, Window(window), RevertToParent, CurrentTime); });
}

bool X11Embedder::send_pointer_event(u64 host, Pointer kind, u32 button, i32 x, i32 y, bool screen_coordinates,
                                     u32 keys)
{
    if (!host || !_display)
        return false;
    // MK_LBUTTON, MK_RBUTTON, MK_SHIFT, MK_CONTROL, MK_MBUTTON
    const u32 state = (keys & 0x01 ? Button1Mask : 0) | (keys & 0x02 ? Button3Mask : 0) |
                      (keys & 0x04 ? ShiftMask : 0) | (keys & 0x08 ? ControlMask : 0) |
                      (keys & 0x10 ? Button2Mask : 0);
    Status sent = 0;
    const bool ok = trapped([&](Display *d) {
        const Window root = DefaultRootWindow(d);
        Window child = 0;
        int host_x = x, host_y = y, root_x = x, root_y = y;
        if (screen_coordinates)
            XTranslateCoordinates(d, root, Window(host), x, y, &host_x, &host_y, &child);
        else
            XTranslateCoordinates(d, Window(host), root, x, y, &root_x, &root_y, &child);
        XEvent event{};
        long mask = 0;
        if (kind == Pointer::Motion) {
            XMotionEvent &m = event.xmotion;
            m.type = MotionNotify;
            m.is_hint = NotifyNormal;
            m.window = Window(host);
            m.root = root;
            m.x = host_x;
            m.y = host_y;
            m.x_root = root_x;
            m.y_root = root_y;
            m.state = state;
            m.same_screen = True;
            m.time = CurrentTime;
            mask = PointerMotionMask | ButtonMotionMask;
        } else {
            XButtonEvent &b = event.xbutton;
            b.type = kind == Pointer::Press ? ButtonPress : ButtonRelease;
            b.window = Window(host);
            b.root = root;
            b.x = host_x;
            b.y = host_y;
            b.x_root = root_x;
            b.y_root = root_y;
            b.state = state;
            b.button = button;
            b.same_screen = True;
            b.time = CurrentTime;
            mask = kind == Pointer::Press ? ButtonPressMask : ButtonReleaseMask;
        }
        event.xany.display = d;
        sent = XSendEvent(d, Window(host), False, mask, &event);
    });
    return ok && sent;
}

void X11Embedder::destroy_child(u64 child)
{
    _keys.remove(child);
    if (child && _display)
        (void)trapped([&](Display *d) { XDestroyWindow(d, Window(child)); });
}

void X11Embedder::watch(u64 window)
{
    const u32 n = g_watched_count.load() < max_watched ? g_watched_count.load() : max_watched;
    for (u32 i = 0; i < n; ++i)
        if (g_watched[i].load() == window)
            return;
    const u32 slot = g_watched_count.fetch_add(1);
    if (slot < max_watched)
        g_watched[slot] = window;
    else if (slot == max_watched)
        log_message("window", "more than %u child and host windows in one run: X errors about the later ones are "
                              "not held back",
                    max_watched);
}

void X11Embedder::close()
{
    _keys.stop();
    if (_sdl_display) {
        XSync(as_display(_sdl_display), False);
        _sdl_display = nullptr;
    }
    if (_display) {
        XCloseDisplay(as_display(_display));
        _display = nullptr;
    }
    if (_filtering) {
        _filtering = false;
        if (--g_filters == 0)
            XSetErrorHandler(g_previous);
    }
}

u64 sdl_x11_window(SDL_Window *window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return 0;
    return u64(info.info.x11.window);
}

} // namespace tallow::platform

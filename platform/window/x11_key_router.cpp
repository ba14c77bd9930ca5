#include "platform/window/x11_key_router.h"

#include "foundation/log.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xlibint.h> // XESetWireToEvent and the wire form of events (last: it defines min and max)
#undef min
#undef max

namespace tallow::platform {

namespace {

constexpr u32 max_children = 16;

// What a focus event on the child says of the child: 1 it holds the focus now, 0 it does
// not, -1 nothing. As SDL reads them: a grab's focus events (a hot key, a menu) come and go
// around the keys the grab takes, a window inside the child holding the focus leaves it the
// child's, and the events about where the pointer rests say where keys would go by X's own
// rule, not which window the user focused.
int focus_news(const XFocusChangeEvent &e)
{
    if (e.mode == NotifyGrab || e.mode == NotifyUngrab)
        return -1;
    if (e.detail == NotifyInferior || e.detail == NotifyPointer || e.detail == NotifyPointerRoot ||
        e.detail == NotifyDetailNone)
        return -1;
    return e.type == FocusIn ? 1 : 0;
}

// The filter on SDL's connection. Xlib's event converters take no state of their own, so
// this is the process's: the children routed and their focus as SDL's connection heard it.
struct FilteredChild {
    std::atomic<unsigned long> window{0}; // 0: a free slot
    std::atomic<bool> focused{false};
};
FilteredChild g_children[max_children];
using Converter = Bool (*)(Display *, XEvent *, xEvent *);
const int filtered_types[] = {KeyPress, KeyRelease, FocusIn, FocusOut};
std::atomic<Converter> g_convert[LASTEvent]; // Xlib's converters of the filtered types
std::atomic<Display *> g_filtered{nullptr};   // the connection the filter is on

FilteredChild *filtered_child(unsigned long window)
{
    if (window == 0)
        return nullptr;
    for (FilteredChild &c : g_children)
        if (c.window.load() == window)
            return &c;
    return nullptr;
}

// Called by Xlib, display locked, as it reads each event of these types off the connection,
// in the server's order; False drops the event before anyone sees it.
Bool filter_sdl_event(Display *display, XEvent *out, xEvent *wire)
{
    const int type = wire->u.u.type & 0x7f; // the top bit marks a sent event
    const Converter convert = g_convert[type].load();
    if (!convert || !convert(display, out, wire))
        return False;
    FilteredChild *child = filtered_child(out->xany.window);
    if (!child)
        return True;
    if (type == FocusIn || type == FocusOut) {
        const int news = focus_news(out->xfocus);
        if (news >= 0)
            child->focused = news == 1;
        return True;
    }
    return child->focused.load() ? True : False;
}

} // namespace

// The thread that hands the host its keys. The main thread gives it one command at a time
// and waits until it is carried out, so that a key typed once add() returns finds the
// thread's selection in place.
struct X11KeyRouter::Thread {
    enum class Op : u8 { none, add, remove, stop };
    struct Routed {
        unsigned long child, host;
        bool focused;
    };

    Display *display = nullptr; // the thread's own connection
    int wake[2] = {-1, -1};     // a byte on the pipe: a command waits
    std::thread thread;

    std::mutex mutex; // guards the command
    std::condition_variable done;
    Op op = Op::none;
    unsigned long op_child = 0, op_host = 0;

    Routed routed[max_children]{}; // the thread's own
    u32 routed_count = 0;

    void command(Op what, unsigned long child, unsigned long host)
    {
        std::unique_lock<std::mutex> lock(mutex);
        op = what;
        op_child = child;
        op_host = host;
        const char byte = 1;
        (void)!write(wake[1], &byte, 1);
        done.wait(lock, [&] { return op == Op::none; });
    }

    Routed *find(unsigned long child)
    {
        for (u32 i = 0; i < routed_count; ++i)
            if (routed[i].child == child)
                return &routed[i];
        return nullptr;
    }

    // Carries out the waiting command; false once told to stop.
    bool apply()
    {
        std::unique_lock<std::mutex> lock(mutex);
        const Op what = op;
        if (what == Op::add && !find(op_child) && routed_count < max_children) {
            XSelectInput(display, Window(op_child), KeyPressMask | KeyReleaseMask | FocusChangeMask);
            // The reply comes once the server took the selection; the focus events from now
            // on keep this up to date (those already on their way end at the same answer).
            Window focused = 0;
            int revert_to = 0;
            XGetInputFocus(display, &focused, &revert_to);
            routed[routed_count++] = Routed{op_child, op_host, focused == Window(op_child)};
        } else if (what == Op::remove) {
            for (u32 i = 0; i < routed_count; ++i)
                if (routed[i].child == op_child) {
                    routed[i] = routed[--routed_count];
                    break;
                }
        }
        op = Op::none;
        done.notify_all();
        return what != Op::stop;
    }

    // A key the child heard while it did not hold the focus goes where the server would have
    // sent it had the child not selected keys: up from the child, the host first. Errors
    // about a host gone meanwhile are the embedder's error filter's.
    void hand_on(const XKeyEvent &key, unsigned long host)
    {
        XEvent event{};
        event.xkey = key;
        event.xkey.send_event = False;
        event.xkey.window = Window(host);
        event.xkey.subwindow = key.window;
        Window below = 0;
        if (!XTranslateCoordinates(display, key.window, Window(host), key.x, key.y, &event.xkey.x, &event.xkey.y,
                                   &below))
            return;
        XSendEvent(display, Window(host), True, key.type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
        XFlush(display);
    }

    void handle(XEvent &event)
    {
        Routed *r = find(event.xany.window);
        if (!r)
            return;
        if (event.type == FocusIn || event.type == FocusOut) {
            const int news = focus_news(event.xfocus);
            if (news >= 0)
                r->focused = news == 1;
        } else if ((event.type == KeyPress || event.type == KeyRelease) && !r->focused) {
            hand_on(event.xkey, r->host);
        }
    }

    void run()
    {
        for (;;) {
            if (!apply())
                return;
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
                char bytes[16];
                (void)!read(wake[0], bytes, sizeof(bytes));
            }
        }
    }
};

X11KeyRouter::~X11KeyRouter() { stop(); }

bool X11KeyRouter::add(void *sdl_display, u64 child, u64 host)
{
    Display *sdl = static_cast<Display *>(sdl_display);
    if (!sdl || !child || !host)
        return false;
    if (_filtered && _filtered != sdl) {
        log_message("window", "the keys of child window 0x%llx come on a second connection of SDL's; they are not "
                              "routed by the focus",
                    (unsigned long long)child);
        return false;
    }
    FilteredChild *slot = nullptr;
    for (FilteredChild &c : g_children)
        if (!slot && c.window.load() == 0)
            slot = &c;
    if (!slot) {
        log_message("window", "more than %u child windows at once: the keys of 0x%llx are not routed by the focus",
                    max_children, (unsigned long long)child);
        return false;
    }
    if (!_thread) {
        Thread *thread = new Thread;
        thread->display = XOpenDisplay(DisplayString(sdl));
        if (!thread->display || pipe2(thread->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            log_message("window", "no second X connection for the keys of child windows: keys typed on a child reach "
                                  "it whatever holds the focus");
            if (thread->display)
                XCloseDisplay(thread->display);
            delete thread;
            return false;
        }
        // As SDL's connection asks: a key held down repeats as presses alone. The server also
        // hands a client without it a made-up release before each press that a client with
        // it heard first, which the host would take for a key let go.
        Bool repeats_detected = False;
        XkbSetDetectableAutoRepeat(thread->display, True, &repeats_detected);
        thread->thread = std::thread([thread] { thread->run(); });
        _thread = thread;
    }
    if (!_filtered) {
        Display *expected = nullptr;
        if (!g_filtered.compare_exchange_strong(expected, sdl)) {
            log_message("window", "another window system filters its keys: the keys of child window 0x%llx are not "
                                  "routed by the focus",
                        (unsigned long long)child);
            return false;
        }
        for (int type : filtered_types)
            g_convert[type] = XESetWireToEvent(sdl, type, &filter_sdl_event);
        _filtered = sdl;
    }
    slot->focused = false;
    slot->window = Window(child);
    _thread->command(Thread::Op::add, Window(child), Window(host));
    return true;
}

void X11KeyRouter::remove(u64 child)
{
    if (!child)
        return;
    if (FilteredChild *slot = filtered_child(Window(child)))
        slot->window = 0;
    if (_thread)
        _thread->command(Thread::Op::remove, Window(child), 0);
}

void X11KeyRouter::stop()
{
    if (_thread) {
        _thread->command(Thread::Op::stop, 0, 0);
        _thread->thread.join();
        XCloseDisplay(_thread->display);
        close(_thread->wake[0]);
        close(_thread->wake[1]);
        delete _thread;
        _thread = nullptr;
    }
    if (_filtered) {
        // Xlib's converters back, unless someone put theirs over ours meanwhile.
        Display *sdl = static_cast<Display *>(_filtered);
        for (int type : filtered_types) {
            const Converter ours = XESetWireToEvent(sdl, type, g_convert[type].load());
            if (ours != &filter_sdl_event)
                XESetWireToEvent(sdl, type, ours);
        }
        for (FilteredChild &c : g_children)
            c.window = 0;
        _filtered = nullptr;
        g_filtered = nullptr;
    }
}

} // namespace tallow::platform

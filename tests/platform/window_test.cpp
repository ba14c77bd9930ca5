/*
 * Tests Window on top of HeadlessWindowSystem. A test injects messages into the system,
 * Window::pump_messages turns them into listener calls, and Recorder writes each call as a line of
 * text. Most cases therefore compare one joined string against the expected calls in order.
 * Further tests cover activity gating of mouse input, hiding, re-centring and clipping of the
 * cursor, close requests, coalesced size-move resizes, deferred cursor changes, listener removal,
 * creation centred in the work area, child windows and close signals.
 */
#include "platform/window/window.h"

#include "foundation/memory/memory_globals.h"
#include "platform/window/close_signal.h"
#include "platform/window/window_headless.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

using namespace tallow;
using namespace tallow::platform;

namespace {

// Records every listener call as one line of text.
struct Recorder : IWindowEventListener {
    // One entry per listener call, in call order; cleared by deliver before each message.
    std::vector<std::string> events;

    // The format attribute lets the compiler check arguments; vsnprintf cuts lines longer than 127
    // characters.
    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[128];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        events.push_back(line);
    }
    // Resizes come through the event-listener interface; every other kind arrives through the
    // static functions below, with the Recorder passed back as o.
    void on_resize(Window &, i32 width, i32 height) override { add("resize %d %d", width, height); }

    static void key_down(void *o, u32 vk, u32 repeat, u32 high, u32 ext, u32 prev)
    {
        static_cast<Recorder *>(o)->add("key_down %u %u %u %u %u", vk, repeat, high, ext, prev);
    }
    static void key_up(void *o, u32 vk, u32 high, u32 ext) { static_cast<Recorder *>(o)->add("key_up %u %u %u", vk, high, ext); }
    static void down(void *o, u32 b) { static_cast<Recorder *>(o)->add("down %u", b); }
    static void up(void *o, u32 b) { static_cast<Recorder *>(o)->add("up %u", b); }
    static void motion(void *o, const WindowVector &v) { static_cast<Recorder *>(o)->add("motion %g %g %g", v.x, v.y, v.z); }
    static void wheel(void *o, const WindowVector &v) { static_cast<Recorder *>(o)->add("wheel %g %g %g", v.x, v.y, v.z); }
    static void cursor(void *o, i32 x, i32 y) { static_cast<Recorder *>(o)->add("cursor %d %d", x, y); }
};

// Joins with ", ", so no calls give "" and one call gives its line alone.
std::string joined(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += (s.empty() ? "" : ", ") + l;
    return s;
}

class WindowTest : public testing::Test {
  protected:
    // system is declared before window, so it is already constructed when window is built on it.
    WindowTest() : system(default_allocator()), window(default_allocator(), system) {}

    void SetUp() override
    {
        // 1280x720 at (100, 50); the cursor tests derive the centre and clip rectangle from these
        // numbers.
        ASSERT_TRUE(window.create("Test", 100, 50, 1280, 720));
        window.set_event_listener(&recorder);
        window.add_key_down_listener(&recorder, &Recorder::key_down);
        window.add_key_up_listener(&recorder, &Recorder::key_up);
        window.add_button_down_listener(&recorder, &Recorder::down);
        window.add_button_up_listener(&recorder, &Recorder::up);
        window.add_raw_motion_listener(&recorder, &Recorder::motion);
        window.add_wheel_listener(&recorder, &Recorder::wheel);
        window.add_cursor_listener(&recorder, &Recorder::cursor);
        // (0, 0) lies outside a client area that starts at (100, 50), so the hidden-cursor
        // re-centring never moves it during the other tests.
        system.move_cursor(0, 0); // outside the window: no re-centring in these tests
    }

    // Clears earlier calls, injects one message for the window, pumps once and returns what the
    // listeners recorded.
    std::string deliver(u32 code, u64 wparam, i64 lparam, RawMouse raw = {})
    {
        recorder.events.clear();
        EXPECT_TRUE(system.inject(WindowMessage{window.handle(), code, wparam, lparam, raw}));
        window.pump_messages();
        return joined(recorder.events);
    }

    HeadlessWindowSystem system;
    Window window;
    Recorder recorder;
};

TEST_F(WindowTest, MessageTranslation)
{
    struct Case {
        const char *name;
        u32 code;
        u64 wparam;
        i64 lparam;
        RawMouse raw;
        const char *expected;
    };
    // The XBUTTON number and the wheel delta both go in the high 16 bits of wparam.
    const u64 x1 = u64(XBUTTON1) << 16, x2 = u64(XBUTTON2) << 16;
    const u64 notch = u64(WHEEL_DELTA) << 16;
    // -2 * WHEEL_DELTA is cut to 16 bits and shifted into the high word, where it is read back as
    // -2 notches.
    const u64 back_two = u64(u16(i16(-2 * WHEEL_DELTA))) << 16;
    // A double click reports the plain down, then a down and up of the button index + 5 (left 0
    // gives 5, x2 4 gives 9). Cursor y is flipped as 719 - y for the 720-high window: 0 gives 719,
    // 719 gives 0, 10 gives 709. x passes through even when negative.
    const Case cases[] = {
        {"left down", WM_LBUTTONDOWN, 0, make_lparam(3, 4), {}, "down 0"},
        {"left up", WM_LBUTTONUP, 0, 0, {}, "up 0"},
        {"left double click", WM_LBUTTONDBLCLK, 0, 0, {}, "down 0, down 5, up 5"},
        {"right double click", WM_RBUTTONDBLCLK, 0, 0, {}, "down 1, down 6, up 6"},
        {"middle double click", WM_MBUTTONDBLCLK, 0, 0, {}, "down 2, down 7, up 7"},
        {"x1 down", WM_XBUTTONDOWN, x1, 0, {}, "down 3"},
        {"x2 up", WM_XBUTTONUP, x2, 0, {}, "up 4"},
        {"x1 double click", WM_XBUTTONDBLCLK, x1, 0, {}, "down 3, down 8, up 8"},
        {"x2 double click", WM_XBUTTONDBLCLK, x2, 0, {}, "down 4, down 9, up 9"},
        {"x button of no kind", WM_XBUTTONDOWN, u64(7) << 16, 0, {}, ""},
        {"wheel notch forward", WM_MOUSEWHEEL, notch, 0, {}, "wheel 0 1 0"},
        {"wheel two notches back", WM_MOUSEWHEEL, back_two, 0, {}, "wheel 0 -2 0"},
        {"horizontal notch", WM_MOUSEHWHEEL, notch, 0, {}, "wheel 1 0 0"},
        {"cursor at the top row", WM_MOUSEMOVE, 0, make_lparam(5, 0), {}, "cursor 5 719"},
        {"cursor at the bottom row", WM_MOUSEMOVE, 0, make_lparam(0, 719), {}, "cursor 0 0"},
        {"cursor left of the window", WM_MOUSEMOVE, 0, make_lparam(-3, 10), {}, "cursor -3 709"},
        {"raw motion", WM_INPUT, 0, 0, RawMouse{true, 4, -6}, "motion 4 -6 0"},
        {"raw input of no mouse", WM_INPUT, 0, 0, RawMouse{false, 4, -6}, ""},
        {"key down", WM_KEYDOWN, 'A', 1, {}, "key_down 65 1 0 0 0"},
        {"key down repeated, extended", WM_KEYDOWN, 0x25, i64(3 | (0x4Bu << 16) | (1u << 24) | (1u << 30)), {}, "key_down 37 3 1 1 1"},
        {"key up", WM_KEYUP, 0x11, i64(1 | (1u << 24) | (3u << 30)), {}, "key_up 17 1 1"},
        {"paint needs nothing", WM_PAINT, 0, 0, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deliver(c.code, c.wparam, c.lparam, c.raw), c.expected);
    }
}

TEST_F(WindowTest, InactiveWindowIgnoresMouseButKeepsKeys)
{
    const struct {
        const char *name;
        void (*make_inactive)(HeadlessWindowSystem &, Window &);
    } ways[] = {
        {"no keyboard focus", [](HeadlessWindowSystem &s, Window &) { s.drop_focus(); }},
        {"mouse focus not wanted", [](HeadlessWindowSystem &, Window &w) { w.set_mouse_focus(false); }},
    };
    // Each way starts from an active window, resetting mouse focus and keyboard focus first.
    for (const auto &way : ways) {
        SCOPED_TRACE(way.name);
        window.set_mouse_focus(true);
        window.focus();
        way.make_inactive(system, window);
        EXPECT_EQ(deliver(WM_LBUTTONDBLCLK, 0, 0), "");
        EXPECT_FALSE(window.is_active());
        EXPECT_EQ(deliver(WM_MOUSEMOVE, 0, make_lparam(1, 1)), "");
        EXPECT_EQ(deliver(WM_MOUSEWHEEL, u64(WHEEL_DELTA) << 16, 0), "");
        EXPECT_EQ(deliver(WM_INPUT, 0, 0, RawMouse{true, 1, 1}), "");
        EXPECT_EQ(deliver(WM_KEYDOWN, 'W', 1), "key_down 87 1 0 0 0");
    }
    window.set_mouse_focus(true);
    window.focus();
    EXPECT_EQ(deliver(WM_LBUTTONDOWN, 0, 0), "down 0");
    EXPECT_TRUE(window.is_active());
}

TEST_F(WindowTest, HiddenCursorIsRecentredWhileInsideAndShownWhenInactive)
{
    // The client centre: 100 + 640 = 740 and 50 + 360 = 410.
    const i32 cx = 100 + 1280 / 2, cy = 50 + 720 / 2;
    // (300, 200) lies inside the client area, which runs from (100, 50) to (1380, 770).
    system.move_cursor(300, 200); // inside
    system.clear_journal();
    window.pump_messages();
    EXPECT_FALSE(system.cursor_visible()); // show-cursor is off by default
    i32 x = 0, y = 0;
    system.cursor_pos(x, y);
    EXPECT_EQ(x, cx);
    EXPECT_EQ(y, cy);

    system.move_cursor(310, 210);
    window.pump_messages();
    system.cursor_pos(x, y);
    EXPECT_EQ(x, cx); // put back every frame
    EXPECT_EQ(y, cy);

    // x 5000 lies past the right edge at 1380, so the cursor isn't re-centred.
    system.move_cursor(5000, 10); // outside: left alone
    window.pump_messages();
    system.cursor_pos(x, y);
    EXPECT_EQ(x, 5000);

    // Losing the focus makes the window inactive, and an inactive window shows the cursor.
    system.drop_focus();
    window.pump_messages();
    EXPECT_TRUE(system.cursor_visible());
}

TEST_F(WindowTest, ShownCursorIsClippedOnlyWhileActive)
{
    window.set_show_cursor(true);
    window.set_clip_cursor(true);
    window.pump_messages();
    EXPECT_TRUE(system.cursor_visible());
    ASSERT_TRUE(system.cursor_clipped());
    // left 100, top 50, right 100 + 1280, bottom 50 + 720.
    EXPECT_EQ(system.cursor_clip(), (Rect{100, 50, 1380, 770}));
    system.drop_focus();
    window.pump_messages();
    EXPECT_FALSE(system.cursor_clipped());
}

TEST_F(WindowTest, CloseRequestEndsHandling)
{
    EXPECT_FALSE(window.close_requested());
    // After WM_CLOSE, mouse and key messages reach no listener.
    deliver(WM_CLOSE, 0, 0);
    EXPECT_TRUE(window.close_requested());
    EXPECT_TRUE(system.is_window(window.handle())); // not destroyed by the message
    EXPECT_EQ(deliver(WM_LBUTTONDOWN, 0, 0), "");
    EXPECT_EQ(deliver(WM_KEYDOWN, 'A', 1), "");
}

TEST_F(WindowTest, SizeMoveReportsOneResizeAtTheEnd)
{
    recorder.events.clear();
    system.inject({window.handle(), WM_ENTERSIZEMOVE, 0, 0, {}});
    system.inject({window.handle(), WM_SIZE, 0, make_lparam(1000, 600), {}});
    system.inject({window.handle(), WM_SIZE, 0, make_lparam(1024, 640), {}});
    system.inject({window.handle(), WM_EXITSIZEMOVE, 0, 0, {}});
    system.inject({window.handle(), WM_MOVE, 0, make_lparam(-20, 30), {}});
    window.pump_messages();
    // The two WM_SIZE messages inside the size-move give one resize, with the last size, at
    // WM_EXITSIZEMOVE. WM_MOVE updates x and y without any listener call.
    EXPECT_EQ(joined(recorder.events), "resize 1024 640");
    EXPECT_EQ(window.width(), 1024);
    EXPECT_EQ(window.x(), -20);
    EXPECT_EQ(window.y(), 30);
    // A WM_SIZE outside a size-move is reported at once.
    EXPECT_EQ(deliver(WM_SIZE, 0, make_lparam(800, 500)), "resize 800 500");
    // A size-move that ends at the starting size reports nothing.
    recorder.events.clear();
    system.inject({window.handle(), WM_ENTERSIZEMOVE, 0, 0, {}});
    system.inject({window.handle(), WM_SIZE, 0, make_lparam(900, 500), {}});
    system.inject({window.handle(), WM_SIZE, 0, make_lparam(800, 500), {}});
    system.inject({window.handle(), WM_EXITSIZEMOVE, 0, 0, {}});
    window.pump_messages();
    EXPECT_EQ(joined(recorder.events), "");
}

TEST_F(WindowTest, CursorChangeTakesEffectAtThePump)
{
    EXPECT_EQ(system.window_cursor(window.handle()), HeadlessWindowSystem::arrow_cursor_handle);
    window.set_cursor(77);
    // set_cursor is only recorded; the system sees the change at the next pump. 0 stands for the
    // arrow.
    window.pump_messages();
    EXPECT_EQ(system.window_cursor(window.handle()), 77u);
    window.set_cursor(0);
    window.pump_messages();
    EXPECT_EQ(system.window_cursor(window.handle()), HeadlessWindowSystem::arrow_cursor_handle);
}

TEST_F(WindowTest, ListenersRemovedByObject)
{
    // Counts the seven add_*_listener calls from SetUp; the object given to set_event_listener is
    // not among them.
    EXPECT_EQ(window.listener_count(), 7u);
    int other = 0;
    // other is a plain int used only as an identity; its listener is removed before any button
    // message could reach Recorder::down.
    window.add_button_down_listener(&other, &Recorder::down);
    window.remove_listeners(&recorder);
    EXPECT_EQ(window.listener_count(), 1u);
    window.remove_listeners(&other);
    EXPECT_EQ(deliver(WM_LBUTTONDOWN, 0, 0), "");
}

TEST_F(WindowTest, ScriptOperations)
{
    window.set_title("Renamed");
    EXPECT_STREQ(system.window_title(window.handle()), "Renamed");
    window.minimize();
    EXPECT_TRUE(system.is_minimized(window.handle()));
    Rect area{0, 0, 1000, 800};
    // The 600x400 client is centred in the given area: (1000 - 600) / 2 = 200 and (800 - 400) / 2
    // = 200.
    window.set_client_size(600, 400, &area);
    EXPECT_EQ(window.x(), 200);
    EXPECT_EQ(window.y(), 200);
    // The resize from set_client_size is reported at the next pump, before the key_up.
    EXPECT_EQ(deliver(WM_KEYUP, 'B', 0), "resize 600 400, key_up 66 0 0");
}

TEST(WindowCreate, CentredWhenPositionIsMinusOne)
{
    HeadlessWindowSystem system(default_allocator());
    // The rectangle is left, top, right, bottom, so the work area is 1920 wide and 1040 high.
    system.set_desktop_work_area(Rect{0, 40, 1920, 1080});
    Window window(default_allocator(), system);
    ASSERT_TRUE(window.create("T", -1, -1, 1280, 720));
    // x = (1920 - 1280) / 2 = 320 and y = 40 + (1040 - 720) / 2 = 200.
    EXPECT_EQ(window.x(), (1920 - 1280) / 2);
    EXPECT_EQ(window.y(), 40 + (1040 - 720) / 2);
    // A Window that was already created refuses a second create.
    EXPECT_FALSE(window.create("again", 0, 0, 1, 1));
}

TEST(WindowChild, FollowsTheParentAndClosesWithIt)
{
    HeadlessWindowSystem system(default_allocator());
    WindowHandle parent = system.create_window(WindowDesc{"host", 0, 0, 800, 600, 0});
    Window window(default_allocator(), system);
    ASSERT_TRUE(window.create_child(parent));
    // The child takes the parent's 800x600 size.
    EXPECT_EQ(window.width(), 800);
    EXPECT_EQ(window.parent(), parent);

    // Mouse messages while inactive go to the parent.
    system.drop_focus();
    system.inject({window.handle(), WM_LBUTTONDOWN, 0, make_lparam(1, 2), {}});
    window.pump_messages();
    WindowMessage forwarded;
    ASSERT_TRUE(system.peek_message(parent, forwarded));
    EXPECT_EQ(forwarded.code, WM_LBUTTONDOWN);
    EXPECT_EQ(forwarded.lparam, make_lparam(1, 2));

    // The child follows the parent's new size at the next pump.
    system.set_window_pos(parent, 0, 0, 1024, 768);
    window.pump_messages();
    EXPECT_EQ(window.width(), 1024);
    EXPECT_EQ(window.height(), 768);
    EXPECT_FALSE(window.close_requested());

    system.destroy_window(parent);
    window.pump_messages();
    // Destroying the parent shows up as a close request on the child.
    EXPECT_TRUE(window.close_requested());

    Window orphan(default_allocator(), system);
    // create_child fails for a parent handle that no longer exists.
    EXPECT_FALSE(orphan.create_child(parent));
}

TEST(WindowCloseSignal, ASignalBecomesOneLoggedCloseRequestOnceATopLevelWindowExists)
{
    // A signal that arrives during start-up, before the window (or while only a child
    // window) exists, is kept for the first top-level window, never dropped.
    struct Case {
        const char *name;
        int signal_number;
        bool window_before_signal;
        const char *logged;
    };
    const Case cases[] = {
        {"SIGTERM with a window", SIGTERM, true, "SIGTERM received: closing the window"},
        {"SIGINT with a window", SIGINT, true, "SIGINT received: closing the window"},
        {"SIGTERM before any window", SIGTERM, false, "SIGTERM received: closing the window"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log("window");
        HeadlessWindowSystem system(default_allocator());
        Window window(default_allocator(), system);
        install_close_signal_handlers();
        if (c.window_before_signal) {
            ASSERT_TRUE(window.create("T", 0, 0, 64, 64));
        }
        raise(c.signal_number);
        if (!c.window_before_signal) {
            WindowMessage ignored;
            // With no window the pump finds nothing and nothing is logged; the signal stays
            // pending until a window is created and pumped.
            EXPECT_FALSE(system.peek_message(0, ignored)); // pumped with no window yet
            EXPECT_TRUE(log.lines().empty());
            ASSERT_TRUE(window.create("T", 0, 0, 64, 64));
        }
        window.pump_messages();
        EXPECT_TRUE(window.close_requested());
        // The pump took the signal, so nothing is left to take.
        EXPECT_EQ(take_close_signal(), 0); // consumed once
        // Exactly one line logged on the "window" channel for the one signal.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(c.logged), std::string::npos) << log.lines()[0];
        uninstall_close_signal_handlers();
    }
}

} // namespace

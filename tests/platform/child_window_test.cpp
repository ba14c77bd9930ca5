// Child windows of the SDL backend under X11, as the "-window HANDLE" start makes them: a
// window of another program, made by the test on an X connection of its own, hosts the
// engine's window, which fills it, follows its size and asks to close once it is gone. Runs
// where an X server answers and SDL may use its X11 driver (CTest runs it again under a
// virtual X server, tests/platform/under_xvfb.sh); skipped elsewhere.
#include "foundation/memory/memory_globals.h"
#include "platform/d3d11/dxgi_shim.h"
#include "platform/window/window.h"
#include "tests/platform/x11_host.h"

#include <SDL2/SDL_hints.h>
#include <SDL2/SDL_mouse.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tallow::test {
namespace {

using namespace platform;

struct Resizes final : IWindowEventListener {
    std::vector<std::pair<i32, i32>> sizes;
    void on_resize(Window &, i32 width, i32 height) override { sizes.push_back({width, height}); }
};

class SdlChildWindowTest : public testing::Test {
  protected:
    void SetUp() override
    {
        const char *driver = getenv("SDL_VIDEODRIVER");
        if (driver && *driver && strcmp(driver, "x11") != 0)
            GTEST_SKIP() << "SDL_VIDEODRIVER asks for the \"" << driver
                         << "\" driver (CTest runs these tests on a virtual X server as SdlChildWindowUnderXvfb)";
        host = std::make_unique<X11Host>();
        if (!host->is_open())
            GTEST_SKIP() << "no X display to open";
        had_driver = driver != nullptr;
        old_driver = driver ? driver : "";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        ws = create_window_system(default_allocator(), WindowBackend::sdl);
        ASSERT_NE(ws, nullptr);
    }
    void TearDown() override
    {
        if (ws)
            destroy_window_system(default_allocator(), ws);
        if (host && host->is_open()) {
            if (had_driver)
                setenv("SDL_VIDEODRIVER", old_driver.c_str(), 1);
            else
                unsetenv("SDL_VIDEODRIVER");
        }
    }

    SDL_Window *sdl_window(const Window &window) const
    {
        return static_cast<SDL_Window *>(ws->native_window(window.handle())->native_handle);
    }
    // Pumps until `done` holds: what the server sends SDL arrives between the pumps, and SDL
    // takes a focus change in only after a delay of its own, so this polls. False after a
    // minute, a limit that only catches a hang.
    template <typename Done> bool pump_until(Window &window, Done &&done)
    {
        SDL_Window *sdl = sdl_window(window);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            X11Host::sync_sdl(sdl);
            window.pump_messages();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::unique_ptr<X11Host> host;
    IWindowSystem *ws = nullptr;
    bool had_driver = false;
    std::string old_driver;
};

TEST_F(SdlChildWindowTest, FillsItsHostFollowsItsSizeAndAsksToCloseOnceItIsGone)
{
    // A host that is gone already takes no child.
    const u64 gone = host->create_window(50, 50);
    host->destroy(gone);
    {
        Window orphan(default_allocator(), *ws);
        EXPECT_FALSE(orphan.create_child(gone));
    }

    const u64 host_window = host->create_window(400, 300);
    ASSERT_NE(host_window, 0u);
    auto window = std::make_unique<Window>(default_allocator(), *ws);
    Resizes resizes;
    window->set_event_listener(&resizes);
    ASSERT_TRUE(window->create_child(host_window));
    EXPECT_EQ(window->parent(), host_window);

    // The window SDL draws into is the host's one child, and fills it.
    NativeWindowRecord *native = ws->native_window(window->handle());
    ASSERT_NE(native, nullptr);
    SDL_Window *sdl = static_cast<SDL_Window *>(native->native_handle);
    const u64 child = X11Host::x11_window_of(sdl);
    ASSERT_NE(child, 0u);
    EXPECT_EQ(host->children(host_window), std::vector<u64>{child});
    i32 width = 0, height = 0;
    ASSERT_TRUE(host->size(child, width, height));
    EXPECT_EQ(width, 400);
    EXPECT_EQ(height, 300);
    EXPECT_EQ(window->width(), 400);
    EXPECT_EQ(window->height(), 300);
    EXPECT_EQ(native->client_width, 400u);

    // The host's size, followed at each pump; the render side hears of it.
    struct Step {
        i32 width, height;
    };
    const Step steps[] = {{500, 200}, {120, 90}, {640, 480}};
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
        host->resize(host_window, s.width, s.height);
        window->pump_messages();
        EXPECT_EQ(window->width(), s.width);
        EXPECT_EQ(window->height(), s.height);
        ASSERT_TRUE(host->size(child, width, height));
        EXPECT_EQ(width, s.width);
        EXPECT_EQ(height, s.height);
        X11Host::sync_sdl(sdl); // the child's new size is in SDL's queue now
        window->pump_messages();
        ASSERT_FALSE(resizes.sizes.empty());
        EXPECT_EQ(resizes.sizes.back(), std::make_pair(s.width, s.height));
        EXPECT_EQ(ws->native_window(window->handle())->client_width, u32(s.width));
        EXPECT_FALSE(window->close_requested());
    }

    // The host goes, and the child with it: the next pump asks to close. What the engine
    // then still does with its window (pump, focus, destroy it) must not end the process,
    // as the X library's errors about the gone window would by default.
    host->destroy(host_window);
    window->pump_messages();
    EXPECT_TRUE(window->close_requested());
    window->focus();
    window->pump_messages();
    window.reset();
}

// The child the engine focuses as it is made, or that its host focuses right after, is
// active within a few pumps, with no further focus change: the server may hand it the focus
// before SDL listens to it, and says so only once.
TEST_F(SdlChildWindowTest, IsActiveOnceFocusedRightAfterCreation)
{
    struct Case {
        const char *name;
        bool host_focuses; // the host hands the focus to the child once it is made
    };
    const Case cases[] = {{"the engine's own focus", false}, {"the host's focus", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u64 host_window = host->create_window(200, 150);
        ASSERT_NE(host_window, 0u);
        // One child after another (each had its chance to miss the focus), each made while
        // the host holds it. Fewer than the X error filter watches at once (64 windows).
        for (u32 round = 0; round < 24; ++round) {
            SCOPED_TRACE(round);
            host->focus(host_window);
            Window window(default_allocator(), *ws);
            ASSERT_TRUE(window.create_child(host_window));
            if (c.host_focuses)
                host->focus(X11Host::x11_window_of(sdl_window(window)));
            ASSERT_TRUE(pump_until(window, [&] { return window.is_active(); }));
        }
        host->destroy(host_window);
    }
}

TEST_F(SdlChildWindowTest, WhileTheHostHasTheFocusTheMouseReachesTheHost)
{
    const u64 host_window = host->create_window(400, 300);
    ASSERT_NE(host_window, 0u);
    host->select_pointer(host_window);
    Window window(default_allocator(), *ws);
    std::vector<u32> engine_buttons;
    window.add_button_down_listener(&engine_buttons, [](void *list, u32 button) {
        static_cast<std::vector<u32> *>(list)->push_back(button);
    });
    ASSERT_TRUE(window.create_child(host_window));
    SDL_Window *sdl = static_cast<SDL_Window *>(ws->native_window(window.handle())->native_handle);
    const u64 child = X11Host::x11_window_of(sdl);
    ASSERT_NE(child, 0u);
    using Event = X11Host::PointerEvent;
    // What the X server hands whoever selected the child's pointer events (SDL), then a pump.
    auto click_engine = [&](const std::vector<Event> &events) {
        for (const Event &e : events)
            host->deliver_pointer_event(child, e);
        X11Host::sync_sdl(sdl);
        window.pump_messages();
    };
    auto pump_until_active = [&](bool active) { return pump_until(window, [&] { return window.is_active() == active; }); };

    // While the engine's window has the focus it keeps its clicks. (SDL drops a click that
    // comes within 10 ms of the focus, as the click that gave it; these come at once.)
    // The engine focused its window as it made it.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    ASSERT_TRUE(pump_until_active(true));
    (void)host->take_pointer_events(host_window);
    click_engine({{Event::Motion, 0, 20, 20}, {Event::Press, 1, 20, 20}, {Event::Release, 1, 20, 20}});
    EXPECT_EQ(engine_buttons, std::vector<u32>{0});
    EXPECT_TRUE(host->take_pointer_events(host_window).empty());

    // With the host holding the focus, what happens on the engine's area is the host's, at
    // the same coordinates (the child fills the host from its corner).
    host->focus(host_window);
    ASSERT_TRUE(pump_until_active(false));
    engine_buttons.clear();
    struct Case {
        const char *name;
        std::vector<Event> on_child;
        std::vector<Event> at_host;
    };
    const Case cases[] = {
        {"a left click", {{Event::Motion, 0, 30, 40}, {Event::Press, 1, 30, 40}, {Event::Release, 1, 30, 40}},
         {{Event::Motion, 0, 30, 40}, {Event::Press, 1, 30, 40}, {Event::Release, 1, 30, 40}}},
        {"a right click", {{Event::Motion, 0, 390, 290}, {Event::Press, 3, 390, 290}, {Event::Release, 3, 390, 290}},
         {{Event::Motion, 0, 390, 290}, {Event::Press, 3, 390, 290}, {Event::Release, 3, 390, 290}}},
        {"a middle click", {{Event::Motion, 0, 5, 6}, {Event::Press, 2, 5, 6}, {Event::Release, 2, 5, 6}},
         {{Event::Motion, 0, 5, 6}, {Event::Press, 2, 5, 6}, {Event::Release, 2, 5, 6}}},
        {"a move", {{Event::Motion, 0, 200, 150}}, {{Event::Motion, 0, 200, 150}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        click_engine(c.on_child);
        EXPECT_EQ(host->take_pointer_events(host_window), c.at_host);
    }
    // A wheel notch: the host hears a press and release of button 4 (where the pointer is).
    click_engine({{Event::Press, 4, 50, 50}, {Event::Release, 4, 50, 50}});
    std::vector<Event> wheel = host->take_pointer_events(host_window);
    ASSERT_EQ(wheel.size(), 2u);
    EXPECT_EQ(wheel[0].kind, Event::Press);
    EXPECT_EQ(wheel[0].button, 4u);
    EXPECT_EQ(wheel[1].kind, Event::Release);
    EXPECT_EQ(wheel[1].button, 4u);
    EXPECT_TRUE(engine_buttons.empty()); // none of it was the engine's
    SDL_ResetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH);
}

// Keys go to the window that holds the keyboard focus, wherever the pointer rests: typed
// into the focused host with the pointer on the engine's area, a key is the host's; typed
// while the engine's window is focused, the engine's. The X server hands a key to the window
// under the pointer when that window lies inside the focused one and selects keys, so this
// takes input the server routes as a hand's (events sent to a named window would skip the
// routing). It moves the pointer and types, so it runs only on the virtual X server that
// under_xvfb.sh starts, never on a desktop.
TEST_F(SdlChildWindowTest, KeysGoToTheFocusedWindowWhereverThePointerRests)
{
    if (!getenv("TALLOW_VIRTUAL_X_SERVER"))
        GTEST_SKIP() << "moves the pointer and types: runs on the virtual X server of under_xvfb.sh";
    ASSERT_TRUE(host->has_fake_input()) << "the X server takes no made-up input (XTEST)";
    const u64 host_window = host->create_window(400, 300);
    ASSERT_NE(host_window, 0u);
    host->select_keys(host_window);

    struct Heard {
        std::vector<std::pair<bool, u32>> keys; // down, virtual key
    } engine;
    Window window(default_allocator(), *ws);
    window.add_key_down_listener(&engine, [](void *heard, u32 vk, u32, u32, u32, u32) {
        static_cast<Heard *>(heard)->keys.push_back({true, vk});
    });
    window.add_key_up_listener(&engine, [](void *heard, u32 vk, u32, u32) {
        static_cast<Heard *>(heard)->keys.push_back({false, vk});
    });
    ASSERT_TRUE(window.create_child(host_window));
    ASSERT_TRUE(pump_until(window, [&] { return window.is_active(); })); // focused as it was made

    // The child fills the host; (450, 150) in the host lies beside it, on the bare screen.
    struct Case {
        const char *name;
        bool engine_focused;
        bool pointer_on_engine;
    };
    const Case cases[] = {
        {"the host focused, the pointer on the engine's area", false, true},
        {"the host focused, the pointer beside the host", false, false},
        {"the engine focused, the pointer on its area", true, true},
        {"the engine focused, the pointer beside the host", true, false},
        {"the host focused again, the pointer on the engine's area", false, true},
    };
    using Key = X11Host::KeyEvent;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.engine_focused)
            window.focus();
        else
            host->focus(host_window);
        ASSERT_TRUE(pump_until(window, [&] { return window.is_active() == c.engine_focused; }));
        host->fake_pointer_move(host_window, c.pointer_on_engine ? 200 : 450, 150);
        engine.keys.clear();
        (void)host->take_key_events(host_window);

        // The server has routed a key once one of the two heard it, to both at once: the
        // other has it by then, or never will.
        std::vector<Key> at_host;
        auto take_host_keys = [&] {
            for (const Key &k : host->take_key_events(host_window))
                at_host.push_back(k);
        };
        auto heard = [&](u32 count) {
            return pump_until(window, [&] {
                take_host_keys();
                return at_host.size() + engine.keys.size() >= count;
            });
        };
        ASSERT_TRUE(host->fake_key('k', true));
        ASSERT_TRUE(heard(1)) << "neither the host nor the engine heard the key";
        // The engine's key state follows the keys it hears, and only those.
        EXPECT_EQ(ws->is_key_down('K'), c.engine_focused);
        ASSERT_TRUE(host->fake_key('k', false));
        ASSERT_TRUE(heard(2)) << "the key's release went unheard";
        X11Host::sync_sdl(sdl_window(window));
        window.pump_messages();
        take_host_keys();
        if (c.engine_focused) {
            EXPECT_EQ(engine.keys, (std::vector<std::pair<bool, u32>>{{true, 'K'}, {false, 'K'}}));
            EXPECT_TRUE(at_host.empty());
        } else {
            EXPECT_EQ(at_host, (std::vector<Key>{{true, 'k'}, {false, 'k'}}));
            EXPECT_TRUE(engine.keys.empty());
        }
        EXPECT_FALSE(ws->is_key_down('K'));
    }
    host->destroy(host_window);
}

// A key goes to the window that held the focus when it was typed, even when the engine
// does not pump in between (a frame that loads a level or hitches): the focus moves back
// and forth between the host and the engine with the pointer on the engine's area, a key
// after each move, all before the engine's next pump. The host hears its keys during that
// frame; the engine's wait for the pump, in order, and none is lost. A key held down shows
// in the engine's key state only when it is the engine's. Typed through XTest as in
// KeysGoToTheFocusedWindowWhereverThePointerRests, on the virtual X server only.
TEST_F(SdlChildWindowTest, KeysTypedBeforeTheNextPumpGoToTheWindowFocusedAsTheyWereTyped)
{
    if (!getenv("TALLOW_VIRTUAL_X_SERVER"))
        GTEST_SKIP() << "moves the pointer and types: runs on the virtual X server of under_xvfb.sh";
    ASSERT_TRUE(host->has_fake_input()) << "the X server takes no made-up input (XTEST)";
    const u64 host_window = host->create_window(400, 300);
    ASSERT_NE(host_window, 0u);
    host->select_keys(host_window);

    std::vector<std::pair<bool, u32>> engine_keys; // down, virtual key
    Window window(default_allocator(), *ws);
    window.add_key_down_listener(&engine_keys, [](void *keys, u32 vk, u32, u32, u32, u32) {
        static_cast<std::vector<std::pair<bool, u32>> *>(keys)->push_back({true, vk});
    });
    window.add_key_up_listener(&engine_keys, [](void *keys, u32 vk, u32, u32) {
        static_cast<std::vector<std::pair<bool, u32>> *>(keys)->push_back({false, vk});
    });
    ASSERT_TRUE(window.create_child(host_window));
    const u64 child = X11Host::x11_window_of(sdl_window(window));
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(pump_until(window, [&] { return window.is_active(); })); // focused as it was made
    host->fake_pointer_move(host_window, 200, 150);

    using Key = X11Host::KeyEvent;
    std::vector<Key> at_host;
    // Waits, without pumping the engine, until the host has heard `count` keys in all. False
    // after a minute, a limit that only catches a hang.
    auto host_hears = [&](size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            for (const Key &k : host->take_key_events(host_window))
                at_host.push_back(k);
            if (at_host.size() >= count)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    // Long frames: the host or the engine's window takes the focus (the host program or the
    // user moves it; the engine runs no code), then a key is typed, over and over. A frame
    // starts with either window focused as the engine last saw it.
    struct Step {
        bool engine_focused;
        char key;
    };
    struct Frame {
        const char *name;
        bool engine_focused_before;
        std::vector<Step> steps;
    };
    const Frame frames[] = {
        {"a frame after the engine's window was focused", true, {{false, 'a'}, {true, 'b'}, {false, 'c'}, {true, 'd'}}},
        {"a frame after the host was focused", false, {{true, 'e'}, {false, 'f'}, {true, 'g'}, {true, 'h'}, {false, 'i'}}},
    };
    for (const Frame &f : frames) {
        SCOPED_TRACE(f.name);
        host->focus(f.engine_focused_before ? child : host_window);
        ASSERT_TRUE(pump_until(window, [&] { return window.is_active() == f.engine_focused_before; }));
        (void)host_hears(0);
        at_host.clear();
        engine_keys.clear();
        std::vector<Key> host_expected;
        std::vector<std::pair<bool, u32>> engine_expected;
        for (const Step &s : f.steps) {
            SCOPED_TRACE(testing::Message() << "'" << s.key << "' typed with the "
                                            << (s.engine_focused ? "engine" : "host") << " focused");
            host->focus(s.engine_focused ? child : host_window);
            ASSERT_TRUE(host->fake_key(s.key, true));
            ASSERT_TRUE(host->fake_key(s.key, false));
            const u32 vk = u32(s.key - 'a' + 'A');
            if (s.engine_focused) {
                engine_expected.push_back({true, vk});
                engine_expected.push_back({false, vk});
            } else {
                host_expected.push_back({true, u32(s.key)});
                host_expected.push_back({false, u32(s.key)});
                ASSERT_TRUE(host_hears(host_expected.size())) << "the host's key did not reach it during the frame";
            }
        }
        EXPECT_EQ(at_host, host_expected);
        EXPECT_TRUE(engine_keys.empty());
        // The frame ends: the engine's keys arrive, in order.
        ASSERT_TRUE(pump_until(window, [&] { return engine_keys.size() >= engine_expected.size(); }))
            << "the engine's keys were lost";
        EXPECT_EQ(engine_keys, engine_expected);
        (void)host_hears(0);
        EXPECT_EQ(at_host, host_expected);
    }

    // A key held across the pump: down in the engine's key state only when it is the engine's.
    struct Held {
        const char *name;
        bool engine_focused;
    };
    const Held held[] = {{"held with the host focused", false}, {"held with the engine focused", true}};
    for (const Held &h : held) {
        SCOPED_TRACE(h.name);
        engine_keys.clear();
        at_host.clear();
        host->focus(h.engine_focused ? child : host_window);
        ASSERT_TRUE(host->fake_key('z', true));
        if (h.engine_focused) {
            ASSERT_TRUE(pump_until(window, [&] { return !engine_keys.empty(); }));
            EXPECT_EQ(engine_keys, (std::vector<std::pair<bool, u32>>{{true, 'Z'}}));
            EXPECT_TRUE(ws->is_key_down('Z'));
        } else {
            ASSERT_TRUE(host_hears(1));
            ASSERT_TRUE(pump_until(window, [&] { return !window.is_active(); }));
            EXPECT_TRUE(engine_keys.empty());
            EXPECT_FALSE(ws->is_key_down('Z'));
        }
        ASSERT_TRUE(host->fake_key('z', false));
        if (h.engine_focused)
            ASSERT_TRUE(pump_until(window, [&] { return engine_keys.size() >= 2; }));
        else
            ASSERT_TRUE(host_hears(2));
        X11Host::sync_sdl(sdl_window(window));
        window.pump_messages();
        EXPECT_FALSE(ws->is_key_down('Z'));
        (void)host_hears(0);
        if (h.engine_focused) {
            EXPECT_EQ(engine_keys, (std::vector<std::pair<bool, u32>>{{true, 'Z'}, {false, 'Z'}}));
            EXPECT_TRUE(at_host.empty());
        } else {
            EXPECT_EQ(at_host, (std::vector<Key>{{true, 'z'}, {false, 'z'}}));
            EXPECT_TRUE(engine_keys.empty());
        }
    }
    host->destroy(host_window);
}

// With the host focused, the pointer's moves over the engine's area are the host's; leaving
// that area straight out of the host, the pointer gives the host no move at all (the X
// server tells a window the pointer left of no place outside it), least of all one to the
// engine's far corner, where the pointer never was. Moves the pointer: virtual X server only.
TEST_F(SdlChildWindowTest, ThePointerLeavingTheEngineStraightOutOfTheHostMovesNothingThere)
{
    if (!getenv("TALLOW_VIRTUAL_X_SERVER"))
        GTEST_SKIP() << "moves the pointer: runs on the virtual X server of under_xvfb.sh";
    ASSERT_TRUE(host->has_fake_input()) << "the X server takes no made-up input (XTEST)";
    const u64 host_window = host->create_window(640, 400);
    ASSERT_NE(host_window, 0u);
    host->select_pointer(host_window);
    Window window(default_allocator(), *ws);
    ASSERT_TRUE(window.create_child(host_window));
    ASSERT_TRUE(pump_until(window, [&] { return window.is_active(); }));
    host->focus(host_window);
    ASSERT_TRUE(pump_until(window, [&] { return !window.is_active(); }));

    using Event = X11Host::PointerEvent;
    std::vector<Event> at_host;
    auto take = [&] {
        for (const Event &e : host->take_pointer_events(host_window))
            at_host.push_back(e);
    };
    host->fake_pointer_move(host_window, 300, 200);
    ASSERT_TRUE(pump_until(window, [&] {
        take();
        return !at_host.empty();
    }));
    EXPECT_EQ(at_host, (std::vector<Event>{{Event::Motion, 0, 300, 200}}));

    // Out past the host's far corner: the engine's window hears the pointer leave it.
    at_host.clear();
    SDL_Window *sdl = sdl_window(window);
    host->fake_pointer_move(host_window, 900, 600);
    ASSERT_TRUE(pump_until(window, [&] { return SDL_GetMouseFocus() != sdl; }));
    X11Host::sync_sdl(sdl);
    window.pump_messages();
    take();
    for (const Event &e : at_host)
        ADD_FAILURE() << "the host was handed a pointer event at " << e.x << ", " << e.y;
    host->destroy(host_window);
}

} // namespace
} // namespace tallow::test

// Child windows of the SDL backend under X11, as the "-window HANDLE" start makes them: a
// window of another program, made by the test on an X connection of its own, hosts the
// engine's window, which fills it, follows its size and asks to close once it is gone. Runs
// where an X server answers and SDL may use its X11 driver (CTest runs it again under a
// virtual X server, tests/platform/under_xvfb.sh); skipped elsewhere.
#include "foundation/memory/memory_globals.h"
#include "platform/d3d11/dxgi_shim.h"
#include "platform/window/window.h"
#include "tests/platform/x11_host.h"

#include <gtest/gtest.h>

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
            GTEST_SKIP() << "SDL_VIDEODRIVER asks for the \"" << driver << "\" driver";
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

} // namespace
} // namespace tallow::test

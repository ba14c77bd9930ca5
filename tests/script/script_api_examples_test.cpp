// What docs/script_api.md shows runs as it says: the Window section's menu example frees the
// pointer so the "cursor" axis follows it and gives it back to mouse-look, and the refusal
// of engine values by the data stores is the error the page quotes.
#include "boot_script_fixture.h"

#include "application/input_step.h"
#include "platform/window/window.h"

#include <fstream>
#include <sstream>

namespace tallow::test {
namespace {

std::string reference_page()
{
    std::ifstream file(TALLOW_SCRIPT_API_REFERENCE, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// The first ```lua block of the section `heading` ("## Window"), or "".
std::string lua_example(const std::string &page, const std::string &heading)
{
    const size_t section = page.find("\n" + heading + "\n");
    if (section == std::string::npos)
        return "";
    const size_t next_section = page.find("\n## ", section + 1);
    const size_t open = page.find("\n```lua\n", section);
    if (open == std::string::npos || open > next_section)
        return "";
    const size_t body = open + 8;
    const size_t close = page.find("\n```", body);
    return close == std::string::npos ? "" : page.substr(body, close - body + 1);
}

class ScriptApiExamplesTest : public BootScriptTest {
  protected:
    ScriptApiExamplesTest()
    {
        services.create_input = create_input_service; // the mouse, fed by the window's messages
        write_data({{"package", "boot", package_resource({})}});
    }

    /// Runs `code` in the game's state; the error it raised, or "".
    std::string call(const std::string &code)
    {
        lua_State *L = static_cast<MyGame *>(app->game())->lua().state();
        std::string error;
        if (luaL_dostring(L, code.c_str()) != 0)
            error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "an error without text";
        lua_settop(L, 0);
        return error;
    }
};

TEST_F(ScriptApiExamplesTest, TheWindowsMenuExampleFreesThePointerAndGivesItBack)
{
    const std::string example = lua_example(reference_page(), "## Window");
    ASSERT_NE(example.find("function open_menu()"), std::string::npos) << "the Window section's example:\n" << example;
    ASSERT_EQ(run_boot(example), "");
    const platform::WindowHandle handle = app->window()->handle();
    platform::Rect rect;
    ASSERT_TRUE(window_system.window_rect(handle, rect));
    const i32 centre_x = (rect.left + rect.right) / 2, centre_y = (rect.top + rect.bottom) / 2;
    const i32 height = app->window()->height();
    i32 x = 0, y = 0;

    // In play (the start): the pointer is hidden and put back at the centre every frame.
    window_system.move_cursor(rect.left + 100, rect.top + 50);
    app->update();
    window_system.cursor_pos(x, y);
    EXPECT_EQ(x, centre_x);
    EXPECT_EQ(y, centre_y);
    EXPECT_FALSE(window_system.cursor_visible());

    // The menu: shown, clipped, left where the player moves it, and read by the "cursor" axis.
    ASSERT_EQ(call("open_menu()"), "");
    app->update();
    window_system.move_cursor(rect.left + 100, rect.top + 50);
    window_system.inject({handle, platform::WM_MOUSEMOVE, 0, platform::make_lparam(100, 50), {}});
    app->update();
    app->update();
    window_system.cursor_pos(x, y);
    EXPECT_EQ(x, rect.left + 100) << "not re-centred";
    EXPECT_EQ(y, rect.top + 50);
    EXPECT_TRUE(window_system.cursor_visible());
    EXPECT_TRUE(window_system.cursor_clipped());
    EXPECT_EQ(call("local x, y = menu_pointer()\n"
                   "assert(x == 100 and y == " + std::to_string(height - 51) + ", x .. ' ' .. y)"),
              "");

    // Back to the game: hidden, unclipped and held at the centre again.
    ASSERT_EQ(call("close_menu()"), "");
    window_system.move_cursor(rect.left + 100, rect.top + 50);
    app->update();
    window_system.cursor_pos(x, y);
    EXPECT_EQ(x, centre_x);
    EXPECT_EQ(y, centre_y);
    EXPECT_FALSE(window_system.cursor_visible());
    EXPECT_FALSE(window_system.cursor_clipped());

    // Without mouse focus no mouse input reaches the game, and the pointer is free.
    ASSERT_EQ(call("Window.set_mouse_focus(false)"), "");
    window_system.inject({handle, platform::WM_LBUTTONDOWN, 0, platform::make_lparam(10, 10), {}});
    app->update();
    EXPECT_EQ(call("assert(Mouse.button(Mouse.button_index('left')) == 0)"), "");
    EXPECT_TRUE(window_system.cursor_visible());
}

TEST_F(ScriptApiExamplesTest, TheDataStoresRefuseEngineValuesWithTheErrorThePageQuotes)
{
    const std::string page = reference_page();
    const std::string quoted = "(storable value expected, got userdata)";
    ASSERT_NE(page.find("`bad argument #N to 'Unit.set_data'\n" + quoted), std::string::npos)
        << "the \"Script data\" section names the refusal";
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "for _, value in ipairs({w, World.create_line_object(w)}) do\n"
                       "  local ok, e = pcall(World.set_data, w, 'a', value)\n"
                       "  assert(not ok and e:find(\"bad argument #3 to 'World.set_data' " + quoted +
                           "\", 1, true), tostring(e))\n"
                       "end\n"
                       "local ok, e = pcall(Application.set_data, 'a', coroutine.create(print))\n"
                       "assert(not ok and e:find('(storable value expected, got thread)', 1, true), tostring(e))\n"
                       "local t = {w}\n"
                       "World.set_data(w, 'kept', t)\n"
                       "assert(World.get_data(w, 'kept')[1] == w, 'a table holding it is kept')\n"
                       "print('refused')"),
              "");
    EXPECT_EQ(log.count("[Lua] refused"), 1);
}

} // namespace
} // namespace tallow::test

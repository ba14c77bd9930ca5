// The Application and Window tables in a whole Application: user settings kept across a
// start, argv past the Lua stack's minimum, the window operations, cursors from
// "mouse_cursor" resources, and the world list.
#include "boot_script_fixture.h"

#include "platform/window/window.h"
#include "world/world.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace tallow::test {
namespace {

class ApplicationApiTest : public BootScriptTest {
  protected:
    ApplicationApiTest()
    {
        write_settings("win32 = { user_settings = \"%APPDATA%/game/user_settings.ini\" }\n");
        write_data({
            {"package", "boot", package_resource({{"mouse_cursor", "cursors/hand"}})},
            {"mouse_cursor", "cursors/hand", mouse_cursor_resource(2, 2, 1, 0)},
        });
    }

    u32 journal_count(platform::HeadlessCall call) const
    {
        u32 n = 0;
        for (const platform::HeadlessCallRecord &r : window_system.journal())
            n += r.call == call;
        return n;
    }
};

TEST_F(ApplicationApiTest, UserSettingsSurviveASaveAndTheNextStart)
{
    EXPECT_EQ(run_boot("Application.set_win32_user_setting('player', 'spawn', Vector3(1, 2, 3))\n"
                       "Application.set_win32_user_setting('player', 'facing', Quaternion.identity())\n"
                       // A table with any string key is an object (its other keys are dropped).
                       "Application.set_win32_user_setting('mixed', {1, 2, name = 'x', on = true})\n"
                       // Integer keys make an array up to the largest key; holes stay nil.
                       "Application.set_win32_user_setting('sparse', {[1] = 'a', [3] = 'c'})\n"
                       "Application.set_win32_user_setting('list', 2, 'b', 0.5)\n"
                       "Application.save_win32_user_settings()\n"
                       "print('saved')"),
              "");
    EXPECT_EQ(log.count("[Lua] saved"), 1);
    log.clear();
    EXPECT_EQ(run_boot("local s = Application.win32_user_setting('player', 'spawn')\n"
                       "assert(s.x == 1 and s.y == 2 and s.z == 3)\n"
                       "assert(Application.win32_user_setting('player', 'facing', 'w') == 1)\n"
                       "local m = Application.win32_user_setting('mixed')\n"
                       "assert(m.name == 'x' and m.on == true and m[1] == nil)\n"
                       "local sparse = Application.win32_user_setting('sparse')\n"
                       "assert(sparse[1] == 'a' and sparse[2] == nil and sparse[3] == 'c')\n"
                       "assert(Application.win32_user_setting('list', 2, 'b') == 0.5)\n"
                       "assert(Application.win32_user_setting('list', 1) == nil)\n"
                       "print('read back')"),
              "");
    EXPECT_EQ(log.count("[Lua] read back"), 1);
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ApplicationApiTest, ADamagedUserSettingsFileIsNamedAndKeptBesideTheNextSave)
{
    // Such a file used to be dropped without a word, and the next save replaced it.
    struct Case {
        const char *name;
        std::string text;
        u32 line;
        bool vsync_read; // the line before the damage is read
        bool older_damaged_file; // a ".damaged" file of an earlier start is there already
    };
    const Case cases[] = {
        {"an array left open", "vsync = true\ngems_volume = [[[ 0.6\n", 2, true, false},
        {"an empty file", "", 1, false, false},
        {"a line of words", "vsync = true\nthese are not settings\n", 2, true, false},
        {"binary bytes", std::string("\x7f\x01\xff\xfe\x00\x10 \x02", 8), 1, false, true},
    };
    const std::string folder = std::string(config_home.path()) + "/game";
    const std::string path = folder + "/user_settings.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::ofstream(path, std::ios::binary) << c.text;
        if (c.older_damaged_file)
            std::ofstream(path + ".damaged", std::ios::binary) << "older";
        log.clear();
        EXPECT_EQ(run_boot(std::string("assert(Application.win32_user_setting('vsync') == ") +
                           (c.vsync_read ? "true" : "nil") +
                           ")\n"
                           "Application.set_win32_user_setting('volume', 0.5)\n"
                           "Application.save_win32_user_settings()\n"
                           "Application.save_win32_user_settings()\n"),
                  "");
        const std::string said = "the user settings file \"" + path + "\" cannot be read whole: line " +
                                 std::to_string(c.line) + ": expected ";
        EXPECT_EQ(log.count(said), 1) << said;
        const std::string kept = path + (c.older_damaged_file ? ".damaged.2" : ".damaged");
        EXPECT_EQ(file_bytes(kept), c.text) << "the damaged file, byte for byte";
        EXPECT_EQ(log.count("the damaged user settings file is kept as \"" + kept + "\""), 1);
        if (c.older_damaged_file) {
            EXPECT_EQ(file_bytes(path + ".damaged"), "older");
        }
        EXPECT_FALSE(std::filesystem::exists(kept + ".2")) << "the second save replaces the new file";
        EXPECT_NE(file_bytes(path).find("volume = 0.5"), std::string::npos) << file_bytes(path);

        // The file the engine wrote reads whole at the next start.
        log.clear();
        EXPECT_EQ(run_boot("assert(Application.win32_user_setting('volume') == 0.5)"), "");
        EXPECT_EQ(log.count("cannot be read whole"), 0);
    }
}

TEST_F(ApplicationApiTest, SavingUserSettingsWithoutAFileRaises)
{
    // Without "user_settings" in settings.ini there is no file: a setting lasts the run, and a
    // save used to do nothing without a word, losing the setting at the next start.
    write_settings("");
    EXPECT_EQ(run_boot("Application.set_win32_user_setting('volume', 0.5)\n"
                       "assert(Application.win32_user_setting('volume') == 0.5)\n"
                       "local ok, err = pcall(Application.save_win32_user_settings)\n"
                       "assert(not ok and err:find('no user settings file is configured: settings.ini needs "
                       "win32 = { user_settings = ', 1, true), tostring(err))\n"
                       "print('raised')"),
              "");
    EXPECT_EQ(log.count("[Lua] raised"), 1);
    EXPECT_TRUE(std::filesystem::is_empty(config_home.path()));
}

TEST_F(ApplicationApiTest, ANumberNoSettingsFileCanHoldIsRefusedWhenSet)
{
    // An infinite or undefined number was taken, written as "inf" or "nan", and the next
    // start found the player's whole file damaged. It is refused where the script sets it;
    // the settings already set are saved and read back whole.
    EXPECT_EQ(run_boot("Application.set_win32_user_setting('volume', 0.5)\n"
                       "for _, bad in ipairs({ math.huge, -math.huge, 0/0 }) do\n"
                       "  local ok, err = pcall(Application.set_win32_user_setting, 'far', bad)\n"
                       "  assert(not ok and err:find('Application.set_win32_user_setting', 1, true) and\n"
                       "         err:find('not finite', 1, true), tostring(err))\n"
                       "  ok, err = pcall(Application.set_win32_user_setting, 'list', { 1, { x = bad } })\n"
                       "  assert(not ok and err:find('not finite', 1, true), tostring(err))\n"
                       "end\n"
                       // Finite as a Lua number, not as the setting's 32-bit float.
                       "local ok, err = pcall(Application.set_win32_user_setting, 'far', 1e300)\n"
                       "assert(not ok and err:find('not finite', 1, true), tostring(err))\n"
                       "ok, err = pcall(Application.set_win32_user_setting, 'at', Vector3(0, 1e300, 0))\n"
                       "assert(not ok and err:find('not finite', 1, true), tostring(err))\n"
                       "ok, err = pcall(Application.set_win32_user_setting, 'keys', { [math.huge] = 1 })\n"
                       "assert(not ok and err:find('array index inf', 1, true), tostring(err))\n"
                       "assert(Application.win32_user_setting('far') == nil and Application.win32_user_setting('list') == nil and\n"
                       "       Application.win32_user_setting('at') == nil and Application.win32_user_setting('keys') == nil)\n"
                       "Application.save_win32_user_settings()\n"
                       "print('saved')"),
              "");
    EXPECT_EQ(log.count("[Lua] saved"), 1);
    log.clear();
    EXPECT_EQ(run_boot("assert(Application.win32_user_setting('volume') == 0.5)\nprint('read back')"), "");
    EXPECT_EQ(log.count("[Lua] read back"), 1);
    EXPECT_EQ(log.count("cannot be read whole"), 0);
}

TEST_F(ApplicationApiTest, WindowOperationsReachTheWindowLayer)
{
    EXPECT_EQ(run_boot("Window.set_title('Yard \xc3\xa9')\n"
                       "assert(Window.show_cursor() == false and Window.clip_cursor() == false)\n"
                       "Window.set_show_cursor(true)\nWindow.set_show_cursor(true)\n"
                       "Window.set_clip_cursor(true)\n"
                       "assert(Window.show_cursor() and Window.clip_cursor())\n"
                       "Window.set_mouse_focus(false)\nassert(Window.mouse_focus() == false)\n"
                       "Window.set_mouse_focus(true)\n"
                       "Window.set_cursor('cursors/hand')\n"
                       "assert(not pcall(Application.resolution)) -- no render interface here\n"
                       "Window.set_focus()\n"
                       "print('window done')"),
              "");
    EXPECT_EQ(log.count("[Lua] window done"), 1);
    platform::WindowHandle handle = app->window()->handle();
    EXPECT_STREQ(window_system.window_title(handle), "Yard \xc3\xa9");
    EXPECT_EQ(journal_count(platform::HeadlessCall::set_cursor_pos), 1u) << "the second call changes nothing";
    EXPECT_EQ(window_system.cursor_count(), 1u) << "the cursor image became a cursor";
    app->update(); // the window handles its set-cursor message
    EXPECT_NE(window_system.window_cursor(handle), platform::HeadlessWindowSystem::arrow_cursor_handle);
    EXPECT_NE(window_system.window_cursor(handle), 0u);

    log.clear();
    EXPECT_EQ(run_boot("Window.minimize()"), "");
    EXPECT_TRUE(window_system.is_minimized(app->window()->handle()));

    log.clear();
    std::string failure = run_boot("Window.set_cursor('cursors/missing')");
    EXPECT_NE(failure.find("bad argument #1 to 'Window.set_cursor' (no \"mouse_cursor\" resource 'cursors/missing' "
                           "is loaded)"),
              std::string::npos)
        << failure;
    app.reset();
    EXPECT_EQ(window_system.cursor_count(), 0u) << "released with its resource";
}

TEST_F(ApplicationApiTest, WorldsAreListedAndReleasedInAnyOrder)
{
    EXPECT_EQ(run_boot("local a, b, c = Application.new_world(), Application.new_world(), Application.new_world()\n"
                       "assert(tostring(a) == '[World]')\n"
                       "local all = Application.worlds()\n"
                       "assert(#all == 3 and World.num_units(all[2]) == 0)\n"
                       "World.set_data(b, 'k', 7)\n"
                       "assert(World.get_data(Application.worlds()[2], 'k') == 7, 'the same world')\n"
                       "local lines = World.create_line_object(b)\n"
                       "assert(tostring(lines) == '[LineObject]')\n"
                       "Application.release_world(b)\n"
                       // Gone, as a destroyed actor, mover or GUI says (these used to print as live).
                       "assert(tostring(b) == '[World (released)]', tostring(b))\n"
                       "assert(tostring(lines) == '[LineObject (destroyed)]', tostring(lines))\n"
                       "all = Application.worlds()\n"
                       "assert(#all == 2 and World.num_units(all[2]) == 0)\n"
                       "W = c\n"
                       "print('worlds done')",
                       // Without a dt the world steps by the Application's frame time.
                       "World.update(W)\n"
                       "assert(math.abs(World.delta_time(W) - dt) < 1e-6 and dt > 0, World.delta_time(W) .. ' ' .. dt)\n"
                       "updates = (updates or 0) + 1\n"
                       "if updates == 3 then print('updates done') end",
                       3),
              "");
    EXPECT_EQ(log.count("[Lua] updates done"), 1);
    EXPECT_EQ(log.count("[Lua] worlds done"), 1);
    EXPECT_EQ(app->worlds().size(), 2u) << "left for the game's end to release";
    app.reset(); // no leak, no reference into a closed state (AddressSanitizer runs)
}

// argv pushes one string per argument: 25 of them are more than the Lua stack's minimum.
TEST_F(ApplicationApiTest, ArgvGivesEveryArgumentPastTheStackMinimum)
{
    if (getenv("TALLOW_ARGV_CHILD")) {
        EXPECT_EQ(run_boot("local args = {Application.argv()}\n"
                           "assert(select('#', Application.argv()) == 26, #args)\n"
                           "for i = 1, 25 do assert(args[i + 1] == 'arg' .. i, args[i + 1]) end\n"
                           "print('argv done')"),
                  "");
        EXPECT_EQ(log.count("[Lua] argv done"), 1);
        return;
    }
    // This same test again in a child process with 25 more arguments.
    std::vector<std::string> strings = {"/proc/self/exe",
                                        "--gtest_filter=ApplicationApiTest.ArgvGivesEveryArgumentPastTheStackMinimum"};
    for (int i = 1; i <= 25; ++i)
        strings.push_back("arg" + std::to_string(i));
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    setenv("TALLOW_ARGV_CHILD", "1", 1);
    pid_t pid;
    int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    unsetenv("TALLOW_ARGV_CHILD");
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed";
}

} // namespace
} // namespace tallow::test

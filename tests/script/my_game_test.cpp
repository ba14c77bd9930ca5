/*
 * Tests the game's Lua boot-script host through whole Application runs. Each test sets script
 * sources or writes package resources, builds the application with make(), drives init/update or
 * run, then resets app so shutdown happens before the captured log is read. MyGameTest seeds an
 * empty boot package. Its script_lines helper turns the log back into the script's own print
 * lines, which tests compare in order. The tests cover callback order, error counting and pausing,
 * start-up failures, job threads and reload, package hot reload, console pause commands and the
 * Application Lua table.
 */
#include "boot_script_fixture.h"

#include "foundation/config/config_value.h"
#include "foundation/threads/thread_pool.h"
#include "script/runtime/script_jobs.h"
#include "foundation/strings/command_line.h"

namespace tallow::test {
namespace {

// The constructor runs before every test body, so each test starts with a boot package in place;
// tests that need a unit rewrite it with write_boot_package_with_a_failing_unit.
class MyGameTest : public GameTest {
  protected:
    // The boot package the settings name, empty, in the data's loose-file database.
    MyGameTest() { EXPECT_TRUE(write_resources({{"package", "boot", package_resource({})}})); }

    /// The boot package with "units/boom", whose flow raises "flow fails" as it spawns.
    bool write_boot_package_with_a_failing_unit()
    {
        // The flow's event node fires on unit_spawned and chains to a script_string node that
        // raises, so the error comes from inside the spawn call, not from a boot callback; the
        // bool is write_resources' result, for callers to EXPECT on.
        return write_resources(
            {{"package", "boot", package_resource({{"unit", "units/boom"}})},
             {"unit", "units/boom",
              compiled_unit("nodes = [ { name = \"root\" } ]\n"
                            "flow = { nodes = [ { name = \"spawned\" type = \"event\" on = [\"unit_spawned\"] next = [\"fail\"] }\n"
                            "  { name = \"fail\" type = \"script_string\" code = \"error('flow fails')\" } ] }\n")}});
    }

    /// The script's print lines, in order.
    std::vector<std::string> script_lines()
    {
        std::vector<std::string> result;
        // rfind with position 0 is a starts-with test, and substr(6) drops the six characters of
        // "[Lua] "; lines without the prefix, such as the engine's own messages, are skipped.
        for (const std::string &line : log.lines())
            if (line.rfind("[Lua] ", 0) == 0)
                result.push_back(line.substr(6));
        return result;
    }
};

// Three updates then quit: each update is followed by its render, and shutdown sees the final
// count.
TEST_F(MyGameTest, BootScriptDrivesInitUpdateRenderAndShutdownInOrder)
{
    source.set("boot", "frames = 0\n"
                       "function init() print('init') end\n"
                       "function update(dt) frames = frames + 1; print('update ' .. frames .. ' ' .. type(dt))\n"
                       "  if frames == 3 then Application.quit() end end\n"
                       "function render() print('render ' .. frames) end\n"
                       "function shutdown() print('shutdown ' .. frames) end\n");
    // run returns Quit once the script has called Application.quit().
    EXPECT_EQ(make().run(), RunResult::Quit);
    app.reset(); // shutdown: the game goes first
    // "render 3" follows "update 3", so a quit requested during update does not skip that frame's
    // render; "shutdown 3" only appears after app.reset() above.
    const std::vector<std::string> expected = {
        "init",     "update 1 number", "render 1", "update 2 number", "render 2",
        "update 3 number", "render 3", "shutdown 3",
    };
    EXPECT_EQ(script_lines(), expected);
}

/// The console command {arg = [word]} to `game`; whether it was handled.
bool console(IGame &game, const char *word)
{
    // Builds the object {arg = [word]} and hands it to the game; the result is console_command's
    // handled flag.
    ConfigValue command(default_allocator());
    command.set_object();
    command.member("arg").push_back().set_string(word);
    return game.console_command(command);
}

// Worked counts for the expected list: bad update is logged at frame 1 and repeats in frames 2 to
// 29 (28 more). Frame 30 logs "other", which resets the count. Frame 31 logs bad update afresh.
// Frames 32 to 50 add 19 more, since frame 50 quits and still raises. The missing render is logged
// at frame 1 and repeats 49 more times over 50 frames.
TEST_F(MyGameTest, AnErrorRepeatedEveryFrameIsLoggedOnceThenCounted)
{
    // A failing update and a missing render used to log a line each, every frame. The
    // console unpauses the game after each frame, so that update runs (and fails) again.
    source.set("boot", "frames = 0\n"
                       "function update(dt) frames = frames + 1\n"
                       "  if frames == 30 then error('other') end\n"
                       "  if frames == 50 then Application.quit() end\n"
                       "  error('bad update') end\n");
    Application &a = make();
    ASSERT_TRUE(a.init());
    auto *game = static_cast<MyGame *>(a.game());
    ASSERT_NE(game, nullptr);
    EXPECT_FALSE(game->is_paused()) << "a missing init is reported, and does not pause";
    bool running = true;
    // Every failing update pauses the game, so each frame must be followed by "unpause" or the
    // next update would not run and fail again.
    for (u32 frame = 0; frame < 50; ++frame) {
        running = a.update();
        EXPECT_TRUE(game->is_paused());
        EXPECT_TRUE(console(*game, "unpause"));
    }
    // The quit requested in frame 50 makes that last update report false.
    EXPECT_FALSE(running);
    EXPECT_EQ(a.frame_count(), 50u);
    // The missing init and shutdown globals are reported, not fatal.
    EXPECT_EQ(log.count("[Lua] init: "), 1);
    app.reset();
    EXPECT_EQ(log.count("[Lua] shutdown: "), 1);
    const std::vector<std::string> expected = {
        "init: attempt to call a nil value",
        "update: boot.lua:5: bad update",
        "render: attempt to call a nil value",
        "update: the previous error repeated 28 more times",
        "update: boot.lua:3: other",
        "update: boot.lua:5: bad update",
        "update: the previous error repeated 19 more times",
        "render: the previous error repeated 49 more times",
        "shutdown: attempt to call a nil value",
    };
    std::vector<std::string> errors;
    // Keeps only error lines: those with ": " that are neither indented traceback frames (two
    // leading spaces) nor the pause notice.
    for (const std::string &line : script_lines())
        if (line.find(": ") != std::string::npos && line.rfind("  ", 0) != 0 && line.rfind("the game is paused", 0) != 0)
            errors.push_back(line); // not a traceback frame, nor the pause notice
    EXPECT_EQ(errors, expected);
}

// An error pauses the game: the script's update is held back while the frames and render go
// on, until the console's "unpause" (it used to call update every frame regardless). A
// missing render is reported but pauses nothing.
TEST_F(MyGameTest, AnErrorPausesTheScriptsUpdateUntilTheConsoleUnpausesIt)
{
    // A unit whose spawn runs a flow script that fails: an error outside update.
    EXPECT_TRUE(write_boot_package_with_a_failing_unit());
    // One scenario: Lua run at frame 3, whether render exists, whether a pause is expected, and
    // the shutdown line listing what ran.
    struct Case {
        const char *name;
        const char *at_frame_3; // Lua code run by update at frame 3
        bool has_render;
        bool pauses;
        const char *ran; // the update counts that update and render saw
    };
    // Worked trace for the pausing cases: frame 3 errors and pauses, so frames 4 and 5 skip update
    // but render still runs with frames = 3 ("3 3 3"). "unpause" before frame 6 lets updates 4, 5
    // and 6 run in frames 6 to 8. With no render nothing pauses, so all 8 updates run.
    const Case cases[] = {
        {"an error in update", "error('update fails')", true, true, "updates 1 2 3 4 5 6 renders 1 2 3 3 3 4 5 6"},
        {"an error in a flow script", "World.spawn_unit(world, 'units/boom')", true, true,
         "updates 1 2 3 4 5 6 renders 1 2 3 3 3 4 5 6"},
        {"no render", "", false, false, "updates 1 2 3 4 5 6 7 8 renders"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // World.update runs every frame so a unit spawned at frame 3 has its flow run through the
        // world.
        source.set("boot", std::string("frames, updates, renders = 0, '', ''\n"
                                       "function init() world = Application.new_world() end\n"
                                       "function update(dt) frames = frames + 1; updates = updates .. ' ' .. frames\n"
                                       "  World.update(world, dt)\n"
                                       "  if frames == 3 then ") +
                               c.at_frame_3 + " end end\n" +
                               (c.has_render ? "function render() renders = renders .. ' ' .. frames end\n" : "") +
                               "function shutdown() print('updates' .. updates .. ' renders' .. renders) end\n");
        Application &a = make();
        ASSERT_TRUE(a.init());
        auto *game = static_cast<MyGame *>(a.game());
        ASSERT_NE(game, nullptr);
        // The unpause is sent before frame 6's update so that frame already runs the script's
        // update.
        for (u32 frame = 1; frame <= 8; ++frame) {
            if (frame == 6) {
                EXPECT_TRUE(console(*game, "unpause"));
            }
            EXPECT_TRUE(a.update());
        }
        app.reset();
        // The whole shutdown line must match once; on failure the last log line is printed to show
        // what ran instead.
        EXPECT_EQ(log.count(std::string("[Lua] ") + c.ran), 1) << log.lines().back();
        // Only errors pause: the missing-render case must not print the pause notice at all.
        EXPECT_EQ(log.count("the game is paused after a script error"), c.pauses ? 1 : 0);
    }
}

// job_thread_require loads the jobs script into the job states. 400 jobs are queued and the speed
// global is set before run_jobs, so each job prints version 1 and speed 2. The busy loop keeps the
// jobs long enough for the pool to spread them over more than one thread.
TEST_F(MyGameTest, ScriptJobsAndReloadReachTheMainAndEveryJobState)
{
    source.set("jobs", "version = 1\n"
                       "function work(unit)\n"
                       "  local x = 0 for i = 1, 100000 do x = x + i end\n"
                       "  print('job ' .. version .. ' ' .. speed)\n"
                       "end\n");
    source.set("boot", "function init() assert(Game.job_thread_require('jobs')) end\n"
                       "function render() end\n"
                       "function update(dt)\n"
                       "  print('main 1')\n"
                       "  for i = 1, 400 do Game.add_job('work', unit) end\n"
                       "  Game.set_job_global('speed', 2)\n"
                       "  failed = Game.run_jobs()\n"
                       "end\n");
    Application &a = make();
    ASSERT_TRUE(a.init());
    auto *game = static_cast<MyGame *>(a.game());
    ASSERT_NE(game, nullptr);
    lua_State *L = game->lua().state();
    // A unit reference is stored as the global unit so Game.add_job has a value to pass to work.
    LuaStack(L).push_unit_reference(0x00010002);
    lua_setglobal(L, "unit");
    a.update();
    EXPECT_EQ(log.count("[Lua] main 1"), 1);
    EXPECT_EQ(log.count("[Lua] job 1 2"), 400);
    // Distinct threads that printed job lines: more than one shows the jobs ran in parallel, and
    // at most the pool's member count.
    std::set<std::thread::id> threads = log.threads_of("[Lua] job 1");
    EXPECT_GT(threads.size(), 1u);
    EXPECT_LE(threads.size(), a.thread_pool()->member_count());

    // Version 2 and speed 3 let the checks below tell old job states and globals from reloaded
    // ones.
    source.set("jobs", "version = 2\n"
                       "function work(unit) print('job ' .. version .. ' ' .. speed) end\n");
    source.set("boot", "function render() end\n"
                       "function update(dt)\n"
                       "  print('main 2')\n"
                       "  for i = 1, 40 do Game.add_job('work', unit) end\n"
                       "  Game.set_job_global('speed', 3)\n"
                       "  Game.run_jobs()\n"
                       "end\n");
    EXPECT_FALSE(game->is_paused());
    // Both reloads are needed: reload_all swaps the main state's boot functions, and reload_jobs
    // reaches the job states; the zero count for "job 1" shows no job state kept version 1.
    game->lua().reload_all();
    game->reload_jobs();
    log.clear();
    a.update();
    EXPECT_EQ(log.count("[Lua] main 2"), 1);
    EXPECT_EQ(log.count("[Lua] job 2 3"), 40);
    EXPECT_EQ(log.count("[Lua] job 1"), 0);
    EXPECT_FALSE(game->is_paused());
}

TEST_F(MyGameTest, HotReloadThroughThePackagesRerunsTheScripts)
{
    // The scripts come from the boot package's "lua" resources in the loose-file database.
    game_scripts = nullptr;
    // Writes the boot lua resource, whose update prints the given version, and a boot package that
    // lists it.
    auto write = [&](const char *version) {
        std::string boot = std::string("function update() print('update ") + version + "') end\n"
                           "function init() end function render() end function shutdown() end\n";
        return write_resources({{"lua", "boot", lua_resource(boot)},
                                {"package", "boot", package_resource({{"lua", "boot"}})}});
    };
    ASSERT_TRUE(write("1"));
    Application &a = make();
    ASSERT_TRUE(a.init());
    a.update();
    EXPECT_EQ(log.count("[Lua] update 1"), 1);

    // Rewriting the resource alone leaves the running script untouched until reload is called.
    ASSERT_TRUE(write("2"));
    a.update();
    EXPECT_EQ(log.count("[Lua] update 2"), 0) << "nothing changes before the reload";
    ASSERT_NE(a.game(), nullptr);
    // Reload by resource type and name id; boot is in the boot package, so the new update runs
    // next frame.
    a.game()->reload(lua_script_type.value(), NameId64("boot").value());
    a.update();
    EXPECT_EQ(log.count("[Lua] update 2"), 1);
    // A resource no package holds reloads nothing.
    a.game()->reload(lua_script_type.value(), NameId64("elsewhere").value());
    a.update();
    // Still printing version 2, now a second time, so the unknown name neither reloaded nor broke
    // the script.
    EXPECT_EQ(log.count("[Lua] update 2"), 2);
    EXPECT_FALSE(static_cast<MyGame *>(a.game())->is_paused());
}

TEST_F(MyGameTest, ABootScriptThatDoesNotLoadFailsTheStartup)
{
    // Without a boot source start-up fails before any frame, and no later callback is reported.
    Application &a = make(); // the source has no "boot"
    EXPECT_EQ(a.run(), RunResult::StartupFailed);
    EXPECT_EQ(a.frame_count(), 0u);
    app.reset();
    EXPECT_EQ(log.count("[Lua] boot script: script not found: boot"), 1);
    EXPECT_EQ(log.count("[Lua] update:"), 0);
    EXPECT_EQ(log.count("[Lua] render:"), 0);
    EXPECT_EQ(log.count("[Lua] shutdown:"), 0);
}

// An init that raises stops start-up: the error, its traceback and the cannot-start line are
// logged, and update, render and shutdown never run.
TEST_F(MyGameTest, AnInitThatRaisesFailsTheStartup)
{
    // It used to be logged once, and the game then ran on with an error every frame.
    source.set("boot", "function init() local t = nil; return t.x end\n"
                       "function update(dt) print('update') end\n"
                       "function render() print('render') end\n"
                       "function shutdown() print('shutdown') end\n");
    Application &a = make();
    EXPECT_EQ(a.run(), RunResult::StartupFailed);
    EXPECT_EQ(a.frame_count(), 0u);
    app.reset();
    EXPECT_EQ(log.count("[Lua] init: boot.lua:1: attempt to index local 't'"), 1);
    EXPECT_EQ(log.count("the boot script's init failed; the game cannot start"), 1);
    // With the traceback of where it was raised.
    EXPECT_EQ(log.count("[Lua] stack traceback:"), 1);
    EXPECT_EQ(log.count("[Lua]   boot.lua:1: in function"), 1);
    EXPECT_EQ(log.count("[Lua] update"), 0);
    EXPECT_EQ(log.count("[Lua] render"), 0);
    EXPECT_EQ(log.count("[Lua] shutdown"), 0);

    // A boot script with no init at all is reported and starts.
    log.clear();
    // A missing init is only reported; this update quits at once so run ends with Quit.
    source.set("boot", "function update(dt) Application.quit() end\n");
    EXPECT_EQ(make().run(), RunResult::Quit);
    EXPECT_EQ(log.count("[Lua] init: attempt to call a nil value"), 1);
}

TEST_F(MyGameTest, AStartupErrorComesFirstAndNeverSaysTheGameIsPaused)
{
    // A failed start-up used to log "the game is paused ... until unpause" (before the
    // error itself, for a boot script that raised) and then end the program.
    EXPECT_TRUE(write_boot_package_with_a_failing_unit());
    // One start-up scenario: the boot code, the text of the error line expected, and whether the
    // game starts.
    struct Case {
        const char *name;
        const char *boot;
        const char *error;  // the error's line
        bool starts;        // else the start-up fails
    };
    // In the last case the flow fails inside init but init returns, so the game starts paused;
    // update is held back, so render must call quit.
    const Case cases[] = {
        {"the boot script raises", "error('boot fails')", "boot.lua:1: boot fails", false},
        {"init raises", "function init() error('init fails') end", "init fails", false},
        {"a flow script fails, then init raises",
         "function init() World.spawn_unit(Application.new_world(), 'units/boom') error('init fails') end",
         "flow fails", false},
        {"a flow script fails and init ends well",
         "function init() World.spawn_unit(Application.new_world(), 'units/boom') end\n"
         "function render() Application.quit() end", // paused: update is not called, render is
         "flow fails", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        source.set("boot", c.boot);
        Application &a = make();
        EXPECT_EQ(a.run(), c.starts ? RunResult::Quit : RunResult::StartupFailed);
        app.reset();
        const std::vector<std::string> lines = log.lines();
        // Index of the first log line containing text, or lines.size() when none does, which the
        // ASSERT_LT checks use as "present".
        auto first = [&](const char *text) {
            for (size_t i = 0; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos)
                    return i;
            return lines.size();
        };
        const size_t error = first(c.error);
        ASSERT_LT(error, lines.size());
        const size_t paused = first("the game is paused after a script error");
        // A started game logs the pause notice once, after the error; a failed start logs no pause
        // notice and puts "cannot start" after the error.
        if (c.starts) {
            // A game that starts paused says so once, after the error and the start-up.
            EXPECT_EQ(log.count("the game is paused after a script error"), 1);
            EXPECT_GT(paused, error);
            EXPECT_GT(paused, first("flow fails"));
        } else {
            EXPECT_EQ(log.count("the game is paused"), 0);
            const size_t failed = first("the game cannot start");
            ASSERT_LT(failed, lines.size());
            EXPECT_GT(failed, error);
        }
    }
}

TEST_F(MyGameTest, AShutdownErrorDoesNotSayTheGameIsPaused)
{
    // The game is ending: it used to log that it was paused until "unpause".
    for (const char *shutdown : {"", "function shutdown() error('shutdown fails') end"}) {
        SCOPED_TRACE(shutdown);
        log.clear();
        source.set("boot", std::string("function update() Application.quit() end\n") + shutdown);
        EXPECT_EQ(make().run(), RunResult::Quit);
        app.reset();
        EXPECT_EQ(log.count("[Lua] shutdown: "), 1);
        EXPECT_EQ(log.count("paused"), 0);
    }
}

TEST_F(MyGameTest, ConsoleCommandsPauseAndUnpause)
{
    // An empty boot script still starts; the missing callbacks are only reported.
    source.set("boot", "");
    Application &a = make();
    ASSERT_TRUE(a.init());
    auto *game = static_cast<MyGame *>(a.game());
    ASSERT_NE(game, nullptr);
    struct Case {
        const char *arg; // null: no "arg" member
        bool handled;
        bool paused_after;
    };
    // The cases run in order on one game, so state carries over: "help" is not handled and leaves
    // the pause set, and a command with no arg is not handled and leaves the game unpaused.
    const Case cases[] = {
        {"pause", true, true}, {"help", false, true}, {"unpause", true, false}, {nullptr, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(none)");
        ConfigValue command(default_allocator());
        command.set_object();
        if (c.arg)
            command.member("arg").push_back().set_string(c.arg);
        EXPECT_EQ(game->console_command(command), c.handled);
        EXPECT_EQ(game->is_paused(), c.paused_after);
    }
}

} // namespace
} // namespace tallow::test

namespace tallow::test {
namespace {

TEST_F(MyGameTest, ApplicationTableReachesTheApplication)
{
    source.set("boot", "function update() end function render() end");
    Application &a = make();
    ASSERT_TRUE(a.init());
    auto *game = static_cast<MyGame *>(a.game());
    ASSERT_NE(game, nullptr);
    lua_State *L = game->lua().state();
    // Runs a chunk and returns its error message, or an empty string on success; clearing the
    // stack keeps later calls independent.
    auto run = [&](const char *code) {
        std::string result;
        if (luaL_loadstring(L, code) || lua_pcall(L, 0, 0, 0))
            result = lua_tostring(L, -1);
        lua_settop(L, 0);
        return result;
    };
    // set_win32_user_setting('a', 2, 'b', true) builds a two-slot array whose second item is {b =
    // true}, leaving the first nil. Reading with a partial key path returns that subtree, and any
    // path through missing keys or indexes gives nil.
    EXPECT_EQ(run("assert(Application.platform() == 'win32' and Application.build() == 'release')\n"
                  "assert(Application.process_id() > 0 and type(Application.time_since_launch()) == 'number')\n"
                  "for _, arg in ipairs({Application.argv()}) do assert(type(arg) == 'string') end\n"
                  "Application.set_win32_user_setting('a', 2, 'b', true)\n"
                  "assert(Application.win32_user_setting('a', 2, 'b') == true)\n"
                  "local a = Application.win32_user_setting('a')\n"
                  "assert(#a == 2 and a[1] == nil and a[2].b == true)\n"
                  "assert(Application.win32_user_setting('a', 3) == nil)\n"
                  "assert(Application.win32_user_setting('missing', 'x') == nil)\n"
                  "Application.set_win32_user_setting('video', {mode = 'window', size = {1280, 720}})\n"
                  "local v = Application.win32_user_setting('video')\n"
                  "assert(v.mode == 'window' and v.size[1] == 1280 and v.size[2] == 720)\n"
                  "Application.set_resource_property_preference_order('high', 'low')"),
              "");
    ConfigValue *settings = a.user_settings();
    ASSERT_NE(settings, nullptr);
    ASSERT_NE(settings->find("a"), nullptr);
    // items() is zero-based, so index 1 is the Lua index 2 set above.
    EXPECT_EQ(settings->find("a")->items()[1].find("b")->to_bool(), true);
    // Two names were passed to set_resource_property_preference_order, so two are stored.
    EXPECT_EQ(a.resource_property_preference_order().size(), 2u);

    // Each call must fail with a message containing the given text: array indexes must lie in [1,
    // 65536], a self-referencing table hits the 64-level nesting limit, and the eleventh
    // preference argument is reported.
    const ScriptErrorCase cases[] = {
        {"Application.set_win32_user_setting('a', 0, true)", "bad argument #2 to 'Application.set_win32_user_setting' (0 out of range"},
        {"Application.set_win32_user_setting('a', 1e9, true)", "out of range [1, 65536]"},
        {"Application.set_win32_user_setting('a', {[1e9] = 1})", "array index 1000000000 above 65536"},
        {"local t = {} t.self = t Application.set_win32_user_setting('a', t)", "nested deeper than 64 levels"},
        {"Application.set_win32_user_setting('a', {}, true)", "bad argument #2 to 'Application.set_win32_user_setting' (number expected, got table)"},
        {"Application.set_win32_user_setting('only')", "bad argument #2 to 'Application.set_win32_user_setting' (value expected"},
        {"Application.win32_user_setting()", "bad argument #1 to 'Application.win32_user_setting' (key expected"},
        {"Application.set_resource_property_preference_order('1','2','3','4','5','6','7','8','9','10','11')", "bad argument #11"},
        {"Application.open_url_in_browser(nil)", "bad argument #1 to 'Application.open_url_in_browser' (string expected, got nil)"},
    };
    expect_script_errors(cases, run);
    // argv gives the process's arguments after the program path, in order.
    Array<DynamicString> arguments(default_allocator());
    // arguments[0] is the program path; argv leaves it out, so the Lua list holds size - 1 items
    // and Lua index i matches arguments[i].
    ASSERT_TRUE(command_line_arguments(arguments));
    ASSERT_GE(arguments.size(), 1u);
    ASSERT_EQ(luaL_loadstring(L, "return {Application.argv()}"), 0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
    ASSERT_TRUE(lua_istable(L, -1));
    ASSERT_EQ(lua_objlen(L, -1), arguments.size() - 1);
    for (u32 i = 1; i < arguments.size(); ++i) {
        lua_rawgeti(L, -1, int(i));
        EXPECT_STREQ(lua_tostring(L, -1), arguments[i].c_str());
        lua_pop(L, 1);
    }
    lua_settop(L, 0);

    // A failed setter changed nothing it had not checked.
    EXPECT_EQ(run("assert(Application.win32_user_setting('a', 2, 'b') == true)"), "");

    // Application.quit() only sets the quitting flag here; the chunk returns without error.
    EXPECT_FALSE(a.is_quitting());
    EXPECT_EQ(run("Application.quit()"), "");
    EXPECT_TRUE(a.is_quitting());
}

} // namespace
} // namespace tallow::test

// What scripts can do to the game at its edges: finalizers that the closing state runs after
// the worlds and the script jobs are gone, finalizers that raise while the collector steps,
// and errors raised as values of every kind. None of it may end the program, reach freed
// memory or leave anything behind.
#include "boot_script_fixture.h"

#include "tools/world/level_compiler.h"

#include <cstring>

namespace tallow::test {
namespace {

std::vector<std::string> records;

/// record(ok, message): what a finalizer's protected call gave. Pushed as a bare C function,
/// not through the registration (which refuses while the state closes).
int record(lua_State *L)
{
    std::string line = lua_toboolean(L, 1) ? "ok" : "raised";
    if (lua_type(L, 2) == LUA_TSTRING)
        line += std::string(" ") + lua_tostring(L, 2);
    records.push_back(line);
    return 0;
}

std::string joined(LogRecorder &log)
{
    std::string text;
    for (const std::string &line : log.lines())
        text += line + "\n";
    return text;
}

std::string compiled_level(const char *source)
{
    std::vector<u8> out;
    std::string error;
    EXPECT_TRUE(compile_level_source(source, strlen(source), out, error)) << error;
    return std::string(out.begin(), out.end());
}

class GameCloseTest : public BootScriptTest {
  protected:
    GameCloseTest()
    {
        records.clear();
        write_data({
            {"package", "boot", package_resource({{"unit", "units/box"}, {"level", "levels/yard"}})},
            {"unit", "units/box", compiled_unit("nodes = [ { name = \"root\" } ]\n")},
            {"level", "levels/yard",
             compiled_level("units = [ { unit = \"units/box\" name = \"crate\" position = [1 0 0] } ]\n")},
        });
    }

    /// Starts a game whose boot script is `boot`, with `record` defined; false when it failed.
    bool start(const std::string &boot)
    {
        app.reset();
        source.set("boot", boot + "\nfunction render() end\n");
        if (!make().init())
            return false;
        lua_State *L = static_cast<MyGame *>(app->game())->lua().state();
        lua_register(L, "record", record);
        LuaStack(L).push_unit_reference(0x00010002); // a unit reference no world holds
        lua_setglobal(L, "unit");
        return true;
    }
};

TEST_F(GameCloseTest, EngineCallsFromFinalizersOfTheClosingStateAreRefused)
{
    // A userdata kept in a global is finalized by lua_close, after the job threads, the
    // worlds and the script jobs are gone. What its finalizer calls used to read the freed
    // script jobs, make a world (with a level) that outlived the game, or store references
    // into the closing state in the Application's data.
    struct Case {
        const char *name;
        const char *call;
        const char *refused;
    };
    const Case cases[] = {
        {"job global", "Game.set_job_global('speed', 2)", "Game.set_job_global"},
        {"run jobs", "Game.run_jobs()", "Game.run_jobs"},
        {"world with a level", "local w = Application.new_world(); World.load_level(w, 'levels/yard')",
         "Application.new_world"},
        {"function in the application's data", "Application.set_data('f', function() end)", "Application.set_data"},
        {"table in the application's data", "Application.set_data('t', {1, 2})", "Application.set_data"},
        {"world kept from the game", "World.set_data(kept_world, 't', {})", "World.set_data"},
        {"engine tostring", "return tostring(1)", "tostring"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        ASSERT_TRUE(start(std::string("function init()\n"
                                      "  kept_world = Application.new_world()\n"
                                      "  keeper = newproxy(true)\n"
                                      "  getmetatable(keeper).__gc = function() record(pcall(function() ") +
                          c.call + " end)) end\nend\nfunction update(dt) end\n"));
        app->update();
        app.reset();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].rfind("raised ", 0), 0u) << records[0];
        EXPECT_NE(records[0].find(std::string(c.refused) + ": the game is closing"), std::string::npos) << records[0];
    }
}

TEST_F(GameCloseTest, AFinalizersEntryGivenAnotherBindingsRecordIsRefusedWhileTheStateCloses)
{
    // A finalizer's entry runs while the state closes, so that the engine's objects are
    // freed. Given Game.set_job_global's record (debug.setupvalue), it used to run that
    // binding after the script jobs were gone.
    ASSERT_TRUE(start("function init()\n"
                      "  local _, job_global = debug.getupvalue(Game.set_job_global, 2)\n"
                      "  local gc = Flock.__gc\n"
                      "  debug.setupvalue(gc, 2, job_global)\n"
                      "  gc('speed', 2)\n" // before the close it runs as that binding would
                      "  keeper = newproxy(true)\n"
                      "  getmetatable(keeper).__gc = function() record(pcall(gc, 'speed', 2)) end\n"
                      "end\nfunction update(dt) end\n"));
    app->update();
    app.reset();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("raised ", 0), 0u) << records[0];
    EXPECT_NE(records[0].find("Flock.__gc: the game is closing"), std::string::npos) << records[0];
}

TEST_F(GameCloseTest, AFinalizerThatRaisesInTheFramesCollectionIsReportedAndTheGameGoesOn)
{
    // The per-frame collection steps ran outside any protected call: the finalizer's error
    // was unprotected and ended the program (over the running audio and job threads).
    ASSERT_TRUE(start("frames = 0\n"
                      "function init() end\n"
                      "function update(dt)\n"
                      "  frames = frames + 1\n"
                      "  if frames == 1 then\n"
                      "    local p = newproxy(true)\n"
                      "    getmetatable(p).__gc = function() error('finalizer boom') end\n"
                      "    collectgarbage('setstepmul', 0)\n" // a step then runs a whole cycle
                      "  end\n"
                      "  print('frame ' .. frames)\n"
                      "end\n"));
    for (int i = 0; i < 4; ++i)
        app->update();
    EXPECT_EQ(log.count("[Lua] Lua finalizer error: "), 1) << joined(log);
    EXPECT_EQ(log.count("finalizer boom"), 1);
    // Reported like any script error: the game pauses its update until "unpause".
    auto *game = static_cast<MyGame *>(app->game());
    EXPECT_TRUE(game->is_paused());
    EXPECT_EQ(log.count("[Lua] frame 1"), 1);
}

TEST_F(GameCloseTest, AJobStatesFinalizerThatRaisesFailsTheCallItRanInOnly)
{
    // A job thread's state collected as Lua paces it, also while the engine pushed values
    // outside any protected call (the name of a file to require, a batch's globals): a
    // finalizer raising there ended the program. Each state arms once and then allocates
    // nothing more, so its finalizer is still pending when the engine next enters the state,
    // which `Game.job_thread_require` does on every job thread.
    source.set("jobs", "function arm(unit)\n"
                       "  if armed then return end\n"
                       "  armed = true\n"
                       "  collectgarbage('setpause', 0)\n" // every allocation check steps
                       "  collectgarbage('setstepmul', 0)\n" // and a step runs a whole cycle
                       "  collectgarbage('collect')\n"
                       "  local p = newproxy(true)\n"
                       "  getmetatable(p).__gc = function() error('job finalizer boom') end\n"
                       "  p = nil\n"
                       "end\n");
    source.set("more", "more = {1, 2, 3}\n");
    ASSERT_TRUE(start("function init() assert(Game.job_thread_require('jobs')) end\n"
                      "frames = 0\n"
                      "function update(dt)\n"
                      "  frames = frames + 1\n"
                      "  if frames == 1 then\n"
                      "    for i = 1, 64 do Game.add_job('arm', unit) end\n"
                      "    Game.run_jobs()\n"
                      "  else\n"
                      "    Game.job_thread_require(frames == 2 and 'jobs' or 'more')\n"
                      "  end\n"
                      "end\n"));
    for (int i = 0; i < 3; ++i)
        app->update();
    // Nothing ran the collector outside a protected call; the first allocation inside one
    // (a job's function name, a require's name or the new file) ran it, and the finalizer's
    // error became that call's.
    EXPECT_GT(log.count("job finalizer boom"), 0) << joined(log);
    EXPECT_EQ(log.count("job thread require jobs: ") + log.count("job thread require more: ") +
                  log.count("Script job error "),
              log.count("job finalizer boom"))
        << joined(log);
    EXPECT_EQ(log.count("unprotected"), 0);
    EXPECT_EQ(log.count("[Lua] update:"), 0);
}

TEST_F(GameCloseTest, ErrorValuesOfEveryKindAreNamedWithoutRunningTheirMetamethods)
{
    // A table error logged "(null)" where the value was read as a string, and the kind of a
    // non-string value was never said; its __tostring must not run outside a protected call.
    struct Case {
        const char *name;
        const char *value;
        const char *logged;
    };
    const Case cases[] = {
        {"table with __tostring", "setmetatable({}, {__tostring = function() ran = true; return 'no' end})",
         "(error value is a table)"},
        {"nil", "nil", "(error value is nil)"},
        {"boolean", "false", "(error value is false)"},
        {"function", "print", "(error value is a function)"},
        {"userdata", "newproxy(false)", "(error value is a userdata)"},
        {"number", "42", "boot.lua:2: 42"}, // error() puts the position before numbers too
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ASSERT_TRUE(start(std::string("function init() end\nfunction update(dt) error(") + c.value + ") end\n"));
        app->update();
        EXPECT_EQ(log.count(std::string("[Lua] update: ") + c.logged), 1) << joined(log);
        lua_State *L = static_cast<MyGame *>(app->game())->lua().state();
        lua_getglobal(L, "ran");
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
    }
    // The other reporters say the same: a callback's failed method lookup and do_string.
    ASSERT_TRUE(start("function init() end\nfunction update(dt) end\n"));
    LuaEnvironment &env = static_cast<MyGame *>(app->game())->lua();
    lua_State *L = env.state();
    log.clear();
    env.do_string("error({})");
    EXPECT_EQ(log.count("[Lua] Lua do_string run error: (error value is a table)"), 1) << joined(log);
    ASSERT_EQ(luaL_dostring(L, "target = setmetatable({}, {__index = function() error({}) end})"), 0);
    lua_getglobal(L, "target");
    const i32 reference = luaL_ref(L, LUA_REGISTRYINDEX);
    env.callback(reference, "on_event", ScriptEvent{});
    EXPECT_EQ(log.count("[Lua] lookup of 'on_event' failed: (error value is a table)"), 1) << joined(log);
    env.unref(reference);
}

} // namespace
} // namespace tallow::test

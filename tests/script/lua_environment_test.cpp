/*
 * Tests of LuaEnvironment, the engine's hold on one Lua state: its require, dofile and reload over
 * a script source, its replaced base functions, and its entry points. The entry points are
 * call_function, require, callback, call_method_*, do_string, protected_call and pcall. Each test
 * checks how an entry point hands back results or errors, logs tracebacks and restores the stack
 * top. Most tests run code through the fixture's run() and read globals back with string() and
 * number(); the counts come from the fixture's log and errors_reported. The last tests cover flow
 * values pushed as Lua kinds, the ring of id texts, the allocator hook, and the exit on an
 * unprotected error.
 */
#include "script_fixture.h"

#include "script/runtime/registration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace tallow::test {
namespace {

using LuaEnvironmentTest = ScriptTest;

TEST_F(LuaEnvironmentTest, RequireRunsEachFileOnceAndRecordsFirstRequireOrder)
{
    source.set("a", "trace = (trace or '') .. 'a'; require 'b'; return {name = 'a'}");
    // b requires a while a is still running: the cycle ends because a is already marked.
    source.set("b", "trace = (trace or '') .. 'b'; inner = tostring(require 'a')");
    // package.load_order lists b before a. That is the order in which the two files finished,
    // since b ran to its end inside a.
    ASSERT_EQ(run("local x = require 'a'; local y = require 'a'\n"
                  "same = x == y; name = x.name; b_value = tostring(require 'b')\n"
                  "order = table.concat(package.load_order, ',')"),
              "");
    EXPECT_EQ(string("trace"), "ab");
    EXPECT_EQ(string("inner"), "true");
    EXPECT_EQ(string("name"), "a");
    EXPECT_EQ(run("assert(same == true)"), "");
    EXPECT_EQ(string("b_value"), "true"); // a file that returns nothing is recorded as true
    EXPECT_EQ(string("order"), "b,a");
}

TEST_F(LuaEnvironmentTest, ReloadRerunsChangedFilesInLoadOrderAndSurvivesFailures)
{
    source.set("x", "trace = (trace or '') .. 'x'");
    source.set("y", "trace = (trace or '') .. 'y'");
    source.set("z", "trace = (trace or '') .. 'z'");
    source.set("once", "trace = (trace or '') .. 'o'");
    ASSERT_EQ(run("require 'x'; require 'y'; require 'z'; dofile 'once'; dofile 'once'"), "");
    EXPECT_EQ(string("trace"), "xyzoo"); // dofile runs every time

    source.set("x", "trace = trace .. 'X'");
    source.set("y", "error('broken y')");
    source.set("z", "trace = trace .. 'Z'; value = 42");
    // reload_all must leave the caller's stack top unchanged.
    int top = lua_gettop(env.state());
    env.reload_all();
    EXPECT_EQ(lua_gettop(env.state()), top);
    // Files rerun in load order: x, then y (whose error is logged), then z, which still runs after
    // y failed. A failed file stays in package.load_order.
    EXPECT_EQ(string("trace"), "xyzooXZ"); // dofile'd files are not re-run
    EXPECT_EQ(number("value"), 42);
    EXPECT_EQ(log.count("reload of y failed"), 1);
    EXPECT_EQ(run("assert(table.concat(package.load_order, ',') == 'x,y,z')"), "");
}

TEST_F(LuaEnvironmentTest, BadRequireAndDofileArgumentsAreScriptErrors)
{
    struct Case {
        const char *name;
        const char *code;
        const char *message;
    };
    const Case cases[] = {
        {"missing script", "require 'nope'", "script not found: nope"},
        {"nil name", "require(nil)", "bad argument #1 to 'require'"},
        {"table name", "require({})", "bad argument #1 to 'require'"},
        {"dofile missing", "dofile 'nope'", "script not found: nope"},
        {"dofile nil", "dofile()", "bad argument #1 to 'dofile'"},
        {"compile error", "require 'bad_syntax'", "bad_syntax.lua:1:"},
        {"run error", "require 'raises'", "raises.lua:1: boom"},
    };
    // These sources are set before the loop because the cases require them by name.
    source.set("bad_syntax", "this is not lua");
    source.set("raises", "error('boom')");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error = run(c.code);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // A missing script ran nothing, so once it is loaded a require runs it.
    source.set("nope", "return 'now here'");
    // A failed require does not mark the module as loaded.
    EXPECT_EQ(run("assert(require 'nope' == 'now here')"), "");
}

TEST_F(LuaEnvironmentTest, TruncatedScriptResourceFailsCleanly)
{
    // Both raw resources are shorter than their own header claims. The loader must report "script
    // resource truncated" with the name rather than read past the bytes it has.
    source.set_raw("short", std::string("\x10\x00\x00\x00" "abc", 7));
    source.set_raw("tiny", std::string("\x01\x00", 2));
    EXPECT_NE(run("require 'short'").find("script resource truncated: short"), std::string::npos);
    EXPECT_NE(run("require 'tiny'").find("script resource truncated: tiny"), std::string::npos);
}

TEST_F(LuaEnvironmentTest, BaseLibraryIsReplaced)
{
    EXPECT_EQ(run("assert(load == nil and loadfile == nil)"), "");
    EXPECT_EQ(run("print(1, 'x', true)"), "");
    EXPECT_EQ(log.count("[Lua] 1\tx\ttrue"), 1);
    // print calls the global tostring on each argument and raises when the result is not a string.
    std::string error = run("tostring = function() return {} end; print(1)");
    EXPECT_NE(error.find("'tostring' must return a string to 'print'"), std::string::npos) << error;
}

TEST_F(LuaEnvironmentTest, EveryEntryPointLeavesTheStackAsItWas)
{
    source.set("mod", "return 1");
    ASSERT_EQ(run("function ok(a) return a, 2 end\n"
                  "function bad() error('bad') end\n"
                  "Obj = {hit = function(self) end, fail = function(self) error('x') end}\n"
                  "T = {f = function() end, g = function() error('g') end}"),
              "");
    lua_State *L = env.state();
    lua_getglobal(L, "Obj");
    i32 reference = luaL_ref(L, LUA_REGISTRYINDEX);
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"call_function ok", [&] { CallResult r = env.call_function("ok"); EXPECT_FALSE(r.error); lua_settop(L, r.base); }},
        {"call_function error", [&] { CallResult r = env.call_function("bad"); EXPECT_TRUE(r.error); lua_settop(L, r.base); }},
        {"call_function missing", [&] { CallResult r = env.call_function("missing"); EXPECT_TRUE(r.error); lua_settop(L, r.base); }},
        {"require", [&] { CallResult r = env.require("mod"); EXPECT_FALSE(r.error); lua_settop(L, r.base); }},
        {"require missing", [&] { CallResult r = env.require("none"); EXPECT_TRUE(r.error); lua_settop(L, r.base); }},
        {"callback ok", [&] { env.callback(reference, "hit", {}); }},
        {"callback missing method", [&] { env.callback(reference, "nothing", {}); }},
        {"callback error", [&] { env.callback(reference, "fail", {}); }},
        {"callback no reference", [&] { env.callback(no_script_reference, "hit", {}); }},
        {"method ok", [&] { env.call_method_with_args("T", "f", 0, nullptr, nullptr); }},
        {"method error", [&] { env.call_method_with_args("T", "g", 0, nullptr, nullptr); }},
        {"method missing table", [&] { env.call_method_with_args("None", "g", 0, nullptr, nullptr); }},
        {"method missing", [&] { env.call_method_with_table("T", "none", 0, nullptr, nullptr, nullptr); }},
        {"do_string ok", [&] { env.do_string("local a = 1"); }},
        {"do_string compile", [&] { env.do_string("local = "); }},
        {"do_string run", [&] { env.do_string("error('r')"); }},
        {"reload_all", [&] { env.reload_all(); }},
        {"protected_call ok", [&] {
             lua_pushinteger(L, 2);
             static int factor = 3;
             CallResult r = env.protected_call(
                 [](lua_State *S, void *f) { lua_pushinteger(S, lua_tointeger(S, 1) * *static_cast<int *>(f)); return 1; },
                 &factor, 1, 1);
             EXPECT_FALSE(r.error);
             EXPECT_EQ(lua_tointeger(L, -1), 6);
             lua_settop(L, r.base);
         }},
        {"protected_call error", [&] {
             lua_pushinteger(L, 2);
             CallResult r = env.protected_call(
                 [](lua_State *S, void *) { return luaL_error(S, "body %d", int(lua_tointeger(S, 1))); }, nullptr, 1, 0);
             EXPECT_TRUE(r.error);
             EXPECT_NE(std::string(LuaEnvironment::error_text(L, -1)).find("body 2"), std::string::npos);
             lua_settop(L, r.base);
         }},
    };
    // This value must still be on the stack after every case, which shows no entry point popped
    // below its own base.
    lua_pushinteger(L, 7); // something of the caller's below
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int top = lua_gettop(L);
        c.call();
        EXPECT_EQ(lua_gettop(L), top);
    }
    EXPECT_EQ(lua_tointeger(L, -1), 7);
    EXPECT_EQ(log.count("Callback function not found: nothing"), 1);
    EXPECT_EQ(log.count("Lua event callback error:"), 2);
    EXPECT_EQ(log.count("Global table not found: None"), 1);
    EXPECT_EQ(log.count("Method not found: none"), 1);
    EXPECT_EQ(log.count("Lua do_string compile error:"), 1);
    EXPECT_EQ(log.count("Lua do_string run error:"), 1);
    // The missing-target lookups (method, table, callback function) are logged without counting as
    // reported errors.
    EXPECT_EQ(errors_reported, 4); // callback, flow call, compile, run
}

TEST_F(LuaEnvironmentTest, TheDebugLibraryCannotPointTheEngineAtMemoryOfItsChoosing)
{
    // The environment's own C functions found their environment in an upvalue (`require`,
    // `dofile`, the message handler), which debug.setupvalue replaces; the entry of the
    // engine's protected calls sits in the registry, which debug.getregistry reaches, and a
    // call hook runs before any C function, with its arguments in view. None of them may take
    // a pointer from a value a script chose.
    source.set("mod", "return 'module'");
    // The script points every upvalue of require and dofile at a foreign userdata and calls every
    // registry function with one. It then installs a call hook that calls each of those functions
    // again with the same arguments, just before the engine would call it.
    ASSERT_EQ(run("Obj = {hit = function(self) hits = (hits or 0) + 1 end}\n"
                  "for _, f in ipairs({require, dofile}) do\n"
                  "  local i = 1\n"
                  "  while debug.getupvalue(f, i) ~= nil do debug.setupvalue(f, i, io.stdout); i = i + 1 end\n"
                  "end\n"
                  "assert(require('mod') == 'module')\n"
                  "for _, f in pairs(debug.getregistry()) do\n"
                  "  if type(f) == 'function' then pcall(f, io.stdout, 2, 3) pcall(f) end\n"
                  "end\n"
                  "entries = {}\n"
                  "for _, f in pairs(debug.getregistry()) do if type(f) == 'function' then entries[f] = true end end\n"
                  "local busy = false\n"
                  "debug.sethook(function()\n"
                  "  if busy then return end\n"
                  "  local f = debug.getinfo(2, 'f').func\n"
                  "  if entries[f] then busy = true; pcall(f, io.stdout, 2, 3); busy = false end\n"
                  "end, 'c')"),
              "");
    lua_State *L = env.state();
    lua_getglobal(L, "Obj");
    const i32 reference = luaL_ref(L, LUA_REGISTRYINDEX);
    const int top = lua_gettop(L);
    // Both entry points run under that hook. They must still restore the stack, and require must
    // still work afterwards.
    env.callback(reference, "hit", {});
    CallResult r = env.call_function("tostring", nullptr);
    lua_settop(L, r.base);
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(run("debug.sethook()\n"
                  "assert((hits or 0) <= 1, hits)\n"
                  "assert(require('mod') == 'module')"),
              "");
    env.unref(reference);
}

TEST_F(LuaEnvironmentTest, CallFunctionPassesArgumentsAndKeepsResults)
{
    ASSERT_EQ(run("function add(a, b) return a + b, 'sum' end"), "");
    lua_State *L = env.state();
    // The args stack starts at the current top, so the two numbers pushed next are the arguments
    // passed to add.
    LuaStack args(L, lua_gettop(L));
    lua_pushnumber(L, 2);
    lua_pushnumber(L, 3);
    CallResult r = env.call_function("add", &args);
    ASSERT_FALSE(r.error);
    // Both results of add stay above r.base: 5 at base + 1 and "sum" at base + 2.
    ASSERT_EQ(lua_gettop(L) - r.base, 2);
    EXPECT_EQ(lua_tonumber(L, r.base + 1), 5);
    EXPECT_STREQ(lua_tostring(L, r.base + 2), "sum");
    lua_settop(L, r.base);

    // A missing global is called as nil, and the Lua error comes back as the call's error.
    r = env.call_function("absent");
    ASSERT_TRUE(r.error);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("attempt to call a nil value"), std::string::npos);
    lua_settop(L, r.base);
}

TEST_F(LuaEnvironmentTest, StrictGlobalsCannotEscapeTheProtectedCalls)
{
    // A script that makes reading unknown globals an error must not end the program when
    // the engine looks up a global it lacks.
    ASSERT_EQ(run("setmetatable(_G, {__index = function(t, k) error('undefined global ' .. k) end})"), "");
    // The strict __index runs inside the protected call, so its error becomes render's error and
    // does not escape. call_method then reports false for an unknown table or a null table name.
    CallResult r = env.call_function("render");
    EXPECT_TRUE(r.error);
    EXPECT_NE(std::string(lua_tostring(env.state(), -1)).find("undefined global render"), std::string::npos);
    lua_settop(env.state(), r.base);
    EXPECT_FALSE(env.call_method("Missing", "f"));
    EXPECT_FALSE(env.call_method(nullptr, "g"));
}

TEST_F(LuaEnvironmentTest, RaisingMetatablesOnPackageTablesAreScriptErrors)
{
    // The engine's own require and reload reach `package`, which scripts can replace or
    // give metatables: a raising __index or __newindex is a reported error there, never an
    // unprotected one (which ends the process through the panic handler).
    struct Case {
        const char *name;
        const char *setup;
        const char *message;
    };
    const Case cases[] = {
        {"_G without package", "package = nil setmetatable(_G, {__index = function(t, k) error('no global ' .. k) end})",
         "no global package"},
        {"_G refusing new keys", "package = nil setmetatable(_G, {__newindex = function(t, k) error('read-only ' .. k) end})",
         "read-only package"},
        {"package.loaded raising", "setmetatable(package.loaded, {__index = function(t, k) error('no module ' .. k) end})",
         "no module fresh"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new environment, because its setup breaks _G or package for good.
        LuaEnvironment fresh_env(&source, default_allocator());
        lua_State *L = fresh_env.state();
        source.set("fresh", "return 1");
        ASSERT_EQ(luaL_dostring(L, c.setup), 0) << lua_tostring(L, -1);
        i32 top = lua_gettop(L);
        CallResult r = fresh_env.require("fresh");
        ASSERT_TRUE(r.error);
        // The error is the only value left above the caller's top.
        EXPECT_EQ(r.base, top);
        EXPECT_NE(std::string(lua_tostring(L, -1)).find(c.message), std::string::npos) << lua_tostring(L, -1);
        lua_settop(L, top);
        // reload_all meets the same raising metatables and must leave the stack as it was.
        fresh_env.reload_all();
        EXPECT_EQ(lua_gettop(L), top);
    }
}

TEST_F(LuaEnvironmentTest, CallbackPassesSelfAndTheEventUnit)
{
    ASSERT_EQ(run("Listener = {}; function Listener:spawn_unit(unit) got_self = self; got_unit = unit end"), "");
    lua_State *L = env.state();
    lua_getglobal(L, "Listener");
    i32 reference = luaL_ref(L, LUA_REGISTRYINDEX);
    // The callback passes the referenced table as self and the event's unit as a userdata whose
    // address is unit_reference_value(handle). An empty ScriptEvent passes nil instead.
    ScriptEvent event{unit_event_tag, 0x00050007};
    env.callback(reference, "spawn_unit", event);
    EXPECT_EQ(run("assert(got_self == Listener)"), "");
    lua_getglobal(L, "got_unit");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)), unit_reference_value(0x00050007));
    EXPECT_EQ(LuaStack(L).get_unit_handle(-1), 0x00050007u);
    lua_pop(L, 1);
    env.callback(reference, "spawn_unit", ScriptEvent{});
    EXPECT_EQ(run("assert(got_unit == nil)"), "");
    env.unref(reference);
}

/// The callback of a flow node as a World's flow run makes it: from inside an engine function
/// a script called (a flow event, World.update), with the collector running.
struct NodeCallback {
    LuaEnvironment *env;
    i32 reference;
    const char *method;
    const char *caller;
};
// A global because call_node_callback is a plain lua_CFunction with no other way to reach its
// arguments.
NodeCallback node_callback;

// Runs the callback from inside a C function that a script called, as a world's flow run does.
int call_node_callback(lua_State *)
{
    node_callback.env->callback(node_callback.reference, node_callback.method, {}, node_callback.caller);
    return 0;
}

TEST_F(LuaEnvironmentTest, AMissingFlowCallbackListsWhatItsObjectHoldsAndRaisesNothingIntoItsCaller)
{
    // The listing of what the object has read its metatable's __index with metamethods
    // running: a metatable without one, itself with a raising or yielding __index (a "strict"
    // class), raised into the engine function that ran the flow, past its flow-run bracket.
    // The listing reads raw now (and the whole callback runs inside a protected call).
    struct Case {
        const char *name;
        const char *object; // global Obj
        const char *listed; // what the message says the object has
    };
    const Case cases[] = {
        {"plain methods", "Class = {hit = function() end}; Class.__index = Class\n"
                          "Obj = setmetatable({own = function() end, data = 1}, Class)",
         "the callback object has: hit, own)" },
        {"strict class that raises",
         "Strict = setmetatable({}, {__index = function(t, k) touched = true; error('no member ' .. k) end})\n"
         "Obj = setmetatable({own = function() end}, Strict)",
         "the callback object has: own)"},
        {"strict class that yields",
         "Strict = setmetatable({}, {__index = function(t, k) touched = true; return coroutine.yield(k) end})\n"
         "Obj = setmetatable({}, Strict)",
         "the callback object has: nothing)"},
        {"__index a function", "Obj = setmetatable({own = function() end}, {__index = function() end})",
         "the callback object has: own)"},
    };
    lua_State *L = env.state();
    env.add_global_function("call_node_callback", call_node_callback);
    // As the game runs scripts: through the environment's protected calls, outside which the
    // collector stands still (a script that sets its pace restarts it).
    auto run_in_environment = [&](const char *code) -> std::string {
        if (luaL_loadstring(L, code) != 0) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return error;
        }
        CallResult r = env.pcall(0, 0);
        std::string error = r.error ? LuaEnvironment::error_text(L, -1) : "";
        lua_settop(L, r.base);
        return error;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        errors_reported = 0;
        ASSERT_EQ(run_in_environment(c.object), "");
        lua_getglobal(L, "Obj");
        // The missing-callback message is logged once per caller, so each case needs its own
        // caller text.
        const std::string caller = std::string("test graph, node of ") + c.name; // logged once per caller
        node_callback = {&env, luaL_ref(L, LUA_REGISTRYINDEX), "missing", caller.c_str()};
        const int top = lua_gettop(L);
        EXPECT_EQ(run_in_environment("call_node_callback()"), "");
        EXPECT_EQ(lua_gettop(L), top);
        // Only functions are listed: the object's own keys and the raw fields of a table __index.
        // So in the first case "data" and "__index" are left out, and a metatable whose __index is
        // a function adds nothing.
        EXPECT_EQ(log.count("Callback function not found: missing (called by the " + caller + "; " + c.listed), 1);
        // A missing flow callback is logged but not counted as a reported script error.
        EXPECT_EQ(errors_reported, 0);
        // No case may have run the strict class's __index while building the listing.
        EXPECT_EQ(run_in_environment("assert(not touched, 'a metamethod ran')"), "");
        env.unref(node_callback.reference);
    }
}

TEST_F(LuaEnvironmentTest, FlowValuesReachScriptsAsTheirKinds)
{
    u32 unit = 0x00020003;
    int object = 0;
    f32 position[3] = {1, 2, 3};
    f32 amount = 2.5f;
    u32 flag = 1;
    u64 id = 0xabcdef;
    f32 rotation[4] = {0, 0, 0, 1};
    const FlowValueType types[] = {FlowValueType::None,   FlowValueType::Unit,  FlowValueType::Pointer,
                                   FlowValueType::Vector3, FlowValueType::Float, FlowValueType::Bool,
                                   FlowValueType::String, FlowValueType::Id64,  FlowValueType::Quaternion,
                                   FlowValueType(10),     FlowValueType::Float};
    const void *values[] = {nullptr, &unit, &object, position, &amount, &flag, "text", &id, rotation, nullptr, &amount};
    // Vector3 and Quaternion take one temp each from the environment's pools, Bool turns a nonzero
    // u32 into true, and Id64 becomes its id text. Type 10 pushes nothing, so the final Float
    // lands at args[10].
    env.do_string("args = {...}; n = select('#', ...)", 11, types, values);
    EXPECT_EQ(number("n"), 10); // code 10 pushes nothing
    EXPECT_EQ(run("assert(args[1] == nil and type(args[2]) == 'userdata' and type(args[3]) == 'userdata')\n"
                  "assert(args[5] == 2.5 and args[6] == true and args[7] == 'text' and args[8] == '#ID[abcdef]')\n"
                  "assert(args[10] == 2.5)"),
              "");
    EXPECT_EQ(env.vector3_temps().count(), 1u);
    EXPECT_EQ(env.quaternion_temps().count(), 1u);

    // A null table name calls a global function; here "record" is not defined yet and must only be
    // logged.
    env.call_method_with_table(nullptr, "record", 0, nullptr, nullptr, nullptr);
    ASSERT_EQ(run("function record(t) recorded = t end"), "");
    const char *names[] = {"a", "b"};
    const FlowValueType two[] = {FlowValueType::Float, FlowValueType::String};
    const void *two_values[] = {&amount, "hello"};
    // With names, the values become fields of one table argument: a = 2.5, b = "hello".
    env.call_method_with_table(nullptr, "record", 2, two, two_values, names);
    EXPECT_EQ(run("assert(recorded.a == 2.5 and recorded.b == 'hello')"), "");
}

TEST_F(LuaEnvironmentTest, EveryReportedScriptErrorCarriesItsTraceback)
{
    // Script errors used to show only the top frame: a helper that raised could not be
    // told apart from the caller that passed it the bad value.
    source.set("deep", "function inner() error('deep boom') end\n"
                       "function outer() inner() end\n");
    source.set("wrapper", "require 'deep'\nouter()\n");
    source.set("loaded", "require 'deep'\n");
    ASSERT_EQ(run("require 'loaded'; Listener = {}; function Listener:go() outer() end"), "");
    lua_State *L = env.state();
    lua_getglobal(L, "Listener");
    i32 listener = luaL_ref(L, LUA_REGISTRYINDEX);
    struct Case {
        const char *name;
        std::function<void()> report;
        const char *message;
        std::vector<const char *> frames; // in this order after "stack traceback:"
    };
    const Case cases[] = {
        {"call_function",
         [&] {
             ASSERT_TRUE(env.call_function("outer").error);
             log_message("Lua", "update: %s", lua_tostring(L, -1));
             // call_function leaves only the message on the stack. log_traceback writes the
             // traceback kept from where the error was raised, so the frames in deep.lua still
             // appear.
             env.log_traceback();
             lua_pop(L, 1);
         },
         "[Lua] update: deep.lua:1: deep boom", {"deep.lua:1: in function", "deep.lua:2: in function"}},
        // The traceback is the one of the file that raised, not of the require that passed it on.
        {"require", [&] {
             ASSERT_TRUE(env.require("wrapper").error);
             log_message("Lua", "boot script: %s", lua_tostring(L, -1));
             env.log_traceback();
             lua_pop(L, 1);
         },
         "[Lua] boot script: deep.lua:1: deep boom",
         {"deep.lua:1: in function", "deep.lua:2: in function", "wrapper.lua:2: in main chunk"}},
        {"callback", [&] { env.callback(listener, "go", ScriptEvent{}); },
         "[Lua] Lua event callback error: deep.lua:1: deep boom",
         {"deep.lua:1: in function", "deep.lua:2: in function", "in function <[string"}},
        {"flow call", [&] { env.call_method_with_args(nullptr, "outer", 0, nullptr, nullptr); },
         "[Lua] Lua event callback error: deep.lua:1: deep boom", {"deep.lua:1: in function", "deep.lua:2: in function"}},
        {"do_string", [&] { env.do_string("local x = 1\nouter()"); },
         "[Lua] Lua do_string run error: deep.lua:1: deep boom",
         {"deep.lua:1: in function", "deep.lua:2: in function", "[string \"local x = 1...\"]:2: in main chunk"}},
        {"reload", [&] {
             source.set("loaded", "require 'deep'\nouter()\n");
             env.reload_all();
         },
         "[Lua] reload of loaded failed: deep.lua:1: deep boom",
         {"deep.lua:1: in function", "deep.lua:2: in function", "loaded.lua:2: in main chunk"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        int top = lua_gettop(L);
        c.report();
        EXPECT_EQ(lua_gettop(L), top);
        std::vector<std::string> lines = log.lines();
        auto at = std::find(lines.begin(), lines.end(), c.message);
        ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
        ASSERT_NE(++at, lines.end());
        EXPECT_EQ(*at, "[Lua] stack traceback:");
        for (const char *frame : c.frames) {
            // Each frame is searched from the previous match onward, so the frames must appear in
            // the listed order, as indented "[Lua]   " lines.
            at = std::find_if(at, lines.end(), [&](const std::string &line) {
                return line.rfind("[Lua]   ", 0) == 0 && line.find(frame) != std::string::npos;
            });
            EXPECT_NE(at, lines.end()) << frame << " in " << ::testing::PrintToString(lines);
        }
    }
    env.unref(listener);

    // What a script catches is what was raised, and a compile error has no traceback.
    source.set("wrapper2", "require 'deep'\nouter()\n");
    // A script's own pcall receives the raised message alone, with no traceback attached.
    EXPECT_EQ(run("local ok, e = pcall(require, 'wrapper2')\n"
                  "assert(not ok and e == 'deep.lua:1: deep boom', tostring(e))"),
              "");
    log.clear();
    env.do_string("this is not lua");
    EXPECT_EQ(log.count("do_string compile error"), 1);
    EXPECT_EQ(log.count("stack traceback"), 0);
}

TEST(IdText, FormatsLowerCaseWithoutLeadingZerosInARing)
{
    // id_text writes lowercase hex with no leading zeros, into a ring of buffers. A returned
    // pointer stays valid only until the ring wraps, which 20 more calls do here, so the first
    // text is copied.
    EXPECT_STREQ(id_text(NameId64::from_value(0)), "#ID[0]");
    EXPECT_STREQ(id_text(NameId64::from_value(0xABCDEF0123456789ull)), "#ID[abcdef0123456789]");
    const char *first = id_text(NameId64::from_value(1));
    std::string kept = first;
    for (int i = 0; i < 20; ++i)
        id_text(NameId64::from_value(0x1000 + i));
    EXPECT_NE(std::string(first), kept); // overwritten once the ring wrapped
}

TEST(LuaAllocationHook, EveryBlockIsReturnedWhenTheEnvironmentCloses)
{
    CountingAllocator counting;
    StringScriptSource source;
    source.set("garbage", "local t = {} for i = 1, 10000 do t[i] = {i, tostring(i)} end return #t");
    {
        // Every block the Lua state takes comes from the counting allocator. Building 10000 small
        // tables passes 100000 bytes, and closing the environment at the end of this scope must
        // return every block.
        LuaEnvironment env(&source, counting);
        ASSERT_TRUE(env.is_valid());
        CallResult r = env.require("garbage");
        ASSERT_FALSE(r.error);
        EXPECT_EQ(lua_tonumber(r.state, -1), 10000);
        EXPECT_GT(env.allocated_bytes(), 100000u);
        EXPECT_GT(counting.live(), 3);
    }
    EXPECT_EQ(counting.live(), 0);
}

// Raises on a thread with no protected call above it, so the error reaches the state's panic
// handler.
void *raise_unprotected(void *state)
{
    auto *L = static_cast<lua_State *>(state);
    lua_pushliteral(L, "raised with nothing to catch it");
    lua_error(L);
    return nullptr;
}

TEST(LuaEnvironmentDeathTest, AnUnprotectedErrorLeavesAtOnceWithoutTheExitHandlers)
{
    // The engine enters Lua only through protected calls; should an error still find none,
    // the program ended through exit(), whose handlers and static destructors ran under the
    // audio and job threads that still used what they freed. It leaves at once now, the log
    // written out first.
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("the exit handlers ran\n", stderr); });
            LuaEnvironment env(nullptr, default_allocator());
            pthread_t thread; // a thread of the program's own: nothing above the error catches it
            pthread_create(&thread, nullptr, raise_unprotected, env.state());
            pthread_join(thread, nullptr);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "the program ends: raised with nothing to catch it\n$");
}

} // namespace
} // namespace tallow::test

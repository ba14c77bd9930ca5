/*
 * Exercises how the scripting layer exposes engine functions and values to Lua: shared module
 * tables, the upvalues bound to each function, unit handles turned into odd numbers, argument
 * errors, registry references held in a chunk store, and config trees turned into tables. Each
 * test runs on a fixture that registers the script API and the probe module first. It then feeds
 * Lua source to run, and the assertions treat an empty returned string as success. Host values
 * reach the scripts as globals set through the raw Lua API.
 */
#include "script_fixture.h"
#include "script_probe.h"

#include "script/script_api.h"

namespace tallow::test {
namespace {

// Registration runs in the constructor, so the Probe functions exist in each test's environment
// before its first run call.
class RegistrationTest : public ScriptTest {
  protected:
    RegistrationTest()
    {
        register_script_api(env, nullptr, nullptr, default_allocator());
        register_probe(env);
    }
};

TEST_F(RegistrationTest, ScriptTablesAreSharedAndKeepTheirIdentity)
{
    // These are added after registration, yet the script sees them in the same Probe table, so
    // later additions need no re-registration.
    env.add_module_function("Probe", "late", probe_slot);
    env.add_module_number("Probe", "answer", 42);
    // In order, these checks require that the table names itself, indexes through itself, is the
    // registry entry, and is callable to build a Vector3 whose length for (1, 2, 3) is sqrt(1 + 4
    // + 9) = sqrt(14).
    EXPECT_EQ(run("assert(Probe._name == 'Probe' and Probe.__index == Probe)\n"
                  "assert(Probe.late(2) == 2 and Probe.answer == 42 and Probe.vec ~= nil)\n"
                  "assert(debug.getregistry().Probe == Probe)\n"
                  "local v = Probe(1, 2, 3)\n" // __call in the table's metatable
                  "assert(math.abs(Probe.length(v) - math.sqrt(14)) < 1e-5)"),
              "");
    // Functions carry the light-userdata upvalue given at registration.
    static int marker;
    // The lambda captures nothing, so it converts to a plain C function; marker is static, so its
    // address stays fixed and can be compared inside the call.
    env.add_module_function("Probe", "upvalue", [](lua_State *L) {
        LuaStack s(L);
        s.push_bool(s.upvalue() == &marker);
        return 1;
    }, &marker);
    EXPECT_EQ(run("assert(Probe.upvalue() == true)"), "");
}

// Whatever a script puts in an engine function's upvalues (debug.setupvalue), a call runs
// a binding the engine registered with the upvalue registered with it, or raises.
TEST_F(RegistrationTest, ReplacedUpvaluesNeverMakeACallJumpElsewhere)
{
    static int marker;
    env.add_module_function("Probe", "victim", [](lua_State *L) {
        LuaStack s(L);
        s.push_bool(s.upvalue() == &marker);
        return 1;
    }, &marker);
    // Every upvalue slot, plus one past the last, is overwritten with values of many kinds,
    // including another engine function's record (other[2]). After each pcall all saved upvalues
    // are put back, so every trial starts from a working function.
    EXPECT_EQ(run(R"(
local function upvalues(f)
    local all = {}
    for i = 1, 8 do
        local name, v = debug.getupvalue(f, i)
        if name == nil then break end
        all[i] = v
    end
    return all
end
local kept = upvalues(Probe.victim)
assert(#kept >= 2, 'an engine function has its name and its record')
local other = upvalues(Probe.length)
local values = { Probe.vec(1, 2, 3), Probe.make_unit(5), newproxy(), newproxy(true), 'text', {}, 42, print,
                 other[2], io.stdout }
for i = 1, #kept + 1 do
    for k, v in ipairs(values) do
        debug.setupvalue(Probe.victim, i, v)
        local ok, e = pcall(Probe.victim)
        -- Another engine function's record runs that function (here Probe.length, which
        -- wants a Vector3); anything else raises.
        assert(ok or tostring(e):find('upvalues were replaced', 1, true) or
               tostring(e):find("'Probe.victim' (Vector3 expected", 1, true), i .. ', ' .. k .. ': ' .. tostring(e))
        for j, original in ipairs(kept) do debug.setupvalue(Probe.victim, j, original) end
    end
end
assert(Probe.victim() == true, 'restored, the function works again')
)"),
              "");
}

TEST_F(RegistrationTest, UnitReferencesRoundTripAsOddValues)
{
    struct Case {
        UnitHandle handle;
    };
    // The handles vary both 16-bit halves independently, including zero and an all-ones high half;
    // each must come back unchanged through make_unit and unit.
    const Case cases[] = {{0x00000000}, {0x00010000}, {0x00003FFF}, {0xFFFF3FFF}, {0x12340005}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.handle);
        // The low bit of the encoded reference is 1 for every handle listed.
        EXPECT_EQ(unit_reference_value(c.handle) & 1, 1u);
        // The handle reaches the script as a Lua number through the global h.
        lua_pushnumber(env.state(), c.handle);
        lua_setglobal(env.state(), "h");
        EXPECT_EQ(run("assert(Probe.unit(Probe.make_unit(h)) == h)"), "");
    }
}

TEST_F(RegistrationTest, WrongScriptArgumentsRaiseErrorsNamingFunctionAndArgument)
{
    lua_State *L = env.state();
    // A World full userdata as the engine hands it out, and a released one.
    static int world_object;
    // push_object wraps a pointer in a World userdata; the nullptr one supplies the released case
    // checked below.
    LuaStack(L).push_object(&world_object, "World");
    lua_setglobal(L, "world");
    LuaStack(L).push_object(nullptr, "World");
    lua_setglobal(L, "released_world");
    // A temporary from an earlier frame.
    ASSERT_EQ(run("function keep() kept = Probe.vec(1, 2, 3) end"), "");
    CallResult r = env.call_function("keep");
    ASSERT_FALSE(r.error);
    lua_settop(L, r.base);
    env.reset_temps();

    // Each case pairs a call with a substring of its message; cases giving only the tail check the
    // type wording but not the argument index. For slot, -2^63 is reported as out of range, while
    // inf and NaN fail as non-integers.
    const ScriptErrorCase cases[] = {
        {"Probe.length(1)", "bad argument #1 to 'Probe.length' (Vector3 expected, got number)"},
        {"Probe.length(nil)", "bad argument #1 to 'Probe.length' (Vector3 expected, got nil)"},
        {"Probe.length()", "bad argument #1 to 'Probe.length' (Vector3 expected, got no value)"},
        {"Probe.length('1,2,3')", "(Vector3 expected, got string)"},
        {"Probe.length({1, 2, 3})", "(Vector3 expected, got table)"},
        {"Probe.length(Probe.quat(0, 0, 0, 1))", "(Vector3 expected, got Quaternion)"},
        {"Probe.length(Probe.make_unit(5))", "(Vector3 expected, got Unit)"},
        {"Probe.length(kept)", "(Vector3 expected, got a stale temporary"},
        {"Probe.length(Probe.object(Probe.matrix()))", "(Vector3 expected, got Matrix4x4)"},
        {"Probe.add(Probe.vec(1, 2, 3), 4)", "bad argument #2 to 'Probe.add' (Vector3 expected, got number)"},
        {"Probe.vec(1, nil, 3)", "bad argument #2 to 'Probe.vec' (number expected, got nil)"},
        {"Probe.w(Probe.vec(1, 2, 3))", "(Quaternion expected, got Vector3)"},
        {"Probe.m15(Probe.quat(1, 2, 3, 4))", "(Matrix4x4 expected, got Quaternion)"},
        {"Probe.slot(0)", "bad argument #1 to 'Probe.slot' (0 out of range [1, 3])"},
        {"Probe.slot(4)", "(4 out of range [1, 3])"},
        {"Probe.slot(-2^63)", "out of range [1, 3]"},
        {"Probe.slot(1/0)", "(integer expected, got inf)"},
        {"Probe.slot(0/0)", "integer expected"},
        {"Probe.slot('x')", "(number expected, got string)"},
        {"Probe.unit(Probe.vec(1, 2, 3))", "(Unit expected, got Vector3)"},
        {"Probe.unit(nil)", "(Unit expected, got nil)"},
        {"Probe.name(nil)", "bad argument #1 to 'Probe.name' (string expected, got nil)"},
        {"Probe.name({})", "(string expected, got table)"},
        {"Probe.object(nil)", "(engine object expected, got nil)"},
        {"Probe.object(Probe.make_unit(1))", "(engine object expected, got Unit)"},
        {"Probe.world({})", "(World expected, got table)"},
        {"Probe.world(io.stdout)", "(World expected, got userdata)"},
        {"Probe.world(released_world)", "(World has been released)"},
        {"Probe.flag(1)", "(boolean expected, got number)"},
        {"Script.set_temp_count(-1, 0, 0)", "bad argument #1 to 'Script.set_temp_count' (-1 out of range"},
        {"Script.set_temp_count(0, 1e12, 0)", "bad argument #2 to 'Script.set_temp_count' (1000000000000 out of range"},
        {"Script.set_temp_count(0, 0)", "bad argument #3 to 'Script.set_temp_count' (number expected, got no value)"},
        {"require(nil)", "bad argument #1 to 'require'"},
    };
    // Each message starts with the calling script's position.
    for (const std::string &error : expect_script_errors(cases, [&](const char *code) { return run(code); }))
        EXPECT_EQ(error.rfind("[string", 0), 0u) << error;
    // Valid arguments still pass: a live World, and flag taking nil as false.
    EXPECT_EQ(run("assert(Probe.world(world) ~= nil and Probe.flag(nil) == false and Probe.flag(true))"), "");
}

} // namespace
} // namespace tallow::test

#include "foundation/io/chunk_store.h"
#include "foundation/config/config_value.h"
#include "script/runtime/registration.h"

namespace tallow::test {
namespace {

TEST_F(RegistrationTest, ScriptReferencesInADataStoreAreReleased)
{
    lua_State *L = env.state();
    ChunkStore store(default_allocator());
    // The table is weak-valued, so both values vanish in a collection once only the registry could
    // hold them; their disappearance shows the references were released.
    ASSERT_EQ(run("kept = setmetatable({}, {__mode = 'v'}) kept[1] = {} kept[2] = function() end"), "");
    // One reference at the top level, one inside a nested list.
    u32 nested = store.set(ChunkStore::root_list, 7, ChunkStore::nested_list, 8, "\0\0\0\0\0\0\0\0");
    // This nested list gives the second reference a place below the root.
    ASSERT_NE(nested, ChunkStore::not_found);
    lua_getglobal(L, "kept");
    for (int i = 1; i <= 2; ++i) {
        lua_rawgeti(L, -1, i);
        // luaL_ref pops the value into the registry and returns its key; the store keeps only the
        // ScriptReference bytes.
        ScriptReference reference{L, luaL_ref(L, LUA_REGISTRYINDEX)};
        // The first reference goes into the root list and the second into the nested list, so the
        // release has to walk nested lists as well.
        u32 head = i == 1 ? u32(ChunkStore::root_list) : ChunkStore::nested_head(nested);
        ASSERT_NE(store.set(head, 100 + i, script_reference_chunk_kind, sizeof(reference), &reference), ChunkStore::not_found);
    }
    lua_pop(L, 1);
    // Collecting before the release shows that the registry entries alone keep both values alive.
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(run("assert(kept[1] and kept[2])"), ""); // held by the registry
    // Releasing must unref every script_reference_chunk_kind entry; afterwards the next collection
    // clears the weak slots.
    release_script_references(store);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(run("assert(kept[1] == nil and kept[2] == nil)"), "");
}

TEST_F(RegistrationTest, ConfigValuesBecomeNestedTables)
{
    ConfigValue root(default_allocator());
    root.member("name").set_string("tallow");
    root.member("count").set_integer(3);
    root.member("scale").set_float(0.5f);
    root.member("on").set_bool(true);
    ConfigValue &list = root.member("list");
    list.push_back().set_integer(1);
    list.push_back().member("deep").set_string("x");
    // Strings, integers, floats, booleans, members and list items become Lua values. The list
    // becomes a 1-based sequence, so #config.list is 2. Also, 0.5 is exact as a float, so the
    // script can compare it with ==.
    push_config_value(env.state(), root);
    lua_setglobal(env.state(), "config");
    EXPECT_EQ(run("assert(config.name == 'tallow' and config.count == 3 and config.scale == 0.5 and config.on == true)\n"
                  "assert(#config.list == 2 and config.list[1] == 1 and config.list[2].deep == 'x')"),
              "");
}

} // namespace
} // namespace tallow::test

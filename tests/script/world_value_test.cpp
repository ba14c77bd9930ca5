// Script values that stand for a World or one of its parts (the World itself, its
// PhysicsWorld, a Raycast made on it, a FlockVisualizer drawing into it) name that very World:
// kept past it, they raise, also once a new World was made in the old one's memory.
#include "script_fixture.h"

#include "physics/physics_sdk.h"
#include "physics/world_physics_service.h"
#include "script/script_api.h"
#include "script/world/world_api.h"
#include "world/flow/flow_script.h"
#include "world/world.h"

#include <new>

namespace tallow::test {
namespace {

class WorldValueTest : public ScriptTest {
  protected:
    WorldValueTest()
    {
        register_script_api(env, nullptr, nullptr, default_allocator());
        sdk = create_physics_sdk(default_allocator(), nullptr); // the current SDK
        factories.physics = create_physics_service;
    }
    ~WorldValueTest() override
    {
        lua_State *L = env.state();
        for (const char *global : {"old", "new", "kept"}) {
            lua_pushnil(L);
            lua_setglobal(L, global);
        }
        lua_gc(L, LUA_GCCOLLECT, 0);
        if (world)
            world->~World();
        release_physics_sdk(default_allocator(), sdk);
    }
    /// Makes the World in `room`, in place of the one there (the same address every time),
    /// and hands it to scripts as the global `name`.
    void make_world(const char *name)
    {
        if (world)
            world->~World();
        WorldParams params;
        params.factories = &factories;
        world = new (room) World(default_allocator(), params);
        push_world(env.state(), world);
        lua_setglobal(env.state(), name);
    }

    PhysicsSdk *sdk = nullptr;
    WorldServiceFactories factories;
    alignas(World) unsigned char room[sizeof(World)];
    World *world = nullptr;
};

TEST_F(WorldValueTest, AValueKeptPastItsWorldRaisesWhenANewWorldTakesItsPlace)
{
    struct Case {
        const char *name;
        const char *make; // a function of a World value: the value kept
        const char *use;  // a function of the value kept
    };
    const Case cases[] = {
        {"World", "function(w) return w end", "function(v) return World.num_units(v) end"},
        {"PhysicsWorld", "World.physics_world",
         "function(v) return PhysicsWorld.make_raycast(v, function() end) end"},
        {"Raycast", "function(w) return PhysicsWorld.make_raycast(World.physics_world(w), function() end) end",
         "function(v) Raycast.cast(v, Vector3(0, 0, 1), Vector3(0, 0, -1)) end"},
        {"FlockVisualizer", "function(w) return FlockVisualizer(w, Flock(), 0) end",
         "function(v) FlockVisualizer.clear_units(v) end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string make = std::string("make = ") + c.make + "\nuse = " + c.use + "\n";
        make_world("old");
        ASSERT_EQ(run(make + "kept = make(old)\n"
                             "use(kept)\n"),
                  "");
        const World *first = world;
        make_world("new");
        ASSERT_EQ(world, first) << "the new World is where the old one was";
        EXPECT_EQ(run(make + "local ok, e = pcall(use, kept)\n"
                             "assert(not ok and tostring(e):find('has been released', 1, true), tostring(e))\n"
                             // The new World's value is a value of its own, and works.
                             "local fresh = make(new)\n"
                             "assert(rawequal(fresh, kept) == false)\n"
                             "use(fresh)\n"
                             "local ok, e = pcall(use, kept)\n"
                             "assert(not ok, 'the old value still raises')\n"),
                  "");
    }
}

// The object a World calls for its flow graphs belongs to the environment: a script that
// drops every reference it can reach to it and fills the heap with its own bytes leaves the
// World calling a live object.
TEST_F(WorldValueTest, AWorldsFlowScriptOutlivesWhatAScriptCanReach)
{
    make_world("old");
    world->set_script(flow_script_for(env.state()));
    ASSERT_EQ(run("local r = debug.getregistry()\n"
                  "for k, v in pairs(r) do\n"
                  "  if type(k) == 'string' and type(v) == 'userdata' and k:find('flow', 1, true) then r[k] = nil end\n"
                  "end\n"
                  "collectgarbage() collectgarbage()\n"
                  // Memory of the sizes a small userdata has, filled with the script's bytes.
                  "filler = {}\n"
                  "for n = 1, 96 do for i = 1, 40 do\n"
                  "  filler[#filler + 1] = string.rep('\\255', n - 1) .. string.char(i)\n"
                  "end end\n"),
              "");
    ASSERT_NE(world->script(), nullptr);
    world->script()->do_string("ran = 1", 0, nullptr, nullptr);
    EXPECT_EQ(number("ran"), 1);
    EXPECT_EQ(world->script(), flow_script_for(env.state())) << "one object for the state's whole life";
    EXPECT_EQ(run("filler = nil"), "");
}

/// Counts live blocks over the default allocator and, once armed, fails the next block asked
/// for the Lua heap (its blocks are the ones aligned to 16): how a binding meets memory
/// running out, or a finalizer raising from the collection step, at its next Lua allocation.
class ArmedAllocator final : public Allocator {
  public:
    void *allocate(u64 size, u32 align) override
    {
        if (_armed && align == 16) {
            _armed = false;
            return nullptr;
        }
        void *p = default_allocator().allocate(size, align);
        if (p)
            ++_live;
        return p;
    }
    void deallocate(void *p) override
    {
        if (p)
            --_live;
        default_allocator().deallocate(p);
    }
    u64 allocated_size(const void *p) override { return default_allocator().allocated_size(p); }
    void arm() { _armed = true; }
    i64 live() const { return _live; }

  private:
    bool _armed = false;
    i64 _live = 0;
};

// A binding that makes an engine object hands it to its value before anything that may raise:
// an allocation that fails right after the object is made leaves nothing behind.
TEST(BindingOwnershipTest, AnObjectMadeWhereTheNextAllocationFailsIsNeverLost)
{
    struct Case {
        const char *name;
        const char *make; // an expression making one value, of values made before it only
    };
    const Case cases[] = {
        {"Broadphase", "Broadphase(1, 10)"},
        {"Flock", "Flock()"},
        {"FlockVisualizer", "FlockVisualizer(world, flock, 0)"},
        {"Raycast", "PhysicsWorld.make_raycast(physics, answer)"},
    };
    PhysicsSdk *sdk = create_physics_sdk(default_allocator(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ArmedAllocator memory;
        WorldServiceFactories factories;
        factories.physics = create_physics_service;
        WorldParams params;
        params.factories = &factories;
        World *world = make_new<World>(default_allocator(), default_allocator(), params);
        {
            StringScriptSource source;
            LuaEnvironment env(&source, memory);
            ASSERT_TRUE(env.is_valid());
            register_script_api(env, nullptr, nullptr, memory);
            env.add_module_function("Probe", "fail_next_allocation", [](lua_State *L) {
                static_cast<ArmedAllocator *>(LuaStack(L).upvalue())->arm();
                return 0;
            }, &memory);
            lua_State *L = env.state();
            push_world(L, world);
            lua_setglobal(L, "world");
            const std::string code = std::string("flock = Flock()\n"
                                                 "physics = World.physics_world(world)\n"
                                                 "answer = function() end\n"
                                                 "local function make() return ") + c.make + " end\n"
                                     "for i = 1, 3 do\n"
                                     "  local ok, e = pcall(function() Probe.fail_next_allocation() return make() end)\n"
                                     "  assert(not ok and tostring(e):find('memory', 1, true), tostring(e))\n"
                                     "end\n"
                                     "assert(make(), 'made once memory is there')\n";
            ASSERT_EQ(luaL_loadstring(L, code.c_str()), 0);
            EXPECT_EQ(lua_pcall(L, 0, 0, 0), 0) << lua_tostring(L, -1);
            lua_settop(L, 0);
        }
        delete_with_default_allocator(world);
        EXPECT_EQ(memory.live(), 0) << "every object made went with its value";
    }
    release_physics_sdk(default_allocator(), sdk);
}

} // namespace
} // namespace tallow::test

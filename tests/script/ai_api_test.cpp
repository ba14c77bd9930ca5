// The Broadphase, Flock and AI tables and Level.navigation_mesh, driven from a boot script in
// a whole Application: good arguments work end to end, bad ones raise errors naming the
// function and the argument.
#include "boot_script_fixture.h"

#include "animation/animation_resources.h"
#include "animation/world_animation_service.h"
#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/world_physics_service.h"
#include "tests/support/writers/physics_properties_writer.h"
#include "tools/animation/animation_compiler.h"
#include "tools/animation/state_machine_compiler.h"
#include "tools/world/level_compiler.h"

#include <cstring>

namespace tallow::test {
namespace {

// Compiles level source text with the tool-side level compiler and returns its bytes as a
// std::string, the form write_data takes for a resource body. The source must be NUL-terminated,
// since its length comes from strlen. A failed compile is recorded as a test failure carrying the
// compiler's message, but the output buffer is still returned, so the test goes on and fails again
// when the level is loaded.
std::string compiled_level(const char *source)
{
    std::vector<u8> out;
    std::string error;
    EXPECT_TRUE(compile_level_source(source, strlen(source), out, error)) << error;
    return std::string(out.begin(), out.end());
}

// Fixture for the script-facing AI tests. Its constructor writes a boot package of three units and
// two levels, and each test runs a Lua boot script through run_boot. A test expects an empty
// string when the script succeeds, and otherwise searches the returned text for the expected error
// message.
class AiApiTest : public BootScriptTest {
  protected:
    AiApiTest()
    {
        // The boot package must list every resource a script spawns or loads by name. The two
        // squares share vertices 1 and 2, the edge at x 10, so the mesh covers x 0 to 20 and y 0
        // to 10; the flock test relies on that far edge at x 20. The arm sits at x 1 on the walker
        // but at z 2 on the pose, so the visualizer test can tell which pose a shown unit carries.
        // levels/bare has no navigation_mesh entry, so Level.navigation_mesh returns nil for it.
        write_data({
            {"package", "boot",
             package_resource({{"unit", "units/box"}, {"unit", "units/walker"}, {"unit", "units/pose"},
                               {"level", "levels/field"}, {"level", "levels/bare"}})},
            {"unit", "units/box", compiled_unit("nodes = [ { name = \"root\" } ]\n")},
            // A visual unit and a template with a different pose of the same child node.
            {"unit", "units/walker",
             compiled_unit("nodes = [ { name = \"root\" } { name = \"arm\" parent = \"root\" position = [1 0 0] } ]\n")},
            {"unit", "units/pose",
             compiled_unit("nodes = [ { name = \"root\" } { name = \"arm\" parent = \"root\" position = [0 0 2] }\n"
                           "  { name = \"hand\" parent = \"arm\" position = [0 0 1] } ]\n")},
            // Two 10 x 10 squares side by side on z = 0.
            {"level", "levels/field",
             compiled_level("navigation_mesh = { vertices = [ [0 0 0] [10 0 0] [10 10 0] [0 10 0] [20 0 0] [20 10 0] ]\n"
                            "                    polygons = [ [0 1 2 3] [1 4 5 2] ] }\n")},
            {"level", "levels/bare", compiled_level("units = [ ]\n")},
        });
    }
};

// Worked case: the query at the origin with radius 4 reaches b at x 1 and a at x 3 but not c at x
// 50, so n is 2 and results come nearest first, b then a. After c moves to x 0.5 and b is removed,
// the same query gives c (0.5) before a (3). Dropping the grid and collecting at the end runs its
// finalizer inside the script.
TEST_F(AiApiTest, BroadphaseFindsUnitsNearestFirst)
{
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "local a = World.spawn_unit(w, 'units/box')\n"
                       "local b = World.spawn_unit(w, 'units/box')\n"
                       "local c = World.spawn_unit(w, 'units/box')\n"
                       // Fewer than 30 expected entries: a grid of one cell still answers.
                       "local grid = Broadphase(1.0, 10)\n"
                       "local ia = Broadphase.add(grid, a, Vector3(3, 0, 0), 0.5)\n"
                       "local ib = Broadphase.add(grid, b, Vector3(1, 0, 0), 0.5)\n"
                       "local ic = Broadphase.add(grid, c, Vector3(50, 0, 0), 0.5)\n"
                       "local found, n = Broadphase.query(grid, Vector3(0, 0, 0), 4, {})\n"
                       "assert(n == 2 and found[1] == b and found[2] == a, tostring(n))\n"
                       "Broadphase.move(grid, ic, Vector3(0.5, 0, 0))\n"
                       "Broadphase.remove(grid, ib)\n"
                       "found, n = Broadphase.query(grid, Vector3(0, 0, 0), 4, {})\n"
                       "assert(n == 2 and found[1] == c and found[2] == a)\n"
                       // Nothing found: the table is left as it was.
                       "local keep = {'x'}\n"
                       "local t, none = Broadphase.query(grid, Vector3(-100, 0, 0), 1, keep)\n"
                       "assert(t == keep and none == 0 and keep[1] == 'x' and #keep == 1)\n"
                       "grid = nil; collectgarbage()\n"),
              "");
}

// Agent a aims for x 30, past the mesh, and after 300 steps of 1/30 s (10 simulated seconds) it
// must stand between x 19 and the edge at x 20, still near y 5. Agent b follows a two-point path
// ending at x 15. The tail checks the calls that must not raise: an update of zero time, follow
// and hold on a live agent, agent_speed on a removed agent (it reads 0), and an update after the
// mesh is cleared, which keeps a on z 0.
TEST_F(AiApiTest, FlockWalksTheLevelMeshAndAnswersQueries)
{
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "local level = World.load_level(w, 'levels/field')\n"
                       "local mesh = Level.navigation_mesh(level)\n"
                       "assert(type(mesh) == 'userdata')\n"
                       "local bare = World.load_level(Application.new_world(), 'levels/bare')\n"
                       "assert(Level.navigation_mesh(bare) == nil)\n"
                       "local f = Flock()\n"
                       "Flock.set_navigation_mesh(f, mesh)\n"
                       "local a = Flock.add_agent(f, Vector3(1, 5, 0), 0.5, 3)\n"
                       "local b = Flock.add_agent(f, Vector3(1, 8, 0), 0.5, 3)\n"
                       "assert(a == 0 and b == 1 and Flock.num_agents(f) == 2)\n"
                       "assert(Flock.agent_speed(f, a) == 0 and Flock.agent_radius(f, a) == 0.5)\n"
                       "assert(Flock.nearby(f, a, 0) == nil)\n"
                       "Flock.go_to(f, a, Vector3(30, 5, 0))\n"   // off the mesh: stops at its edge
                       "local path = Flock.add_path(f)\n"
                       "Flock.add_path_point(f, path, Vector3(5, 8, 0), 0.5)\n"
                       "Flock.add_path_point(f, path, Vector3(15, 8, 0), 0.5)\n"
                       "Flock.follow_path(f, b, path)\n"
                       "for i = 1, 300 do Flock.update(f, 1 / 30) end\n"
                       "local p = Flock.agent_position(f, a)\n"
                       "assert(p.x > 19 and p.x <= 20.0001 and math.abs(p.y - 5) < 1, p.x .. ' ' .. p.y)\n"
                       "local q = Flock.agent_position(f, b)\n"
                       "assert(math.abs(q.x - 15) < 1, q.x)\n"
                       "local r = Flock.agent_rotation(f, a)\n"
                       "assert(math.abs(Quaternion.norm(r) - 1) < 1e-4)\n"
                       // Facing its heading (toward +x), standing on the mesh's up.
                       "local fw, up = Quaternion.forward(r), Quaternion.up(r)\n"
                       "assert(fw.x > 0.8 and up.z > 0.99, fw.x .. ' ' .. up.z)\n"
                       "Flock.update(f, 0)\n"
                       "Flock.follow(f, a, b); Flock.hold(f, a)\n"
                       "Flock.remove_agent(f, b)\n"
                       "assert(Flock.agent_speed(f, b) == 0)\n"
                       "Flock.set_navigation_mesh(f, nil)\n"
                       "Flock.update(f, 1 / 30)\n"
                       "assert(Flock.agent_position(f, a).z == 0)\n"),
              "");
}

TEST_F(AiApiTest, VisualizerPosesUnitsFromAgentsAndTemplatesAndRetiresHoldingAgents)
{
    // The 15 pose templates are spawned out of the way at z -10. The near agent at x 2 starts
    // closest to the camera at the origin, far starts at x 40, and idle at x -20 is never given a
    // goal. Eight steps of 0.25 s run both the flock and the visualizer. The script takes the last
    // entry of World.units as the single visual unit that add_unit spawned. After clear_units only
    // the 15 templates remain.
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "local templates = {}\n"
                       "for i = 1, 15 do templates[i] = World.spawn_unit(w, 'units/pose', Vector3(0, 0, -10)) end\n"
                       "local f = Flock()\n"
                       "local near = Flock.add_agent(f, Vector3(2, 0, 0), 0.5, 2)\n"
                       "local far = Flock.add_agent(f, Vector3(40, 0, 0), 0.5, 2)\n"
                       "local idle = Flock.add_agent(f, Vector3(-20, 0, 0), 0.5, 2)\n"
                       "Flock.go_to(f, near, Vector3(2, 50, 0))\n"
                       "Flock.go_to(f, far, Vector3(40, 50, 0))\n"
                       "local view = FlockVisualizer(w, f, 0)\n"
                       "FlockVisualizer.add_unit(view, 'units/walker')\n"   // one unit: the nearest agent's
                       "FlockVisualizer.set_templates(view, templates)\n"
                       "FlockVisualizer.set_camera(view, Vector3(0, 0, 0), Vector3(1, 0, 0))\n"
                       "for i = 1, 8 do Flock.update(f, 0.25); FlockVisualizer.visualize(view, 0.25) end\n"
                       "local units = World.units(w)\n"
                       "local shown = units[#units]\n"
                       "local p, q = Unit.local_position(shown, 0), Flock.agent_position(f, near)\n"
                       "assert(math.abs(p.x - q.x) < 1e-4 and math.abs(p.y - q.y) < 1e-4, tostring(p) .. tostring(q))\n"
                       // The blend is done: the child node carries the template's pose.
                       "local arm = Unit.local_position(shown, 1)\n"
                       "assert(math.abs(arm.z - 2) < 1e-4 and math.abs(arm.x) < 1e-4, tostring(arm))\n"
                       // The agent that held has been retired.
                       "assert(not pcall(Flock.go_to, f, idle, Vector3(0, 0, 0)))\n"
                       "assert(pcall(Flock.go_to, f, far, Vector3(0, 0, 0)))\n"
                       "FlockVisualizer.clear_units(view)\n"
                       "assert(World.num_units(w) == 15)\n"
                       "view = nil; collectgarbage()\n"),
              "");
}

// Animated templates with an actor: a strider whose state machine has a "speed" variable and
// plays a one-second stride moving its leg from x 0 to x 1.
class AiTemplateTest : public BootScriptTest {
  protected:
    using Compile = bool (*)(const char *, u64, std::vector<u8> &, std::string &);
    // Runs any tool compiler that has the same signature as compile_level_source and returns its
    // output as a string. A failed compile is reported as a test failure with the compiler's error
    // text.
    static std::string compiled(Compile compile, const char *source)
    {
        std::vector<u8> out;
        std::string error;
        EXPECT_TRUE(compile(source, strlen(source), out, error)) << error;
        return std::string(out.begin(), out.end());
    }
    // Builds the physics properties blob. The material "wood", the shape template "default" and
    // the actor template "static" must match the names the strider unit's actor refers to, or that
    // unit's body cannot be built.
    static std::string properties()
    {
        PhysicsPropertiesWriter w;
        w.material("wood", {0, 0.5f, 0.1f, 0.6f, 0, 0});
        w.shape_template("default", 0, {1, 1});
        w.actor_template("static", ActorTemplate{});
        const std::vector<u8> bytes = w.write();
        return std::string(bytes.begin(), bytes.end());
    }

    // Swaps in a real physics SDK, created on the application's thread pool, and the per-world
    // physics and animation services. It also registers the physics and animation resource types,
    // so that the physics_properties, bones, state_machine and animation entries in this package
    // can be loaded.
    AiTemplateTest()
    {
        services.create_physics = [](Allocator &allocator, Application &application) -> IPhysicsService * {
            return create_physics_sdk(allocator, application.thread_pool());
        };
        world_services.physics = create_physics_service;
        world_services.animation = create_animation_service;
        register_resource_types = [](ResourceManager &manager) {
            register_physics_resource_types(manager);
            register_animation_resource_types(manager);
        };
        // The stride's leg track moves linearly from x 0 at time 0 to x 1 at time 1, so a
        // template's leg x equals its time into the loop. That is why 0.2 s ahead shows up as a
        // leg 0.2 further along. The "speed" variable starts at 7, so reading 0, 0.5 or 1 later
        // shows that the visualizer set it.
        write_data({
            {"package", "boot",
             package_resource({{"physics_properties", "physics/test"}, {"unit", "units/strider"},
                               {"bones", "units/strider"}, {"state_machine", "units/strider"},
                               {"animation", "anim/stride"}})},
            {"physics_properties", "physics/test", properties()},
            {"unit", "units/strider",
             compiled_unit("nodes = [ { name = \"root\" } { name = \"leg\" parent = \"root\" } ]\n"
                           "animated = true\nstate_machine = \"units/strider\"\n"
                           "actors = [ { name = \"body\" node = \"root\" template = \"static\"\n"
                           "  shapes = [ { kind = 1 material = \"wood\" template = \"default\" parameters = [0.5 0.5 0.5] } ] } ]\n")},
            {"bones", "units/strider", compiled(compile_bones_source, "bones = [\"root\" \"leg\"]")},
            {"state_machine", "units/strider",
             compiled(compile_state_machine_source,
                      "variables = [ { name = \"speed\" value = 7 } ]\n"
                      "layers = [ { initial = \"stride\" states = [\n"
                      "  { name = \"stride\" animations = [\"anim/stride\"] loop = true } ] } ]\n")},
            {"animation", "anim/stride",
             compiled(compile_animation_source,
                      "length = 1 tracks = [ { node = \"root\" keys = [ { time = 0 } ] }\n"
                      "  { node = \"leg\" keys = [ { time = 0 position = [0 0 0] } { time = 1 position = [1 0 0] } ] } ]\n")},
        });
    }
};

// Template k plays speed band k div 5 at phase k mod 5: its "speed" is set to the band's and
// it runs ahead by 0.2 s a phase, so the leg of each template of a band stands 0.2 further
// along the stride than the one before; hidden templates have no actor. A visual unit has
// its actor while an agent shows it and loses it when the agent leaves the scene.
TEST_F(AiTemplateTest, TemplatesGetTheirBandsSpeedAndPhaseAndHiddenUnitsLoseTheirActors)
{
    // One template's expectations: its zero-based index, the speed its band must carry and how far
    // its phase leads the band's first template.
    struct Case {
        u32 k;
        f32 speed;
        f32 ahead; // seconds ahead of the band's first template
    };
    // Band is k div 5 and phase is k mod 5. Bands 0, 1 and 2 carry speeds 0, 0.5 and 1, and each
    // phase adds 0.2 s. Example: k 7 is band 1, so its speed is 0.5, and it is phase 2, so its leg
    // must stand 0.4 past that of template 5.
    const Case cases[] = {
        {0, 0.0f, 0.0f},  {1, 0.0f, 0.2f},  {2, 0.0f, 0.4f},  {3, 0.0f, 0.6f},  {4, 0.0f, 0.8f},
        {5, 0.5f, 0.0f},  {6, 0.5f, 0.2f},  {7, 0.5f, 0.4f},  {8, 0.5f, 0.6f},  {9, 0.5f, 0.8f},
        {10, 1.0f, 0.0f}, {11, 1.0f, 0.2f}, {12, 1.0f, 0.4f}, {13, 1.0f, 0.6f}, {14, 1.0f, 0.8f},
    };
    // Collects three Lua checks per template. They are spliced into the script after the speed,
    // leg and check helpers are defined.
    std::string checks;
    for (const Case &c : cases) {
        // Integer division rounds k down to the band's first index: k 13 gives 13 / 5 = 2, times 5
        // = 10.
        const u32 first = c.k / 5 * 5;
        char line[400];
        // speed and leg take zero-based k and add 1 themselves, but the actor check indexes the
        // Lua table t directly, so it is passed k + 1. The floats are cast to double because they
        // go through printf-style varargs for %g.
        snprintf(line, sizeof line,
                 "check(%u, math.abs(speed(%u) - %g) < 1e-6, 'speed ' .. speed(%u))\n"
                 "check(%u, math.abs(leg(%u) - leg(%u) - %g) < 1e-4, 'leg ' .. leg(%u) .. ' first ' .. leg(%u))\n"
                 "check(%u, Unit.actor(t[%u], 'body') == nil, 'a hidden template keeps its actor')\n",
                 c.k, c.k, double(c.speed), c.k, c.k, c.k, first, double(c.ahead), c.k, first, c.k, c.k + 1);
        checks += line;
    }
    // A freshly spawned strider still has its body actor, while the visual unit that add_unit
    // spawns has none until an agent shows it. World.update of 0.1 s advances the world once
    // before the checks read speeds and leg positions. The two steps at the end show the actor
    // coming back while the agent is shown, and going away after hold takes the agent out of the
    // scene.
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "t = {}\n"
                       "for i = 1, 15 do t[i] = World.spawn_unit(w, 'units/strider', Vector3(0, 0, -10)) end\n"
                       "assert(Unit.actor(t[1], 'body') ~= nil)\n"
                       "local f = Flock()\n"
                       "local a = Flock.add_agent(f, Vector3(2, 0, 0), 0.5, 2)\n"
                       "Flock.go_to(f, a, Vector3(2, 50, 0))\n"
                       "local view = FlockVisualizer(w, f, 0)\n"
                       "FlockVisualizer.add_unit(view, 'units/strider')\n"
                       "local units = World.units(w)\n"
                       "local shown = units[#units]\n"
                       "assert(Unit.actor(shown, 'body') == nil, 'a unit no agent shows yet is out of the scene')\n"
                       "FlockVisualizer.set_templates(view, t)\n"
                       "World.update(w, 0.1)\n"
                       "function speed(k) local u = t[k + 1]\n"
                       "  return Unit.animation_get_variable(u, Unit.animation_find_variable(u, 'speed')) end\n"
                       "function leg(k) return Unit.local_position(t[k + 1], 1).x end\n"
                       "function check(k, ok, what) if not ok then error('template ' .. k .. ': ' .. what) end end\n" +
                       checks +
                       "Flock.update(f, 0.25); FlockVisualizer.visualize(view, 0.25)\n"
                       "assert(Unit.actor(shown, 'body') ~= nil, 'shown for the agent: its actor is back')\n"
                       "Flock.hold(f, a)\n"
                       "Flock.update(f, 0.25); FlockVisualizer.visualize(view, 0.25)\n"
                       "assert(Unit.actor(shown, 'body') == nil, 'the agent left the scene: no actor')\n"
                       "view = nil; collectgarbage()\n"),
              "");
}

// With radius 1, the units at x 0, 10, 0.5 and 30 give a single pair: the first and third, at
// distance 0.5. It comes back as a flat list of zero-based indices 0 and 2, in either order. An
// empty unit list yields an empty table rather than an error.
TEST_F(AiApiTest, FindIntersectingUnitsGivesZeroBasedPairs)
{
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "local u = {}\n"
                       "for i, x in ipairs({0, 10, 0.5, 30}) do u[i] = World.spawn_unit(w, 'units/box', Vector3(x, 0, 0)) end\n"
                       "local pairs = AI.find_intersecting_units(u, 1)\n"
                       "assert(#pairs == 2)\n"
                       "assert((pairs[1] == 0 and pairs[2] == 2) or (pairs[1] == 2 and pairs[2] == 0))\n"
                       "assert(#AI.find_intersecting_units({}, 1) == 0)\n"),
              "");
}

// The finalizers are script functions too, and a value's metatable and environment are
// a script's to change (the debug library): none of it makes the engine read or free
// memory that is not the object's own.
TEST_F(AiApiTest, FinalizersAndSwappedTablesTakeOnlyTheirOwnValues)
{
    // Each finalizer is fed values it does not own (plain and metatable-carrying proxies, a
    // number, a file handle, a Vector3) and must leave them alone. A grid given Flock's metatable
    // is neither released by Flock.__gc nor accepted by Flock.num_agents, and after its own
    // metatable is restored it still answers queries. Each swapped environment for the visualizer
    // keeps the original second entry but replaces or drops the first, and every such swap makes
    // clear_units raise. Restoring the kept environment makes clear_units work again.
    EXPECT_EQ(run_boot(R"(
for _, gc in ipairs({ Flock.__gc, Broadphase.__gc, FlockVisualizer.__gc }) do
    gc(newproxy()); gc(newproxy(true)); gc(42); gc(io.stdout); gc(Vector3(1, 2, 3))
end
local flock = Flock()
local grid = Broadphase(1, 4)
debug.setmetatable(grid, Flock)
Flock.__gc(grid)
local ok, e = pcall(Flock.num_agents, grid)
assert(not ok and tostring(e):find('Flock expected', 1, true), tostring(e))
debug.setmetatable(grid, Broadphase)
assert(#Broadphase.query(grid, Vector3(0, 0, 0), 1, {}) == 0)
local w = Application.new_world()
local view = FlockVisualizer(w, flock, 0)
local kept = debug.getfenv(view)
for _, swapped in ipairs({ { newproxy(), kept[2] }, { Flock(), kept[2] }, { grid, kept[2] }, {} }) do
    debug.setfenv(view, swapped)
    local ok, e = pcall(FlockVisualizer.clear_units, view)
    assert(not ok and tostring(e):find('its Flock has been released', 1, true), tostring(e))
end
debug.setfenv(view, kept)
FlockVisualizer.clear_units(view)
print('finalizers done')
)"),
              "");
    // Counting the final print in the log confirms that the whole script ran to its end, and ran
    // exactly once.
    EXPECT_EQ(log.count("[Lua] finalizers done"), 1);
}

// A value whose metatable a script removed (debug.setmetatable) goes without its finalizer:
// what it owned is freed after the state closes. A Flock left behind used to leave its
// allocator listed, and the program crashed at exit.
TEST_F(AiApiTest, ObjectsOfValuesStrippedOfTheirMetatableAreFreedWhenTheGameCloses)
{
    struct Case {
        const char *name;
        const char *make; // sets `v`
    };
    // Each snippet assigns the local v that the wrapper declares. The third case also strips the
    // flock behind the visualizer, so neither object's finalizer runs.
    const Case cases[] = {
        {"flock", "v = Flock(); Flock.add_agent(v, Vector3(1, 1, 0), 0.5, 1)"},
        {"visualizer", "local f = Flock(); v = FlockVisualizer(Application.new_world(), f, 0)"},
        {"visualizer and its flock", "local f = Flock(); v = FlockVisualizer(Application.new_world(), f, 0)\n"
                                     "debug.setmetatable(f, nil)"},
        {"broadphase", "v = Broadphase(1, 4)"},
    };
    // The log is cleared for each case. The script strips v's metatable, drops it and runs two
    // full collections; two are needed because in Lua 5.1 a userdata that is finalized is freed
    // only in the cycle after. Then app.reset() closes the game, and no "live allocations" line
    // may appear, meaning everything the stripped object owned was freed at close.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(run_boot(std::string("local v\n") + c.make + "\ndebug.setmetatable(v, nil)\nv = nil\n"
                                                               "collectgarbage(); collectgarbage()\nprint('stripped')\n"),
                  "");
        // Shows that the script ran past the collections, so the leak check below covers a run
        // that finished.
        EXPECT_EQ(log.count("[Lua] stripped"), 1);
        app.reset();
        EXPECT_EQ(log.count("live allocations"), 0);
    }
}

TEST_F(AiApiTest, BadArgumentsRaiseErrorsNamingTheFunctionAndArgument)
{
    // A Lua snippet, plus a substring its failure text must contain. Several expected messages
    // stop before the closing parenthesis because the rest of the text varies.
    struct Case {
        const char *code;
        const char *message;
    };
    // Worked ranges: with one agent, valid agent indices are [0, 0], so hold(f, 1) fails. The
    // nearby slot index allows [0, 5], so 6 fails. set_templates wants 15 units, 5 phases times 3
    // speed bands, the same count the template test spawns. Infinite and NaN numbers are rejected
    // as not finite, before any other use.
    const Case cases[] = {
        {"Broadphase(0, 10)", "bad argument #2 to 'Broadphase.__call' (the largest radius must be above 0)"},
        {"Broadphase('x', 10)", "bad argument #2 to 'Broadphase.__call'"},
        {"local g = Broadphase(1, 10)\nBroadphase.remove(g, 0)",
         "bad argument #2 to 'Broadphase.remove' (not an entry of this broadphase (removed or never added))"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\nlocal g = Broadphase(1, 10)\n"
         "local e = Broadphase.add(g, u, Vector3(0, 0, 0), 1)\nBroadphase.remove(g, e)\nBroadphase.remove(g, e)",
         "bad argument #2 to 'Broadphase.remove' (not an entry of this broadphase"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\nWorld.destroy_unit(w, u)\n"
         "Broadphase.add(Broadphase(1, 10), u, Vector3(0, 0, 0), 1)",
         "bad argument #2 to 'Broadphase.add' (the unit has been destroyed)"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\n"
         "Broadphase.add(Broadphase(1, 10), u, Vector3(0, 0, 0), -1)",
         "bad argument #4 to 'Broadphase.add' (a number of at least 0 expected)"},
        {"Broadphase.query(Broadphase(1, 10), Vector3(0, 0, 0), 1, nil)", "bad argument #4 to 'Broadphase.query'"},
        {"Broadphase.query(Flock(), Vector3(0, 0, 0), 1, {})", "bad argument #1 to 'Broadphase.query' (Broadphase expected"},
        {"local g = Broadphase(1, 10)\nBroadphase.__gc(g)\nBroadphase.query(g, Vector3(0, 0, 0), 1, {})",
         "bad argument #1 to 'Broadphase.query' (Broadphase has been released)"},
        {"Flock.go_to(Flock(), 0, Vector3(1, 0, 0))", "bad argument #2 to 'Flock.go_to' (the flock has no agents)"},
        {"local f = Flock()\nFlock.add_agent(f, Vector3(0, 0, 0), 1, 1)\nFlock.hold(f, 1)",
         "bad argument #2 to 'Flock.hold' (1 out of range [0, 0])"},
        {"local f = Flock()\nFlock.add_agent(f, Vector3(0, 0, 0), 1, 1)\nFlock.remove_agent(f, 0)\nFlock.go_to(f, 0, Vector3(1, 0, 0))",
         "bad argument #2 to 'Flock.go_to' (the agent has been removed)"},
        {"local f = Flock()\nFlock.add_agent(f, Vector3(0, 0, 0), 1, 1)\nFlock.follow(f, 0, 0)",
         "bad argument #3 to 'Flock.follow' (an agent cannot follow itself)"},
        {"local f = Flock()\nFlock.add_agent(f, Vector3(0, 0, 0), 1, 1)\nFlock.follow_path(f, 0, 0)",
         "bad argument #3 to 'Flock.follow_path' (the flock has no paths)"},
        {"local f = Flock()\nFlock.add_agent(f, Vector3(0, 0, 0), 1, 1)\nFlock.nearby(f, 0, 6)",
         "bad argument #3 to 'Flock.nearby' (6 out of range [0, 5])"},
        {"Flock.add_agent(Flock(), Vector3(0, 0, 0), 1/0, 1)", "bad argument #3 to 'Flock.add_agent' (a finite number expected)"},
        {"Flock.add_agent(Flock(), Vector3(0/0, 0, 0), 1, 1)", "bad argument #2 to 'Flock.add_agent' (a finite Vector3 expected)"},
        {"Flock.update(Flock(), -1)", "bad argument #2 to 'Flock.update' (a number of at least 0 expected)"},
        {"Flock.set_navigation_mesh(Flock(), 12)", "bad argument #2 to 'Flock.set_navigation_mesh' (navigation mesh expected"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\n"
         "Flock.set_navigation_mesh(Flock(), u)",
         "bad argument #2 to 'Flock.set_navigation_mesh' (navigation mesh expected"},
        // A light userdata the engine handed out is no mesh, whatever its address.
        {"Flock.set_navigation_mesh(Flock(), Vector3(0, 0, 0))",
         "bad argument #2 to 'Flock.set_navigation_mesh' (navigation mesh expected"},
        {"local w = Application.new_world()\nlocal mesh = Level.navigation_mesh(World.load_level(w, 'levels/field'))\n"
         "Application.release_world(w)\nApplication.release_resource_package(nil)",
         "bad argument #1 to 'Application.release_resource_package'"},
        {"AI.find_intersecting_units(3, 1)", "bad argument #1 to 'AI.find_intersecting_units'"},
        {"FlockVisualizer(3, Flock(), 0)", "bad argument #2 to 'FlockVisualizer.__call' (World expected"},
        {"local w = Application.new_world()\nlocal v = FlockVisualizer(w, Flock(), 0)\n"
         "FlockVisualizer.set_templates(v, {World.spawn_unit(w, 'units/pose')})",
         "bad argument #2 to 'FlockVisualizer.set_templates' (15 template units needed (5 phases x 3 speed bands), got 1)"},
        {"local w = Application.new_world()\nlocal v = FlockVisualizer(w, Flock(), 0)\n"
         "FlockVisualizer.add_unit(v, 'units/missing')",
         "FlockVisualizer.add_unit: the unit 'units/missing' could not be spawned"},
        {"local w = Application.new_world()\nlocal v = FlockVisualizer(w, Flock(), 0)\n"
         "Application.release_world(w)\nFlockVisualizer.visualize(v, 0.1)",
         "bad argument #1 to 'FlockVisualizer.visualize' (its World has been released)"},
        {"local w = Application.new_world()\nlocal f = Flock()\nlocal v = FlockVisualizer(w, f, 0)\n"
         "Flock.__gc(f)\nFlockVisualizer.visualize(v, 0.1)",
         "bad argument #1 to 'FlockVisualizer.visualize' (its Flock has been released)"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\nWorld.destroy_unit(w, u)\n"
         "AI.find_intersecting_units({u}, 1)",
         "bad argument #1 to 'AI.find_intersecting_units' (unit 1 has been destroyed)"},
        {"AI.find_intersecting_units({}, -1)", "bad argument #2 to 'AI.find_intersecting_units'"},
    };
    // Each case clears the log and checks for its message as a substring of the failure run_boot
    // returns. It then resets the application, so one case's worlds, objects and errors cannot
    // carry into the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        log.clear();
        const std::string failure = run_boot(c.code);
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
        app.reset();
    }
}

} // namespace
} // namespace tallow::test

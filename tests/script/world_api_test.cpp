// The World, Unit and Application tables over real worlds: a boot script in a whole
// Application over a loose-file database with two compiled units.
#include "boot_script_fixture.h"
#include "finalizer_probe.h"

#include "render/config/render_configuration.h"
#include "tests/support/writers/material_writer.h"
#include "tools/world/level_compiler.h"
#include "world/world.h"

#include <cstring>

namespace tallow::test {
namespace {

// Compiles level source text with the level compiler and returns its bytes as a std::string, the
// form the data tables below take. A compile failure is recorded as a non-fatal test failure that
// carries the compiler's error. Whatever bytes were produced are still returned, so the fixture
// goes on writing its data.
std::string compiled_level(const char *source)
{
    std::vector<u8> out;
    std::string error;
    // strlen gives the length, so the source must be a NUL-terminated string with no NUL inside
    // it.
    EXPECT_TRUE(compile_level_source(source, strlen(source), out, error)) << error;
    return std::string(out.begin(), out.end());
}

// Fixture for the World, Unit, Level and Application tests. Its constructor writes the shared data
// set before each test, and each test then runs a boot script through run_boot and reads the log.
// The boot package lists three units and two levels. The "extra" package is not part of it, so its
// unit and level are available only while a script has that package loaded.
class WorldApiTest : public BootScriptTest {
  protected:
    WorldApiTest()
    {
        // Each entry is a resource type, a resource name and its compiled bytes. units/box has a
        // single root node, units/post and units/extra have a root and a child "top" at (0, 0, 3),
        // and units/arm has a root with children at (1, 0, 0) and (0, 1, 0); the tests' expected
        // positions follow from these. levels/yard places one box at (1, 2, 3), carries a "title"
        // datum and a three-point spline, and its flow spawns a box on the "open" event.
        write_data({
            {"package", "boot",
             package_resource({{"unit", "units/box"}, {"unit", "units/post"}, {"unit", "units/arm"},
                               {"level", "levels/yard"}, {"level", "levels/garden"}})},
            // Its spawn node's name is its own: the line about a missing callback is written
            // once per node and method for the program's life.
            {"level", "levels/garden",
             compiled_level("units = [ ]\n"
                            "flow = { variables = [ { name = \"u\" type = \"unit\" } ]\n"
                            "  nodes = [ { name = \"opened\" type = \"event\" on = [\"open\"] next = [\"plant\"] }\n"
                            "            { name = \"plant\" type = \"spawn_unit\" unit = \"units/box\"\n"
                            "              variable = \"u\" position = [0 0 1] } ] }\n")},
            {"unit", "units/arm",
             compiled_unit("nodes = [ { name = \"root\" }\n"
                           "  { name = \"a\" parent = \"root\" position = [1 0 0] }\n"
                           "  { name = \"b\" parent = \"root\" position = [0 1 0] } ]\n")},
            {"level", "levels/yard",
             compiled_level("units = [ { name = \"first\" unit = \"units/box\" position = [1 2 3] } ]\n"
                            "data = { title = \"yard\" }\n"
                            "splines = [ { name = \"path\" points = [ [0 0 0] [1 0 0] [1 1 0] ] } ]\n"
                            "flow = { variables = [ { name = \"u\" type = \"unit\" } ]\n"
                            "  nodes = [ { name = \"opened\" type = \"event\" on = [\"open\"] next = [\"drop\"] }\n"
                            "            { name = \"drop\" type = \"spawn_unit\" unit = \"units/box\"\n"
                            "              variable = \"u\" position = [0 0 1] } ] }\n")},
            {"unit", "units/box", compiled_unit("nodes = [ { name = \"root\" } ]\n")},
            // A package of its own, unloaded by scripts while its units live.
            {"package", "extra", package_resource({{"unit", "units/extra"}, {"level", "levels/far"}})},
            {"unit", "units/extra",
             compiled_unit("nodes = [ { name = \"root\" }\n"
                           "  { name = \"top\" parent = \"root\" position = [0 0 3] } ]\n")},
            {"level", "levels/far",
             compiled_level("units = [ { name = \"far\" unit = \"units/extra\" position = [5 0 0] } ]\n")},
            {"unit", "units/post",
             compiled_unit("nodes = [ { name = \"root\" }\n"
                           "  { name = \"top\" parent = \"root\" position = [0 0 3] } ]\n")},
        });
    }
};

// Covers spawning with each argument count, reading poses, listing, debug names, moving, linking
// and destroying units. Units are listed in spawn order, so all[1] is a and all[4] is d; the
// failed spawn of units/missing returns nil and adds nothing to the count. units/post's top node
// sits at (0, 0, 3), so a quarter turn about Vector3.up() leaves it at z 3 with x near 0, and the
// root's local x axis turns to point along y.
TEST_F(WorldApiTest, ScriptsSpawnMoveLinkAndListUnits)
{
    // run_boot returns the boot script's failure text, so an empty string means the whole script
    // ran without raising. The debug name has the form "#ID[", hex digits, "]": with 4 + 1 frame
    // characters, a length of 21 leaves 16 hex digits. Moving d's root to (5, 1, 0) and updating
    // puts its top node at (5, 1, 3); linking a to that node and updating again carries a's root
    // there. The second destroy of d is a stale call that must do nothing.
    EXPECT_EQ(run_boot(
                  "local w = Application.new_world()\n"
                  "assert(#Application.worlds() == 1 and World.num_units(w) == 0 and #World.units(w) == 0)\n"
                  // spawn_unit with 2 to 5 arguments; nil counts as not given.
                  "local a = World.spawn_unit(w, 'units/box')\n"
                  "local p = Unit.world_position(a, 0); assert(p.x == 0 and p.y == 0 and p.z == 0)\n"
                  "local b = World.spawn_unit(w, 'units/box', Vector3(1, 2, 3))\n"
                  "p = Unit.local_position(b, 0); assert(p.x == 1 and p.y == 2 and p.z == 3)\n"
                  "local c = World.spawn_unit(w, 'units/post', nil, Quaternion(Vector3.up(), math.pi / 2))\n"
                  "p = Unit.world_position(c, 1); assert(math.abs(p.z - 3) < 1e-5 and math.abs(p.x) < 1e-5)\n"
                  "local m = Unit.local_pose(c, 0); assert(math.abs(Matrix4x4.x(m).y - 1) < 1e-5)\n"
                  "local d = World.spawn_unit(w, 'units/post', Vector3(5, 0, 0), nil, nil)\n"
                  "assert(Unit.node(d, 'top') == 1 and Unit.node(d, 'nothing') == -1)\n"
                  "assert(World.spawn_unit(w, 'units/missing') == nil)\n"
                  "assert(World.num_units(w) == 4)\n"
                  "local all = World.units(w); assert(#all == 4 and all[1] == a and all[4] == d)\n"
                  "assert(Unit.num_scene_graph_items(d) == 2 and Unit.scene_graph_parent(d, 1) == 0)\n"
                  "assert(select('#', Unit.scene_graph_parent(d, 0)) == 0)\n"
                  "assert(Unit.is_a(d, 'units/post') and not Unit.is_a(d, 'units/box'))\n"
                  "assert(Unit.debug_name(d):find('^#ID%[%x+%]$') and #Unit.debug_name(d) == 21)\n"
                  "assert(tostring(d):find(\"^%[Unit '#ID%[\") ~= nil, tostring(d))\n"
                  // Moving a node and updating the world moves its children.
                  "Unit.set_local_position(d, 0, Vector3(5, 1, 0))\n"
                  "World.update(w, 1 / 30)\n"
                  "p = Unit.world_position(d, 1); assert(p.x == 5 and p.y == 1 and p.z == 3)\n"
                  "World.link_unit(w, a, d, 1)\n"
                  "World.update(w)\n"
                  "p = Unit.world_position(a, 0); assert(p.x == 5 and p.y == 1 and p.z == 3, tostring(p))\n"
                  "World.unlink_unit(w, a)\n"
                  "World.destroy_unit(w, d)\n"
                  "assert(World.num_units(w) == 3 and not Unit.alive(d) and Unit.alive(a))\n"
                  "assert(tostring(d) == '[Unit (deleted)]')\n"
                  "World.destroy_unit(w, d)\n" // stale: nothing
                  "assert(World.time(w) > 0)\n"
                  "print('init done')"),
              "");
    // print output reaches the log with a "[Lua] " prefix; one such line shows the script ran to
    // its last line.
    EXPECT_EQ(log.count("[Lua] init done"), 1);
    // The script never released its world, so the Application still holds exactly one after boot,
    // and that world must report itself valid after the links, unlinks and destroys above.
    ASSERT_EQ(app->worlds().size(), 1u);
    EXPECT_TRUE(app->worlds()[0]->validate());
}

// units/arm is spawned at (0, 0, 1), with a at (1, 0, 0) and b at (0, 1, 0) under the root.
// Linking b (node 2) under a (node 1) keeps b where it stands, so its local position becomes (0,
// 1, 0) - (1, 0, 0) = (-1, 1, 0). Moving a to (2, 0, 0) then puts b at (0, 0, 1) + (2, 0, 0) +
// (-1, 1, 0) = (1, 1, 1). A parent must come before its child, and the root cannot be relinked.
TEST_F(WorldApiTest, NodesRelinkRotateAndCopyTheirPoses)
{
    // from_elements takes the nine rotation-and-scale elements and then the translation, and
    // element(4, 1) reads that translation's x. After a zero rotation replaces the scale of 2, the
    // diagonal reads 1 while the translation stays (3, 4, 5). Copying from arm to post sets post's
    // node 1 to (3, 4, 5). The reverse copy goes from a two-node unit into a three-node one and
    // must not raise.
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "local arm = World.spawn_unit(w, 'units/arm', Vector3(0, 0, 1))\n"
                       // b goes under a where it stands: its local pose is now relative to a.
                       "Unit.scene_graph_link(arm, 2, 1)\n"
                       "assert(Unit.scene_graph_parent(arm, 2) == 1)\n"
                       "local l = Unit.local_position(arm, 2)\n"
                       "assert(l.x == -1 and l.y == 1 and l.z == 0, tostring(l))\n"
                       "Unit.set_local_position(arm, 1, Vector3(2, 0, 0))\n"
                       "World.update(w, 0.1)\n"
                       "local p = Unit.world_position(arm, 2)\n"
                       "assert(p.x == 1 and p.y == 1 and p.z == 1, tostring(p))\n"
                       "assert(not pcall(Unit.scene_graph_link, arm, 1, 2), 'a parent after the node')\n"
                       "assert(not pcall(Unit.scene_graph_link, arm, 0, -1), 'the root stays')\n"
                       // A rotation replaces any scale and keeps the translation.
                       "Unit.set_local_pose(arm, 1, Matrix4x4.from_elements(2,0,0, 0,2,0, 0,0,2, 3,4,5))\n"
                       "Unit.set_local_rotation(arm, 1, Quaternion(Vector3.up(), 0))\n"
                       "local m = Unit.local_pose(arm, 1)\n"
                       "assert(Matrix4x4.element(m, 1, 1) == 1 and Matrix4x4.element(m, 2, 2) == 1)\n"
                       "assert(Matrix4x4.element(m, 4, 1) == 3 and Matrix4x4.element(m, 4, 3) == 5, tostring(m))\n"
                       // Only the nodes both units have are copied.
                       "local post = World.spawn_unit(w, 'units/post')\n"
                       "Unit.copy_scene_graph_local_from(post, arm)\n"
                       "p = Unit.local_position(post, 1)\n"
                       "assert(p.x == 3 and p.y == 4 and p.z == 5, tostring(p))\n"
                       "Unit.copy_scene_graph_local_from(arm, post)\n"
                       "Unit.set_moving(arm, 3)\n"
                       "assert(Unit.num_lights(arm) == 0 and Unit.num_actors(arm) == 0)\n"
                       "print('init done')"),
              "");
    // One "[Lua] init done" line shows every assert above passed.
    EXPECT_EQ(log.count("[Lua] init done"), 1);
}

// Each case is a separate boot script that must fail with a message containing the expected text.
// The check is by substring, so some expected messages stop before their closing parenthesis. The
// cases cover released worlds, destroyed units, out-of-range nodes and wrong argument types. They
// also cover time steps that are NaN (0 / 0), negative or infinite, a world without sound or
// physics, and Level or ResourcePackage values that are not live objects of that type.
TEST_F(WorldApiTest, StaleWorldsUnitsAndMissingServicesAreCleanErrors)
{
    struct Case {
        // Lua source of one boot script.
        const char *code;
        // Text that the script's failure message must contain somewhere.
        const char *message;
    };
    // units/box has only node 0, so asking for node 1 reports the range [0, 0]. In the
    // level-replacement case, a is still a Level userdata but no longer the world's level, so
    // reading through it must fail. The last two cases give the package metatable to a world
    // userdata and to a bare newproxy value; each must still be refused as not a ResourcePackage.
    const Case cases[] = {
        {"local w = Application.new_world()\nApplication.release_world(w)\nWorld.update(w)",
         "bad argument #1 to 'World.update' (World has been released)"},
        {"local w = Application.new_world()\nApplication.release_world(w)\nApplication.release_world(w)",
         "bad argument #1 to 'Application.release_world' (World has been released)"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\n"
         "World.destroy_unit(w, u)\nUnit.set_local_position(u, 0, Vector3(1, 2, 3))",
         "bad argument #1 to 'Unit.set_local_position' (the unit has been destroyed)"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\n"
         "Application.release_world(w)\nUnit.get_data(u, 'a')",
         "bad argument #1 to 'Unit.get_data' (the unit has been destroyed)"},
        {"local w = Application.new_world()\nlocal u = World.spawn_unit(w, 'units/box')\n"
         "Unit.local_pose(u, 1)",
         "bad argument #2 to 'Unit.local_pose' (1 out of range [0, 0])"},
        {"local w = Application.new_world()\nWorld.spawn_unit(w, 'units/box', 3)",
         "bad argument #3 to 'World.spawn_unit' (Vector3 expected, got number)"},
        {"World.update(Vector3(1, 2, 3))", "bad argument #1 to 'World.update' (World expected, got Vector3)"},
        {"World.update(Application.new_world(), 0 / 0)",
         "bad argument #2 to 'World.update' (a time step must be a finite number, zero or more)"},
        {"World.update(Application.new_world(), -1)",
         "bad argument #2 to 'World.update' (a time step must be a finite number, zero or more)"},
        {"World.update(Application.new_world(), 1 / 0)",
         "bad argument #2 to 'World.update' (a time step must be a finite number, zero or more)"},
        {"World.update_animations(Application.new_world(), -1 / 0)",
         "bad argument #2 to 'World.update_animations' (a time step must be a finite number, zero or more)"},
        {"World.play_sound(Application.new_world(), 'x')", "World.play_sound: this world has no sound service"},
        {"Unit.actor(World.spawn_unit(Application.new_world(), 'units/box'), 'x')",
         "bad argument #1 to 'Unit.actor' (the world has no physics"},
        {"Level.navigation_mesh(nil)", "bad argument #1 to 'Level.navigation_mesh' (not a live Level (released, replaced or another value))"},
        {"Level.spline(Vector3(1, 2, 3), 'x')", "bad argument #1 to 'Level.spline' (not a live Level (released, replaced or another value))"},
        // The replaced level's memory goes to the new one: its value must not pass for it.
        {"local w = Application.new_world()\nlocal a = World.load_level(w, 'levels/yard')\n"
         "local b = World.load_level(w, 'levels/yard')\nassert(a ~= b and World.level(w) == b)\n"
         "Level.get_data(a, 'title')",
         "bad argument #1 to 'Level.get_data' (not a live Level (released, replaced or another value))"},
        {"Level.spline(World.level(Application.new_world()), 'x')",
         "bad argument #1 to 'Level.spline' (not a live Level (released, replaced or another value))"},
        // Another userdata given the package metatable is no package.
        {"local mt = debug.getmetatable(Application.resource_package('extra'))\n"
         "local w = Application.new_world()\ndebug.setmetatable(w, mt)\nResourcePackage.has_loaded(w)",
         "bad argument #1 to 'ResourcePackage.has_loaded' (ResourcePackage expected"},
        {"local fake = newproxy(true)\n"
         "debug.setmetatable(fake, debug.getmetatable(Application.resource_package('extra')))\n"
         "ResourcePackage.load(fake)",
         "bad argument #1 to 'ResourcePackage.load' (ResourcePackage expected"},
    };
    for (const Case &c : cases) {
        // Adds the case's source to any assertion message below, so a failure names its script.
        SCOPED_TRACE(c.code);
        // Clears the log so one case's lines do not leak into the next.
        log.clear();
        std::string failure = run_boot(c.code);
        // find gives npos when the text is absent, and that includes a script that unexpectedly
        // succeeded and returned an empty string.
        EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
        // Drops the Application this case booted, so worlds and units from one case do not carry
        // into the next.
        app.reset();
    }
}

// Checks level loading: the level's units spawn in place, its data, splines and flow events
// answer, and the script value passed to load_level stays held until the world is released or the
// level is replaced. The weak-keyed table keeps an entry only while something else references its
// key. An entry that survives two full collections shows the level still holds the value, and an
// emptied table shows it let go.
TEST_F(WorldApiTest, LevelsLoadSpawnAnswerAndGiveTheirScriptValueBack)
{
    // The yard's spline 'path' has three points, the third at (1, 1, 0), and an unknown spline
    // name gives an empty table. Triggering 'open' runs the flow's drop node, which adds a second
    // unit. The third load gives the level a table whose spawn_unit runs during that node. Inside
    // it, releasing the world and updating it must both raise. update_refused is a global so that
    // the outer assert can read it.
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "assert(tostring(World.level(w)) == '[NULL]')\n"
                       "weak = setmetatable({}, {__mode = 'k'})\n"
                       "local value = {}\n"
                       "weak[value] = true\n"
                       "local level = World.load_level(w, 'levels/yard', value)\n"
                       "value = nil\n"
                       "assert(World.level(w) == level and tostring(level) == '[Level]')\n"
                       "assert(World.num_units(w) == 1)\n"
                       "local p = Unit.world_position(World.units(w)[1], 0)\n"
                       "assert(p.x == 1 and p.y == 2 and p.z == 3)\n"
                       "assert(Level.get_data(level, 'title') == 'yard' and Level.has_data(level, 'title'))\n"
                       "assert(not Level.has_data(level, 'other'))\n"
                       "local s = Level.spline(level, 'path')\n"
                       "assert(#s == 3 and s[3].x == 1 and s[3].y == 1)\n"
                       "assert(#Level.spline(level, 'none') == 0)\n"
                       "Level.trigger_event(level, 'open')\n"
                       "assert(World.num_units(w) == 2, 'the level flow spawned a unit')\n"
                       "collectgarbage(); collectgarbage()\n"
                       "assert(next(weak) ~= nil, 'the level keeps its script value')\n"
                       "Application.release_world(w)\n"
                       "collectgarbage(); collectgarbage()\n"
                       "assert(next(weak) == nil, 'the value goes with the world')\n"
                       "assert(tostring(level) == '[Level (released)]')\n"
                       "local ok, e = pcall(Level.get_data, level, 'title')\n"
                       "assert(not ok and e:find('not a live Level', 1, true), e)\n"
                       // A replaced level gives its value back too.
                       "w = Application.new_world()\n"
                       "value = {}\n"
                       "weak[value] = true\n"
                       "World.load_level(w, 'levels/yard', value)\n"
                       "value = nil\n"
                       "local second = World.load_level(w, 'levels/yard')\n"
                       "collectgarbage(); collectgarbage()\n"
                       "assert(next(weak) == nil, 'the replaced level gave its value back')\n"
                       "Level.trigger_level_loaded(second)\n"
                       // A level callback cannot pull the world from under its flow run.
                       "local inner\n"
                       "local script = {spawn_unit = function(self, u)\n"
                       "  inner = {pcall(Application.release_world, w)}\n"
                       "  local ok, e = pcall(World.update, w, 0.1)\n"
                       "  update_refused = not ok and e:find('from inside its own flow run', 1, true)\n"
                       "end}\n"
                       "local third = World.load_level(w, 'levels/yard', script)\n"
                       "Level.trigger_event(third, 'open')\n"
                       "assert(inner and not inner[1] and inner[2]:find('cannot be released while its flow runs', 1, true),\n"
                       "       inner and tostring(inner[2]))\n"
                       "assert(update_refused)\n"
                       "ok, e = pcall(World.load_level, w, 'levels/missing')\n"
                       "assert(not ok and e:find(\"no \\\"level\\\" resource 'levels/missing' is loaded\", 1, true), e)\n"
                       "print('init done')"),
              "");
    // One "[Lua] init done" line shows every assert above passed.
    EXPECT_EQ(log.count("[Lua] init done"), 1);
}

// levels/garden's flow spawns a box on "open" through node "plant", calling the level object's
// spawn_unit, which the given table lacks; the table has only opened. Two triggers must still give
// two units, and the log line must appear once.
TEST_F(WorldApiTest, ALevelsSpawnNodeCallingAMissingMethodNamesTheNode)
{
    // A level's spawn_unit node calls the level object's spawn_unit: without one, the line
    // used to be only "Callback function not found: spawn_unit", at every spawn.
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "local level = World.load_level(w, 'levels/garden', { opened = function() end })\n"
                       "Level.trigger_event(level, 'open')\n"
                       "Level.trigger_event(level, 'open')\n"
                       "assert(World.num_units(w) == 2)\n"
                       "print('init done')"),
              "");
    // The script must reach its end even though the callback was missing at both spawns.
    EXPECT_EQ(log.count("[Lua] init done"), 1);
    // The level's debug name varies, so the message is matched as the part before that name and
    // the part after it. The second part names the node kind, the node 'plant' and the one
    // function the object has, opened.
    EXPECT_EQ(log.count("Callback function not found: spawn_unit (called by the level #ID["), 1);
    EXPECT_EQ(log.count("flow, spawn_unit node 'plant'; the callback object has: opened)"), 1);
    // Counting the bare prefix shows that the second trigger wrote no further report in any
    // wording.
    EXPECT_EQ(log.count("Callback function not found"), 1) << "once per node, not per spawn";
}

// Units and the level made from a package's resources keep them after the package is
// unloaded and released; they are freed with the last of their users.
TEST_F(WorldApiTest, UnloadingAPackageLeavesItsLiveUnitsAndLevelWhole)
{
    // units/extra's top node is at (0, 0, 3). The level places far at (5, 0, 0), so its top is at
    // (5, 0, 3); u, moved to (2, 0, 0), has its top at (2, 0, 3). u is spawned before the level
    // loads, so far is second in World.units. Both are units/extra and share a debug name, so
    // reading far's name after u is destroyed shows the resource still serves far. In a new world
    // after the release, units/extra can no longer be spawned.
    EXPECT_EQ(run_boot("local w = Application.new_world()\n"
                       "local p = Application.resource_package('extra')\n"
                       "ResourcePackage.load(p)\n"
                       "ResourcePackage.flush(p)\n"
                       "local u = World.spawn_unit(w, 'units/extra', Vector3(1, 0, 0))\n"
                       "local level = World.load_level(w, 'levels/far')\n"
                       "local name = Unit.debug_name(u)\n"
                       "ResourcePackage.unload(p)\n"
                       "Application.release_resource_package(p)\n"
                       "assert(Unit.debug_name(u) == name)\n"
                       "assert(World.spawn_unit(w, 'units/extra') == nil, 'no package loads it')\n"
                       "assert(World.num_units(w) == 2)\n"
                       "Unit.set_local_position(u, 0, Vector3(2, 0, 0))\n"
                       "World.update(w, 1 / 30)\n"
                       "local far = World.units(w)[2]\n"
                       "local q = Unit.world_position(far, 1)\n"
                       "assert(q.x == 5 and q.z == 3, tostring(q))\n"
                       "q = Unit.world_position(u, 1)\n"
                       "assert(q.x == 2 and q.z == 3, tostring(q))\n"
                       "Level.trigger_level_loaded(level)\n"
                       "World.destroy_unit(w, u)\n"
                       "World.update(w, 1 / 30)\n"
                       "assert(Unit.debug_name(far) == name)\n"
                       "Application.release_world(w)\n"
                       "w = Application.new_world()\n"
                       "assert(World.spawn_unit(w, 'units/extra') == nil, 'freed with its last user')\n"
                       "print('init done')"),
              "");
    // One "[Lua] init done" line shows every assert above passed.
    EXPECT_EQ(log.count("[Lua] init done"), 1);
}

// A material name the script gives that no loaded resource has is logged once per unit and
// name, with both as the script wrote them; the unit still spawns. (It used to log nothing.)
TEST_F(WorldApiTest, AMaterialNameThatIsNotLoadedIsLoggedOnceWithItsUnit)
{
    // Replaces the fixture's resource-type hook so this boot also registers the render types,
    // which lets "material" resources load.
    register_resource_types = [](ResourceManager &manager) { register_render_resource_types(manager, nullptr); };
    MaterialSource box;
    // One material named "box", written below as a material resource under the name units/box, the
    // same name as the unit.
    box.name = NameId32("box").value();
    const std::vector<u8> materials = write_material_resource({box});
    // This data replaces the fixture's: the boot package lists two single-node units and the one
    // material resource.
    write_data({
        {"package", "boot",
         package_resource({{"unit", "units/box"}, {"unit", "units/post"}, {"material", "units/box"}})},
        {"unit", "units/box", compiled_unit("nodes = [ { name = \"root\" } ]\n")},
        {"unit", "units/post", compiled_unit("nodes = [ { name = \"root\" } ]\n")},
        {"material", "units/box", std::string(materials.begin(), materials.end())},
    });
    // One spawn setup: the unit spawned three times, and the argument given after a nil position
    // and a nil rotation.
    struct Case {
        const char *unit;
        const char *material; // a Lua expression
        const char *logged;   // "" when nothing may be
    };
    // nil, or the loaded name 'units/box', logs nothing for either unit. 'units/bxo', which no
    // resource has, makes each unit log one line naming both as the script wrote them. The box
    // line is checked up to its end, and the post line only up to its unit's name.
    const Case cases[] = {
        {"units/box", "nil", ""},
        {"units/post", "nil", ""}, // no material resource of its own name: by design
        {"units/box", "'units/box'", ""},
        {"units/post", "'units/box'", ""},
        {"units/box", "'units/bxo'",
         "[world] World.spawn_unit: no \"material\" resource 'units/bxo' is loaded; unit 'units/box' is spawned "
         "without it (its meshes draw without materials)"},
        {"units/post", "'units/bxo'", "[world] World.spawn_unit: no \"material\" resource 'units/bxo' is loaded; "
                                      "unit 'units/post' is spawned without it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + c.material);
        log.clear();
        // Spawns the unit three times with the material as the fifth argument; every spawn must
        // return a unit, and the script must not raise.
        EXPECT_EQ(run_boot(std::string("local w = Application.new_world()\n"
                                       "for i = 1, 3 do\n"
                                       "  assert(World.spawn_unit(w, '") +
                               c.unit + "', nil, nil, " + c.material + "))\n" + "end\n"),
                  "");
        // Keeps only the lines containing "spawned without", the phrase every expected line holds.
        std::vector<std::string> lines;
        for (const std::string &line : log.lines())
            if (line.find("spawned without") != std::string::npos)
                lines.push_back(line);
        // An empty logged string means no such line may appear. lines[0] in the message is read
        // only when the expectation fails, that is, when lines is not empty.
        if (!*c.logged) {
            EXPECT_TRUE(lines.empty()) << lines[0];
            continue;
        }
        // ASSERT ends this case before lines[0] is read if nothing was logged.
        ASSERT_EQ(lines.size(), 1u) << "once for the three spawns";
        // rfind from position 0 returns 0 only when the line starts with the expected text, so the
        // expected text can be a prefix.
        EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    }
}

// A Lua allocation in a binding can run a finalizer, and the finalizer may release the
// world or destroy the unit the binding is reading. Each binding that makes a table, a
// string or a userdata (or once read a number as a name through a new string) reads the
// engine only before it, or finds its objects again after it: the call raises for what is
// gone, returns what it read, or runs nothing at all. Under AddressSanitizer a read of the
// freed world or unit fails the run.
TEST_F(WorldApiTest, FinalizersRunByABindingsAllocationsFreeNothingItReads)
{
    // Each case arms a finalizer that performs its action, then calls one binding under pcall and
    // checks the outcome against what the action removed.
    struct Case {
        const char *name;
        const char *action; // what the finalizer does
        const char *call;   // function, then its arguments
        const char *check;  // over ok, result and ran (the finalizer ran inside the call)
    };
    // Releasing the world takes its unit and level with it; destroying takes only the unit.
    const char *const release = "Application.release_world(w)";
    const char *const destroy = "World.destroy_unit(w, u)";
    // World.units after the destroy returns one unit: the world held u and the level's 'first',
    // and u is gone. A world release during World.units or Level.spline raises. Short texts come
    // back even though the finalizer ran, while the 300-character ones raise for the owner that is
    // gone. A number given as a node or unit name runs no finalizer and returns -1 or nil.
    const Case cases[] = {
        {"units, world released", release, "World.units, w", "not ok and result:find('World has been released')"},
        {"units, unit destroyed", destroy, "World.units, w", "ok and ran and #result == 1"},
        {"spline, world released", release, "Level.spline, level, 'path'", "not ok and result:find('not a live Level')"},
        {"world text", release, "World.get_data, w, 'short'", "ok and ran and result == 'yard text'"},
        {"long world text", release, "World.get_data, w, 'long'", "not ok and result:find('World has been released')"},
        {"level text", release, "Level.get_data, level, 'title'", "ok and ran and result == 'yard'"},
        {"unit text", destroy, "Unit.get_data, u, 'short'", "ok and ran and result == 'box text'"},
        {"long unit text", destroy, "Unit.get_data, u, 'long'", "not ok and result:find('the unit has been destroyed')"},
        {"number as a node name", destroy, "Unit.node, u, 12", "ok and not ran and result == -1"},
        {"number as a unit name", release, "World.spawn_unit, w, 12", "ok and not ran and result == nil"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is not cleared in this loop, so the count before each run is kept, and the run
        // must add exactly one line.
        const int done = log.count("[Lua] init done");
        // The probe's Lua source comes first, so arm, disarm and ran exist when the case's lines
        // use them. The globals w, u and level give the finalizer's action something to reach.
        // local ran takes the flag as it stood right after the call, before disarm.
        EXPECT_EQ(run_boot(std::string(finalizer_probe_lua) +
                           "w = Application.new_world()\n"
                           "u = World.spawn_unit(w, 'units/box')\n"
                           "level = World.load_level(w, 'levels/yard')\n"
                           "World.set_data(w, 'short', 'yard text')\n"
                           "World.set_data(w, 'long', string.rep('y', 300))\n"
                           "Unit.set_data(u, 'short', 'box text')\n"
                           "Unit.set_data(u, 'long', string.rep('b', 300))\n"
                           "arm(function() " + c.action + " end)\n"
                           "local ok, result = pcall(" + c.call + ")\n"
                           "local ran = ran\n"
                           "disarm()\n"
                           "assert(" + c.check + ", tostring(ok) .. ' ' .. tostring(result) .. ' ran ' .. tostring(ran))\n"
                           "print('init done')"),
                  "");
        // Exactly one new line shows this case's script reached its end.
        EXPECT_EQ(log.count("[Lua] init done"), done + 1);
    }
}

// Each of the three calls names w2 together with a unit of w1. All of them must do nothing, so u
// stays alive and w1 still counts one unit.
TEST_F(WorldApiTest, UnitsOfAnotherWorldAreLeftAlone)
{
    EXPECT_EQ(run_boot("local w1, w2 = Application.new_world(), Application.new_world()\n"
                       "local u = World.spawn_unit(w1, 'units/box')\n"
                       "World.destroy_unit(w2, u)\nWorld.unlink_unit(w2, u)\nWorld.update_unit(w2, u)\n"
                       "assert(Unit.alive(u) and World.num_units(w1) == 1)\n"
                       "print('init done')"),
              "");
    // One "[Lua] init done" line shows u survived all three calls.
    EXPECT_EQ(log.count("[Lua] init done"), 1);
}

// The same checks run against the Application, World and Unit stores. Numbers come back in single
// precision: 0.1 reads back close to, but not equal to, 0.1. Keys form nested groups: under 'a',
// 'b' holds 5 while 'a' alone reads nil. Reading a path through a value, or removing one, changes
// nothing and creates no group.
TEST_F(WorldApiTest, DataStoresKeepEveryKindAndGiveTheirReferencesBack)
{
    const std::string checks =
        "local function check(set, get, has, owner)\n"
        "  set(owner, 'n', 0.1)\n"
        "  assert(get(owner, 'n') ~= 0.1 and math.abs(get(owner, 'n') - 0.1) < 1e-7, 'single precision')\n"
        "  set(owner, 'a', 'b', 5)\n"
        "  assert(get(owner, 'a', 'b') == 5 and get(owner, 'a') == nil and has(owner, 'a', 'b'))\n"
        "  assert(get(owner, 'a', 'b', 'c') == nil and get(owner, 'a', 'b') == 5, 'reads change nothing')\n"
        "  set(owner, 'a', 'b', nil)\n"
        "  assert(not has(owner, 'a', 'b') and get(owner, 'a', 'b') == nil)\n"
        // Removing under a value, or under groups that do not exist, changes nothing.
        "  set(owner, 'n', 'deeper', nil); assert(math.abs(get(owner, 'n') - 0.1) < 1e-7, 'value kept')\n"
        "  set(owner, 'none', 'x', nil); assert(not has(owner, 'none'), 'no group made')\n"
        "  set(owner, 1, 'flag', true); assert(get(owner, 1, 'flag') == true)\n"
        "  set(owner, 's', 'text'); assert(get(owner, 's') == 'text')\n"
        "  set(owner, 'v', Vector3(1, 2, 3)); assert(get(owner, 'v') == Vector3(1, 2, 3) or get(owner, 'v').z == 3)\n"
        "  set(owner, 'q', Quaternion.identity()); assert(get(owner, 'q').z == 0)\n"
        "  set(owner, 'm', Matrix4x4.identity()); assert(Matrix4x4.element(get(owner, 'm'), 4, 4) == 1)\n"
        "  local t = {}\n"
        "  set(owner, 't', t); assert(get(owner, 't') == t)\n"
        "  set(owner, 'group', 'x', {}); set(owner, 'group', 'y', function() end)\n"
        "end\n";
    // The Application functions take no owner, so the first check wraps them to drop the nil owner
    // argument. kept is stored in both the world store and the unit store. Replacing the unit's
    // value with 1 gives that reference back, so after collections only the world store holds
    // kept, and releasing the world frees it.
    EXPECT_EQ(run_boot(checks + "local w = Application.new_world()\n"
                                "local u = World.spawn_unit(w, 'units/box')\n"
                                "check(function(_, ...) Application.set_data(...) end,\n"
                                "      function(_, ...) return Application.get_data(...) end,\n"
                                "      function(_, ...) return Application.has_data(...) end, nil)\n"
                                "check(World.set_data, World.get_data, World.has_data, w)\n"
                                "check(Unit.set_data, Unit.get_data, Unit.has_data, u)\n"
                                "World.set_data(w, 'u', u); assert(World.get_data(w, 'u') == u)\n"
                                // What the stores keep is given back when the owner goes.
                                "weak = setmetatable({}, {__mode = 'k'})\n"
                                "local kept = {}\n"
                                "weak[kept] = true\n"
                                "World.set_data(w, 'deep', 'er', kept); Unit.set_data(u, 'k', kept)\n"
                                "Unit.set_data(u, 'k', 1)\n" // replaced: one reference back
                                "kept = nil\n"
                                "collectgarbage(); collectgarbage()\n"
                                "assert(next(weak) ~= nil, 'the world store still holds it')\n"
                                "Application.release_world(w)\n"
                                "collectgarbage(); collectgarbage()\n"
                                "assert(next(weak) == nil, 'released with the world')\n"
                                "print('init done')"),
              "");
    // One "[Lua] init done" line shows both stores gave their references back as checked.
    EXPECT_EQ(log.count("[Lua] init done"), 1);
}

} // namespace
} // namespace tallow::test

namespace tallow::test {
namespace {

/// A unit compiled as the data build compiles "<name>": its flow graph keeps that name.
std::string compiled_unit_from(const char *name, const char *source)
{
    std::vector<u8> out;
    std::string error;
    // The name passed last is the one the flow uses in its messages, as "units/gem.unit" in the
    // expected line below shows. A failure is non-fatal and the bytes are still returned.
    EXPECT_TRUE(compile_unit_source(source, strlen(source), out, error, nullptr, name)) << error;
    return std::string(out.begin(), out.end());
}

// Fixture for flow callbacks. units/gem's "taken" event runs a script_event node that calls
// gem_taekn. units/coin's runs two nodes, coin_taken and then still_there. Both pass the unit
// stored in "me" on unit_spawned. The arena level is empty; tests load it with a callback object
// that receives these calls.
class FlowCallbackTest : public BootScriptTest {
  protected:
    FlowCallbackTest()
    {
        // gem is built with compiled_unit_from so that its flow carries the name "units/gem.unit";
        // coin uses compiled_unit.
        write_data({
            {"package", "boot",
             package_resource({{"unit", "units/gem"}, {"unit", "units/coin"}, {"level", "levels/arena"}})},
            {"unit", "units/gem",
             compiled_unit_from("units/gem.unit",
                                "nodes = [ { name = \"root\" } ]\n"
                           "flow = { variables = [ { name = \"me\" type = \"unit\" } ]\n"
                           "  nodes = [ { name = \"spawned\" type = \"event\" on = [\"unit_spawned\"] unit = \"me\" }\n"
                           "            { name = \"taken\" type = \"event\" on = [\"taken\"] next = [\"tell\"] }\n"
                           "            { name = \"tell\" type = \"script_event\" callback = \"gem_taekn\" unit = \"me\" } ] }\n")},
            {"level", "levels/arena", compiled_level("units = [ ]\n")},
            {"unit", "units/coin",
             compiled_unit("nodes = [ { name = \"root\" } ]\n"
                           "flow = { variables = [ { name = \"me\" type = \"unit\" } ]\n"
                           "  nodes = [ { name = \"spawned\" type = \"event\" on = [\"unit_spawned\"] unit = \"me\" }\n"
                           "            { name = \"taken\" type = \"event\" on = [\"taken\"] next = [\"tell\" \"again\"] }\n"
                           "            { name = \"tell\" type = \"script_event\" callback = \"coin_taken\" unit = \"me\" }\n"
                           "            { name = \"again\" type = \"script_event\" callback = \"still_there\" unit = \"me\" } ] }\n")},
        });
    }
};

// Two gems each receive "taken" three times, six runs of the tell node, yet the missing-callback
// line must appear once. The object has its own spawn_unit and gets gem_taken through its
// metatable's __index. score, a number, is absent from the expected listing, while gem_taken is
// present.
TEST_F(FlowCallbackTest, AMisspeltCallbackNamesItsNodeAndWhatTheObjectHasOncePerNode)
{
    // It used to say only "Callback function not found: gem_taekn", at every event.
    EXPECT_EQ(run_boot("local world = Application.new_world()\n"
                       "local Arena = {}\n"
                       "function Arena.gem_taken(self, unit) print('taken') end\n"
                       "local object = setmetatable({ score = 0 }, { __index = Arena })\n"
                       "function object.spawn_unit(self, unit) end\n"
                       "World.load_level(world, 'levels/arena', object)\n"
                       "local a = World.spawn_unit(world, 'units/gem')\n"
                       "local b = World.spawn_unit(world, 'units/gem')\n"
                       "for i = 1, 3 do Unit.flow_event(a, 'taken') Unit.flow_event(b, 'taken') end\n"
                       "print('gem ' .. Unit.debug_name(a))"),
              "");
    const std::vector<std::string> lines = log.lines();
    std::string gem;
    // "[Lua] gem " is 6 + 4 = 10 characters, so substr(10) leaves the printed debug name.
    for (const std::string &line : lines)
        if (line.rfind("[Lua] gem ", 0) == 0)
            gem = line.substr(10);
    ASSERT_FALSE(gem.empty());
    const std::string expected = "Callback function not found: gem_taekn (called by the unit " + gem +
                                 " flow (units/gem.unit), script_event node 'tell'; the callback object has: gem_taken, spawn_unit)";
    // Joins every log line so that a failed count shows the whole log.
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    EXPECT_EQ(log.count(expected), 1) << all;
    EXPECT_EQ(log.count("Callback function not found"), 1) << "once per node, not per event or unit";
    // gem_taken is never called, because the flow asks for gem_taekn.
    EXPECT_EQ(log.count("[Lua] taken"), 0);
}

// The two cases differ only in the __index of Strict's own metatable. The gem's event reaches the
// missing gem_taekn and the listing of the object, and the printed pcall result must be true, so
// nothing raised out of the event. The coin's run then destroys the coin from coin_taken. The coin
// must be dead once its run ends, both updates must pass, and the world must be released.
TEST_F(FlowCallbackTest, ACallbackObjectWhoseMetatableRaisesOrYieldsCannotWedgeItsWorld)
{
    // The callback object of a misspelt callback has a metatable without __index whose own
    // metatable answers every missing key by raising (a "strict" class) or by yielding. The
    // message about the missing callback lists what the object has (the listing itself is
    // checked in lua_environment_test.cpp: the message is written once per node for the
    // program's life); that listing used to read the metatable's __index through the strict
    // one, and the error unwound through the world's flow run: the run never ended, so a
    // unit destroyed in a later run stayed, every World.update raised and the world could not
    // be released.
    struct Case {
        const char *name;
        const char *index; // the __index of the metatable's metatable
    };
    const Case cases[] = {
        {"raises", "function(t, k) error('strict class: no member ' .. tostring(k)) end"},
        {"yields", "function(t, k) return coroutine.yield(k) end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(run_boot(std::string("local world = Application.new_world()\n"
                                       "local Strict = setmetatable({}, { __index = ") +
                               c.index +
                               " })\n"
                               "local object = setmetatable({}, Strict)\n"
                               "function object.coin_taken(self, unit) World.destroy_unit(world, unit) end\n"
                               "function object.still_there(self, unit) end\n"
                               "World.load_level(world, 'levels/arena', object)\n"
                               "local gem = World.spawn_unit(world, 'units/gem')\n"
                               "local coin = World.spawn_unit(world, 'units/coin')\n"
                               "print('flow event: ' .. tostring(pcall(Unit.flow_event, gem, 'taken')))\n"
                               "Unit.flow_event(coin, 'taken')\n"
                               "print('coin after its run: ' .. tostring(Unit.alive(coin)))\n"
                               "World.update(world, 0.1)\n"
                               "World.update(world, 0.1)\n"
                               "Application.release_world(world)\n"
                               "print('released')"),
                  "");
        // The gem's flow event returned without raising, whichever way the metatable answered.
        EXPECT_EQ(log.count("[Lua] flow event: true"), 1);
        // The destroy from coin_taken took effect when the coin's run ended.
        EXPECT_EQ(log.count("[Lua] coin after its run: false"), 1);
        // The world could still be updated and released afterwards.
        EXPECT_EQ(log.count("[Lua] released"), 1);
    }
}

// coin_taken destroys the coin inside the run, yet Unit.alive still reports true there and in
// still_there, the next node. Once flow_event has returned, it reports false.
TEST_F(FlowCallbackTest, ADestroyInsideAFlowRunTakesEffectWhenTheRunEnds)
{
    // As docs/script_api.md says of World.destroy_unit: the rest of the run still reaches the
    // unit, and it is gone once the run has returned.
    EXPECT_EQ(run_boot("local world = Application.new_world()\n"
                       "local object = {}\n"
                       "function object.coin_taken(self, unit)\n"
                       "  World.destroy_unit(world, unit)\n"
                       "  print('in the callback: ' .. tostring(Unit.alive(unit)))\n"
                       "end\n"
                       "function object.still_there(self, unit) print('next node: ' .. tostring(Unit.alive(unit))) end\n"
                       "World.load_level(world, 'levels/arena', object)\n"
                       "local coin = World.spawn_unit(world, 'units/coin')\n"
                       "Unit.flow_event(coin, 'taken')\n"
                       "print('after the run: ' .. tostring(Unit.alive(coin)))"),
              "");
    EXPECT_EQ(log.count("[Lua] in the callback: true"), 1);
    EXPECT_EQ(log.count("[Lua] next node: true"), 1);
    EXPECT_EQ(log.count("[Lua] after the run: false"), 1);
}

} // namespace
} // namespace tallow::test

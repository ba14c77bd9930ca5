// From a trigger volume to the level's script object, end to end: a whole Application with
// physics, a level loaded by `World.load_level(world, "levels/maze", LevelScript)` from its
// compiled source, and two balls dropped through the goal by a fixed world step.
#include "boot_script_fixture.h"

#include "physics/physics_properties.h"
#include "physics/physics_sdk.h"
#include "physics/world_physics_service.h"
#include "tests/support/writers/physics_properties_writer.h"
#include "tools/world/level_compiler.h"

#include <cstdio>
#include <cstring>

namespace tallow::test {
namespace {

std::string maze_properties()
{
    PhysicsPropertiesWriter w;
    w.material("default", {0, 0.5f, 0.1f, 0.6f, 0, 0});
    w.shape_template("solid", 0, {1, 1});
    w.shape_template("goal", 64, {1, 1}); // a trigger
    ActorTemplate dynamic;
    dynamic.flags = actor_dynamic;
    dynamic.mass = 2;
    w.actor_template("ball", dynamic);
    w.actor_template("still", ActorTemplate{});
    const std::vector<u8> bytes = w.write();
    return std::string(bytes.begin(), bytes.end());
}

std::string compiled_level(const std::string &source)
{
    std::vector<u8> out;
    std::string error;
    EXPECT_TRUE(compile_level_source(source.data(), source.size(), out, error)) << error;
    return std::string(out.begin(), out.end());
}

class LevelTriggerScriptTest : public BootScriptTest {
  protected:
    LevelTriggerScriptTest()
    {
        services.create_physics = [](Allocator &allocator, Application &application) -> IPhysicsService * {
            return create_physics_sdk(allocator, application.thread_pool());
        };
        world_services.physics = create_physics_service;
        register_resource_types = register_physics_resource_types;
    }

    /// Writes the data with the level `maze` and the goal unit's script event node `tell`,
    /// and runs the boot script for 45 steps of 1/30 s.
    std::string run_maze(const std::string &maze, const std::string &tell)
    {
        write_data({
            {"package", "boot",
             package_resource({{"physics_properties", "physics/maze"},
                               {"unit", "units/ball"},
                               {"unit", "units/goal"},
                               {"level", "levels/maze"}})},
            {"physics_properties", "physics/maze", maze_properties()},
            {"unit", "units/ball",
             compiled_unit("nodes = [ { name = \"root\" } ]\n"
                           "actors = [ { name = \"body\" node = \"root\" template = \"ball\"\n"
                           "  shapes = [ { kind = 1 material = \"default\" template = \"solid\" parameters = [0.4 0.4 0.4] } ] } ]\n")},
            // A goal of its own: a unit whose trigger actor feeds its own flow graph.
            {"unit", "units/goal",
             compiled_unit((std::string("nodes = [ { name = \"root\" } ]\n"
                                        "actors = [ { name = \"area\" node = \"root\" template = \"still\"\n"
                                        "  shapes = [ { kind = 1 material = \"default\" template = \"goal\" parameters = [1.5 1.5 1] } ]\n"
                                        "  trigger = { enter = \"entered\" } } ]\n"
                                        "flow = { variables = [ { name = \"who\" type = \"actor\" } ]\n"
                                        "  nodes = [ { name = \"entered\" type = \"actor_event\" actor = \"who\" outputs = [ [\"tell\"] ] }\n"
                                        "            ") +
                            tell + " ] }\n")
                               .c_str())},
            {"level", "levels/maze", compiled_level(maze)},
        });
        return run_boot("LevelScript = {}\n"
                        "function LevelScript:goal_reached(unit)\n"
                        "  assert(self == LevelScript)\n"
                        "  print('goal reached by ' .. (Unit.is_a(unit, 'units/ball') and 'a ball' or tostring(unit)))\n"
                        "end\n"
                        "function LevelScript.goal_entered() print('goal entered') end\n"
                        "world = Application.new_world()\n"
                        "level = World.load_level(world, 'levels/maze', LevelScript)\n"
                        "World.spawn_unit(world, 'units/ball', Vector3(-0.6, 0, 3))\n"
                        "World.spawn_unit(world, 'units/ball', Vector3(0.6, 0, 3.5))\n",
                        "World.update(world, 1 / 30)\n", 45);
    }
};

std::string hex_id(const char *name)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)NameId64(name).value());
    return text;
}

const char *const level_goal = "triggers = [ { node = \"goal\" box = [1.5 1.5 1] actor_template = \"still\" "
                               "shape_template = \"goal\" } ]\n";

// A script_event node after a level trigger has no unit to call back with (a level trigger
// carries none): it used to be skipped silently; now the skip is logged once. A script_method
// node reaches the level's script table; a unit's own trigger reaches the level's script
// object with the ball that entered.
TEST_F(LevelTriggerScriptTest, ATriggerReachesTheLevelsScriptObject)
{
    const std::string tell_who = "{ name = \"tell\" type = \"script_event\" callback = \"goal_reached\" unit = \"who\" }";
    struct Case {
        const char *name;
        std::string maze;
        std::string tell; // the goal unit's script_event node
        int entered;    // "goal entered" lines (script_method)
        int reached;    // "goal reached by a ball" lines (script_event)
        int skipped;    // "skipped" lines of the level's graph
        int unit_skipped; // and of the goal unit's
        int strings;    // "entered the goal" lines of a script_string beside the script_event
    };
    const Case cases[] = {
        {"a script_event after a level trigger",
         std::string(level_goal) +
             "flow = { nodes = [\n"
             "  { name = \"goal\" type = \"actor_event\" outputs = [ [\"tell\" \"say\"] ] }\n"
             "  { name = \"tell\" type = \"script_event\" callback = \"goal_reached\" }\n"
             "  { name = \"say\" type = \"script_string\" code = \"print('entered the goal')\" } ] }\n",
         tell_who, 0, 0, 1, 0, 2},
        {"a script_method after a level trigger",
         std::string(level_goal) +
             "flow = { nodes = [\n"
             "  { name = \"goal\" type = \"actor_event\" outputs = [ [\"call\"] ] }\n"
             "  { name = \"call\" type = \"script_method\" object = \"LevelScript\" method = \"goal_entered\" } ] }\n",
         tell_who, 2, 0, 0, 0, 0},
        {"a script_event after a unit's trigger", "units = [ { name = \"goal\" unit = \"units/goal\" } ]\n", tell_who,
         0, 2, 0, 0, 0},
        {"a script_event without a unit after a unit's trigger", "units = [ { name = \"goal\" unit = \"units/goal\" } ]\n",
         "{ name = \"tell\" type = \"script_event\" callback = \"goal_reached\" }", 0, 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(run_maze(c.maze, c.tell), "");
        app.reset();
        EXPECT_EQ(log.count("[Lua] goal entered"), c.entered);
        EXPECT_EQ(log.count("[Lua] goal reached by a ball"), c.reached);
        EXPECT_EQ(log.count("[Lua] goal reached"), c.reached) << "only by the balls";
        EXPECT_EQ(log.count("[Lua] entered the goal"), c.strings);
        EXPECT_EQ(log.count("[flow] level flow: script_event node 'tell' (callback 'goal_reached') skipped: its unit "
                            "variable holds no live unit. A level trigger brings none"),
                  c.skipped);
        EXPECT_EQ(log.count("[flow] unit " + hex_id("units/goal") +
                            " flow: script_event node 'tell' (callback 'goal_reached') skipped: its unit variable holds no "
                            "live unit"),
                  c.unit_skipped);
    }
}

} // namespace
} // namespace tallow::test

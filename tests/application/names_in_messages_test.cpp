// A script that misspells a name hears the name back as it wrote it: every binding that
// looks up a name the script gives, and reports a miss (a log line or a raised error), says
// the name in quotes. The shipped sample runs with the program's services; each row runs one
// call in the game's state after the sample's init. (These messages used to show the
// name's hash, or raise without the name.)
#include "application/application.h"
#include "application/application_options.h"
#include "application/engine_setup.h"
#include "application/my_game.h"
#include "foundation/memory/memory_globals.h"
#include "platform/d3d11/d3d11_backend.h"
#include "platform/window/window_headless.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace tallow::test {
namespace {

using namespace platform;

struct Row {
    const char *binding;
    const char *call;     // Lua, after the sample's init (its globals: world, gui, player, ...)
    const char *expected; // in the error the call raised or in a line it logged
};

// The sample's globals: `gui`, `status` (a text of `gui`), `weathervane` (animated), `stack`
// (two crates with the actor "crate"), `player` (a mover); the test adds `world` (the sample's
// world) and `physics` (its physics world).
const Row rows[] = {
    {"World.play_sound", "World.play_sound(world, 'sounds/gaol')", "sound 'sounds/gaol' is not loaded; not played"},
    {"World.set_sound_environment", "World.set_sound_environment(world, 'environments/cvae')",
     "sound environment 'environments/cvae' is not loaded"},
    {"World.create_particles", "World.create_particles(world, 'effects/sparsk', Vector3(0, 0, 0))",
     "particles 'effects/sparsk' is not loaded; no effect made"},
    {"World.spawn_unit", "World.spawn_unit(world, 'units/crat')", "cannot spawn unit 'units/crat'"},
    {"World.spawn_unit material", "World.spawn_unit(world, 'units/crate', nil, nil, 'units/crta')",
     "no \"material\" resource 'units/crta' is loaded; unit 'units/crate' is spawned without it"},
    {"World.load_level", "World.load_level(world, 'levels/smaple')", "no \"level\" resource 'levels/smaple' is loaded"},
    {"Application.resource_package", "Application.resource_package('sample_unts')",
     "package 'sample_unts' cannot be made"},
    {"Application.get_animation", "Application.get_animation('animations/vane_spni')",
     "no \"animation\" resource 'animations/vane_spni' is loaded"},
    {"Application.sample_camera_animation", "Application.sample_camera_animation('cameras/fly_by', 0, 0)",
     "no \"camera_animation\" resource 'cameras/fly_by' is loaded"},
    {"Application.camera_animation_bones", "Application.camera_animation_bones('cameras/fly_by')",
     "no \"camera_animation\" resource 'cameras/fly_by' is loaded"},
    {"Window.set_cursor", "Window.set_cursor('cursors/hnad')", "no \"mouse_cursor\" resource 'cursors/hnad' is loaded"},
    {"Gui.text", "Gui.text(gui, 'hi', 'fonts/smaple', 16, 'gui_text', Vector3(0, 0, 0))",
     "no \"font\" resource 'fonts/smaple' is loaded"},
    {"Gui.update_text", "Gui.update_text(gui, status, 'hi', 'fonts/smaple', 16, 'gui_text', Vector3(0, 0, 0))",
     "no \"font\" resource 'fonts/smaple' is loaded"},
    {"Gui.text_3d", "Gui.text_3d(gui, 'hi', 'fonts/smaple', 16, 'gui_text', Matrix4x4.identity(), Vector3(0, 0, 0), 0)",
     "no \"font\" resource 'fonts/smaple' is loaded"},
    {"Gui.text_extents", "Gui.text_extents(gui, 'hi', 'fonts/smaple', 16)", "no \"font\" resource 'fonts/smaple' is loaded"},
    {"Gui.has_all_glyphs", "Gui.has_all_glyphs(gui, 'hi', 'fonts/smaple')",
     "no \"font\" resource 'fonts/smaple' is loaded"},
    {"Unit.crossfade_animation", "Unit.crossfade_animation(weathervane, 'animations/vane_spni')",
     "no \"animation\" resource 'animations/vane_spni' is loaded"},
    {"Unit.set_animation_state_machine", "Unit.set_animation_state_machine(weathervane, 'units/weathervan')",
     "no \"state_machine\" resource 'units/weathervan' is loaded"},
    {"Unit.create_actor", "Unit.create_actor(stack[1], 'crat')", "the unit has no actor 'crat'"},
    {"Unit.destroy_actor", "Unit.destroy_actor(stack[1], 'crat')", "the unit has no actor 'crat'"},
    {"Unit.create_joint", "Unit.create_joint(stack[1], 'hnige')", "the unit has no joint 'hnige'"},
    {"Unit.create_custom_joint", "Unit.create_custom_joint(stack[1], 'hnige')", "the unit has no joint 'hnige'"},
    {"Unit.destroy_joint", "Unit.destroy_joint(stack[1], 'hnige')", "the unit has no joint 'hnige'"},
    {"Actor.set_collision_filter", "Actor.set_collision_filter(Unit.actor(stack[1], 'crate'), 'al')",
     "no collision filter 'al' in the physics properties"},
    {"Mover.set_collision_filter", "Mover.set_collision_filter(Unit.mover(player), 'al')",
     "no collision filter 'al' in the physics properties"},
    {"PhysicsWorld.make_raycast", "PhysicsWorld.make_raycast(physics, function() end, 'collision_filter', 'al')",
     "no collision filter 'al' in the physics properties"},
    {"PhysicsWorld.overlap", "PhysicsWorld.overlap(physics, function() end, 'collision_filter', 'al')",
     "no collision filter 'al' in the physics properties"},
    {"PhysicsWorld.spawn_box actor template",
     "PhysicsWorld.spawn_box(physics, Vector3(0, 0, 9), Vector3(1, 1, 1), 'dynamc', 'default', 'wood')",
     "no actor template 'dynamc' in the physics properties"},
    {"PhysicsWorld.spawn_sphere shape template",
     "PhysicsWorld.spawn_sphere(physics, Vector3(0, 0, 9), 1, 'dynamic', 'defualt', 'wood')",
     "no shape template 'defualt' in the physics properties"},
    {"PhysicsWorld.spawn_box material",
     "PhysicsWorld.spawn_box(physics, Vector3(0, 0, 9), Vector3(1, 1, 1), 'dynamic', 'default', 'wod')",
     "no material 'wod' in the physics properties"},
    {"FlockVisualizer.add_unit", "FlockVisualizer.add_unit(FlockVisualizer(world, Flock(), 0), 'units/crat')",
     "the unit 'units/crat' could not be spawned"},
    {"FlockVisualizer.add_unit log", "FlockVisualizer.add_unit(FlockVisualizer(world, Flock(), 0), 'units/crta')",
     "cannot spawn unit 'units/crta'"},
};

class NamesInMessages : public ::testing::Test {
  protected:
    NamesInMessages()
    {
        setenv("XDG_CONFIG_HOME", config_home.path(), 1);
        setenv("XDG_DATA_HOME", data_home.path(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1); // a device, so a sound that is not loaded is reported
        previous_backend = d3d11::requested_backend();
        d3d11::set_backend(d3d11::Backend::headless);
        const char *arguments[] = {"bin/tallow", "-data-dir", TALLOW_BUILT_DATA_DIR};
        options = std::make_unique<ApplicationOptions>(default_allocator(), 3, arguments);
        app = std::make_unique<Application>(engine_params(*options, window_system));
    }
    ~NamesInMessages() override
    {
        app.reset();
        release_engine_resource_types();
        d3d11::set_backend(previous_backend);
    }

    /// Runs `call` in the game's state; the error it raised, or "".
    std::string run(const std::string &call)
    {
        lua_State *L = static_cast<MyGame *>(app->game())->lua().state();
        const std::string code = "local ok, e = pcall(function()\n" + call + "\nend)\nreturn ok and '' or tostring(e)";
        if (luaL_dostring(L, code.c_str()) != 0) {
            std::string failed = std::string("the call did not run: ") + lua_tostring(L, -1);
            lua_settop(L, 0);
            return failed;
        }
        std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
        lua_settop(L, 0);
        return error;
    }

    TempDirectory config_home;
    TempDirectory data_home;
    d3d11::Backend previous_backend;
    HeadlessWindowSystem window_system{default_allocator()};
    std::unique_ptr<ApplicationOptions> options;
    std::unique_ptr<Application> app;
};

TEST_F(NamesInMessages, EachLookupOfAScriptNameSaysTheNameAsWritten)
{
    LogCapture log;
    ASSERT_TRUE(app->init());
    ASSERT_NE(app->game(), nullptr);
    app->update(); // a first frame: the sample's world is running
    ASSERT_EQ(run("world = Application.worlds()[1]\nphysics = World.physics_world(world)"), "");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.binding);
        log.clear();
        const std::string error = run(r.call);
        std::string said = error;
        for (const std::string &line : log.lines())
            said += "\n" + line;
        EXPECT_NE(said.find(r.expected), std::string::npos) << "said:\n" << said;
    }
}

} // namespace
} // namespace tallow::test

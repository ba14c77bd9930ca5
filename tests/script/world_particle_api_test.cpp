// The World's particle functions over a whole Application on the Direct3D device (headless
// layer) whose worlds have the particle service, with a "particles" resource in its data.
#include "boot_script_fixture.h"

#include "render/d3d11/d3d_render_device.h"
#include "render/interface/render_interface.h"
#include "render/interface/render_service.h"
#include "render/particles/render_particle_world.h"
#include "render/world/render_world.h"
#include "tests/render/particles/particle_fixture.h"
#include "world/world.h"
#include "world/services/world_particle_service.h"

namespace tallow::test {
namespace {

// Hands the render service the Direct3D device creator and the application's own thread registry
// and pool, so rendering runs on the same threads as the rest of the Application.
IRenderService *make_render_service(Allocator &allocator, Application &application)
{
    return create_render_service(allocator, application.thread_registry(), application.thread_pool(),
                                 &render::d3d11::create_d3d_render_device);
}

// Copies each byte into a char of a std::string so the binary particle effect can go into
// write_data next to the text resources.
std::string bytes_of(const std::vector<u8> &v) { return std::string(v.begin(), v.end()); }

class WorldParticleApiTest : public BootScriptTest {
  protected:
    WorldParticleApiTest()
    {
        services.create_render = &make_render_service;
        world_services.particles = create_particle_service;
        // The boot package loads the arm unit and the puff effect. The arm's "tip" node sits 4
        // units along x from "root", which the linking test below relies on.
        write_data({
            {"package", "boot", package_resource({{"unit", "units/arm"}, {"particles", "effects/puff"}})},
            {"package", "core/renderer", package_resource({})},
            {"unit", "units/arm",
             compiled_unit("nodes = [ { name = \"root\" }\n"
                           "  { name = \"tip\" parent = \"root\" position = [4 0 0] } ]\n")},
            {"particles", "effects/puff", bytes_of(write_particle_effect(typical_effect(64, 100)))},
        });
    }
    RenderInterface &render() { return *app->render_interface(); }
    // Adds a fence and waits for it, so render work queued by the last update has landed before
    // the test reads the render-side particle world.
    void settle() { render().wait_fence(render().add_fence()); }
    // Yields null at any missing step (no world yet, no render world for it) instead of
    // dereferencing, so a test can ASSERT_NE on the result.
    RenderParticleWorld *particles()
    {
        World *world = app->worlds().empty() ? nullptr : app->worlds()[0];
        RenderWorld *rw = world ? render().render_world_of(world) : nullptr;
        return rw ? rw->particle_world() : nullptr;
    }
};

TEST_F(WorldParticleApiTest, ScriptsCreateMoveLinkStopAndDestroyEffects)
{
    // Handles are handed out in creation order from 0. A missing resource gives -1 rather than
    // raising. An unknown orphan policy and a node index past the arm's two nodes both raise.
    // Stopping the unused handle 77 must not raise, or run_boot would return an error. The update
    // script counts frames so the arm is destroyed on the third update.
    EXPECT_EQ(run_boot("w = Application.new_world()\n"
                       "a = World.create_particles(w, 'effects/puff', Vector3(1, 2, 3))\n"
                       "b = World.create_particles(w, 'effects/puff', Vector3(0, 0, 0), Quaternion(Vector3.up(), 1))\n"
                       "c = World.create_particles(w, 'effects/puff', Vector3(0, 0, 0))\n"
                       "assert(a == 0 and b == 1 and c == 2, tostring(a) .. ' ' .. tostring(b))\n"
                       "assert(World.create_particles(w, 'effects/missing', Vector3(0, 0, 0)) == -1)\n"
                       "arm = World.spawn_unit(w, 'units/arm', Vector3(10, 0, 0))\n"
                       "World.link_particles(w, c, arm, 1, Matrix4x4.identity(), 'unlink')\n"
                       "local ok, err = pcall(World.link_particles, w, c, arm, 1, Matrix4x4.identity(), 'keep')\n"
                       "assert(not ok and err:find('orphan policy'), err)\n"
                       "ok, err = pcall(World.link_particles, w, c, arm, 5, Matrix4x4.identity(), 'stop')\n"
                       "assert(not ok and err:find('node index 5 is out of range'), err)\n"
                       "World.move_particles(w, a, Vector3(5, 0, 0))\n"
                       "World.stop_spawning_particles(w, 77)\n"
                       "World.destroy_particles(w, b)\n"
                       "frame = 0\n"
                       "function render() Application.render_world(w) end\n",
                       "frame = frame + 1\n"
                       "if frame == 3 then World.destroy_unit(w, arm) end\n"
                       "World.update(w, 0.05)\n"),
              "");
    // Two updates with a settle after each, so moves, links and destroys reach the render thread
    // before p is read.
    for (u32 frame = 1; frame <= 2; ++frame) {
        ASSERT_TRUE(app->update());
        settle();
    }
    RenderParticleWorld *p = particles();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->live_count(), 2u) << "b was destroyed";
    ASSERT_NE(p->find(0), nullptr);
    // Row 3 of the pose holds the translation: a was moved to (5, 0, 0).
    EXPECT_EQ(p->find(0)->pose().m[3][0], 5.0f);
    ASSERT_NE(p->find(2), nullptr);
    // The arm spawned at x = 10 plus the tip's local x = 4 under an identity offset gives 14.
    EXPECT_EQ(p->find(2)->pose().m[3][0], 14.0f) << "linked to the arm's tip";
    // After two 0.05 s updates, the effect has spawned particles.
    EXPECT_GT(p->find(0)->live_total(), 0u) << "time " << p->find(0)->time();
    // The third update destroys the arm that c is linked to.
    for (u32 frame = 3; frame <= 5; ++frame) {
        ASSERT_TRUE(app->update());
        settle();
    }
    ASSERT_NE(p->find(2), nullptr) << "\"unlink\" keeps the effect after its unit went";
    EXPECT_TRUE(p->find(2)->is_spawning());
}

TEST_F(WorldParticleApiTest, WithoutTheServiceTheFunctionsRaise)
{
    // With no particle service factory, the world has no service, and run_boot returns the raised
    // error text.
    world_services.particles = nullptr;
    EXPECT_NE(run_boot("World.create_particles(Application.new_world(), 'effects/puff', Vector3(0, 0, 0))")
                  .find("World.create_particles: this world has no particle service"),
              std::string::npos);
}

} // namespace
} // namespace tallow::test

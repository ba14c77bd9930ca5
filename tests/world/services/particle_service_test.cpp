// The World's particle service over a real render world: effects made by name, and the
// height-grid request of an effect answered with the physics world's rays and sent back by
// effect id (no memory is shared between the sides).
#include "render/particles/render_particle_world.h"
#include "render/world/render_state_queue.h"
#include "render/world/render_world.h"
#include "render/world/world_render_link.h"
#include "tests/render/particles/particle_fixture.h"
#include "tests/resource/resource_fixture.h"
#include "world/world.h"
#include "world/services/world_particle_service.h"

#include <cstring>

namespace tallow::test {
namespace {

// Ground at z = 2 everywhere; rays counted.
class GroundPhysics final : public IPhysicsWorld {
  public:
    void update(f32) override {}
    PhysicsActor *create_actor(const ActorCreateParams &) override { return nullptr; }
    void destroy_actor(PhysicsActor *) override {}
    bool is_dynamic(const PhysicsActor *) const override { return false; }
    bool is_sleeping(const PhysicsActor *) const override { return true; }
    bool is_kinematic(const PhysicsActor *) const override { return false; }
    void set_kinematic(PhysicsActor *, bool) override {}
    PhysicsJoint *create_joint(const JointCreateParams &) override { return nullptr; }
    void destroy_joint(PhysicsJoint *) override {}
    PhysicsMover *create_mover(const MoverCreateParams &) override { return nullptr; }
    void destroy_mover(PhysicsMover *) override {}
    void set_pair_collision(PhysicsActor *, PhysicsActor *, bool) override {}
    // Counts every call, then hits only rays pointing down from at or above z = 2; the hit keeps
    // the origin's x and y, so a ray from (3, 4, 10) going down lands at (3, 4, 2).
    bool raycast(const Vector3 &origin, const Vector3 &direction, f32, Vector3 &out_hit) const override
    {
        ++rays;
        if (direction.z >= 0 || origin.z < 2)
            return false;
        out_hit = {origin.x, origin.y, 2.0f};
        return true;
    }
    // Mutable because raycast is const; the test reads it through world->physics() to count the
    // rays the service cast.
    mutable u32 rays = 0;
};

class ParticleServiceTest : public ResourceFixture {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(write_database(files, {{"particles", "effects/rain",
                                            bytes(write_particle_effect(typical_effect(64, 100)))}}));
        start(true);
        manager->register_type(NameId64("particles"), particle_resource_callbacks());
        ASSERT_TRUE(manager->load(NameId64("particles"), NameId64("effects/rain"), nullptr, allocator));
        manager->flush();
        render = std::make_unique<RenderWorld>(allocator, nullptr);
        link = std::make_unique<WorldRenderLink>(allocator, render->acquire_state_buffer());
        factories.particles = create_particle_service;
        // The World builds its physics through this factory, which is what lets the test
        // static_cast world->physics() to GroundPhysics.
        factories.physics = [](const WorldServiceParams &p) -> IPhysicsWorld * { return make_new<GroundPhysics>(p.allocator); };
        WorldParams params;
        params.factories = &factories;
        params.resource_manager = manager;
        params.render_world = render.get();
        params.render_link = link.get();
        world = make_new<World>(allocator, allocator, params);
    }
    // The world goes first, then one more render frame applies the state buffer it last filled,
    // while the link and render world still exist; the resource is unloaded only after nothing
    // holds the effect.
    void TearDown() override
    {
        delete_with_allocator(allocator, world);
        render_frame(0);
        link.reset();
        render.reset();
        manager->unload(NameId64("particles"), NameId64("effects/rain"), allocator);
        ResourceFixture::TearDown();
    }
    static std::string bytes(const std::vector<u8> &v) { return std::string(v.begin(), v.end()); }
    // What the world-update message does on the render thread.
    void render_frame(f32 dt)
    {
        // The link hands over the buffer the world filled and takes a fresh one from the render
        // world, so the two sides never touch the same queue.
        RenderStateQueue *filled = link->swap_state(render->acquire_state_buffer());
        render->update_state(*filled, nullptr);
        render->release_state_buffer(filled);
        link->handles().collect();
        // Particle effects are stepped only once the render world has a particle world; before
        // that the frame only applies state.
        if (RenderParticleWorld *p = render->particle_world())
            p->update_from_world(dt, nullptr);
    }

    WorldServiceFactories factories;
    std::unique_ptr<RenderWorld> render;
    std::unique_ptr<WorldRenderLink> link;
    World *world = nullptr;
};

TEST_F(ParticleServiceTest, GridRequestsAreAnsweredWithRaysById)
{
    ASSERT_TRUE(world->particles().is_available());
    Matrix4x4 pose = matrix4x4_identity;
    // Row 3 holds the translation, so the effect sits at z = 10, above the ground at z = 2, and
    // every downward ray hits.
    pose.m[3][2] = 10;
    const u32 id = world->particles().create_particles(NameId64("effects/rain"), pose);
    // An effect name with no loaded resource gives no_particle_effect instead of an id.
    EXPECT_EQ(world->particles().create_particles(NameId64("effects/none"), pose), no_particle_effect);
    render_frame(0.05f); // the effect is made and asks for its grid
    world->update(0.05f);  // the service casts the rays and sends the heights
    auto &physics = static_cast<GroundPhysics &>(world->physics());
    // The first world update answers the request with one ray per grid point.
    EXPECT_EQ(physics.rays, 25u) << "one ray per point of the 5 x 5 grid";
    render_frame(0.05f); // the heights arrive
    ParticleEffect *effect = render->particle_world()->find(id);
    ASSERT_NE(effect, nullptr);
    // The grid sits behind the noise op's 8 state bytes and the bursts' and emission's 16.
    const u8 *state = effect->system(0).state();
    bool found = false;
    // The bound keeps both reads inside the state: the header at at and the first height's 4 bytes
    // at at + 20 both end by at + 24.
    for (u32 at = 0; at + 24 <= effect->system(0).info->state_bytes; at += 4) {
        ParticleGridHeader h;
        memcpy(&h, state + at, sizeof h);
        // A 5 x 5 grid whose heights start 20 bytes after its header identifies the block; the
        // first height must be the ground's 2.
        if (h.n == 5 && h.heights_offset == 20) {
            f32 first;
            memcpy(&first, state + at + 20, 4);
            EXPECT_EQ(first, 2.0f);
            found = true;
            break;
        }
    }
    EXPECT_TRUE(found);
    world->update(0.05f);
    // A second update casts no rays, so an answered request is not sent again.
    EXPECT_EQ(physics.rays, 25u) << "asked once";
}

} // namespace
} // namespace tallow::test

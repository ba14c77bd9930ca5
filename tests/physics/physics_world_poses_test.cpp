// The step's poses written into the awake actors' nodes, and their units put in the World's
// awake list: with hundreds of awake actors this runs as a job on the SDK's pool, and what it
// leaves (every node's matrices, the awake list's order, the physics state) must be what the
// walk without a pool leaves, on one worker and on eight.
#include "physics_fixture.h"

#include "foundation/math/state_hasher.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "physics/world_physics_service.h"
#include "tests/support/writers/unit_resource_writer.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <cstring>
#include <memory>
#include <vector>

namespace tallow::test {
namespace {

UnitSourceShape box_shape(f32 half)
{
    UnitSourceShape s;
    s.kind = 1;
    s.material = NameId32("wood").value();
    s.shape_template = NameId32("default").value();
    s.parameters = {bits(half), bits(half), bits(half)};
    return s;
}

UnitSourceActor body(const char *name, u32 node)
{
    UnitSourceActor a;
    a.name_id = NameId32(name).value();
    a.actor_template = NameId32("dynamic").value();
    a.node = node;
    a.shapes.push_back(box_shape(0.4f));
    return a;
}

UnitResource *read_unit(const UnitSource &u)
{
    std::vector<u8> bytes = write_unit_resource(u);
    return read_unit_resource(bytes.data(), bytes.size(), default_allocator());
}

Matrix4x4 scaled_at(f32 x, f32 y, f32 z, f32 scale)
{
    Matrix4x4 m = at(x, y, z);
    for (int i = 0; i < 3; ++i)
        m.m[i][i] = scale;
    return m;
}

// What one play leaves after each frame.
struct Play {
    std::vector<u64> nodes;   // every unit's node matrices and awake-list place, in spawn order
    std::vector<u64> listed;  // the World's awake list, unit by unit
    std::vector<u64> physics; // the physics world's own hash
    u32 most_awake = 0;       // awake actors at the busiest frame
    u32 joined = 0;           // units that were out of the awake list before a frame and in it after
};

class PhysicsWorldPoses : public ::testing::Test {
  protected:
    void SetUp() override
    {
        properties = crate_and_floor_properties();
        ASSERT_TRUE(properties);
        set_current_physics_properties(properties.get());

        UnitSource ground_source;
        ground_source.add_node("root", matrix4x4_identity, no_parent);
        UnitSourceActor g;
        g.name_id = NameId32("floor").value();
        g.actor_template = NameId32("static").value();
        UnitSourceShape s = box_shape(0.5f);
        s.parameters = {bits(30), bits(30), bits(0.5f)};
        g.shapes.push_back(s);
        ground_source.actors.push_back(g);
        ground = read_unit(ground_source);

        // One actor on its root, a node without one above it.
        UnitSource crate_source;
        crate_source.add_node("root", matrix4x4_identity, no_parent);
        crate_source.add_node("lid", at(0, 0, 0.5f), 0);
        crate_source.actors.push_back(body("body", 0));
        crate = read_unit(crate_source);

        // Two actors, the second on a child of the first one's node: each one's node is written
        // against the other's, so the order they are written in shows.
        UnitSource pair_source;
        pair_source.add_node("root", matrix4x4_identity, no_parent);
        pair_source.add_node("arm", at(0, 0, 1), 0);
        pair_source.actors.push_back(body("base", 0));
        UnitSourceActor arm = body("arm", 1);
        pair_source.actors.push_back(arm);
        pair = read_unit(pair_source);
        ASSERT_TRUE(ground && crate && pair);
    }
    void TearDown() override
    {
        for (UnitResource *r : {ground, crate, pair})
            if (r)
                destroy_unit_resource(r, default_allocator());
        set_current_physics_properties(nullptr);
    }

    /// Columns of crates (some of them scaled: their nodes keep the scale) and pairs fall onto
    /// the floor; from the second frame on, the oldest crates are destroyed and new ones
    /// dropped, so units join the awake list in every step. `workers` 0: no pool.
    Play play(u32 workers, u32 frames)
    {
        Play out;
        ThreadRegistry registry{default_allocator(), "main"};
        std::unique_ptr<ThreadPool> pool;
        if (workers)
            pool = std::make_unique<ThreadPool>(default_allocator(), workers, registry);
        PhysicsSdk *sdk = create_physics_sdk(default_allocator(), pool.get());
        {
            WorldServiceFactories factories;
            factories.physics = create_physics_service;
            WorldParams params;
            params.factories = &factories;
            params.thread_pool = pool.get();
            World world(default_allocator(), params);
            PhysicsWorld *physics = physics_world_of(world.physics());
            EXPECT_TRUE(physics);
            if (!physics)
                return out;
            world.spawn_unit_from_resource(*ground, nullptr, at(0, 0, -0.5f));
            std::vector<UnitHandle> crates;
            auto drop_crate = [&](u32 i, f32 height) {
                const f32 x = -12.0f + 1.2f * f32(i % 20), y = -12.0f + 1.2f * f32((i / 20) % 20);
                const Matrix4x4 pose = i % 7 == 3 ? scaled_at(x, y, height, 1.25f) : at(x, y, height);
                Unit *u = world.spawn_unit_from_resource(*crate, nullptr, pose);
                crates.push_back(u ? u->handle() : UnitHandle(0));
            };
            for (u32 i = 0; i < 360; ++i)
                drop_crate(i, 1.0f + 1.1f * f32(i / 200) + 0.05f * f32(i % 3));
            for (u32 i = 0; i < 24; ++i)
                world.spawn_unit_from_resource(*pair, nullptr, at(14.0f, -12.0f + 1.5f * f32(i), 1.0f + 0.3f * f32(i % 4)));
            u32 next = 0, dropped = 360;
            for (u32 frame = 1; frame <= frames; ++frame) {
                if (frame > 1)
                    for (u32 k = 0; k < 12; ++k) {
                        if (Unit *old = world.unit(crates[next]))
                            world.destroy_unit(*old);
                        crates[next++] = 0;
                        drop_crate(dropped++, 4.0f + 0.6f * f32(k % 3));
                    }
                std::vector<const Unit *> out_before;
                for (const Unit *u : world.units())
                    if (u->awake_index() == unit_not_listed)
                        out_before.push_back(u);
                world.update(1.0f / 60);
                EXPECT_TRUE(world.validate());
                EXPECT_TRUE(physics->validate());
                for (const Unit *u : out_before)
                    if (world.unit(u->handle()) == u && u->awake_index() != unit_not_listed)
                        ++out.joined;
                if (physics->awake_actors().size() > out.most_awake)
                    out.most_awake = physics->awake_actors().size();

                // Units by their place in spawn order: handles differ from play to play.
                StateHasher nodes, listed, state;
                for (const Unit *u : world.units()) {
                    const SceneGraph &g = u->scene_graph();
                    nodes.add(u64(u->awake_index()));
                    for (u32 n = 0; n < g.node_count(); ++n) {
                        nodes.add(&g.local_pose(n).m[0][0], 16);
                        nodes.add(&g.world_pose(n).m[0][0], 16);
                    }
                }
                for (const Unit *u : world.awake_list())
                    for (u32 i = 0; i < world.units().size(); ++i)
                        if (world.units()[i] == u)
                            listed.add(u64(i));
                physics->hash_state(state);
                out.nodes.push_back(nodes.value());
                out.listed.push_back(listed.value());
                out.physics.push_back(state.value());
            }
        }
        release_physics_sdk(default_allocator(), sdk);
        return out;
    }

    std::unique_ptr<PhysicsProperties> properties;
    UnitResource *ground = nullptr;
    UnitResource *crate = nullptr;
    UnitResource *pair = nullptr;
};

TEST_F(PhysicsWorldPoses, NodesAndTheAwakeListComeOutAsWithoutAPoolOnOneAndEightWorkers)
{
    constexpr u32 frames = 40;
    const Play serial = play(0, frames);
    ASSERT_EQ(serial.nodes.size(), frames);
    // The play must take the pooled walk, and units must join the list in it.
    EXPECT_GE(serial.most_awake, physics_placement_job_least_actors);
    EXPECT_GT(serial.joined, frames * 4);

    struct Case {
        const char *name;
        u32 workers;
    };
    const Case cases[] = {{"one worker", 1}, {"eight workers", 8}, {"eight workers again", 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Play pooled = play(c.workers, frames);
        ASSERT_EQ(pooled.nodes.size(), frames);
        for (u32 f = 0; f < frames; ++f) {
            ASSERT_EQ(pooled.physics[f], serial.physics[f]) << "frame " << f + 1 << ": the physics state";
            ASSERT_EQ(pooled.listed[f], serial.listed[f]) << "frame " << f + 1 << ": the awake list's order";
            ASSERT_EQ(pooled.nodes[f], serial.nodes[f]) << "frame " << f + 1 << ": the nodes' matrices";
        }
    }
}

} // namespace
} // namespace tallow::test

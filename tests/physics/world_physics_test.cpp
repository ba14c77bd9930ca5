// The physics service in a whole World: units with actors from their resources and the
// physics properties, stepped by World::update, their nodes moved by the simulation, and
// the World going with units and actors alive.
#include "physics_fixture.h"
#include "tests/support/log_capture.h"

#include "foundation/memory/trace_allocator.h"
#include "physics/world_physics_service.h"
#include "tests/support/writers/unit_resource_writer.h"
#include "tools/world/unit_compiler.h"
#include "world/flow/flow.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <cmath>
#include <cstring>

namespace tallow::test {
namespace {

class WorldPhysics : public ::testing::Test {
  protected:
    void SetUp() override
    {
        properties = crate_and_floor_properties();
        ASSERT_TRUE(properties);
        set_current_physics_properties(properties.get());
        sdk = create_physics_sdk(default_allocator(), nullptr);
        crate = make_unit("dynamic", {0.5f, 0.5f, 0.5f});
        ground = make_unit("static", {20, 20, 0.5f});
    }
    void TearDown() override
    {
        destroy_unit_resource(crate, default_allocator());
        destroy_unit_resource(ground, default_allocator());
        release_physics_sdk(default_allocator(), sdk);
        set_current_physics_properties(nullptr);
    }
    UnitResource *make_unit(const char *actor_template_name, Vector3 half, const char *material = "wood",
                            const char *name = "")
    {
        UnitSource u;
        u.add_node("root", matrix4x4_identity, no_parent);
        UnitSourceActor a;
        a.name_id = NameId32("body").value();
        a.actor_template = NameId32(actor_template_name).value();
        UnitSourceShape s;
        s.kind = 1;
        s.material = NameId32(material).value();
        s.shape_template = NameId32("default").value();
        s.parameters = {bits(half.x), bits(half.y), bits(half.z)};
        a.shapes.push_back(s);
        u.actors.push_back(a);
        std::vector<u8> bytes = write_unit_resource(u);
        return read_unit_resource(bytes.data(), bytes.size(), default_allocator(), NameId64(name));
    }

    std::unique_ptr<PhysicsProperties> properties;
    PhysicsSdk *sdk = nullptr;
    UnitResource *crate = nullptr;
    UnitResource *ground = nullptr;
};

TEST_F(WorldPhysics, UnitActorFallsOntoTheGroundAndItsNodeFollows)
{
    WorldServiceFactories factories;
    factories.physics = create_physics_service;
    WorldParams params;
    params.factories = &factories;
    World world(default_allocator(), params);
    PhysicsWorld *pw = physics_world_of(world.physics());
    ASSERT_TRUE(pw);
    world.spawn_unit_from_resource(*ground, nullptr, at(0, 0, -0.5f));
    Unit *box = world.spawn_unit_from_resource(*crate, nullptr, at(1, 1, 4));
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->actor(0));
    EXPECT_EQ(pw->actor_count(), 2u);
    EXPECT_TRUE(world.physics().is_dynamic(box->actor(0)));
    for (int i = 0; i < 240; ++i)
        world.update(1.0f / 60);
    Vector3 p = translation(box->scene_graph().world_pose(0));
    EXPECT_NEAR(p.z, 0.5f, 0.002f); // grown by the shapes' skin, and sunk by it
    EXPECT_NEAR(p.x, 1.0f, 1e-3f);
    EXPECT_TRUE(pw->validate());
}

// Debug lines switched on go into a line object of the world's, refilled every step, and
// the line object goes when they are switched off.
TEST_F(WorldPhysics, DebugLinesAreDrawnThroughALineObjectOfTheWorld)
{
    WorldServiceFactories factories;
    factories.physics = create_physics_service;
    WorldParams params;
    params.factories = &factories;
    World world(default_allocator(), params);
    PhysicsWorld *pw = physics_world_of(world.physics());
    ASSERT_TRUE(pw);
    world.spawn_unit_from_resource(*crate, nullptr, at(0, 0, 4));
    EXPECT_EQ(pw->debug_line_object(), nullptr);
    pw->set_debug_lines(true);
    const LineObject *lines = pw->debug_line_object();
    ASSERT_NE(lines, nullptr);
    EXPECT_TRUE(world.owns_line_object(lines));
    world.update(1.0f / 60);
    ASSERT_FALSE(pw->debug_lines().empty());
    ASSERT_EQ(lines->lines().size(), pw->debug_lines().size());
    // The box's 12 edges, around where it is.
    EXPECT_GE(lines->lines().size(), 12u);
    world.update(1.0f / 60);
    EXPECT_EQ(lines->lines().size(), pw->debug_lines().size()) << "refilled, not added to";
    pw->set_debug_lines(false);
    EXPECT_EQ(pw->debug_line_object(), nullptr);
    EXPECT_FALSE(world.owns_line_object(lines));
    pw->set_debug_lines(true); // and on again as the world goes: nothing is left behind
}

TEST_F(WorldPhysics, ActorsWithoutTheirTemplatesAreNotMade)
{
    WorldServiceFactories factories;
    factories.physics = create_physics_service;
    WorldParams params;
    params.factories = &factories;
    World world(default_allocator(), params);
    set_current_physics_properties(nullptr);
    Unit *box = world.spawn_unit_from_resource(*crate, nullptr, at(0, 0, 4));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->actor(0), nullptr);
    PhysicsPropertiesWriter w; // no templates at all
    auto empty = read_properties(w.write());
    set_current_physics_properties(empty.get());
    Unit *other = world.spawn_unit_from_resource(*crate, nullptr, at(0, 0, 4));
    EXPECT_EQ(other->actor(0), nullptr);
    set_current_physics_properties(properties.get());
}

// A name the physics properties do not hold is reported once, with the unit and the actor
// that named it; a misspelt material used to change friction without a word.
TEST_F(WorldPhysics, UnresolvedNamesAreLoggedOnceWithWhatNamedThem)
{
    struct Case {
        const char *name;
        const char *actor_template, *material, *unit;
        const char *expect;
        bool made;
    };
    char expect_template[128], expect_material[128];
    snprintf(expect_template, sizeof expect_template,
             "unit %016llx, actor %08x: actor template %08x is not in the physics properties",
             (unsigned long long)NameId64("units/misspelt_template").value(), NameId32("body").value(),
             NameId32("dynamc").value());
    snprintf(expect_material, sizeof expect_material,
             "unit %016llx, actor %08x: physics material %08x is not in the physics properties",
             (unsigned long long)NameId64("units/misspelt_material").value(), NameId32("body").value(),
             NameId32("wod").value());
    const Case cases[] = {
        {"actor template", "dynamc", "wood", "units/misspelt_template", expect_template, false},
        {"physics material", "dynamic", "wod", "units/misspelt_material", expect_material, true},
    };
    WorldServiceFactories factories;
    factories.physics = create_physics_service;
    WorldParams params;
    params.factories = &factories;
    World world(default_allocator(), params);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UnitResource *r = make_unit(c.actor_template, {0.5f, 0.5f, 0.5f}, c.material, c.unit);
        ASSERT_TRUE(r);
        LogCapture log("physics");
        for (int i = 0; i < 3; ++i) {
            Unit *u = world.spawn_unit_from_resource(*r, nullptr, at(0, 0, 4));
            ASSERT_TRUE(u);
            EXPECT_EQ(u->actor(0) != nullptr, c.made);
        }
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(c.expect), std::string::npos) << log.lines()[0];
        for (Unit *u : std::vector<Unit *>(world.units().begin(), world.units().end()))
            world.destroy_unit(*u);
        world.update(1.0f / 60);
        destroy_unit_resource(r, default_allocator());
    }
}

TEST_F(WorldPhysics, CookedMeshActorsAreMadeEachTimeTheirUnitSpawns)
{
    UnitSource u;
    u.add_node("root", matrix4x4_identity, no_parent);
    UnitSourceActor a;
    a.name_id = NameId32("rock").value();
    a.actor_template = NameId32("dynamic").value();
    UnitSourceShape s;
    s.kind = 4;
    s.material = NameId32("wood").value();
    s.shape_template = NameId32("default").value();
    s.mesh_data = write_convex_mesh({{-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0, 0.5f, -0.5f}, {0, 0, 0.5f}});
    a.shapes.push_back(s);
    UnitSourceActor broken = a;
    broken.shapes[0].mesh_data.resize(10); // truncated cooked bytes
    u.actors.push_back(a);
    u.actors.push_back(broken);
    std::vector<u8> bytes = write_unit_resource(u);
    UnitResource *rock = read_unit_resource(bytes.data(), bytes.size(), default_allocator());
    ASSERT_TRUE(rock);
    {
        WorldServiceFactories factories;
        factories.physics = create_physics_service;
        WorldParams params;
        params.factories = &factories;
        World world(default_allocator(), params);
        Unit *first = world.spawn_unit_from_resource(*rock, nullptr, at(0, 0, 2));
        world.destroy_unit(*first);
        Unit *second = world.spawn_unit_from_resource(*rock, nullptr, at(0, 0, 2));
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->actor(0));      // the same cooked bytes again
        EXPECT_EQ(second->actor(1), nullptr); // broken bytes make no actor
        EXPECT_EQ(sdk->sdk().mesh_count(), 1u); // one mesh, shared by content
    }
    EXPECT_EQ(sdk->sdk().mesh_count(), 0u);
    destroy_unit_resource(rock, default_allocator());
}

// Mesh shapes written in unit sources: the compiler cooks the geometry they name, and what
// meets them stays on the surfaces that geometry gives.
TEST_F(WorldPhysics, MeshShapesFromUnitSourcesCollideWhereTheirGeometryIs)
{
    auto compile = [](const char *source) -> UnitResource * {
        std::vector<u8> bytes;
        std::string error;
        EXPECT_TRUE(compile_unit_source(source, strlen(source), bytes, error)) << error;
        return error.empty() ? read_unit_resource(bytes.data(), bytes.size(), default_allocator()) : nullptr;
    };
    // A drawn ramp whose own mesh is its collision surface: z = -x / 4, falling towards +x.
    UnitResource *ramp = compile(R"(
        nodes = [ { name = "root" } ]
        meshes = [ { name = "surface" node = "root" geometry = {
            channels = [ "normal" "position" ]
            vertices = [ 0 0 1  -5 -3 1.25   0 0 1  5 -3 -1.25   0 0 1  5 3 -1.25   0 0 1  -5 3 1.25 ]
            indices = [ 0 1 2  0 2 3 ]
            materials = [ "stone" ]
            batches = [ { material = "stone" } ]
        } } ]
        actors = [ { name = "ramp" node = "root" template = "static"
                     shapes = [ { kind = "triangle_mesh" material = "wood" template = "default" mesh = "surface" } ] } ]
    )");
    UnitResource *ball = compile(R"(
        nodes = [ { name = "root" } ]
        actors = [ { name = "ball" node = "root" template = "dynamic"
                     shapes = [ { kind = "sphere" material = "wood" template = "default" parameters = [0.25] } ] } ]
    )");
    // A square pyramid, base 1 x 1 at z = -0.25 and apex 1 m above it: its centroid (a
    // quarter of the height up) is the node's origin.
    UnitResource *pyramid = compile(R"(
        nodes = [ { name = "root" } ]
        actors = [ { name = "pyramid" node = "root" template = "dynamic"
                     shapes = [ { kind = "convex_mesh" material = "wood" template = "default"
                                  points = [ [-0.5 -0.5 -0.25] [0.5 -0.5 -0.25] [0.5 0.5 -0.25] [-0.5 0.5 -0.25]
                                             [0 0 0.75] ] } ] } ]
    )");
    ASSERT_TRUE(ramp && ball && pyramid);
    {
        WorldServiceFactories factories;
        factories.physics = create_physics_service;
        WorldParams params;
        params.factories = &factories;
        World world(default_allocator(), params);
        world.spawn_unit_from_resource(*ground, nullptr, at(0, 0, -0.5f));
        Unit *r = world.spawn_unit_from_resource(*ramp, nullptr, at(0, 0, 5));
        ASSERT_TRUE(r && r->actor(0));
        // The ball at rest on the ramp, 2 m up the slope; the pyramid away from its path,
        // tipped 20 degrees about x and a little above the ground.
        const f32 slope = std::atan(0.25f), radius = 0.25f;
        const Vector3 normal{std::sin(slope), 0, std::cos(slope)};
        auto height_over_ramp = [&](Vector3 p) { return dot(p - Vector3{0, 0, 5}, normal); };
        const Vector3 start{-2, 0, 5.5f + radius / std::cos(slope) + 0.005f};
        Unit *b = world.spawn_unit_from_resource(*ball, nullptr, at(start.x, start.y, start.z));
        const f32 tilt = 20 * 3.14159265f / 180;
        Unit *p = world.spawn_unit_from_resource(
            *pyramid, nullptr,
            matrix4x4_from_quaternion({std::sin(tilt / 2), 0, 0, std::cos(tilt / 2)}, {-10, 10, 1.0f}));
        ASSERT_TRUE(b && b->actor(0) && p && p->actor(0));

        // Rolling from rest without slipping: s = a t^2 / 2 along the slope with
        // a = 5/7 g sin(slope) (a solid ball; friction 0.6 could hold a sliding one, so
        // only a rolling ball moves). It stays on the surface the whole way.
        const f32 g = 9.82f, a = 5.0f / 7.0f * g * std::sin(slope);
        const int steps = 60;
        for (int i = 1; i <= steps; ++i) {
            world.update(1.0f / 60);
            const Vector3 c = translation(b->scene_graph().world_pose(0));
            if (i >= 5) {
                EXPECT_NEAR(height_over_ramp(c), radius, 0.003f)
                    << "step " << i << ": on the ramp's surface (the ball grown and sunk by its skin; the mesh sinks none)";
            }
        }
        const Vector3 c = translation(b->scene_graph().world_pose(0));
        const f32 along = (c.x - start.x) / std::cos(slope), t = steps / 60.0f;
        EXPECT_NEAR(along, a * t * t / 2, 0.1f * a * t * t / 2) << "rolled down the slope";
        EXPECT_NEAR(c.y, 0, 1e-3f);

        // The pyramid tips back onto its base and rests on it: upright, its centroid a
        // quarter of its height above the ground, less the skin it sinks into the box.
        for (int i = 0; i < 120; ++i)
            world.update(1.0f / 60);
        const Matrix4x4 pose = p->scene_graph().world_pose(0);
        EXPECT_GT(axis(pose, 2).z, std::cos(0.5f * 3.14159265f / 180)) << "on its flat face";
        EXPECT_NEAR(translation(pose).z, 0.25f - physics_shape_skin, 0.003f);
        EXPECT_NEAR(translation(pose).x, -10, 0.5f);
    }
    for (UnitResource *u : {ramp, ball, pyramid})
        destroy_unit_resource(u, default_allocator());
}

// A mover's reports run the flow nodes its unit source names: running into another mover
// runs its mover-hit node (and not its shape-hit node), walking into a free box its
// shape-hit node.
TEST_F(WorldPhysics, MoverReportsRunTheNodesTheirUnitSourceNames)
{
    const char *source = R"(
        nodes = [ { name = "root" } ]
        movers = [ { height = 1.8 radius = 0.4 step_offset = 0.3
                     shape_hit_target = "bumped" mover_hit_target = "met" } ]
        flow = {
            variables = [ { name = "one" type = "float" value = 1 }
                          { name = "shape_hits" type = "float" } { name = "mover_hits" type = "float" } ]
            nodes = [ { name = "bumped" type = "mover_event" next = ["count_shape"] }
                      { name = "met" type = "mover_event" next = ["count_mover"] }
                      { name = "count_shape" type = "float_arithmetic" operand = "one" target = "shape_hits" }
                      { name = "count_mover" type = "float_arithmetic" operand = "one" target = "mover_hits" } ]
        }
    )";
    std::vector<u8> bytes;
    std::string error;
    ASSERT_TRUE(compile_unit_source(source, strlen(source), bytes, error)) << error;
    UnitResource *walker = read_unit_resource(bytes.data(), bytes.size(), default_allocator());
    ASSERT_TRUE(walker);
    {
        WorldServiceFactories factories;
        factories.physics = create_physics_service;
        WorldParams params;
        params.factories = &factories;
        World world(default_allocator(), params);
        PhysicsWorld *physics = physics_world_of(world.physics());
        ASSERT_TRUE(physics);
        world.spawn_unit_from_resource(*ground, nullptr, at(0, 0, -0.5f));
        Unit *a = world.spawn_unit_from_resource(*walker, nullptr, at(-1.5f, 0, 0.1f));
        Unit *b = world.spawn_unit_from_resource(*walker, nullptr, at(1.5f, 0, 0.1f));
        ASSERT_TRUE(a && a->mover() && b && b->mover());
        auto hits = [](Unit &u, const char *name) {
            f32 v;
            memcpy(&v, flow_unit_find_variable(u, NameId32(name).value()), 4);
            return v;
        };
        // Toward each other at 2 m/s: they meet within a second and keep pressing.
        for (int i = 0; i < 60; ++i) {
            physics->move_mover(a->mover(), {2.0f / 60, 0, -4.0f / 60});
            physics->move_mover(b->mover(), {-2.0f / 60, 0, -4.0f / 60});
            world.update(1.0f / 60);
        }
        EXPECT_GT(hits(*a, "mover_hits"), 10.0f);
        EXPECT_GT(hits(*b, "mover_hits"), 10.0f);
        EXPECT_EQ(hits(*a, "shape_hits"), 0.0f);
        EXPECT_EQ(hits(*b, "shape_hits"), 0.0f);

        // A walks away, into a free box: its shape-hit node runs, the mover-hit one no more.
        const f32 met = hits(*a, "mover_hits");
        world.spawn_unit_from_resource(*crate, nullptr, at(-2.5f, 0, 0.525f));
        for (int i = 0; i < 60; ++i) {
            physics->move_mover(a->mover(), {-2.0f / 60, 0, -4.0f / 60});
            world.update(1.0f / 60);
        }
        EXPECT_GT(hits(*a, "shape_hits"), 10.0f);
        EXPECT_EQ(hits(*a, "mover_hits"), met);
    }
    destroy_unit_resource(walker, default_allocator());
}

TEST_F(WorldPhysics, WorldGoesWithUnitsAndActorsAlive)
{
    TraceAllocator trace("world_physics_test", default_allocator());
    {
        WorldServiceFactories factories;
        factories.physics = create_physics_service;
        WorldParams params;
        params.factories = &factories;
        World world(trace, params);
        world.spawn_unit_from_resource(*ground, nullptr, at(0, 0, -0.5f));
        for (int i = 0; i < 20; ++i)
            world.spawn_unit_from_resource(*crate, nullptr, at(f32(i % 5), f32(i / 5), 2));
        for (int i = 0; i < 30; ++i)
            world.update(1.0f / 60);
    }
    EXPECT_EQ(trace.allocation_count(), 0u);
}

} // namespace
} // namespace tallow::test

#include "foundation/threads/thread_pool.h"
#include "render/world/render_state_queue.h"
#include "render/world/render_world.h"
#include "render/world/world_render_link.h"
#include "tests/support/truth_check.h"

#include <cmath>
#include <functional>

namespace tallow::test {
namespace {

bool near(const Matrix4x4 &a, const Matrix4x4 &b, f32 eps = 1e-4f)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!(std::fabs(a.m[i][j] - b.m[i][j]) <= eps))
                return false;
    return true;
}

// What the physics step moves reaches the render side in the same frame: a World over the
// Bullet physics service and a real render world, whose state buffer is applied after every
// update and compared node by node with the World's (tests/support/truth_check.h).
class WorldPhysicsTruth : public WorldPhysics {
  protected:
    /// A crate whose actor sits on its root, with a lid node above it.
    UnitResource *make_crate_with_lid()
    {
        UnitSource u;
        u.add_node("root", matrix4x4_identity, no_parent);
        u.add_node("lid", at(0, 0, 0.5f), 0);
        UnitSourceActor a;
        a.name_id = NameId32("body").value();
        a.actor_template = NameId32("dynamic").value();
        UnitSourceShape s;
        s.kind = 1;
        s.material = NameId32("wood").value();
        s.shape_template = NameId32("default").value();
        s.parameters = {bits(0.5f), bits(0.5f), bits(0.5f)};
        a.shapes.push_back(s);
        u.actors.push_back(a);
        std::vector<u8> bytes = write_unit_resource(u);
        return read_unit_resource(bytes.data(), bytes.size(), default_allocator());
    }

    /// Runs `frames` frames of `body` (called before each update with the frame number) on
    /// `workers` job workers; after each, the render side must hold the World's matrices.
    void run(u32 workers, u32 frames, const std::function<void(World &, u32)> &setup,
             const std::function<void(World &, u32)> &body)
    {
        ThreadRegistry registry{default_allocator(), "main"};
        ThreadPool pool{default_allocator(), workers, registry};
        RenderWorld render_world(default_allocator(), nullptr);
        WorldRenderLink link(default_allocator(), render_world.acquire_state_buffer());
        WorldServiceFactories factories;
        factories.physics = create_physics_service;
        WorldParams params;
        params.factories = &factories;
        params.thread_pool = &pool;
        params.render_world = &render_world;
        params.render_link = &link;
        World world(default_allocator(), params);
        world.spawn_unit_from_resource(*ground, nullptr, at(0, 0, -0.5f));
        setup(world, 0);
        for (u32 frame = 1; frame <= frames; ++frame) {
            body(world, frame);
            world.update(1.0f / 60);
            RenderStateQueue *filled = link.swap_state(render_world.acquire_state_buffer());
            render_world.update_state(*filled, nullptr);
            render_world.release_state_buffer(filled);
            ASSERT_TRUE(world.validate());
            const std::vector<TruthDifference> d = compare_render_side(world, render_world);
            ASSERT_TRUE(d.empty()) << "frame " << frame << ":\n" << describe_differences(d);
        }
    }
};

TEST_F(WorldPhysicsTruth, AFallingUnitIsAwakeFromItsFirstStepAndItsChildNodesFollowIt)
{
    UnitResource *lidded = make_crate_with_lid();
    ASSERT_TRUE(lidded);
    for (u32 workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        Unit *box = nullptr;
        run(workers, 120, [&](World &world, u32) { box = world.spawn_unit_from_resource(*lidded, nullptr, at(1, 1, 4)); },
            [&](World &world, u32 frame) {
                if (frame == 2) {
                    EXPECT_NE(box->awake_index(), unit_not_listed) << "in the awake list from its first step";
                    EXPECT_LT(translation(box->scene_graph().world_pose(0)).z, 4.0f);
                }
                const SceneGraph &g = box->scene_graph();
                EXPECT_TRUE(near(g.world_pose(1), g.local_pose(1) * g.world_pose(0))) << "frame " << frame;
                (void)world;
            });
        ASSERT_TRUE(box);
    }
    destroy_unit_resource(lidded, default_allocator());
}

// A unit with a dynamic actor linked under a moving node: the step writes its root against
// the matrix it took from that node (never outside its own graph), and the linked update
// carries it along.
TEST_F(WorldPhysicsTruth, AUnitWithADynamicActorLinkedUnderAMovingUnitFollowsIt)
{
    UnitResource *lidded = make_crate_with_lid();
    ASSERT_TRUE(lidded);
    UnitSource bare;
    bare.add_node("root", matrix4x4_identity, no_parent);
    bare.add_node("arm", at(0, 0, 2), 0);
    std::vector<u8> bytes = write_unit_resource(bare);
    UnitResource *carrier_resource = read_unit_resource(bytes.data(), bytes.size(), default_allocator());
    ASSERT_TRUE(carrier_resource);
    for (u32 workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        Unit *carrier = nullptr, *rider = nullptr;
        run(workers, 90,
            [&](World &world, u32) {
                carrier = world.spawn_unit_from_resource(*carrier_resource, nullptr, at(-3, 0, 1));
                rider = world.spawn_unit_from_resource(*lidded, nullptr, at(5, 5, 6));
                ASSERT_TRUE(carrier && rider);
                ASSERT_TRUE(world.link_unit(*rider, *carrier, 1));
            },
            [&](World &world, u32 frame) {
                carrier->scene_graph().set_local_pose(0, at(-3 + 0.05f * f32(frame), 0, 1));
                world.wake_unit(*carrier, 1);
                if (frame > 1) {
                    const SceneGraph &g = rider->scene_graph();
                    for (u32 n = 0; n < g.node_count(); ++n)
                        for (int i = 0; i < 4; ++i)
                            for (int j = 0; j < 4; ++j)
                                ASSERT_TRUE(std::isfinite(g.world_pose(n).m[i][j]));
                    EXPECT_TRUE(near(g.world_pose(0), g.local_pose(0) * carrier->scene_graph().world_pose(1), 1e-3f))
                        << "frame " << frame << ": the root sits where its link puts it";
                }
            });
    }
    destroy_unit_resource(carrier_resource, default_allocator());
    destroy_unit_resource(lidded, default_allocator());
}

} // namespace
} // namespace tallow::test

// A whole step of 1000 boxes falling onto a floor and onto each other: the engine's
// PhysicsWorld (kinematic pass, our layer's step with its report walk, pose write-back into
// a scene graph) against Bullet stepping the same scene directly with the same sub-steps
// and the same friction; and the engine's world on a pool of 8 workers, its step split over
// the job system, against the same Bullet step on one thread.
// Each iteration builds a fresh scene (not timed) and times 60 frames of 1/60 s.
//
// A level: a floor of 100 x 100 1 m squares (20,000 triangles, one triangle mesh) with 200
// boxes on it, half resting and half sent sliding at 3 m/s: the engine's world (which
// collides a mesh as one surface, mending contacts at its inner edges) against Bullet
// directly with its internal-edge utility doing the same, and against Bullet without it,
// which measures what the inner edges cost.
#include "bench/support/bench_support.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "physics/physics_sdk.h"
#include "physics/physics_world.h"
#include "world/units/scene_graph.h"

#include "tests/support/writers/physics_properties_writer.h"

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <btBulletDynamicsCommon.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace tallow;

namespace {

constexpr int box_count = 1000;
constexpr int frames = 60;

Vector3 box_position(int i) { return {1.5f * f32(i % 10), 1.5f * f32(i / 10 % 10), 1.0f + 1.2f * f32(i / 100)}; }

void run_engine_world(benchmark::State &state, ThreadPool *pool)
{
    PhysicsSdk sdk(default_allocator(), pool, px::create_bullet_sdk);
    for (auto _ : state) {
        state.PauseTiming();
        PhysicsWorld *world = sdk.create_world(nullptr);
        // Scene graphs hold at most 504 nodes: 250 boxes to a graph, as units would be.
        std::vector<std::unique_ptr<SceneGraph>> graphs;
        for (int g = 0; g < box_count / 250; ++g)
            graphs.push_back(std::make_unique<SceneGraph>(default_allocator(), 250));
        ActorTemplate floor_template, box_template;
        box_template.flags = actor_dynamic;
        box_template.mass = 1;
        box_template.angular_damping = 0.05f;
        px::ShapeDesc floor;
        floor.kind = px::ShapeKind::Box;
        floor.size = {100, 100, 0.5f};
        floor.groups = groups_mask({1, 1});
        Matrix4x4 pose = matrix4x4_identity;
        set_translation(pose, {0, 0, -0.5f});
        world->create_actor_from(floor_template, &floor, 1, pose, nullptr);
        px::ShapeDesc box = floor;
        box.size = {0.5f, 0.5f, 0.5f};
        for (int i = 0; i < box_count; ++i) {
            set_translation(pose, box_position(i));
            PhysicsActor *a = world->create_actor_from(box_template, &box, 1, pose, nullptr);
            a->scene_graph = graphs[i / 250].get();
            a->node = u32(i % 250);
        }
        state.ResumeTiming();
        for (int f = 0; f < frames; ++f)
            world->update(1.0f / 60);
        state.PauseTiming();
        benchmark::DoNotOptimize(graphs[0]->world_pose(0));
        sdk.destroy_world(world);
        graphs.clear();
        state.ResumeTiming();
    }
}

void BM_EnginePhysicsWorld(benchmark::State &state) { run_engine_world(state, nullptr); }

void run_pooled_world(benchmark::State &state, u32 workers)
{
    ThreadRegistry registry(default_allocator(), "main");
    ThreadPool pool(default_allocator(), workers, registry);
    run_engine_world(state, &pool);
}

void BM_EnginePhysicsWorldPool8(benchmark::State &state) { run_pooled_world(state, 8); }
// Two threads (the stepping thread and one worker): with `taskset` onto a near and a far
// pair of processors (core_handoff_bench), what handing lines between them costs the step.
void BM_EnginePhysicsWorldPool1(benchmark::State &state) { run_pooled_world(state, 1); }

/// A Bullet world used directly, set up as the engine's scenes are: its bodies take the
/// engine's default friction and angular damping. Built and torn down outside the timing.
struct BulletScene {
    std::unique_ptr<btDefaultCollisionConfiguration> config = std::make_unique<btDefaultCollisionConfiguration>();
    std::unique_ptr<btCollisionDispatcher> dispatcher = std::make_unique<btCollisionDispatcher>(config.get());
    std::unique_ptr<btDbvtBroadphase> broadphase = std::make_unique<btDbvtBroadphase>();
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver =
        std::make_unique<btSequentialImpulseConstraintSolver>();
    std::unique_ptr<btDiscreteDynamicsWorld> world =
        std::make_unique<btDiscreteDynamicsWorld>(dispatcher.get(), broadphase.get(), solver.get(), config.get());
    std::vector<std::unique_ptr<btDefaultMotionState>> states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;

    BulletScene() { world->setGravity(btVector3(0, 0, -9.82f)); }
    ~BulletScene()
    {
        for (auto &b : bodies)
            world->removeRigidBody(b.get());
        bodies.clear();
        world.reset();
    }
    btRigidBody *add(btCollisionShape *shape, f32 mass, Vector3 at)
    {
        btVector3 inertia(0, 0, 0);
        if (mass > 0)
            shape->calculateLocalInertia(mass, inertia);
        states.push_back(
            std::make_unique<btDefaultMotionState>(btTransform(btQuaternion::getIdentity(), btVector3(at.x, at.y, at.z))));
        btRigidBody::btRigidBodyConstructionInfo info(mass, states.back().get(), shape, inertia);
        info.m_angularDamping = 0.05f;
        // Bullet multiplies two bodies' frictions; the engine's pairs use the average of
        // their materials' (0.5 each by default): the same 0.5 here.
        info.m_friction = 0.70710678f;
        bodies.push_back(std::make_unique<btRigidBody>(info));
        world->addRigidBody(bodies.back().get());
        return bodies.back().get();
    }
};

void BM_BulletDirect(benchmark::State &state)
{
    btBoxShape floor_shape(btVector3(100, 100, 0.5f));
    btBoxShape box_shape(btVector3(0.5f, 0.5f, 0.5f));
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<BulletScene>();
        scene->add(&floor_shape, 0, {0, 0, -0.5f});
        for (int i = 0; i < box_count; ++i)
            scene->add(&box_shape, 1, box_position(i));
        state.ResumeTiming();
        for (int f = 0; f < frames; ++f)
            scene->world->stepSimulation(1.0f / 60, 4, 1.0f / 240);
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
    }
}

// The level ------------------------------------------------------------------------------

constexpr int level_squares = 100;
constexpr int level_boxes = 200;

struct LevelMesh {
    std::vector<Vector3> vertices;
    std::vector<u32> indices;
    LevelMesh()
    {
        const f32 half = 0.5f * level_squares;
        for (int j = 0; j <= level_squares; ++j)
            for (int i = 0; i <= level_squares; ++i)
                vertices.push_back({f32(i) - half, f32(j) - half, 0});
        for (int j = 0; j < level_squares; ++j)
            for (int i = 0; i < level_squares; ++i) {
                const u32 a = u32(j * (level_squares + 1) + i), b = a + 1, c = a + level_squares + 2, d = a + level_squares + 1;
                indices.insert(indices.end(), {a, b, c, a, c, d});
            }
    }
};

/// Box i's place, resting on the level (its centre 0.5 m up), away from the grid's lines;
/// odd boxes slide.
Vector3 level_box_position(int i) { return {-38.0f + 4.0f * f32(i % 20) + 0.3f, -20.0f + 4.0f * f32(i / 20) + 0.2f, 0.5f}; }
Vector3 level_box_velocity(int i) { return i % 2 ? Vector3{3, 1, 0} : Vector3{}; }

void BM_EngineMeshLevel(benchmark::State &state)
{
    PhysicsSdk sdk(default_allocator(), nullptr, px::create_bullet_sdk);
    const LevelMesh level;
    const std::vector<u8> cooked = test::write_triangle_mesh(level.vertices, level.indices);
    px::Mesh *mesh = sdk.sdk().create_triangle_mesh(cooked.data(), cooked.size());
    for (auto _ : state) {
        state.PauseTiming();
        PhysicsWorld *world = sdk.create_world(nullptr);
        SceneGraph graph(default_allocator(), level_boxes);
        ActorTemplate floor_template, box_template;
        box_template.flags = actor_dynamic;
        box_template.mass = 1;
        box_template.angular_damping = 0.05f;
        px::ShapeDesc floor;
        floor.kind = px::ShapeKind::TriangleMesh;
        floor.mesh = mesh;
        floor.skin_width = physics_shape_skin;
        floor.groups = groups_mask({1, 1});
        world->create_actor_from(floor_template, &floor, 1, matrix4x4_identity, nullptr);
        px::ShapeDesc box = floor;
        box.kind = px::ShapeKind::Box;
        box.mesh = nullptr;
        box.size = {0.5f + physics_shape_skin, 0.5f + physics_shape_skin, 0.5f + physics_shape_skin};
        Matrix4x4 pose = matrix4x4_identity;
        for (int i = 0; i < level_boxes; ++i) {
            set_translation(pose, level_box_position(i));
            PhysicsActor *a = world->create_actor_from(box_template, &box, 1, pose, nullptr);
            a->scene_graph = &graph;
            a->node = u32(i);
            world->scene()->set_linear_velocity(a->actor, level_box_velocity(i));
        }
        state.ResumeTiming();
        for (int f = 0; f < frames; ++f)
            world->update(1.0f / 60);
        state.PauseTiming();
        benchmark::DoNotOptimize(graph.world_pose(0));
        sdk.destroy_world(world);
        state.ResumeTiming();
    }
    sdk.sdk().release_mesh(mesh);
}

bool adjust_inner_edges(btManifoldPoint &p, const btCollisionObjectWrapper *w0, int, int, const btCollisionObjectWrapper *w1,
                        int part1, int index1)
{
    btAdjustInternalEdgeContacts(p, w1, w0, part1, index1);
    return false;
}

void run_bullet_level(benchmark::State &state, bool inner_edges)
{
    const LevelMesh level;
    std::vector<f32> vertices;
    for (const Vector3 &v : level.vertices)
        vertices.insert(vertices.end(), {v.x, v.y, v.z});
    std::vector<int> indices(level.indices.begin(), level.indices.end());
    btTriangleIndexVertexArray triangles(int(indices.size() / 3), indices.data(), 12, int(level.vertices.size()),
                                         vertices.data(), 12);
    btBvhTriangleMeshShape floor_shape(&triangles, true);
    btTriangleInfoMap edges;
    if (inner_edges)
        btGenerateInternalEdgeInfo(&floor_shape, &edges);
    const ContactAddedCallback engine_callback = gContactAddedCallback;
    gContactAddedCallback = adjust_inner_edges;
    btBoxShape box_shape(btVector3(0.5f, 0.5f, 0.5f));
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<BulletScene>();
        btRigidBody *floor = scene->add(&floor_shape, 0, {});
        if (inner_edges)
            floor->setCollisionFlags(floor->getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
        for (int i = 0; i < level_boxes; ++i) {
            const Vector3 v = level_box_velocity(i);
            scene->add(&box_shape, 1, level_box_position(i))->setLinearVelocity(btVector3(v.x, v.y, v.z));
        }
        state.ResumeTiming();
        for (int f = 0; f < frames; ++f)
            scene->world->stepSimulation(1.0f / 60, 4, 1.0f / 240);
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
    }
    gContactAddedCallback = engine_callback;
}

void BM_BulletDirectMeshLevel(benchmark::State &state) { run_bullet_level(state, false); }
void BM_BulletDirectMeshLevelInnerEdges(benchmark::State &state) { run_bullet_level(state, true); }

} // namespace

BENCHMARK(BM_EnginePhysicsWorld)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnginePhysicsWorldPool8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnginePhysicsWorldPool1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BulletDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineMeshLevel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BulletDirectMeshLevelInnerEdges)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BulletDirectMeshLevel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv)
{
    bench::BenchProgram program(argc, argv);
    const bench::RatioReporter &runs = program.run();
    const bench::TimeRatio ratios[] = {
        {"1000 boxes, 60 steps", "BM_EnginePhysicsWorld", "BM_BulletDirect"},
        {"20,000-triangle level, 200 boxes resting and sliding, 60 steps", "BM_EngineMeshLevel",
         "BM_BulletDirectMeshLevelInnerEdges"},
    };
    bench::print_time_ratios(runs, "engine physics world time / Bullet directly (goal: at most 1.1)", ratios);
    const bench::TimeRatio edges[] = {
        {"the level, Bullet with its internal-edge utility / without", "BM_BulletDirectMeshLevelInnerEdges",
         "BM_BulletDirectMeshLevel"},
        {"the level, engine (inner edges mended) / Bullet without", "BM_EngineMeshLevel", "BM_BulletDirectMeshLevel"},
    };
    bench::print_time_ratios(runs, "what a mesh's inner edges cost", edges);
    const bench::TimeRatio pooled[] = {
        {"1000 boxes, 60 steps", "BM_EnginePhysicsWorldPool8", "BM_BulletDirect"},
    };
    bench::print_time_ratios(runs, "engine physics world on 8 workers / Bullet on one thread (goal: at most 0.25)",
                             pooled);
    const bench::TimeRatio two_threads[] = {
        {"1000 boxes, 60 steps", "BM_EnginePhysicsWorldPool1", "BM_BulletDirect"},
    };
    bench::print_time_ratios(runs, "engine physics world on 1 worker and the stepping thread / Bullet on one thread",
                             two_threads);
    return 0;
}

// The step's results read into the nodes of the awake actors (PhysicsWorld::update's last
// part): each actor's node takes its body's pose, and the unit of each joins the World's
// awake list, in the order of the physics world's awake list.
//
// With many awake actors the nodes are written by a job on the SDK's pool. An actor whose
// unit has no other actor is the only one that writes or reads its unit's scene graph in
// this walk, so its node comes out the same whichever thread writes it and whenever; the
// rest (units with several actors, where one actor's node may be another's parent) are
// left to the serial pass, which then also lists the units, both in the awake list's order.
// The nodes and the World's awake list come out bit for bit as the serial walk leaves them.
#include "physics/physics_world.h"

#include "foundation/threads/job.h"
#include "foundation/threads/thread_pool.h"
#include "physics/physics_sdk.h"
#include "world/units/scene_graph.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <cmath>

namespace tallow {

namespace {

constexpr u32 placement_batch_actors = 64;
// The step's jobs' priority: the wait runs no long job of another thread meanwhile.
constexpr i32 placement_job_priority = 1;

/// The node's own scale (the lengths of its world axes), or false when it has none.
bool node_scale(const Matrix4x4 &world, Vector3 &out)
{
    out = {length_squared(axis(world, 0)), length_squared(axis(world, 1)), length_squared(axis(world, 2))};
    constexpr f32 e = 1e-5f;
    if (std::fabs(out.x - 1) < e && std::fabs(out.y - 1) < e && std::fabs(out.z - 1) < e)
        return false;
    out = {std::sqrt(out.x), std::sqrt(out.y), std::sqrt(out.z)};
    return true;
}

/// Writes `a`'s node from its body's pose; false when it has no node to write.
bool place_node(const px::IScene &scene, const PhysicsActor &a)
{
    if (!a.scene_graph || a.node >= a.scene_graph->node_count())
        return false;
    SceneGraph &g = *a.scene_graph;
    Matrix4x4 world = a.node_in_actor * scene.global_pose(a.actor);
    // The actor has no scale; its node keeps its own.
    Vector3 scale;
    if (node_scale(g.world_pose(a.node), scale)) {
        set_axis(world, 0, axis(world, 0) * scale.x);
        set_axis(world, 1, axis(world, 1) * scale.y);
        set_axis(world, 2, axis(world, 2) * scale.z);
    }
    // The parent's world matrix: the node's parent in its own graph or, for the root of a
    // unit linked under another unit, the matrix the root last took from that unit's node
    // (the linked update then carries the root along with its parent).
    const u32 parent = g.parent(a.node);
    const Matrix4x4 *parent_world = parent == scene_graph_linked_root ? &g.parent_matrix()
                                    : parent < a.node                 ? &g.world_pose(parent)
                                                                      : nullptr;
    Matrix4x4 local = world, parent_inverse;
    if (parent_world && matrix4x4_inverse(*parent_world, parent_inverse))
        local = world * parent_inverse;
    g.set_local_pose(a.node, local);
    g.set_world_pose(a.node, world);
    return true;
}

struct PlacementShared {
    const px::IScene *scene;
    const World *world;
};

/// Places the actors of the batch whose unit has no other actor; marks the others serial.
void placement_job(const JobData &batch)
{
    PhysicsActor *const *actors = batch.stream_as<PhysicsActor *>(0);
    PhysicsWorld::AwakePlacement *out = batch.stream_as<PhysicsWorld::AwakePlacement>(1);
    const PlacementShared &shared = *batch.stream_as<PlacementShared>(2);
    for (u32 i = 0; i < batch.count(); ++i) {
        const PhysicsActor &a = *actors[i];
        Unit *u = shared.world && a.unit ? shared.world->unit(a.unit) : nullptr;
        out[i] = {};
        if (!u || u->actor_count() != 1 || u->actor(0) != &a || a.scene_graph != &u->scene_graph()) {
            out[i].serial = true;
            continue;
        }
        // Nothing lists a unit while the job runs, and this unit has no other awake actor.
        if (place_node(*shared.scene, a) && u->awake_index() == unit_not_listed)
            out[i].to_list = u;
    }
}

} // namespace

void PhysicsWorld::place_and_list(const PhysicsActor &a)
{
    if (!place_node(*_scene, a))
        return;
    // The World brings the units of its awake list up to date and reflects them right
    // after the step, but walks the wake records only later in the frame: a unit whose
    // actor was made awake, woke in this step or was made dynamic again joins the list
    // here, so its other nodes follow and the render side gets it in this frame.
    if (_world && a.unit)
        if (Unit *u = _world->unit(a.unit))
            _world->add_to_awake_list(*u);
}

void PhysicsWorld::place_awake_nodes()
{
    const u32 n = _awake.size();
    ThreadPool *pool = _sdk.thread_pool();
    // Few actors, no pool or World, or no memory for the job: the walk on this thread.
    auto walk_here = [this] {
        for (PhysicsActor *a : _awake)
            place_and_list(*a);
        _placements.clear();
    };
    if (n < physics_placement_job_least_actors || !pool || !_world) {
        walk_here();
        return;
    }
    _placements.resize(n);
    if (_placements.size() != n) {
        walk_here();
        return;
    }
    PlacementShared shared{_scene, _world};
    Job job("physics_placement_job", placement_job_priority);
    job.set_function(placement_job);
    JobData data(job);
    data.set_stream(0, {_awake.data(), sizeof(PhysicsActor *)});
    data.set_stream(1, {_placements.data(), sizeof(AwakePlacement)});
    data.set_stream(2, {&shared, 0}, stream_kind_shared);
    data.set_count(n);
    JobSplit split(job);
    split.mode = 1;
    split.limit = placement_batch_actors;
    const JobId id = run_job(*pool, job, no_job, &split);
    if (id == no_job) {
        walk_here();
        return;
    }
    pool->wait(id, placement_job_priority);
    pool->job_done(id);
    for (u32 i = 0; i < n; ++i) {
        const AwakePlacement &p = _placements[i];
        if (p.serial)
            place_and_list(*_awake[i]);
        else if (p.to_list)
            _world->add_to_awake_list(*p.to_list);
    }
    _placements.clear();
}

} // namespace tallow

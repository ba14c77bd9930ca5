// The Bullet step split over the engine's job system: a scene of many islands posts its
// work as "physics_job" jobs that more than one worker runs, and the world's state is the
// same with no pool, on 1 worker and on 8, run after run.
#include "physics_fixture.h"

#include "foundation/strings/murmur_hash.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "physics/physics_task_scheduler.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tallow::test {
namespace {

// Stacks of boxes far enough apart to be islands of their own, some of two-box compound
// actors (several contact manifolds per pair), some pairs joined by a joint, one destroyed
// on the way and one stack kicked awake again.
u64 run_many_islands(ThreadPool *pool)
{
    GroundedWorld scene(pool, 60);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    std::vector<PhysicsActor *> actors;
    for (int stack = 0; stack < 36; ++stack) {
        f32 x = -30 + 10.0f * f32(stack % 6), y = -30 + 10.0f * f32(stack / 6);
        for (int level = 0; level < 5; ++level) {
            Matrix4x4 pose = at(x + 0.05f * f32(level % 2), y, 0.6f + 1.1f * f32(level));
            if (stack % 3 == 0) {
                px::ShapeDesc parts[2] = {box_shape({0.5f, 0.25f, 0.25f}), box_shape({0.25f, 0.5f, 0.25f})};
                parts[1].local_pose = at(0, 0, 0.2f);
                actors.push_back(w->create_actor_from(actor_template(actor_dynamic), parts, 2, pose, touch));
            } else {
                px::ShapeDesc s = box_shape({0.5f, 0.5f, 0.5f});
                actors.push_back(w->create_actor_from(actor_template(actor_dynamic), &s, 1, pose, touch));
            }
        }
        if (stack % 4 == 1) {
            px::JointDesc joint;
            joint.type = px::JointType::Spherical;
            joint.actors[0] = actors[actors.size() - 2]->actor;
            joint.actors[1] = actors[actors.size() - 1]->actor;
            joint.anchors[0] = {0, 0, 0.55f};
            joint.anchors[1] = {0, 0, -0.55f};
            EXPECT_NE(w->scene()->create_joint(joint), nullptr);
        }
    }
    u64 hash = 0;
    for (int frame = 0; frame < 150; ++frame) {
        if (frame == 40)
            w->destroy_actor(actors[12]);
        if (frame == 70)
            w->scene()->set_linear_velocity(actors[30]->actor, {3, 0, 4});
        hash = step_and_hash_events(*w, frame % 3 ? 1.0f / 60 : 1.0f / 30, hash);
    }
    hash = hash_actor_poses(*w, actors, hash);
    return hash;
}

TEST(PhysicsSplitStep, ManyIslandsGiveTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_many_islands);
}

// Small swept boxes fired fast at a thin wall and at stacks, again and again: sub-steps where
// bodies sweep against the others (swept contacts made, bodies moved in the serial order)
// among sub-steps where all move on the workers.
u64 run_swept_shots(ThreadPool *pool)
{
    GroundedWorld scene(pool, 40);
    PhysicsWorld *w = scene.world;
    px::ShapeDesc wall = box_shape({0.02f, 12, 3});
    w->create_actor_from(actor_template(0), &wall, 1, at(10, 0, 3), nullptr);
    const u32 *touch = touch_targets;
    std::vector<PhysicsActor *> actors, shots;
    for (int stack = 0; stack < 8; ++stack)
        for (int level = 0; level < 4; ++level) {
            px::ShapeDesc s = box_shape({0.4f, 0.4f, 0.4f});
            actors.push_back(w->create_actor_from(actor_template(actor_dynamic), &s, 1,
                                                  at(5, -8 + 2.0f * f32(stack), 0.4f + 0.85f * f32(level)), touch));
        }
    for (int i = 0; i < 16; ++i) {
        px::ShapeDesc s = box_shape({0.1f, 0.1f, 0.1f}, {1, 1}, px::shape_ccd);
        shots.push_back(w->create_actor_from(actor_template(actor_dynamic), &s, 1,
                                             at(-5, -8 + f32(i), 0.3f + 0.3f * f32(i % 3)), touch));
        actors.push_back(shots.back());
    }
    u64 hash = 0;
    for (int frame = 0; frame < 120; ++frame) {
        if (frame % 30 == 0)
            for (int i = frame / 30 % 2; i < 16; i += 2)
                w->scene()->set_linear_velocity(shots[i]->actor, {70, 0, 1});
        hash = step_and_hash_events(*w, frame % 3 ? 1.0f / 60 : 1.0f / 30, hash);
    }
    // No shot went through the wall: their sweeps were taken.
    for (PhysicsActor *a : shots)
        EXPECT_LT(translation(w->scene()->global_pose(a->actor)).x, 10.0f);
    hash = hash_actor_poses(*w, actors, hash);
    return hash;
}

TEST(PhysicsSplitStep, SweptBodiesGiveTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_swept_shots);
}

// Bodies coming and going while the world steps: dropped boxes replace the oldest every few
// frames, a static box comes and goes (leaving its place in the world's list to a box
// dropped after it), one box turns kinematic and back, and a swept shot is fired and taken
// away again (its sub-steps take the swept order, the others the workers').
u64 run_churn(ThreadPool *pool)
{
    GroundedWorld scene(pool, 30);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    px::ShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
    ActorTemplate damped = actor_template(actor_dynamic); // every sub-step's damping shows
    damped.linear_damping = 0.2f;
    std::vector<PhysicsActor *> live;
    auto drop = [&](int i) {
        live.push_back(w->create_actor_from(damped, &box, 1,
                                            at(-10 + 2.5f * f32(i % 8), -10 + 2.5f * f32(i / 8 % 8), 0.6f + 1.2f * f32(i % 3)),
                                            touch));
    };
    for (int i = 0; i < 60; ++i)
        drop(i);
    PhysicsActor *wall = nullptr, *shot = nullptr;
    PhysicsActor *turned = live[7];
    u64 hash = 0;
    for (int frame = 0; frame < 120; ++frame) {
        if (frame % 5 == 4) {
            PhysicsActor *oldest = live.front() == turned ? live[1] : live.front();
            live.erase(std::find(live.begin(), live.end(), oldest));
            w->destroy_actor(oldest);
            drop(60 + frame);
        }
        if (frame == 20)
            wall = w->create_actor_from(actor_template(0), &box, 1, at(3, 3, 4), nullptr);
        if (frame == 21)
            drop(200);
        if (frame == 22)
            w->destroy_actor(wall);
        if (frame == 30)
            w->set_kinematic(turned, true);
        if (frame == 70)
            w->set_kinematic(turned, false);
        if (frame == 40) {
            px::ShapeDesc small = box_shape({0.1f, 0.1f, 0.1f}, {1, 1}, px::shape_ccd);
            shot = w->create_actor_from(actor_template(actor_dynamic), &small, 1, at(-15, 0, 0.4f), touch);
            w->scene()->set_linear_velocity(shot->actor, {60, 0, 1});
        }
        if (frame == 90)
            w->destroy_actor(shot);
        hash = step_and_hash_events(*w, 1.0f / 60, hash);
    }
    hash = hash_actor_poses(*w, live, hash);
    return hash;
}

TEST(PhysicsSplitStep, BodiesComingAndGoingGiveTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_churn);
}

// A pile of 320 boxes in one island (touching side by side, layer on layer, half of them a
// little askew), fed a box from above every few frames and kicked once: an island large
// enough for its rows to be solved in batches, which must come out the same whoever solves
// which batch.
u64 run_one_pile(ThreadPool *pool)
{
    const u64 batched_before = px::bullet_batched_island_solves();
    GroundedWorld scene(pool, 30);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    std::vector<PhysicsActor *> actors;
    px::ShapeDesc box = box_shape({0.4f, 0.4f, 0.4f});
    for (int level = 0; level < 4; ++level)
        for (int i = 0; i < 80; ++i) {
            const f32 x = -4 + 0.8f * f32(i % 10) + 0.03f * f32(level % 2);
            const f32 y = -3.2f + 0.8f * f32(i / 10) + 0.02f * f32(i % 3);
            actors.push_back(
                w->create_actor_from(actor_template(actor_dynamic), &box, 1, at(x, y, 0.4f + 0.8f * f32(level)), touch));
        }
    u64 hash = 0;
    for (int frame = 0; frame < 90; ++frame) {
        if (frame % 6 == 0)
            actors.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                                  at(-3 + 0.5f * f32(frame % 13), -2 + 0.3f * f32(frame % 11), 5), touch));
        if (frame == 45)
            w->scene()->set_linear_velocity(actors[5]->actor, {0, 4, 2});
        hash = step_and_hash_events(*w, frame % 3 ? 1.0f / 60 : 1.0f / 30, hash);
    }
    hash = hash_actor_poses(*w, actors, hash);
    // The pile was solved in batches (with or without a pool): were batching to turn off,
    // the states would still agree, so this is what shows it ran.
    EXPECT_GT(px::bullet_batched_island_solves(), batched_before);
    return hash;
}

TEST(PhysicsSplitStep, OneLargeIslandSolvedInBatchesGivesTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_one_pile);
}

// A layer of boxes held together by joints, too few rows to be solved in batches, that boxes
// dropped on it make large enough, then small again as they are destroyed, and large again:
// from one sub-step to the next (frames of two sub-steps among frames of one) its batches
// and the waits between them are planned anew, with rows and joints added and removed.
u64 run_growing_pile(ThreadPool *pool)
{
    GroundedWorld scene(pool, 20);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    px::ShapeDesc box = box_shape({0.4f, 0.4f, 0.4f});
    const int side = 5;
    std::vector<PhysicsActor *> layer, dropped, actors;
    for (int i = 0; i < side * side; ++i)
        layer.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                             at(0.8f * f32(i % side) + 0.02f * f32(i / side % 2),
                                                0.8f * f32(i / side), 0.4f),
                                             touch));
    // Joints across the layer: neighbours along a row and across rows, and one diagonal.
    std::vector<PhysicsJoint *> joints;
    const auto join = [&](int a, int b, Vector3 anchor_a, Vector3 anchor_b) {
        JointTemplate t = default_joint_template(JointKind::Spherical);
        t.set_vector(19, anchor_a);
        t.set_vector(22, anchor_b);
        joints.push_back(w->create_joint_from(t, layer[size_t(a)], layer[size_t(b)]));
        EXPECT_NE(joints.back(), nullptr);
    };
    for (int i = 0; i + 1 < side * side; i += 4)
        if (i % side + 1 < side)
            join(i, i + 1, {0.4f, 0, 0}, {-0.4f, 0, 0});
    for (int i = 1; i + side < side * side; i += 6)
        join(i, i + side, {0, 0.4f, 0}, {0, -0.4f, 0});
    join(0, side + 1, {0.4f, 0.4f, 0}, {-0.4f, -0.4f, 0});
    u64 hash = 0;
    // Batched solves so far, after the frames below: none while the layer is alone (its first
    // frame aside, where the boxes settle), some once grown, none once shrunk, some again.
    const int marks[6] = {5, 45, 100, 125, 165, 200};
    u64 batched[6] = {};
    for (int frame = 0, mark = 0; frame < marks[5]; ++frame) {
        const bool growing = (frame >= 20 && frame < 60) || (frame >= 140 && frame < 180);
        if (growing && frame % 2 == 0)
            dropped.push_back(w->create_actor_from(
                actor_template(actor_dynamic), &box, 1,
                at(0.8f * f32(frame / 2 % side) + 0.1f, 0.8f * f32(frame / 10 % side), 1.3f + 0.9f * f32(frame % 3)),
                touch));
        if (frame >= 90 && frame < 130 && frame % 2 == 0 && !dropped.empty()) {
            w->destroy_actor(dropped.back());
            dropped.pop_back();
        }
        if (frame % 15 == 0) // kept awake
            w->scene()->set_linear_velocity(layer[size_t(frame / 15 % layer.size())]->actor, {0.3f, 0, 0.5f});
        if (frame == 100 && !joints.empty()) {
            w->destroy_joint(joints.back());
            joints.pop_back();
        }
        hash = step_and_hash_events(*w, frame % 3 ? 1.0f / 60 : 1.0f / 30, hash);
        if (frame + 1 == marks[mark])
            batched[mark++] = px::bullet_batched_island_solves();
    }
    EXPECT_EQ(batched[1], batched[0]);
    EXPECT_GT(batched[2], batched[1]);
    EXPECT_EQ(batched[4], batched[3]);
    EXPECT_GT(batched[5], batched[4]);
    actors = layer;
    actors.insert(actors.end(), dropped.begin(), dropped.end());
    return hash_actor_poses(*w, actors, hash);
}

TEST(PhysicsSplitStep, AnIslandGrowingPastTheBatchesAndShrinkingBelowGivesTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_growing_pile);
}

// What a scene's reports held, to show a run met every kind it is meant to.
struct ReportCounts {
    u32 touch_begins = 0, touch_ends = 0, forces = 0, enters = 0, stays = 0, leaves = 0, sleeps = 0;
};

// Reports of manifolds walked by the task that solved their island beside those walked after
// the solve, in the same sub-steps: boxes landing in islands of their own (solved in groups),
// boxes that came to rest and sleep while their touches go on (no group holds them), small
// boxes falling through a trigger volume (trigger manifolds are in no island), a kinematic
// slab with boxes on it (its manifolds wait for it to settle) and sleeping boxes kicked awake.
u64 run_mixed_reports(ThreadPool *pool, ReportCounts *counts)
{
    GroundedWorld scene(pool, 40);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    const u32 volume[5] = {physics_no_index, physics_no_index, 3, 4, 5};
    px::ShapeDesc trigger = box_shape({3, 3, 1}, {1, 1}, px::shape_trigger,
                                      px::trigger_on_enter | px::trigger_on_leave | px::trigger_on_stay);
    w->create_actor_from(actor_template(0), &trigger, 1, at(20, 0, 4), volume);
    px::ShapeDesc slab = box_shape({2, 2, 0.25f});
    PhysicsActor *mover = w->create_actor_from(actor_template(actor_dynamic | actor_kinematic), &slab, 1,
                                               at(-20, 0, 0.3f), touch);
    std::vector<PhysicsActor *> actors{mover}, resting, falling;
    px::ShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
    for (int i = 0; i < 24; ++i) // rest and fall asleep early
        resting.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                               at(-10 + 3.0f * f32(i % 8), -10 + 3.0f * f32(i / 8), 0.5f), touch));
    for (int i = 0; i < 24; ++i) // land one after the other, while the others sleep
        falling.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                               at(-10 + 3.0f * f32(i % 8), 10 + 3.0f * f32(i / 8),
                                                  1 + 0.4f * f32(i)),
                                               touch));
    for (int i = 0; i < 2; ++i)
        actors.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                              at(-20.5f + f32(i), 0, 1.1f), touch));
    for (int i = 0; i < 8; ++i) {
        px::ShapeDesc small = box_shape({0.2f, 0.2f, 0.2f});
        falling.push_back(w->create_actor_from(actor_template(actor_dynamic), &small, 1,
                                               at(18.5f + f32(i % 4), -1 + 2.0f * f32(i / 4), 8 + 1.5f * f32(i)),
                                               nullptr));
    }
    actors.insert(actors.end(), resting.begin(), resting.end());
    actors.insert(actors.end(), falling.begin(), falling.end());
    u64 hash = 0;
    for (int frame = 0; frame < 240; ++frame) {
        if (frame >= 60 && frame % 40 == 0)
            w->scene()->set_linear_velocity(resting[u32(frame / 40) % resting.size()]->actor, {0, 0, 3});
        // The slab carries its boxes back and forth, then stops and sleeps with them.
        if (frame < 150)
            w->scene()->move_global_pose(mover->actor, at(-20 + 3 * std::sin(f32(frame) * 0.05f), 0, 0.3f));
        w->update(frame % 3 ? 1.0f / 60 : 1.0f / 30);
        for (const EventRecord &e : take_events(*w)) {
            hash = murmur_hash_64(&e.id, sizeof e.id, hash);
            hash = murmur_hash_64(e.payload.data(), e.payload.size(), hash);
            if (!counts)
                continue;
            if (e.id == physics_contact_event) {
                ContactPayload p = e.as<ContactPayload>();
                counts->touch_begins += p.kind == 0;
                counts->touch_ends += p.kind == 1;
                counts->forces += p.impulse.x != 0 || p.impulse.y != 0 || p.impulse.z != 0;
            } else if (e.id == physics_trigger_event) {
                TriggerPayload p = e.as<TriggerPayload>();
                counts->enters += p.kind == 0;
                counts->leaves += p.kind == 1;
                counts->stays += p.kind == 2;
            }
        }
        if (counts)
            for (PhysicsActor *a : resting)
                counts->sleeps += w->is_sleeping(a);
    }
    return hash_actor_poses(*w, actors, hash);
}

u64 run_mixed_reports(ThreadPool *pool) { return run_mixed_reports(pool, nullptr); }

TEST(PhysicsSplitStep, ReportsOfSolvedAndSleepingAndTriggerManifoldsAreTheSameWithoutAPoolAndOnAnyNumberOfWorkers)
{
    // The scene meets every kind of report it is meant to.
    ReportCounts counts;
    run_mixed_reports(nullptr, &counts);
    EXPECT_GT(counts.touch_begins, 30u);
    EXPECT_GT(counts.touch_ends, 0u);
    EXPECT_GT(counts.forces, 0u);
    EXPECT_GT(counts.enters, 0u);
    EXPECT_GT(counts.stays, 0u);
    EXPECT_GT(counts.leaves, 0u);
    EXPECT_GT(counts.sleeps, 0u);
    expect_one_state_on_any_number_of_workers(run_mixed_reports);
}

// Damped bodies whose next sub-step must start from what the game or a spring did between
// sub-steps: pairs of boxes on damped springs (the pre-tick push reads both boxes' velocities
// before that sub-step's damping), hanging spring weights on the world, free boxes pushed
// and one lifted by hand between frames (after a frame's last sub-step anything may move),
// and a kinematic paddle swept through a row of boxes. Frames of four sub-steps and more.
u64 run_springs_and_pushes(ThreadPool *pool)
{
    GroundedWorld scene(pool, 40);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    ActorTemplate damped = actor_template(actor_dynamic);
    damped.linear_damping = 0.8f;
    damped.angular_damping = 0.3f;
    px::ShapeDesc box = box_shape({0.4f, 0.4f, 0.4f});
    std::vector<PhysicsActor *> actors, free_boxes;
    auto spring = [&](PhysicsActor *a, PhysicsActor *b, Vector3 anchor_b) {
        px::JointDesc joint;
        joint.type = px::JointType::Distance;
        joint.actors[0] = a ? a->actor : nullptr;
        joint.actors[1] = b->actor;
        joint.anchors[0] = a ? Vector3{0, 0, 0.4f} : anchor_b;
        joint.anchors[1] = {0, 0, 0.4f};
        joint.spring.on = true;
        joint.spring.spring = 30;
        joint.spring.damper = 3;
        joint.spring.target = 1.5f;
        EXPECT_NE(w->scene()->create_joint(joint), nullptr);
    };
    for (int i = 0; i < 12; ++i) {
        const f32 x = -30 + 5.0f * f32(i);
        PhysicsActor *a = w->create_actor_from(damped, &box, 1, at(x, -20, 0.4f), touch);
        PhysicsActor *b = w->create_actor_from(damped, &box, 1, at(x + 0.5f, -20, 3.5f + 0.2f * f32(i % 3)), touch);
        spring(a, b, {});
        PhysicsActor *weight = w->create_actor_from(damped, &box, 1, at(x, -10, 4.0f - 0.3f * f32(i % 4)), touch);
        spring(nullptr, weight, {x + 0.3f, -10, 7});
        actors.insert(actors.end(), {a, b, weight});
    }
    for (int i = 0; i < 48; ++i) {
        free_boxes.push_back(w->create_actor_from(damped, &box, 1,
                                                  at(-24 + 4.0f * f32(i % 12), 2 + 4.0f * f32(i / 12), 0.4f + f32(i % 2)), touch));
        actors.push_back(free_boxes.back());
    }
    for (int i = 0; i < 10; ++i)
        actors.push_back(w->create_actor_from(damped, &box, 1, at(-5 + 1.0f * f32(i), 25, 0.4f), touch));
    px::ShapeDesc blade = box_shape({0.2f, 3, 0.6f});
    PhysicsActor *paddle = w->create_actor_from(actor_template(actor_dynamic | actor_kinematic), &blade, 1, at(-8, 25, 0.6f), nullptr);
    u64 hash = 0;
    for (int frame = 0; frame < 100; ++frame) {
        if (frame % 7 == 3)
            for (size_t i = size_t(frame) % 3; i < free_boxes.size(); i += 3)
                w->scene()->set_linear_velocity(free_boxes[i]->actor, {2, -1, 3});
        if (frame % 11 == 5)
            w->scene()->set_global_pose(free_boxes[size_t(frame) % free_boxes.size()]->actor, at(0, 10, 2.5f));
        w->scene()->set_global_pose(paddle->actor, at(-8 + 0.2f * f32(frame), 25, 0.6f));
        hash = step_and_hash_events(*w, frame % 4 ? 1.0f / 60 : 1.0f / 40, hash);
    }
    hash = hash_actor_poses(*w, actors, hash);
    return hash;
}

TEST(PhysicsSplitStep, SpringsAndPushesBetweenSubStepsGiveTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_springs_and_pushes);
}

// Rows of stacks and long lines of boxes (islands of every size, handed out in groups that
// get smaller towards the end of each solve), with kinematic bars: some driven through a
// row, waking stacks that have gone to sleep and pushing stacks still awake, one held still
// against a stack; a stack and the lines' first boxes kicked now and then.
u64 run_kinematic_sweeps(ThreadPool *pool)
{
    GroundedWorld scene(pool, 40);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    std::vector<PhysicsActor *> actors;
    px::ShapeDesc box = box_shape({0.4f, 0.4f, 0.4f});
    for (int stack = 0; stack < 144; ++stack)
        for (int level = 0; level < 4; ++level)
            actors.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                                  at(-15 + 2.5f * f32(stack % 12) + 0.04f * f32(level % 2),
                                                     -15 + 2.5f * f32(stack / 12), 0.4f + 0.82f * f32(level)),
                                                  touch));
    // Lines of boxes side by side, each one long island whose far end slows down while the
    // near end is kicked.
    std::vector<PhysicsActor *> line_heads;
    for (int line = 0; line < 3; ++line)
        for (int i = 0; i < 50; ++i) {
            actors.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                                  at(18 + 3.0f * f32(line), -20 + 0.8f * f32(i), 0.4f), touch));
            if (i == 0)
                line_heads.push_back(actors.back());
        }
    px::ShapeDesc bar = box_shape({0.3f, 0.6f, 0.5f});
    const ActorTemplate kinematic = actor_template(actor_dynamic | actor_kinematic);
    std::vector<PhysicsActor *> bars;
    for (int row : {0, 4, 8})
        bars.push_back(w->create_actor_from(kinematic, &bar, 1, at(-17, -15 + 2.5f * f32(row), 0.5f), nullptr));
    // Held against the bottom box of a stack: its touch keeps the stack from ever sleeping.
    px::ShapeDesc low_bar = box_shape({0.3f, 0.6f, 0.3f});
    const Matrix4x4 held_pose = at(-15 + 2.5f * 5 + 0.69f, -15 + 2.5f * 10, 0.3f);
    PhysicsActor *held = w->create_actor_from(kinematic, &low_bar, 1, held_pose, nullptr);
    u64 hash = 0;
    for (int frame = 0; frame < 150; ++frame) {
        // The last bar sets off once the stacks have gone to sleep.
        for (size_t i = 0; i < bars.size(); ++i) {
            const int moving = i + 1 < bars.size() ? frame : std::max(frame - 90, 0);
            w->scene()->move_global_pose(bars[i]->actor,
                                         at(-17 + 0.1f * f32(moving) * f32(i + 1), -15 + 2.5f * f32(4 * i), 0.5f));
        }
        w->scene()->move_global_pose(held->actor, held_pose);
        if (frame % 50 == 49)
            w->scene()->set_linear_velocity(actors[4 * 70 + 3]->actor, {0, 1, 2});
        if (frame % 40 == 20)
            for (PhysicsActor *head : line_heads)
                w->scene()->set_linear_velocity(head->actor, {0, 2, 0});
        hash = step_and_hash_events(*w, 1.0f / 60, hash);
    }
    hash = hash_actor_poses(*w, actors, hash);
    hash = hash_actor_poses(*w, bars, hash);
    return hash;
}

TEST(PhysicsSplitStep, KinematicBarsAmongManyStacksGiveTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_kinematic_sweeps);
}

// Platforms carrying what rests on them, in frames of 1/60 s and at first also of 1/30 s (cut
// to the most sub-steps a frame takes): a wide one under a pile of boxes side by side, two layers
// deep (one island large enough for batches), speeding up round a circle; and small ones
// under stacks of five, speeding up at 0.8 m/s^2 (a sixth of mu g), two of them rising as
// they go and one setting off only once its stack has gone to sleep. The stacks hold
// together on their platforms, each crate within 1 cm of where it stood.
u64 run_carried_piles(ThreadPool *pool)
{
    const u64 batched_before = px::bullet_batched_island_solves();
    GroundedWorld scene(pool, 60);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    const ActorTemplate kinematic = actor_template(actor_dynamic | actor_kinematic);
    px::ShapeDesc wide = box_shape({4, 4, 0.25f}), small = box_shape({1, 1, 0.25f});
    PhysicsActor *carrier = w->create_actor_from(kinematic, &wide, 1, at(0, 0, 0.25f), nullptr);
    std::vector<PhysicsActor *> actors, platforms, tops;
    px::ShapeDesc box = box_shape({0.4f, 0.4f, 0.4f});
    for (int level = 0; level < 2; ++level)
        for (int i = 0; i < 81; ++i)
            actors.push_back(w->create_actor_from(actor_template(actor_dynamic), &box, 1,
                                                  at(-3.2f + 0.8f * f32(i % 9) + 0.2f * f32(level),
                                                     -3.2f + 0.8f * f32(i / 9), 0.9f + 0.8f * f32(level)),
                                                  touch));
    for (int p = 0; p < 4; ++p) {
        platforms.push_back(w->create_actor_from(kinematic, &small, 1, at(-20 + 5.0f * f32(p), 20, 0.25f), nullptr));
        for (int level = 0; level < 5; ++level)
            actors.push_back(w->create_actor_from(
                actor_template(actor_dynamic), &box, 1,
                at(-20 + 5.0f * f32(p) + 0.02f * f32(level), 20, 0.92f + 0.82f * f32(level)), touch));
        tops.push_back(actors.back());
    }
    u64 hash = 0;
    f32 t = 0;
    // Each top crate from its platform, as its stack stood when the platform set off: at 1 s,
    // when the stacks have landed, and at 2 s, asleep.
    std::vector<Vector3> stood(platforms.size());
    auto from_platform = [&](size_t p) {
        return translation(w->scene()->global_pose(tops[p]->actor)) -
               translation(w->scene()->global_pose(platforms[p]->actor));
    };
    auto set_off = [&](size_t p) { return p + 1 < platforms.size() ? 1.0f : 2.0f; };
    for (int frame = 0; frame < 200; ++frame) {
        // Before the stacks set off, some frames longer than the sub-steps a frame may take.
        const f32 dt = frame % 3 || t > 0.9f ? 1.0f / 60 : 1.0f / 30;
        for (size_t p = 0; p < platforms.size(); ++p)
            if (t <= set_off(p) && t + dt > set_off(p)) {
                stood[p] = from_platform(p);
                if (set_off(p) > 1) {
                    EXPECT_TRUE(w->scene()->is_sleeping(tops[p]->actor)) << "the stack slept";
                }
            }
        t += dt;
        const f32 turned = 0.25f * t * t; // round a circle of 3 m at 0.5 rad/s^2, from rest
        w->scene()->move_global_pose(carrier->actor, at(3 * std::sin(turned), 3 - 3 * std::cos(turned), 0.25f));
        for (size_t p = 0; p < platforms.size(); ++p) {
            const f32 since = std::fmax(t - set_off(p), 0.0f);
            const Vector3 to{-20 + 5.0f * f32(p) + 0.4f * since * since, 20, 0.25f + 0.2f * since * f32(p % 2)};
            w->scene()->move_global_pose(platforms[p]->actor, at(to.x, to.y, to.z));
        }
        hash = step_and_hash_events(*w, dt, hash);
    }
    hash = hash_actor_poses(*w, actors, hash);
    EXPECT_GT(px::bullet_batched_island_solves(), batched_before);
    for (size_t p = 0; p < platforms.size(); ++p)
        EXPECT_LE(length(from_platform(p) - stood[p]), 0.01f) << "the top crate of stack " << p << " shifted";
    return hash;
}

TEST(PhysicsSplitStep, PilesCarriedOnMovingPlatformsGiveTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_carried_piles);
}

// Forwards to the pool's scheduler and notes the threads the tasks ran on.
class WatchingScheduler final : public px::IScheduler {
  public:
    explicit WatchingScheduler(ThreadPool &pool) : _inner(default_allocator(), &pool) {}
    void add_task(px::ITask *task) override
    {
        _wrapped.push_back(std::make_unique<Watched>(this, task));
        _inner.add_task(_wrapped.back().get());
    }
    void add_background_task(px::ITask *task) override { _inner.add_background_task(task); }
    void wait_tasks_complete() override
    {
        _inner.wait_tasks_complete();
        _wrapped.clear();
    }
    size_t thread_count()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _threads.size();
    }
    u32 task_count() const { return _tasks; }

  private:
    struct Watched final : px::ITask {
        Watched(WatchingScheduler *o, px::ITask *t) : owner(o), task(t) {}
        WatchingScheduler *owner;
        px::ITask *task;
        void execute() override
        {
            {
                std::lock_guard<std::mutex> hold(owner->_lock);
                owner->_threads.insert(std::this_thread::get_id());
                ++owner->_tasks;
            }
            task->execute();
        }
    };
    PhysicsTaskScheduler _inner;
    std::vector<std::unique_ptr<Watched>> _wrapped;
    std::mutex _lock;
    std::set<std::thread::id> _threads;
    u32 _tasks = 0;
};

TEST(PhysicsSplitStep, AStepOfManyIslandsRunsOnSeveralWorkers)
{
    ThreadRegistry registry(default_allocator(), "main");
    ThreadPool pool(default_allocator(), 8, registry);
    WatchingScheduler watching(pool);
    px::ISdk *sdk = px::create_bullet_sdk(default_allocator(), nullptr);
    ASSERT_TRUE(sdk);
    if (!px::bullet_step_splits()) {
        px::release_sdk(sdk);
        GTEST_SKIP() << "Bullet is Debian's libbullet-dev, built without its thread-safe option "
                        "(.ci/install-deps builds the thread-safe one)";
    }
    px::SceneDesc desc;
    desc.scheduler = &watching;
    desc.scheduler_threads = 8;
    px::IScene *scene = sdk->create_scene(desc);
    ASSERT_TRUE(scene);
    px::ShapeDesc ground = box_shape({60, 60, 0.5f});
    px::ActorDesc still;
    still.shapes = &ground;
    still.shape_count = 1;
    still.pose = at(0, 0, -0.5f);
    scene->create_actor(still);
    px::ShapeDesc box = box_shape({0.4f, 0.4f, 0.4f});
    for (int i = 0; i < 400; ++i) {
        px::ActorDesc d;
        d.shapes = &box;
        d.shape_count = 1;
        d.dynamic = true;
        d.pose = at(-40 + 2.0f * f32(i % 40), -40 + 8.0f * f32(i / 40), 0.4f + 0.1f * f32(i % 3));
        ASSERT_TRUE(scene->create_actor(d));
    }
    for (int frame = 0; frame < 30; ++frame) {
        scene->simulate(1.0f / 60);
        scene->fetch_results();
    }
    EXPECT_GT(watching.task_count(), 0u);
    EXPECT_GT(watching.thread_count(), 1u);
    sdk->release_scene(scene);
    px::release_sdk(sdk);
}

} // namespace
} // namespace tallow::test

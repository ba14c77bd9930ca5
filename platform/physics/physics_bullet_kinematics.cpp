// Kinematic actors moved to targets. Bullet takes a kinematic body's target once a step,
// puts the body there before the first sub-step and gives it the velocity that would have
// taken it there over the whole step. What rests on or is pushed by the body then meets a
// body a whole step ahead of where its velocity says it is: a crate on a rising lift rides
// a step's travel above its floor (it is pushed out of the overlap each step), is thrown up
// when the lift starts, and a pusher's face runs ahead of the box it pushes. Here the body
// is carried from where the last step left it to the target at an even pace over the
// step's sub-steps, at each sub-step's start where its velocity has brought it, and ends
// the step at the target, as a move over a step should.
#include "platform/physics/physics_bullet_internal.h"

namespace tallow::px::bullet {

void BulletScene::move_global_pose(Actor *actor, const Matrix4x4 &pose)
{
    BulletActor *a = cast(actor);
    if (!a || !a->kinematic)
        return;
    // A target where it already is moves nothing and wakes nothing (a still kinematic actor
    // is given its node's pose every step): only a new one wakes the body, and through it
    // what touches it.
    const btTransform target = to_bt(pose);
    if (target == a->motion.m_graphicsWorldTrans)
        return;
    // A body asleep on it is woken now: left for the step's contacts to wake, it missed the
    // platform's whole first frame of motion (no friction carried it) and was left behind.
    if (a->body->getActivationState() == ISLAND_SLEEPING)
        wake_touching(a);
    a->motion.m_graphicsWorldTrans = target;
    a->moved = true;
    a->body->activate(true);
    if (!a->targeted) {
        a->targeted = true;
        _targeted.push_back(a);
    }
}

void BulletScene::begin_kinematic_moves()
{
    _moves.clear();
    _move_sub_step = 0;
    for (BulletActor *a : _targeted) {
        if (!a->kinematic)
            continue;
        // Bullet reaches for the target of an awake body only; one put to sleep by a step
        // that took no sub-step still has its target to reach.
        a->body->activate(true);
        btTransform to;
        a->motion.getWorldTransform(to);
        // Where Bullet takes its velocity from: where the last step (or a teleport) left it.
        const btTransform &from = a->body->getInterpolationWorldTransform();
        if (!(from == to))
            _moves.push_back({a, from, to});
    }
}

void BulletScene::place_kinematic_moves(f32 dt)
{
    if (_moves.empty())
        return;
    const int sub_steps = std::max(1, int(std::lround(_world.step_time() / dt)));
    const btScalar done = btScalar(_move_sub_step) / btScalar(sub_steps);
    ++_move_sub_step;
    for (const KinematicMove &m : _moves) {
        // Along the line and about the axis Bullet's velocities take (the shorter way round).
        btTransform t;
        t.setOrigin(m.from.getOrigin().lerp(m.to.getOrigin(), done));
        t.setRotation(m.from.getRotation().slerp(m.to.getRotation(), done));
        m.actor->body->setWorldTransform(t);
    }
}

void BulletScene::end_kinematic_moves(int sub_steps)
{
    if (sub_steps <= 0) {
        _moves.clear(); // no step taken: the targets wait for the next, which makes them again
        return;
    }
    for (const KinematicMove &m : _moves) {
        m.actor->body->setWorldTransform(m.to);
        _world.updateSingleAabb(m.actor->body);
    }
    _moves.clear();
    for (BulletActor *a : _targeted)
        a->targeted = false;
    _targeted.clear();
}

} // namespace tallow::px::bullet

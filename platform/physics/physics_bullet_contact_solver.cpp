// What the Bullet backend's contacts need before each sub-step is solved, point by point:
//
// - Skins: two shapes sink by the sum of their skins before they push, so a point's distance
//   is taken from where the bodies are now, less that depth.
// - Friction: the average of the two actors' frictions; the static one while the point
//   sticks (it slides slower than sticking_speed, or it lands with a slide static friction
//   can stop: the tangential speed within the static friction times the normal speed), the
//   dynamic one while it slides.
// - Restitution: the average of the two actors'; a point bounces only when it lands faster
//   than bounce_threshold.
// - A sliding point that bears no load at the end of the iterations keeps no friction
//   (release_unloaded_friction).
// - A point of two bodies carried along together (a crate on a crate on a moving platform)
//   that does not slide is held both ways of its plane (hold_carried_points).
//
// A landing point (approaching, and close enough to close its gap within the sub-step) that
// bounces or sticks is solved as though it touched at the sub-step's start: Bullet holds a
// point still a little apart as a speculative contact, which lets the bodies close the gap
// first and spreads the impact over two sub-steps, taking its speed away before the bounce
// and its normal impulse away from the friction that should stop the slide.
#include "platform/physics/physics_bullet_internal.h"

namespace tallow::px::bullet {

namespace {

/// Below this sliding speed (m/s) two touching shapes stick: static friction holds them.
constexpr f32 sticking_speed = 0.02f;

/// A contact point's flag, beside Bullet's own: its two bodies are carried along together
/// and it does not slide (prepare_points), so it is held both ways of its plane.
constexpr int point_held = 1 << 10;

} // namespace

void ContactSolver::prepare_points(btPersistentManifold &m, btScalar dt)
{
    const BulletActor *a = actor_of(m.getBody0());
    const BulletActor *b = actor_of(m.getBody1());
    if (!a || !b) {
        drop_refused_controller_points(m);
        hold_back_controller_points(m);
        return;
    }
    if (!a->rules.empty() || !b->rules.empty())
        for (int k = m.getNumContacts() - 1; k >= 0; --k) {
            btManifoldPoint &p = m.getContactPoint(k);
            if (shapes_collide(a, p.m_index0, b, p.m_index1))
                continue;
            if (trigger_child(a, p.m_index0) || trigger_child(b, p.m_index1)) {
                // Kept for the trigger's report, but out of reach: it pushes nothing.
                p.m_distance1 = 1e30f;
                p.m_combinedFriction = 0;
                p.m_combinedRestitution = 0;
            } else {
                m.removeContactPoint(k);
            }
        }
    const f32 skin = a->skin + b->skin;
    const bool rules = !a->rules.empty() || !b->rules.empty();
    const f32 static_friction = (a->static_friction + b->static_friction) * 0.5f;
    const f32 dynamic_friction = (a->dynamic_friction + b->dynamic_friction) * 0.5f;
    const f32 restitution = (a->restitution + b->restitution) * 0.5f;
    const btTransform &ta = m.getBody0()->getWorldTransform(), &tb = m.getBody1()->getWorldTransform();
    const auto *ra = btRigidBody::upcast(m.getBody0()), *rb = btRigidBody::upcast(m.getBody1());
    // Both bodies moving (a turntable only turns): they may be carried along together.
    const auto moving = [](const btRigidBody *r) {
        return !r->getLinearVelocity().isZero() || !r->getAngularVelocity().isZero();
    };
    const bool carried = moving(ra) && moving(rb);
    // Most pairs need neither a skin, a second friction nor a bounce: kept cheap for them.
    const bool sticks = static_friction != dynamic_friction;
    const bool bounces = restitution > 0;
    for (int k = 0; k < m.getNumContacts(); ++k) {
        btManifoldPoint &p = m.getContactPoint(k);
        if (rules && p.m_distance1 >= 1e30f)
            continue; // a trigger shape's
        p.m_combinedFriction = dynamic_friction;
        p.m_combinedRestitution = 0;
        p.m_contactPointFlags &= ~point_held;
        if (skin == 0 && !sticks && !bounces && !carried)
            continue;
        const btVector3 &n = p.m_normalWorldOnB;
        btVector3 pa = ta * p.m_localPointA, pb = tb * p.m_localPointB;
        // The distance from where the bodies are now (so it holds however often it
        // is done), less the depth the two skins allow.
        if (skin > 0)
            p.m_distance1 = (pa - pb).dot(n) + skin;
        if (!sticks && !bounces && !carried)
            continue;
        const btVector3 va = ra->getVelocityInLocalPoint(pa - ra->getCenterOfMassPosition());
        const btVector3 vb = rb->getVelocityInLocalPoint(pb - rb->getCenterOfMassPosition());
        const btVector3 v = va - vb;
        const f32 closing = -v.dot(n); // > 0: approaching
        const bool lands = closing > 0 && p.m_distance1 <= closing * dt;
        const f32 slide = (v + n * closing).length();
        // Bullet gives a point one friction row: along its slide or, not sliding, along a
        // fixed direction of its plane, whatever load the solve is about to bring it. Two
        // bodies carried along together (crates stacked on a platform that speeds up, slows
        // down or turns) are loaded from below in the solve itself, any way of the plane, and
        // with one row a stack slips on itself a little every sub-step. A point of theirs
        // that does not slide is held both ways. Carried: the point moves faster than a
        // slide, which a point on fixed ground that does not slide never does.
        if (carried && slide < sticking_speed) {
            const btVector3 along = (va + vb) * btScalar(0.5);
            if ((along - n * n.dot(along)).length2() > sticking_speed * sticking_speed)
                p.m_contactPointFlags |= point_held;
        }
        if (!sticks && !bounces)
            continue;
        const bool bounce = bounces && lands && closing > bounce_threshold;
        const bool stick = sticks && (slide < sticking_speed || (lands && slide <= static_friction * closing));
        if (stick)
            p.m_combinedFriction = static_friction;
        if (bounce)
            p.m_combinedRestitution = restitution;
        if ((bounce || (stick && lands)) && p.m_distance1 > 0)
            p.m_distance1 = 0;
    }
}

void ContactSolver::begin_set_up(btPersistentManifold **manifolds, int manifold_count, btScalar dt)
{
    // A large group with workers lent prepares each manifold's points where its rows are set
    // up (convertContacts): a manifold's lines then go to one core, not to this thread and on.
    _spread = _mode == SetUp::spread || (_mode == SetUp::automatic && _lent);
    if (_spread)
        return;
    for (int i = 0; i < manifold_count; ++i)
        prefetch_object(manifolds[i], sizeof(btPersistentManifold));
    for (int i = 0; i < manifold_count; ++i)
        prepare_points(*manifolds[i], dt);
}

btScalar ContactSolver::solveGroup(btCollisionObject **bodies, int body_count, btPersistentManifold **manifolds,
                                   int manifold_count, btTypedConstraint **constraints, int constraint_count,
                                   const btContactSolverInfo &info, btIDebugDraw *draw, btDispatcher *dispatcher)
{
    // A group's bodies and manifolds were last written by whichever threads predicted and
    // found contacts: all of them are asked for before the solver walks them.
    for (int i = 0; i < body_count; ++i)
        prefetch_object(bodies[i], sizeof(btRigidBody));
    begin_set_up(manifolds, manifold_count, info.m_timeStep);
    return btSequentialImpulseConstraintSolver::solveGroup(bodies, body_count, manifolds, manifold_count, constraints,
                                                           constraint_count, info, draw, dispatcher);
}

SolverRows ContactSolver::rows_view()
{
    SolverRows rows;
    const auto first = [](btConstraintArray &pool) { return pool.size() ? &pool[0] : nullptr; };
    rows.bodies = m_tmpSolverBodyPool.size() ? &m_tmpSolverBodyPool[0] : nullptr;
    rows.body_count = m_tmpSolverBodyPool.size();
    rows.joints = first(m_tmpSolverNonContactConstraintPool);
    rows.joint_count = m_tmpSolverNonContactConstraintPool.size();
    rows.contacts = first(m_tmpSolverContactConstraintPool);
    rows.contact_count = m_tmpSolverContactConstraintPool.size();
    rows.frictions = first(m_tmpSolverContactFrictionConstraintPool);
    rows.friction_count = m_tmpSolverContactFrictionConstraintPool.size();
    rows.rolling = first(m_tmpSolverContactRollingFrictionConstraintPool);
    rows.rolling_count = m_tmpSolverContactRollingFrictionConstraintPool.size();
    rows.generic = m_resolveSingleConstraintRowGeneric;
    rows.lower_limit = m_resolveSingleConstraintRowLowerLimit;
    rows.split_penetration = m_resolveSplitPenetrationImpulse;
    if (_spread_frictions > 0 && _contact_bodies.size() == rows.contact_count * 2) {
        rows.contact_bodies = rows.contact_count ? &_contact_bodies[0] : nullptr;
        rows.frictions_per_contact = _spread_frictions;
    }
    return rows;
}

SolverRows ContactSolver::set_up_rows(btCollisionObject **bodies, int body_count, btPersistentManifold **manifolds,
                                      int manifold_count, btTypedConstraint **constraints, int constraint_count,
                                      const btContactSolverInfo &info)
{
    m_tmpSolverContactConstraintPool.resizeNoInitialize(0);
    m_tmpSolverContactFrictionConstraintPool.resizeNoInitialize(0);
    m_tmpSolverContactRollingFrictionConstraintPool.resizeNoInitialize(0);
    begin_set_up(manifolds, manifold_count, info.m_timeStep);
    solveGroupCacheFriendlySetup(bodies, body_count, manifolds, manifold_count, constraints, constraint_count, info,
                                 nullptr);
    return rows_view();
}

btScalar ContactSolver::solveGroupCacheFriendlyIterations(btCollisionObject **bodies, int body_count,
                                                         btPersistentManifold **manifolds, int manifold_count,
                                                         btTypedConstraint **constraints, int constraint_count,
                                                         const btContactSolverInfo &info, btIDebugDraw *draw)
{
    SolverRows rows = rows_view();
    if (!_batches.plan(rows, info)) {
        const btScalar residual = btSequentialImpulseConstraintSolver::solveGroupCacheFriendlyIterations(
            bodies, body_count, manifolds, manifold_count, constraints, constraint_count, info, draw);
        release_unloaded_friction();
        return residual;
    }
    // Joints of the old kind solve themselves once an iteration, as the sequential solver
    // has them; between the batches' stages, on one thread. A body they bring in moves the
    // pool: the rows are told where it went.
    struct Obsolete {
        ContactSolver *solver;
        SolverRows *rows;
        btTypedConstraint **constraints;
        int count;
        btScalar dt;
    } obsolete{this, &rows, constraints, constraint_count, info.m_timeStep};
    IterationHook hook;
    if (constraint_count > 0) {
        hook.context = &obsolete;
        hook.call = [](void *context, int) {
            Obsolete &o = *static_cast<Obsolete *>(context);
            for (int j = 0; j < o.count; ++j) {
                btTypedConstraint *c = o.constraints[j];
                if (!c->isEnabled())
                    continue;
                const int a = o.solver->getOrInitSolverBody(c->getRigidBodyA(), o.dt);
                const int b = o.solver->getOrInitSolverBody(c->getRigidBodyB(), o.dt);
                o.rows->bodies = &o.solver->m_tmpSolverBodyPool[0];
                o.rows->body_count = o.solver->m_tmpSolverBodyPool.size();
                c->solveConstraintObsolete(o.rows->bodies[a], o.rows->bodies[b], o.dt);
            }
        };
    }
    const int iterations = std::max(m_maxOverrideNumSolverIterations, info.m_numIterations);
    _batches.solve(rows, info, iterations, hook);
    release_unloaded_friction();
    _batched = true;
    return 0;
}

void ContactSolver::hold_carried_points(const btContactSolverInfo &info)
{
    // Appended after every point's own rows, in the order of the points: the same rows in
    // the same places whichever way the set-up went.
    const int contacts = m_tmpSolverContactConstraintPool.size();
    const int first = m_tmpSolverContactFrictionConstraintPool.size();
    for (int i = 0; i < contacts; ++i) {
        const btSolverConstraint &c = m_tmpSolverContactConstraintPool[i];
        auto *p = static_cast<btManifoldPoint *>(c.m_originalContactPoint);
        if (!p || !(p->m_contactPointFlags & point_held))
            continue;
        const int a = c.m_solverBodyIdA, b = c.m_solverBodyIdB;
        // Where the set-up measured the point from (the bodies' origins), as it does.
        const btVector3 rel_a = p->getPositionWorldOnA() - m_tmpSolverBodyPool[a].getWorldTransform().getOrigin();
        const btVector3 rel_b = p->getPositionWorldOnB() - m_tmpSolverBodyPool[b].getWorldTransform().getOrigin();
        btVector3 across = p->m_lateralFrictionDir1.cross(p->m_normalWorldOnB);
        if (!(across.length2() > btScalar(0.5)))
            continue;
        across.normalize();
        addFrictionConstraint(across, a, b, i, *p, rel_a, rel_b, nullptr, nullptr, info.m_sor, info);
    }
    // The rows of a contact are no longer side by side: the solve finds each row's contact
    // by its index.
    if (m_tmpSolverContactFrictionConstraintPool.size() > first)
        _spread_frictions = 0;
}

void ContactSolver::release_unloaded_friction()
{
    // A sliding point that bears no load brakes nothing. Bullet's iterations leave a friction
    // row as it was once its point's load falls to zero, with what it took from the warm start
    // or from an earlier iteration while the point bore load; on a triangle mesh, where each
    // triangle under a body gives a point of its own and which of them bear the body changes
    // sub-step by sub-step, that friction braked a slide 3 to 7 % harder than mu g. Points that
    // stick keep it, as Bullet has them: it is what keeps a landing body from skidding.
    for (int j = 0; j < m_tmpSolverContactFrictionConstraintPool.size(); ++j) {
        btSolverConstraint &c = m_tmpSolverContactFrictionConstraintPool[j];
        if (c.m_appliedImpulse == 0 || m_tmpSolverContactConstraintPool[c.m_frictionIndex].m_appliedImpulse > 0)
            continue;
        // The row's speed along its direction when it was set up: m_rhs is the impulse that
        // would stop it.
        if (!(std::fabs(c.m_rhs) > sticking_speed * c.m_jacDiagABInv))
            continue;
        c.m_lowerLimit = 0;
        c.m_upperLimit = 0;
        m_resolveSingleConstraintRowGeneric(m_tmpSolverBodyPool[c.m_solverBodyIdA], m_tmpSolverBodyPool[c.m_solverBodyIdB],
                                            c);
    }
}

btScalar ContactSolver::solveGroupCacheFriendlyFinish(btCollisionObject **bodies, int body_count,
                                                     const btContactSolverInfo &info)
{
    if (!_batched)
        return btSequentialImpulseConstraintSolver::solveGroupCacheFriendlyFinish(bodies, body_count, info);
    _batched = false;
    // A large group's write-back as the sequential solver's, on the workers when there are
    // any: each contact row writes only its point, each solver body only its body.
    struct Loop final : btIParallelForBody {
        ContactSolver *solver;
        const btContactSolverInfo *info;
        int contacts; // indices below are contact rows, the rest solver bodies
        void forLoop(int begin, int end) const override
        {
            if (begin < contacts)
                solver->writeBackContacts(begin, std::min(end, contacts), *info);
            if (end > contacts)
                solver->writeBackBodies(std::max(begin, contacts) - contacts, end - contacts, *info);
        }
    } loop;
    loop.solver = this;
    loop.info = &info;
    loop.contacts = (info.m_solverMode & SOLVER_USE_WARMSTARTING) ? m_tmpSolverContactConstraintPool.size() : 0;
    writeBackJoints(0, m_tmpSolverNonContactConstraintPool.size(), info);
    parallel_for(0, loop.contacts + m_tmpSolverBodyPool.size(), 128, loop);
    m_tmpSolverContactConstraintPool.resizeNoInitialize(0);
    m_tmpSolverNonContactConstraintPool.resizeNoInitialize(0);
    m_tmpSolverContactFrictionConstraintPool.resizeNoInitialize(0);
    m_tmpSolverContactRollingFrictionConstraintPool.resizeNoInitialize(0);
    m_tmpSolverBodyPool.resizeNoInitialize(0);
    return 0;
}

} // namespace tallow::px::bullet

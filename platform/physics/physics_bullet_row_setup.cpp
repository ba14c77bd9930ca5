// A large group's contact rows set up on the step's workers, row for row what Bullet's serial
// set-up (convertContacts) writes:
//
// 1. Each manifold, on whichever thread takes it: its points prepared (ContactSolver::
//    prepare_points), its rows counted, the solver bodies of its moving bodies read.
// 2. On the solving thread, in manifold order: the other solver bodies made (the fixed one and
//    the kinematic ones get their indices in the order Bullet's walk meets them, and the rows
//    refer to them by index), the pairs of unmoving bodies dropped, each manifold given its
//    first contact row (its friction rows follow: one or two a contact).
// 3. Each manifold again: its contact and friction rows written in place, through Bullet's own
//    row set-ups, with the warm start's impulse on the row but not yet on the bodies.
// 4. Each solver body: the warm start's impulses of its rows applied in row order, as the
//    serial set-up adds them, so its velocities come out bit for bit the same.
//
// A group with rolling friction is left to Bullet's serial walk (its rows' count depends on
// more than the points); its points are prepared by then.
#include "platform/physics/physics_bullet_internal.h"

namespace tallow::px::bullet {

namespace {

/// Manifolds a task of the set-up takes at a time: some tens of points.
constexpr int manifold_grain = 16;
constexpr int body_grain = 64;

/// A moving body's solver body, made by convertBodies before the contacts; -1 for one the
/// serial walk makes (fixed, kinematic, or a moving body not in the group's list).
int made_solver_body(const btCollisionObject *o)
{
    if (!btRigidBody::upcast(o) || o->isStaticOrKinematicObject())
        return -1;
    return o->getCompanionId() >= 0 ? o->getCompanionId() : -1;
}

} // namespace

void ContactSolver::convertContacts(btPersistentManifold **manifolds, int manifold_count,
                                    const btContactSolverInfo &info)
{
    const bool spread = _spread;
    _spread = false;
    _spread_frictions = 0;
    if (!spread || !spread_contacts(manifolds, manifold_count, info))
        btSequentialImpulseConstraintSolver::convertContacts(manifolds, manifold_count, info);
    hold_carried_points(info);
}

bool ContactSolver::spread_contacts(btPersistentManifold **manifolds, int manifold_count,
                                    const btContactSolverInfo &info)
{
    // The rows' places below count from empty pools, as a group's set-up has them.
    if (m_tmpSolverContactConstraintPool.size() || m_tmpSolverContactFrictionConstraintPool.size() ||
        m_tmpSolverContactRollingFrictionConstraintPool.size()) {
        for (int i = 0; i < manifold_count; ++i)
            prepare_points(*manifolds[i], info.m_timeStep);
        return false;
    }
    _manifold_rows.resizeNoInitialize(manifold_count);
    struct Count final : btIParallelForBody {
        btPersistentManifold **manifolds;
        ManifoldRows *rows;
        btScalar dt;
        void forLoop(int begin, int end) const override
        {
            for (int i = begin; i < end; ++i) {
                btPersistentManifold &m = *manifolds[i];
                prepare_points(m, dt);
                ManifoldRows &r = rows[i];
                r.body_a = made_solver_body(m.getBody0());
                r.body_b = made_solver_body(m.getBody1());
                r.first = 0;
                r.count = 0;
                for (int k = 0; k < m.getNumContacts(); ++k) {
                    const btManifoldPoint &p = m.getContactPoint(k);
                    if (!(p.getDistance() <= m.getContactProcessingThreshold()))
                        continue; // as Bullet asks it, so a point it skips is skipped here
                    if (p.m_combinedRollingFriction > 0) {
                        r.count = -1; // left to the serial walk
                        break;
                    }
                    ++r.count;
                }
            }
        }
    } count;
    count.manifolds = manifolds;
    count.rows = manifold_count ? &_manifold_rows[0] : nullptr;
    count.dt = info.m_timeStep;
    parallel_for(0, manifold_count, manifold_grain, count);

    // The solver bodies the serial walk would make, in its order, then each manifold's place.
    int contacts = 0;
    for (int i = 0; i < manifold_count; ++i) {
        ManifoldRows &r = _manifold_rows[i];
        if (r.count < 0)
            return false;
        if (r.body_a < 0)
            r.body_a = getOrInitSolverBody(*const_cast<btCollisionObject *>(manifolds[i]->getBody0()), info.m_timeStep);
        if (r.body_b < 0)
            r.body_b = getOrInitSolverBody(*const_cast<btCollisionObject *>(manifolds[i]->getBody1()), info.m_timeStep);
        if (m_tmpSolverBodyPool[r.body_a].m_invMass.fuzzyZero() && m_tmpSolverBodyPool[r.body_b].m_invMass.fuzzyZero())
            r.count = 0; // Bullet gives two unmoving bodies no rows
        r.first = contacts;
        contacts += r.count;
    }
    const int directions = (info.m_solverMode & SOLVER_USE_2_FRICTION_DIRECTIONS) ? 2 : 1;
    m_tmpSolverContactConstraintPool.resizeNoInitialize(contacts);
    m_tmpSolverContactFrictionConstraintPool.resizeNoInitialize(contacts * directions);
    _contact_bodies.resizeNoInitialize(contacts * 2);
    _spread_frictions = directions;
    if (contacts == 0)
        return true;

    // Bullet's contact row set-up adds the warm start to the bodies as it goes, which two
    // threads may not do to one body; asked for without it, the row is the same but for its
    // impulse, put back here.
    btContactSolverInfo cold = info;
    cold.m_solverMode &= ~SOLVER_USE_WARMSTARTING;
    struct Write final : btIParallelForBody {
        ContactSolver *solver;
        btPersistentManifold **manifolds;
        const btContactSolverInfo *info, *cold;
        void forLoop(int begin, int end) const override
        {
            for (int i = begin; i < end; ++i)
                if (solver->_manifold_rows[i].count > 0)
                    solver->write_manifold_rows(*manifolds[i], solver->_manifold_rows[i], *info, *cold);
        }
    } write;
    write.solver = this;
    write.manifolds = manifolds;
    write.info = &info;
    write.cold = &cold;
    parallel_for(0, manifold_count, manifold_grain, write);

    if (!(info.m_solverMode & SOLVER_USE_WARMSTARTING))
        return true;
    // Each body's rows, in row order: its manifolds in order, a side each (2: both sides,
    // a manifold of one body with itself).
    const int body_count = m_tmpSolverBodyPool.size();
    _body_first.resize(body_count + 1);
    for (int b = 0; b <= body_count; ++b)
        _body_first[b] = 0;
    const auto moves = [&](int body) { return m_tmpSolverBodyPool[body].m_originalBody != nullptr; };
    for (int i = 0; i < manifold_count; ++i) {
        const ManifoldRows &r = _manifold_rows[i];
        if (r.count == 0)
            continue;
        if (moves(r.body_a))
            ++_body_first[r.body_a + 1];
        if (moves(r.body_b) && r.body_b != r.body_a)
            ++_body_first[r.body_b + 1];
    }
    for (int b = 0; b < body_count; ++b)
        _body_first[b + 1] += _body_first[b];
    _body_rows.resize(_body_first[body_count]);
    for (int i = 0; i < manifold_count; ++i) {
        const ManifoldRows &r = _manifold_rows[i];
        if (r.count == 0)
            continue;
        if (moves(r.body_a))
            _body_rows[_body_first[r.body_a]++] = i * 4 + (r.body_b == r.body_a ? 2 : 0);
        if (moves(r.body_b) && r.body_b != r.body_a)
            _body_rows[_body_first[r.body_b]++] = i * 4 + 1;
    }
    for (int b = body_count; b > 0; --b) // each start moved on to the next's: moved back
        _body_first[b] = _body_first[b - 1];
    _body_first[0] = 0;
    struct Warm final : btIParallelForBody {
        ContactSolver *solver;
        void forLoop(int begin, int end) const override { solver->warm_start(begin, end); }
    } warm;
    warm.solver = this;
    parallel_for(0, body_count, body_grain, warm);
    return true;
}

void ContactSolver::write_manifold_rows(btPersistentManifold &m, const ManifoldRows &at,
                                        const btContactSolverInfo &info, const btContactSolverInfo &cold)
{
    // convertContact's walk, each row written in its place instead of appended.
    btCollisionObject *o0 = const_cast<btCollisionObject *>(m.getBody0());
    btCollisionObject *o1 = const_cast<btCollisionObject *>(m.getBody1());
    const int a = at.body_a, b = at.body_b;
    const btSolverBody &body_a = m_tmpSolverBodyPool[a], &body_b = m_tmpSolverBodyPool[b];
    const bool two = (info.m_solverMode & SOLVER_USE_2_FRICTION_DIRECTIONS) != 0;
    const int directions = two ? 2 : 1;
    int row = at.first;
    for (int j = 0; j < m.getNumContacts(); ++j) {
        btManifoldPoint &cp = m.getContactPoint(j);
        if (!(cp.getDistance() <= m.getContactProcessingThreshold()))
            continue;
        btSolverConstraint &c = m_tmpSolverContactConstraintPool[row];
        c.m_solverBodyIdA = a;
        c.m_solverBodyIdB = b;
        c.m_originalContactPoint = &cp;
        _contact_bodies[row * 2] = a;
        _contact_bodies[row * 2 + 1] = b;
        const btVector3 rel_pos1 = cp.getPositionWorldOnA() - o0->getWorldTransform().getOrigin();
        const btVector3 rel_pos2 = cp.getPositionWorldOnB() - o1->getWorldTransform().getOrigin();
        btVector3 vel1, vel2;
        body_a.getVelocityInLocalPointNoDelta(rel_pos1, vel1);
        body_b.getVelocityInLocalPointNoDelta(rel_pos2, vel2);
        const btVector3 vel = vel1 - vel2;
        const btScalar rel_vel = cp.m_normalWorldOnB.dot(vel);
        btScalar relaxation;
        setupContactConstraint(c, a, b, cp, cold, relaxation, rel_pos1, rel_pos2);
        if (info.m_solverMode & SOLVER_USE_WARMSTARTING)
            c.m_appliedImpulse = cp.m_appliedImpulse * info.m_warmstartingFactor;
        const int first_friction = row * directions;
        c.m_frictionIndex = first_friction;
        int friction = first_friction;
        const auto add = [&](const btVector3 &axis, btScalar desired, btScalar cfm) {
            btSolverConstraint &f = m_tmpSolverContactFrictionConstraintPool[friction++];
            f.m_frictionIndex = row;
            setupFrictionConstraint(f, axis, a, b, cp, rel_pos1, rel_pos2, o0, o1, relaxation, info, desired, cfm);
        };
        if (!(info.m_solverMode & SOLVER_ENABLE_FRICTION_DIRECTION_CACHING) ||
            !(cp.m_contactPointFlags & BT_CONTACT_FLAG_LATERAL_FRICTION_INITIALIZED)) {
            cp.m_lateralFrictionDir1 = vel - cp.m_normalWorldOnB * rel_vel;
            const btScalar lat_rel_vel = cp.m_lateralFrictionDir1.length2();
            if (!(info.m_solverMode & SOLVER_DISABLE_VELOCITY_DEPENDENT_FRICTION_DIRECTION) && lat_rel_vel > SIMD_EPSILON) {
                cp.m_lateralFrictionDir1 *= 1.f / btSqrt(lat_rel_vel);
                applyAnisotropicFriction(o0, cp.m_lateralFrictionDir1, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                applyAnisotropicFriction(o1, cp.m_lateralFrictionDir1, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                add(cp.m_lateralFrictionDir1, 0, 0);
                if (two) {
                    cp.m_lateralFrictionDir2 = cp.m_lateralFrictionDir1.cross(cp.m_normalWorldOnB);
                    cp.m_lateralFrictionDir2.normalize();
                    applyAnisotropicFriction(o0, cp.m_lateralFrictionDir2, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                    applyAnisotropicFriction(o1, cp.m_lateralFrictionDir2, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                    add(cp.m_lateralFrictionDir2, 0, 0);
                }
            } else {
                btPlaneSpace1(cp.m_normalWorldOnB, cp.m_lateralFrictionDir1, cp.m_lateralFrictionDir2);
                applyAnisotropicFriction(o0, cp.m_lateralFrictionDir1, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                applyAnisotropicFriction(o1, cp.m_lateralFrictionDir1, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                add(cp.m_lateralFrictionDir1, 0, 0);
                if (two) {
                    applyAnisotropicFriction(o0, cp.m_lateralFrictionDir2, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                    applyAnisotropicFriction(o1, cp.m_lateralFrictionDir2, btCollisionObject::CF_ANISOTROPIC_FRICTION);
                    add(cp.m_lateralFrictionDir2, 0, 0);
                }
                if (two && (info.m_solverMode & SOLVER_DISABLE_VELOCITY_DEPENDENT_FRICTION_DIRECTION))
                    cp.m_contactPointFlags |= BT_CONTACT_FLAG_LATERAL_FRICTION_INITIALIZED;
            }
        } else {
            add(cp.m_lateralFrictionDir1, cp.m_contactMotion1, cp.m_frictionCFM);
            if (two)
                add(cp.m_lateralFrictionDir2, cp.m_contactMotion2, cp.m_frictionCFM);
        }
        setFrictionConstraintImpulse(c, a, b, cp, info);
        ++row;
    }
}

void ContactSolver::warm_start(int begin, int end)
{
    for (int body = begin; body < end; ++body) {
        btSolverBody &s = m_tmpSolverBodyPool[body];
        for (int k = _body_first[body]; k < _body_first[body + 1]; ++k) {
            const int entry = _body_rows[k];
            const ManifoldRows &r = _manifold_rows[entry / 4];
            const int side = entry % 4;
            for (int row = r.first; row < r.first + r.count; ++row) {
                const btSolverConstraint &c = m_tmpSolverContactConstraintPool[row];
                // The serial set-up's two calls, with its arguments.
                if (side != 1)
                    s.internalApplyImpulse(c.m_contactNormal1 * s.internalGetInvMass(), c.m_angularComponentA,
                                           c.m_appliedImpulse);
                if (side != 0)
                    s.internalApplyImpulse(-c.m_contactNormal2 * s.internalGetInvMass(), -c.m_angularComponentB,
                                           -(btScalar)c.m_appliedImpulse);
            }
        }
    }
}

} // namespace tallow::px::bullet

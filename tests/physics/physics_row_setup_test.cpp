// A large group's contact rows set up on the workers are Bullet's serial set-up's, field for
// field: the same solver bodies in the same order (the warm start's impulses added up in the
// same order), the same contact and friction rows in the same places, naming the same points
// and each other, and the same points left behind (prepared, friction directions noted).
#include "physics_fixture.h"

#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "physics/physics_task_scheduler.h"
#include "platform/physics/physics_bullet_internal.h"
#include "platform/physics/physics_bullet_job_scheduler.h"
#include "platform/physics/physics_bullet_row_batches.h"

#include <cstring>
#include <memory>
#include <vector>

namespace tallow::test {
namespace {

using px::bullet::ContactSolver;
using px::bullet::RowBatches;
using px::bullet::SolverRows;

// Compares the bit patterns rather than the values, so 0.0 and -0.0 count as different and two
// NaNs with the same bits count as equal; this is what lets the tests demand identical results,
// not merely close ones.
bool same_bits(btScalar a, btScalar b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult same(const btVector3 &a, const btVector3 &b)
{
    // Only the first three components are compared. The first one that differs fails the check,
    // and the message prints both whole vectors.
    for (int k = 0; k < 3; ++k)
        if (!same_bits(a[k], b[k]))
            return ::testing::AssertionFailure() << "(" << a.x() << ", " << a.y() << ", " << a.z() << ") against ("
                                                 << b.x() << ", " << b.y() << ", " << b.z() << ")";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same(btScalar a, btScalar b)
{
    if (same_bits(a, b))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " against " << b;
}

/// One copy of a scene's manifolds, as a set-up takes them (it prepares their points and
/// notes friction directions in them); the bodies are the scene's.
struct Manifolds {
    // `owned` keeps the copies alive while `list` holds raw pointers to them in the dispatcher's
    // order, which is the form `set_up_rows` takes.
    std::vector<std::unique_ptr<btPersistentManifold>> owned;
    std::vector<btPersistentManifold *> list;
    explicit Manifolds(btDispatcher &dispatcher)
    {
        for (int i = 0; i < dispatcher.getNumManifolds(); ++i) {
            // Each manifold is copy-constructed from the dispatcher's, so a set-up writes into its
            // own copy and leaves the world's manifolds and the other copy alone. Two copies built
            // from the same dispatcher line up index for index.
            owned.push_back(std::make_unique<btPersistentManifold>(*dispatcher.getManifoldByIndexInternal(i)));
            list.push_back(owned.back().get());
        }
    }
    /// The manifold and point a row names, as one number; -1 when it names none.
    int point_of(const btManifoldPoint *p) const
    {
        if (!p)
            return -1;
        // The number is the manifold's index times 8 plus the point's index. For example, point 2
        // of manifold 3 gives 3 * 8 + 2 = 26. With Bullet's four-point manifolds, each point gets
        // its own number.
        for (size_t i = 0; i < list.size(); ++i)
            for (int k = 0; k < list[i]->getNumContacts(); ++k)
                if (&list[i]->getContactPoint(k) == p)
                    return int(i) * 8 + k;
        // A pointer that is not null but lies outside this copy's points gives -2, which no real
        // point's number can equal.
        return -2;
    }
};

// Rows from the two set-ups are compared index by index, so both must place every row in the same
// slot. Contact points are compared by their position through `point_of` rather than by address,
// because each set-up points into its own manifold copy.
void expect_same_rows(const char *kind, const btSolverConstraint *serial, const btSolverConstraint *spread, int count,
                      const Manifolds &serial_points, const Manifolds &spread_points)
{
    for (int i = 0; i < count; ++i) {
        // Every failure inside the loop is tagged with the row's kind and index.
        SCOPED_TRACE(::testing::Message() << kind << " row " << i);
        const btSolverConstraint &s = serial[i], &p = spread[i];
        EXPECT_EQ(s.m_solverBodyIdA, p.m_solverBodyIdA);
        EXPECT_EQ(s.m_solverBodyIdB, p.m_solverBodyIdB);
        EXPECT_EQ(s.m_frictionIndex, p.m_frictionIndex);
        // Each side's point is looked up in its own copy, so the two rows match when they name the
        // same manifold and point.
        EXPECT_EQ(serial_points.point_of(static_cast<const btManifoldPoint *>(s.m_originalContactPoint)),
                  spread_points.point_of(static_cast<const btManifoldPoint *>(p.m_originalContactPoint)));
        EXPECT_TRUE(same(s.m_relpos1CrossNormal, p.m_relpos1CrossNormal));
        EXPECT_TRUE(same(s.m_contactNormal1, p.m_contactNormal1));
        EXPECT_TRUE(same(s.m_relpos2CrossNormal, p.m_relpos2CrossNormal));
        EXPECT_TRUE(same(s.m_contactNormal2, p.m_contactNormal2));
        EXPECT_TRUE(same(s.m_angularComponentA, p.m_angularComponentA));
        EXPECT_TRUE(same(s.m_angularComponentB, p.m_angularComponentB));
        EXPECT_TRUE(same(s.m_appliedPushImpulse, p.m_appliedPushImpulse));
        EXPECT_TRUE(same(s.m_appliedImpulse, p.m_appliedImpulse));
        EXPECT_TRUE(same(s.m_friction, p.m_friction));
        EXPECT_TRUE(same(s.m_jacDiagABInv, p.m_jacDiagABInv));
        EXPECT_TRUE(same(s.m_rhs, p.m_rhs));
        EXPECT_TRUE(same(s.m_cfm, p.m_cfm));
        EXPECT_TRUE(same(s.m_lowerLimit, p.m_lowerLimit));
        EXPECT_TRUE(same(s.m_upperLimit, p.m_upperLimit));
        EXPECT_TRUE(same(s.m_rhsPenetration, p.m_rhsPenetration));
    }
}

// Bits combined into a case's `features`; each one adds to the scene something the row set-up
// handles differently.
enum Feature : u32 {
    kinematic_floor = 1, // half the pile stands on a kinematic slab, the rest on the fixed ground
    anchors = 2,         // some boxes' points hold their friction anchors
    bouncy = 4,          // a material that bounces and sticks, boxes dropped onto the pile
    compound = 8,        // two-box actors, one with a trigger child lying in the pile
    rolling = 16,        // one box with rolling friction: left to the serial walk, the same rows
    skins = 32,          // shapes with skins
    pinned = 64,         // a box on the slab that cannot move along any axis: no rows with the slab
};

// Builds a pile of 96 boxes in two levels of 48 (4 rows of 12), plus the extras the feature bits
// ask for. It then steps the world so the dispatcher holds filled manifolds for the tests to copy.
struct Scene {
    GroundedWorld grounded{nullptr, 20};
    btDiscreteDynamicsWorld *bullet = nullptr;

    explicit Scene(u32 features)
    {
        PhysicsWorld &w = *grounded.world;
        // Reaches through the engine's scene to the Bullet world underneath, so the tests can read
        // its objects, manifolds and solver info directly.
        bullet = &static_cast<px::bullet::BulletScene *>(w.scene())->world();
        const u32 *touch = touch_targets;
        px::Material mat;
        mat.restitution = 0.6f;
        mat.static_friction = 0.9f;
        mat.dynamic_friction = 0.3f;
        // The material is created only for `bouncy`. Otherwise `bounce` stays 0, and it is never
        // assigned to a shape, because both assignments are guarded by the same bit.
        const u32 bounce = (features & bouncy) ? w.scene()->create_material(mat) : 0;
        if (features & kinematic_floor) {
            px::ShapeDesc slab = box_shape({3, 6, 0.25f});
            w.create_actor_from(actor_template(actor_dynamic | actor_kinematic), &slab, 1, at(-3, 0, 0.25f), nullptr);
        }
        // With the slab present, every box starts 0.5 higher, so the pile rests on it rather than
        // inside it.
        const f32 base = (features & kinematic_floor) ? 0.5f : 0;
        for (int level = 0; level < 2; ++level)
            for (int i = 0; i < 48; ++i) {
                px::ShapeDesc box = box_shape({0.4f, 0.4f, 0.4f});
                if ((features & bouncy) && i % 3 == 0)
                    box.material = bounce;
                if ((features & skins) && i % 4 == 1)
                    box.skin_width = 0.02f;
                // There are 12 columns from -4.4 to 4.4 and 4 rows from -1.6 to 0.8. The upper
                // level is shifted by 0.03 in x so its boxes do not sit exactly over the lower
                // ones.
                const f32 x = -4.4f + 0.8f * f32(i % 12) + 0.03f * f32(level);
                const f32 y = -1.6f + 0.8f * f32(i / 12);
                // Level 0 starts at base + 0.4 and level 1 at base + 1.2, one box height above it.
                w.create_actor_from(actor_template(actor_dynamic), &box, 1, at(x, y, base + 0.4f + 0.8f * f32(level)),
                                    touch);
            }
        if (features & compound) {
            for (int i = 0; i < 4; ++i) {
                px::ShapeDesc parts[2] = {box_shape({0.5f, 0.25f, 0.25f}), box_shape({0.25f, 0.5f, 0.25f})};
                parts[1].local_pose = at(0, 0, 0.3f);
                // The first compound's second part is replaced by a trigger box hung 0.5 below its
                // centre, so the trigger lies in the pile and gathers points.
                if (i == 0) {
                    parts[1] = box_shape({0.6f, 0.6f, 0.6f}, {1, 1}, px::shape_trigger, 7);
                    parts[1].local_pose = at(0, 0, -0.5f);
                }
                // The compounds are spaced 2 apart in x at -3, -1, 1 and 3, and dropped from 2
                // above the base.
                w.create_actor_from(actor_template(actor_dynamic), parts, 2, at(-3 + 2.0f * f32(i), 0, base + 2), touch);
            }
        }
        if (features & bouncy)
            for (int i = 0; i < 6; ++i) {
                px::ShapeDesc box = box_shape({0.3f, 0.3f, 0.3f});
                box.material = bounce;
                w.create_actor_from(actor_template(actor_dynamic), &box, 1, at(-4 + 1.5f * f32(i), 1, base + 2.5f), touch);
            }
        // Flags Bullet reads from its objects: set on some of the boxes.
        int box = 0;
        // `box` counts only moving objects, in the world's order. Every second one gets a friction
        // anchor, box 5 gets rolling friction, and box 2 gets a zero linear factor.
        for (int i = 0; i < bullet->getNumCollisionObjects(); ++i) {
            btCollisionObject *o = bullet->getCollisionObjectArray()[i];
            if (o->isStaticOrKinematicObject())
                continue;
            if ((features & anchors) && box % 2 == 0)
                o->setCollisionFlags(o->getCollisionFlags() | btCollisionObject::CF_HAS_FRICTION_ANCHOR);
            if ((features & rolling) && box == 5)
                o->setRollingFriction(0.1f);
            if ((features & pinned) && box == 2) // on the kinematic slab
                btRigidBody::upcast(o)->setLinearFactor(btVector3(0, 0, 0));
            ++box;
        }
        // 22 frames at 1/60 s let the pile fall together, so its manifolds hold points before any
        // set-up copies them.
        for (int frame = 0; frame < 22; ++frame)
            w.update(1.0f / 60);
        // Then some boxes land on what they rest on (bouncing, sticking) and some slide.
        if (features & bouncy)
            for (int i = 0, box = 0; i < bullet->getNumCollisionObjects(); ++i) {
                btRigidBody *b = btRigidBody::upcast(bullet->getCollisionObjectArray()[i]);
                if (b && !b->isStaticOrKinematicObject()) {
                    // x takes -0.4, 0 and 0.4 in turn, and odd boxes move down at 2. For example,
                    // box 4 gets (0, 0, 0) and box 5 gets (0.4, 0, -2).
                    b->setLinearVelocity(btVector3(0.4f * btScalar(box % 3 - 1), 0, -2.0f * btScalar(box % 2)));
                    ++box;
                }
            }
    }
};

TEST(PhysicsRowSetup, RowsSetUpOnTheWorkersAreTheSerialSetUpsFieldForField)
{
    // Rolling friction is left out here and added only in the last case.
    const u32 everything = kinematic_floor | anchors | bouncy | compound | skins | pinned;
    struct Case {
        const char *name;
        u32 features;
        int mode_on, mode_off; // solver mode bits added, taken away
        bool split_impulse;
    };
    const Case cases[] = {
        {"on the fixed ground", 0, 0, 0, false},
        {"everything, the engine's solver mode", everything, 0, 0, false},
        {"everything, two friction directions", everything, SOLVER_USE_2_FRICTION_DIRECTIONS, 0, false},
        {"everything, fixed friction directions, noted in the points", everything,
         SOLVER_USE_2_FRICTION_DIRECTIONS | SOLVER_DISABLE_VELOCITY_DEPENDENT_FRICTION_DIRECTION |
             SOLVER_ENABLE_FRICTION_DIRECTION_CACHING,
         0, false},
        {"everything, split impulses, no warm start", everything, 0, SOLVER_USE_WARMSTARTING, true},
        {"rolling friction, left to the serial walk", everything | rolling, 0, 0, false},
    };
    // A pool of 8 workers, wrapped in the scheduler the spread set-up hands its loops to.
    ThreadRegistry registry(default_allocator(), "main");
    ThreadPool pool(default_allocator(), 8, registry);
    PhysicsTaskScheduler scheduler(default_allocator(), &pool);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.features);
        btDiscreteDynamicsWorld &world = *scene.bullet;
        // This is a copy, so each case changes only its own solver info and the world's stays as
        // the scene left it.
        btContactSolverInfo info = world.getSolverInfo();
        info.m_solverMode = (info.m_solverMode | c.mode_on) & ~c.mode_off;
        info.m_splitImpulse = c.split_impulse;
        // The set-up's time step, 1/240, is smaller than the 1/60 the scene was stepped with.
        info.m_timeStep = 1.0f / 240;
        // Every moving body as one group, in the world's order.
        std::vector<btCollisionObject *> bodies;
        // Static and kinematic objects are left out of the group; they still reach the solver
        // bodies through the contacts that name them.
        for (int i = 0; i < world.getNumCollisionObjects(); ++i)
            if (!world.getCollisionObjectArray()[i]->isStaticOrKinematicObject())
                bodies.push_back(world.getCollisionObjectArray()[i]);
        // Two copies of the same manifolds, one for each set-up, so each prepares and notes
        // friction directions only in its own points.
        Manifolds serial_points(*world.getDispatcher()), spread_points(*world.getDispatcher());
        const int manifolds = int(serial_points.list.size());
        auto serial = std::make_unique<ContactSolver>(), spread = std::make_unique<ContactSolver>();
        serial->set_up_contacts(ContactSolver::SetUp::serial);
        spread->set_up_contacts(ContactSolver::SetUp::spread);
        // The serial set-up runs outside any loop scheduler scope. Nothing is passed for the two
        // arguments after the manifold count.
        const SolverRows s = serial->set_up_rows(bodies.data(), int(bodies.size()), serial_points.list.data(), manifolds,
                                                 nullptr, 0, info);
        SolverRows p;
        {
            // The scope covers only the spread set-up's call, so only that call runs while the
            // scheduler and the count 8 are lent.
            px::bullet::LoopSchedulerScope loops(&scheduler, 8);
            p = spread->set_up_rows(bodies.data(), int(bodies.size()), spread_points.list.data(), manifolds, nullptr,
                                    0, info);
        }

        // What the scene must hold for the case to mean anything.
        ASSERT_GE(s.contact_count, 256);
        // These counts check that each feature actually showed up in the scene, so a case cannot
        // pass by lacking what it is meant to test.
        int kinematic = 0, fixed = 0, anchored = 0, bouncing = 0, trigger = 0;
        for (int i = 0; i < s.body_count; ++i) {
            const btCollisionObject *o = s.bodies[i].m_originalBody;
            kinematic += o && o->isKinematicObject();
            // A solver body with no original body stands for the fixed ground; exactly one is
            // expected.
            fixed += !o;
        }
        for (const btPersistentManifold *m : serial_points.list)
            for (int k = 0; k < m->getNumContacts(); ++k) {
                anchored += (m->getContactPoint(k).m_contactPointFlags & BT_CONTACT_FLAG_FRICTION_ANCHOR) != 0;
                bouncing += m->getContactPoint(k).m_combinedRestitution > 0;
                // Points whose `m_distance1` is at or above 1e30 are the ones counted as the
                // trigger's.
                trigger += m->getContactPoint(k).m_distance1 >= 1e30f;
            }
        int unmoving = 0; // manifolds between bodies that cannot move, which get no rows
        for (const btPersistentManifold *m : serial_points.list) {
            const btRigidBody *a = btRigidBody::upcast(m->getBody0()), *b = btRigidBody::upcast(m->getBody1());
            // A body counts as still when it is not a rigid body or when its inverse mass times
            // its linear factor is near zero. This covers the ground, the kinematic slab and the
            // pinned box, so the pinned box on the slab makes an unmoving manifold.
            const auto still = [](const btRigidBody *r) { return !r || (r->getInvMass() * r->getLinearFactor()).fuzzyZero(); };
            unmoving += m->getNumContacts() > 0 && still(a) && still(b);
        }
        EXPECT_EQ(fixed, 1);
        if (c.features & pinned) {
            EXPECT_GT(unmoving, 0);
        }
        if (c.features & kinematic_floor) {
            EXPECT_EQ(kinematic, 1);
        }
        if (c.features & anchors) {
            EXPECT_GT(anchored, 0);
        }
        if (c.features & bouncy) {
            EXPECT_GT(bouncing, 0);
        }
        if (c.features & compound) {
            EXPECT_GT(trigger, 0);
        }
        if (c.features & rolling) {
            EXPECT_GT(s.rolling_count, 0);
        }

        // The set-up stops at a count mismatch, because the loops below index both arrays with the
        // serial count.
        ASSERT_EQ(p.body_count, s.body_count);
        for (int i = 0; i < s.body_count; ++i) {
            SCOPED_TRACE(::testing::Message() << "solver body " << i);
            const btSolverBody &a = s.bodies[i], &b = p.bodies[i];
            EXPECT_EQ(a.m_originalBody, b.m_originalBody);
            // The delta velocities hold the warm start's impulses added up. Float addition depends
            // on order, so equal bits here mean the impulses were added in the same order.
            EXPECT_TRUE(same(a.getDeltaLinearVelocity(), b.getDeltaLinearVelocity()));
            EXPECT_TRUE(same(a.getDeltaAngularVelocity(), b.getDeltaAngularVelocity()));
            EXPECT_TRUE(same(a.m_linearVelocity, b.m_linearVelocity));
            EXPECT_TRUE(same(a.m_angularVelocity, b.m_angularVelocity));
            EXPECT_TRUE(same(a.m_externalForceImpulse, b.m_externalForceImpulse));
            EXPECT_TRUE(same(a.m_externalTorqueImpulse, b.m_externalTorqueImpulse));
            EXPECT_TRUE(same(a.internalGetInvMass(), b.internalGetInvMass()));
        }
        ASSERT_EQ(p.contact_count, s.contact_count);
        ASSERT_EQ(p.friction_count, s.friction_count);
        // All three row counts are asserted before the rows are compared, for the same reason as
        // the body count.
        ASSERT_EQ(p.rolling_count, s.rolling_count);
        expect_same_rows("contact", s.contacts, p.contacts, s.contact_count, serial_points, spread_points);
        expect_same_rows("friction", s.frictions, p.frictions, s.friction_count, serial_points, spread_points);
        expect_same_rows("rolling", s.rolling, p.rolling, s.rolling_count, serial_points, spread_points);
        // The points left behind must match too: flags, prepared distances, combined friction and
        // restitution, and the noted friction directions.
        for (int i = 0; i < manifolds; ++i) {
            const btPersistentManifold &a = *serial_points.list[size_t(i)], &b = *spread_points.list[size_t(i)];
            ASSERT_EQ(a.getNumContacts(), b.getNumContacts()) << "manifold " << i;
            for (int k = 0; k < a.getNumContacts(); ++k) {
                SCOPED_TRACE(::testing::Message() << "manifold " << i << " point " << k);
                const btManifoldPoint &x = a.getContactPoint(k), &y = b.getContactPoint(k);
                EXPECT_EQ(x.m_contactPointFlags, y.m_contactPointFlags);
                EXPECT_TRUE(same(x.m_distance1, y.m_distance1));
                EXPECT_TRUE(same(x.m_combinedFriction, y.m_combinedFriction));
                EXPECT_TRUE(same(x.m_combinedRestitution, y.m_combinedRestitution));
                EXPECT_TRUE(same(x.m_lateralFrictionDir1, y.m_lateralFrictionDir1));
                EXPECT_TRUE(same(x.m_lateralFrictionDir2, y.m_lateralFrictionDir2));
            }
        }
    }
}

/// A copy of a set-up's rows that a solve may change, and the rows' view of it.
struct RowCopy {
    // The copy's own arrays, so a solve writes here and the set-up's rows stay as they were for
    // the next copy.
    btAlignedObjectArray<btSolverBody> bodies;
    btAlignedObjectArray<btSolverConstraint> contacts, frictions;
    SolverRows rows;
    explicit RowCopy(const SolverRows &from)
    {
        // Everything in the view is copied first, including its counts and row functions. Then the
        // three array pointers are aimed at the copy's arrays.
        rows = from;
        for (int i = 0; i < from.body_count; ++i)
            bodies.push_back(from.bodies[i]);
        for (int i = 0; i < from.contact_count; ++i)
            contacts.push_back(from.contacts[i]);
        for (int i = 0; i < from.friction_count; ++i)
            frictions.push_back(from.frictions[i]);
        rows.bodies = &bodies[0];
        rows.contacts = &contacts[0];
        // Friction rows can be absent, and then the view gets a null pointer instead of indexing
        // an empty array.
        rows.frictions = frictions.size() ? &frictions[0] : nullptr;
    }
};

/// The batches of `plan` solved one at a time, phase after phase, each kind of iteration
/// stopping once its largest squared residual is within the threshold. Returns the velocity
/// iterations run and fills each iteration's largest residuals (split, velocity).
int solve_phase_by_phase(const RowBatches &plan, SolverRows &r, const btContactSolverInfo &info,
                         std::vector<btScalar> *residuals)
{
    // Maps each contact row to its batch, so a friction row can be solved in the batch of the
    // contact it names through `m_frictionIndex`.
    std::vector<int> batch_of(size_t(r.contact_count));
    for (int b = 0; b < plan.batch_count(); ++b) {
        const RowBatches::RowList c = plan.contacts_of(b);
        for (int k = 0; k < c.count; ++k)
            batch_of[size_t(c.rows[k])] = b;
    }
    bool split = info.m_splitImpulse, velocity = true;
    int run = 0;
    // Iterations run until `m_numIterations` is reached or both kinds have stopped. Split impulses
    // can go on after the velocities stop, and the velocities can go on after the split impulses
    // stop.
    for (int it = 0; it < info.m_numIterations && (split || velocity); ++it) {
        btScalar worst[2] = {0, 0};
        // Solves one row against its two solver bodies and keeps the kind's largest squared
        // residual: 0 for split, 1 for velocity.
        const auto solve = [&](btSingleConstraintRowSolver f, const btSolverConstraint &c, int kind) {
            const btScalar residual = f(r.bodies[c.m_solverBodyIdA], r.bodies[c.m_solverBodyIdB], c);
            worst[kind] = btMax(worst[kind], residual * residual);
        };
        for (int b = 0; b < plan.batch_count(); ++b) { // batches are numbered phase by phase
            const RowBatches::RowList contacts = plan.contacts_of(b), joints = plan.joints_of(b);
            EXPECT_EQ(joints.count, 0);
            // Within a batch, its split rows are solved before its velocity rows.
            if (split)
                for (int k = 0; k < contacts.count; ++k)
                    solve(r.split_penetration, r.contacts[contacts.rows[k]], 0);
            if (!velocity)
                continue;
            for (int k = 0; k < contacts.count; ++k)
                solve(r.lower_limit, r.contacts[contacts.rows[k]], 1);
            for (int f = 0; f < r.friction_count; ++f) {
                btSolverConstraint &c = r.frictions[f];
                if (batch_of[size_t(c.m_frictionIndex)] != b)
                    continue;
                // The friction limits follow the contact's impulse from this iteration. For
                // example, friction 0.3 and impulse 2 give limits of -0.6 and 0.6. A row whose
                // contact pushes nothing is skipped.
                const btScalar total = r.contacts[c.m_frictionIndex].m_appliedImpulse;
                if (total > 0) {
                    c.m_lowerLimit = -(c.m_friction * total);
                    c.m_upperLimit = c.m_friction * total;
                    solve(r.generic, c, 1);
                }
            }
        }
        // Two entries per iteration: index it * 2 is the split residual and it * 2 + 1 is the
        // velocity residual.
        residuals->push_back(worst[0]);
        residuals->push_back(worst[1]);
        run += velocity;
        // Each kind stops after the first iteration whose largest residual is not above the
        // threshold; that iteration itself still ran.
        split = split && worst[0] > info.m_leastSquaresResidualThreshold;
        velocity = velocity && worst[1] > info.m_leastSquaresResidualThreshold;
    }
    return run;
}

TEST(PhysicsRowSetup, RowsSolvedInBatchesByAnyNumberOfThreadsAreThePhasesSolvedInTurn)
{
    struct Case {
        const char *name;
        bool split_impulse;
        // The count of -1 never stops early.
        int stop_kind, stop_after; // a threshold that stops this kind (0 split, 1 velocity) after this iteration
        u32 threads;
    };
    const Case cases[] = {
        {"every iteration, alone", false, -1, 0, 0},
        {"every iteration, 8 helpers", false, -1, 0, 8},
        {"stopping early, alone", false, 1, 3, 0},
        {"stopping early, 8 helpers", false, 1, 3, 8},
        {"split impulses, alone", true, -1, 0, 0},
        {"split impulses, 8 helpers", true, -1, 0, 8},
        {"split impulses stopping before the velocities, 8 helpers", true, 0, 1, 8},
        {"velocities stopping before the split impulses, 8 helpers", true, 1, 1, 8},
    };
    ThreadRegistry registry(default_allocator(), "main");
    ThreadPool pool(default_allocator(), 8, registry);
    PhysicsTaskScheduler scheduler(default_allocator(), &pool);
    // One scene and one copy of its manifolds serve every case; each case's set-up prepares the
    // same points again.
    Scene scene(kinematic_floor | bouncy);
    btDiscreteDynamicsWorld &world = *scene.bullet;
    std::vector<btCollisionObject *> bodies;
    for (int i = 0; i < world.getNumCollisionObjects(); ++i)
        if (!world.getCollisionObjectArray()[i]->isStaticOrKinematicObject())
            bodies.push_back(world.getCollisionObjectArray()[i]);
    Manifolds points(*world.getDispatcher());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        btContactSolverInfo info = world.getSolverInfo();
        info.m_splitImpulse = c.split_impulse;
        info.m_splitImpulsePenetrationThreshold = 0.1f; // every touching point pushed apart
        info.m_timeStep = 1.0f / 240;
        info.m_numIterations = 10;
        // With a threshold of 0, a kind stops only if its largest residual is exactly 0, so
        // normally every iteration runs.
        info.m_leastSquaresResidualThreshold = 0;
        ContactSolver solver;
        solver.set_up_contacts(ContactSolver::SetUp::serial);
        const SolverRows set_up = solver.set_up_rows(bodies.data(), int(bodies.size()), points.list.data(),
                                                     int(points.list.size()), nullptr, 0, info);
        ASSERT_GE(set_up.contact_count, 256);
        RowBatches plan;
        // More than 8 batches ensures there is work to spread over the helpers.
        ASSERT_TRUE(plan.plan(set_up, info));
        ASSERT_GT(plan.batch_count(), 8);
        std::vector<btScalar> residuals;
        // A probe solve on a throwaway copy records every residual, and the threshold is set to
        // the chosen kind's value at the chosen iteration. For example, stop_kind 1 and stop_after
        // 3 take index 7, so the velocities stop after iteration 3, four iterations in all.
        if (c.stop_kind >= 0) { // the threshold: that kind's largest residual of that iteration
            RowCopy probe(set_up);
            solve_phase_by_phase(plan, probe.rows, info, &residuals);
            info.m_leastSquaresResidualThreshold = residuals[size_t(c.stop_after * 2 + c.stop_kind)];
            residuals.clear();
        }
        RowCopy expected(set_up), batched(set_up);
        const int iterations = solve_phase_by_phase(plan, expected.rows, info, &residuals);
        if (c.stop_kind == 1) {
            EXPECT_EQ(iterations, c.stop_after + 1);
        }
        if (c.stop_kind == 0) {
            // When the split impulses stop first, the velocity count passes the point where the
            // split impulses stopped.
            EXPECT_GT(iterations, c.stop_after + 1); // the velocities go on alone
        }
        if (c.split_impulse) {
            EXPECT_GT(residuals[0], 0); // points pushed apart
        }
        // With no threads, the plan gets no scheduler and a count of 0, so it solves alone.
        plan.lend(c.threads ? &scheduler : nullptr, c.threads);
        plan.solve(batched.rows, info, info.m_numIterations, {});
        // Results are read only after every lent task has finished.
        scheduler.wait_tasks_complete();
        for (int i = 0; i < set_up.body_count; ++i) {
            SCOPED_TRACE(::testing::Message() << "solver body " << i);
            const btSolverBody &a = expected.bodies[i], &b = batched.bodies[i];
            // The batched solve must equal the phase-by-phase one bit for bit. The push and turn
            // velocities carry the split impulses' work.
            ASSERT_TRUE(same(a.getDeltaLinearVelocity(), b.getDeltaLinearVelocity()));
            ASSERT_TRUE(same(a.getDeltaAngularVelocity(), b.getDeltaAngularVelocity()));
            ASSERT_TRUE(same(a.getPushVelocity(), b.getPushVelocity()));
            ASSERT_TRUE(same(a.getTurnVelocity(), b.getTurnVelocity()));
        }
        for (int i = 0; i < set_up.contact_count; ++i) {
            SCOPED_TRACE(::testing::Message() << "contact row " << i);
            ASSERT_TRUE(same(expected.contacts[i].m_appliedImpulse, batched.contacts[i].m_appliedImpulse));
            // Each contact row's velocity impulse and push impulse must match too, as must each
            // friction row's impulse below.
            ASSERT_TRUE(same(expected.contacts[i].m_appliedPushImpulse, batched.contacts[i].m_appliedPushImpulse));
        }
        for (int i = 0; i < set_up.friction_count; ++i) {
            SCOPED_TRACE(::testing::Message() << "friction row " << i);
            ASSERT_TRUE(same(expected.frictions[i].m_appliedImpulse, batched.frictions[i].m_appliedImpulse));
        }
    }
}

} // namespace
} // namespace tallow::test

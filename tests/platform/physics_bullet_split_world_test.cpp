// The split step's world keeps Bullet's own bookkeeping of its bodies: after any run of
// additions and removals (moving bodies, fixed ones, a body taken out through the object
// call) its list of moving bodies and its object list are in the order Bullet's world keeps
// them, which the step's passes and the state hash follow. Its island walk hands the solver
// every manifold of the awake islands once a sub-step, in the order Bullet's sort by island
// gives them.
#include "platform/physics/physics_bullet_broadphase.h"
#include "platform/physics/physics_bullet_split_dispatcher.h"
#include "platform/physics/physics_bullet_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tallow::px::bullet {
namespace {

btConstraintSolver *make_solver() { return new btSequentialImpulseConstraintSolver; }

/// A body of `shape` at `at` (static when `mass` is 0), kept in `bodies` and added to `world`.
Body *add_body(btDynamicsWorld &world, std::vector<std::unique_ptr<Body>> &bodies, btCollisionShape *shape,
               btScalar mass, const btVector3 &at)
{
    btVector3 inertia(0, 0, 0);
    if (mass > 0)
        shape->calculateLocalInertia(mass, inertia);
    btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape, inertia);
    info.m_startWorldTransform.setOrigin(at);
    bodies.push_back(std::make_unique<Body>(info));
    world.addRigidBody(bodies.back().get());
    return bodies.back().get();
}

struct Worlds {
    btDefaultCollisionConfiguration config;
    SplitDispatcher split_dispatcher{&config};
    SweepBroadphase split_broadphase;
    btSequentialImpulseConstraintSolver split_solver;
    SplitWorld split{&split_dispatcher, &split_broadphase, &split_solver, &config, &make_solver};
    btCollisionDispatcher plain_dispatcher{&config};
    btDbvtBroadphase plain_broadphase;
    btSequentialImpulseConstraintSolver plain_solver;
    btDiscreteDynamicsWorld plain{&plain_dispatcher, &plain_broadphase, &plain_solver, &config};
    btBoxShape box{btVector3(0.5f, 0.5f, 0.5f)};
    // Body i of each world: the same body made twice.
    std::vector<std::unique_ptr<Body>> split_bodies, plain_bodies;

    void make(bool moving)
    {
        const btScalar mass = moving ? 1 : 0;
        btVector3 inertia(0, 0, 0);
        if (moving)
            box.calculateLocalInertia(mass, inertia);
        btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, &box, inertia);
        info.m_startWorldTransform.setOrigin(btVector3(btScalar(split_bodies.size()) * 2, 0, 0));
        split_bodies.push_back(std::make_unique<Body>(info));
        plain_bodies.push_back(std::make_unique<Body>(info));
        split.addRigidBody(split_bodies.back().get());
        plain.addRigidBody(plain_bodies.back().get());
    }
    void remove(size_t i, bool as_object)
    {
        if (as_object) {
            split.removeCollisionObject(split_bodies[i].get());
            plain.removeCollisionObject(plain_bodies[i].get());
        } else {
            split.removeRigidBody(split_bodies[i].get());
            plain.removeRigidBody(plain_bodies[i].get());
        }
    }
    void expect_same_order()
    {
        auto index_of = [](const std::vector<std::unique_ptr<Body>> &bodies, const btCollisionObject *o) {
            for (size_t i = 0; i < bodies.size(); ++i)
                if (bodies[i].get() == o)
                    return int(i);
            return -1;
        };
        const auto &a = split.getNonStaticRigidBodies(), &b = plain.getNonStaticRigidBodies();
        ASSERT_EQ(a.size(), b.size());
        for (int i = 0; i < a.size(); ++i)
            EXPECT_EQ(index_of(split_bodies, a[i]), index_of(plain_bodies, b[i])) << "moving body " << i;
        const auto &x = split.getCollisionObjectArray(), &y = plain.getCollisionObjectArray();
        ASSERT_EQ(x.size(), y.size());
        for (int i = 0; i < x.size(); ++i)
            EXPECT_EQ(index_of(split_bodies, x[i]), index_of(plain_bodies, y[i])) << "object " << i;
    }
    ~Worlds()
    {
        for (size_t i = 0; i < split_bodies.size(); ++i) {
            if (split_bodies[i]->getWorldArrayIndex() >= 0)
                split.removeRigidBody(split_bodies[i].get());
            if (plain_bodies[i]->getWorldArrayIndex() >= 0)
                plain.removeRigidBody(plain_bodies[i].get());
        }
    }
};

TEST(SplitWorldBodies, AdditionsAndRemovalsKeepBulletsOrder)
{
    Worlds w;
    for (int i = 0; i < 40; ++i)
        w.make(i % 7 != 3); // a fixed body now and then
    // The first, the last, a middle one, one through the object call, a fixed one, then
    // new bodies between removals.
    const struct {
        size_t body;
        bool as_object;
    } removals[] = {{0, false}, {39, false}, {17, true}, {3, false}, {22, false}, {38, true}};
    for (const auto &r : removals) {
        w.remove(r.body, r.as_object);
        w.expect_same_order();
        w.make(true);
        w.expect_same_order();
    }
    for (size_t i = 40; i < w.split_bodies.size(); i += 2)
        w.remove(i, false);
    w.expect_same_order();
}

// A kinematic body moving into a sleeping island wakes it, and the island is solved in that
// very step: the kinematic body's push reaches the bodies the step before it would have
// passed into them. Bullet's own world is the reference.
TEST(SplitWorldIslands, AKinematicBodyPushesTheSleepingIslandItWakesInTheSameStep)
{
    struct Case {
        const char *name;
        int stacked; // boxes resting on the pushed one
    };
    const Case cases[] = {{"one box", 0}, {"a stack of three", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Worlds w;
        btBoxShape &box = w.box, floor{btVector3(20, 20, 0.5f)};
        std::vector<std::unique_ptr<Body>> bodies;
        auto make = [&](btDynamicsWorld &world, btCollisionShape *shape, btScalar mass, const btVector3 &at) {
            Body *b = add_body(world, bodies, shape, mass, at);
            b->setGravity(btVector3(0, 0, -9.81f));
            return b;
        };
        for (btDynamicsWorld *world : {static_cast<btDynamicsWorld *>(&w.split), static_cast<btDynamicsWorld *>(&w.plain)}) {
            SCOPED_TRACE(world == &w.split ? "split world" : "Bullet's world");
            Body *ground = make(*world, &floor, 0, btVector3(0, 0, -0.5f));
            Body *pushed = make(*world, &box, 1, btVector3(0, 0, 0.5f));
            std::vector<Body *> island{pushed};
            for (int i = 0; i < c.stacked; ++i)
                island.push_back(make(*world, &box, 1, btVector3(0, 0, 1.5f + btScalar(i))));
            Body *mover = make(*world, &box, 0, btVector3(-2, 0, 0.5f));
            mover->setCollisionFlags(mover->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
            mover->setActivationState(DISABLE_DEACTIVATION);
            // Settled, with their contacts made, then put to sleep.
            for (int i = 0; i < 30; ++i)
                world->stepSimulation(1.0f / 60, 0);
            for (Body *b : island) {
                b->setLinearVelocity(btVector3(0, 0, 0));
                b->setAngularVelocity(btVector3(0, 0, 0));
                b->setActivationState(ISLAND_SLEEPING);
            }
            world->stepSimulation(1.0f / 60, 0);
            ASSERT_FALSE(pushed->isActive());
            // In one step the mover comes from 3 cm short of the box to 1 cm into it (2.4 m/s).
            btTransform from = mover->getWorldTransform(), to = from;
            from.setOrigin(btVector3(-1.03f, 0, 0.5f));
            to.setOrigin(btVector3(-0.99f, 0, 0.5f));
            mover->setInterpolationWorldTransform(from);
            mover->setWorldTransform(to);
            world->stepSimulation(1.0f / 60, 0);
            EXPECT_TRUE(pushed->isActive());
            EXPECT_GT(pushed->getLinearVelocity().x(), 0.1f) << "the island was not solved the step it woke";
            for (Body *b : island)
                world->removeRigidBody(b);
            world->removeRigidBody(mover);
            world->removeRigidBody(ground);
        }
    }
}

// Records the manifolds handed to it, in order, and solves them.
struct RecordingSolver final : btSequentialImpulseConstraintSolver {
    std::vector<const btPersistentManifold *> handed;
    btScalar solveGroup(btCollisionObject **bodies, int body_count, btPersistentManifold **manifolds,
                        int manifold_count, btTypedConstraint **constraints, int constraint_count,
                        const btContactSolverInfo &info, btIDebugDraw *draw, btDispatcher *dispatcher) override
    {
        handed.insert(handed.end(), manifolds, manifolds + manifold_count);
        return btSequentialImpulseConstraintSolver::solveGroup(bodies, body_count, manifolds, manifold_count,
                                                               constraints, constraint_count, info, draw, dispatcher);
    }
};

// What each sub-step of the walk was checked against, and how much the scene stirred it.
struct WalkCheck {
    struct Keyed {
        int island;
        btPersistentManifold *manifold;
    };
    RecordingSolver *solver;
    int sub_steps = 0, wrong = 0, first_wrong = -1;
    int most_in_an_island = 0, sub_steps_with_sleepers = 0, island_counts_changed = 0, last_islands = -1;

    // After the sub-step's solve: the manifolds the walk should have handed out are those
    // with a body awake (none is kinematic), in the dispatcher's order sorted by island with
    // Bullet's sort; the states the walk read are unchanged since, as no body went to sleep.
    static void after_sub_step(btDynamicsWorld *world, btScalar)
    {
        auto &check = *static_cast<WalkCheck *>(world->getWorldUserInfo());
        btDispatcher *dispatcher = world->getDispatcher();
        btAlignedObjectArray<Keyed> expected;
        bool sleepers = false;
        for (int i = 0; i < dispatcher->getNumManifolds(); ++i) {
            btPersistentManifold *m = dispatcher->getManifoldByIndexInternal(i);
            const btCollisionObject *a = m->getBody0(), *b = m->getBody1();
            if (a->getActivationState() == ISLAND_SLEEPING && b->getActivationState() == ISLAND_SLEEPING) {
                sleepers = true;
                continue;
            }
            if (dispatcher->needsResponse(a, b))
                expected.push_back(Keyed{a->getIslandTag() >= 0 ? a->getIslandTag() : b->getIslandTag(), m});
        }
        expected.quickSort([](const Keyed &x, const Keyed &y) { return x.island < y.island; });
        int islands = 0;
        for (int i = 0, run = 0; i < expected.size(); ++i) {
            run = i > 0 && expected[i].island == expected[i - 1].island ? run + 1 : 1;
            islands += run == 1;
            check.most_in_an_island = std::max(check.most_in_an_island, run);
        }
        std::vector<const btPersistentManifold *> want;
        for (int i = 0; i < expected.size(); ++i)
            want.push_back(expected[i].manifold);
        if (want != check.solver->handed && check.wrong++ == 0)
            check.first_wrong = check.sub_steps;
        check.solver->handed.clear();
        check.sub_steps_with_sleepers += sleepers;
        check.island_counts_changed += check.last_islands >= 0 && islands != check.last_islands;
        check.last_islands = islands;
        ++check.sub_steps;
    }
};

// Rows of boxes dropped onto each other (islands merging), kicked apart (splitting), a plank
// on many boxes (one body with many manifolds), rows left to fall asleep and woken again,
// boxes taken out and put in (manifolds gone and made) between steps.
TEST(SplitWorldIslands, EachSubStepHandsTheSolverTheAwakeIslandsManifoldsInBulletsOrder)
{
    btDefaultCollisionConfiguration config;
    SplitDispatcher dispatcher{&config};
    SweepBroadphase broadphase;
    RecordingSolver solver;
    SplitWorld world{&dispatcher, &broadphase, &solver, &config, &make_solver};
    SleepRules quick_sleep;
    quick_sleep.wake_s = 0.1f;
    world.set_sleep_rules(quick_sleep);
    world.setGravity(btVector3(0, 0, -9.81f));
    WalkCheck check;
    check.solver = &solver;
    world.setInternalTickCallback(&WalkCheck::after_sub_step, &check);

    btBoxShape floor{btVector3(40, 40, 0.5f)}, box{btVector3(0.5f, 0.5f, 0.5f)}, plank{btVector3(3.2f, 0.6f, 0.1f)};
    std::vector<std::unique_ptr<Body>> bodies;
    auto make = [&](btCollisionShape *shape, btScalar mass, const btVector3 &at) {
        return add_body(world, bodies, shape, mass, at);
    };
    make(&floor, 0, btVector3(0, 0, -0.5f));
    std::vector<Body *> lower, upper;
    for (int row = 0; row < 6; ++row)
        for (int i = 0; i < 7; ++i) {
            const btScalar x = -12 + 3.6f * btScalar(i), y = -10 + 4 * btScalar(row);
            lower.push_back(make(&box, 1, btVector3(x, y, 0.5f)));
            // Dropped from different heights so that rows join their neighbours' islands at
            // different sub-steps.
            upper.push_back(make(&box, 1, btVector3(x + 0.3f * btScalar(i % 3), y, 2 + 0.4f * btScalar(row + i))));
        }
    // A plank across the first row, on six boxes and the seventh's corner.
    Body *across = make(&plank, 2, btVector3(-1.2f, -10.6f, 1.2f));
    for (int i = 0; i < 7; ++i) // the first row's upper boxes land on the plank instead
        upper[size_t(i)]->translate(btVector3(0, -0.6f, 0.6f));

    std::vector<Body *> taken;
    for (int frame = 0; frame < 150; ++frame) {
        if (frame == 50) // two rows kicked apart
            for (size_t i = 14; i < 28; ++i) {
                lower[i]->activate(true);
                lower[i]->setLinearVelocity(btVector3(i % 2 ? 3 : -3, 0, 1));
            }
        if (frame == 70) // a row's boxes taken out from the middle of islands
            for (size_t i = 28; i < 35; i += 2) {
                world.removeRigidBody(upper[i]);
                taken.push_back(upper[i]);
            }
        if (frame == 90) { // and put back, falling on what was below
            for (Body *b : taken) {
                btTransform t = b->getWorldTransform();
                t.setOrigin(t.getOrigin() + btVector3(0, 0, 1.5f));
                b->setWorldTransform(t);
                world.addRigidBody(b);
            }
            taken.clear();
        }
        if (frame == 110) // a sleeping row woken by a push
            for (size_t i = 35; i < 42; ++i) {
                lower[i]->activate(true);
                lower[i]->applyCentralImpulse(btVector3(0, 4, 0));
            }
        world.stepSimulation(1.0f / 60, 4, 1.0f / 240);
    }
    EXPECT_EQ(check.wrong, 0) << "sub-steps whose manifolds went to the solver otherwise, the first " << check.first_wrong;
    // The scene did what it is for.
    EXPECT_GT(check.sub_steps, 400);
    EXPECT_GE(check.most_in_an_island, 8) << "no island with many manifolds";
    EXPECT_GT(check.sub_steps_with_sleepers, 20) << "no island slept";
    EXPECT_GT(check.island_counts_changed, 10) << "islands hardly merged or split";
    ASSERT_NE(across, nullptr);
    for (auto &b : bodies)
        if (b->getWorldArrayIndex() >= 0)
            world.removeRigidBody(b.get());
}

} // namespace
} // namespace tallow::px::bullet

// The split step's world keeps Bullet's own bookkeeping of its bodies: after any run of
// additions and removals (moving bodies, fixed ones, a body taken out through the object
// call) its list of moving bodies and its object list are in the order Bullet's world keeps
// them, which the step's passes and the state hash follow.
#include "platform/physics/physics_bullet_broadphase.h"
#include "platform/physics/physics_bullet_split_dispatcher.h"
#include "platform/physics/physics_bullet_tasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tallow::px::bullet {
namespace {

btConstraintSolver *make_solver() { return new btSequentialImpulseConstraintSolver; }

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
            btVector3 inertia(0, 0, 0);
            if (mass > 0)
                shape->calculateLocalInertia(mass, inertia);
            btRigidBody::btRigidBodyConstructionInfo info(mass, nullptr, shape, inertia);
            info.m_startWorldTransform.setOrigin(at);
            bodies.push_back(std::make_unique<Body>(info));
            world.addRigidBody(bodies.back().get());
            bodies.back()->setGravity(btVector3(0, 0, -9.81f));
            return bodies.back().get();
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

} // namespace
} // namespace tallow::px::bullet

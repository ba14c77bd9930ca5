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

} // namespace
} // namespace tallow::px::bullet

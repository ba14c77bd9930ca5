// A large island's solver rows in phases of batches: no two batches of a phase touch the same
// moving body (a static or kinematic one may be shared), every row is in one batch in the
// solver's order, a batch of a later phase waits for every batch of an earlier one that
// touches a body of its own, and an island's batches are the same whatever else is in the
// group.
#include "platform/physics/physics_bullet_row_batches.h"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace tallow::px::bullet {
namespace {

enum class Floor { fixed, kinematic };

struct Group {
    btBoxShape box{btVector3(0.4f, 0.4f, 0.4f)};
    std::vector<std::unique_ptr<btRigidBody>> owned;
    btAlignedObjectArray<btSolverBody> bodies;
    btAlignedObjectArray<btSolverConstraint> joints, contacts, frictions;
    std::vector<int> contact_island; // by contact row

    int add_body(btVector3 at, int island, bool moving, bool kinematic = false)
    {
        btRigidBody::btRigidBodyConstructionInfo info(moving ? 1 : 0, nullptr, &box, btVector3(1, 1, 1));
        info.m_startWorldTransform.setOrigin(at);
        owned.push_back(std::make_unique<btRigidBody>(info));
        btRigidBody *b = owned.back().get();
        if (kinematic)
            b->setCollisionFlags(b->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
        b->setIslandTag(moving ? island : -1);
        btSolverBody &s = bodies.expandNonInitializing();
        std::memset(static_cast<void *>(&s), 0, sizeof(s));
        s.m_worldTransform = b->getWorldTransform();
        s.m_originalBody = b;
        return bodies.size() - 1;
    }
    int add_fixed()
    {
        btSolverBody &s = bodies.expandNonInitializing();
        std::memset(static_cast<void *>(&s), 0, sizeof(s));
        s.m_worldTransform.setIdentity();
        return bodies.size() - 1;
    }
    void contact(int a, int b, int island)
    {
        btSolverConstraint &c = contacts.expandNonInitializing();
        c.m_solverBodyIdA = a;
        c.m_solverBodyIdB = b;
        contact_island.push_back(island);
        btSolverConstraint &f = frictions.expandNonInitializing();
        f.m_solverBodyIdA = a;
        f.m_solverBodyIdB = b;
        f.m_frictionIndex = contacts.size() - 1;
    }
    void joint(int a, int b)
    {
        btSolverConstraint &c = joints.expandNonInitializing();
        c.m_solverBodyIdA = a;
        c.m_solverBodyIdB = b;
    }
    // A grid of boxes resting on each other side by side, each on the floor; askew, each
    // also touches the next one up of the next column.
    std::vector<int> grid(int side, btVector3 origin, int island, int floor, bool askew = false)
    {
        std::vector<int> ids;
        for (int i = 0; i < side * side; ++i)
            ids.push_back(add_body(origin + btVector3(0.8f * btScalar(i % side), 0.8f * btScalar(i / side),
                                                      0.4f + 0.01f * btScalar(i % 3)),
                                   island, true));
        for (int i = 0; i < side * side; ++i) {
            contact(floor, ids[size_t(i)], island);
            if (i % side + 1 < side)
                contact(ids[size_t(i)], ids[size_t(i + 1)], island);
            if (i + side < side * side)
                contact(ids[size_t(i + side)], ids[size_t(i)], island);
            if (askew && i % side + 1 < side && i + side < side * side)
                contact(ids[size_t(i)], ids[size_t(i + side + 1)], island);
        }
        return ids;
    }
    SolverRows rows()
    {
        SolverRows r;
        r.bodies = &bodies[0];
        r.body_count = bodies.size();
        r.joints = joints.size() ? &joints[0] : nullptr;
        r.joint_count = joints.size();
        r.contacts = contacts.size() ? &contacts[0] : nullptr;
        r.contact_count = contacts.size();
        r.frictions = frictions.size() ? &frictions[0] : nullptr;
        r.friction_count = frictions.size();
        return r;
    }
};

bool shared(const Group &g, int id)
{
    const btCollisionObject *o = g.bodies[id].m_originalBody;
    return !o || o->isStaticOrKinematicObject();
}

// Checks the plan's batches; returns each batch's contact rows, by phase.
std::vector<std::vector<std::vector<int>>> check_plan(Group &g, const RowBatches &plan)
{
    std::map<int, std::set<int>> batches_of; // moving body -> the batches touching it
    std::vector<std::vector<std::vector<int>>> phases(RowBatches::phase_limit);
    std::vector<int> seen_contacts(size_t(g.contacts.size()), 0), seen_joints(size_t(g.joints.size()), 0);
    for (int p = 0; p < RowBatches::phase_limit; ++p) {
        std::map<int, int> owner; // moving body -> the batch of this phase touching it
        for (int b = plan.first_batch(p); b < plan.first_batch(p + 1); ++b) {
            std::vector<int> listed;
            const auto touch = [&](const btSolverConstraint &c) {
                for (int id : {c.m_solverBodyIdA, c.m_solverBodyIdB}) {
                    if (shared(g, id))
                        continue;
                    batches_of[id].insert(b);
                    auto [at, fresh] = owner.emplace(id, b);
                    EXPECT_TRUE(fresh || at->second == b) << "body " << id << " in batches " << at->second
                                                          << " and " << b << " of phase " << p;
                }
            };
            const RowBatches::RowList joints = plan.joints_of(b), contacts = plan.contacts_of(b);
            for (int k = 0; k < joints.count; ++k) {
                ++seen_joints[size_t(joints.rows[k])];
                touch(g.joints[joints.rows[k]]);
                if (k > 0) {
                    EXPECT_LT(joints.rows[k - 1], joints.rows[k]);
                }
            }
            for (int k = 0; k < contacts.count; ++k) {
                ++seen_contacts[size_t(contacts.rows[k])];
                touch(g.contacts[contacts.rows[k]]);
                listed.push_back(contacts.rows[k]);
                if (k > 0) {
                    EXPECT_LT(contacts.rows[k - 1], contacts.rows[k]);
                }
            }
            phases[size_t(p)].push_back(listed);
        }
    }
    for (int n : seen_contacts)
        EXPECT_EQ(n, 1);
    for (int n : seen_joints)
        EXPECT_EQ(n, 1);
    // Batches are numbered phase by phase: of two that share a body, the later waits for the
    // earlier, and a batch is followed by none of its own phase or an earlier one.
    std::vector<int> phase_of(size_t(plan.batch_count()));
    for (int p = 0; p < RowBatches::phase_limit; ++p)
        for (int b = plan.first_batch(p); b < plan.first_batch(p + 1); ++b)
            phase_of[size_t(b)] = p;
    const auto follows = [&](int earlier, int later) {
        const RowBatches::RowList f = plan.followers_of(earlier);
        return std::find(f.rows, f.rows + f.count, later) != f.rows + f.count;
    };
    for (int b = 0; b < plan.batch_count(); ++b) {
        const RowBatches::RowList f = plan.followers_of(b);
        for (int k = 0; k < f.count; ++k) {
            EXPECT_GT(phase_of[size_t(f.rows[k])], phase_of[size_t(b)]) << "batch " << b << " -> " << f.rows[k];
        }
    }
    for (const auto &[body, batches] : batches_of)
        for (int a : batches)
            for (int b : batches)
                if (a < b) {
                    EXPECT_TRUE(follows(a, b)) << "body " << body << ": batch " << b << " does not wait for " << a;
                }
    return phases;
}

TEST(RowBatches, NoTwoBatchesOfAPhaseTouchOneMovingBodyAndEveryRowIsInOne)
{
    struct Case {
        const char *name;
        Floor floor;
        bool joints;        // joints between neighbours too
        bool long_joint;    // one joint across the island
        bool askew;         // contacts across the diagonals of the grid too
        int min_widest;     // batches the widest phase has at least
    };
    const Case cases[] = {
        {"on the fixed floor", Floor::fixed, false, false, false, 8},
        {"on a kinematic floor", Floor::kinematic, false, false, false, 8},
        {"with joints", Floor::fixed, true, false, false, 8},
        {"with a joint across the island", Floor::fixed, false, true, false, 1},
        {"askew, with joints", Floor::fixed, true, false, true, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Group g;
        const int floor = c.floor == Floor::fixed ? g.add_fixed() : g.add_body(btVector3(0, 0, -1), -1, false, true);
        const std::vector<int> ids = g.grid(20, btVector3(-8, -8, 0), 0, floor, c.askew);
        if (c.joints)
            for (size_t i = 0; i + 1 < ids.size(); i += 3)
                if (i % 20 != 19) // neighbours in a row
                    g.joint(ids[i], ids[i + 1]);
        if (c.long_joint)
            g.joint(ids.front(), ids.back());
        RowBatches plan;
        btContactSolverInfo info;
        ASSERT_TRUE(plan.plan(g.rows(), info));
        check_plan(g, plan);
        int widest = 0;
        for (int p = 0; p < RowBatches::phase_limit; ++p)
            widest = std::max(widest, plan.first_batch(p + 1) - plan.first_batch(p));
        EXPECT_GE(widest, c.min_widest);
    }
}

TEST(RowBatches, AnIslandIsBatchedTheSameWhateverElseIsInItsGroup)
{
    // One large island alone, then with a second large island and small ones in the same
    // group, their rows in between: the first island's batches hold the same rows.
    Group alone;
    alone.grid(16, btVector3(0, 0, 0), 0, alone.add_fixed());
    RowBatches plan_alone;
    btContactSolverInfo info;
    ASSERT_TRUE(plan_alone.plan(alone.rows(), info));
    const auto batches_alone = check_plan(alone, plan_alone);

    Group mixed;
    const int floor = mixed.add_fixed();
    std::vector<int> island_rows; // contact rows of island 0, in order
    // Small islands first, each of a few boxes.
    for (int s = 0; s < 4; ++s) {
        const int a = mixed.add_body(btVector3(50, btScalar(s) * 3, 0), 1 + s, true);
        const int b = mixed.add_body(btVector3(50.8f, btScalar(s) * 3, 0), 1 + s, true);
        mixed.contact(floor, a, 1 + s);
        mixed.contact(a, b, 1 + s);
    }
    mixed.grid(16, btVector3(0, 0, 0), 0, floor);
    mixed.grid(12, btVector3(-40, 0, 0), 5, floor);
    for (int i = 0; i < mixed.contacts.size(); ++i)
        if (mixed.contact_island[size_t(i)] == 0)
            island_rows.push_back(i);
    RowBatches plan_mixed;
    ASSERT_TRUE(plan_mixed.plan(mixed.rows(), info));
    const auto batches_mixed = check_plan(mixed, plan_mixed);
    for (int p = 0; p < RowBatches::phase_limit; ++p) {
        SCOPED_TRACE(p);
        // The mixed plan's batches of island 0, its rows numbered as in the island alone.
        std::vector<std::vector<int>> of_island;
        for (const std::vector<int> &batch : batches_mixed[size_t(p)]) {
            std::vector<int> mine;
            for (int row : batch)
                if (mixed.contact_island[size_t(row)] == 0)
                    mine.push_back(int(std::find(island_rows.begin(), island_rows.end(), row) - island_rows.begin()));
            if (!mine.empty()) {
                EXPECT_EQ(mine.size(), batch.size()) << "a batch mixes islands";
                of_island.push_back(mine);
            }
        }
        EXPECT_EQ(of_island, batches_alone[size_t(p)]);
    }
}

TEST(RowBatches, SmallGroupsAreLeftToTheSolver)
{
    Group g;
    g.grid(6, btVector3(0, 0, 0), 0, g.add_fixed()); // 96 rows
    RowBatches plan;
    btContactSolverInfo info;
    EXPECT_FALSE(plan.plan(g.rows(), info));
    Group large;
    large.grid(12, btVector3(0, 0, 0), 0, large.add_fixed());
    info.m_solverMode |= SOLVER_RANDMIZE_ORDER; // an order the batches could not keep
    EXPECT_FALSE(plan.plan(large.rows(), info));
    info.m_solverMode &= ~SOLVER_RANDMIZE_ORDER;
    EXPECT_TRUE(plan.plan(large.rows(), info));
}

} // namespace
} // namespace tallow::px::bullet

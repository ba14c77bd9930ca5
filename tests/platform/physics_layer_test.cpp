// Our physics layer over Bullet: falling and resting, the 128-bit filter rule in simulation,
// kinematic targets and teleports, the reports a step gives (contact, trigger, wake, sleep),
// cooked meshes, and the same calls giving the same poses.
#include "foundation/memory/memory_globals.h"
#include "platform/physics/cooked_mesh.h"
#include "platform/physics/physics_layer.h"
#include "tests/support/writers/physics_properties_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tallow::px {
namespace {

// One recorded callback. The fields `a`, `b` and `bits` take whatever the callback passed;
// `normal_force` stays zero for every report except contacts, so a wake, sleep or trigger report
// always compares equal to a zero force.
struct Report {
    std::string what;
    Actor *a;
    Actor *b;
    u32 bits;
    Vector3 normal_force = {};
};

// Records every scene callback in order into one list. The tests read that list to check counts,
// which actors were named and in what order events arrived.
struct RecordingCallbacks final : ISceneCallbacks {
    std::vector<Report> reports;
    void on_wake(Actor *const *actors, u32 n) override
    {
        for (u32 i = 0; i < n; ++i)
            reports.push_back({"wake", actors[i], nullptr, 0});
    }
    void on_sleep(Actor *const *actors, u32 n) override
    {
        for (u32 i = 0; i < n; ++i)
            reports.push_back({"sleep", actors[i], nullptr, 0});
    }
    void on_contact(const ContactPair &p, u32 events) override
    {
        // Only contact reports carry a force, and they carry the pair in the order the scene gives
        // it; tests that care accept either order.
        reports.push_back({"contact", p.actors[0], p.actors[1], events, p.normal_force});
    }
    void on_trigger(Actor *t, Actor *o, u32 status) override { reports.push_back({"trigger", t, o, status}); }
    // Counts reports of one kind. With `bits` 0 every report of that kind counts; otherwise `bits`
    // must equal the report's bits exactly, so a report carrying start and end together would
    // match neither single flag.
    u32 count(const char *what, u32 bits = 0) const
    {
        u32 n = 0;
        for (const Report &r : reports)
            n += r.what == what && (bits == 0 || r.bits == bits) ? 1 : 0;
        return n;
    }
};

struct Errors final : IErrorSink {
    std::vector<std::string> messages;
    // Keeps only the message text, so tests can count how many errors were reported.
    void report_error(u32, const char *message, const char *, int) override { messages.push_back(message); }
};

// An identity pose moved to (x, y, z), with no rotation.
Matrix4x4 at(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = matrix4x4_identity;
    set_translation(m, {x, y, z});
    return m;
}

// Packs the 64-bit belongs mask into words 0 and 1 and the collides mask into words 2 and 3, low
// half first. For example mask(1ull << 40, 0) puts 1 << 8 in bits[1] and zeros elsewhere.
GroupsMask mask(u64 belongs, u64 collides)
{
    GroupsMask m;
    m.bits[0] = u32(belongs), m.bits[1] = u32(belongs >> 32), m.bits[2] = u32(collides), m.bits[3] = u32(collides >> 32);
    return m;
}

class PhysicsLayer : public ::testing::Test {
  protected:
    // Each test gets its own sdk and scene, whose callbacks feed `callbacks` and whose errors feed
    // `errors`. A fatal assert here ends SetUp, and gtest then skips the test body.
    void SetUp() override
    {
        sdk = create_bullet_sdk(default_allocator(), &errors);
        ASSERT_TRUE(sdk);
        SceneDesc d;
        d.callbacks = &callbacks;
        scene = sdk->create_scene(d);
        ASSERT_TRUE(scene);
    }
    void TearDown() override
    {
        sdk->release_scene(scene);
        release_sdk(sdk);
    }

    // Builds a one-box actor. A dynamic box gets mass 1 and a static one mass 0. `s` lives only
    // until this function returns, so `create_actor` has to take what it needs from the descriptor
    // during the call.
    Actor *box(Vector3 half, const Matrix4x4 &pose, bool dynamic, GroupsMask groups = mask(1, 1), u32 flags = 0,
               u32 trigger_status = 0)
    {
        ShapeDesc s;
        s.kind = ShapeKind::Box;
        s.size = half;
        s.groups = groups;
        s.flags = flags;
        s.trigger_status = trigger_status;
        ActorDesc a;
        a.shapes = &s;
        a.shape_count = 1;
        a.pose = pose;
        a.dynamic = dynamic;
        a.mass = dynamic ? 1.0f : 0.0f;
        return scene->create_actor(a);
    }
    // A static slab 100 × 100 × 1 centred at z = -0.5, so its top face is z = 0. A box with half
    // height 0.5 at rest on it has its centre at z = 0.5, which is the resting value the tests
    // expect.
    Actor *floor(GroupsMask groups = mask(1, 1)) { return box({50, 50, 0.5f}, at(0, 0, -0.5f), false, groups); }
    // Advances by whole 1/60 s frames, each a simulate followed by its fetch_results; 300 frames
    // are 5 s of simulated time.
    void step(u32 frames)
    {
        for (u32 i = 0; i < frames; ++i) {
            scene->simulate(1.0f / 60);
            scene->fetch_results();
        }
    }
    f32 z(const Actor *a) const { return translation(scene->global_pose(a)).z; }

    Errors errors;
    RecordingCallbacks callbacks;
    ISdk *sdk = nullptr;
    IScene *scene = nullptr;
};

TEST_F(PhysicsLayer, BoxFallsAlongMinusZAndRestsOnTheFloor)
{
    floor();
    // Starts with its centre 5 above the floor. Gravity acts only along z, so x and y must stay at
    // 1 and 2.
    Actor *b = box({0.5f, 0.5f, 0.5f}, at(1, 2, 5), true);
    step(10);
    Vector3 p = translation(scene->global_pose(b));
    EXPECT_LT(p.z, 5.0f);
    EXPECT_NEAR(p.x, 1.0f, 1e-4f);
    EXPECT_NEAR(p.y, 2.0f, 1e-4f);
    // 290 more frames make 300 in all, long enough to land, settle and fall asleep. The sleep must
    // be reported exactly once.
    step(290);
    EXPECT_NEAR(z(b), 0.5f, 0.05f);
    EXPECT_TRUE(scene->is_sleeping(b)); // at rest it goes to sleep, and says so
    EXPECT_EQ(callbacks.count("sleep"), 1u);
}

TEST_F(PhysicsLayer, FilterRuleHoldsInSimulation)
{
    struct Case {
        const char *name;
        GroupsMask box, floor;
        bool collide;
    };
    // The expectations fit a pair colliding when either side's belongs bits meet the other's
    // collides bits. In {1,2} on {2,1}, box belongs 1 meets floor collides 1. In {1,2} on {1,2}, 1
    // & 2 = 0 both ways. In high bits, only bit 40 meets, and that is enough.
    const Case cases[] = {
        {"{1,2} on {2,1}", mask(1, 2), mask(2, 1), true},
        {"{1,1} on {1,1}", mask(1, 1), mask(1, 1), true},
        {"{1,2} on {1,2}", mask(1, 2), mask(1, 2), false},
        {"zero filter", mask(0, 0), mask(~0ull, ~0ull), false},
        {"high bits count", mask(1ull << 40, 0), mask(0, 1ull << 40), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The pure rule is checked first, then the same masks are run through a simulated fall, so
        // the rule and the simulation must agree.
        EXPECT_EQ(groups_collide(c.box, c.floor), c.collide);
        Actor *f = floor(c.floor);
        Actor *b = box({0.5f, 0.5f, 0.5f}, at(0, 0, 2), true, c.box);
        // Two seconds of simulation. A refused box must have fallen through the floor to below z =
        // -1.
        step(120);
        if (c.collide)
            EXPECT_NEAR(z(b), 0.5f, 0.05f);
        else
            EXPECT_LT(z(b), -1.0f);
        // Both actors are released so the next case starts with an empty scene.
        scene->release_actor(b);
        scene->release_actor(f);
    }
}

TEST_F(PhysicsLayer, ChangingAFilterDropsPairsAtOnce)
{
    // A box asleep on the floor falls through once the floor's new filter refuses it or its
    // collision is switched off: what rested on it is woken.
    for (bool filter : {true, false}) {
        SCOPED_TRACE(filter ? "new filter" : "collision off");
        Actor *f = floor();
        // Created already resting at z = 0.5, so 60 frames are enough for it to fall asleep.
        Actor *b = box({0.5f, 0.5f, 0.5f}, at(0, 0, 0.5f), true);
        step(60);
        EXPECT_NEAR(z(b), 0.5f, 0.05f);
        EXPECT_TRUE(scene->is_sleeping(b));
        if (filter)
            scene->set_groups_mask(f, mask(2, 2));
        else
            scene->set_collision_disabled(f, true);
        step(60);
        EXPECT_LT(z(b), -1.0f);
        scene->release_actor(b);
        scene->release_actor(f);
    }
}

TEST_F(PhysicsLayer, KinematicActorMovesToTargetsAndTeleportsWithoutVelocity)
{
    Actor *k = box({0.5f, 0.5f, 0.5f}, at(0, 0, 5), true);
    // Kinematic from here on: gravity no longer moves it, only move_global_pose targets do.
    scene->raise_body_flag(k, body_kinematic);
    EXPECT_TRUE(scene->read_body_flag(k, body_kinematic));
    for (int i = 1; i <= 10; ++i) {
        // Each frame's target is 0.1 further along x. Reaching it within 1e-4 shows the body
        // arrives exactly on target within one step.
        scene->move_global_pose(k, at(0.1f * i, 0, 5));
        step(1);
        EXPECT_NEAR(translation(scene->global_pose(k)).x, 0.1f * i, 1e-4f); // no gravity, on target
    }
    scene->set_global_pose(k, at(20, 0, 5));
    // The target is set to the teleported pose, so the next step has the body stay where
    // set_global_pose put it.
    scene->move_global_pose(k, at(20, 0, 5));
    step(1);
    EXPECT_NEAR(translation(scene->global_pose(k)).x, 20.0f, 1e-4f);
    // Made dynamic again, it falls from where it is, with no velocity from the jump.
    scene->clear_body_flag(k, body_kinematic);
    step(1);
    EXPECT_NEAR(translation(scene->global_pose(k)).x, 20.0f, 1e-3f);
    EXPECT_LT(z(k), 5.0f);
}

TEST_F(PhysicsLayer, ContactStartsOnceAndEndsOnce)
{
    Actor *f = floor();
    Actor *b = box({0.5f, 0.5f, 0.5f}, at(0, 0, 1.5f), true);
    // Only bodies with report flags report contacts. notify_forces adds the normal force to each
    // contact report.
    scene->set_contact_report_flags(b, notify_on_start_touch | notify_on_end_touch | notify_forces);
    // The box starts with its bottom 1 above the floor and has landed within 60 frames; landing
    // must start the touch exactly once, with no end.
    step(60);
    ASSERT_EQ(callbacks.count("contact", notify_on_start_touch), 1u);
    for (const Report &r : callbacks.reports) {
        if (r.what == "contact") {
            EXPECT_TRUE((r.a == f && r.b == b) || (r.a == b && r.b == f));
        }
    }
    EXPECT_EQ(callbacks.count("contact", notify_on_end_touch), 0u);
    // A teleport far from the floor must end the touch within a single step and must not start
    // another.
    scene->set_global_pose(b, at(0, 0, 10));
    step(1);
    EXPECT_EQ(callbacks.count("contact", notify_on_end_touch), 1u);
    EXPECT_EQ(callbacks.count("contact", notify_on_start_touch), 1u);
}

// A body lifted clear of the floor by less than the touch reach, with no gravity to bring it
// back, is pushed by nothing: its contact ends though the floor's points stay within reach,
// and it ends with no force. The pushes of the step before count for neither.
TEST_F(PhysicsLayer, ABodyLiftedShortOfTheTouchReachThatNothingPushesStopsTouching)
{
    floor();
    Actor *b = box({0.5f, 0.5f, 0.5f}, at(0, 0, 0.5f), true);
    scene->set_contact_report_flags(b, notify_on_start_touch | notify_on_end_touch | notify_forces);
    step(10);
    ASSERT_EQ(callbacks.count("contact", notify_on_start_touch), 1u);
    ASSERT_EQ(callbacks.count("contact", notify_on_end_touch), 0u);
    scene->raise_body_flag(b, body_disable_gravity);
    // Lifts the box 5 mm with gravity off. Nothing then moves it, so z must stay at 0.505.
    scene->set_global_pose(b, at(0, 0, 0.505f));
    step(1);
    ASSERT_EQ(callbacks.count("contact", notify_on_end_touch), 1u);
    // The end-touch report is the last one, carrying only the end flag and a zero force.
    const Report &end = callbacks.reports.back();
    EXPECT_EQ(end.bits, u32(notify_on_end_touch));
    EXPECT_EQ(end.normal_force.x, 0.0f);
    EXPECT_EQ(end.normal_force.y, 0.0f);
    EXPECT_EQ(end.normal_force.z, 0.0f);
    step(5);
    EXPECT_EQ(callbacks.count("contact", notify_on_start_touch), 1u) << "nothing pushes it back";
    EXPECT_NEAR(z(b), 0.505f, 1e-4f);
}

TEST_F(PhysicsLayer, PairsWithoutReportFlagsReportNothing)
{
    floor();
    // No contact report flags are set on either actor, so 60 frames of landing must produce no
    // contact reports at all.
    box({0.5f, 0.5f, 0.5f}, at(0, 0, 1.5f), true);
    step(60);
    EXPECT_EQ(callbacks.count("contact"), 0u);
}

TEST_F(PhysicsLayer, TriggerReportsEnterStayAndLeave)
{
    // A static trigger box spanning z from -1 to 1 that asks for enter, stay and leave reports.
    // There is no floor in this test.
    Actor *t = box({1, 1, 1}, at(0, 0, 0), false, mask(1, 1), shape_trigger,
                   trigger_on_enter | trigger_on_leave | trigger_on_stay);
    Actor *ball = box({0.25f, 0.25f, 0.25f}, at(0, 0, 3), true);
    step(120); // falls through the trigger volume: it gives no response
    // Below z = -2 the quarter-size ball has fully passed out of the trigger volume, so both the
    // enter and the leave must have been reported.
    EXPECT_LT(z(ball), -2.0f);
    ASSERT_EQ(callbacks.count("trigger", trigger_on_enter), 1u);
    EXPECT_EQ(callbacks.count("trigger", trigger_on_leave), 1u);
    EXPECT_GE(callbacks.count("trigger", trigger_on_stay), 1u);
    std::vector<u32> order;
    for (const Report &r : callbacks.reports)
        if (r.what == "trigger") {
            EXPECT_EQ(r.a, t);
            EXPECT_EQ(r.b, ball);
            order.push_back(r.bits);
        }
    // The trigger reports come in order: enter first, leave last, with stay reports between.
    EXPECT_EQ(order.front(), u32(trigger_on_enter));
    EXPECT_EQ(order.back(), u32(trigger_on_leave));
}

TEST_F(PhysicsLayer, WakeIsReportedWhenASleepingBodyIsDisturbed)
{
    floor();
    Actor *b = box({0.5f, 0.5f, 0.5f}, at(0, 0, 0.5f), true);
    step(1);
    EXPECT_EQ(callbacks.count("wake"), 1u) << "a body made awake reports its wake in its first step";
    // 240 frames in all, the same span after which the first test's box was asleep.
    step(239);
    ASSERT_TRUE(scene->is_sleeping(b));
    // An upward velocity disturbs the sleeping body. Its wake must be the latest report.
    scene->set_linear_velocity(b, {0, 0, 3});
    step(1);
    EXPECT_EQ(callbacks.count("wake"), 2u);
    EXPECT_EQ(callbacks.reports.back().a, b);
}

TEST_F(PhysicsLayer, ReleasedActorEndsItsPairsWithoutReports)
{
    floor();
    Actor *b = box({0.5f, 0.5f, 0.5f}, at(0, 0, 0.5f), true);
    scene->set_contact_report_flags(b, notify_on_start_touch | notify_on_end_touch);
    step(10);
    ASSERT_EQ(callbacks.count("contact", notify_on_start_touch), 1u);
    scene->release_actor(b);
    step(10);
    // Releasing a touching body ends its pair silently. The one actor left is the floor.
    EXPECT_EQ(callbacks.count("contact", notify_on_end_touch), 0u);
    EXPECT_EQ(scene->actor_count(), 1u);
}

// Released actors leave the scene's list at once for every count, and its reports keep
// creation order, whether the releases come between steps or many before a create.
TEST_F(PhysicsLayer, ReleasesBetweenStepsKeepCountsAndReportOrder)
{
    floor();
    std::vector<Actor *> boxes;
    for (u32 i = 0; i < 8; ++i)
        boxes.push_back(box({0.25f, 0.25f, 0.25f}, at(f32(i) * 2, 0, 3), true));
    scene->release_actor(boxes[2]);
    scene->release_actor(boxes[5]);
    // The floor plus eight boxes, less the two released, gives 7; `late` brings it to 8.
    EXPECT_EQ(scene->actor_count(), 7u);
    Actor *late = box({0.25f, 0.25f, 0.25f}, at(-4, 0, 3), true);
    EXPECT_EQ(scene->actor_count(), 8u);
    step(1);
    // Wake reports follow creation order with the released boxes left out, and `late` comes last.
    std::vector<Actor *> expected = {boxes[0], boxes[1], boxes[3], boxes[4], boxes[6], boxes[7], late};
    std::vector<Actor *> woke;
    for (const Report &r : callbacks.reports)
        if (r.what == "wake")
            woke.push_back(r.a);
    EXPECT_EQ(woke, expected);
    // Most of the list released without a step, then a create: the count holds throughout.
    for (Actor *a : {boxes[0], boxes[1], boxes[3], boxes[4], boxes[6]})
        scene->release_actor(a);
    // Floor, boxes[7] and late remain: 8 - 5 = 3; `last` then brings the count to 4.
    EXPECT_EQ(scene->actor_count(), 3u);
    Actor *last = box({0.25f, 0.25f, 0.25f}, at(4, 4, 3), true);
    EXPECT_EQ(scene->actor_count(), 4u);
    callbacks.reports.clear();
    // boxes[7] is still awake after a single step, so setting its velocity wakes nothing. Only
    // `last`, in its first step, reports a wake.
    scene->set_linear_velocity(boxes[7], {0, 0, 1});
    step(1);
    woke.clear();
    for (const Report &r : callbacks.reports)
        if (r.what == "wake")
            woke.push_back(r.a);
    EXPECT_EQ(woke, std::vector<Actor *>({last}));
    scene->release_actor(late);
    scene->release_actor(boxes[7]);
    // The floor and `last` remain.
    EXPECT_EQ(scene->actor_count(), 2u);
}

TEST_F(PhysicsLayer, UnsoundDescriptionsAreRefusedAndReported)
{
    // Four unsound descriptions: a box left at its default size, a convex-mesh shape with no mesh,
    // a shape whose size starts with NaN, and an actor with no shapes. Each must return null and
    // report exactly one error.
    ShapeDesc zero;
    zero.kind = ShapeKind::Box;
    ShapeDesc mesh_without_mesh;
    mesh_without_mesh.kind = ShapeKind::ConvexMesh;
    ShapeDesc nan_sphere;
    nan_sphere.size = {std::nanf(""), 0, 0};
    for (const ShapeDesc *s : {&zero, &mesh_without_mesh, &nan_sphere}) {
        ActorDesc a;
        a.shapes = s;
        a.shape_count = 1;
        a.dynamic = true;
        EXPECT_EQ(scene->create_actor(a), nullptr);
    }
    ActorDesc none;
    EXPECT_EQ(scene->create_actor(none), nullptr);
    EXPECT_EQ(errors.messages.size(), 4u);
    EXPECT_EQ(scene->actor_count(), 0u);
}

TEST_F(PhysicsLayer, ConvexAndTriangleMeshesFromCookedBytes)
{
    // A 20 × 20 square at z = 0 made of two triangles, and the eight corners of a unit cube.
    std::vector<u8> ground = test::write_triangle_mesh({{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}}, {0, 1, 2, 0, 2, 3});
    std::vector<u8> hull = test::write_convex_mesh(
        {{-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f},
         {-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}});
    Mesh *tri = sdk->create_triangle_mesh(ground.data(), ground.size());
    Mesh *convex = sdk->create_convex_mesh(hull.data(), hull.size());
    ASSERT_TRUE(tri && convex);
    EXPECT_EQ(sdk->create_convex_mesh(ground.data(), ground.size()), nullptr); // the other kind
    ShapeDesc g;
    g.kind = ShapeKind::TriangleMesh;
    g.mesh = tri;
    g.groups = mask(1, 1);
    ActorDesc ga;
    ga.shapes = &g;
    ga.shape_count = 1;
    // A static triangle mesh is accepted; the same description marked dynamic is refused.
    ASSERT_TRUE(scene->create_actor(ga));
    ga.dynamic = true; // a dynamic triangle mesh is refused
    EXPECT_EQ(scene->create_actor(ga), nullptr);
    // Copies the triangle shape so the groups carry over, then swaps in the convex cube.
    ShapeDesc c = g;
    c.kind = ShapeKind::ConvexMesh;
    c.mesh = convex;
    ActorDesc ca;
    ca.shapes = &c;
    ca.shape_count = 1;
    ca.dynamic = true;
    ca.pose = at(0, 0, 3);
    Actor *b = scene->create_actor(ca);
    ASSERT_TRUE(b);
    step(180);
    // The cube's half height is 0.5, so it rests on the z = 0 plane with its centre near 0.5.
    EXPECT_NEAR(z(b), 0.5f, 0.08f);
    sdk->release_scene(scene);
    // The scene is released before the meshes. A fresh scene is made so that TearDown still has
    // one to release.
    scene = sdk->create_scene(SceneDesc{});
    sdk->release_mesh(tri);
    sdk->release_mesh(convex);
    EXPECT_EQ(sdk->mesh_count(), 0u);
}

TEST(CookedMesh, BrokenBytesAreRefusedWithAReason)
{
    std::vector<u8> good = test::write_triangle_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
    CookedMesh m;
    ASSERT_TRUE(read_cooked_mesh(good.data(), good.size(), m));
    EXPECT_EQ(m.triangle_count, 1u);
    // A copy of the valid bytes with 4 bytes overwritten at `offset`.
    auto patched = [&](u32 offset, u32 value) {
        std::vector<u8> b = good;
        memcpy(b.data() + offset, &value, 4);
        return b;
    };
    f32 inf = INFINITY;
    u32 inf_bits;
    memcpy(&inf_bits, &inf, 4);
    struct Case {
        const char *name;
        std::vector<u8> bytes;
    };
    // The offsets in the case names follow the layout: five 4-byte header words, then 3 vertices
    // of 12 bytes from offset 20. So 20 + 36 + 8 is the third index, and 3 points past the last
    // vertex, index 2.
    const Case cases[] = {
        {"empty", {}},
        {"truncated", std::vector<u8>(good.begin(), good.end() - 1)},
        {"trailing byte", [&] { auto b = good; b.push_back(0); return b; }()},
        {"magic", patched(0, 0)},
        {"version", patched(4, 2)},
        {"kind", patched(8, 7)},
        {"huge vertex count", patched(12, 0xFFFFFFFFu)},
        {"huge triangle count", patched(16, 0x40000000u)},
        {"index past vertices", patched(20 + 36 + 8, 3)},
        {"infinite vertex", patched(20, inf_bits)},
        {"hull with triangles", test::write_convex_mesh({{0, 0, 0}}).size() ? [&] {
             // A one-vertex hull with the word at offset 16, the triangle count, set to 1.
             auto b = test::write_convex_mesh({{0, 0, 0}});
             u32 one = 1;
             memcpy(b.data() + 16, &one, 4);
             return b;
         }() : std::vector<u8>{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *reason = nullptr;
        // Every broken case must fail and must also set a reason.
        EXPECT_FALSE(read_cooked_mesh(c.bytes.data(), c.bytes.size(), m, &reason));
        EXPECT_TRUE(reason != nullptr);
    }
}

TEST(PhysicsLayerDeterminism, SameCallsGiveTheSamePoses)
{
    // Builds the same scene each time: a floor and 27 boxes in a 3 × 3 footprint stacked at z = 1
    // through 27. It runs 200 frames with steps of 1/45 s when frame % 3 == 0 and 1/60 s
    // otherwise, then appends each box's 16 pose floats.
    auto run = [](std::vector<f32> &out) {
        ISdk *sdk = create_bullet_sdk(default_allocator(), nullptr);
        IScene *scene = sdk->create_scene(SceneDesc{});
        ShapeDesc f;
        f.kind = ShapeKind::Box;
        f.size = {20, 20, 0.5f};
        f.groups = mask(1, 1);
        ActorDesc fd;
        fd.shapes = &f;
        fd.shape_count = 1;
        fd.pose = at(0, 0, -0.5f);
        scene->create_actor(fd);
        std::vector<Actor *> boxes;
        for (int i = 0; i < 27; ++i) {
            ShapeDesc s = f;
            s.size = {0.4f, 0.4f, 0.4f};
            ActorDesc d;
            d.shapes = &s;
            d.shape_count = 1;
            d.dynamic = true;
            d.mass = 1;
            d.pose = at(0.3f * (i % 3), 0.2f * (i / 3 % 3), 1 + i);
            boxes.push_back(scene->create_actor(d));
        }
        for (int frame = 0; frame < 200; ++frame) {
            scene->simulate(frame % 3 ? 1.0f / 60 : 1.0f / 45);
            scene->fetch_results();
        }
        for (Actor *b : boxes) {
            Matrix4x4 m = scene->global_pose(b);
            out.insert(out.end(), &m.m[0][0], &m.m[0][0] + 16);
        }
        sdk->release_scene(scene);
        release_sdk(sdk);
    };
    std::vector<f32> first, second;
    run(first);
    run(second);
    ASSERT_EQ(first.size(), second.size());
    // The poses are compared byte for byte, not within a tolerance, so both runs must give
    // identical floats.
    EXPECT_EQ(memcmp(first.data(), second.data(), first.size() * sizeof(f32)), 0);
}

} // namespace
} // namespace tallow::px

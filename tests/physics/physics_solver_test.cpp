// What the solver does with bodies that bounce, are damped, fall asleep, land on a slope,
// load a joint or hang in a chain, against answers worked out by hand or the rules of the
// SDK our layer stands in for: restitution is the average of the two materials' and needs an
// impact faster than 2 m/s; damping d is dv/dt = -d v; a body sleeps after 0.4 s slower than
// 0.15 m/s and 0.14 rad/s (or, with the energy test, below 0.005 J/kg); static friction holds
// a body that lands on a slope it can hold; a joint breaks when the force or the torque about
// its anchor passes its limit. Each row says its closed form and its tolerance.
#include "physics_fixture.h"

#include "foundation/strings/murmur_hash.h"

#include <cfloat>
#include <cmath>

namespace tallow::test {
namespace {

constexpr f32 g = 9.82f;
constexpr f32 pi = 3.14159265f;

enum Material : u32 { plain = 1, bouncy, half_bouncy, elastic, slope_box, slope };
enum Template : u32 {
    dynamic_body = 100,
    static_body,
    weightless_body,
    damped_body,         // linear and angular damping 0.5, no gravity
    heavily_damped_body, // linear damping 20
    energy_tested_body,  // the energy sleep test, no gravity
    filtered_body,       // filtered sleep velocities, no gravity
    solid = 200,
};

class PhysicsSolver : public PhysicsWorldFixture {
  protected:
    void SetUp() override
    {
        make(true);
        PhysicsPropertiesWriter w;
        // Materials: {?, static friction, restitution, dynamic friction (and density), ?, ?}.
        w.material(plain, {0, 0.5f, 0, 0.5f, 0, 0});
        w.material(bouncy, {0, 0.5f, 0.9f, 0.5f, 0, 0});
        w.material(half_bouncy, {0, 0.5f, 0.5f, 0.5f, 0, 0});
        w.material(elastic, {0, 0.5f, 1.0f, 0.5f, 0, 0});
        w.material(slope_box, {0, 0.5f, 0, 0.3f, 0, 0});
        w.material(slope, {0, 0.5f, 0, 0.3f, 0, 0});
        ActorTemplate dynamic = actor_template(actor_dynamic, 1.0f);
        dynamic.angular_damping = 0;
        w.actor_template(dynamic_body, dynamic);
        w.actor_template(static_body, ActorTemplate{});
        ActorTemplate weightless = dynamic;
        weightless.flags |= actor_disable_gravity;
        w.actor_template(weightless_body, weightless);
        ActorTemplate damped = weightless;
        damped.linear_damping = 0.5f;
        damped.angular_damping = 0.5f;
        w.actor_template(damped_body, damped);
        ActorTemplate heavily_damped = dynamic;
        heavily_damped.linear_damping = 20;
        w.actor_template(heavily_damped_body, heavily_damped);
        ActorTemplate energy = weightless;
        energy.flags |= actor_energy_sleep_test;
        w.actor_template(energy_tested_body, energy);
        ActorTemplate filtered = weightless;
        filtered.flags |= actor_filter_sleep_velocity;
        w.actor_template(filtered_body, filtered);
        w.shape_template(solid, 0, {1, 1});
        properties = read_properties(w.write());
        ASSERT_TRUE(properties);
        set_current_physics_properties(properties.get());
    }
    void TearDown() override
    {
        set_current_physics_properties(nullptr);
        PhysicsWorldFixture::TearDown();
    }

    /// A new world for each row: nothing one row leaves behind touches the next.
    void fresh_world()
    {
        sdk->destroy_world(world);
        world = sdk->create_world(nullptr);
        ASSERT_TRUE(world);
    }

    /// A spawned shape, made as the engine makes every shape: grown by the skin it may sink
    /// into what it touches.
    PhysicsActor *spawn(px::ShapeKind kind, Vector3 size, const Matrix4x4 &pose, u32 actor = dynamic_body,
                        u32 material = plain)
    {
        px::ShapeDesc s;
        s.kind = kind;
        s.size = size;
        PhysicsActor *a = world->spawn_actor(s, pose, actor, solid, material);
        EXPECT_NE(a, nullptr);
        return a;
    }
    PhysicsActor *ball(f32 radius, const Matrix4x4 &pose, u32 actor = dynamic_body, u32 material = plain)
    {
        return spawn(px::ShapeKind::Sphere, {radius, 0, 0}, pose, actor, material);
    }
    /// Ground whose top face is z = 0.
    PhysicsActor *ground(u32 material = plain)
    {
        return spawn(px::ShapeKind::Box, {100, 100, 0.5f}, at(0, 0, -0.5f), static_body, material);
    }
    px::IScene &scene() { return *world->scene(); }
    Vector3 position(const PhysicsActor *a) { return translation(scene().global_pose(a->actor)); }
    Vector3 velocity(const PhysicsActor *a) { return scene().linear_velocity(a->actor); }

    /// The highest the ball's centre climbs after its first landing, over `frames` frames.
    f32 rebound_peak(PhysicsActor *b, u32 frames)
    {
        bool landed = false;
        f32 peak = -FLT_MAX;
        for (u32 i = 0; i < frames; ++i) {
            step(1);
            const f32 vz = velocity(b).z;
            landed = landed || vz > 0.05f;
            if (landed)
                peak = std::fmax(peak, position(b).z);
        }
        return landed ? peak : position(b).z;
    }

    std::unique_ptr<PhysicsProperties> properties;
};

/// A rotation by `angle` about y (x tips up towards z), at `p`.
Matrix4x4 tilted(f32 angle, Vector3 p)
{
    Matrix4x4 m = matrix4x4_identity;
    const f32 c = std::cos(angle), s = std::sin(angle);
    m.m[0][0] = c, m.m[0][2] = s;
    m.m[2][0] = -s, m.m[2][2] = c;
    set_translation(m, p);
    return m;
}

// Bounces ---------------------------------------------------------------------------------

TEST_F(PhysicsSolver, BouncesFollowTheAverageRestitution)
{
    // Two materials bounce with the average e of their restitutions: an impact at v leaves at
    // e v, so a drop of h rebounds e^2 h. Impacts slower than 2 m/s do not bounce. The impact
    // is solved in the sub-step it happens in, as though at its start: the rebound may start
    // up to one sub-step's fall (v / 240 s) high. Within that and 3%.
    struct Case {
        const char *name;
        u32 ball_material, floor_material;
        f32 e;    // the average restitution
        f32 drop; // m, from the ball's bottom to the floor
    };
    const Case cases[] = {
        {"0.9 on 0.5 from 2 m rebounds 0.7^2 x 2 m", bouncy, half_bouncy, 0.7f, 2},
        {"1.0 on 1.0 from 1 m rebounds 1 m", elastic, elastic, 1, 1},
        {"0 on 0.5 from 2 m rebounds 0.25^2 x 2 m", plain, half_bouncy, 0.25f, 2},
        {"0.9 on 0.9 from 0.15 m (1.7 m/s) does not bounce", bouncy, bouncy, 0.9f, 0.15f},
        {"0 on 0 from 2 m does not bounce", plain, plain, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_world();
        ground(c.floor_material);
        PhysicsActor *b = ball(0.5f, at(0, 0, 0.5f + c.drop), dynamic_body, c.ball_material);
        const f32 v = std::sqrt(2 * g * c.drop);
        const f32 rebound = v > 2 ? c.e * c.e * c.drop : 0.0f;
        const f32 peak = rebound_peak(b, 150) - 0.5f;
        EXPECT_GE(peak, rebound * 0.97f - 0.001f);
        EXPECT_LE(peak, rebound * 1.03f + (rebound > 0 ? v / 240 : 0.001f));
    }

    // Two free balls of 0.9 meeting at +-3 m/s part at -+2.7 m/s, within 3%.
    fresh_world();
    PhysicsActor *left = ball(0.5f, at(-2, 0, 5), weightless_body, bouncy);
    PhysicsActor *right = ball(0.5f, at(2, 0, 5), weightless_body, bouncy);
    scene().set_linear_velocity(left->actor, {3, 0, 0});
    scene().set_linear_velocity(right->actor, {-3, 0, 0});
    step(60);
    EXPECT_NEAR(velocity(left).x, -2.7f, 0.03f * 2.7f);
    EXPECT_NEAR(velocity(right).x, 2.7f, 0.03f * 2.7f);
}

// Damping ---------------------------------------------------------------------------------

TEST_F(PhysicsSolver, DampingIsACoefficientOfTheVelocity)
{
    // dv/dt = -d v: v(t) = v0 e^(-d t). Falling with d, the speed tends to g / d. Within 1%.
    fresh_world();
    PhysicsActor *damped = ball(0.5f, at(0, 0, 50), damped_body);
    scene().set_linear_velocity(damped->actor, {10, 0, 0});
    scene().set_angular_velocity(damped->actor, {0, 0, 10});
    EXPECT_FLOAT_EQ(scene().linear_damping(damped->actor), 0.5f);
    EXPECT_FLOAT_EQ(scene().angular_damping(damped->actor), 0.5f);
    step(60);
    EXPECT_NEAR(velocity(damped).x, 10 * std::exp(-0.5f), 0.01f * 6.07f);
    EXPECT_NEAR(scene().angular_velocity(damped->actor).z, 10 * std::exp(-0.5f), 0.01f * 6.07f);

    struct Case {
        const char *name;
        u32 actor;
        f32 set;    // set as scripts do (below 0: the template's)
        f32 d;      // what it reads back
        u32 frames; // enough for ten time constants
    };
    const Case cases[] = {
        {"set to 2: falls at g / 2", dynamic_body, 2, 2, 300},
        {"set to 0.5 (angular kept): falls at g / 0.5", dynamic_body, 0.5f, 0.5f, 1200},
        {"template 20: falls at g / 20", heavily_damped_body, -1, 20, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_world();
        PhysicsActor *b = ball(0.5f, at(0, 0, 1000), c.actor);
        if (c.set >= 0)
            scene().set_damping(b->actor, c.set, scene().angular_damping(b->actor));
        EXPECT_FLOAT_EQ(scene().linear_damping(b->actor), c.d);
        step(c.frames);
        EXPECT_NEAR(velocity(b).z, -g / c.d, 0.01f * g / c.d);
    }
}

// Sleeping --------------------------------------------------------------------------------

TEST_F(PhysicsSolver, BodiesSleepByTheSleepVelocitiesAndTheWakeCounter)
{
    // A body sleeps once it has been slower than 0.15 m/s and 0.14 rad/s for 0.4 s; with the
    // energy test, once its kinetic energy per kilogram has been below 0.005 for 0.4 s. With
    // filtered sleep velocities, what is tested is the velocity smoothed over 0.1 s
    // (v0 e^(-t / 0.1) after it stops dead from v0). Checked a frame either side.
    struct Case {
        const char *name;
        u32 actor;
        Vector3 v, w;    // set at the start (no gravity)
        f32 stop_from;   // when > 0: moving at this speed for 0.5 s, then stopped dead
        f32 sleeps_at;   // s after the start (or the stop); 0: never within 4 s
    };
    const f32 filtered = 0.1f * std::log(5.0f / 0.15f); // when the smoothed speed passes 0.15
    const Case cases[] = {
        {"still: sleeps after 0.4 s", weightless_body, {}, {}, 0, 0.4f},
        {"0.1 m/s: sleeps after 0.4 s", weightless_body, {0.1f, 0, 0}, {}, 0, 0.4f},
        {"0.2 m/s: keeps moving", weightless_body, {0.2f, 0, 0}, {}, 0, 0},
        {"0.1 rad/s: sleeps after 0.4 s", weightless_body, {}, {0, 0, 0.1f}, 0, 0.4f},
        {"0.2 rad/s: keeps turning", weightless_body, {}, {0, 0, 0.2f}, 0, 0},
        {"energy test, 0.12 m/s (0.0072 J/kg): keeps moving", energy_tested_body, {0.12f, 0, 0}, {}, 0, 0},
        {"energy test, 0.08 m/s (0.0032 J/kg): sleeps after 0.4 s", energy_tested_body, {0.08f, 0, 0}, {}, 0, 0.4f},
        {"stopped from 5 m/s: sleeps 0.4 s later", weightless_body, {}, {}, 5, 0.4f},
        {"filtered, stopped from 5 m/s: sleeps once the smoothed speed is slow", filtered_body, {}, {}, 5,
         filtered + 0.4f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_world();
        PhysicsActor *b = ball(0.5f, at(0, 0, 5), c.actor);
        if (c.stop_from > 0) {
            scene().set_linear_velocity(b->actor, {c.stop_from, 0, 0});
            step(30);
            scene().set_linear_velocity(b->actor, {});
        } else {
            scene().set_linear_velocity(b->actor, c.v);
            scene().set_angular_velocity(b->actor, c.w);
        }
        const u32 limit = c.sleeps_at > 0 ? u32(std::lround(c.sleeps_at * 60)) : 240;
        u32 frames = 0;
        while (frames < limit + 2 && !scene().is_sleeping(b->actor)) {
            step(1);
            ++frames;
        }
        if (c.sleeps_at > 0) {
            EXPECT_TRUE(scene().is_sleeping(b->actor));
            EXPECT_NEAR(f32(frames), c.sleeps_at * 60, 1.5f);
        } else {
            EXPECT_FALSE(scene().is_sleeping(b->actor));
        }
    }
}

TEST_F(PhysicsSolver, SlowMotionIsNotFrozen)
{
    // A pendulum (a 0.1 m ball 2 m below a spherical joint) let go 5 degrees out passes the
    // bottom at sqrt(2 g L (1 - cos 5)) = 0.39 m/s, slower than 0.15 m/s for 0.36 s around
    // each turn: it keeps swinging 5 degrees either way (within half a degree) after 10 s. A
    // ball rolling at 0.3 m/s on a floor keeps rolling: 1.2 m in 4 s, within 2%.
    const f32 L = 2, start = 5 * pi / 180;
    PhysicsActor *bob = ball(0.1f, at(L * std::sin(start), 0, 10 - L * std::cos(start)));
    JointTemplate t = default_joint_template(JointKind::Spherical);
    t.set_vector(19, {0, 0, 10});
    t.set_vector(22, Vector3{-std::sin(start), 0, std::cos(start)} * L);
    ASSERT_NE(world->create_joint_from(t, nullptr, bob), nullptr);
    ground();
    PhysicsActor *rolling = ball(0.5f, at(0, 20, 0.5f));
    scene().set_linear_velocity(rolling->actor, {0.3f, 0, 0});
    scene().set_angular_velocity(rolling->actor, {0, 0.3f / 0.5f, 0});
    step(240);
    EXPECT_NEAR(position(rolling).x, 1.2f, 0.02f * 1.2f);
    EXPECT_FALSE(scene().is_sleeping(rolling->actor));
    step(360);
    f32 widest = 0;
    for (u32 i = 0; i < 180; ++i) { // more than a period, 2.84 s
        step(1);
        widest = std::fmax(widest, std::fabs(std::atan2(position(bob).x, 10 - position(bob).z)));
    }
    EXPECT_NEAR(widest, start, 0.5f * pi / 180);
    EXPECT_FALSE(scene().is_sleeping(bob->actor));
}

// Friction after landing --------------------------------------------------------------------

TEST_F(PhysicsSolver, StaticFrictionHoldsABodyThatLandsOnASlope)
{
    // A 1 m box, static friction 0.5 and dynamic 0.3 on a slope of the same, at 20 degrees:
    // tan 20 = 0.36 is within the static friction but not the dynamic. Placed on the slope
    // at rest it stays; let go 1 cm above it, it lands (at 0.44 m/s, 0.15 m/s of it along the
    // slope, which static friction stops: 0.15 < 0.5 x 0.42) and stays; from 5 cm it lands at
    // 0.99 m/s and stays. Within 1 cm of its resting place after 0.5 s and after 3.5 s.
    struct Case {
        const char *name;
        f32 above; // m, above its resting place
    };
    const Case cases[] = {{"placed at rest", 0}, {"let go 1 cm above", 0.01f}, {"let go 5 cm above", 0.05f}};
    const f32 angle = 20 * pi / 180;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_world();
        // The slope's top face passes through the origin.
        Matrix4x4 slab = tilted(angle, {});
        set_translation(slab, -axis(slab, 2) * 0.5f);
        spawn(px::ShapeKind::Box, {20, 3, 0.5f}, slab, static_body, slope);
        Matrix4x4 start = tilted(angle, {});
        set_translation(start, axis(start, 2) * 0.5f + Vector3{0, 0, c.above});
        PhysicsActor *b = spawn(px::ShapeKind::Box, {0.5f, 0.5f, 0.5f}, start, dynamic_body, slope_box);
        // Let go straight above its resting place, it lands on it.
        const Vector3 rest = translation(start) - Vector3{0, 0, c.above};
        step(30);
        EXPECT_NEAR(length(position(b) - rest), 0, 0.01f) << "landed where it fell";
        step(180);
        EXPECT_NEAR(length(position(b) - rest), 0, 0.01f) << "stays";
    }
}

// Joints breaking ---------------------------------------------------------------------------

TEST_F(PhysicsSolver, JointsBreakWhenTheirForceOrTorqueAboutTheAnchorPassesTheLimit)
{
    // A bar held level at an anchor L from its centre, of mass m: the joint carries the force
    // m g and, where it locks turning, the torque m g L about its anchor. A joint that only
    // holds a point (spherical, distance, point-in-plane, point-on-line) hangs the bar L
    // below its anchor instead: the force m g and no torque. The anchor is at the end of a
    // 2 m bar (L = 1) or 1.5 m beyond the end of a 1 m bar (L = 2). With limits of 500 (N or
    // N m), a steady 380 and 400 hold wherever the anchor is, and 600 breaks the joint.
    struct Case {
        const char *name;
        JointKind kind;
        bool torque;  // the limit is on the torque (else on the force)
        Vector3 axis; // the joint's axis in the world
    };
    const Case kinds[] = {
        {"fixed, torque", JointKind::Fixed, true, {1, 0, 0}},
        {"fixed, force", JointKind::Fixed, false, {1, 0, 0}},
        {"revolute about z, torque", JointKind::Revolute, true, {0, 0, 1}},
        {"prismatic along x, torque", JointKind::Prismatic, true, {1, 0, 0}},
        {"cylindrical along x, torque", JointKind::Cylindrical, true, {1, 0, 0}},
        {"spherical, force", JointKind::Spherical, false, {0, 0, 1}},
        {"distance, force", JointKind::Distance, false, {0, 0, 1}},
        {"point in plane (normal z), force", JointKind::PointInPlane, false, {0, 0, 1}},
        {"point on line (along x), force", JointKind::PointOnLine, false, {1, 0, 0}},
    };
    struct Anchor {
        f32 half; // the bar's half length
        f32 L;    // from the bar's centre to the anchor
    };
    const Anchor anchors[] = {{1, 1}, {0.5f, 2}};
    const Vector3 places[] = {{0, 0, 0}, {0, 0, 5}, {0, 0, 50}, {100, -100, 20}};
    const f32 loads[] = {380, 400, 600};
    for (const Case &c : kinds)
        for (const Anchor &anchor : anchors)
            for (const Vector3 &place : places)
                for (f32 load : loads) {
                    SCOPED_TRACE(testing::Message() << c.name << ", L " << anchor.L << ", at (" << place.x << ", "
                                                    << place.y << ", " << place.z << "), load " << load);
                    fresh_world();
                    const bool hangs = c.kind == JointKind::Spherical || c.kind == JointKind::Distance ||
                                       c.kind == JointKind::PointInPlane || c.kind == JointKind::PointOnLine;
                    // The load is m g (N), or m g L (N m).
                    ActorTemplate bar_template = actor_template(actor_dynamic, load / g / (c.torque ? anchor.L : 1));
                    bar_template.angular_damping = 0;
                    px::ShapeDesc s = box_shape({anchor.half, 0.1f, 0.1f});
                    // Level along x, or hanging with its x up.
                    Matrix4x4 pose = hangs ? tilted(pi / 2, place - Vector3{0, 0, anchor.L})
                                           : at(place.x + anchor.L, place.y, place.z);
                    PhysicsActor *bar = world->create_actor_from(bar_template, &s, 1, pose, nullptr);
                    ASSERT_NE(bar, nullptr);
                    JointTemplate t = default_joint_template(c.kind);
                    // The world side's anchor in the world, the bar's in the bar.
                    t.set_vector(19, place);
                    t.set_vector(22, {hangs ? anchor.L : -anchor.L, 0, 0});
                    t.set_vector(16, c.axis);
                    t.words[30] = joint_flag_global_axis;
                    t.set_number(c.torque ? 29 : 28, 500);
                    if (c.kind == JointKind::Distance) { // a rope 1 m long
                        t.set_vector(19, place + Vector3{0, 0, 1});
                        t.set_number(33, 1);
                    }
                    PhysicsJoint *j = world->create_joint_from(t, nullptr, bar);
                    ASSERT_NE(j, nullptr);
                    step(60);
                    EXPECT_EQ(j->broken, load > 500);
                }
}

// A long chain ------------------------------------------------------------------------------

TEST_F(PhysicsSolver, ALongChainStretchesLessThanOnePercent)
{
    // Ten links of 1 kg and 0.5 m on spherical joints, the first hung from the world, let go
    // level: through 10 s of swinging the joints' gaps add up to less than 1% of its 5 m.
    const u32 links = 10;
    const f32 half = 0.25f;
    ActorTemplate link_template = actor_template(actor_dynamic, 1.0f);
    px::ShapeDesc s = box_shape({half, 0.05f, 0.05f});
    std::vector<PhysicsActor *> chain;
    for (u32 i = 0; i < links; ++i) {
        chain.push_back(world->create_actor_from(link_template, &s, 1, at(half * f32(2 * i + 1), 0, 10), nullptr));
        ASSERT_NE(chain.back(), nullptr);
        JointTemplate t = default_joint_template(JointKind::Spherical);
        t.set_vector(19, i == 0 ? Vector3{0, 0, 10} : Vector3{half, 0, 0});
        t.set_vector(22, {-half, 0, 0});
        ASSERT_NE(world->create_joint_from(t, i == 0 ? nullptr : chain[i - 1], chain[i]), nullptr);
    }
    auto gaps = [&] {
        f32 sum = length(transform_point(scene().global_pose(chain[0]->actor), {-half, 0, 0}) - Vector3{0, 0, 10});
        for (u32 i = 1; i < links; ++i)
            sum += length(transform_point(scene().global_pose(chain[i]->actor), {-half, 0, 0}) -
                          transform_point(scene().global_pose(chain[i - 1]->actor), {half, 0, 0}));
        return sum;
    };
    f32 widest = 0;
    for (u32 i = 0; i < 600; ++i) { // the end passes the bottom at about 1.3 s; then it whips
        step(1);
        widest = std::fmax(widest, gaps());
    }
    EXPECT_LT(widest, 0.01f * 5);
}

// The state -------------------------------------------------------------------------------

/// A cube's half extents grown by the skin, as the engine grows every shape.
Vector3 grown(f32 half) { return Vector3{1, 1, 1} * (half + physics_shape_skin); }

/// A material of the six values' layout: static friction, restitution, dynamic friction.
PhysicsMaterial material(f32 static_friction, f32 restitution, f32 dynamic_friction)
{
    PhysicsMaterial m;
    m.values[1] = static_friction;
    m.values[2] = restitution;
    m.values[3] = dynamic_friction;
    return m;
}

// Balls bouncing off the ground and off each other, boxes landing on a slope that holds them,
// damped bodies falling to sleep by the energy test and by filtered velocities, and bars
// welded and hinged far from their anchors with limits some of them pass.
u64 run_bounces_slopes_and_joints(ThreadPool *pool)
{
    GroundedWorld scene(pool, 40);
    PhysicsWorld *w = scene.world;
    const u32 *touch = touch_targets;
    const u32 bouncy_material = w->material_index(material(0.5f, 0.9f, 0.5f));
    const u32 slope_material = w->material_index(material(0.5f, 0, 0.3f));
    std::vector<PhysicsActor *> actors;
    auto add = [&](const ActorTemplate &t, px::ShapeDesc s, u32 material_index, const Matrix4x4 &pose) {
        s.material = material_index;
        s.skin_width = physics_shape_skin;
        actors.push_back(w->create_actor_from(t, &s, 1, pose, touch));
        EXPECT_NE(actors.back(), nullptr);
        return actors.back();
    };
    px::ShapeDesc ball = box_shape({});
    ball.kind = px::ShapeKind::Sphere;
    ball.size = {0.3f + physics_shape_skin, 0, 0};
    const ActorTemplate dynamic = actor_template(actor_dynamic);
    for (int i = 0; i < 12; ++i)
        add(dynamic, ball, bouncy_material, at(-30 + 2.0f * f32(i), -30, 1 + 0.5f * f32(i % 4)));
    PhysicsActor *left = add(dynamic, ball, bouncy_material, at(-30, -25, 2));
    PhysicsActor *right = add(dynamic, ball, bouncy_material, at(-27, -25, 2));
    w->scene()->set_linear_velocity(left->actor, {3, 0, 0});
    w->scene()->set_linear_velocity(right->actor, {-3, 0, 0});
    const f32 angle = 20 * pi / 180;
    Matrix4x4 slab = tilted(angle, {0, -10, 3});
    set_translation(slab, translation(slab) - axis(slab, 2) * 0.5f);
    add(actor_template(0), box_shape({10, 8, 0.5f + physics_shape_skin}), slope_material, slab);
    for (int i = 0; i < 8; ++i) {
        // On the slope's face, 0 to 7 cm above their resting places.
        Matrix4x4 box = tilted(angle, {});
        set_translation(box, Vector3{0, -10, 3} + axis(box, 0) * (-6 + 1.5f * f32(i)) + Vector3{0, -4 + f32(i), 0} +
                                 axis(box, 2) * 0.5f + Vector3{0, 0, 0.01f * f32(i)});
        add(dynamic, box_shape(grown(0.5f)), slope_material, box);
    }
    ActorTemplate damped = dynamic;
    damped.linear_damping = 2;
    damped.angular_damping = 1;
    for (int i = 0; i < 8; ++i) {
        ActorTemplate t = damped;
        t.flags |= i % 2 ? actor_energy_sleep_test : actor_filter_sleep_velocity;
        PhysicsActor *a = add(t, box_shape(grown(0.4f)), 0, at(20, -30 + 3.0f * f32(i), 3));
        w->scene()->set_angular_velocity(a->actor, {0, 0, 2});
    }
    std::vector<PhysicsJoint *> joints;
    for (int i = 0; i < 8; ++i) {
        // A 1 m bar held 2 m from its centre: the load is m g x 2 m = 39.3 N m.
        const Vector3 anchor{25, 5 + 3.0f * f32(i), 6};
        PhysicsActor *bar = add(dynamic, box_shape({0.5f, 0.1f, 0.1f}), 0, at(anchor.x + 2, anchor.y, anchor.z));
        JointTemplate t = default_joint_template(i % 2 ? JointKind::Revolute : JointKind::Fixed);
        t.set_vector(19, anchor);
        t.set_vector(22, {-2, 0, 0});
        t.set_vector(16, {0, 0, 1});
        t.words[30] = joint_flag_global_axis;
        t.set_number(29, (i / 2 % 2 ? 0.9f : 1.1f) * g * 2);
        joints.push_back(w->create_joint_from(t, nullptr, bar));
        EXPECT_NE(joints.back(), nullptr);
    }
    u64 hash = 0;
    for (int frame = 0; frame < 180; ++frame)
        hash = step_and_hash_events(*w, frame % 3 ? 1.0f / 60 : 1.0f / 30, hash);
    for (PhysicsJoint *j : joints)
        hash = murmur_hash_64(&j->broken, sizeof j->broken, hash);
    return hash_actor_poses(*w, actors, hash);
}

TEST(PhysicsSolverState, BouncesSlopesSleepAndJointsGiveTheSameStateWithoutAPoolAndOnAnyNumberOfWorkers)
{
    expect_one_state_on_any_number_of_workers(run_bounces_slopes_and_joints);
}

} // namespace
} // namespace tallow::test

// Level geometry as a player meets it: floors, ramps and lifts that are triangle meshes
// compiled from unit sources by the data build, against the same slides on box-shaped
// floors and against closed forms. A box sliding over a mesh must not catch on the edges
// between its triangles (the mesh is one surface), rests where it rests on a box, and a
// kinematic actor may carry a mesh that lifts what stands on it.
#include "physics_fixture.h"

#include "physics/world_physics_service.h"
#include "tools/world/unit_compiler.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <cmath>
#include <cstring>
#include <string>

namespace tallow::test {
namespace {

constexpr f32 g = 9.82f;
constexpr f32 pi = 3.14159265f;
constexpr f32 frame = 1.0f / 60;

/// A unit compiled from source text as the data build compiles it; null (and a failure)
/// when refused.
UnitResource *compile_unit(const std::string &source)
{
    std::vector<u8> bytes;
    std::string error;
    EXPECT_TRUE(compile_unit_source(source.data(), source.size(), bytes, error)) << error;
    return error.empty() ? read_unit_resource(bytes.data(), bytes.size(), default_allocator()) : nullptr;
}

/// A square floor of `squares` x `squares` 1 m squares, two triangles each, in the unit's
/// xy plane around its origin: a triangle-mesh actor of template `actor`.
std::string mesh_floor_source(int squares, const char *actor, const char *material)
{
    std::string points, triangles;
    char buffer[96];
    const f32 half = 0.5f * f32(squares);
    for (int j = 0; j <= squares; ++j)
        for (int i = 0; i <= squares; ++i) {
            snprintf(buffer, sizeof buffer, "[%g %g 0] ", double(f32(i) - half), double(f32(j) - half));
            points += buffer;
        }
    for (int j = 0; j < squares; ++j)
        for (int i = 0; i < squares; ++i) {
            const int a = j * (squares + 1) + i, b = a + 1, c = a + squares + 2, d = a + squares + 1;
            snprintf(buffer, sizeof buffer, "[%d %d %d] [%d %d %d] ", a, b, c, a, c, d);
            triangles += buffer;
        }
    return std::string("nodes = [ { name = \"root\" } ]\nactors = [ { name = \"floor\" node = \"root\" template = \"") +
           actor + "\" shapes = [ { kind = \"triangle_mesh\" material = \"" + material +
           "\" template = \"default\" points = [ " + points + "] triangles = [ " + triangles + "] } ] } ]\n";
}

/// The same floor as one box, its top face in the unit's xy plane.
std::string box_floor_source(int squares, const char *material)
{
    char buffer[400];
    snprintf(buffer, sizeof buffer,
             "nodes = [ { name = \"root\" } ]\nactors = [ { name = \"floor\" node = \"root\" template = \"static\" "
             "shapes = [ { kind = \"box\" material = \"%s\" template = \"default\" parameters = [%g %g 0.5] "
             "position = [0 0 -0.5] } ] } ]\n",
             material, double(0.5f * f32(squares)), double(0.5f * f32(squares)));
    return buffer;
}

/// A 1 m crate of actor template `actor` (1 kg "dynamic", 10 kg "heavy").
std::string crate_source(const char *material, const char *actor = "dynamic")
{
    return std::string("nodes = [ { name = \"root\" } ]\nactors = [ { name = \"crate\" node = \"root\" template = \"") +
           actor + "\" shapes = [ { kind = \"box\" material = \"" + material +
           "\" template = \"default\" parameters = [0.5 0.5 0.5] } ] } ]\n";
}

/// A kinematic box of half extents `half`, its top face `top` above the unit's origin.
std::string kinematic_box_source(Vector3 half, f32 top)
{
    char buffer[400];
    snprintf(buffer, sizeof buffer,
             "nodes = [ { name = \"root\" } ]\nactors = [ { name = \"platform\" node = \"root\" template = "
             "\"kinematic\" shapes = [ { kind = \"box\" material = \"rough\" template = \"default\" parameters = "
             "[%g %g %g] position = [0 0 %g] } ] } ]\n",
             double(half.x), double(half.y), double(half.z), double(top - half.z));
    return buffer;
}

Quaternion about(Vector3 axis, f32 angle)
{
    const f32 s = std::sin(angle / 2);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
}

/// The angle (rad) between a pose's z axis and `up`.
f32 tilt(const Matrix4x4 &pose, Vector3 up)
{
    return std::acos(std::fmin(1.0f, dot(normalize(axis(pose, 2)), up)));
}

struct Slide {
    f32 distance = 0; // along the push, until it stops
    f32 rise = 0;     // the highest it went above where it rested
    f32 tilt = 0;     // the most it tipped (rad)
    f32 rest = 0;     // its height at rest before the push
};

/// Physics properties the levels name, and a World with the physics service to run in.
class PhysicsLevel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        PhysicsPropertiesWriter w;
        // {?, static friction, restitution, dynamic friction (and density), ?, ?}
        w.material("rough", {0, 0.5f, 0, 0.5f, 0, 0});
        w.material("slick", {0, 0.3f, 0, 0.3f, 0, 0});
        w.shape_template("default", 0, {1, 1});
        w.actor_template("dynamic", actor_template(actor_dynamic, 1));
        w.actor_template("static", actor_template(0, 0));
        w.actor_template("kinematic", actor_template(actor_dynamic | actor_kinematic, 1));
        w.actor_template("heavy", actor_template(actor_dynamic, 10));
        properties = read_properties(w.write());
        ASSERT_TRUE(properties);
        set_current_physics_properties(properties.get());
        sdk = create_physics_sdk(default_allocator(), nullptr);
    }
    void TearDown() override
    {
        world.reset();
        for (UnitResource *u : units)
            destroy_unit_resource(u, default_allocator());
        release_physics_sdk(default_allocator(), sdk);
        set_current_physics_properties(nullptr);
    }
    UnitResource *unit(const std::string &source)
    {
        UnitResource *u = compile_unit(source);
        if (u)
            units.push_back(u);
        return u;
    }
    /// A new World (any earlier one goes).
    void fresh_world()
    {
        world.reset();
        factories.physics = create_physics_service;
        params.factories = &factories;
        world = std::make_unique<World>(default_allocator(), params);
    }
    PhysicsActor *spawn(UnitResource *u, const Matrix4x4 &pose)
    {
        Unit *spawned = u ? world->spawn_unit_from_resource(*u, nullptr, pose) : nullptr;
        EXPECT_TRUE(spawned && spawned->actor(0));
        return spawned ? spawned->actor(0) : nullptr;
    }
    PhysicsWorld &physics() { return *physics_world_of(world->physics()); }
    px::IScene &scene() { return *physics().scene(); }
    Matrix4x4 pose(const PhysicsActor *a) { return scene().global_pose(a->actor); }
    void step(int frames)
    {
        for (int i = 0; i < frames; ++i)
            world->update(frame);
    }

    std::unique_ptr<PhysicsProperties> properties;
    PhysicsSdk *sdk = nullptr;
    WorldServiceFactories factories;
    WorldParams params;
    std::unique_ptr<World> world;
    std::vector<UnitResource *> units;
};

// Edges between triangles ---------------------------------------------------------------------

/// A 1 m crate rests on a floor of 16 x 16 m, then is sent at 5 m/s at `angle` to the
/// floor's x axis, turned to face the way it goes.
class PhysicsLevelSlides : public PhysicsLevel {
  protected:
    Slide run(UnitResource *floor, UnitResource *crate, f32 angle)
    {
        fresh_world();
        spawn(floor, matrix4x4_identity);
        const Vector3 dir{std::cos(angle), std::sin(angle), 0};
        // Away from the grid's lines, far enough back that the slide ends near the middle.
        const Vector3 start = dir * -1.3f + Vector3{0.3f, 0.2f, 0.52f};
        PhysicsActor *box = spawn(crate, matrix4x4_from_quaternion(about({0, 0, 1}, angle), start));
        Slide s;
        if (!box)
            return s;
        step(40);
        s.rest = translation(pose(box)).z;
        const Vector3 launched = translation(pose(box));
        scene().set_linear_velocity(box->actor, dir * 5.0f);
        for (int i = 0; i < 120; ++i) { // it stops after v / mu g = 1.02 s
            step(1);
            const Matrix4x4 m = pose(box);
            s.rise = std::fmax(s.rise, translation(m).z - s.rest);
            s.tilt = std::fmax(s.tilt, tilt(m, {0, 0, 1}));
        }
        const Vector3 moved = translation(pose(box)) - launched;
        s.distance = dot(moved, dir);
        return s;
    }
    /// The acceleration down a slope of `angle` (about the floor's y axis) of a crate
    /// set on it at rest: its speed along the slope between 0.5 s and 1.5 s.
    f32 slope(UnitResource *floor, UnitResource *crate, f32 angle, f32 *rest = nullptr)
    {
        fresh_world();
        const Quaternion q = about({0, 1, 0}, angle);
        const Matrix4x4 frame_of_slope = matrix4x4_from_quaternion(q);
        spawn(floor, frame_of_slope);
        const Vector3 down = axis(frame_of_slope, 0); // +x of the slope, falling
        const Vector3 up = axis(frame_of_slope, 2);
        PhysicsActor *box = spawn(crate, matrix4x4_from_quaternion(q, down * -4.7f + Vector3{0, 0.2f, 0} + up * 0.5f));
        if (!box)
            return 0;
        if (rest) {
            step(1);
            *rest = dot(translation(pose(box)), up);
        }
        step(30);
        const f32 v0 = dot(scene().linear_velocity(box->actor), down);
        step(60);
        const f32 v1 = dot(scene().linear_velocity(box->actor), down);
        return v1 - v0;
    }
};

TEST_F(PhysicsLevelSlides, ACrateSlidesOverAMeshFloorAsOverABoxFloorAtAnyAngleToItsTriangles)
{
    // Sent at 5 m/s, a crate brakes at mu g whatever it slides on and whichever way it goes:
    // it slides v^2 / 2 mu g on a box floor and on a mesh floor of the same material, in
    // each of eight directions to the mesh's rows of triangles, within 2 %. (The sub-steps
    // take v dt / 2 = 1 cm off the closed form.)
    UnitResource *mesh = unit(mesh_floor_source(16, "static", "rough"));
    UnitResource *box = unit(box_floor_source(16, "rough"));
    UnitResource *crate = unit(crate_source("rough"));
    ASSERT_TRUE(mesh && box && crate);
    const f32 closed_form = 25 / (2 * 0.5f * g); // 2.55 m
    struct Case {
        const char *name;
        f32 angle_deg;
    };
    const Case cases[] = {{"along the rows", 0},         {"along the diagonals", 45},
                          {"across the rows", 90},       {"across the diagonals", 135},
                          {"back along the rows", 180},  {"back along the diagonals", 225},
                          {"back across the rows", 270}, {"back across the diagonals", 315}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Slide on_box = run(box, crate, c.angle_deg * pi / 180);
        const Slide s = run(mesh, crate, c.angle_deg * pi / 180);
        EXPECT_NEAR(on_box.distance, closed_form, 0.02f * closed_form) << "on a box floor";
        EXPECT_NEAR(s.distance, closed_form, 0.02f * closed_form) << "on a mesh floor";
        EXPECT_NEAR(s.distance, on_box.distance, 0.02f * on_box.distance) << "slid as far as on a box floor";
        EXPECT_LE(s.rise, 0.02f) << "never lifted by an edge between triangles";
        EXPECT_LE(s.tilt, 0.05f) << "never tipped by one";
        EXPECT_NEAR(s.rest, on_box.rest, 0.002f) << "rests where it rests on a box";
    }
}

TEST_F(PhysicsLevelSlides, ACrateSlidesDownMeshSlopesAtTheClosedFormAcceleration)
{
    UnitResource *mesh = unit(mesh_floor_source(16, "static", "slick"));
    UnitResource *box = unit(box_floor_source(16, "slick"));
    UnitResource *crate = unit(crate_source("slick"));
    ASSERT_TRUE(mesh && box && crate);
    struct Case {
        const char *name;
        f32 angle_deg;
    };
    const Case cases[] = {{"20 degrees", 20}, {"30 degrees", 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const f32 a = c.angle_deg * pi / 180;
        const f32 closed_form = g * (std::sin(a) - 0.3f * std::cos(a)); // mu 0.3
        EXPECT_NEAR(slope(box, crate, a), closed_form, 0.03f * closed_form) << "down a box";
        EXPECT_NEAR(slope(mesh, crate, a), closed_form, 0.03f * closed_form) << "down a mesh of 1 m squares";
    }
}

// Kinematic platforms ----------------------------------------------------------------------

// A platform moved by its node (as a level's lift is): a box platform and a mesh lift of
// 1 m squares carry a crate up 1.5 m at 1 m/s. While the platform stands the crate on it
// falls asleep; moving the platform wakes it, and it sleeps again once the platform stops.
TEST_F(PhysicsLevel, ACrateRidesAKinematicPlatformUpAndSleepsWhileItStands)
{
    UnitResource *mesh_lift = unit(mesh_floor_source(4, "kinematic", "rough"));
    UnitResource *box_lift = unit(std::string("nodes = [ { name = \"root\" } ]\nactors = [ { name = \"lift\" node = "
                                              "\"root\" template = \"kinematic\" shapes = [ { kind = \"box\" material = "
                                              "\"rough\" template = \"default\" parameters = [2 2 0.5] position = [0 0 "
                                              "-0.5] } ] } ]\n"));
    UnitResource *crate = unit(crate_source("rough"));
    ASSERT_TRUE(mesh_lift && box_lift && crate);
    struct Case {
        const char *name;
        UnitResource *lift;
    };
    const Case cases[] = {{"a box platform", box_lift}, {"a triangle-mesh lift", mesh_lift}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_world();
        Unit *lift = world->spawn_unit_from_resource(*c.lift, nullptr, at(0, 0, 1));
        ASSERT_TRUE(lift && lift->actor(0)) << "a kinematic actor may carry a triangle mesh";
        EXPECT_TRUE(physics().is_kinematic(lift->actor(0)));
        PhysicsActor *box = spawn(crate, at(0.3f, 0.2f, 1.52f));
        ASSERT_TRUE(box);
        step(90); // it lands within 0.1 s and is slow for the 0.4 s wake time after
        const f32 rest = translation(pose(box)).z;
        EXPECT_NEAR(rest, 1.5f, 0.002f) << "rests on the platform's top";
        EXPECT_TRUE(scene().is_sleeping(box->actor)) << "asleep on a platform that stands";

        // Up 1.5 m in 90 frames, the node moved as a script or an animation moves it.
        bool woke = false;
        for (int i = 1; i <= 90; ++i) {
            const Matrix4x4 raised = at(0, 0, 1 + 1.5f * f32(i) / 90);
            lift->scene_graph().set_local_pose(0, raised);
            lift->scene_graph().set_world_pose(0, raised);
            step(1);
            woke = woke || !scene().is_sleeping(box->actor);
        }
        EXPECT_TRUE(woke) << "the platform's move woke it";
        step(90);
        EXPECT_NEAR(translation(pose(box)).z, rest + 1.5f, 0.01f) << "carried up 1.5 m";
        EXPECT_NEAR(translation(pose(box)).x, 0.3f, 0.02f) << "carried, not shaken off";
        EXPECT_TRUE(scene().is_sleeping(box->actor)) << "asleep again once the platform stopped";
        if (c.lift == mesh_lift) {
            physics().set_kinematic(lift->actor(0), false);
            EXPECT_TRUE(physics().is_kinematic(lift->actor(0))) << "a triangle mesh is never simulated";
            EXPECT_TRUE(physics().validate());
        }
    }
}


/// Platforms moved by their node a frame at a time, as Unit.set_local_position moves them
/// (the unit kept awake for the frames after), in fixed frames of 1/60 s.
class PhysicsPlatforms : public PhysicsLevel {
  protected:
    void SetUp() override
    {
        PhysicsLevel::SetUp();
        box_lift = unit(kinematic_box_source({2, 2, 0.5f}, 0));
        mesh_lift = unit(mesh_floor_source(4, "kinematic", "rough"));
        crate = unit(crate_source("rough"));
        ASSERT_TRUE(box_lift && mesh_lift && crate);
    }
    Unit *spawn_unit(UnitResource *u, const Matrix4x4 &pose)
    {
        Unit *spawned = world->spawn_unit_from_resource(*u, nullptr, pose);
        EXPECT_TRUE(spawned && spawned->actor(0));
        return spawned;
    }
    void move_to(Unit &u, Vector3 p)
    {
        Matrix4x4 m = u.scene_graph().local_pose(0);
        set_translation(m, p);
        u.scene_graph().set_local_pose(0, m);
        world->wake_unit(u, 5);
    }
    Vector3 position(const PhysicsActor *a) { return translation(pose(a)); }
    struct LiftKind {
        const char *name;
        UnitResource *lift;
    };
    std::vector<LiftKind> lift_kinds() const { return {{"a box lift", box_lift}, {"a triangle-mesh lift", mesh_lift}}; }

    UnitResource *box_lift = nullptr, *mesh_lift = nullptr, *crate = nullptr;
};

// A crate resting on a lift that moves at a steady speed is at rest on it: it rides where it
// rests (its centre 0.5 m above the floor), up or down, at any speed, and is there still once
// the lift has stopped. The lift's move over each frame is spread over the frame's sub-steps,
// as its velocity says: reached in the first sub-step, the crate would hover a frame's
// travel above a rising floor (v / 60) and sit in a sinking one. Each lift gets up to speed
// in 0.5 s, below g going down, so that the crate stays on it.
TEST_F(PhysicsPlatforms, ACrateRidesOnTheFloorOfALiftMovingUpOrDown)
{
    const f32 speeds[] = {1, 2, 4, -1, -2};
    for (const LiftKind &k : lift_kinds())
        for (f32 v : speeds) {
            SCOPED_TRACE(testing::Message() << k.name << " at " << v << " m/s");
            fresh_world();
            Unit *lift = spawn_unit(k.lift, at(0, 0, 1));
            PhysicsActor *box = spawn(crate, at(0.3f, 0.2f, 1.52f));
            ASSERT_TRUE(lift && box);
            step(60);
            EXPECT_NEAR(position(box).z, 1.5f, 0.001f) << "rests on the floor";
            f32 z = 1, highest = -1, lowest = 1;
            for (int i = 1; i <= 150; ++i) {
                const f32 speed = v * std::fmin(f32(i), std::fmin(30.0f, f32(150 - i))) / 30;
                z += speed * frame;
                move_to(*lift, {0, 0, z});
                step(1);
                EXPECT_NEAR(position(lift->actor(0)).z, z, 1e-4f) << "the lift is where its node is";
                if (i > 30 && i < 120) {
                    const f32 above = position(box).z - position(lift->actor(0)).z - 0.5f;
                    highest = std::fmax(highest, above);
                    lowest = std::fmin(lowest, above);
                }
            }
            EXPECT_LE(highest, 0.001f) << "above its floor while the lift runs";
            EXPECT_GE(lowest, -0.001f) << "into its floor while the lift runs";
            step(30);
            EXPECT_NEAR(position(box).z - z, 0.5f, 0.001f) << "on its floor once the lift stopped";
        }
}

// A lift that starts at once at 2 m/s gives the crate on it its speed, no more: a crate that
// does not bounce leaves its floor no faster than the floor moves, and so never leaves it.
TEST_F(PhysicsPlatforms, ALiftThatStartsAtOnceCarriesItsCrateWithoutThrowingIt)
{
    for (const LiftKind &k : lift_kinds()) {
        SCOPED_TRACE(k.name);
        fresh_world();
        Unit *lift = spawn_unit(k.lift, at(0, 0, 1));
        PhysicsActor *box = spawn(crate, at(0.3f, 0.2f, 1.52f));
        ASSERT_TRUE(lift && box);
        step(60);
        f32 z = 1, fastest = 0, hop = 0;
        for (int i = 1; i <= 60; ++i) {
            z += 2 * frame;
            move_to(*lift, {0, 0, z});
            step(1);
            fastest = std::fmax(fastest, scene().linear_velocity(box->actor).z);
            hop = std::fmax(hop, position(box).z - z - 0.5f);
        }
        EXPECT_LE(fastest, 2.0f * 1.01f) << "thrown up faster than the lift rises";
        EXPECT_LE(hop, 0.001f) << "lifted off its floor";
        EXPECT_NEAR(scene().linear_velocity(box->actor).z, 2.0f, 0.01f) << "carried at the lift's speed";
    }
}

// A platform pushing a crate over the floor at a steady speed meets it face to face: its
// face where the crate's is (their centres 0.25 + 0.5 m apart), not ahead of it.
TEST_F(PhysicsPlatforms, APushingPlatformMeetsTheCrateItPushesFaceToFace)
{
    UnitResource *floor = unit(box_floor_source(40, "rough"));
    UnitResource *pusher = unit(kinematic_box_source({0.25f, 0.5f, 0.5f}, 1));
    ASSERT_TRUE(floor && pusher);
    for (f32 v : {1.0f, 2.0f}) {
        SCOPED_TRACE(testing::Message() << v << " m/s");
        fresh_world();
        spawn(floor, matrix4x4_identity);
        Unit *p = spawn_unit(pusher, at(-1, 0, 0));
        PhysicsActor *box = spawn(crate, at(0, 0, 0.52f));
        ASSERT_TRUE(p && box);
        step(30);
        f32 x = -1, nearest = 10, farthest = 0;
        for (int i = 1; i <= 120; ++i) {
            x += v * frame;
            move_to(*p, {x, 0, 0});
            step(1);
            if (i > 60) { // pushed for 0.4 m or more
                const f32 apart = position(box).x - position(p->actor(0)).x;
                nearest = std::fmin(nearest, apart);
                farthest = std::fmax(farthest, apart);
            }
        }
        EXPECT_GE(nearest, 0.75f - 0.001f) << "the platform's face into the crate";
        EXPECT_LE(farthest, 0.75f + 0.001f) << "the crate ahead of the face pushing it";
    }
}

// A crate that fell asleep on a platform gets its friction from the platform's first frame
// of motion, as an awake one does. The platform speeds up at 8 m/s^2, more than mu g = 4.91
// m/s^2 (mu 0.5) can follow: the crate keeps up over the first frame (the platform's speed
// over it is 8 / 120 m/s, within the mu g / 60 friction gives in a frame), then slides at
// mu g. A conveyor that starts at once at 3 m/s leaves the crate behind by v^2 / 2 mu g,
// less the half sub-step of travel at v the sub-steps give (v h / 2).
TEST_F(PhysicsPlatforms, ACrateAsleepOnAPlatformIsCarriedFromTheFrameItStarts)
{
    UnitResource *heavy = unit(crate_source("rough", "heavy"));
    ASSERT_TRUE(heavy);
    const f32 mu_g = 0.5f * g, accel = 8;
    struct Case {
        const char *name;
        bool woken; // by the game before the platform starts
    };
    const Case cases[] = {{"asleep", false}, {"woken first", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_world();
        Unit *platform = spawn_unit(box_lift, at(0, 0, 1));
        PhysicsActor *box = spawn(heavy, at(0.3f, 0.2f, 1.52f));
        ASSERT_TRUE(platform && box);
        step(60);
        ASSERT_TRUE(scene().is_sleeping(box->actor)) << "asleep on the platform";
        if (c.woken)
            scene().wake_up(box->actor, 0.4f);
        for (int i = 1; i <= 30; ++i) {
            const f32 t = f32(i) * frame;
            move_to(*platform, {0.5f * accel * t * t, 0, 1});
            step(1);
            if (i == 1) {
                EXPECT_NEAR(scene().linear_velocity(box->actor).x, accel * frame / 2, 0.001f)
                    << "kept up with the platform over its first frame";
            }
        }
        EXPECT_NEAR(scene().linear_velocity(box->actor).x, accel * frame / 2 + mu_g * 29 * frame, 0.005f)
            << "then slid at mu g";
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "conveyor, " << c.name);
        fresh_world();
        Unit *conveyor = spawn_unit(box_lift, at(0, 0, 1));
        PhysicsActor *box = spawn(crate, at(0.3f, 0.2f, 1.52f));
        ASSERT_TRUE(conveyor && box);
        step(60);
        ASSERT_TRUE(scene().is_sleeping(box->actor));
        if (c.woken)
            scene().wake_up(box->actor, 0.4f);
        const f32 v = 3, h = 1.0f / 240;
        const f32 start = position(box).x;
        for (int i = 1; i <= 60; ++i) {
            move_to(*conveyor, {v * f32(i) * frame, 0, 1});
            step(1);
        }
        const f32 behind = v - (position(box).x - start);
        EXPECT_NEAR(behind, v * v / (2 * mu_g) - v * h / 2, 0.002f) << "left behind by the slide";
        EXPECT_NEAR(scene().linear_velocity(box->actor).x, v, 0.01f) << "carried at the conveyor's speed since";
    }
}

// Five crates stacked on a triangle-mesh platform that carries them 1.5 m, speeding up at
// 0.5 m/s^2 to halfway and slowing down as much after: a tenth of the mu g friction holds,
// so the stack moves as one, its crates where they stood on each other (within 1 cm), as a
// stack of crates on a cart should at each start and stop.
TEST_F(PhysicsPlatforms, AStackOfCratesHoldsTogetherOnAPlatformThatStartsAndStops)
{
    struct Case {
        const char *name;
        bool woken; // by the game before the platform starts
    };
    const Case cases[] = {{"asleep", false}, {"woken first", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_world();
        Unit *platform = spawn_unit(mesh_lift, at(0, 0, 1));
        ASSERT_TRUE(platform);
        std::vector<PhysicsActor *> stack;
        for (int level = 0; level < 5; ++level) {
            stack.push_back(spawn(crate, at(0.3f, 0.2f, 1.52f + 1.02f * f32(level))));
            ASSERT_TRUE(stack.back());
        }
        step(150);
        ASSERT_TRUE(scene().is_sleeping(stack.back()->actor)) << "the stack settled";
        if (c.woken)
            for (PhysicsActor *a : stack)
                scene().wake_up(a->actor, 0.4f);
        std::vector<f32> start;
        for (PhysicsActor *a : stack)
            start.push_back(position(a).x);
        const f32 a = 0.5f, distance = 1.5f;
        const f32 duration = 2 * std::sqrt(distance / a);
        f32 worst = 0;
        for (int i = 1; i <= 240; ++i) {
            const f32 t = std::fmin(f32(i) * frame, duration);
            const f32 x = t < duration / 2 ? 0.5f * a * t * t : distance - 0.5f * a * (duration - t) * (duration - t);
            move_to(*platform, {x, 0, 1});
            step(1);
            for (size_t level = 0; level < stack.size(); ++level)
                worst = std::fmax(worst, std::fabs(position(stack[level]).x - start[level] - x));
        }
        EXPECT_LE(worst, 0.01f) << "a crate shifted on the platform";
        EXPECT_NEAR(position(stack.back()).x - start.back(), distance, 0.01f) << "the top carried 1.5 m";
    }
}

// Three crates stacked 1.2 m off the axis of a triangle-mesh turntable that spins up at 0.5
// rad/s^2 to 1 rad/s and turns on: the friction that holds them (1.2 m/s^2 at the most, a
// quarter of mu g) holds them all the way round, the top crate where the turn carries it
// (within 2 cm).
TEST_F(PhysicsPlatforms, AStackOfCratesHoldsTogetherOnATurntable)
{
    fresh_world();
    Unit *turntable = spawn_unit(mesh_lift, at(0, 0, 1));
    ASSERT_TRUE(turntable);
    std::vector<PhysicsActor *> stack;
    for (int level = 0; level < 3; ++level) {
        stack.push_back(spawn(crate, at(1.2f, 0.2f, 1.52f + 1.02f * f32(level))));
        ASSERT_TRUE(stack.back());
    }
    step(150);
    const Vector3 start = position(stack.back());
    f32 worst = 0;
    for (int i = 1; i <= 240; ++i) {
        const f32 t = f32(i) * frame;
        const f32 angle = t < 2 ? 0.25f * t * t : 1 + (t - 2);
        turntable->scene_graph().set_local_pose(0, matrix4x4_from_quaternion(about({0, 0, 1}, angle), {0, 0, 1}));
        world->wake_unit(*turntable, 5);
        step(1);
        const f32 c = std::cos(angle), s = std::sin(angle);
        const Vector3 carried{start.x * c - start.y * s, start.x * s + start.y * c, start.z};
        worst = std::fmax(worst, length(position(stack.back()) - carried));
    }
    EXPECT_LE(worst, 0.02f) << "the top crate left its place on the turntable";
}

} // namespace
} // namespace tallow::test

namespace tallow::test {
namespace {

// Rays at round shapes --------------------------------------------------------------------

/// A ray's closed-form answer: hit or not, and where.
struct RoundRay {
    const char *name;
    Vector3 origin, direction;
    f32 length;
    bool hit;
    f32 distance;  // along the ray
    Vector3 normal;
};

// Rays at a sphere, a capsule and a two-ball actor (a compound of shapes) from sources, as a
// game aims and reflects shots: each hit at the closed form's distance (within 0.1 mm) with
// its normal (within 0.05 degrees), off-centre, grazing, from afar and from inside.
TEST_F(PhysicsLevel, RaysHitSpheresAndCapsulesWhereTheirSurfacesAre)
{
    UnitResource *ball = unit(R"(
        nodes = [ { name = "root" } ]
        actors = [ { name = "ball" node = "root" template = "static"
                     shapes = [ { kind = "sphere" material = "rough" template = "default" parameters = [0.5] } ] } ])");
    UnitResource *pill = unit(R"(
        nodes = [ { name = "root" } ]
        actors = [ { name = "pill" node = "root" template = "static"
                     shapes = [ { kind = "capsule" material = "rough" template = "default" parameters = [0.3 1] } ] } ])");
    UnitResource *pair = unit(R"(
        nodes = [ { name = "root" } ]
        actors = [ { name = "pair" node = "root" template = "static"
                     shapes = [ { kind = "sphere" material = "rough" template = "default" parameters = [0.2] }
                                { kind = "sphere" material = "rough" template = "default" parameters = [0.2]
                                  position = [2 0 0] } ] } ])");
    UnitResource *crate = unit(crate_source("rough"));
    ASSERT_TRUE(ball && pill && pair && crate);
    fresh_world();
    // Every primitive grows by the skin: the ball's radius is 0.525 m; the capsule's 0.325 m,
    // its segment (along its y) 1.025 m long; the pair's balls 0.225 m.
    const Vector3 ball_at{0, 0, 3}, pill_at{10, 0, 3}, pair_at{20, 0, 3};
    const f32 r = 0.525f, pr = 0.325f, half = 1.025f / 2, br = 0.225f;
    spawn(ball, at(ball_at.x, ball_at.y, ball_at.z));
    spawn(pill, at(pill_at.x, pill_at.y, pill_at.z));
    spawn(pair, at(pair_at.x, pair_at.y, pair_at.z));
    spawn(crate, at(30, 0, 3)); // a box, for a ray from inside
    step(1);

    const Vector3 down{0, 0, -1}, east{1, 0, 0};
    auto from_above = [](Vector3 c, f32 dx, f32 dy, f32 radius, f32 up) {
        // Straight down at (c.x + dx, c.y + dy): it meets the ball at depth sqrt(r^2 - dx^2 - dy^2).
        const f32 inside = std::sqrt(radius * radius - dx * dx - dy * dy);
        return RoundRay{"", c + Vector3{dx, dy, up}, {0, 0, -1}, up + 10, true, up - inside,
                        Vector3{dx, dy, inside} * (1 / radius)};
    };
    std::vector<RoundRay> cases;
    auto add = [&](const char *name, RoundRay c) {
        c.name = name;
        cases.push_back(c);
    };
    add("ball, through the centre", from_above(ball_at, 0, 0, r, 5));
    add("ball, off centre", from_above(ball_at, 0.3f, -0.2f, r, 5));
    add("ball, far off centre", from_above(ball_at, 0.45f, 0.2f, r, 5));
    add("ball, grazing", from_above(ball_at, 0.5245f, 0, r, 5));
    add("ball, off centre from 900 m", from_above(ball_at, 0.3f, -0.2f, r, 900));
    {
        // Aslant: from (-3, 0.2, 4) towards the ball's centre offset by 0.3 across the ray.
        const Vector3 o{-3, 0.2f, 4.5f};
        const Vector3 d = normalize(ball_at + Vector3{0, 0.3f, 0} - o);
        const Vector3 f = o - ball_at;
        const f32 b = dot(f, d), c = dot(f, f) - r * r;
        const f32 t = -b - std::sqrt(b * b - c);
        add("ball, aslant", RoundRay{"", o, d, 20, true, t, (o + d * t - ball_at) * (1 / r)});
    }
    add("ball, passing just outside", RoundRay{"", ball_at + Vector3{0.526f, 0, 5}, down, 15, false, 0, {}});
    add("ball, from inside", RoundRay{"", ball_at + Vector3{0.1f, 0, 0.2f}, down, 15, false, 0, {}});
    // The capsule's side (its axis along world y), its round ends, and grazing its side.
    add("capsule, side", from_above(pill_at + Vector3{0, 0.3f, 0}, 0.2f, 0, pr, 5));
    add("capsule, side grazing", from_above(pill_at + Vector3{0, -0.4f, 0}, 0.3245f, 0, pr, 5));
    add("capsule, round end", from_above(pill_at + Vector3{0, half, 0}, 0.1f, 0.15f, pr, 5));
    add("capsule, end on", RoundRay{"", pill_at + Vector3{0.05f, -5, 0.1f}, {0, 1, 0}, 10, true,
                                    5 - half - std::sqrt(pr * pr - 0.05f * 0.05f - 0.1f * 0.1f),
                                    Vector3{0.05f, -std::sqrt(pr * pr - 0.05f * 0.05f - 0.1f * 0.1f), 0.1f} * (1 / pr)});
    add("capsule, passing its end", RoundRay{"", pill_at + Vector3{0, half + pr + 0.001f, 5}, down, 15, false, 0, {}});
    add("capsule, from inside", RoundRay{"", pill_at + Vector3{0, 0.4f, 0}, east, 15, false, 0, {}});
    add("pair, the far ball off centre", from_above(pair_at + Vector3{2, 0, 0}, -0.1f, 0.12f, br, 5));
    add("box, from inside", RoundRay{"", Vector3{30, 0, 3.1f}, down, 15, false, 0, {}});

    const px::GroupsMask everything = groups_mask({~0ull, ~0ull});
    for (const RoundRay &c : cases) {
        SCOPED_TRACE(c.name);
        px::RayHit hit;
        const bool closest = scene().raycast_closest(c.origin, c.direction, c.length, px::query_statics | px::query_dynamics,
                                                     everything, hit);
        EXPECT_EQ(scene().raycast_any(c.origin, c.direction, c.length, px::query_statics | px::query_dynamics, everything),
                  c.hit);
        ASSERT_EQ(closest, c.hit);
        if (!c.hit)
            continue;
        EXPECT_NEAR(hit.distance, c.distance, 1e-4f);
        EXPECT_LE(length(hit.point - (c.origin + c.direction * c.distance)), 1e-4f);
        // atan2 of the cross and dot products: acos loses its precision near 0 in floats.
        const Vector3 n = normalize(hit.normal), expected = normalize(c.normal);
        const f32 angle = std::atan2(length(cross(n, expected)), dot(n, expected)) * 180 / pi;
        EXPECT_LE(angle, 0.05f) << "degrees off the surface's normal";
    }
}

} // namespace
} // namespace tallow::test

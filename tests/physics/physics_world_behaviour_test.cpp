// What a world's physics must do beyond the closed-form table, each row against the rule the
// engine keeps: a body whose support goes wakes and falls, an actor on a child node starts
// where its node is, a character's capsule is seen by triggers and touches what it pushes,
// and a touch shorter than a frame is still reported. Each row runs its own small world and
// answers what it saw in words; the rule says what must be seen and within what tolerance.
#include "physics_fixture.h"

#include "physics/world_physics_service.h"
#include "tests/support/writers/unit_resource_writer.h"
#include "world/units/physics_records.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <cmath>
#include <cstdarg>
#include <cstring>

namespace tallow::test {
namespace {

constexpr f32 frame = 1.0f / 60;

std::string text(const char *format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

std::string where(const Vector3 &p) { return text("(%.2f, %.2f, %.2f)", p.x, p.y, p.z); }

/// An actor of a unit source: a box (or sphere: one half extent) on a node.
struct ActorSpec {
    u32 node = 0;
    const char *actor_template = "dynamic";
    Vector3 half{0.5f, 0.5f, 0.5f};
    bool sphere = false;
};

/// Physics properties the rows name, current while the rig lives, and a World or a bare
/// physics world to run in.
struct Rig {
    Rig()
    {
        PhysicsPropertiesWriter w;
        w.material("plain", {0, 0.5f, 0, 0.5f, 0, 0});
        w.shape_template("solid", 0, {1, 1});
        w.shape_template("sensor", px::shape_trigger, {1, 1});
        ActorTemplate dynamic = actor_template(actor_dynamic, 1.0f);
        dynamic.angular_damping = 0;
        w.actor_template("dynamic", dynamic);
        ActorTemplate weightless = dynamic;
        weightless.flags |= actor_disable_gravity;
        w.actor_template("weightless", weightless);
        w.actor_template("static", ActorTemplate{});
        properties = read_properties(w.write());
        set_current_physics_properties(properties.get());
        sdk = create_physics_sdk(default_allocator(), nullptr);
    }
    ~Rig()
    {
        world.reset();
        if (bare)
            sdk->destroy_world(bare);
        for (UnitResource *r : resources)
            destroy_unit_resource(r, default_allocator());
        release_physics_sdk(default_allocator(), sdk);
        set_current_physics_properties(nullptr);
    }

    World &make_world()
    {
        factories.physics = create_physics_service;
        WorldParams params;
        params.factories = &factories;
        world = std::make_unique<World>(default_allocator(), params);
        physics = physics_world_of(world->physics());
        return *world;
    }
    PhysicsWorld &make_bare_world()
    {
        bare = sdk->create_world(nullptr);
        physics = bare;
        return *bare;
    }

    /// A unit resource: its root, then `children` (name, pose in the root), with `actors`.
    UnitResource &unit(const std::vector<std::pair<const char *, Matrix4x4>> &children,
                       const std::vector<ActorSpec> &actors)
    {
        UnitSource u;
        u.add_node("root", matrix4x4_identity, no_parent);
        for (const auto &[name, pose] : children)
            u.add_node(name, pose, 0);
        for (u32 i = 0; i < actors.size(); ++i) {
            const ActorSpec &spec = actors[i];
            UnitSourceActor a;
            a.name_id = NameId32(text("actor %u", i).c_str()).value();
            a.actor_template = NameId32(spec.actor_template).value();
            a.node = spec.node;
            UnitSourceShape s;
            s.kind = spec.sphere ? 0 : 1;
            s.material = NameId32("plain").value();
            s.shape_template = NameId32("solid").value();
            s.parameters = spec.sphere ? std::vector<u32>{bits(spec.half.x)}
                                       : std::vector<u32>{bits(spec.half.x), bits(spec.half.y), bits(spec.half.z)};
            a.shapes.push_back(s);
            u.actors.push_back(a);
        }
        std::vector<u8> bytes = write_unit_resource(u);
        UnitResource *r = read_unit_resource(bytes.data(), bytes.size(), default_allocator());
        EXPECT_TRUE(r);
        resources.push_back(r);
        return *r;
    }
    Unit &spawn(UnitResource &r, const Matrix4x4 &pose)
    {
        Unit *u = world->spawn_unit_from_resource(r, nullptr, pose);
        EXPECT_TRUE(u);
        return *u;
    }
    /// Ground whose top is z = 0.
    Unit &ground() { return spawn(unit({}, {{0, "static", {20, 20, 0.5f}}}), at(0, 0, -0.5f)); }

    void frames(u32 n)
    {
        for (u32 i = 0; i < n; ++i)
            if (world)
                world->update(frame);
            else
                bare->update(frame);
    }
    /// Steps until every listed actor sleeps (at most 20 s); false when one never does.
    bool settle(std::initializer_list<const PhysicsActor *> actors)
    {
        for (u32 i = 0; i < 1200; ++i) {
            bool asleep = true;
            for (const PhysicsActor *a : actors)
                asleep = asleep && physics->is_sleeping(a);
            if (asleep)
                return true;
            frames(1);
        }
        return false;
    }
    Vector3 node_position(const Unit &u, u32 node = 0) const { return translation(u.scene_graph().world_pose(node)); }

    std::unique_ptr<PhysicsProperties> properties;
    PhysicsSdk *sdk = nullptr;
    WorldServiceFactories factories;
    std::unique_ptr<World> world;
    PhysicsWorld *bare = nullptr;
    PhysicsWorld *physics = nullptr;
    std::vector<UnitResource *> resources;
};

// Support removed -------------------------------------------------------------------------

/// A crate asleep on a support that `remove` takes away; where the crate is a second later.
std::string crate_on_support(const char *support_template, void (*remove)(Rig &, Unit &support))
{
    Rig rig;
    rig.make_world();
    rig.ground();
    Unit &support = rig.spawn(rig.unit({}, {{0, support_template}}), at(0, 0, 0.5f));
    Unit &crate = rig.spawn(rig.unit({}, {{0, "dynamic"}}), at(0, 0, 1.5f));
    rig.frames(1);
    if (!rig.settle({crate.actor(0)}))
        return "the crate never slept";
    remove(rig, support);
    rig.frames(60);
    const f32 z = rig.node_position(crate).z;
    if (std::fabs(z - 0.5f) < 0.01f)
        return "the crate fell onto the ground";
    return text("the crate stays at z %.2f, %s", z, rig.physics->is_sleeping(crate.actor(0)) ? "asleep" : "awake");
}

std::string support_actor_destroyed()
{
    return crate_on_support("dynamic", [](Rig &, Unit &support) { support.destroy_actor(0); });
}

std::string static_support_unit_destroyed()
{
    return crate_on_support("static", [](Rig &rig, Unit &support) { rig.world->destroy_unit(support); });
}

std::string static_support_collision_switched_off()
{
    return crate_on_support("static", [](Rig &rig, Unit &support) {
        rig.physics->scene()->set_collision_disabled(support.actor(0)->actor, true);
    });
}

// Actors on their nodes -------------------------------------------------------------------

std::string dynamic_actor_on_child_node()
{
    Rig rig;
    rig.make_world();
    Unit &door = rig.spawn(rig.unit({{"leaf", at(2, 0, 0)}}, {{1, "weightless"}}), at(0, 0, 5));
    rig.frames(1);
    return "leaf at " + where(rig.node_position(door, 1));
}

std::string static_actor_on_child_node()
{
    Rig rig;
    rig.make_world();
    rig.spawn(rig.unit({{"post", at(2, 0, 0)}}, {{1, "static"}}), at(0, 0, 5));
    rig.frames(1);
    Vector3 hit;
    if (!rig.physics->raycast({2, 0, 10}, {0, 0, -1}, 20, hit))
        return "nothing below (2, 0, 10)";
    // Rays see the shape grown by its skin.
    return "top face hit at " + where(hit - Vector3{0, 0, physics_shape_skin});
}

/// A node at (2, 0, 0) in its unit, scaled by (0.2, 0.2, 3).
Matrix4x4 scaled_post()
{
    Matrix4x4 m = at(2, 0, 0);
    m.m[0][0] = 0.2f, m.m[1][1] = 0.2f, m.m[2][2] = 3;
    return m;
}

std::string static_actor_on_scaled_node()
{
    Rig rig;
    rig.make_world();
    rig.spawn(rig.unit({{"post", scaled_post()}}, {{1, "static"}}), at(0, 0, 5));
    rig.frames(1);
    Vector3 hit;
    if (!rig.physics->raycast({2, 0, 10}, {0, 0, -1}, 20, hit))
        return "nothing below (2, 0, 10)";
    return "top face hit at " + where(hit - Vector3{0, 0, physics_shape_skin});
}

std::string dynamic_actor_on_scaled_node()
{
    Rig rig;
    rig.make_world();
    Unit &u = rig.spawn(rig.unit({{"post", scaled_post()}}, {{1, "weightless"}}), at(0, 0, 5));
    rig.frames(2);
    const Matrix4x4 &m = u.scene_graph().world_pose(1);
    return "post at " + where(translation(m)) + " scaled " +
           where({length(axis(m, 0)), length(axis(m, 1)), length(axis(m, 2))});
}

std::string ragdoll_limbs_on_their_nodes()
{
    Rig rig;
    rig.make_world();
    Unit &doll = rig.spawn(rig.unit({{"arm", at(-1, 0, 0)}, {"leg", at(1, 0, 1)}},
                                    {{1, "weightless", {0.2f, 0.2f, 0.2f}}, {2, "weightless", {0.2f, 0.2f, 0.2f}}}),
                           at(0, 3, 5));
    rig.frames(30);
    return "arm at " + where(rig.node_position(doll, 1)) + ", leg at " + where(rig.node_position(doll, 2));
}

// The character's touches -----------------------------------------------------------------

constexpr UnitHandle character_unit = 77;
constexpr u32 enter_and_leave[5] = {physics_no_index, physics_no_index, 1, 2, physics_no_index};

/// Names what a trigger or contact record's other side resolves to.
std::string other_side(const PhysicsWorld &w, PhysicsActorId id)
{
    PhysicsActorInfo info;
    if (!w.resolve_actor(id, info))
        return "nothing";
    if (info.unit == character_unit && info.actor_index == physics_no_index && !info.level_actor)
        return "the character";
    return text("unit %u actor %u", info.unit, info.actor_index);
}

/// A character of radius 0.4 walking along +x from x = -3 for `walk_frames` frames at 3 m/s,
/// through a level trigger volume at x = -2 (entered after 8 frames, left after 32), a
/// unit's trigger box at x = 0 (48 and 72) and up to a crate reporting touches at x = 2.5
/// (reached after 90); the distinct records it made, in order.
std::string character_walk(u32 walk_frames)
{
    Rig rig;
    PhysicsWorld &w = rig.make_bare_world();
    px::ShapeDesc floor = box_shape({20, 20, 0.5f});
    PhysicsActor *ground = w.create_actor_from(actor_template(0), &floor, 1, at(0, 0, -0.5f), nullptr);
    TriggerVolumeParams volume;
    volume.pose = at(-2, 0, 1);
    volume.box = {0.2f, 2, 1};
    memcpy(volume.targets, enter_and_leave, sizeof volume.targets);
    PhysicsActor *zone = w.create_trigger_volume(volume);
    px::ShapeDesc sensor = box_shape({0.2f, 2, 1}, {1, 1}, px::shape_trigger, px::trigger_on_enter | px::trigger_on_leave);
    PhysicsActor *unit_trigger = w.create_actor_from(actor_template(0), &sensor, 1, at(0, 0, 1), enter_and_leave);
    px::ShapeDesc box = box_shape({0.5f, 0.5f, 0.5f});
    PhysicsActor *crate = w.create_actor_from(actor_template(actor_dynamic, 1), &box, 1, at(2.5f, 0, 0.5f), touch_targets);
    MoverTemplate t;
    t.height = 1.8f;
    t.radius = 0.4f;
    PhysicsMover *character = w.create_mover_from(t, {-3, 0, 0}, character_unit);
    if (!zone || !unit_trigger || !crate || !character)
        return "not made";
    std::vector<std::string> seen;
    bool touched = false;
    auto note = [&](const std::string &s) {
        if (std::find(seen.begin(), seen.end(), s) == seen.end())
            seen.push_back(s);
    };
    for (u32 f = 0; f < walk_frames + 2; ++f) {
        if (f < walk_frames)
            w.move_mover(character, {0.05f, 0, -0.1f});
        rig.frames(1);
        for (const EventRecord &e : take_events(w)) {
            if (e.id == physics_trigger_event) {
                TriggerPayload p = e.as<TriggerPayload>();
                const char *name = w.resolve(p.trigger) == zone ? "level volume" : "unit trigger";
                note(text("%s %s by %s", name, p.kind == 0 ? "enter" : p.kind == 1 ? "leave" : "stay",
                          other_side(w, p.other).c_str()));
            } else if (e.id == physics_contact_event) {
                ContactPayload p = e.as<ContactPayload>();
                PhysicsActorId other = w.resolve(p.a) == crate ? p.b : p.a;
                // The first touch of the crate by something other than the ground: the
                // shoved crate runs ahead and is caught again, beginning and ending more.
                if (w.resolve(other) != ground && !touched) {
                    touched = true;
                    note(text("crate touch %s by %s", p.kind == 0 ? "begins" : "ends", other_side(w, other).c_str()));
                }
            }
        }
    }
    std::string out;
    for (const std::string &s : seen)
        out += (out.empty() ? "" : "; ") + s;
    return out.empty() ? "nothing" : out;
}

std::string character_through_triggers() { return character_walk(80); }
std::string character_into_crate() { return character_walk(110); }

// Touches within a frame ------------------------------------------------------------------

/// A ball at 60 m/s along +x, weightless, that passes a thin static post (or trigger) at
/// x = 0 whose side it overlaps by 3 cm beyond the skins for a sub-step or two; the records
/// of each frame that had any.
std::string fast_ball_past(bool trigger)
{
    Rig rig;
    PhysicsWorld &w = rig.make_bare_world();
    px::ShapeDesc post = box_shape({0.05f, 0.5f, 0.5f}, {1, 1}, trigger ? px::shape_trigger : 0u,
                                   trigger ? px::trigger_on_enter | px::trigger_on_leave : 0u);
    post.size = post.size + Vector3{physics_shape_skin, physics_shape_skin, physics_shape_skin};
    post.skin_width = physics_shape_skin;
    w.create_actor_from(actor_template(0), &post, 1, at(0, 0, 0), trigger ? enter_and_leave : nullptr);
    px::ShapeDesc ball;
    ball.kind = px::ShapeKind::Sphere;
    ball.size = {0.1f + physics_shape_skin, 0, 0};
    ball.skin_width = physics_shape_skin;
    ball.groups = groups_mask({1, 1});
    // The side of the post at y = 0.5 and the ball's source radius overlap by 3 cm.
    PhysicsActor *b = w.create_actor_from(actor_template(actor_dynamic | actor_disable_gravity, 1), &ball, 1,
                                          at(-3.1f, 0.5f + 0.1f - 0.03f, 0), touch_targets);
    w.scene()->set_linear_velocity(b->actor, {60, 0, 0});
    std::string out;
    for (u32 f = 1; f <= 12; ++f) {
        rig.frames(1);
        std::string records;
        for (const EventRecord &e : take_events(w)) {
            if (e.id == physics_contact_event)
                records += e.as<ContactPayload>().kind == 0 ? " touch begins" : " touch ends";
            else if (e.id == physics_trigger_event)
                records += e.as<TriggerPayload>().kind == 0 ? " enter" : e.as<TriggerPayload>().kind == 1 ? " leave" : " stay";
        }
        if (!records.empty())
            out += (out.empty() ? "" : "; ") + text("in one frame:%s", records.c_str());
    }
    if (translation(w.scene()->global_pose(b->actor)).x < 1)
        return "the ball did not pass";
    return out.empty() ? "nothing" : out;
}

std::string fast_ball_grazes_post() { return fast_ball_past(false); }
std::string fast_ball_through_trigger() { return fast_ball_past(true); }

TEST(PhysicsWorldBehaviour, EachRowKeepsItsRule)
{
    struct Case {
        const char *name;
        const char *rule;
        std::string (*run)();
        const char *expected;
    };
    const Case cases[] = {
        {"support's actor destroyed", "removing an actor wakes what touched it: the crate falls 1 m onto the ground (1 cm)",
         support_actor_destroyed, "the crate fell onto the ground"},
        {"support's unit destroyed", "a static actor removed with its unit wakes what rested on it (1 cm)",
         static_support_unit_destroyed, "the crate fell onto the ground"},
        {"support's collision switched off", "a static actor that stops colliding wakes what rested on it (1 cm)",
         static_support_collision_switched_off, "the crate fell onto the ground"},
        {"dynamic actor on a child node", "an actor starts where its node is: the node stays at (2, 0, 5) (1 cm)",
         dynamic_actor_on_child_node, "leaf at (2.00, 0.00, 5.00)"},
        {"static actor on a child node", "a static actor stands where its node is: its top at z 5.5 (1 cm)",
         static_actor_on_child_node, "top face hit at (2.00, 0.00, 5.50)"},
        {"static actor on a scaled node",
         "an actor has no scale: on a node scaled (0.2, 0.2, 3) its 1 m box stands unscaled where the node is (1 cm)",
         static_actor_on_scaled_node, "top face hit at (2.00, 0.00, 5.50)"},
        {"dynamic actor on a scaled node", "the node an actor moves keeps its own scale (1 cm)",
         dynamic_actor_on_scaled_node, "post at (2.00, 0.00, 5.00) scaled (0.20, 0.20, 3.00)"},
        {"ragdoll limbs on their own nodes", "each body starts on its own node and, weightless, stays there (1 cm)",
         ragdoll_limbs_on_their_nodes, "arm at (-1.00, 3.00, 5.00), leg at (1.00, 3.00, 6.00)"},
        {"character through two triggers",
         "a trigger sees the character's capsule enter and leave; the other side names the character's unit",
         character_through_triggers,
         "level volume enter by the character; level volume leave by the character; unit trigger enter by the "
         "character; unit trigger leave by the character"},
        {"character into a crate", "the crate the character walks into reports the touch, naming the character's unit",
         character_into_crate,
         "level volume enter by the character; level volume leave by the character; unit trigger enter by the "
         "character; unit trigger leave by the character; crate touch begins by the character"},
        {"fast ball grazing a post", "a touch that begins and ends within a frame is reported as both, in order",
         fast_ball_grazes_post, "in one frame: touch begins touch ends"},
        {"fast ball through a thin trigger", "a trigger entered and left within a frame reports enter then leave",
         fast_ball_through_trigger, "in one frame: enter leave"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected) << c.rule;
    }
}

} // namespace
} // namespace tallow::test

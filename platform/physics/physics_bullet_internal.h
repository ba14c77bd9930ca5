#pragma once
// The Bullet backend's own types, shared by its files: physics_bullet.cpp (SDK, actors,
// the step), physics_bullet_reports.cpp (touch reports, waking what a removal leaves),
// physics_bullet_queries.cpp (rays and overlaps), physics_bullet_kinematics.cpp,
// physics_bullet_joints.cpp and physics_bullet_controller.cpp; the contact solver is in
// physics_bullet_contact_solver.h. Nothing outside platform/physics/ includes this.
#include "foundation/log.h"
#include "foundation/memory/allocator.h"
#include "platform/physics/cooked_mesh.h"
#include "platform/physics/physics_bullet_broadphase.h"
#include "platform/physics/physics_bullet_contact_solver.h"
#include "platform/physics/physics_bullet_tasks.h"
#include "platform/physics/physics_layer.h"

#include <BulletCollision/CollisionShapes/btTriangleInfoMap.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <vector>

namespace tallow::px {

namespace bullet {

// A ray longer than this misses in Bullet's float build; no scene is that large.
constexpr f32 max_ray_length = 1.0e6f;
// Points of a manifold closer than this count as touching.
constexpr f32 touch_distance = 0.01f;
// How long (s) a body woken because what held it went stays awake at least.
constexpr f32 woken_counter = 0.4f;
// A contact bounces (by its restitution) only when it lands faster than this (m/s).
constexpr f32 bounce_threshold = 2.0f;

inline btTransform to_bt(const Matrix4x4 &m)
{
    // Engine rows are the axes; Bullet's basis columns are the axes.
    btMatrix3x3 basis(m.m[0][0], m.m[1][0], m.m[2][0], m.m[0][1], m.m[1][1], m.m[2][1], m.m[0][2], m.m[1][2],
                      m.m[2][2]);
    return btTransform(basis, btVector3(m.m[3][0], m.m[3][1], m.m[3][2]));
}

inline Matrix4x4 from_bt(const btTransform &t)
{
    const btMatrix3x3 &b = t.getBasis();
    const btVector3 &p = t.getOrigin();
    Matrix4x4 m = matrix4x4_identity;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m.m[row][col] = b[col][row];
    m.m[3][0] = p.x();
    m.m[3][1] = p.y();
    m.m[3][2] = p.z();
    return m;
}

inline Vector3 from_bt(const btVector3 &v) { return {v.x(), v.y(), v.z()}; }

inline bool finite(const Vector3 &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

inline bool finite_positive(f32 v) { return std::isfinite(v) && v > 0; }

} // namespace bullet

/// A solid's volume, centroid and second moment about its centroid (the integral of
/// r r^T over it, r from the centroid), in its own frame, for a density of 1.
struct MassShape {
    f32 volume = 0;
    btVector3 centroid{0, 0, 0};
    btMatrix3x3 moment{0, 0, 0, 0, 0, 0, 0, 0, 0};
};

struct Mesh {
    CookedMeshKind kind = CookedMeshKind::Convex;
    std::vector<f32> vertices;
    std::vector<i32> indices;
    btTriangleIndexVertexArray *triangles = nullptr;
    btCollisionShape *shape = nullptr;
    btTriangleInfoMap *edges = nullptr; // a triangle mesh's edge angles (physics_bullet_mesh_edges.cpp)
    MassShape mass;                     // a hull's
};

namespace bullet {

class BulletScene;

// Triangle meshes as one surface (physics_bullet_mesh_edges.cpp).
/// Notes the angles at a triangle mesh's edges, for contacts near them.
void note_inner_edges(Mesh &mesh);
/// Bullet's hook for new contact points; set when the SDK is made.
void set_up_mesh_contacts();
/// Marks an object carrying a triangle mesh: its contacts near inner edges are mended.
void mend_mesh_contacts(btCollisionObject &object);

/// What one shape of an actor whose shapes differ in their filters or flags says.
struct ShapeRule {
    GroupsMask groups;
    u32 flags = 0; // ShapeFlag
};

struct BulletActor final : Actor {
    BulletScene *scene = nullptr;
    Body *body = nullptr;
    btDefaultMotionState motion;
    std::vector<btCollisionShape *> owned_shapes; // the compound (if any) last
    std::vector<BulletActor *> ignored;
    GroupsMask groups;
    u64 order = 0; // creation order, for sorted reports
    u32 slot = 0;  // its place in the scene's actor list
    u32 contact_flags = 0;
    u32 trigger_status = 0;
    bool trigger = false;
    bool dynamic = false;
    bool kinematic = false;
    bool triangle_mesh = false; // among its shapes: it stays kinematic (or static)
    bool moved = false;         // kinematic: given a new target since the last results
    bool targeted = false;      // kinematic: in the scene's list of targets no step has reached yet
    bool awake = false;
    bool disable_collision = false;
    bool disable_gravity = false;
    u32 query_flags = 0; // shape_disable_raycasting / shape_disable_scene_queries of all its shapes
    // One rule per shape (its compound's child), when its shapes differ in their filters,
    // in the flags that switch collision or queries off, or in being triggers; empty when
    // they agree (then `groups`, `trigger` and the flags above hold for every shape). An
    // actor with trigger shapes among solid ones is no trigger itself: its trigger shapes
    // report, its solid ones collide. With rules, `groups` is the union
    // of the shapes' masks, which pairs and queries are first tested against.
    std::vector<ShapeRule> rules;
    f32 mass = 0;
    btVector3 inertia{0, 0, 0};
    f32 skin = 0; // how deep it may sink into what it touches
    f32 static_friction = 0, dynamic_friction = 0, restitution = 0; // its shapes' averages
    // The body's frame (its centre of mass and principal axes) in the actor's frame, and
    // the inverse; Bullet's body transform is actor pose x mass_frame.
    btTransform mass_frame = btTransform::getIdentity();
    btTransform mass_frame_inverse = btTransform::getIdentity();
    Matrix4x4 pose() const
    {
        return from_bt(body->getWorldTransform() * mass_frame_inverse);
    }
};

/// What a collision object's user index says it is; its user pointer is then that thing.
constexpr int object_actor = 1;
constexpr int object_controller = 2;
constexpr int object_controller_body = 3; // the kinematic body a controller pushes with

struct BulletJoint final : Joint {
    btTypedConstraint *constraint = nullptr;
    btJointFeedback feedback;
    btTypedConstraint *cone = nullptr; // a spherical joint's swing cone, beside `constraint`
    btJointFeedback cone_feedback;
    BulletActor *actors[2] = {};
    f32 max_force = 0, max_torque = 0;
    bool broken = false;
    bool reported = false;
    // A distance joint's spring, applied by the scene before each sub-step.
    JointSpring spring;
    btVector3 anchors[2]; // in each body's frame (the world's for a missing actor)
    // From the centre of mass of the side its load is read on to its anchor, when the
    // sub-step was solved.
    btVector3 lever{0, 0, 0};
};

struct BulletController final : Controller {
    btCollisionObject object; // seen by other controllers' sweeps and by rays, never by bodies
    btCapsuleShapeZ *shape = nullptr;
    // Kinematic, a skin wider than `shape`: what dynamic bodies meet. It is placed with
    // every move; the step takes its velocity from where the last step left it.
    Body *body = nullptr;
    btCapsuleShapeZ *body_shape = nullptr;
    GroupsMask groups;
    f64 position[3] = {};
    f32 radius = 0, height = 0, slope_limit = 0, step_offset = 0, skin = 0;
    u32 scene_changes = 0;
    u64 order = 0; // creation order, counted with the actors', for sorted reports
    /// A free body the pushing body touched: where, and the normal from the body back at it.
    struct Push {
        BulletActor *actor;
        btVector3 point, normal;
    };
    // What the pushing body touched in the last step, and in the sub-steps of the one being
    // taken: a move into such a body touches it, though the sweep may never reach a body
    // shoved ahead of it. Released actors leave both lists (forget_pairs).
    std::vector<Push> pushed, pushing;
    // The free bodies its last move found held against it (by a wall, or by bodies held so),
    // with the normal from each back at it: the pushing body stops them as a wall would, and
    // pushes them neither by its walk nor out of its own skin.
    std::vector<Push> held;
};

/// A touching pair of a sub-step, ordered by creation order (first < second, except that a
/// trigger's pair names the trigger first). A pair of an actor and a controller's capsule
/// names the actor first and the controller in `controller` (`b` null).
struct TouchPair {
    BulletActor *a;
    BulletActor *b;
    u64 key_a, key_b;
    Vector3 point;
    Vector3 normal_force;
    Vector3 friction_force;
    BulletController *controller = nullptr;
    bool operator<(const TouchPair &o) const { return key_a != o.key_a ? key_a < o.key_a : key_b < o.key_b; }
    bool same(const TouchPair &o) const { return key_a == o.key_a && key_b == o.key_b; }
};

/// A pair that began (`bit` the start or enter bit) or ended touching in a sub-step of the
/// step being taken, in the order the sub-steps found them.
struct TouchChange {
    TouchPair pair;
    u32 bit;
    u32 sub_step; // of the step being taken, from 1
    bool operator<(const TouchChange &o) const { return pair < o.pair || (pair.same(o.pair) && sub_step < o.sub_step); }
};

inline BulletActor *actor_of(const btCollisionObject *o)
{
    return o && o->getUserIndex() == object_actor ? static_cast<BulletActor *>(o->getUserPointer()) : nullptr;
}

/// The rule of an actor's child shape `child` (null when its shapes share one).
inline const ShapeRule *rule_of(const BulletActor *a, int child)
{
    return a && !a->rules.empty() && child >= 0 && u32(child) < a->rules.size() ? &a->rules[u32(child)] : nullptr;
}

/// True when a child shape of an actor with rules is a trigger.
inline bool trigger_child(const BulletActor *a, int child)
{
    const ShapeRule *r = rule_of(a, child);
    return r && (r->flags & shape_trigger);
}

/// True when a shape of `a` (child `child`) may push one of `b` (neither is a trigger).
inline bool shapes_collide(const BulletActor *a, int child_a, const BulletActor *b, int child_b)
{
    const ShapeRule *ra = rule_of(a, child_a), *rb = rule_of(b, child_b);
    if (!ra && !rb)
        return true;
    constexpr u32 off = shape_disable_collision | shape_disable_response | shape_trigger;
    if ((ra && (ra->flags & off)) || (rb && (rb->flags & off)))
        return false;
    return groups_collide(ra ? ra->groups : a->groups, rb ? rb->groups : b->groups);
}

inline BulletController *controller_of(const btCollisionObject *o)
{
    return o && o->getUserIndex() == object_controller ? static_cast<BulletController *>(o->getUserPointer()) : nullptr;
}

/// The controller whose pushing body `o` is.
inline BulletController *controller_body_of(const btCollisionObject *o)
{
    return o && o->getUserIndex() == object_controller_body ? static_cast<BulletController *>(o->getUserPointer())
                                                             : nullptr;
}

/// True when a controller's pushing body meets the actor: a free dynamic body (not
/// kinematic, not a trigger, not switched off) whose groups pass the controller's.
inline bool controller_pushes(const BulletController *c, const BulletActor *a)
{
    return c && a && a->dynamic && !a->kinematic && !a->trigger && !a->disable_collision &&
           groups_collide(c->groups, a->groups);
}

/// True when a controller's capsule is looked for in the actor's trigger shapes: it has
/// some that report, and their groups may pass the controller's.
inline bool controller_senses(const BulletController *c, const BulletActor *a)
{
    return c && a && a->trigger_status && !a->disable_collision && groups_collide(c->groups, a->groups);
}

/// Drops the points of a controller's pushing body on shapes of an actor with per-shape
/// rules that the controller may not push (triggers, shapes switched off, other groups).
inline void drop_refused_controller_points(btPersistentManifold &m)
{
    const BulletActor *a = actor_of(m.getBody0());
    const bool actor_first = a != nullptr;
    if (!a)
        a = actor_of(m.getBody1());
    const BulletController *c = controller_body_of(actor_first ? m.getBody1() : m.getBody0());
    if (!a || !c || a->rules.empty())
        return;
    constexpr u32 off = shape_disable_collision | shape_disable_response | shape_trigger;
    for (int k = m.getNumContacts() - 1; k >= 0; --k) {
        const btManifoldPoint &p = m.getContactPoint(k);
        const ShapeRule *r = rule_of(a, actor_first ? p.m_index0 : p.m_index1);
        if (r && ((r->flags & off) || !groups_collide(r->groups, c->groups)))
            m.removeContactPoint(k);
    }
}

/// Keeps a controller's pushing body from pushing a free body its last move found held:
/// the points between them hold the body off without driving it out of the pushing body's
/// shape, which would squeeze it into what holds it.
inline void hold_back_controller_points(btPersistentManifold &m)
{
    const BulletActor *a = actor_of(m.getBody0());
    const bool actor_first = a != nullptr;
    if (!a)
        a = actor_of(m.getBody1());
    const BulletController *c = controller_body_of(actor_first ? m.getBody1() : m.getBody0());
    if (!a || !c || c->held.empty())
        return;
    if (std::none_of(c->held.begin(), c->held.end(), [a](const BulletController::Push &p) { return p.actor == a; }))
        return;
    for (int k = 0; k < m.getNumContacts(); ++k) {
        btManifoldPoint &p = m.getContactPoint(k);
        p.m_distance1 = std::max(p.m_distance1, btScalar(0));
    }
}

/// True when a query with these settings sees the actor.
inline bool query_sees(const BulletActor *a, u32 shapes, const GroupsMask &groups, bool ray)
{
    if (!a || a->disable_collision || (a->query_flags & shape_disable_scene_queries))
        return false;
    if (ray && (a->query_flags & shape_disable_raycasting))
        return false;
    if (!(shapes & (a->dynamic ? query_dynamics : query_statics)))
        return false;
    return groups_collide(a->groups, groups);
}

/// The same for one child shape of an actor with per-shape rules.
inline bool query_sees_child(const BulletActor *a, int child, const GroupsMask &groups, bool ray)
{
    const ShapeRule *r = rule_of(a, child);
    if (!r)
        return true; // the actor's test held for all its shapes
    if (r->flags & (shape_disable_collision | shape_disable_scene_queries))
        return false;
    if (ray && (r->flags & shape_disable_raycasting))
        return false;
    return groups_collide(r->groups, groups);
}

struct GroupFilter final : btOverlapFilterCallback {
    bool needBroadphaseCollision(btBroadphaseProxy *p0, btBroadphaseProxy *p1) const override
    {
        auto *o0 = static_cast<btCollisionObject *>(p0->m_clientObject);
        auto *o1 = static_cast<btCollisionObject *>(p1->m_clientObject);
        BulletActor *a = actor_of(o0);
        BulletActor *b = actor_of(o1);
        if (!a || !b) {
            // A controller's pushing body pairs with the free bodies it may push, its capsule
            // with the triggers that may see it; query objects of our own never pair.
            if (BulletController *c = controller_body_of(o0))
                return controller_pushes(c, b);
            if (BulletController *c = controller_body_of(o1))
                return controller_pushes(c, a);
            if (BulletController *c = controller_of(o0))
                return controller_senses(c, b);
            return controller_senses(controller_of(o1), a);
        }
        if (a->disable_collision || b->disable_collision)
            return false;
        if (!a->dynamic && !b->dynamic)
            return false; // statics never pair with statics
        return groups_collide(a->groups, b->groups);
    }
};

class LineCollector final : public btIDebugDraw {
  public:
    std::vector<DebugLine> lines;
    int mode = DBG_NoDebug;
    void drawLine(const btVector3 &from, const btVector3 &to, const btVector3 &color) override
    {
        u32 c = u32(std::clamp(color.x(), 0.0f, 1.0f) * 255) << 16 | u32(std::clamp(color.y(), 0.0f, 1.0f) * 255) << 8 |
                u32(std::clamp(color.z(), 0.0f, 1.0f) * 255);
        lines.push_back({from_bt(from), from_bt(to), c});
    }
    void drawContactPoint(const btVector3 &, const btVector3 &, btScalar, int, const btVector3 &) override {}
    void reportErrorWarning(const char *) override {}
    void draw3dText(const btVector3 &, const char *) override {}
    void setDebugMode(int m) override { mode = m; }
    int getDebugMode() const override { return mode; }
};

/// Impulses a reporting pair took: in one sub-step, or summed over a step's.
struct PairImpulse {
    static constexpr u64 none = ~u64(0);
    u64 key_a, key_b;
    btVector3 normal, friction;
    bool taken = false; // a step's sum: the pair took an impulse since the last fetch
    bool operator<(const PairImpulse &o) const { return key_a != o.key_a ? key_a < o.key_a : key_b < o.key_b; }
};

class BulletSdk;

class BulletScene final : public IScene {
  public:
    BulletScene(Allocator &allocator, IErrorSink *errors, const SceneDesc &desc)
        : _allocator(allocator), _errors(errors), _desc(desc), _dispatcher(&_config),
          _world(&_dispatcher, &_broadphase, &_solver, &_config, &make_contact_solver)
    {
        _world.set_scheduler(desc.scheduler, desc.scheduler_threads);
        _world.set_bounds_from_any_thread(true);
        _world.set_lend_workers(&lend_contact_solver);
        SleepRules sleep;
        sleep.linear2 = desc.sleep_linear_velocity * desc.sleep_linear_velocity;
        sleep.angular2 = desc.sleep_angular_velocity * desc.sleep_angular_velocity;
        sleep.energy = desc.sleep_energy;
        sleep.wake_s = desc.wake_counter_s;
        _world.set_sleep_rules(sleep);
        // Only moving objects' bounds are worked out each sub-step; the layer hands the
        // broadphase the new bounds of whatever it places by hand (set_global_pose).
        _world.setForceUpdateAllAabbs(false);
        _world.setGravity(btVector3(desc.gravity.x, desc.gravity.y, desc.gravity.z));
        _world.getPairCache()->setOverlapFilterCallback(&_filter);
        _world.setDebugDrawer(&_lines);
        _world.setInternalTickCallback(&BulletScene::pre_tick, this, true);
        _world.setInternalTickCallback(&BulletScene::post_tick, this, false);
        _report_watch.scene = this;
        _world.set_group_watch(&_report_watch);
        _materials.push_back(Material{});
    }

    ~BulletScene() override
    {
        while (!_joints.empty())
            release_joint(_joints.back());
        while (!_controllers.empty())
            release_controller(_controllers.back());
        for (size_t i = _actors.size(); i-- > 0;)
            if (_actors[i])
                release_actor(_actors[i]);
    }

    static void pre_tick(btDynamicsWorld *world, btScalar dt)
    {
        BulletScene *scene = static_cast<BulletScene *>(world->getWorldUserInfo());
        scene->place_kinematic_moves(dt);
        scene->before_sub_step(dt);
        scene->pack_keys();
    }
    static void post_tick(btDynamicsWorld *world, btScalar dt)
    {
        BulletScene *scene = static_cast<BulletScene *>(world->getWorldUserInfo());
        scene->after_sub_step(dt);
        scene->note_touches();
    }

    u32 create_material(const Material &material) override
    {
        _materials.push_back(material);
        return u32(_materials.size() - 1);
    }

    Actor *create_actor(const ActorDesc &desc) override;
    void release_actor(Actor *actor) override;

    bool is_dynamic(const Actor *a) const override { return a && cast(a)->dynamic; }
    bool is_sleeping(const Actor *a) const override
    {
        return a && cast(a)->dynamic && !cast(a)->kinematic && !cast(a)->body->isActive();
    }
    bool read_body_flag(const Actor *a, BodyFlag flag) const override
    {
        if (!a)
            return false;
        switch (flag) {
        case body_kinematic: return cast(a)->kinematic;
        case body_disable_gravity: return cast(a)->disable_gravity;
        default: return (cast(a)->body->sleep_flags() & flag) != 0;
        }
    }
    void raise_body_flag(Actor *a, BodyFlag flag) override { set_body_flag(cast(a), flag, true); }
    void clear_body_flag(Actor *a, BodyFlag flag) override { set_body_flag(cast(a), flag, false); }

    Matrix4x4 global_pose(const Actor *a) const override { return a ? cast(a)->pose() : matrix4x4_identity; }

    void set_global_pose(Actor *actor, const Matrix4x4 &pose) override
    {
        if (!actor)
            return;
        BulletActor *a = cast(actor);
        wake_touching(a); // placed by hand, it leaves what rested on it where it was
        btTransform t = to_bt(pose) * a->mass_frame;
        a->body->setWorldTransform(t);
        a->body->setInterpolationWorldTransform(t);
        a->motion.m_graphicsWorldTrans = to_bt(pose);
        if (a->dynamic) {
            a->body->setLinearVelocity(btVector3(0, 0, 0));
            a->body->setAngularVelocity(btVector3(0, 0, 0));
            a->body->setInterpolationLinearVelocity(btVector3(0, 0, 0));
            a->body->setInterpolationAngularVelocity(btVector3(0, 0, 0));
            a->body->activate(true);
        }
        _world.updateSingleAabb(a->body);
    }

    void move_global_pose(Actor *actor, const Matrix4x4 &pose) override; // physics_bullet_kinematics.cpp

    Vector3 linear_velocity(const Actor *a) const override
    {
        return a ? from_bt(cast(a)->body->getLinearVelocity()) : Vector3{};
    }
    void set_linear_velocity(Actor *a, const Vector3 &v) override
    {
        if (a && cast(a)->dynamic) {
            cast(a)->body->setLinearVelocity(btVector3(v.x, v.y, v.z));
            cast(a)->body->activate(true);
        }
    }

    void set_groups_mask(Actor *actor, const GroupsMask &mask) override
    {
        if (!actor)
            return;
        BulletActor *a = cast(actor);
        wake_touching(a); // what rested on it may no longer
        a->groups = mask;
        for (ShapeRule &r : a->rules)
            r.groups = mask;
        // Pairs the new mask refuses must go now, and pairs it allows must be found again.
        btBroadphaseProxy *proxy = a->body->getBroadphaseHandle();
        if (proxy)
            _world.getPairCache()->cleanProxyFromPairs(proxy, &_dispatcher);
        _world.removeRigidBody(a->body);
        add_body(a);
    }

    void set_contact_report_flags(Actor *a, u32 flags) override
    {
        if (a)
            cast(a)->contact_flags = flags;
    }

    void ignore_pair(Actor *actor_a, Actor *actor_b) override
    {
        if (!actor_a || !actor_b || actor_a == actor_b)
            return;
        BulletActor *a = cast(actor_a), *b = cast(actor_b);
        a->body->setIgnoreCollisionCheck(b->body, true);
        b->body->setIgnoreCollisionCheck(a->body, true);
        a->ignored.push_back(b);
        b->ignored.push_back(a);
    }

    void simulate(f32 dt) override
    {
        if (!(dt >= 0) || !std::isfinite(dt))
            return;
        begin_kinematic_moves();
        end_kinematic_moves(_world.stepSimulation(dt, int(_desc.max_sub_steps), _desc.sub_step_s));
    }

    void fetch_results() override;

    bool collision_disabled(const Actor *a) const override { return a && cast(a)->disable_collision; }
    void set_collision_disabled(Actor *actor, bool disabled) override;
    f32 mass(const Actor *a) const override { return a && cast(a)->dynamic ? cast(a)->mass : 0.0f; }
    f32 linear_damping(const Actor *a) const override
    {
        return a && cast(a)->dynamic ? cast(a)->body->linear_damping() : 0.0f;
    }
    f32 angular_damping(const Actor *a) const override
    {
        return a && cast(a)->dynamic ? cast(a)->body->angular_damping() : 0.0f;
    }
    void set_damping(Actor *a, f32 linear, f32 angular) override
    {
        if (!a || !cast(a)->dynamic || !(std::isfinite(linear) && linear >= 0) ||
            !(std::isfinite(angular) && angular >= 0))
            return;
        cast(a)->body->set_damping(linear, angular, _desc.sub_step_s);
        apply_gravity(cast(a));
    }
    Vector3 angular_velocity(const Actor *a) const override
    {
        return a ? from_bt(cast(a)->body->getAngularVelocity()) : Vector3{};
    }
    void set_angular_velocity(Actor *a, const Vector3 &v) override
    {
        if (a && cast(a)->dynamic && !cast(a)->kinematic) {
            cast(a)->body->setAngularVelocity(btVector3(v.x, v.y, v.z));
            cast(a)->body->activate(true);
        }
    }
    Vector3 point_velocity(const Actor *a, const Vector3 &point) const override
    {
        if (!a || !cast(a)->dynamic)
            return {};
        const btRigidBody *b = cast(a)->body;
        return from_bt(b->getVelocityInLocalPoint(btVector3(point.x, point.y, point.z) - b->getCenterOfMassPosition()));
    }
    void add_force(Actor *actor, const Vector3 &force, ForceMode mode, bool wake) override;
    void add_force_at_position(Actor *actor, const Vector3 &force, const Vector3 &position, ForceMode mode,
                               bool wake) override;
    void add_torque(Actor *actor, const Vector3 &torque, ForceMode mode, bool wake) override;
    void wake_up(Actor *a, f32 counter) override;
    Vector3 mass_space_inertia(const Actor *a) const override
    {
        return a && cast(a)->dynamic ? from_bt(cast(a)->inertia) : Vector3{};
    }

    bool raycast_any(const Vector3 &origin, const Vector3 &direction, f32 length, u32 shapes,
                     const GroupsMask &groups) const override;
    bool raycast_closest(const Vector3 &origin, const Vector3 &direction, f32 length, u32 shapes,
                         const GroupsMask &groups, RayHit &out_hit) const override;
    u32 raycast_all(const Vector3 &origin, const Vector3 &direction, f32 length, u32 shapes, const GroupsMask &groups,
                    IRayHitReport &report) const override;
    u32 overlap(const OverlapShape &shape, u32 shapes, const GroupsMask &groups, Actor **out_actors,
                u32 capacity) const override;

    Joint *create_joint(const JointDesc &desc) override;
    void release_joint(Joint *joint) override;
    bool is_joint_broken(const Joint *joint) const override
    {
        return joint && static_cast<const BulletJoint *>(joint)->broken;
    }

    Controller *create_controller(const ControllerDesc &desc) override;
    void release_controller(Controller *controller) override;
    u32 move_controller(Controller *controller, const Vector3 &displacement, f32 min_distance,
                        const GroupsMask &groups) override;
    void controller_position(const Controller *controller, f64 out_position[3]) const override;
    void set_controller_position(Controller *controller, const f64 position[3]) override;
    void report_scene_changed(Controller *controller) override;
    /// Puts a controller's capsule and body at `position` (the body to be carried there
    /// by the next step).
    void place_controller(BulletController *c, const f64 position[3]);
    void set_controller_groups(BulletController *c, const GroupsMask &groups);
    /// Reports a kept move's hits, and the free bodies its pushing body touched that lie
    /// where the move goes: each body or controller once.
    void report_hits(BulletController *c, const ControllerHit *hits, u32 hit_count, const Vector3 &direction,
                     f32 motion_length);

    // Kinematic moves (physics_bullet_kinematics.cpp): a kinematic actor goes from where the
    // last step left it to its target at an even pace over the step's sub-steps, as its
    // velocity says, and is at the target when the step ends.
    /// Before a step: the moves of the actors given targets.
    void begin_kinematic_moves();
    /// Before each sub-step: each moving actor where its move has brought it.
    void place_kinematic_moves(f32 dt);
    /// After a step of `sub_steps`: each moved actor at its target (none taken: kept for the next).
    void end_kinematic_moves(int sub_steps);

    /// Before each sub-step: distance springs. After each: joint breaking.
    void before_sub_step(f32 dt);
    void after_sub_step(f32 dt);
    /// After each sub-step: the impulses the reporting pairs took in it and the pairs that
    /// began or ended touching, for the step's reports. The manifolds of the groups a pooled
    /// solve settled were walked by the tasks that solved them; the rest are walked here, on
    /// the step's workers when there are many; then the slots are merged in manifold order.
    void note_touches();
    btDiscreteDynamicsWorld &world() { return _world; }

    void set_debug_lines(bool on) override
    {
        _lines.setDebugMode(on ? btIDebugDraw::DBG_DrawWireframe : btIDebugDraw::DBG_NoDebug);
        _lines.lines.clear();
    }
    u32 debug_lines(const DebugLine *&out_lines) const override
    {
        out_lines = _lines.lines.data();
        return u32(_lines.lines.size());
    }
    u32 actor_count() const override { return u32(_actors.size()) - _released_slots; }

    void report(u32 code, const char *message)
    {
        if (_errors)
            _errors->report_error(code, message, __FILE__, __LINE__);
    }

  private:
    static BulletActor *cast(Actor *a) { return static_cast<BulletActor *>(a); }
    static const BulletActor *cast(const Actor *a) { return static_cast<const BulletActor *>(a); }

    btCollisionShape *make_shape(const ShapeDesc &s, bool dynamic, bool kinematic, BulletActor &a, const char *&error);
    void set_body_flag(BulletActor *a, BodyFlag flag, bool on);
    void settle_kinematic(BulletActor *a);
    void apply_body_state(BulletActor *a);
    void add_body(BulletActor *a)
    {
        // The filter callback decides every pair; Bullet's own groups stay all-pass.
        _world.addRigidBody(a->body, -1, -1);
        apply_gravity(a);
    }
    /// The world's gravity on a free body (none when switched off), scaled for its damping.
    void apply_gravity(BulletActor *a)
    {
        if (a->dynamic && !a->kinematic)
            a->body->setGravity(a->disable_gravity ? btVector3(0, 0, 0)
                                                   : _world.getGravity() * a->body->gravity_scale());
    }
    /// Whether a pair took an impulse since the last fetch, as far as one manifold's task
    /// can tell: unknown until a point needs it looked up; no_before when no earlier
    /// sub-step's did, though another manifold of the pair (a compound's) may in this one.
    enum class PushSeen : u8 { yes, unknown, no_before };
    /// What one manifold took and touches in a sub-step: its impulse sum (a reporting pair's),
    /// at most one contact pair and one trigger pair, or a controller's pushing body's
    /// manifold, which the listing takes in its turn.
    struct ManifoldSlot {
        enum : u8 {
            contact_found = 1,
            trigger_found = 2,
            of_controller = 4,
            impulse_found = 8,
            recheck = 16, // the touch depends on a push the task could not see
        };
        static constexpr u32 none = ~u32(0);
        u8 found;
        u32 sum_at;     // the pair's entry in _impulses from the earlier sub-steps, or none
        u32 contact_at; // the contact pair's in _contacts (the last sub-step's), or none
        u32 trigger_at; // the trigger pair's in _triggers, or none
        u32 walked;     // the _walk_stamp of the solve whose task walked it (0: none)
        PairImpulse impulse;
        TouchPair contact, trigger;
    };
    /// One manifold's slot; reads only, so manifolds are looked at in parallel. It reads the
    /// manifold's points and its bodies' places and sleep, which are final for the sub-step
    /// once the manifold's island is solved and its bodies settled (a kinematic body's only
    /// after the solve), and the lists' keys, packed before the sub-step.
    void walk_manifold(const btPersistentManifold &m, ManifoldSlot &out) const;
    /// Packs the keys of the lists the walks search (before each sub-step: the lists change
    /// only between the walks, in the listing, a fetch or a release).
    void pack_keys();
    /// Walks the manifolds of each group a pooled solve settles, in the task that solved it,
    /// while the bodies' lines are still in its core's cache.
    struct ReportWatch final : SplitWorld::GroupWatch {
        BulletScene *scene = nullptr;
        void solve_begins(int manifolds) override;
        void group_settled(btPersistentManifold *const *manifolds, int count) override;
    };
    /// Where a slot's pairs were in the last sub-step's lists.
    void find_touching(ManifoldSlot &out) const;
    /// A pair's keys alone, for the lists the walk's tasks search.
    struct PairKey {
        u64 a, b;
        bool operator<(const PairKey &o) const { return a != o.a ? a < o.a : b < o.b; }
    };
    /// The pair's place in sorted keys, or ManifoldSlot::none.
    static u32 find_key(const std::vector<PairKey> &keys, u64 key_a, u64 key_b);
    /// The sub-step's touching contact (or trigger) pairs, sorted, one entry per pair, and
    /// the changes against the last sub-step's.
    void list_touching(bool contacts);
    /// A manifold between two actors.
    void collect_manifold_touch(const btPersistentManifold &m, BulletActor *a, BulletActor *b, PushSeen push,
                                ManifoldSlot &out) const;
    void collect_touching_shapes(const btPersistentManifold &m, BulletActor *a, BulletActor *b, PushSeen push,
                                 ManifoldSlot &out) const;
    /// A manifold of a controller's capsule and a trigger that may see it.
    void collect_capsule_touch(const btPersistentManifold &m, ManifoldSlot &out) const;
    /// A manifold of a controller's pushing body (with an actor that reports touches: into
    /// the step's controller touches).
    void collect_controller_touch(const btPersistentManifold &m);
    /// Notes that a controller's pushing body touches the free body `a` in this sub-step.
    void note_push(const btPersistentManifold &m, BulletActor *a, BulletController *c, bool actor_first);
    /// At the end of a step: the controllers' touches of the step against the last step's.
    void note_controller_touches();
    /// True when the pair (its TouchPair keys) took an impulse since the last fetch.
    bool pushed(u64 key_a, u64 key_b) const;
    /// Adds this sub-step's sums (the slots', in manifold order) to the step's.
    void add_step_impulses();
    /// After a fetch: no pair has taken an impulse since; those of the step fetched stay
    /// listed for the next.
    void restart_impulses();
    /// The pair's summed forces over the step's simulated time.
    void pair_forces(TouchPair &pair) const;
    /// Reports the step's touch changes and, for triggers, the stays.
    void report_touches(std::vector<TouchChange> &changes, const std::vector<TouchPair> &touching, bool triggers);
    /// Wakes the free dynamic actors `a` touches or is jointed to.
    void wake_touching(const BulletActor *a);
    /// Forgets the pairs that name an actor or a controller being released.
    void forget_pairs(const BulletActor *a, const BulletController *c);

    Allocator &_allocator;
    IErrorSink *_errors;
    SceneDesc _desc;
    btDefaultCollisionConfiguration _config;
    SplitDispatcher _dispatcher;
    SweepBroadphase _broadphase;
    ContactSolver _solver;
    SplitWorld _world;
    GroupFilter _filter;
    LineCollector _lines;
    std::vector<Material> _materials;
    // In creation order. A released actor leaves a null in its place, so a release takes no
    // walk of the list; the nulls go in one pass before the next step's results are read.
    std::vector<BulletActor *> _actors;
    u32 _released_slots = 0; // nulls in _actors
    void compact_actors();
    u64 _next_order = 1;
    std::vector<TouchPair> _contacts, _triggers;         // touching at the last sub-step
    std::vector<TouchPair> _new_contacts, _new_triggers; // scratch, kept for its capacity
    std::vector<ManifoldSlot> _slots;                     // one sub-step's, by manifold
    // One sub-step's listing: by pair of the last sub-step, the first manifold touching it
    // again (or none); the manifolds of pairs new to it.
    std::vector<u32> _contact_again, _trigger_again;
    std::vector<u32> _fresh_contacts, _fresh_triggers;
    std::vector<PairKey> _impulse_keys, _contact_keys, _trigger_keys; // the lists' keys, as the sub-step began
    ReportWatch _report_watch;
    u32 _walk_stamp = 0;            // of the last solve whose tasks walked their groups' manifolds
    bool _walk_open = false;        // this sub-step's solve tasks walk their groups' manifolds
    std::atomic<int> _walked_count{0}; // manifolds they walked
    std::vector<u32> _unwalked;     // the sub-step's manifolds no solve task walked
    std::vector<TouchChange> _contact_changes, _trigger_changes; // of the step being taken
    std::vector<TouchPair> _controller_contacts;      // controllers' bodies touching in the last step
    std::vector<TouchPair> _step_controller_contacts; // ... in the sub-steps of this one
    std::vector<Actor *> _woke, _slept;
    /// A kinematic actor's move over the step under way (its body's frames).
    struct KinematicMove {
        BulletActor *actor;
        btTransform from, to;
    };
    std::vector<BulletActor *> _targeted; // kinematic actors given a target no step has reached yet
    std::vector<KinematicMove> _moves;    // of the step under way
    u32 _move_sub_step = 0;               // the sub-step of the step under way about to be taken
    std::vector<BulletJoint *> _joints;
    std::vector<BulletController *> _controllers;
    // Of the reporting pairs, one entry each, sorted by pair: the impulses of the sub-steps
    // since the last fetch, summed in their order (a sub-step's by manifold); and the pairs
    // pushed in the step before, not taken yet.
    std::vector<PairImpulse> _impulses;
    std::vector<PairImpulse> _merged_impulses; // scratch, kept for its capacity
    std::vector<PairImpulse> _new_impulses;    // a sub-step's pairs not yet in _impulses
    u32 _sub_steps = 0;                 // since the last fetch
};


} // namespace bullet
} // namespace tallow::px

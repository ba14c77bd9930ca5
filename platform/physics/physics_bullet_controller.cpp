// The capsule character controller of the Bullet backend (Bullet has none that answers a
// move at once): a move is three swept passes of the capsule, z up. (1) Up by the move's
// rise plus the step offset when the move goes sideways; (2) sideways, sliding along what
// blocks it (at most four times); (3) down by the move's fall plus the step taken. Every
// pass stops the skin width short of what it meets. Raised by a step, everything the
// sideways pass meets is a wall, so it climbs steps up to its step offset and no higher;
// on its feet (no step offset, or a ceiling in the way) it walks up ground no steeper than
// its slope limit. When the step lands it on ground steeper than that, the move is tried
// again without the step: it climbs no slope beyond its limit. A landing on ground it may
// stand on sets "down"; a blocking hit sideways, or steep ground below, "sides"; a hit in
// the up pass while rising "up". Hits are reported for the try that is kept. Other
// controllers block it; triggers and actors without contact response do not. Before the
// passes, a capsule that overlaps a static or kinematic shape (placed into it, or moved into
// by it) is put a skin clear of it: a pass stops short of what lies ahead, never out of
// what it starts in.
//
// Dynamic bodies stop against it too: each controller carries a kinematic body, its
// capsule grown by the skin width, that is placed with every move. The move stops the
// capsule a skin short of a body it walks into, so the grown capsule touches that body,
// and the next step gives the kinematic body the velocity that carries it from where the
// step before left it, plus the part of the walk such bodies held back: the solver pushes
// them along at the speed of the walk. Not a body that cannot give way (held by a wall, or by
// bodies held so, in the last step's contacts): pushed with infinite mass, it would be
// squeezed into what holds it until it sprang back out through the capsule. The capsule
// stops at it as at a wall, and the pushing body meets it as one: with none of the walk
// that went towards it, and never driving it out of its own shape (the contact solver holds
// it off, no more), move after move. Rays see the controller's own capsule (a dynamic shape of its
// groups, with no actor); overlaps do not report it.
//
// Reports: the capsule is seen by the trigger shapes whose groups pass the controller's
// (enter, stay and leave, as an actor would be), and the pushing body touches the free
// bodies it pushes, which report those touches when they asked for them. A move reports
// each body or controller it touches once: what its sweeps met, and the free bodies the
// pushing body touched in the last step that lie where the move goes (the body shoves a
// free box ahead, often beyond the reach of the next move's sweep).
#include "platform/physics/physics_bullet_internal.h"

namespace tallow::px {
namespace bullet {

namespace {

constexpr int max_slides = 4;
// How far past the skin a surface still counts as touched at the end of a move.
constexpr f32 touch_margin = 0.01f;

struct Sweep final : btCollisionWorld::ConvexResultCallback {
    Sweep(const btCollisionObject *self, const GroupsMask &groups, const btVector3 &direction)
        : self(self), groups(groups), direction(direction)
    {
    }
    bool needsCollision(btBroadphaseProxy *proxy) const override
    {
        auto *o = static_cast<const btCollisionObject *>(proxy->m_clientObject);
        if (o == self)
            return false;
        if (controller_of(o))
            return true;
        const BulletActor *a = actor_of(o);
        if (!a || a->disable_collision || a->trigger ||
            (o->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE))
            return false;
        return groups_collide(a->groups, groups);
    }
    btScalar addSingleResult(btCollisionWorld::LocalConvexResult &r, bool normal_in_world) override
    {
        // A shape of an actor with per-shape rules that this controller may not touch.
        if (const ShapeRule *rule = r.m_localShapeInfo ? rule_of(actor_of(r.m_hitCollisionObject),
                                                                   r.m_localShapeInfo->m_triangleIndex)
                                                       : nullptr)
            if ((rule->flags & (shape_disable_collision | shape_disable_response | shape_trigger)) ||
                !groups_collide(rule->groups, groups))
                return m_closestHitFraction;
        btVector3 n = normal_in_world ? r.m_hitNormalLocal
                                      : r.m_hitCollisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
        // Surfaces the capsule slides along or moves away from do not stop it.
        if (n.dot(direction) > -1e-4f)
            return m_closestHitFraction;
        if (r.m_hitFraction < m_closestHitFraction) {
            m_closestHitFraction = r.m_hitFraction;
            normal = n;
            point = r.m_hitPointLocal; // in the world, as the sweep gives it
            object = r.m_hitCollisionObject;
        }
        return m_closestHitFraction;
    }
    const btCollisionObject *self;
    GroupsMask groups;
    btVector3 direction;
    btVector3 normal{0, 0, 1};
    btVector3 point{0, 0, 0};
    const btCollisionObject *object = nullptr;
};

/// A ray that sees what blocks the controller.
struct GroundRay final : btCollisionWorld::ClosestRayResultCallback {
    GroundRay(const btCollisionObject *self, const GroupsMask &groups, const btVector3 &from, const btVector3 &to)
        : ClosestRayResultCallback(from, to), self(self), groups(groups)
    {
    }
    btScalar addSingleResult(btCollisionWorld::LocalRayResult &r, bool normal_in_world) override
    {
        const ShapeRule *rule =
            r.m_localShapeInfo ? rule_of(actor_of(r.m_collisionObject), r.m_localShapeInfo->m_triangleIndex) : nullptr;
        if (rule && ((rule->flags & (shape_disable_collision | shape_disable_response | shape_trigger)) ||
                     !groups_collide(rule->groups, groups)))
            return m_closestHitFraction;
        return ClosestRayResultCallback::addSingleResult(r, normal_in_world);
    }
    bool needsCollision(btBroadphaseProxy *proxy) const override
    {
        auto *o = static_cast<const btCollisionObject *>(proxy->m_clientObject);
        if (o == self || controller_of(o))
            return false;
        const BulletActor *a = actor_of(o);
        return a && !a->disable_collision && !a->trigger &&
               !(o->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) && groups_collide(a->groups, groups);
    }
    const btCollisionObject *self;
    GroupsMask groups;
};

// How many free bodies, one pressing on the next, a push is followed through to find what
// holds them.
constexpr u32 max_held_chain = 16;
// A contact holds a body against a push when its normal (from what touches the body, into
// the body) turns back against the push by more than this cosine (45 degrees): a wall, or
// ground too steep to shove a body up.
constexpr f32 holding_cosine = 0.7f;
// The widest gap (past the skins) at which it holds: a body a centimetre short of a wall
// gives way by that centimetre, and is pushed up to it.
constexpr f32 holding_gap = 0.002f;

/// Whether free body `body` cannot give way to a push along `direction` (horizontal, unit):
/// touching it, and pressing back against the push, is something that does not move when
/// pushed (a static or kinematic body, another controller's pushing body), or a free body
/// held so in turn. Reads the contacts of the last step.
bool held_against_push(btDispatcher &dispatcher, const btCollisionObject *body, const btVector3 &direction,
                       const BulletController *self)
{
    const btCollisionObject *chain[max_held_chain] = {body};
    u32 count = 1;
    const int manifolds = dispatcher.getNumManifolds();
    for (u32 next = 0; next < count; ++next) {
        const btCollisionObject *pushed = chain[next];
        for (int i = 0; i < manifolds; ++i) {
            const btPersistentManifold *m = dispatcher.getManifoldByIndexInternal(i);
            const bool first = m->getBody0() == pushed;
            if (!first && m->getBody1() != pushed)
                continue;
            const btCollisionObject *other = first ? m->getBody1() : m->getBody0();
            const BulletActor *a = actor_of(other);
            const BulletController *pusher = controller_body_of(other);
            if (pusher == self || (!a && !pusher))
                continue;
            if (a && (a->trigger || a->disable_collision ||
                      (other->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE)))
                continue;
            bool presses = false;
            for (int k = 0; k < m->getNumContacts() && !presses; ++k) {
                const btManifoldPoint &p = m->getContactPoint(k);
                if (p.getDistance() > holding_gap)
                    continue;
                if (a) {
                    const ShapeRule *rule = rule_of(a, first ? p.m_index1 : p.m_index0);
                    if (rule && (rule->flags & (shape_disable_collision | shape_disable_response | shape_trigger)))
                        continue;
                }
                // The normal on body 1 points from it to body 0.
                const btVector3 into = first ? p.m_normalWorldOnB : -p.m_normalWorldOnB;
                presses = into.dot(direction) < -holding_cosine;
            }
            if (!presses)
                continue;
            if (pusher || !a->dynamic || a->kinematic)
                return true;
            if (std::find(chain, chain + count, other) == chain + count && count < max_held_chain)
                chain[count++] = other;
        }
    }
    return false;
}

// A capsule that overlaps what blocks it by more than this (metres) when a move starts was
// placed into it (or the shape moved into the capsule): the move first puts it a skin clear.
// One within its skin, not into the surface, is left where it is: moves end so (a move down
// onto a floor beside a step ends within the skin of the step's edge), and the passes take
// such a surface as touched.
constexpr f32 overlap_tolerance = 0.001f;
// The most surfaces, deepest first, that one move puts it clear of (a floor, two walls and a
// ceiling of a corner it was placed into).
constexpr int max_overlaps = 4;

/// The deepest overlap of a controller's capsule (`probe`) with what does not give way to it:
/// static and kinematic actors its groups collide with. Free bodies are left to its pushing
/// body, other controllers to their own moves.
struct Overlap final : btCollisionWorld::ContactResultCallback {
    Overlap(const btCollisionObject *probe, const GroupsMask &groups) : probe(probe), groups(groups) {}
    bool needsCollision(btBroadphaseProxy *proxy) const override
    {
        auto *o = static_cast<const btCollisionObject *>(proxy->m_clientObject);
        const BulletActor *a = actor_of(o);
        return a && (!a->dynamic || a->kinematic) && !a->disable_collision && !a->trigger &&
               !(o->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE) && groups_collide(a->groups, groups);
    }
    btScalar addSingleResult(btManifoldPoint &point, const btCollisionObjectWrapper *a, int, int index_a,
                             const btCollisionObjectWrapper *b, int, int index_b) override
    {
        const btScalar depth = -point.getDistance();
        if (!(depth > overlap_tolerance))
            return 0;
        const bool probe_first = a->getCollisionObject() == probe;
        const BulletActor *actor = actor_of(probe_first ? b->getCollisionObject() : a->getCollisionObject());
        if (const ShapeRule *rule = rule_of(actor, probe_first ? index_b : index_a))
            if ((rule->flags & (shape_disable_collision | shape_disable_response | shape_trigger)) ||
                !groups_collide(rule->groups, groups))
                return 0;
        // The normal on body b points from it at body a: out of the surface, at the probe.
        const btVector3 out = probe_first ? point.m_normalWorldOnB : -point.m_normalWorldOnB;
        if (!out.fuzzyZero() && deeper(depth, out)) {
            deepest = depth;
            normal = out.normalized();
        }
        return 0;
    }
    // Deeper first; equal depths by their normals, so the order Bullet finds them in plays no
    // part.
    bool deeper(btScalar depth, const btVector3 &n) const
    {
        if (depth != deepest)
            return depth > deepest;
        for (int i : {2, 0, 1})
            if (n[i] != normal[i])
                return n[i] > normal[i];
        return false;
    }
    const btCollisionObject *probe;
    GroupsMask groups;
    btScalar deepest = 0;
    btVector3 normal{0, 0, 0};
};

/// Where a controller at `pos` is put a skin clear of the static and kinematic shapes its
/// capsule overlaps: out along the deepest overlap's normal, then the next. The passes of a
/// move only stop it short of surfaces ahead: from inside one, a move down stayed there.
btVector3 clear_of_overlaps(btCollisionWorld &world, const BulletController *c, btVector3 pos)
{
    btCollisionObject probe;
    probe.setCollisionShape(c->shape);
    for (int i = 0; i < max_overlaps; ++i) {
        probe.setWorldTransform(btTransform(btQuaternion::getIdentity(), pos));
        Overlap overlap(&probe, c->groups);
        world.contactTest(&probe, overlap);
        if (overlap.deepest <= 0)
            break;
        pos += overlap.normal * (overlap.deepest + c->skin);
    }
    return pos;
}

} // namespace

Controller *BulletScene::create_controller(const ControllerDesc &desc)
{
    bool sound = finite_positive(desc.radius) && finite_positive(desc.height) && std::isfinite(desc.slope_limit) &&
                 std::isfinite(desc.step_offset) && desc.step_offset >= 0 && std::isfinite(desc.skin_width) &&
                 desc.skin_width >= 0;
    for (f64 p : desc.position)
        sound = sound && std::isfinite(p);
    if (!sound) {
        report(error_invalid_parameter, "create_controller: radius and height must be above zero, numbers finite");
        return nullptr;
    }
    void *block = _allocator.allocate(sizeof(BulletController), 16);
    if (!block) {
        report(error_out_of_memory, "create_controller: out of memory");
        return nullptr;
    }
    BulletController *c = new (block) BulletController();
    c->user_data = desc.user_data;
    c->radius = desc.radius;
    c->height = desc.height;
    c->slope_limit = desc.slope_limit;
    c->step_offset = desc.step_offset;
    c->skin = desc.skin_width;
    c->order = _next_order++;
    c->shape = new btCapsuleShapeZ(desc.radius, desc.height);
    c->object.setCollisionShape(c->shape);
    c->object.setUserPointer(c);
    c->object.setUserIndex(object_controller);
    c->object.setCollisionFlags(btCollisionObject::CF_NO_CONTACT_RESPONSE | btCollisionObject::CF_KINEMATIC_OBJECT);
    _world.addCollisionObject(&c->object, btBroadphaseProxy::KinematicFilter, btBroadphaseProxy::AllFilter);
    c->groups = desc.groups;
    c->body_shape = new btCapsuleShapeZ(desc.radius + desc.skin_width, desc.height);
    btRigidBody::btRigidBodyConstructionInfo info(0, nullptr, c->body_shape);
    info.m_friction = 0; // it pushes, it does not drag
    info.m_restitution = 0;
    c->body = new Body(info);
    c->body->setUserPointer(c);
    c->body->setUserIndex(object_controller_body);
    c->body->setCollisionFlags(c->body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    // The filter callback decides its pairs (free bodies of its groups).
    _world.addRigidBody(c->body, -1, -1);
    _controllers.push_back(c);
    set_controller_position(c, desc.position);
    return c;
}

void BulletScene::release_controller(Controller *controller)
{
    auto it = std::find(_controllers.begin(), _controllers.end(), controller);
    if (it == _controllers.end())
        return;
    BulletController *c = *it;
    forget_pairs(nullptr, c);
    _world.removeRigidBody(c->body);
    delete c->body;
    delete c->body_shape;
    _world.removeCollisionObject(&c->object);
    delete c->shape;
    _controllers.erase(it);
    c->~BulletController();
    _allocator.deallocate(c);
}

void BulletScene::controller_position(const Controller *controller, f64 out_position[3]) const
{
    auto *c = static_cast<const BulletController *>(controller);
    for (int i = 0; i < 3; ++i)
        out_position[i] = c ? c->position[i] : 0.0;
}

void BulletScene::set_controller_position(Controller *controller, const f64 position[3])
{
    auto *c = static_cast<BulletController *>(controller);
    if (!c || !std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2]))
        return;
    place_controller(c, position);
    c->pushed.clear(); // what it touched where it stood is not where it is
    c->held.clear();
    // Placed, not moved: no velocity to push with.
    c->body->setInterpolationWorldTransform(c->body->getWorldTransform());
    c->body->setLinearVelocity(btVector3(0, 0, 0));
}

void BulletScene::place_controller(BulletController *c, const f64 position[3])
{
    for (int i = 0; i < 3; ++i)
        c->position[i] = position[i];
    const btTransform pose(btQuaternion::getIdentity(),
                           btVector3(btScalar(position[0]), btScalar(position[1]), btScalar(position[2])));
    c->object.setWorldTransform(pose);
    _world.updateSingleAabb(&c->object);
    // The step takes the body's velocity from its interpolation pose (where the last step
    // left it) to this one, over the step's time. Left where it was, it may fall asleep, so
    // that the bodies it rests against may too.
    if (pose.getOrigin() == c->body->getWorldTransform().getOrigin())
        return;
    c->body->setWorldTransform(pose);
    c->body->activate(true);
    _world.updateSingleAabb(c->body);
}

void BulletScene::report_scene_changed(Controller *controller)
{
    // Nothing is cached between moves; counted so a caller can see it was told.
    if (controller)
        ++static_cast<BulletController *>(controller)->scene_changes;
}

u32 BulletScene::move_controller(Controller *controller, const Vector3 &displacement, f32 min_distance,
                                 const GroupsMask &groups)
{
    auto *c = static_cast<BulletController *>(controller);
    if (!c || !finite(displacement) || length(displacement) < min_distance)
        return 0;
    set_controller_groups(c, groups);
    // Whichever way it goes, a move starts a skin clear of what it was placed into. That is
    // no walk: the pushing body is carried out with it, with no speed to push with.
    const btVector3 placed(btScalar(c->position[0]), btScalar(c->position[1]), btScalar(c->position[2]));
    const btVector3 start = clear_of_overlaps(_world, c, placed);
    if (start != placed) {
        btTransform from = c->body->getInterpolationWorldTransform();
        from.setOrigin(from.getOrigin() + (start - placed));
        c->body->setInterpolationWorldTransform(from);
    }
    btVector3 pos = start;
    const f32 motion_length = length(displacement);
    const Vector3 motion_direction = motion_length > 0 ? displacement * (1.0f / motion_length) : Vector3{};

    // The hits of a try, reported once the try is kept.
    ControllerHit hits[2 + max_slides];
    u32 hit_count = 0;
    // The part of the walk that free bodies held back, to be pushed through them.
    btVector3 push(0, 0, 0);
    // The free bodies that could not give way, met sideways.
    BulletController::Push held[max_slides];
    u32 held_count = 0;
    auto hit_report = [&](const Sweep &s, const btVector3 &at) {
        if (!_desc.callbacks || !s.object || hit_count == std::size(hits))
            return;
        ControllerHit &hit = hits[hit_count++];
        hit.controller = c;
        hit.actor = actor_of(s.object);
        hit.other = controller_of(s.object);
        hit.position[0] = at.x(), hit.position[1] = at.y(), hit.position[2] = at.z();
        hit.normal = from_bt(s.normal);
        hit.direction = motion_direction;
        hit.length = motion_length;
    };
    // Sweeps from `pos` by `delta`; moves as far as it may (the skin short of a hit).
    // Answers the sweep (its `object` is null when nothing was hit).
    auto pass = [&](const btVector3 &delta, Sweep &out) {
        f32 len = delta.length();
        if (len < 1e-7f)
            return;
        btVector3 dir = delta / len;
        out.direction = dir;
        // The sweep reaches a skin width further than the move, so a surface the skin
        // already touches stops it too (else the capsule would sink into its skin and
        // bounce back out on alternate moves).
        // (And a touch further, so a surface the move ends within the skin of is seen.)
        f32 reach = len + c->skin + touch_margin;
        btTransform from(btQuaternion::getIdentity(), pos), to(btQuaternion::getIdentity(), pos + dir * reach);
        _world.convexSweepTest(c->shape, from, to, out, 0);
        if (!out.object) {
            pos += delta;
            return;
        }
        // How far the capsule may go keeping the skin width from the surface, measured
        // along the surface normal.
        f32 along = -dir.dot(out.normal);
        f32 keep = reach * out.m_closestHitFraction - (along > 1e-3f ? c->skin / along : c->skin);
        if (keep >= len) {
            pos += delta; // the surface lies beyond the move: it did not stop it
            // But the move ends within the skin of it: touched. A body it pushes ahead
            // of it is met that way, move after move.
            hit_report(out, pos - out.normal * c->radius);
            out.object = nullptr;
            return;
        }
        if (keep > 0)
            pos += dir * keep;
        hit_report(out, pos - out.normal * c->radius);
    };
    // Whether ground met by a downward sweep may be stood on. The sweep's normal at an
    // edge or a corner points at the capsule; the face there says what the ground is, so
    // a short ray looks at it just past the point touched.
    auto walkable = [&](const Sweep &s) {
        if (c->slope_limit <= 0)
            return true;
        if (s.normal.z() >= c->slope_limit)
            return true;
        btVector3 beyond(-s.normal.x(), -s.normal.y(), 0);
        if (beyond.length2() > 1e-12f)
            beyond.normalize();
        btVector3 top = s.point + beyond * 0.005f + btVector3(0, 0, 0.2f);
        btVector3 bottom = top - btVector3(0, 0, 0.4f);
        GroundRay ray(&c->object, groups, top, bottom);
        _world.rayTest(top, bottom, ray);
        return ray.hasHit() && ray.m_hitNormalWorld.z() >= c->slope_limit;
    };
    // Sideways: slides along what blocks it. With `climb`, ground it may stand on is
    // slid up; anything else is a wall, slid along level.
    auto sideways = [&](const btVector3 &side, bool climb, u32 &flags) {
        btVector3 remaining = side;
        for (int i = 0; i < max_slides && remaining.length2() > 1e-10f; ++i) {
            Sweep s(&c->object, groups, remaining.normalized());
            btVector3 before = pos;
            pass(remaining, s);
            if (!s.object)
                break;
            // What is left of the move, with the part into the surface taken out.
            btVector3 left = remaining - (pos - before);
            if (controller_pushes(c, actor_of(s.object))) {
                btVector3 n(s.normal.x(), s.normal.y(), 0);
                if (n.length2() > 1e-10f) {
                    n.normalize();
                    // A body that cannot give way is not pushed: the body the controller
                    // pushes with moves with infinite mass, and would squeeze it into what
                    // holds it until it sprang out, through the controller.
                    BulletActor *body = actor_of(s.object);
                    if (!held_against_push(_dispatcher, s.object, -n, c))
                        push += n * std::min(left.dot(n), 0.0f);
                    else if (held_count < std::size(held))
                        held[held_count++] = {body, s.point, n};
                }
            }
            bool ground = climb && c->slope_limit > 0 && s.normal.z() >= c->slope_limit;
            if (ground) {
                remaining = left - s.normal * left.dot(s.normal);
                continue;
            }
            flags |= collision_sides;
            btVector3 n(s.normal.x(), s.normal.y(), 0);
            if (n.length2() < 1e-10f)
                break;
            n.normalize();
            left.setZ(0);
            remaining = left - n * left.dot(n);
        }
    };

    const btVector3 side(displacement.x, displacement.y, 0);
    const f32 rise = std::max(displacement.z, 0.0f);
    const f32 fall = std::max(-displacement.z, 0.0f);
    const bool moving_sideways = side.length2() > 1e-12f;

    // One try: up by the rise (and the step offset when it steps), sideways, down by the
    // fall and what the step took up. Answers the flags and whether the ground it came
    // down on may be stood on.
    // The ground it stood on before the move (the skin below its feet).
    const f32 ground_before = start.z() - (c->height * 0.5f + c->radius) - c->skin;
    auto attempt = [&](f32 step, bool &landed_walkable, bool &stepped_any) {
        hit_count = 0;
        push.setZero();
        held_count = 0;
        u32 flags = 0;
        f32 raised = 0;
        if (rise + step > 0) {
            f32 before = pos.z();
            Sweep up(&c->object, groups, btVector3(0, 0, 1));
            pass(btVector3(0, 0, rise + step), up);
            raised = pos.z() - before;
            if (up.object && rise > 0 && raised < rise)
                flags |= collision_up;
        }
        const f32 stepped = std::max(raised - rise, 0.0f);
        stepped_any = stepped > 1e-5f;
        // Raised by a step, it clears only what the step cleared: everything it meets is a
        // wall. On its feet it walks up ground it may stand on.
        sideways(side, !stepped_any, flags);
        landed_walkable = true;
        if (fall + stepped > 0) {
            Sweep down(&c->object, groups, btVector3(0, 0, -1));
            pass(btVector3(0, 0, -(fall + stepped)), down);
            if (down.object) {
                landed_walkable = walkable(down);
                flags |= landed_walkable ? collision_down : collision_sides;
                // Come down on an edge above its step offset: that step was too high.
                if (stepped_any && down.point.z() - ground_before > c->step_offset + 0.01f)
                    landed_walkable = false;
            }
        }
        return flags;
    };

    bool landed_walkable = true, stepped = false;
    const f32 step = moving_sideways ? c->step_offset : 0.0f;
    u32 flags = attempt(step, landed_walkable, stepped);
    if (stepped && !landed_walkable) {
        // The step brought it onto ground too steep to stand on, or onto an edge higher than
        // its step offset: it may not climb that way.
        pos = start;
        flags = attempt(0, landed_walkable, stepped);
    }
    report_hits(c, hits, hit_count, motion_direction, motion_length);

    f64 p[3] = {pos.x(), pos.y(), pos.z()};
    // Keep the double precision of the part that did not move.
    for (int i = 0; i < 3; ++i)
        if (pos[i] == btScalar(c->position[i]))
            p[i] = c->position[i];
    place_controller(c, p);
    // The body is carried as far as the walk went, plus what free bodies held back: it
    // comes from that much further back over the next step, so it meets them at the
    // speed of the walk.
    if (!push.isZero()) {
        btTransform from = c->body->getInterpolationWorldTransform();
        from.setOrigin(from.getOrigin() - push);
        c->body->setInterpolationWorldTransform(from);
        c->body->activate(true);
    }
    // A body that cannot give way is met as a wall: the body comes to it with none of the
    // walk that went towards it (it is placed there), else it would drive the held body
    // into what holds it for the whole step.
    c->held.assign(held, held + held_count);
    for (const BulletController::Push &h : c->held) {
        btTransform from = c->body->getInterpolationWorldTransform();
        const btVector3 into = -h.normal;
        const btScalar towards = (c->body->getWorldTransform().getOrigin() - from.getOrigin()).dot(into);
        if (towards > 0) {
            from.setOrigin(from.getOrigin() + into * towards);
            c->body->setInterpolationWorldTransform(from);
        }
    }
    return flags;
}

void BulletScene::report_hits(BulletController *c, const ControllerHit *hits, u32 hit_count,
                              const Vector3 &direction, f32 motion_length)
{
    if (!_desc.callbacks)
        return;
    // One report for each body or controller the move touched, the first contact with it.
    // Of two passes that meet the same body, the first one says where.
    auto reported = [&](u32 before, const Actor *actor, const Controller *other) {
        for (u32 k = 0; k < before; ++k)
            if (hits[k].actor == actor && hits[k].other == other)
                return true;
        return false;
    };
    for (u32 i = 0; i < hit_count; ++i)
        if (!reported(i, hits[i].actor, hits[i].other))
            _desc.callbacks->on_controller_hit(hits[i]);
    // A free body the pushing body touched, lying where the move goes: the move touches it,
    // though the body shoved it beyond the sweep's reach.
    const btVector3 motion(direction.x, direction.y, direction.z);
    for (const BulletController::Push &p : c->pushed) {
        if (reported(hit_count, p.actor, nullptr) || !controller_pushes(c, p.actor) || p.normal.dot(motion) > -1e-4f)
            continue;
        ControllerHit hit;
        hit.controller = c;
        hit.actor = p.actor;
        hit.position[0] = p.point.x(), hit.position[1] = p.point.y(), hit.position[2] = p.point.z();
        hit.normal = from_bt(p.normal);
        hit.direction = direction;
        hit.length = motion_length;
        _desc.callbacks->on_controller_hit(hit);
    }
}

void BulletScene::set_controller_groups(BulletController *c, const GroupsMask &groups)
{
    if (std::equal(std::begin(groups.bits), std::end(groups.bits), std::begin(c->groups.bits)))
        return;
    c->groups = groups;
    // Pairs the new groups refuse go now (the body's and the capsule's, which triggers
    // see); the ones they allow are found again.
    for (btCollisionObject *o : {static_cast<btCollisionObject *>(c->body), &c->object})
        if (btBroadphaseProxy *proxy = o->getBroadphaseHandle())
            _world.getPairCache()->cleanProxyFromPairs(proxy, &_dispatcher);
    _world.removeRigidBody(c->body);
    _world.addRigidBody(c->body, -1, -1);
    _world.removeCollisionObject(&c->object);
    _world.addCollisionObject(&c->object, btBroadphaseProxy::KinematicFilter, btBroadphaseProxy::AllFilter);
}

} // namespace bullet
} // namespace tallow::px

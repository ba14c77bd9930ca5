// Rays and overlaps of the Bullet backend. Bullet's rayTest and contactTest do the
// geometry; our callbacks apply the query's rules (actor kinds, the 128-bit group filter,
// shapes switched off for queries). Rays also see character controllers' capsules (hits
// without an actor); overlaps skip everything that is not an actor.
#include "platform/physics/physics_bullet_internal.h"

namespace tallow::px {
namespace bullet {

namespace {

/// Rays longer than Bullet's float build can cast are cut to the longest it can: a ray at
/// the float maximum would otherwise compute an end point at infinity and miss everything.
f32 clamp_length(f32 length) { return std::isfinite(length) && length < max_ray_length ? length : max_ray_length; }

bool unit_direction(const Vector3 &d)
{
    f32 l = length_squared(d);
    return std::isfinite(l) && l > 0.5f && l < 1.5f;
}

/// Where a segment first meets a round shape (a sphere, or a capsule of half height `half`
/// along `axis` of its frame), as a fraction of the segment, and the outward normal there,
/// both in the shape's frame. Bullet casts rays at round shapes by iteration, a few
/// millimetres and degrees off; these are the closed forms. A segment that starts inside
/// meets no surface on its way in: no hit, as for Bullet's other convex shapes.
bool round_hit(const btVector3 &from_f, const btVector3 &to_f, btScalar radius_f, btScalar half_f, int axis,
               btScalar &fraction, btVector3 &normal)
{
    // In doubles, along the unit direction from the point of the ray nearest each centre
    // line: the forms keep their precision however far the ray starts.
    struct V {
        f64 x[3];
        f64 operator[](int i) const { return x[i]; }
    };
    auto sub = [](const V &a, const V &b) { return V{{a[0] - b[0], a[1] - b[1], a[2] - b[2]}}; };
    auto dot3 = [](const V &a, const V &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const V from{{from_f.x(), from_f.y(), from_f.z()}}, to{{to_f.x(), to_f.y(), to_f.z()}};
    const V d0 = sub(to, from);
    const f64 len = std::sqrt(dot3(d0, d0)), radius = radius_f, half = half_f;
    if (!(len > 0))
        return false;
    const V d{{d0[0] / len, d0[1] / len, d0[2] / len}};
    auto on_axis = [&](const V &p) {
        V c{{0, 0, 0}};
        c.x[axis] = std::clamp(p[axis], -half, half);
        return c;
    };
    if (dot3(sub(from, on_axis(from)), sub(from, on_axis(from))) <= radius * radius)
        return false; // starts inside
    f64 best = -1;
    auto take = [&](f64 t) {
        if (t >= 0 && t <= len && (best < 0 || t < best))
            best = t;
    };
    if (half > 0) {
        // The side: the cylinder about the axis, within the segment's length.
        V fp = from, dp = d;
        fp.x[axis] = 0;
        dp.x[axis] = 0;
        const f64 a = dot3(dp, dp);
        if (a > 1e-12) {
            const f64 tc = -dot3(fp, dp) / a; // nearest the axis
            const V near{{fp[0] + dp[0] * tc, fp[1] + dp[1] * tc, fp[2] + dp[2] * tc}};
            const f64 gap = radius * radius - dot3(near, near);
            if (gap >= 0) {
                const f64 t = tc - std::sqrt(gap / a);
                const f64 along = from[axis] + d[axis] * t;
                if (along >= -half && along <= half)
                    take(t);
            }
        }
    }
    for (int end = -1; end <= 1; end += 2) { // the end balls (a sphere's both the same)
        V f = from;
        f.x[axis] -= half * end;
        const f64 tc = -dot3(f, d);
        const V near{{f[0] + d[0] * tc, f[1] + d[1] * tc, f[2] + d[2] * tc}};
        const f64 gap = radius * radius - dot3(near, near);
        if (gap >= 0)
            take(tc - std::sqrt(gap));
    }
    if (best < 0)
        return false;
    fraction = btScalar(best / len);
    const V p{{from[0] + d[0] * best, from[1] + d[1] * best, from[2] + d[2] * best}};
    const V n = sub(p, on_axis(p));
    const f64 nl = std::sqrt(dot3(n, n));
    normal = btVector3(btScalar(n[0] / nl), btScalar(n[1] / nl), btScalar(n[2] / nl));
    return true;
}

/// The shape a ray result names (a compound's child) and its world transform.
const btCollisionShape *hit_shape(const btCollisionObject *o, const btCollisionWorld::LocalShapeInfo *info,
                                  btTransform &world)
{
    const btCollisionShape *shape = o->getCollisionShape();
    world = o->getWorldTransform();
    if (shape->isCompound()) {
        const auto *compound = static_cast<const btCompoundShape *>(shape);
        const int child = info ? info->m_triangleIndex : -1;
        if (child < 0 || child >= compound->getNumChildShapes())
            return nullptr;
        world = world * compound->getChildTransform(child);
        shape = compound->getChildShape(child);
    }
    return shape;
}

/// The exact hit of the segment on a sphere or capsule shape: false when the shape is of
/// another kind (Bullet's answer stands); otherwise `hit` says whether it is hit at all.
bool exact_round_hit(const btCollisionShape *shape, const btTransform &world, const btVector3 &from,
                     const btVector3 &to, bool &hit, btScalar &fraction, btVector3 &normal)
{
    if (!shape)
        return false;
    btScalar radius = 0, half = 0;
    int axis = 0;
    if (shape->getShapeType() == SPHERE_SHAPE_PROXYTYPE) {
        radius = static_cast<const btSphereShape *>(shape)->getRadius();
    } else if (shape->getShapeType() == CAPSULE_SHAPE_PROXYTYPE) {
        const auto *capsule = static_cast<const btCapsuleShape *>(shape);
        radius = capsule->getRadius();
        half = capsule->getHalfHeight();
        axis = capsule->getUpAxis();
    } else {
        return false;
    }
    const btTransform inverse = world.inverse();
    hit = round_hit(inverse * from, inverse * to, radius, half, axis, fraction, normal);
    if (hit)
        normal = world.getBasis() * normal;
    return true;
}

/// Puts the exact hit of a round shape into a ray result (its normal in the world); false
/// when the exact segment misses the shape Bullet's iteration found.
bool refine(btCollisionWorld::LocalRayResult &r, bool &normal_in_world, const btVector3 &from, const btVector3 &to)
{
    btTransform world;
    const btCollisionShape *shape = hit_shape(r.m_collisionObject, r.m_localShapeInfo, world);
    bool hit = false;
    btScalar fraction = 0;
    btVector3 normal;
    if (!exact_round_hit(shape, world, from, to, hit, fraction, normal))
        return true;
    if (!hit)
        return false;
    r.m_hitFraction = fraction;
    r.m_hitNormalLocal = normal;
    normal_in_world = true;
    return true;
}

/// True when an object's whole shape is a sphere or a capsule: its hit is worked out here,
/// not by Bullet, so that a ray grazing it (which Bullet's iteration may miss) hits too.
bool round_object(const btCollisionObject *o)
{
    const int type = o->getCollisionShape()->getShapeType();
    return type == SPHERE_SHAPE_PROXYTYPE || type == CAPSULE_SHAPE_PROXYTYPE;
}

/// Casts the segment at a round object and hands a hit to `callback` as Bullet would.
void cast_round(btCollisionWorld::RayResultCallback &callback, const btCollisionObject *o, const btVector3 &from,
                const btVector3 &to)
{
    btTransform world;
    const btCollisionShape *shape = hit_shape(o, nullptr, world);
    bool hit = false;
    btScalar fraction = 0;
    btVector3 normal;
    if (!exact_round_hit(shape, world, from, to, hit, fraction, normal) || !hit ||
        fraction > callback.m_closestHitFraction)
        return;
    btCollisionWorld::LocalRayResult r(o, nullptr, normal, fraction);
    callback.addSingleResult(r, true);
}

struct RayFilter {
    u32 shapes;
    GroupsMask groups;
    bool sees(const btCollisionObject *o) const
    {
        // A controller's capsule is a moving (dynamic) shape of no actor.
        if (const BulletController *c = controller_of(o))
            return (shapes & query_dynamics) && groups_collide(c->groups, groups);
        return query_sees(actor_of(o), shapes, groups, true);
    }
    /// A hit on one child shape of an actor whose shapes have rules of their own.
    bool sees(const btCollisionWorld::LocalRayResult &r) const
    {
        const BulletActor *a = actor_of(r.m_collisionObject);
        return !a || a->rules.empty() || !r.m_localShapeInfo ||
               query_sees_child(a, r.m_localShapeInfo->m_triangleIndex, groups, true);
    }
};

// Each callback casts at round objects itself from needsCollision (Bullet asks it once per
// object the ray's bounds meet, and calls it const: the callback is Bullet's to hold, ours
// to fill) and mends the hits Bullet finds on round children of compounds.

struct AnyRay final : btCollisionWorld::RayResultCallback {
    AnyRay(const btVector3 &from, const btVector3 &to, const RayFilter &f) : from(from), to(to), filter(f) {}
    bool needsCollision(btBroadphaseProxy *proxy) const override
    {
        const auto *o = static_cast<btCollisionObject *>(proxy->m_clientObject);
        if (!(m_closestHitFraction > 0) || !filter.sees(o))
            return false;
        if (!round_object(o))
            return true;
        cast_round(*const_cast<AnyRay *>(this), o, from, to);
        return false;
    }
    btScalar addSingleResult(btCollisionWorld::LocalRayResult &r, bool normal_in_world) override
    {
        if (!filter.sees(r) || !refine(r, normal_in_world, from, to))
            return m_closestHitFraction;
        m_collisionObject = r.m_collisionObject;
        m_closestHitFraction = 0; // stops the walk
        return 0;
    }
    btVector3 from, to;
    RayFilter filter;
};

struct ClosestRay final : btCollisionWorld::ClosestRayResultCallback {
    ClosestRay(const btVector3 &from, const btVector3 &to, const RayFilter &f) : ClosestRayResultCallback(from, to), filter(f) {}
    bool needsCollision(btBroadphaseProxy *proxy) const override
    {
        const auto *o = static_cast<btCollisionObject *>(proxy->m_clientObject);
        if (!filter.sees(o))
            return false;
        if (!round_object(o))
            return true;
        cast_round(*const_cast<ClosestRay *>(this), o, m_rayFromWorld, m_rayToWorld);
        return false;
    }
    btScalar addSingleResult(btCollisionWorld::LocalRayResult &r, bool normal_in_world) override
    {
        if (!filter.sees(r) || !refine(r, normal_in_world, m_rayFromWorld, m_rayToWorld) ||
            r.m_hitFraction > m_closestHitFraction)
            return m_closestHitFraction;
        return ClosestRayResultCallback::addSingleResult(r, normal_in_world);
    }
    RayFilter filter;
};

struct AllRays final : btCollisionWorld::RayResultCallback {
    AllRays(const btVector3 &from, const btVector3 &to, f32 length, const RayFilter &f, IRayHitReport &r)
        : from(from), to(to), length(length), filter(f), report(r)
    {
    }
    bool needsCollision(btBroadphaseProxy *proxy) const override
    {
        const auto *o = static_cast<btCollisionObject *>(proxy->m_clientObject);
        if (stopped || !filter.sees(o))
            return false;
        if (!round_object(o))
            return true;
        cast_round(*const_cast<AllRays *>(this), o, from, to);
        return false;
    }
    btScalar addSingleResult(btCollisionWorld::LocalRayResult &r, bool normal_in_world) override
    {
        if (stopped)
            return 0;
        if (!filter.sees(r) || !refine(r, normal_in_world, from, to))
            return m_closestHitFraction;
        m_collisionObject = r.m_collisionObject;
        btVector3 n = normal_in_world ? r.m_hitNormalLocal
                                      : r.m_collisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
        RayHit hit;
        hit.actor = actor_of(r.m_collisionObject);
        btVector3 p = from.lerp(to, r.m_hitFraction);
        hit.point = from_bt(p);
        hit.normal = from_bt(n);
        hit.distance = r.m_hitFraction * length;
        ++count;
        if (!report.on_hit(hit)) {
            stopped = true;
            m_closestHitFraction = 0;
        }
        return m_closestHitFraction; // keep the whole ray
    }
    btVector3 from, to;
    f32 length;
    RayFilter filter;
    IRayHitReport &report;
    u32 count = 0;
    bool stopped = false;
};

struct OverlapCollector final : btCollisionWorld::ContactResultCallback {
    OverlapCollector(const btCollisionObject *probe, u32 shapes, const GroupsMask &groups, Actor **out, u32 capacity)
        : probe(probe), shapes(shapes), groups(groups), out(out), capacity(capacity)
    {
    }
    bool needsCollision(btBroadphaseProxy *proxy) const override
    {
        return count < capacity && query_sees(actor_of(static_cast<btCollisionObject *>(proxy->m_clientObject)), shapes,
                                              groups, false);
    }
    btScalar addSingleResult(btManifoldPoint &point, const btCollisionObjectWrapper *a, int, int,
                             const btCollisionObjectWrapper *b, int, int) override
    {
        // A shape that only comes near (within Bullet's margin) does not overlap.
        if (point.getDistance() > 0 || count >= capacity)
            return 0;
        const btCollisionObject *other = a->getCollisionObject() == probe ? b->getCollisionObject() : a->getCollisionObject();
        BulletActor *actor = actor_of(other);
        if (!actor)
            return 0;
        // One entry per (actor, child shape) touched; consecutive points of one pair are one.
        int part = a->getCollisionObject() == probe ? b->m_index : a->m_index;
        if (!query_sees_child(actor, part, groups, false))
            return 0;
        if (count && out[count - 1] == actor && last_part == part)
            return 0;
        out[count++] = actor;
        last_part = part;
        return 0;
    }
    const btCollisionObject *probe;
    u32 shapes;
    GroupsMask groups;
    Actor **out;
    u32 capacity;
    u32 count = 0;
    int last_part = -1;
};

} // namespace

bool BulletScene::raycast_any(const Vector3 &origin, const Vector3 &direction, f32 length, u32 shapes,
                              const GroupsMask &groups) const
{
    length = clamp_length(length);
    if (!(length > 0) || !unit_direction(direction))
        return false;
    btVector3 from(origin.x, origin.y, origin.z);
    btVector3 to = from + btVector3(direction.x, direction.y, direction.z) * length;
    AnyRay ray(from, to, RayFilter{shapes, groups});
    _world.rayTest(from, to, ray);
    return ray.m_collisionObject != nullptr;
}

bool BulletScene::raycast_closest(const Vector3 &origin, const Vector3 &direction, f32 length, u32 shapes,
                                  const GroupsMask &groups, RayHit &out_hit) const
{
    length = clamp_length(length);
    if (!(length > 0) || !unit_direction(direction))
        return false;
    btVector3 from(origin.x, origin.y, origin.z);
    btVector3 to = from + btVector3(direction.x, direction.y, direction.z) * length;
    ClosestRay ray(from, to, RayFilter{shapes, groups});
    _world.rayTest(from, to, ray);
    if (!ray.hasHit())
        return false;
    out_hit.actor = actor_of(ray.m_collisionObject);
    out_hit.point = from_bt(ray.m_hitPointWorld);
    out_hit.normal = from_bt(ray.m_hitNormalWorld.normalized());
    out_hit.distance = ray.m_closestHitFraction * length;
    return true;
}

u32 BulletScene::raycast_all(const Vector3 &origin, const Vector3 &direction, f32 length, u32 shapes,
                             const GroupsMask &groups, IRayHitReport &report) const
{
    length = clamp_length(length);
    if (!(length > 0) || !unit_direction(direction))
        return 0;
    btVector3 from(origin.x, origin.y, origin.z);
    btVector3 to = from + btVector3(direction.x, direction.y, direction.z) * length;
    AllRays ray(from, to, length, RayFilter{shapes, groups}, report);
    _world.rayTest(from, to, ray);
    return ray.count;
}

u32 BulletScene::overlap(const OverlapShape &s, u32 shapes, const GroupsMask &groups, Actor **out_actors,
                         u32 capacity) const
{
    if (!out_actors || capacity == 0)
        return 0;
    btTransform pose = btTransform::getIdentity();
    btCollisionShape *shape = nullptr;
    btSphereShape sphere(1);
    btBoxShape box(btVector3(1, 1, 1));
    btCapsuleShapeZ capsule(1, 1);
    switch (s.kind) {
    case OverlapKind::Sphere:
        if (!finite_positive(s.radius) || !finite(s.center))
            return 0;
        sphere = btSphereShape(s.radius);
        shape = &sphere;
        pose.setOrigin(btVector3(s.center.x, s.center.y, s.center.z));
        break;
    case OverlapKind::Aabb:
    case OverlapKind::Obb: {
        if (!finite_positive(s.half_extents.x) || !finite_positive(s.half_extents.y) ||
            !finite_positive(s.half_extents.z) || !finite(s.center))
            return 0;
        box = btBoxShape(btVector3(s.half_extents.x, s.half_extents.y, s.half_extents.z));
        // Bullet's box keeps a margin inside its extents: the box tested is exactly the one given.
        shape = &box;
        Matrix4x4 m = s.kind == OverlapKind::Obb ? s.rotation : matrix4x4_identity;
        set_translation(m, s.center);
        pose = to_bt(m);
        break;
    }
    case OverlapKind::Capsule: {
        if (!finite_positive(s.radius) || !finite(s.p0) || !finite(s.p1))
            return 0;
        Vector3 d = s.p1 - s.p0;
        f32 h = length(d);
        capsule = btCapsuleShapeZ(s.radius, std::max(h, 0.0f));
        shape = &capsule;
        Vector3 c = (s.p0 + s.p1) * 0.5f;
        btQuaternion q = btQuaternion::getIdentity();
        if (h > 1e-6f) {
            btVector3 z(0, 0, 1), dir(d.x / h, d.y / h, d.z / h);
            btVector3 axis = z.cross(dir);
            f32 sin = axis.length(), cos = z.dot(dir);
            if (sin > 1e-6f)
                q = btQuaternion(axis / sin, std::atan2(sin, cos));
            else if (cos < 0)
                q = btQuaternion(btVector3(1, 0, 0), SIMD_PI);
        }
        pose = btTransform(q, btVector3(c.x, c.y, c.z));
        break;
    }
    default: return 0;
    }
    btCollisionObject probe;
    probe.setCollisionShape(shape);
    probe.setWorldTransform(pose);
    OverlapCollector collector(&probe, shapes, groups, out_actors, capacity);
    const_cast<SplitWorld &>(_world).contactTest(&probe, collector);
    return collector.count;
}

} // namespace bullet
} // namespace tallow::px

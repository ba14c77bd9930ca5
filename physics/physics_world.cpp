/*
 * Ties a World to one physics layer scene: it makes and releases the scene, keeps a pooled record
 * (PhysicsActor) for each layer actor, and turns the layer's wake, sleep, contact and trigger
 * callbacks into world events. Records live in fixed blocks and are named by a PhysicsActorId of
 * pool index and serial, so a freed record's id stops resolving. Dynamic records sit in _awake or
 * _kinematic, swap-remove lists whose positions are stored in the records. create_scene must
 * succeed before actors are made; update answers queries, drives kinematic actors from their
 * nodes, steps the scene and then places awake nodes.
 */
#include "physics/physics_world.h"

#include "foundation/log.h"
#include "foundation/math/state_hasher.h"
#include "foundation/memory/allocator.h"
#include "foundation/strings/murmur_hash.h"
#include "foundation/threads/thread_pool.h"
#include "physics/physics_sdk.h"
#include "world/units/scene_graph.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <cmath>
#include <cstring>

namespace tallow {

// Head of an intrusive list of every live world, linked through _next_live: the constructor pushes
// at the head and the destructor unlinks.
PhysicsWorld *PhysicsWorld::live_worlds = nullptr;

namespace {

// Reads a float from its raw bit pattern; shape parameters are stored as u32 bits.
f32 as_f32(u32 bits)
{
    f32 v;
    memcpy(&v, &bits, 4);
    return v;
}

// Materials are told apart by the bits of their six values: a NaN (which compares with
// nothing) is then a value like any other, and the map stays sorted.
int compare_materials(const PhysicsMaterial &a, const PhysicsMaterial &b)
{
    // Order follows the unsigned bit patterns, not the numbers: 0.0f is 0x00000000 and -0.0f is
    // 0x80000000, so the two are different materials and -0.0f sorts after 1.0f (0x3F800000).
    for (int i = 0; i < 6; ++i) {
        u32 x, y;
        memcpy(&x, &a.values[i], 4);
        memcpy(&y, &b.values[i], 4);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

/// The pose an actor takes from a matrix that may carry its node's scale (an actor has
/// none): the axes made unit length and at right angles (x kept, then y), the position
/// kept. A matrix without scale comes back unchanged, bit for bit.
Matrix4x4 rigid_pose(const Matrix4x4 &m)
{
    const Vector3 x = axis(m, 0), y = axis(m, 1), z = axis(m, 2);
    constexpr f32 e = 1e-5f;
    // Within 1e-5 of unit length and right angles, the matrix counts as unscaled and is returned
    // as it is.
    if (std::fabs(length_squared(x) - 1) < e && std::fabs(length_squared(y) - 1) < e &&
        std::fabs(length_squared(z) - 1) < e && std::fabs(dot(x, y)) < e && std::fabs(dot(y, z)) < e &&
        std::fabs(dot(z, x)) < e)
        return m;
    Matrix4x4 r = matrix4x4_identity;
    // Gram-Schmidt: y loses its part along x before normalizing, and z is rebuilt from the two, so
    // a mirrored node z is not carried over.
    const Vector3 ux = normalize(x), uy = normalize(y - ux * dot(y, ux)), uz = cross(ux, uy);
    if (length_squared(uz) > 0.5f) { // else a flattened node: no turn can be read from it
        set_axis(r, 0, ux);
        set_axis(r, 1, uy);
        set_axis(r, 2, uz);
    }
    // The position is taken from m whether or not a turn could be read.
    set_translation(r, translation(m));
    return r;
}

/// A trigger record's kind for a layer status bit: 0 enter, 1 leave, 2 stay (3: none).
u32 trigger_kind(u32 status)
{
    // Equality, not bit tests: a status with more than one bit set maps to 3, which the callers
    // drop.
    return status == px::trigger_on_enter ? 0 : status == px::trigger_on_leave ? 1 : status == px::trigger_on_stay ? 2 : 3;
}

} // namespace

// Splits both 64-bit masks into four 32-bit words, low half first: belongs_to 0x100000002 gives
// bits[0] = 2 and bits[1] = 1.
px::GroupsMask groups_mask(const CollisionFilter &f)
{
    px::GroupsMask m;
    m.bits[0] = u32(f.belongs_to);
    m.bits[1] = u32(f.belongs_to >> 32);
    m.bits[2] = u32(f.collides_with);
    m.bits[3] = u32(f.collides_with >> 32);
    return m;
}

PhysicsWorld::PhysicsWorld(Allocator &allocator, PhysicsSdk &sdk, World *world)
    : _allocator("physics_world", allocator, TraceAllocator::Counting::PerThread), _sdk(sdk), _world(world), _blocks(_allocator), _awake(_allocator),
      _kinematic(_allocator), _placements(_allocator), _events(_allocator), _lines(_allocator), _materials(_allocator), _meshes(_allocator),
      _scheduler(_allocator, sdk.thread_pool()), _joints(_allocator), _movers(_allocator),
      _mover_generations(_allocator), _collecting(_allocator), _executing(_allocator), _answering(_allocator)
{
    _next_live = live_worlds;
    live_worlds = this;
}

PhysicsWorld::~PhysicsWorld()
{
    for (PhysicsWorld **w = &live_worlds; *w; w = &(*w)->_next_live)
        if (*w == this) {
            *w = _next_live;
            break;
        }
    // destroy_pending runs first because it releases actors whose records live in the blocks freed
    // below; it does nothing more if destroy_world already ran it.
    destroy_pending();
    for (PhysicsActor *block : _blocks)
        _allocator.deallocate(block);
    _blocks.clear();
}

bool PhysicsWorld::create_scene()
{
    // Gravity is 9.82 along -z. The layer gets the scheduler only when the SDK has a thread pool,
    // with one thread per worker.
    px::SceneDesc desc;
    desc.gravity = {0, 0, -9.82f};
    desc.sub_step_s = 1.0f / 240;
    desc.max_sub_steps = 4;
    desc.callbacks = this;
    if (ThreadPool *pool = _sdk.thread_pool()) {
        desc.scheduler = &_scheduler;
        desc.scheduler_threads = pool->worker_count();
    }
    _scene = _sdk.sdk().create_scene(desc);
    // On failure _scene stays null: most methods below check it and do nothing, and create_world
    // deletes the world.
    if (!_scene) {
        log_message("physics", "the physics scene could not be made; this world has no physics");
        return false;
    }
    return true;
}

void PhysicsWorld::destroy_pending()
{
    // A second call finds nothing left: the line object, the query lists and the scene are all
    // cleared here.
    if (_line_object) {
        _world->destroy_line_object(_line_object);
        _line_object = nullptr;
    }
    // Pending queries go unanswered; their owners learn nothing more from this world.
    for (Array<QueryRecord *> *list : {&_collecting, &_executing}) {
        for (QueryRecord *q : *list)
            free_query(q);
        list->clear();
    }
    if (!_scene)
        return;
    release_joints_and_movers();
    // Every record goes back to the pool; the scene releases what its actors hold.
    for (PhysicsActor *block : _blocks)
        for (u32 i = 0; i < physics_actor_block; ++i)
            if (block[i].tag == physics_actor_tag)
                destroy_actor(&block[i]);
    for (MeshEntry &m : _meshes)
        _sdk.release_mesh(m.mesh);
    _meshes.clear();
    _sdk.sdk().release_scene(_scene);
    _scene = nullptr;
    _awake.clear();
    _kinematic.clear();
    _events.clear();
}

// Records -----------------------------------------------------------------------------

PhysicsActor *PhysicsWorld::allocate_record()
{
    // Freed records are reused first, last freed first out.
    PhysicsActor *r = _free;
    if (r) {
        _free = r->next_free;
    } else {
        // Otherwise the next unused slot of the newest block is taken, with a new block of
        // physics_actor_block records when that one is full.
        if (_used_in_newest == physics_actor_block) {
            // The index keeps 22 bits of block; the last block would reach the movers' index.
            if (_blocks.size() >= (1u << 22) - 1)
                return nullptr;
            void *block = _allocator.allocate(sizeof(PhysicsActor) * physics_actor_block, alignof(PhysicsActor));
            if (!block)
                return nullptr;
            auto *records = static_cast<PhysicsActor *>(block);
            for (u32 i = 0; i < physics_actor_block; ++i)
                new (&records[i]) PhysicsActor();
            if (!_blocks.push_back(records)) {
                _allocator.deallocate(block);
                return nullptr;
            }
            _used_in_newest = 0;
        }
        u32 slot = _used_in_newest++;
        r = &_blocks.back()[slot];
        // The index packs block above slot: block 3, slot 5 gives 3 << 10 | 5 = 3077, which
        // resolve splits back.
        r->pool_index = (_blocks.size() - 1) << 10 | slot;
    }
    // The record is reset, but its pool index belongs to the slot and is put back.
    u32 index = r->pool_index;
    *r = PhysicsActor();
    r->pool_index = index;
    r->tag = physics_actor_tag;
    r->world = this;
    ++_live_actors;
    return r;
}

// The tag is cleared and the serial unassigned, so resolve, record_of and hash_state pass the
// record over and old ids stop resolving.
void PhysicsWorld::free_record(PhysicsActor *r)
{
    r->tag = 0;
    r->serial = physics_no_index;
    r->actor = nullptr;
    r->next_free = _free;
    _free = r;
    --_live_actors;
}

// Serials are handed out lazily, the first time a record is named; a null record gets a pair whose
// serial resolve always refuses.
PhysicsActorId PhysicsWorld::id_of(PhysicsActor *a)
{
    if (!a)
        return {physics_no_index, physics_no_index};
    if (a->serial == physics_no_index) {
        a->serial = _next_serial++;
        if (_next_serial == physics_no_index)
            _next_serial = 1; // the unassigned marker is never a serial
    }
    return {a->pool_index, a->serial};
}

PhysicsActor *PhysicsWorld::resolve(PhysicsActorId id) const
{
    u32 block = id.index >> 10, slot = id.index & (physics_actor_block - 1);
    // Slots past _used_in_newest in the newest block were never handed out and are refused even if
    // their memory looks live.
    if (block >= _blocks.size() || (block + 1 == _blocks.size() && slot >= _used_in_newest))
        return nullptr;
    PhysicsActor *a = &_blocks[block][slot];
    // A live tag alone is not enough: a reused slot answers only to the serial it was given after
    // reuse.
    if (a->tag != physics_actor_tag || a->serial == physics_no_index || a->serial != id.serial)
        return nullptr;
    return a;
}

PhysicsActor *PhysicsWorld::record_of(px::Actor *actor) const
{
    // user_data is set to the record in create_actor_from; the tag and world checks turn an actor
    // of another world, or a freed record, into null.
    auto *r = actor ? static_cast<PhysicsActor *>(actor->user_data) : nullptr;
    return r && r->tag == physics_actor_tag && r->world == this ? r : nullptr;
}

bool PhysicsWorld::resolve_actor(PhysicsActorId id, PhysicsActorInfo &out) const
{
    // The mover index marks a character capsule, whose serial is its mover's id.
    if (id.index == physics_mover_actor_index) {
        // A character's capsule: its unit, and no actor of the unit.
        PhysicsMoverInfo mover;
        if (!resolve_mover(id.serial, mover))
            return false;
        out = PhysicsActorInfo{};
        out.unit = mover.unit;
        out.actor_index = physics_no_index;
        return true;
    }
    const PhysicsActor *a = resolve(id);
    if (!a)
        return false;
    out.unit = a->unit;
    out.actor_index = a->actor_index;
    out.level_actor = a->level_actor;
    memcpy(out.targets, a->targets, sizeof out.targets);
    return true;
}

// One routine serves both lists, the record's field named by a member pointer holding its place; a
// listed record is left alone, and a failed push leaves the field unassigned so record and list
// still agree.
void PhysicsWorld::list_add(Array<PhysicsActor *> &list, u32 PhysicsActor::*index, PhysicsActor *a)
{
    if (a->*index != physics_no_index)
        return;
    u32 at = list.size();
    if (list.push_back(a))
        a->*index = at;
}

void PhysicsWorld::list_remove(Array<PhysicsActor *> &list, u32 PhysicsActor::*index, PhysicsActor *a)
{
    u32 i = a->*index;
    // The check that the slot holds a guards against a stale or out-of-range index.
    if (i == physics_no_index || i >= list.size() || list[i] != a)
        return;
    // Swap with the last and pop: [A, B, C] less A becomes [C, B] with C's index set to 0, so
    // order is not kept.
    PhysicsActor *last = list.back();
    list[i] = last;
    last->*index = i;
    list.pop_back();
    a->*index = physics_no_index;
}

void PhysicsWorld::hash_state(StateHasher &hasher) const
{
    // Records in pool order: the same creations and releases fill the same slots.
    hasher.add(_live_actors);
    if (!_scene)
        return;
    for (u32 b = 0; b < _blocks.size(); ++b) {
        const u32 used = b + 1 == _blocks.size() ? _used_in_newest : physics_actor_block;
        for (u32 i = 0; i < used; ++i) {
            const PhysicsActor &a = _blocks[b][i];
            if (a.tag != physics_actor_tag || !a.actor)
                continue;
            hasher.add(a.pool_index);
            hasher.add(_scene->global_pose(a.actor));
            if (_scene->is_dynamic(a.actor)) {
                hasher.add(u32(_scene->is_sleeping(a.actor)));
                hasher.add(_scene->linear_velocity(a.actor));
                hasher.add(_scene->angular_velocity(a.actor));
            }
        }
    }
    // Movers are hashed by slot, with their controller position as raw double bytes and whether
    // they stand.
    for (u32 slot = 0; slot < _movers.size(); ++slot) {
        const PhysicsMover *m = _movers[slot];
        if (!m || m->tag != physics_mover_tag || !m->controller)
            continue;
        f64 p[3];
        _scene->controller_position(m->controller, p);
        hasher.add(slot);
        hasher.add_bytes(p, sizeof p);
        hasher.add(u32(m->standing));
    }
}

bool PhysicsWorld::validate() const
{
    // An awake record must not also be kinematic, and each list entry must hold its own index.
    for (u32 i = 0; i < _awake.size(); ++i)
        if (_awake[i]->awake_index != i || _awake[i]->tag != physics_actor_tag || _awake[i]->kinematic_index != physics_no_index)
            return false;
    for (u32 i = 0; i < _kinematic.size(); ++i)
        if (_kinematic[i]->kinematic_index != i || _kinematic[i]->tag != physics_actor_tag)
            return false;
    u32 live = 0;
    for (u32 b = 0; b < _blocks.size(); ++b)
        for (u32 s = 0; s < physics_actor_block; ++s) {
            const PhysicsActor &a = _blocks[b][s];
            if (a.tag != physics_actor_tag)
                continue;
            ++live;
            if (a.awake_index != physics_no_index && (a.awake_index >= _awake.size() || _awake[a.awake_index] != &a))
                return false;
            if (a.kinematic_index != physics_no_index &&
                (a.kinematic_index >= _kinematic.size() || _kinematic[a.kinematic_index] != &a))
                return false;
        }
    return live == _live_actors;
}

// Actors ------------------------------------------------------------------------------

u32 PhysicsWorld::material_index(const PhysicsMaterial &m)
{
    // _materials stays sorted by compare_materials; a binary search finds a match or the place to
    // insert one.
    u32 low = 0, high = _materials.size();
    while (low < high) {
        u32 mid = (low + high) / 2;
        int c = compare_materials(_materials[mid].material, m);
        if (c == 0)
            return _materials[mid].index;
        if (c < 0)
            low = mid + 1;
        else
            high = mid;
    }
    // Only values 1, 2 and 3 reach the layer material, but all six tell materials apart, so two
    // differing only elsewhere get separate layer materials.
    px::Material pm;
    pm.static_friction = m.values[1];
    pm.restitution = m.values[2];
    pm.dynamic_friction = m.values[3];
    MaterialEntry e{m, _scene->create_material(pm)};
    _materials.insert(low, e);
    return e.index;
}

px::Mesh *PhysicsWorld::mesh_for(const u8 *bytes, u32 size, bool convex)
{
    // Meshes are shared by content: equal cooked bytes make one mesh per world, kept until
    // the world goes (a resource brought out and in again finds it still here).
    u64 key = murmur_hash_64(bytes, size, convex ? 1 : 2);
    for (const MeshEntry &m : _meshes)
        if (m.key == key)
            return m.mesh;
    px::Mesh *mesh = convex ? _sdk.create_convex_mesh(bytes, size) : _sdk.create_triangle_mesh(bytes, size);
    // A failed mesh is not remembered, so the next actor asking for it tries again.
    if (mesh)
        _meshes.push_back({key, mesh});
    return mesh;
}

PhysicsActor *PhysicsWorld::create_actor_from(const ActorTemplate &t, const px::ShapeDesc *shapes, u32 shape_count,
                                              const Matrix4x4 &pose, const u32 *targets)
{
    if (!_scene)
        return nullptr;
    px::ActorDesc desc;
    desc.shapes = shapes;
    desc.shape_count = shape_count;
    desc.pose = pose;
    desc.dynamic = (t.flags & actor_dynamic) != 0;
    desc.disable_collision = (t.flags & actor_disable_collision) != 0;
    desc.disable_response = (t.flags & actor_disable_response) != 0;
    // The kinematic bit is given only to dynamic actors; a static actor ignores actor_kinematic.
    desc.body_flags = (t.flags & actor_disable_gravity ? px::body_disable_gravity : 0u) |
                      (desc.dynamic && (t.flags & actor_kinematic) ? px::body_kinematic : 0u) |
                      (t.flags & actor_filter_sleep_velocity ? px::body_filter_sleep_velocity : 0u) |
                      (t.flags & actor_energy_sleep_test ? px::body_energy_sleep_test : 0u);
    desc.linear_damping = t.linear_damping;
    desc.angular_damping = t.angular_damping;
    // Shapes that are not triggers are counted to tell a trigger-only actor.
    u32 solid = 0;
    for (u32 i = 0; i < shape_count; ++i)
        solid += shapes[i].flags & px::shape_trigger ? 0 : 1;
    Vector3 inertia{t.inertia[0], t.inertia[1], t.inertia[2]};
    // A positive template mass is used as given, and inertia too when nonzero, raised by
    // min_inertia_ratio: (10, 1, 0.5) with ratio 0.2 gives m = 2 and (10, 2, 2).
    if (t.mass > 0) {
        desc.mass = t.mass;
        if (length_squared(inertia) > 0) {
            // Components below ratio x the largest are raised to it.
            f32 m = std::fmax(inertia.x, std::fmax(inertia.y, inertia.z)) * t.min_inertia_ratio;
            desc.inertia = {std::fmax(inertia.x, m), std::fmax(inertia.y, m), std::fmax(inertia.z, m)};
        }
    } else if (solid == 0) {
        // With no mass and only trigger shapes the body gets unit mass and inertia; with solid
        // shapes and no mass the descriptor's own values are left.
        desc.mass = 1.0f;
        desc.inertia = {1, 1, 1};
    }
    PhysicsActor *r = allocate_record();
    if (!r) {
        log_message("physics", "no memory for an actor record");
        return nullptr;
    }
    // The layer actor points back at its record, which record_of reads in every callback.
    desc.user_data = r;
    r->actor = _scene->create_actor(desc);
    if (!r->actor) {
        // The layer said why; this actor is not made and nothing refers to it.
        free_record(r);
        return nullptr;
    }
    if (targets)
        memcpy(r->targets, targets, sizeof r->targets);
    // Static actors join neither list; a dynamic one counts as awake until the layer reports it
    // asleep.
    if (desc.dynamic) {
        if (desc.body_flags & px::body_kinematic)
            list_add(_kinematic, &PhysicsActor::kinematic_index, r);
        else
            list_add(_awake, &PhysicsActor::awake_index, r);
    }
    u32 flags = 0;
    // Start of touch also asks for forces, which on_contact passes on as normal and friction
    // force.
    if (r->targets[touch_begin] != physics_no_index)
        flags = px::notify_on_start_touch | px::notify_forces;
    if (r->targets[touch_end] != physics_no_index)
        flags |= px::notify_on_end_touch;
    _scene->set_contact_report_flags(r->actor, flags);
    return r;
}

PhysicsActor *PhysicsWorld::create_actor(const ActorCreateParams &params)
{
    const PhysicsProperties *properties = current_physics_properties();
    if (!params.resource || !params.actor || !_scene)
        return nullptr;
    const UnitResource &res = *params.resource;
    const UnitActorTemplate &t = *params.actor;
    if (!properties) {
        log_message("physics", "no physics properties are brought in; actor %08x not made", t.name_id);
        return nullptr;
    }
    const ActorTemplate *at = properties->find_actor_template(t.actor_template);
    if (!at) {
        // Each missing template is logged once per unit, actor and template, keyed by a hash of
        // the three.
        log_message_once(res.name.value() ^ (u64(t.name_id) << 32 | t.actor_template) ^ 0xA7, "physics",
                         "unit %016llx, actor %08x: actor template %08x is not in the physics properties; the actor "
                         "is not made",
                         (unsigned long long)res.name.value(), t.name_id, t.actor_template);
        return nullptr;
    }
    // The sum is taken in 64 bits so a range near the top of u32 cannot wrap: first 0xFFFFFFFF
    // with count 2 would come to 1 in u32.
    if (t.shapes.count == 0 || u64(t.shapes.first) + t.shapes.count > res.shapes.size()) {
        log_message("physics", "actor %08x has no shapes; not made", t.name_id);
        return nullptr;
    }
    Array<px::ShapeDesc> shapes(_allocator);
    shapes.resize(t.shapes.count);
    if (shapes.size() != t.shapes.count)
        return nullptr;
    for (u32 i = 0; i < t.shapes.count; ++i) {
        const UnitShape &us = res.shapes[t.shapes.first + i];
        px::ShapeDesc &s = shapes[i];
        const ShapeTemplate *st = properties->find_shape_template(us.shape_template);
        if (!st) {
            log_message("physics", "shape template %08x is not in the physics properties; actor %08x not made",
                        us.shape_template, t.name_id);
            return nullptr;
        }
        const PhysicsMaterial *found = properties->find_material(us.material);
        if (!found)
            log_message_once(res.name.value() ^ (u64(t.name_id) << 32 | us.material) ^ 0x3A, "physics",
                             "unit %016llx, actor %08x: physics material %08x is not in the physics properties; the "
                             "shape takes the default material",
                             (unsigned long long)res.name.value(), t.name_id, us.material);
        PhysicsMaterial material = found ? *found : PhysicsMaterial{};
        s.kind = px::ShapeKind(us.kind);
        s.local_pose = us.pose;
        s.flags = st->flags;
        s.groups = groups_mask(st->filter);
        s.density = material.values[3];
        s.material = material_index(material);
        s.skin_width = physics_shape_skin;
        // Every parameter is grown by physics_shape_skin, matching the skin width set above; a
        // kind reads only the ones it uses.
        f32 p0 = as_f32(us.parameters[0]) + physics_shape_skin, p1 = as_f32(us.parameters[1]) + physics_shape_skin,
            p2 = as_f32(us.parameters[2]) + physics_shape_skin;
        switch (us.kind) {
        case 0: s.size = {p0, 0, 0}; break;
        case 1: s.size = {p0, p1, p2}; break;
        case 2: s.size = {p0, p1, 0}; break;
        case 3:
        case 4:
            // Mesh kinds need cooked bytes inside the resource stream, checked in 64 bits as
            // above; kind 4 is built convex, kind 3 as a triangle mesh.
            if (us.mesh_data.size == 0 || u64(us.mesh_data.offset) + us.mesh_data.size > res.stream.size()) {
                log_message("physics", "actor %08x: a mesh shape without cooked bytes; not made", t.name_id);
                return nullptr;
            }
            s.mesh = mesh_for(res.bytes(us.mesh_data), us.mesh_data.size, us.kind == 4);
            if (!s.mesh) {
                log_message("physics", "actor %08x: broken cooked mesh; not made", t.name_id);
                return nullptr;
            }
            break;
        default: log_message("physics", "actor %08x: unknown shape kind %u; not made", t.name_id, us.kind); return nullptr;
        }
        // Trigger shapes report only the transitions the actor has flow targets for.
        if (s.flags & px::shape_trigger)
            s.trigger_status = (t.flow_targets[trigger_enter] != physics_no_index ? px::trigger_on_enter : 0u) |
                               (t.flow_targets[trigger_leave] != physics_no_index ? px::trigger_on_leave : 0u) |
                               (t.flow_targets[trigger_stay] != physics_no_index ? px::trigger_on_stay : 0u);
    }
    PhysicsActor *r = create_actor_from(*at, shapes.data(), shapes.size(), rigid_pose(params.pose), t.flow_targets);
    if (!r) {
        log_message("physics", "actor %08x was refused by the physics layer", t.name_id);
        return nullptr;
    }
    if (params.unit) {
        r->scene_graph = &params.unit->scene_graph();
        // A node beyond the graph falls back to node 0; a graph with no nodes is not kept, so
        // update skips the actor.
        r->node = t.node < r->scene_graph->node_count() ? t.node : 0;
        r->unit = params.unit->handle();
        if (r->scene_graph->node_count() == 0)
            r->scene_graph = nullptr;
    }
    // t must lie in res.actors: its place there is the actor index.
    r->actor_index = u32(&t - res.actors.data());
    r->name = t.name_id;
    r->actor_in_node = t.pose;
    if (!matrix4x4_inverse(t.pose, r->node_in_actor))
        r->node_in_actor = matrix4x4_identity;
    return r;
}

PhysicsActor *PhysicsWorld::create_trigger_volume(const TriggerVolumeParams &params)
{
    const PhysicsProperties *properties = current_physics_properties();
    ActorTemplate at; // a static actor when the level names no template the properties have
    ShapeTemplate st;
    // Unless a shape template is found, the volume belongs to every group and collides with every
    // group.
    st.filter = {~0ull, ~0ull};
    if (properties) {
        if (const ActorTemplate *t = properties->find_actor_template(params.actor_template))
            at = *t;
        if (const ShapeTemplate *t = properties->find_shape_template(params.shape_template))
            st = *t;
    }
    px::ShapeDesc s;
    s.kind = px::ShapeKind::Box;
    // Negative box extents from the level are taken as their size.
    s.size = {std::fabs(params.box.x), std::fabs(params.box.y), std::fabs(params.box.z)};
    s.flags = st.flags | px::shape_trigger;
    s.groups = groups_mask(st.filter);
    s.trigger_status = (params.targets[trigger_enter] != physics_no_index ? px::trigger_on_enter : 0u) |
                       (params.targets[trigger_leave] != physics_no_index ? px::trigger_on_leave : 0u) |
                       (params.targets[trigger_stay] != physics_no_index ? px::trigger_on_stay : 0u);
    PhysicsActor *r = create_actor_from(at, &s, 1, params.pose, params.targets);
    if (!r)
        return nullptr;
    r->level_actor = true;
    r->actor_index = params.volume_index;
    return r;
}

void PhysicsWorld::destroy_actor(PhysicsActor *a)
{
    // Only live records of this world are destroyed; others, null included, are ignored.
    if (!a || a->tag != physics_actor_tag || a->world != this)
        return;
    // Changes to static actors are counted in _static_changes, here and in set_collision_filter.
    if (!_scene->is_dynamic(a->actor))
        ++_static_changes;
    // Off both lists before the layer actor goes, so no list holds a released actor.
    list_remove(_awake, &PhysicsActor::awake_index, a);
    list_remove(_kinematic, &PhysicsActor::kinematic_index, a);
    _scene->release_actor(a->actor);
    free_record(a);
}

bool PhysicsWorld::is_dynamic(const PhysicsActor *a) const { return a && _scene && _scene->is_dynamic(a->actor); }
bool PhysicsWorld::is_sleeping(const PhysicsActor *a) const { return !a || !_scene || _scene->is_sleeping(a->actor); }
bool PhysicsWorld::is_kinematic(const PhysicsActor *a) const
{
    return a && _scene && _scene->read_body_flag(a->actor, px::body_kinematic);
}

void PhysicsWorld::set_kinematic(PhysicsActor *a, bool kinematic) { set_kinematic_flag(a, kinematic); }

void PhysicsWorld::set_kinematic_flag(PhysicsActor *a, bool kinematic)
{
    if (!a || !_scene || !_scene->is_dynamic(a->actor))
        return;
    if (_scene->read_body_flag(a->actor, px::body_kinematic) == kinematic)
        return;
    // To kinematic, the record moves lists before the flag is raised; back, the flag is cleared
    // first and read again, since the layer may keep it.
    if (kinematic) {
        list_remove(_awake, &PhysicsActor::awake_index, a);
        list_add(_kinematic, &PhysicsActor::kinematic_index, a);
        _scene->raise_body_flag(a->actor, px::body_kinematic);
    } else {
        _scene->clear_body_flag(a->actor, px::body_kinematic);
        if (_scene->read_body_flag(a->actor, px::body_kinematic))
            return; // refused: an actor carrying a triangle mesh stays kinematic
        list_remove(_kinematic, &PhysicsActor::kinematic_index, a);
        // A record leaving _kinematic goes to _awake whatever the layer's sleep state, until
        // on_sleep reports it.
        list_add(_awake, &PhysicsActor::awake_index, a);
    }
}

void PhysicsWorld::set_collision_filter(PhysicsActor *a, const CollisionFilter &filter)
{
    if (!a || !_scene)
        return;
    _scene->set_groups_mask(a->actor, groups_mask(filter));
    if (!_scene->is_dynamic(a->actor))
        ++_static_changes;
}

void PhysicsWorld::set_pair_collision(PhysicsActor *a, PhysicsActor *b, bool collide)
{
    if (!a || !b || !_scene)
        return;
    // Only switching collision off for a pair reaches the layer; a request to switch it on is
    // logged and dropped.
    if (collide)
        log_message("physics", "switching collision back on between two actors is not supported; unchanged");
    else
        _scene->ignore_pair(a->actor, b->actor);
}

bool PhysicsWorld::raycast(const Vector3 &origin, const Vector3 &direction, f32 length, Vector3 &out_hit) const
{
    if (!_scene)
        return false;
    // Every group bit is set, so the ray can hit any actor.
    px::GroupsMask all;
    for (u32 &b : all.bits)
        b = 0xFFFFFFFFu;
    px::RayHit hit;
    if (!_scene->raycast_closest(origin, direction, length, px::query_all, all, hit))
        return false;
    out_hit = hit.point;
    return true;
}

void PhysicsWorld::set_debug_lines(bool on)
{
    // _lines is cleared on every switch; the line object is made only when there is a world to
    // draw in, and destroyed when lines go off.
    _debug = on;
    _lines.clear();
    if (_scene)
        _scene->set_debug_lines(on);
    if (on && _world && !_line_object)
        _line_object = _world->create_line_object(false);
    if (!on && _line_object) {
        _world->destroy_line_object(_line_object);
        _line_object = nullptr;
    }
}

// The step ------------------------------------------------------------------------------

void PhysicsWorld::update(f32 dt)
{
    if (!_scene)
        return;
    // Queries are answered before the step, so they see the scene as the last step left it.
    answer_queries();
    // Kinematic actors follow their node: actor_in_node times the node's world pose, without
    // scale; teleport is a one-shot flag that sets the pose outright instead of moving to it.
    for (PhysicsActor *a : _kinematic) {
        if (!a->scene_graph)
            continue;
        Matrix4x4 pose = rigid_pose(a->actor_in_node * a->scene_graph->world_pose(a->node));
        if (a->teleport) {
            _scene->set_global_pose(a->actor, pose);
            a->teleport = 0;
        } else {
            _scene->move_global_pose(a->actor, pose);
        }
    }
    _scene->simulate(dt);
    _scene->fetch_results();
    if (_debug) {
        const px::DebugLine *lines = nullptr;
        // The layer's lines are copied out only when _lines could be grown to hold all n.
        u32 n = _scene->debug_lines(lines);
        _lines.resize(n);
        if (_lines.size() == n && n)
            memcpy(_lines.data(), lines, sizeof(px::DebugLine) * n);
        if (_line_object) {
            _line_object->reset();
            for (const px::DebugLine &l : _lines)
                _line_object->add_line(pack_line_color(255, f32(l.color >> 16 & 0xFF), f32(l.color >> 8 & 0xFF),
                                                       f32(l.color & 0xFF)),
                                       l.from, l.to);
            _world->dispatch_line_object(*_line_object);
        }
    }
    place_awake_nodes();
}

// Reports -------------------------------------------------------------------------------

void PhysicsWorld::on_wake(px::Actor *const *actors, u32 count)
{
    // Kinematic records are skipped since they live in _kinematic; each woken record joins _awake
    // and queues a woke event with its id.
    for (u32 i = 0; i < count; ++i) {
        PhysicsActor *a = record_of(actors[i]);
        if (!a || _scene->read_body_flag(a->actor, px::body_kinematic))
            continue;
        list_add(_awake, &PhysicsActor::awake_index, a);
        PhysicsActorId id = id_of(a);
        (void)append_world_event(_events, physics_actor_woke_event, &id, sizeof id);
    }
}

void PhysicsWorld::on_sleep(px::Actor *const *actors, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        PhysicsActor *a = record_of(actors[i]);
        if (a && !_scene->read_body_flag(a->actor, px::body_kinematic))
            list_remove(_awake, &PhysicsActor::awake_index, a);
    }
}

void PhysicsWorld::on_contact(const px::ContactPair &pair, u32 events)
{
    // A pair with a deleted actor is dropped before anything reads it.
    if (pair.deleted[0] || pair.deleted[1])
        return;
    PhysicsActor *a = record_of(pair.actors[0]);
    PhysicsActor *b = record_of(pair.actors[1]);
    PhysicsMover *mover = pair.controller ? mover_of(pair.controller) : nullptr;
    if (!a || (!b && !mover))
        return;
    ContactPayload p;
    p.a = id_of(a);
    // When the second actor is a character's capsule, the mover index and mover id name it; a
    // record in actors[1] wins over a controller.
    p.b = b ? id_of(b) : PhysicsActorId{physics_mover_actor_index, mover->id};
    p.position = pair.has_point ? pair.point : Vector3{}; // no point: the origin, never a read past the stream
    p.normal = pair.normal_force;
    p.impulse = pair.friction_force;
    // One call can carry both start and end: two events then follow, kind 0 and kind 1.
    if (events & px::notify_on_start_touch) {
        p.kind = 0;
        (void)append_world_event(_events, physics_contact_event, &p, sizeof p);
    }
    if (events & px::notify_on_end_touch) {
        p.kind = 1;
        (void)append_world_event(_events, physics_contact_event, &p, sizeof p);
    }
}

void PhysicsWorld::on_trigger(px::Actor *trigger, px::Actor *other, u32 status)
{
    PhysicsActor *t = record_of(trigger);
    PhysicsActor *o = record_of(other);
    // Unknown or combined statuses (kind 3) make no event; the other actor's position is read from
    // its pose.
    if (t && o && trigger_kind(status) <= 2)
        append_trigger(t, id_of(o), status, translation(_scene->global_pose(other)));
}

void PhysicsWorld::on_controller_trigger(px::Actor *trigger, px::Controller *controller, u32 status)
{
    // The character is named by its mover; its position is its feet's.
    PhysicsActor *t = record_of(trigger);
    PhysicsMover *m = mover_of(controller);
    if (t && m && trigger_kind(status) <= 2)
        append_trigger(t, {physics_mover_actor_index, m->id}, status, mover_position(m));
}

// Trigger reports for actors and for characters both go through here and share one payload shape.
void PhysicsWorld::append_trigger(PhysicsActor *t, PhysicsActorId other, u32 status, const Vector3 &position)
{
    TriggerPayload p;
    p.trigger = id_of(t);
    p.other = other;
    p.kind = trigger_kind(status);
    p.position = position;
    (void)append_world_event(_events, physics_trigger_event, &p, sizeof p);
}

} // namespace tallow

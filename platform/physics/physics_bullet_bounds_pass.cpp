// The split step's first pass: damping, predicted places and new broadphase bounds on the
// workers, by thread (the bodies each thread solved last sub-step) or a run of world slots at
// a time, and what of it the stepping thread hands the broadphase in world order.
#include "platform/physics/physics_bullet_tasks.h"

#include "foundation/threads/thread.h"

#include <algorithm>
#include <thread>

namespace tallow::px::bullet {

void SplitWorld::bound(const btCollisionObject *o, Bounds &out) const
{
    // As updateSingleAabb has it: the shape's box, widened by the contact margin, and over
    // the predicted place too for a moving body when swept tests are on.
    const btVector3 margin(gContactBreakingThreshold, gContactBreakingThreshold, gContactBreakingThreshold);
    o->getCollisionShape()->getAabb(o->getWorldTransform(), out.min, out.max);
    out.min -= margin;
    out.max += margin;
    if (getDispatchInfo().m_useContinuous && o->getInternalType() == btCollisionObject::CO_RIGID_BODY &&
        !o->isStaticOrKinematicObject()) {
        btVector3 min, max;
        o->getCollisionShape()->getAabb(o->getInterpolationWorldTransform(), min, max);
        min -= margin;
        max += margin;
        out.min.setMin(min);
        out.max.setMax(max);
    }
}

// World slots whose bounds are worked out together; the broadphase takes them a run at a time.
constexpr int bound_run_size = 64;
constexpr int max_bound_tasks = 64;

struct SplitWorld::BoundTask final : ITask {
    SplitWorld *world;
    btScalar dt;
    bool by_home;
    void execute() override
    {
        if (by_home)
            world->bound_homes(dt);
        else
            world->bound_runs(dt);
    }
};

void SplitWorld::map_moving_bodies()
{
    // Bodies are sorted into moving or not when they are added (and the layer adds a body
    // again when it changes kind): the map is made once, then kept as objects come and go.
    // A body's swept-test threshold is set before it is added.
    const int objects = m_collisionObjects.size();
    _moving.resize(objects);
    for (int i = 0; i < objects; ++i)
        _moving[i] = 0;
    _sweeping_bodies = 0;
    for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
        btRigidBody *body = m_nonStaticRigidBodies[i];
        const int at = body->getWorldArrayIndex();
        if (at >= 0 && at < objects && m_collisionObjects[at] == body)
            _moving[at] = 1;
        if (body->getCcdSquareMotionThreshold() != 0)
            ++_sweeping_bodies;
    }
    _moving_mapped = true;
}

void SplitWorld::bound_run(int run, btScalar dt, bool skip_queued)
{
    const bool continuous = getDispatchInfo().m_useContinuous;
    const int begin = run * bound_run_size, end = std::min(m_collisionObjects.size(), begin + bound_run_size);
    for (int i = begin; i < end; ++i) {
        if (!skip_queued || _queued[i] != _queued_stamp)
            prefetch_object(m_collisionObjects[i], _moving[i] ? sizeof(Body) : sizeof(btCollisionObject));
    }
    for (int i = begin; i < end; ++i) {
        if (!skip_queued || _queued[i] != _queued_stamp)
            bound_object(i, dt, continuous);
    }
    _runs_done[run].store(_bounds_stamp, std::memory_order_release);
}

void SplitWorld::bound_object(int i, btScalar dt, bool continuous)
{
    btCollisionObject *object = m_collisionObjects[i];
    Bounds &b = _bounds[i];
    b.action = bounds_leave;
    b.sweep = false;
    if (_moving[i]) {
        btRigidBody *body = static_cast<btRigidBody *>(object);
        // predictUnconstraintMotion
        if (!body->isStaticOrKinematicObject()) {
            static_cast<Body *>(body)->damp(dt);
            body->predictIntegratedTransform(dt, body->getInterpolationWorldTransform());
        }
        // createPredictiveContacts up to its swept test, which looks at the others:
        // noted (a little early, never late) for the stepping thread to run afterwards.
        body->setHitFraction(1);
        const btScalar threshold = body->getCcdSquareMotionThreshold();
        if (continuous && threshold != 0 && body->isActive() && !body->isStaticOrKinematicObject()) {
            btTransform predicted;
            body->predictIntegratedTransform(dt, predicted);
            btScalar motion = (predicted.getOrigin() - body->getWorldTransform().getOrigin()).length2();
            b.sweep = motion * 1.001f + 1e-9f >= threshold;
        }
    }
    // updateAabbs' bounds, and what it would do with them: the broadphase takes them on
    // the stepping thread, which then reads nothing of the object.
    if (m_forceUpdateAllAabbs || object->isActive()) {
        bound(object, b);
        b.proxy = object->getBroadphaseHandle();
        // Bullet takes a body out of the simulation when its box is absurdly large.
        b.action = object->isStaticObject() || (b.max - b.min).length2() < btScalar(1e12) ? bounds_set
                                                                                         : bounds_by_bullet;
        if (b.action == bounds_set && _bounds_here) {
            m_broadphasePairCache->setAabb(b.proxy, b.min, b.max, m_dispatcher1);
            b.action = bounds_leave;
        } else if (b.action == bounds_by_bullet) {
            _bounds_by_bullet.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void SplitWorld::bound_homes(btScalar dt)
{
    const bool continuous = getDispatchInfo().m_useContinuous;
    const u32 slot = my_slot();
    const int *slots = nullptr;
    while (int count = _bound_queues.take(slot, 16, slots)) {
        for (int k = 0; k < count; ++k)
            bound_object(slots[k], dt, continuous);
    }
    for (;;) {
        const int run = _next_run.fetch_add(1, std::memory_order_relaxed);
        if (run >= _run_count)
            return;
        bound_run(run, dt, true);
    }
}

void SplitWorld::bound_runs(btScalar dt)
{
    for (;;) {
        const int run = _next_run.fetch_add(1, std::memory_order_relaxed);
        if (run >= _run_count)
            return;
        bound_run(run, dt);
    }
}

void SplitWorld::update_broadphase(int slot)
{
    const Bounds &b = _bounds[slot];
    if (b.action == bounds_set)
        m_broadphasePairCache->setAabb(b.proxy, b.min, b.max, m_dispatcher1);
    else if (b.action == bounds_by_bullet)
        updateSingleAabb(m_collisionObjects[slot]);
}

void SplitWorld::predict_and_bound(btScalar dt)
{
    const int objects = m_collisionObjects.size();
    if (!_moving_mapped || _moving.size() != objects)
        map_moving_bodies();
    _bounds.resize(objects);
    _run_count = (objects + bound_run_size - 1) / bound_run_size;
    if (_run_count > _run_capacity) {
        _runs_done.reset(new std::atomic<u32>[size_t(_run_count)]);
        for (int i = 0; i < _run_count; ++i)
            _runs_done[i].store(0, std::memory_order_relaxed);
        _run_capacity = _run_count;
    }
    if (++_bounds_stamp == 0) { // wrapped: no run may pass for this sub-step's
        for (int i = 0; i < _run_capacity; ++i)
            _runs_done[i].store(0, std::memory_order_relaxed);
        _bounds_stamp = 1;
    }
    _next_run.store(0, std::memory_order_relaxed);
    const bool sweeps = getDispatchInfo().m_useContinuous && _sweeping_bodies > 0;
    // A broadphase that takes bounds from any thread takes them where they are worked out,
    // unless swept tests must see the broadphase as the sub-step found it.
    _bounds_here = _bounds_from_any_thread && !sweeps;
    // The bodies a slot solved last go to that slot's thread first, when the queues still
    // name this world's slots.
    const bool by_home = _bounds_here && _bound_queues_ready && _queued.size() == objects;
    _bound_queues_ready = false;
    _bounds_by_bullet.store(0, std::memory_order_relaxed);
    BoundTask tasks[max_bound_tasks];
    ITask *posted[max_bound_tasks];
    const int count = std::min({by_home ? int(_threads) : _run_count - 1, int(_threads), max_bound_tasks});
    for (int i = 0; i < count; ++i) {
        tasks[i].world = this;
        tasks[i].dt = dt;
        tasks[i].by_home = by_home;
        posted[i] = &tasks[i];
    }
    if (count > 0)
        _scheduler->add_tasks(posted, u32(count));
    releasePredictiveContacts();
    if (by_home) {
        bound_homes(dt);
        _scheduler->wait_tasks_complete();
        // Bullet's own update for an absurdly large box, in world order, as below.
        if (_bounds_by_bullet.load(std::memory_order_relaxed) > 0) {
            for (int i = 0; i < objects; ++i)
                update_broadphase(i);
        }
        return;
    }
    if (sweeps) {
        // A swept test looks at the broadphase as the sub-step found it: every body's
        // bounds first, then the swept contacts in body order, then the broadphase update.
        bound_runs(dt);
        _scheduler->wait_tasks_complete();
        for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
            const int at = m_nonStaticRigidBodies[i]->getWorldArrayIndex();
            if (at >= 0 && at < objects && _moving[at] && _bounds[at].sweep)
                createPredictiveContactsInternal(&m_nonStaticRigidBodies[i], 1, dt);
        }
    }
    // The broadphase update in world order, a run as soon as it is done: this thread takes
    // runs itself while the next one is not. (A broadphase that took the bounds on the
    // workers is left only Bullet's own handling of an absurdly large box.)
    for (int run = 0; run < _run_count; ++run) {
        for (u32 idle = 0; _runs_done[run].load(std::memory_order_acquire) != _bounds_stamp;) {
            const int mine = _next_run.fetch_add(1, std::memory_order_relaxed);
            if (mine < _run_count)
                bound_run(mine, dt);
            else if (++idle % 64 == 0)
                std::this_thread::yield(); // the worker with the run may need this processor
            else
                cpu_pause();
        }
        const int begin = run * bound_run_size, end = std::min(objects, begin + bound_run_size);
        for (int i = begin; i < end; ++i)
            update_broadphase(i);
    }
    if (!sweeps)
        _scheduler->wait_tasks_complete();
}

} // namespace tallow::px::bullet

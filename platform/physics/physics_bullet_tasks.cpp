#include "platform/physics/physics_bullet_tasks.h"

#include "platform/physics/physics_bullet_row_batches.h"

#include <BulletCollision/CollisionDispatch/btSimulationIslandManager.h>
#include <BulletDynamics/Dynamics/btDiscreteDynamicsWorldMt.h>
#include <LinearMath/btThreads.h>

#include "foundation/threads/thread.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tallow::px::bullet {

namespace {

// The island of a joint, and the order the serial step sorts joints in (the same test, so
// Bullet's sort leaves them the same).
int constraint_island(const btTypedConstraint *c)
{
    const btCollisionObject &a = c->getRigidBodyA(), &b = c->getRigidBodyB();
    return a.getIslandTag() >= 0 ? a.getIslandTag() : b.getIslandTag();
}

struct ConstraintIslandOrder {
    bool operator()(const btTypedConstraint *a, const btTypedConstraint *b) const
    {
        return constraint_island(a) < constraint_island(b);
    }
};

/// The joints of `island` among joints sorted by island: one run, found by halving (all of
/// them for island -1, Bullet's one island of everything).
void island_constraints(btTypedConstraint **sorted, int sorted_count, int island, int &first, int &count)
{
    if (island < 0) {
        first = 0;
        count = sorted_count;
        return;
    }
    btTypedConstraint **end = sorted + sorted_count;
    btTypedConstraint **from = std::lower_bound(
        sorted, end, island, [](const btTypedConstraint *c, int i) { return constraint_island(c) < i; });
    btTypedConstraint **to = std::upper_bound(
        from, end, island, [](int i, const btTypedConstraint *c) { return i < constraint_island(c); });
    first = int(from - sorted);
    count = int(to - from);
}

} // namespace

SplitWorld::SplitWorld(SplitDispatcher *dispatcher, btBroadphaseInterface *broadphase, btConstraintSolver *solver,
                       btCollisionConfiguration *config, MakeSolver make_solver)
    : btDiscreteDynamicsWorld(dispatcher, broadphase, solver, config), _split_dispatcher(dispatcher),
      _make_solver(make_solver)
{
}

SplitWorld::~SplitWorld() = default;

void SplitWorld::set_scheduler(IScheduler *scheduler, u32 threads)
{
    if (!split_step_available() || threads == 0)
        scheduler = nullptr;
    _scheduler = scheduler;
    _outer = scheduler;
    _threads = scheduler ? threads : 0;
    _synchronized = false;
    _split_dispatcher->set_parallel(scheduler != nullptr);
    if (!scheduler)
        return;
    // One solver per thread that may run a task at once (the workers and the waiting thread).
    int wanted = int(std::min<u32>(threads + 1, 64));
    if (_solvers && _solver_count >= wanted)
        return;
    _solvers.reset(new Solver[size_t(wanted)]);
    for (int i = 0; i < wanted; ++i)
        _solvers[i].solver.reset(_make_solver());
    _solver_count = wanted;
}

namespace {

// The world the calling thread steps, if any: its slot is 0 in that world's queues.
thread_local const SplitWorld *stepping_world = nullptr;

} // namespace

int SplitWorld::stepSimulation(btScalar dt, int max_sub_steps, btScalar fixed_step)
{
    if (_outer) {
        _region.open(_outer, _threads);
        _scheduler = &_region;
    }
    LoopSchedulerScope scope(_scheduler, _threads);
    const SplitWorld *outer = stepping_world;
    stepping_world = this;
    const int steps = btDiscreteDynamicsWorld::stepSimulation(dt, max_sub_steps, fixed_step);
    stepping_world = outer;
    if (_outer) {
        _region.close();
        _scheduler = _outer;
    }
    return steps;
}

u32 SplitWorld::my_slot() const
{
    // A pool's workers take their thread numbers together, so they fill the other slots one
    // each; a thread that shares a slot only shares its queue.
    if (stepping_world == this || _threads == 0)
        return 0;
    return 1 + thread_number() % _threads;
}

// The serial step's passes -------------------------------------------------------------------

void SplitWorld::predictUnconstraintMotion(btScalar dt)
{
    for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
        btRigidBody *body = m_nonStaticRigidBodies[i];
        if (body->isStaticOrKinematicObject())
            continue;
        static_cast<Body *>(body)->damp(dt);
        body->predictIntegratedTransform(dt, body->getInterpolationWorldTransform());
    }
}

void SplitWorld::saveKinematicState(btScalar step_time)
{
    _step_time = step_time;
    btDiscreteDynamicsWorld::saveKinematicState(step_time);
}

void SplitWorld::updateActivationState(btScalar dt)
{
    for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i)
        static_cast<Body *>(m_nonStaticRigidBodies[i])->settle(dt, _sleep);
}

/// Gathers the islands into groups of more than `split_batch_size` manifolds and joints (the
/// serial step's groups are larger: m_minimumSolverBatchSize), a body counting for
/// 1/`bodies_per_row` of one: its integration, sleeping and motion state cost about that
/// beside a manifold's solve, and bodies touching nothing (all of them while a scene falls)
/// would otherwise pile into one group that one thread settles while the others wait. Once
/// the rows left to gather are fewer than the threads could take `split_batch_size` at a
/// time, groups get smaller (down to `split_least_batch`): the last groups taken are the
/// ones the solve waits for, and a small one keeps the wait short. How
/// islands are grouped changes nothing in what the solver finds: it works each island's rows
/// in the same order whatever else is in its group, and the rows of one island touch no body
/// of another.
constexpr int split_batch_size = 24;
constexpr int split_least_batch = 6;
constexpr int bodies_per_row = 4;

struct GroupCollector final : btSimulationIslandManager::IslandCallback {
    SplitWorld *world;
    btTypedConstraint **sorted;
    int sorted_count;
    int bodies = 0, manifolds = 0, constraints = 0, groups = 0; // gathered so far
    int open_body = 0, open_manifold = 0, open_constraint = 0;  // where the open group starts

    void close_group()
    {
        SplitWorld::Group g{open_body, bodies, open_manifold, manifolds, open_constraint, constraints};
        if (g.body_end > g.body_begin || g.manifold_end > g.manifold_begin || g.constraint_end > g.constraint_begin) {
            world->_groups[groups] = g;
            // To the thread that solved the group's first body last (the workers may take it).
            u32 home = u32(groups);
            if (g.body_end > g.body_begin) {
                const int at = world->_bodies[g.body_begin]->getWorldArrayIndex();
                if (at >= 0 && at < world->_home.size())
                    home = world->_home[at];
            }
            world->_group_queues.push(home, groups++);
        }
        open_body = bodies;
        open_manifold = manifolds;
        open_constraint = constraints;
    }

    /// True when the island's contact points and joints may be enough for the solver to
    /// solve it in batches (it counts rows itself: this only picks the thread).
    static bool is_large(btPersistentManifold **island_manifolds, int manifold_count, int joints)
    {
        int rows = joints;
        for (int i = 0; i < manifold_count && rows < batched_island_rows; ++i)
            rows += island_manifolds[i]->getNumContacts();
        return rows >= batched_island_rows;
    }

    void processIsland(btCollisionObject **island_bodies, int body_count, btPersistentManifold **island_manifolds,
                       int manifold_count, int island) override
    {
        int first = 0, count = 0;
        island_constraints(sorted, sorted_count, island, first, count);
        if (island >= 0 && is_large(island_manifolds, manifold_count, count)) {
            // Solved apart, in batches, with the workers lent to it.
            for (int i = 0; i < body_count; ++i)
                world->_large_bodies.push_back(island_bodies[i]);
            for (int i = 0; i < manifold_count; ++i)
                world->_large_manifolds.push_back(island_manifolds[i]);
            for (int i = 0; i < count; ++i)
                world->_large_constraints.push_back(sorted[first + i]);
            return;
        }
        // Within the sizes set before gathering: each body is in one island, each manifold
        // and joint in at most one.
        for (int i = 0; i < body_count; ++i)
            world->_bodies[bodies++] = island_bodies[i];
        for (int i = 0; i < manifold_count; ++i)
            world->_manifolds[manifolds++] = island_manifolds[i];
        for (int i = 0; i < count; ++i)
            world->_constraints[constraints++] = sorted[first + i];
        const int rows = (constraints - open_constraint) + (manifolds - open_manifold) + (bodies - open_body) / bodies_per_row;
        int limit = split_batch_size;
        if (world->_walk_rows_left >= 0) // one share of what is left for each thread
            limit = std::clamp((world->_walk_rows_left + (sorted_count - first - count)) / int(world->_threads + 1),
                               split_least_batch, split_batch_size);
        if (island < 0 || rows > limit)
            close_group();
    }
};

namespace {

// True on the stepping thread while it gathers groups: a solve task the scheduler runs
// there and then (one without workers) leaves the groups for afterwards.
thread_local bool gathering_here = false;

constexpr int max_solve_tasks = 64;

} // namespace

struct SplitWorld::IslandTask final : ITask {
    SplitWorld *world;
    bool done = false;
    void execute() override
    {
        done = true;
        world->calculateSimulationIslands();
    }
};

void SplitWorld::calculateSimulationIslands()
{
    // Bullet's search with a result that no order of unions changes (IslandSearch), already
    // laid out island by island for the walk. Joining speculative contacts' bodies too.
    _islands.begin(m_collisionObjects.size());
    _islands.unite_pairs(m_broadphasePairCache->getOverlappingPairCache());
    if (m_predictiveManifolds.size())
        _islands.unite_manifolds(&m_predictiveManifolds[0], m_predictiveManifolds.size());
    if (m_constraints.size())
        _islands.unite_constraints(&m_constraints[0], m_constraints.size());
    _islands.finish(m_collisionObjects, m_islandManager->getUnionFind());
}

bool SplitWorld::own_island_walk() const
{
    return m_islandManager->getSplitIslands() && !getDispatchInfo().m_deterministicOverlappingPairs;
}

void SplitWorld::gather_islands(btSimulationIslandManager::IslandCallback &collect)
{
    // The search laid the union-find out island by island (IslandSearch): no sort.
    btUnionFind &islands = m_islandManager->getUnionFind();
    const int elements = islands.getNumElements();
    // Islands whose bodies all wait to sleep go to sleep; in the others, sleeping bodies
    // are woken to wait again. Every element is its island's (the search tagged them so):
    // an island that goes to sleep has no body awake after, one that does not has one, so
    // the walk below need not look at its bodies again, only at those a kinematic body wakes.
    _walk_bodies.resize(elements);
    _island_awake.resize(elements);
    for (int begin = 0, end = 0; begin < elements; begin = end) {
        const int island = islands.getElement(begin).m_id;
        bool all_sleep = true;
        for (end = begin; end < elements && islands.getElement(end).m_id == island; ++end) {
            btCollisionObject *o = m_collisionObjects[islands.getElement(end).m_sz];
            _walk_bodies[end] = o;
            if (o->getIslandTag() == island &&
                (o->getActivationState() == ACTIVE_TAG || o->getActivationState() == DISABLE_DEACTIVATION))
                all_sleep = false;
        }
        _island_awake[island] = !all_sleep;
        for (int i = begin; i < end; ++i) {
            btCollisionObject *o = _walk_bodies[i];
            if (o->getIslandTag() != island)
                continue;
            if (all_sleep) {
                if (o->getActivationState() != ISLAND_SLEEPING) // a store of the same keeps the line shared
                    o->setActivationState(ISLAND_SLEEPING);
            } else if (o->getActivationState() == ISLAND_SLEEPING) {
                o->setActivationState(WANTS_DEACTIVATION);
                o->setDeactivationTime(0);
            }
        }
    }
    auto wake = [&](const btCollisionObject *o) {
        o->activate();
        const int island = o->getIslandTag();
        if (island >= 0 && island < elements && o->isActive())
            _island_awake[island] = 1;
    };
    // The manifolds that take part, in the dispatcher's order: a moving kinematic body
    // wakes what it touches.
    const int manifolds = m_dispatcher1->getNumManifolds();
    _keyed_manifolds.resize(0);
    for (int i = 0; i < manifolds; ++i) {
        btPersistentManifold *m = m_dispatcher1->getManifoldByIndexInternal(i);
        const btCollisionObject *a = m->getBody0(), *b = m->getBody1();
        if ((a && a->getActivationState() != ISLAND_SLEEPING) || (b && b->getActivationState() != ISLAND_SLEEPING)) {
            if (a->isKinematicObject() && a->getActivationState() != ISLAND_SLEEPING && a->hasContactResponse())
                wake(b);
            if (b->isKinematicObject() && b->getActivationState() != ISLAND_SLEEPING && b->hasContactResponse())
                wake(a);
            if (m_dispatcher1->needsResponse(a, b))
                _keyed_manifolds.push_back(
                    KeyedManifold{a->getIslandTag() >= 0 ? a->getIslandTag() : b->getIslandTag(), m});
        }
    }
    // Bullet's sort, on the same keys: the same order. (Counting them into runs would be
    // cheaper, but the order within an island is the solver's, and Bullet's is kept.)
    _keyed_manifolds.quickSort([](const KeyedManifold &x, const KeyedManifold &y) { return x.island < y.island; });
    const int keyed = _keyed_manifolds.size();
    _walk_manifolds.resize(keyed);
    for (int i = 0; i < keyed; ++i)
        _walk_manifolds[i] = _keyed_manifolds[i].manifold;
    int next_manifold = 0;
    // Each island with a body awake, with its bodies and its run of manifolds.
    for (int begin = 0, end = 0; begin < elements; begin = end) {
        const int island = islands.getElement(begin).m_id;
        for (end = begin + 1; end < elements && islands.getElement(end).m_id == island; ++end) {
        }
        int first = next_manifold, count = 0;
        if (next_manifold < keyed && _keyed_manifolds[next_manifold].island == island)
            while (first + count < keyed && _keyed_manifolds[first + count].island == island)
                ++count;
        next_manifold += count;
        if (!_island_awake[island])
            continue;
        _walk_rows_left = (keyed - next_manifold) + (elements - end) / bodies_per_row;
        collect.processIsland(&_walk_bodies[begin], end - begin, count ? &_walk_manifolds[first] : nullptr, count,
                              island);
    }
    _walk_rows_left = -1;
}

struct SplitWorld::SolveTask final : ITask {
    SplitWorld *world;
    const btContactSolverInfo *info;
    void execute() override
    {
        if (!gathering_here)
            world->solve_groups(*info);
    }
};

void SplitWorld::solve_group(int index, const btContactSolverInfo &info, u32 slot)
{
    const Group &g = _groups[index];
    // A free solver, this slot's own first: at most as many threads solve at once as there
    // are solvers, so one is always free before long.
    Solver *solver = nullptr;
    for (int at = int(slot % u32(_solver_count));; at = (at + 1) % _solver_count) {
        Solver &s = _solvers[at];
        if (!s.busy.load(std::memory_order_relaxed) && !s.busy.exchange(true, std::memory_order_acquire)) {
            solver = &s;
            break;
        }
        cpu_pause();
    }
    solver->solver->solveGroup(g.body_end > g.body_begin ? &_bodies[g.body_begin] : nullptr,
                               g.body_end - g.body_begin,
                               g.manifold_end > g.manifold_begin ? &_manifolds[g.manifold_begin] : nullptr,
                               g.manifold_end - g.manifold_begin,
                               g.constraint_end > g.constraint_begin ? &_constraints[g.constraint_begin] : nullptr,
                               g.constraint_end - g.constraint_begin, info, m_debugDrawer, m_dispatcher1);
    solver->busy.store(false, std::memory_order_release);
    if (!_settle_in_solve)
        return;
    // The group's bodies move on at once, while their lines are in this core's cache: no
    // other island's solve reads them, and each body's integration and sleeping read only it.
    // They are this thread's next sub-step: their bounds and their island's solve.
    int settled = 0;
    for (int i = g.body_begin; i < g.body_end; ++i) {
        const int at = _bodies[i]->getWorldArrayIndex();
        if (at < 0 || at >= _moving.size() || !_moving[at])
            continue;
        settle_body(static_cast<btRigidBody *>(_bodies[i]), info.m_timeStep);
        _settled[at] = _settle_stamp;
        ++settled;
        if (_home[at] != slot)
            _home[at] = u8(slot);
    }
    _settled_count.fetch_add(settled, std::memory_order_relaxed);
    if (_group_watch && g.manifold_end > g.manifold_begin)
        _group_watch->group_settled(&_manifolds[g.manifold_begin], g.manifold_end - g.manifold_begin);
    // Queued for the next bounds pass in one go.
    int *queued = _bound_queues.reserve(slot, settled);
    if (!queued)
        return; // beyond the sizes set for the solve: they go with the runs of unqueued bodies
    for (int i = g.body_begin; i < g.body_end; ++i) {
        const int at = _bodies[i]->getWorldArrayIndex();
        if (at >= 0 && at < _moving.size() && _moving[at]) {
            _queued[at] = _queued_stamp;
            *queued++ = at;
        }
    }
}

void SplitWorld::solve_large_islands(const btContactSolverInfo &info)
{
    if (_large_bodies.size() == 0)
        return;
    // While the workers take the small groups, then join this one's stages as they come
    // free. Its bodies are settled by settle_rest, on the workers.
    Solver *solver = nullptr;
    for (int at = 0;; at = (at + 1) % _solver_count) {
        Solver &s = _solvers[at];
        if (!s.busy.load(std::memory_order_relaxed) && !s.busy.exchange(true, std::memory_order_acquire)) {
            solver = &s;
            break;
        }
        cpu_pause();
    }
    if (_lend)
        _lend(solver->solver.get(), _scheduler, _threads);
    solver->solver->solveGroup(&_large_bodies[0], _large_bodies.size(),
                               _large_manifolds.size() ? &_large_manifolds[0] : nullptr, _large_manifolds.size(),
                               _large_constraints.size() ? &_large_constraints[0] : nullptr,
                               _large_constraints.size(), info, m_debugDrawer, m_dispatcher1);
    if (_lend)
        _lend(solver->solver.get(), nullptr, 0);
    solver->busy.store(false, std::memory_order_release);
}

void SplitWorld::settle_body(btRigidBody *body, btScalar dt)
{
    integrateTransformsInternal(&body, 1, dt);
    static_cast<Body *>(body)->settle(dt, _sleep);
    if (body->isActive())
        synchronizeSingleMotionState(body);
}

bool SplitWorld::may_settle_in_solve() const
{
    // Without swept tests (which look at the other bodies where the serial order has them)
    // and anything else Bullet does between integration and sleeping, each body's end of
    // the sub-step reads only that body; the island walk must be ours, which reads an island
    // only before handing it out.
    return own_island_walk() && _moving_mapped && !m_applySpeculativeContactRestitution && m_actions.size() == 0 &&
           !m_synchronizeAllMotionStates && !(getDispatchInfo().m_useContinuous && _sweeping_bodies > 0);
}

void SplitWorld::settle_rest(btScalar dt)
{
    // The moving bodies no solved island held (asleep, kinematic, alone without contacts in
    // no island): the same end of the sub-step, body by body.
    if (_settled_count.load(std::memory_order_relaxed) == m_nonStaticRigidBodies.size())
        return;
    struct Loop final : btIParallelForBody {
        SplitWorld *world;
        btScalar dt;
        void forLoop(int begin, int end) const override
        {
            for (int i = begin; i < end; ++i) {
                btRigidBody *body = world->m_nonStaticRigidBodies[i];
                const int at = body->getWorldArrayIndex();
                if (at >= 0 && at < world->_settled.size() && world->_settled[at] == world->_settle_stamp)
                    continue;
                world->settle_body(body, dt);
            }
        }
    } loop;
    loop.world = this;
    loop.dt = dt;
    btParallelFor(0, m_nonStaticRigidBodies.size(), 64, loop);
}

void SplitWorld::solve_groups(const btContactSolverInfo &info)
{
    const u32 slot = my_slot();
    for (u32 idle = 0;;) {
        // Gathering over before the queues are found empty: nothing more comes.
        const bool last_look = !_gathering.load(std::memory_order_acquire);
        const int *group = nullptr;
        if (_group_queues.take(slot, 1, group)) {
            solve_group(*group, info, slot);
            idle = 0;
        } else if (last_look) {
            return;
        } else if (++idle % 64 == 0) {
            std::this_thread::yield(); // the stepping thread may need this processor
        } else {
            cpu_pause();
        }
    }
}

// The serial step's island callback (Bullet's own is out of reach), grouping islands as it
// does: until a group holds more than m_minimumSolverBatchSize manifolds and joints.
struct SplitWorld::SerialCollector final : btSimulationIslandManager::IslandCallback {
    SplitWorld *world;
    const btContactSolverInfo *info;
    btTypedConstraint **sorted;
    int sorted_count;

    void solve()
    {
        SplitWorld &w = *world;
        if (w._bodies.size() == 0 && w._manifolds.size() == 0 && w._constraints.size() == 0)
            return;
        w.m_constraintSolver->solveGroup(w._bodies.size() ? &w._bodies[0] : nullptr, w._bodies.size(),
                                         w._manifolds.size() ? &w._manifolds[0] : nullptr, w._manifolds.size(),
                                         w._constraints.size() ? &w._constraints[0] : nullptr, w._constraints.size(),
                                         *info, w.m_debugDrawer, w.m_dispatcher1);
        w._bodies.resize(0);
        w._manifolds.resize(0);
        w._constraints.resize(0);
    }

    void processIsland(btCollisionObject **island_bodies, int body_count, btPersistentManifold **island_manifolds,
                       int manifold_count, int island) override
    {
        int first = 0, count = 0;
        island_constraints(sorted, sorted_count, island, first, count);
        SplitWorld &w = *world;
        if (info->m_minimumSolverBatchSize <= 1) {
            w.m_constraintSolver->solveGroup(island_bodies, body_count, island_manifolds, manifold_count,
                                             count ? sorted + first : nullptr, count, *info, w.m_debugDrawer,
                                             w.m_dispatcher1);
            return;
        }
        for (int i = 0; i < body_count; ++i)
            w._bodies.push_back(island_bodies[i]);
        for (int i = 0; i < manifold_count; ++i)
            w._manifolds.push_back(island_manifolds[i]);
        for (int i = 0; i < count; ++i)
            w._constraints.push_back(sorted[first + i]);
        if (w._constraints.size() + w._manifolds.size() > info->m_minimumSolverBatchSize)
            solve();
    }
};

void SplitWorld::solveConstraints(btContactSolverInfo &info)
{
    if (!_scheduler && !own_island_walk()) {
        btDiscreteDynamicsWorld::solveConstraints(info);
        return;
    }
    // Constraints by island, as the serial step sorts them.
    m_sortedConstraints.resize(m_constraints.size());
    for (int i = 0; i < m_constraints.size(); ++i)
        m_sortedConstraints[i] = m_constraints[i];
    m_sortedConstraints.quickSort(ConstraintIslandOrder());
    if (!_scheduler) {
        // Bullet's solveConstraints over the islands as the search laid them out: the same
        // walk as the split step's.
        m_constraintSolver->prepareSolve(m_collisionObjects.size(), m_dispatcher1->getNumManifolds());
        SerialCollector collect;
        collect.world = this;
        collect.info = &info;
        collect.sorted = m_sortedConstraints.size() ? &m_sortedConstraints[0] : nullptr;
        collect.sorted_count = m_sortedConstraints.size();
        _bodies.resize(0);
        _manifolds.resize(0);
        _constraints.resize(0);
        gather_islands(collect);
        collect.solve();
        m_constraintSolver->allSolved(info, m_debugDrawer);
        return;
    }
    // The islands' groups, each solved on a worker as soon as it is gathered.
    const int objects = m_collisionObjects.size();
    _groups.resize(objects + 1); // a group holds at least one island's body, and one more closes
    _bodies.resize(objects);
    _manifolds.resize(m_dispatcher1->getNumManifolds());
    _constraints.resize(m_constraints.size());
    const u32 slots = _threads + 1;
    _group_queues.reset(slots, objects + 1);
    if (_home.size() != objects) {
        const int had = _home.size();
        _home.resize(objects);
        for (int i = had; i < objects; ++i)
            _home[i] = u8(u32(i) % slots);
    }
    // The bodies settled here are queued by slot for the next sub-step's bounds.
    _bound_queues_ready = false;
    if (_settle_in_solve) {
        _bound_queues.reset(slots, objects);
        if (_queued.size() != objects) {
            _queued.resize(objects);
            for (int i = 0; i < objects; ++i)
                _queued[i] = 0;
        }
        if (++_queued_stamp == 0) { // wrapped: no body may pass for queued
            for (int i = 0; i < objects; ++i)
                _queued[i] = 0;
            _queued_stamp = 1;
        }
    }
    _large_bodies.resize(0);
    _large_manifolds.resize(0);
    _large_constraints.resize(0);
    if (_settle_in_solve && _group_watch)
        _group_watch->solve_begins(m_dispatcher1->getNumManifolds());
    _gathering.store(true, std::memory_order_relaxed);

    SolveTask tasks[max_solve_tasks];
    ITask *posted[max_solve_tasks];
    const int count = int(std::min<u32>(_threads > 1 ? _threads - 1 : _threads, u32(max_solve_tasks)));
    for (int i = 0; i < count; ++i) {
        tasks[i].world = this;
        tasks[i].info = &info;
        posted[i] = &tasks[i];
    }
    gathering_here = true;
    _scheduler->add_tasks(posted, u32(count));

    GroupCollector collect;
    collect.world = this;
    collect.sorted = m_sortedConstraints.size() ? &m_sortedConstraints[0] : nullptr;
    collect.sorted_count = m_sortedConstraints.size();
    if (own_island_walk())
        gather_islands(collect);
    else
        m_islandManager->buildAndProcessIslands(m_dispatcher1, this, &collect);
    collect.close_group();
    gathering_here = false;
    _gathering.store(false, std::memory_order_release);
    solve_large_islands(info);
    solve_groups(info); // this thread takes groups too
    _scheduler->wait_tasks_complete();
    _bound_queues_ready = _settle_in_solve;
}

// Bullet's sub-step with its per-body passes run together on the workers: motion prediction,
// the swept-contact test and the new bounds in one pass; integration, sleeping and motion
// states in another. Each body's work is the serial step's, in its order; what reads other
// bodies (swept tests, the broadphase) stays on this thread, in body order.
void SplitWorld::internalSingleStepSimulation(btScalar dt)
{
    if (!_scheduler || m_nonStaticRigidBodies.size() == 0) {
        btDiscreteDynamicsWorld::internalSingleStepSimulation(dt);
        return;
    }
    if (m_internalPreTickCallback)
        m_internalPreTickCallback(this, dt);
    btDispatcherInfo &info = getDispatchInfo();
    info.m_timeStep = dt;
    info.m_stepCount = 0;
    info.m_debugDraw = getDebugDrawer();
    predict_and_bound(dt);
    computeOverlappingPairs();
    // The island search reads the broadphase pairs and writes the bodies' island numbers,
    // which finding contacts reads nowhere (swept contact finding would read the hit
    // fractions it resets): it runs beside the contact pass.
    IslandTask search;
    search.world = this;
    if (info.m_dispatchFunc == btDispatcherInfo::DISPATCH_DISCRETE)
        run_beside_next_loop(&search);
    m_dispatcher1->dispatchAllCollisionPairs(m_broadphasePairCache->getOverlappingPairCache(), info, m_dispatcher1);
    run_beside_next_loop(nullptr);
    if (!search.done)
        calculateSimulationIslands();
    getSolverInfo().m_timeStep = dt;
    _settle_in_solve = may_settle_in_solve();
    if (_settle_in_solve) {
        const int objects = m_collisionObjects.size();
        if (_settled.size() != objects) {
            _settled.resize(objects);
            for (int i = 0; i < objects; ++i)
                _settled[i] = 0;
        }
        if (++_settle_stamp == 0) { // wrapped: no body may pass for settled this sub-step
            for (int i = 0; i < objects; ++i)
                _settled[i] = 0;
            _settle_stamp = 1;
        }
        _settled_count.store(0, std::memory_order_relaxed);
    }
    solveConstraints(getSolverInfo());
    if (_settle_in_solve) {
        settle_rest(dt);
        _settle_in_solve = false;
        _synchronized = true;
    } else if (!integrate_and_settle(dt)) {
        integrateTransforms(dt);
        updateActions(dt);
        updateActivationState(dt);
    }
    if (m_internalTickCallback)
        m_internalTickCallback(this, dt);
}

// The map of moving bodies follows Bullet's own bookkeeping: an object is added at the end
// of the world's array, and one removed leaves its slot to the last object.
void SplitWorld::addCollisionObject(btCollisionObject *object, int group, int mask)
{
    _bound_queues_ready = false; // they name world slots
    btDiscreteDynamicsWorld::addCollisionObject(object, group, mask);
    if (_moving_mapped)
        _moving.push_back(0); // a rigid body is marked once addRigidBody has sorted it
}

void SplitWorld::removeCollisionObject(btCollisionObject *object)
{
    _bound_queues_ready = false; // they name world slots
    if (btRigidBody::upcast(object)) { // Bullet takes it out through removeRigidBody
        btDiscreteDynamicsWorld::removeCollisionObject(object);
        return;
    }
    const int at = object->getWorldArrayIndex();
    btDiscreteDynamicsWorld::removeCollisionObject(object);
    note_removed(at, false);
}

void SplitWorld::addRigidBody(btRigidBody *body)
{
    const int moving = m_nonStaticRigidBodies.size();
    btDiscreteDynamicsWorld::addRigidBody(body);
    note_added(body, m_nonStaticRigidBodies.size() > moving);
}

void SplitWorld::addRigidBody(btRigidBody *body, int group, int mask)
{
    const int moving = m_nonStaticRigidBodies.size();
    btDiscreteDynamicsWorld::addRigidBody(body, group, mask);
    note_added(body, m_nonStaticRigidBodies.size() > moving);
}

void SplitWorld::removeRigidBody(btRigidBody *body)
{
    _bound_queues_ready = false; // they name world slots
    const int at = body->getWorldArrayIndex();
    const bool sweeping = body->getCcdSquareMotionThreshold() != 0;
    // Bullet's removal, without its search of the moving bodies: the last takes the body's
    // place, as Bullet's own swap would have it.
    Body *b = static_cast<Body *>(body);
    const int index = b->moving_index, last = m_nonStaticRigidBodies.size() - 1;
    if (index >= 0 && index <= last && m_nonStaticRigidBodies[index] == body) {
        m_nonStaticRigidBodies.swap(index, last);
        m_nonStaticRigidBodies.pop_back();
        if (index < last)
            static_cast<Body *>(m_nonStaticRigidBodies[index])->moving_index = index;
        b->moving_index = -1;
        btCollisionWorld::removeCollisionObject(body);
    } else {
        btDiscreteDynamicsWorld::removeRigidBody(body);
    }
    note_removed(at, sweeping);
}

void SplitWorld::note_added(btRigidBody *body, bool moving)
{
    if (moving)
        static_cast<Body *>(body)->moving_index = m_nonStaticRigidBodies.size() - 1;
    if (!_moving_mapped || !moving)
        return;
    const int at = body->getWorldArrayIndex();
    if (at < 0 || at >= _moving.size() || m_collisionObjects[at] != body) {
        _moving_mapped = false;
        return;
    }
    _moving[at] = 1;
    if (body->getCcdSquareMotionThreshold() != 0)
        ++_sweeping_bodies;
}

void SplitWorld::note_removed(int at, bool sweeping)
{
    if (!_moving_mapped)
        return;
    if (at < 0 || at >= _moving.size() || _moving.size() != m_collisionObjects.size() + 1) {
        _moving_mapped = false; // not where Bullet keeps it: map again
        return;
    }
    if (_moving[at] && sweeping)
        --_sweeping_bodies;
    _moving[at] = _moving[_moving.size() - 1];
    _moving.pop_back();
}

bool SplitWorld::integrate_and_settle(btScalar dt)
{
    const int n = m_nonStaticRigidBodies.size();
    if (n == 0 || m_applySpeculativeContactRestitution || m_actions.size() != 0 || m_synchronizeAllMotionStates ||
        may_sweep(dt))
        return false;
    // integrateTransforms, updateActivationState and synchronizeMotionStates, body by body:
    // none reads another body, and the tick callback between them reads none.
    struct Loop final : btIParallelForBody {
        SplitWorld *world;
        btScalar dt;
        void forLoop(int begin, int end) const override
        {
            world->integrate_bodies(begin, end, dt);
            for (int i = begin; i < end; ++i) {
                btRigidBody *body = world->m_nonStaticRigidBodies[i];
                static_cast<Body *>(body)->settle(dt, world->_sleep);
                if (body->isActive())
                    world->synchronizeSingleMotionState(body);
            }
        }
    } loop;
    loop.world = this;
    loop.dt = dt;
    btParallelFor(0, n, 64, loop);
    _synchronized = true;
    return true;
}

void SplitWorld::integrate_bodies(int begin, int end, btScalar dt)
{
    for (int i = begin; i < end; ++i)
        prefetch_object(m_nonStaticRigidBodies[i], sizeof(Body));
    integrateTransformsInternal(&m_nonStaticRigidBodies[begin], end - begin, dt);
}

bool SplitWorld::may_sweep(btScalar dt) const
{
    // A body whose motion this sub-step may pass its swept-test threshold sweeps against the
    // others where they are: then all move in order, as Bullet has it. The bound is wider
    // than Bullet's own test by the rounding of adding the motion to the position. A few
    // loads a body: cheaper here than as tasks.
    if (!getDispatchInfo().m_useContinuous)
        return false;
    for (int i = 0; i < m_nonStaticRigidBodies.size(); ++i) {
        const btRigidBody *body = m_nonStaticRigidBodies[i];
        btScalar threshold = body->getCcdSquareMotionThreshold();
        if (threshold == 0 || !body->isActive() || body->isStaticOrKinematicObject())
            continue;
        const btVector3 &o = body->getWorldTransform().getOrigin();
        btScalar reach =
            body->getLinearVelocity().length() * dt + 4e-7f * (btFabs(o.x()) + btFabs(o.y()) + btFabs(o.z())) + 1e-9f;
        if (reach * reach * 1.001f >= threshold)
            return true;
    }
    return false;
}

void SplitWorld::integrateTransforms(btScalar dt)
{
    int n = m_nonStaticRigidBodies.size();
    if (!_scheduler || n == 0 || m_applySpeculativeContactRestitution || may_sweep(dt)) {
        btDiscreteDynamicsWorld::integrateTransforms(dt);
        return;
    }
    struct Loop final : btIParallelForBody {
        SplitWorld *world;
        btScalar dt;
        void forLoop(int begin, int end) const override
        {
            world->integrate_bodies(begin, end, dt);
        }
    } loop;
    loop.world = this;
    loop.dt = dt;
    btParallelFor(0, n, 64, loop);
}

void SplitWorld::synchronizeMotionStates()
{
    if (_synchronized) { // the sub-step just taken wrote them
        _synchronized = false;
        return;
    }
    if (!_scheduler || m_synchronizeAllMotionStates || m_nonStaticRigidBodies.size() == 0) {
        btDiscreteDynamicsWorld::synchronizeMotionStates();
        return;
    }
    // Each body writes its own motion state.
    struct Loop final : btIParallelForBody {
        SplitWorld *world;
        void forLoop(int begin, int end) const override
        {
            for (int i = begin; i < end; ++i) {
                btRigidBody *body = world->m_nonStaticRigidBodies[i];
                if (body->isActive())
                    world->synchronizeSingleMotionState(body);
            }
        }
    } loop;
    loop.world = this;
    btParallelFor(0, m_nonStaticRigidBodies.size(), 128, loop);
}

} // namespace tallow::px::bullet

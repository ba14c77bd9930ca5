#pragma once
// The Bullet backend's step split over a scene's IScheduler: Bullet's task scheduler
// (btITaskScheduler) runs each parallel loop as tasks of the scheduler the stepping thread has
// named. A sub-step makes four passes over the workers: damping, predicted places and new
// broadphase bounds, a run of world slots at a time (handed to the broadphase there when it
// takes bounds from any thread, as SweepBroadphase does; else by the stepping thread, each
// run as soon as it is done), then the broadphase's own search for pairs; the contacts of
// the broadphase pairs, pair by pair; the islands, one solver per task at a time, each group
// of islands taken as soon as the stepping thread has gathered it, and its bodies'
// integration, sleeping and motion states done by the same task right after (those of
// bodies in no awake island after the solve, body by body; in a sub-step with swept tests,
// all of them in a pass of their own). Islands with rows enough to be solved in batches
// (physics_bullet_row_batches.h) are kept out of the groups and solved together on the
// stepping thread once the walk is over, the workers lent to their batches as they come free
// of the groups; their bodies settle with the rest. Work goes to threads by where it was done last: a
// thread takes first the groups whose bodies it solved last sub-step, and the next bounds
// pass hands it first the bodies it settled, so an island's bodies stay in one core's cache
// from pass to pass while nothing waits for a busy thread (the others take its share). What reads other bodies stays on the stepping
// thread, in the serial order: swept (continuous) contacts (before which the broadphase gets
// every bound on the stepping thread) and the island search (done while the workers find
// contacts, which read nothing it writes). The state is the step's on one thread: each pair, body and
// island is worked on by itself (an island's rows in the same order whatever group it is
// solved in), the contact manifolds are listed in the serial order whichever thread made
// them, and bodies move in parallel only in a sub-step where none is fast enough for a swept
// test, which looks at the others. Each step runs its passes in one parallel region
// (physics_bullet_step_region.h): the workers stay in it from pass to pass while they have
// nothing else to run, and the stepping thread runs the passes' tasks beside them. The world's
// tick callback after a sub-step must read no body: the motion states are written before it.
//
//   SplitWorld world(&dispatcher, &broadphase, &solver, &config);  // dispatcher: SplitDispatcher
//   world.set_scheduler(scheduler, threads);  // null: the serial step, as Bullet has it
//   world.stepSimulation(dt, max_sub_steps, sub_step);
//
// Every rigid body it holds is a Body (physics_bullet_body.h): both steps damp and put bodies
// to sleep by the Body's rules, not Bullet's.
//
// This needs Bullet built with its thread-safe option (BT_THREADSAFE); without it the
// scheduler is ignored and the step runs on the calling thread.
#include "platform/physics/physics_bullet_body.h"
#include "platform/physics/physics_bullet_island_search.h"
#include "platform/physics/physics_bullet_job_scheduler.h"
#include "platform/physics/physics_bullet_slot_queues.h"
#include "platform/physics/physics_bullet_split_dispatcher.h"
#include "platform/physics/physics_bullet_step_region.h"
#include "platform/physics/physics_layer.h"

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btSimulationIslandManager.h>

#include <atomic>
#include <memory>

namespace tallow::px::bullet {

struct GroupCollector;

/// btDiscreteDynamicsWorld whose island groups are solved in parallel on the scene's
/// scheduler, each on a solver of its own (solvers made by `make_solver`).
class SplitWorld : public btDiscreteDynamicsWorld {
  public:
    using MakeSolver = btConstraintSolver *(*)();
    SplitWorld(SplitDispatcher *dispatcher, btBroadphaseInterface *broadphase, btConstraintSolver *solver,
               btCollisionConfiguration *config, MakeSolver make_solver);
    ~SplitWorld() override;

    /// The scheduler the next steps post their loops on (null: serial), and how many threads
    /// run its tasks.
    void set_scheduler(IScheduler *scheduler, u32 threads);
    bool split() const { return _scheduler != nullptr; }
    /// Says the broadphase takes setAabb for different objects from several threads at once:
    /// the bounds pass then hands it each body's bounds where it works them out.
    void set_bounds_from_any_thread(bool yes) { _bounds_from_any_thread = yes; }
    /// How to lend the workers to one of `make_solver`'s solvers for its next group (null:
    /// never). Each sub-step's large islands are solved together on the stepping thread, in
    /// one group, with the workers lent to it.
    using LendWorkers = void (*)(btConstraintSolver *solver, IScheduler *scheduler, u32 threads);
    void set_lend_workers(LendWorkers lend) { _lend = lend; }
    /// Told of each pooled solve whose tasks settle the bodies of the groups they solve:
    /// `solve_begins` on the stepping thread before any group is handed out, with the
    /// dispatcher's manifold count; `group_settled` by the task that solved a group, once its
    /// bodies are integrated, put to sleep or not and written to their motion states, with the
    /// group's manifolds (none of a large island's, which settle later). Other groups are
    /// solved meanwhile: it may read only the group's own bodies and manifolds and what
    /// nothing writes during the solve (static objects; not a kinematic body, which settles
    /// after the solve).
    struct GroupWatch {
        virtual void solve_begins(int manifolds) = 0;
        virtual void group_settled(btPersistentManifold *const *manifolds, int count) = 0;

      protected:
        ~GroupWatch() = default;
    };
    void set_group_watch(GroupWatch *watch) { _group_watch = watch; }
    /// The sleep settings every body is held to.
    void set_sleep_rules(const SleepRules &rules) { _sleep = rules; }
    const SleepRules &sleep_rules() const { return _sleep; }

    int stepSimulation(btScalar dt, int max_sub_steps, btScalar fixed_step) override;
    /// The time the step under way covers (its sub-steps times their length), known from
    /// the moment Bullet takes the kinematic bodies' targets, before the first sub-step.
    btScalar step_time() const { return _step_time; }

    // Objects coming and going change which world slots hold moving bodies.
    void addCollisionObject(btCollisionObject *object, int group, int mask) override;
    void removeCollisionObject(btCollisionObject *object) override;
    void addRigidBody(btRigidBody *body) override;
    void addRigidBody(btRigidBody *body, int group, int mask) override;
    void removeRigidBody(btRigidBody *body) override;

    void synchronizeMotionStates() override;

  protected:
    // The serial step's passes with the Body's rules.
    void predictUnconstraintMotion(btScalar dt) override;
    void updateActivationState(btScalar dt) override;
    void internalSingleStepSimulation(btScalar dt) override;
    void calculateSimulationIslands() override;
    void solveConstraints(btContactSolverInfo &info) override;
    void integrateTransforms(btScalar dt) override;
    void saveKinematicState(btScalar step_time) override;

  private:
    // What the pass over the bodies leaves for the broadphase update, by world index: the
    // bounds to set, or why there are none. A run's entries count once _runs_done holds the
    // sub-step's stamp.
    enum BoundsAction : u32 { bounds_leave, bounds_set, bounds_by_bullet };
    struct Bounds {
        btVector3 min, max;
        btBroadphaseProxy *proxy;
        BoundsAction action;
        bool sweep; // a moving body that may need a swept contact
    };
    /// A collision object's broadphase bounds, as updateSingleAabb works them out.
    void bound(const btCollisionObject *o, Bounds &out) const;
    /// Damping, predicted places and new bounds on the workers, a run of world slots at a
    /// time; swept contacts and the broadphase update on this thread, in world order. When
    /// no body can sweep, this thread updates the broadphase from each run as soon as it is
    /// done, while the workers go on with the later runs.
    void predict_and_bound(btScalar dt);
    /// Works out the bounds of one run of world slots (skipping those a thread's queue holds
    /// when `skip_queued`).
    void bound_run(int run, btScalar dt, bool skip_queued = false);
    /// Works out the bounds of the object in world slot `i`.
    void bound_object(int i, btScalar dt, bool continuous);
    /// Takes runs until none is left.
    void bound_runs(btScalar dt);
    /// The bounds pass by thread: the bodies this thread's slot solved last sub-step, then
    /// other slots', then runs of the objects no slot holds.
    void bound_homes(btScalar dt);
    /// The calling thread's slot among the threads that run the step: 0 on the stepping
    /// thread, a worker's from its thread number.
    u32 my_slot() const;
    /// Hands one slot's bounds to the broadphase.
    void update_broadphase(int slot);
    /// Notes which world slots hold the dynamics world's moving bodies.
    void map_moving_bodies();
    /// Keeps the map as a body comes (moving: Bullet listed it among the moving bodies) or an
    /// object leaves slot `at`.
    void note_added(btRigidBody *body, bool moving);
    void note_removed(int at, bool sweeping);
    /// Integration, sleeping and motion states on the workers; false (nothing done) when
    /// the sub-step needs Bullet's own order for them.
    bool integrate_and_settle(btScalar dt);
    /// Bullet's integration of moving bodies [begin, end), their lines fetched first.
    void integrate_bodies(int begin, int end, btScalar dt);
    /// True when a body may move far enough this sub-step for a swept test.
    bool may_sweep(btScalar dt) const;
    /// True when the islands are walked by gather_islands rather than by Bullet.
    bool own_island_walk() const;
    /// The island walk of both steps (Bullet's buildAndProcessIslands over the islands as
    /// the search laid them out): each island with a body awake handed to `collect`, with
    /// its bodies in world order and its manifolds in Bullet's order; each manifold's island
    /// is read once, before the manifolds are sorted by island (Bullet reads both bodies' at
    /// every comparison).
    void gather_islands(btSimulationIslandManager::IslandCallback &collect);
    /// Solves gathered groups until every group is taken, waiting for more while the
    /// stepping thread still gathers them.
    void solve_groups(const btContactSolverInfo &info);
    void solve_group(int index, const btContactSolverInfo &info, u32 slot);
    /// Solves the sub-step's large islands on this thread with the workers lent to them.
    void solve_large_islands(const btContactSolverInfo &info);
    /// True when each solved island's bodies may be integrated, put to sleep and written to
    /// their motion states by the task that solved it, as soon as it has.
    bool may_settle_in_solve() const;
    /// Integration, sleeping and the motion state of one moving body.
    void settle_body(btRigidBody *body, btScalar dt);
    /// settle_body for each moving body no solved group held.
    void settle_rest(btScalar dt);

    SplitDispatcher *_split_dispatcher;
    MakeSolver _make_solver;
    SleepRules _sleep;
    btScalar _step_time = 0;
    IScheduler *_scheduler = nullptr; // during a step, _region over _outer
    IScheduler *_outer = nullptr;     // the scene's scheduler
    u32 _threads = 0;
    // Each step is one parallel region: the workers stay in it from pass to pass and from
    // sub-step to sub-step while there is work, instead of being posted for every pass.
    StepRegion _region;
    // One solver per thread that may solve at once, each taken under a flag of ours: a thread
    // tries its own slot's first. (Bullet's pool of solvers locks them with its own spin
    // lock, whose ordering a race checker cannot see in a Bullet not built for it.)
    struct Solver {
        std::unique_ptr<btConstraintSolver> solver;
        alignas(64) std::atomic<bool> busy{false};
    };
    std::unique_ptr<Solver[]> _solvers;
    int _solver_count = 0;
    // The groups of one solve: each a run of bodies, manifolds and constraints. The arrays
    // are sized for the most a solve can gather before it starts, so they never move while
    // the workers read them: a group is complete once it is in _group_queues.
    struct Group {
        int body_begin, body_end, manifold_begin, manifold_end, constraint_begin, constraint_end;
    };
    btAlignedObjectArray<Group> _groups;
    btAlignedObjectArray<btCollisionObject *> _bodies;
    btAlignedObjectArray<btPersistentManifold *> _manifolds;
    btAlignedObjectArray<btTypedConstraint *> _constraints;
    std::atomic<bool> _gathering{false};  // more groups may come
    // The large islands, kept out of the groups (read on the stepping thread only).
    btAlignedObjectArray<btCollisionObject *> _large_bodies;
    btAlignedObjectArray<btPersistentManifold *> _large_manifolds;
    btAlignedObjectArray<btTypedConstraint *> _large_constraints;
    LendWorkers _lend = nullptr;
    GroupWatch *_group_watch = nullptr;
    btAlignedObjectArray<Bounds> _bounds; // by world index
    u32 _bounds_stamp = 0;
    bool _bounds_from_any_thread = false;
    bool _bounds_here = false; // this sub-step's bounds pass hands the broadphase its bounds
    btAlignedObjectArray<char> _moving;   // by world index: one of m_nonStaticRigidBodies
    bool _moving_mapped = false;          // _moving is up to date
    int _sweeping_bodies = 0;             // moving bodies with a swept-test threshold
    std::unique_ptr<std::atomic<u32>[]> _runs_done; // by run: the stamp of its last bounds
    int _run_capacity = 0;
    int _run_count = 0;
    std::atomic<int> _next_run{0};
    struct KeyedManifold {
        int island;
        btPersistentManifold *manifold;
    };
    btAlignedObjectArray<KeyedManifold> _keyed_manifolds;      // of the island walk
    btAlignedObjectArray<btPersistentManifold *> _walk_manifolds; // the same, sorted by island
    btAlignedObjectArray<btCollisionObject *> _walk_bodies;    // by union-find element: its object
    btAlignedObjectArray<u8> _island_awake;                    // by island name: a body of it is awake
    int _walk_rows_left = -1; // rows the walk has still to hand out after the island it hands out (-1: unknown)
    IslandSearch _islands;
    bool _synchronized = false;   // the last sub-step wrote the motion states
    bool _settle_in_solve = false; // this sub-step's solve tasks settle their groups' bodies
    btAlignedObjectArray<u32> _settled; // by world index: the stamp of the sub-step that settled it
    u32 _settle_stamp = 0;
    std::atomic<int> _settled_count{0}; // bodies the solve tasks settled this sub-step
    // Which thread works on what: a body's lines stay in the cache of the core that solved
    // it, so the next sub-step's bounds and the next solve of its island go to that thread
    // first (any other takes them when it is busy).
    SlotQueues _group_queues;           // this solve's groups, by the home of their first body
    SlotQueues _bound_queues;           // world slots of the bodies each slot settled last
    btAlignedObjectArray<u8> _home;     // by world index: the slot that last solved the body
    btAlignedObjectArray<u32> _queued;  // by world index: the stamp of the solve that queued it
    u32 _queued_stamp = 0;
    bool _bound_queues_ready = false;   // filled by the last sub-step, no object since come or gone
    std::atomic<int> _bounds_by_bullet{0}; // bodies this bounds pass left to Bullet's update
    struct BoundTask;
    struct SolveTask;
    struct IslandTask;
    struct SerialCollector;
    friend struct GroupCollector;
};

} // namespace tallow::px::bullet

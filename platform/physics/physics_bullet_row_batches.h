#pragma once
// A large island's solver rows in phases of batches, so that the island's iterations can run
// on several threads and come out the same on any number of them.
//
//   RowBatches batches;
//   if (batches.plan(rows, info))                 // false: no island is large enough
//       batches.solve(rows, info, iterations, {}); // on this thread and any helpers lent
//
// An island with at least `batched_island_rows` joint and contact rows is cut by a grid over
// its bodies' places (the two widest axes, cells no narrower than the farthest any of its
// rows reaches between two bodies): a row belongs to the cell at the lower corner of its
// bodies' cells, and the cells whose coordinates have the same parities make a phase, so two
// batches of a phase touch no body in common (each reaches only its own cell and the next
// ones up). A row that reaches farther (rounding at a cell's edge) goes to a fifth phase of
// one batch. Within a batch the rows keep the solver's order, and a batch is solved whole by
// one thread: joints, contacts, then their frictions. Static and kinematic bodies may be
// shared, since the solver adds nothing to them (a batch solves such a row against a zeroed
// copy of one, which the solver would have left zero). Smaller islands in the same group are
// solved as the solver has them, in one batch of the first phase.
//
// Within an iteration a batch waits only for the batches of earlier phases that may touch its
// bodies (the neighbouring cells', diagonals too; the fifth phase's batch waits for every
// other), not for whole phases: a thread takes any batch whose waits are over, and keeps for
// itself the largest of those that the batch it finished lets go (their bodies are partly in
// its cache). Each body still meets its rows in the phases' order, so the result is what
// phase after phase gives. Nor does an iteration wait for the last to end: a batch waits for
// itself and the batches next to it in the last iteration, and for the iteration to open,
// which it does as soon as one batch of the last found each kind that may go on (split
// impulses, velocities) above the residual threshold, the sign that it runs; otherwise, or
// with work to do between iterations (the old kind of joints, which solve themselves there
// alone), once the last iteration is over and its residuals are known.
//
// The batching depends on the island alone: not on the group it is solved in, on the
// threads or on who takes which batch, so the state is the same with or without helpers.
#include "platform/physics/physics_layer.h"

#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>

#include <atomic>
#include <memory>

namespace tallow::px::bullet {

/// Joint and contact rows from which an island is solved in batches. Measured on the
/// sample's pile (an island of 950 crates; a solve is 40 stages, ten iterations of four
/// phases): a stage took 165 us on one thread and 66 on nine, so a stage's hand-off costs
/// some tens of microseconds. This many rows are some 60 crates resting on each other (four
/// points a touch), about 10 us of work a stage at that rate: below it the threads cannot
/// pay for themselves.
constexpr int batched_island_rows = 256;

/// What a solver group's rows are, as btSequentialImpulseConstraintSolver holds them after
/// its set-up, and how it solves one row.
struct SolverRows {
    btSolverBody *bodies = nullptr;
    int body_count = 0;
    btSolverConstraint *joints = nullptr; // in solving order
    int joint_count = 0;
    btSolverConstraint *contacts = nullptr;
    int contact_count = 0;
    btSolverConstraint *frictions = nullptr; // each names its contact by m_frictionIndex
    int friction_count = 0;
    btSolverConstraint *rolling = nullptr; // rolling frictions, the same
    int rolling_count = 0;
    // What a set-up may know of its rows without them, which spares the plan reading them
    // back from the threads that wrote them: each contact row's two solver bodies (two ints a
    // row; null: read from the rows), and how many frictions each contact has when they
    // follow one another in contact order (0: each friction's contact read from its row).
    const int *contact_bodies = nullptr;
    int frictions_per_contact = 0;
    btSingleConstraintRowSolver generic = nullptr, lower_limit = nullptr, split_penetration = nullptr;
};

/// Work done between iterations on the thread that ends the last: before each velocity
/// iteration that solves contacts, with its number.
struct IterationHook {
    void (*call)(void *context, int iteration) = nullptr;
    void *context = nullptr;
};

/// Islands solved in batches since the process began (all scenes); safe from any thread.
u64 batched_island_solves();

class RowBatches {
  public:
    RowBatches();
    ~RowBatches();
    RowBatches(const RowBatches &) = delete;
    RowBatches &operator=(const RowBatches &) = delete;

    /// Sorts the group's rows into batches. False (nothing planned) when no island has
    /// `batched_island_rows`, or the solver's mode is one this does not follow (rows in a
    /// random order, frictions interleaved with their contacts).
    bool plan(const SolverRows &rows, const btContactSolverInfo &info);
    /// The split-impulse iterations (when the info asks for them) and `iterations` velocity
    /// iterations, each kind stopping early where the sequential solver would; a split
    /// iteration runs beside the velocity iteration of its number, as the two share no data.
    /// Helpers lent by lend() join; the calling thread works throughout, and returns once the
    /// last iteration is done. Helpers may still be leaving then (they touch nothing of the
    /// solve any more); the next plan, and the destructor, wait until they have left.
    void solve(const SolverRows &rows, const btContactSolverInfo &info, int iterations, IterationHook hook);
    /// The next solve() posts up to `threads` tasks on `scheduler` that help with it (null:
    /// none). The caller waits for them (wait_tasks_complete) before this plans again; a
    /// task that starts after its solve returned does nothing.
    void lend(IScheduler *scheduler, u32 threads);

    /// Of the last plan: phases with at least one batch, and batches.
    int phase_count() const;
    int batch_count() const { return _batch_count; }
    /// Of the last plan: the batches of phase p are [first_batch(p), first_batch(p + 1)),
    /// p up to phase_limit; a batch's joint and contact rows (indices into the pools).
    static constexpr int phase_limit = 5;
    int first_batch(int phase) const { return _phase_begin[phase]; }
    struct RowList {
        const int *rows;
        int count;
    };
    RowList joints_of(int batch) const { return rows_of(_joint_rows, _joint_begin, batch); }
    RowList contacts_of(int batch) const { return rows_of(_contact_rows, _contact_begin, batch); }
    /// Of the last plan: the batches of later phases that wait within an iteration for this
    /// one (batch indices).
    RowList followers_of(int batch) const
    {
        const int count = _follower_begin[batch + 1] - _follower_begin[batch];
        return {count ? &_followers[_follower_begin[batch]] : nullptr, count};
    }

  private:
    /// A batch's slice of `rows`; an empty slice names no element (its pool may have none).
    static RowList rows_of(const btAlignedObjectArray<int> &rows, const btAlignedObjectArray<int> &begin, int batch)
    {
        const int count = begin[batch + 1] - begin[batch];
        return {count ? &rows[begin[batch]] : nullptr, count};
    }
    struct Helper;
    static constexpr int phases = phase_limit; // four grid parities, then rows reaching too far
    void work();
    void help();
    void wait_for_helpers();
    void plan_waits(int grids, int buckets, int leftover);
    /// Solves a batch's rows of one iteration; returns the kinds (split_kind, velocity_kind)
    /// whose largest residual in it was above the threshold.
    u32 run_batch(int iteration, int batch, btSolverBody &scratch);
    /// The kinds that may run in the iteration after this one (if their residual allows).
    u32 kinds_after(int iteration) const;
    /// A task (iteration * batch_count + batch) whose waits are over: on the shared list for
    /// any thread.
    void post(int task);
    /// One wait of a task over; if it was the last, the task is kept for this thread if the
    /// largest so far (the one kept before posted), else posted.
    void let_go(int task, int &kept);
    /// Opens an iteration that is sure to run, with the kinds it runs.
    void open(int iteration, u32 kinds, int &kept);
    void finish();
    static constexpr u32 split_kind = 1, velocity_kind = 2;
    bool small_batch(int batch) const { return batch == 0 && _serial_batch; }

    // The plan: rows of each kind listed batch by batch (begin offsets, batch_count + 1).
    btAlignedObjectArray<int> _joint_rows, _joint_begin;
    btAlignedObjectArray<int> _contact_rows, _contact_begin;
    btAlignedObjectArray<int> _friction_rows, _friction_begin;
    btAlignedObjectArray<int> _rolling_rows, _rolling_begin;
    btAlignedObjectArray<char> _shared; // by solver body: static or kinematic
    int _phase_begin[phases + 1] = {};  // batches of each phase, in order
    int _batch_count = 0;
    bool _serial_batch = false; // batch 0 holds the small islands' rows, solved as one
    // Scratch of the plan, kept to spare allocations.
    btAlignedObjectArray<int> _island_rows, _island_slot, _row_bucket, _bucket_batch, _bucket_phase, _body_cell;
    btAlignedObjectArray<int> _body_island, _body_slot, _row_pair; // by solver body; two bodies by row
    btAlignedObjectArray<int> _grid_axes, _grid_cells; // per large island: two axes; cells across, along
    btAlignedObjectArray<int> _grid_offset;             // per large island: its first bucket
    btAlignedObjectArray<btScalar> _grid_box;           // per large island: low corner (two), cell size
    // Which batch waits for which within an iteration: each batch's followers (begin offsets,
    // batch_count + 1), how many it waits for, its rows (the larger first where there is a
    // choice: they end an iteration last) and the batches that wait for none, larger first.
    btAlignedObjectArray<int> _follower_begin, _followers, _waits, _batch_weight, _unwaited, _batch_bucket;
    btAlignedObjectArray<int> _waited_begin, _waited; // the same links the other way

    // A solve: the next place of the ready list to take (low 32 bits; high: the solve is over).
    const SolverRows *_rows = nullptr;
    const btContactSolverInfo *_info = nullptr;
    IterationHook _hook;
    // Split-impulse and velocity iterations at most, and the iterations of either.
    int _split_end = 0, _velocity_end = 0, _iteration_count = 0;
    std::unique_ptr<std::atomic<u32>[]> _residuals; // by iteration, split then velocity: the largest squared residual's bits
    int _residual_capacity = 0;
    // Apart from each other and from the plan: every thread hammers the first two. (Padding,
    // not alignas: Bullet's solvers are allocated 16-aligned.)
    char _pad0[64] = {};
    std::atomic<u64> _next{0};
    char _pad1[64] = {};
    std::atomic<int> _ready_count{0}; // places of the ready list claimed by those posting
    char _pad2[64] = {};
    // By task (iteration * batch_count + batch): the ready list (-1 until written) and the
    // waits left. By iteration: batches done, the kinds a batch found above the threshold,
    // whether the next iteration is opened (or the solve ended) and the kinds it runs.
    std::unique_ptr<std::atomic<int>[]> _ready, _waits_left, _done;
    std::unique_ptr<std::atomic<u32>[]> _above;
    std::unique_ptr<std::atomic<u8>[]> _gate;
    std::unique_ptr<u32[]> _kinds;
    int _task_capacity = 0, _iteration_capacity = 0;
    std::atomic<bool> _open{false};
    std::atomic<int> _inside{0}; // helpers in the solve
    IScheduler *_scheduler = nullptr;
    u32 _threads = 0;
    std::unique_ptr<Helper[]> _helpers;
    std::unique_ptr<ITask *[]> _posted;
    int _helper_capacity = 0;
};

} // namespace tallow::px::bullet

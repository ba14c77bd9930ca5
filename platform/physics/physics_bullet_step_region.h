#pragma once
// A step's parallel region: the workers that come to run a step's tasks stay in it between
// passes, spinning for the next pass's tasks, instead of going back to the pool after each
// one. A pass posted on the pool costs a wake of each worker and the pool's queue lock (12
// to 20 µs before its tasks start, 23 to 46 µs before the last one does); inside a region
// the next pass's tasks start as soon as they are published while a worker is still there.
// The stepping thread is one more member: it runs tasks of the region while it waits for
// them.
//
//   StepRegion region;
//   region.open(scheduler, 8);    // workers come as the first tasks are added
//   region.add_tasks(tasks, n);   // an IScheduler: the step posts its passes here
//   region.wait_tasks_complete(); // runs the region's tasks too
//   region.close();               // lets the workers go; returns once they have
//
// A worker that finds nothing to run stays a while (`linger`), spinning for the next pass,
// unless its pool wants it back: the moment other jobs are queued for the pool (the render
// thread's, say) or the wait it was helping in has ended, it leaves to run them
// (ThreadPool::wanted_back), so no job waits for a lingering worker. The next tasks bring it
// back. Which thread runs a task changes nothing the step computes: its tasks are the same
// as on the pool.
//
// add_task, add_tasks, wait_tasks_complete, open and close are called from the stepping
// thread only; tasks run on any member.
#include "platform/physics/physics_layer.h"

#include <atomic>
#include <chrono>

namespace tallow::px::bullet {

class StepRegion final : public IScheduler {
  public:
    StepRegion() = default;
    ~StepRegion() override { close(); }
    StepRegion(const StepRegion &) = delete;
    StepRegion &operator=(const StepRegion &) = delete;

    /// How long a worker with nothing to run stays for more, unless its pool wants it back.
    static constexpr std::chrono::microseconds default_linger{150};

    /// Opens the region over `outer` (null: every task runs on the calling thread), with at
    /// most `workers` workers in it at once.
    void open(IScheduler *outer, u32 workers, std::chrono::microseconds linger = default_linger);
    /// Waits for the tasks added, lets the workers go and waits until they have left.
    void close();
    bool is_open() const { return _outer != nullptr; }

    void add_task(ITask *task) override;                     // See IScheduler
    void add_tasks(ITask *const *tasks, u32 count) override; // See IScheduler
    void add_background_task(ITask *task) override;          // See IScheduler
    void wait_tasks_complete() override;                     // See IScheduler

    /// Workers that entered the region since it opened (a worker that left and came back
    /// counts again); for tests.
    u32 entries() const { return _entries.load(std::memory_order_relaxed); }

  private:
    struct Member final : ITask {
        StepRegion *region = nullptr;
        void execute() override;
    };
    /// Takes one published task and runs it; false when none was left to take.
    bool run_one();
    /// Brings workers in up to the most asked for.
    void call_workers();

    // Tasks are published in a ring by an index that only grows, so a taker that read an
    // old index can never take a slot of a later task.
    static constexpr u32 ring_size = 256;
    static constexpr u32 max_members = 128; // worker entries a region may post
    std::atomic<ITask *> _ring[ring_size] = {};
    alignas(64) std::atomic<u64> _published{0};
    alignas(64) std::atomic<u64> _taken{0};
    alignas(64) std::atomic<u64> _finished{0};
    alignas(64) std::atomic<u32> _present{0}; // workers inside, or posted and on their way
    std::atomic<bool> _closing{false};
    std::atomic<u32> _entries{0};
    IScheduler *_outer = nullptr;
    std::chrono::microseconds _linger = default_linger;
    u32 _wanted = 0;
    u32 _posted = 0; // members handed to _outer since the region opened
    Member _members[max_members];
    ITask *_member_tasks[max_members] = {}; // kept until close: the outer scheduler may read them until its wait
};

} // namespace tallow::px::bullet

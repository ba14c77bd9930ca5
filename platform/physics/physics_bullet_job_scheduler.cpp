#include "platform/physics/physics_bullet_job_scheduler.h"

#include <LinearMath/btThreads.h>

#include <algorithm>
#include <atomic>

namespace tallow::px::bullet {

#if BT_THREADSAFE

namespace {

// The scheduler the stepping thread posts Bullet's loops on, set around a step.
thread_local IScheduler *current_scheduler = nullptr;
thread_local u32 current_threads = 0;
thread_local bool inside_loop = false; // a loop started from a loop runs where it is
// Work of the stepping thread's own that the next loop's calling thread does while the
// workers start on the loop (see run_beside_next_loop).
thread_local ITask *beside_next_loop = nullptr;

// One task of a loop: takes `grain` indices at a time until none are left.
struct LoopTask final : ITask {
    const btIParallelForBody *body = nullptr;
    std::atomic<int> *next = nullptr;
    int end = 0, grain = 1;
    void execute() override
    {
        for (;;) {
            int begin = next->fetch_add(grain, std::memory_order_relaxed);
            if (begin >= end)
                return;
            body->forLoop(begin, std::min(end, begin + grain));
        }
    }
};

constexpr int max_loop_tasks = 64;

/// Bullet's task scheduler over the engine's job system: a loop becomes at most one task per
/// worker, plus the calling thread's share, which take chunks of the range in turn.
class JobTaskScheduler final : public btITaskScheduler {
  public:
    JobTaskScheduler() : btITaskScheduler("tallow_jobs") {}
    // Bullet sizes per-thread arrays by these and numbers each thread that touches it once,
    // so they are the most it allows.
    int getMaxNumThreads() const override { return int(BT_MAX_THREAD_COUNT); }
    int getNumThreads() const override { return int(BT_MAX_THREAD_COUNT); }
    void setNumThreads(int) override {}

    void parallelFor(int begin, int end, int grain, const btIParallelForBody &body) override
    {
        grain = std::max(grain, 1);
        IScheduler *scheduler = current_scheduler;
        ITask *beside = beside_next_loop;
        beside_next_loop = nullptr;
        if (!scheduler || inside_loop || end - begin <= grain) {
            body.forLoop(begin, end);
            if (beside)
                beside->execute();
            return;
        }
        int chunks = (end - begin + grain - 1) / grain;
        int count = std::min({chunks, int(current_threads) + 1, max_loop_tasks});
        std::atomic<int> next{begin};
        LoopTask tasks[max_loop_tasks];
        ITask *posted[max_loop_tasks];
        inside_loop = true;
        for (int i = 0; i < count; ++i) {
            tasks[i].body = &body;
            tasks[i].next = &next;
            tasks[i].end = end;
            tasks[i].grain = grain;
            posted[i] = &tasks[i];
        }
        scheduler->add_tasks(posted + 1, u32(count - 1));
        if (beside)
            beside->execute();
        tasks[0].execute(); // the calling thread takes chunks too
        scheduler->wait_tasks_complete();
        inside_loop = false;
    }

    // Sums in one order whatever the thread count: the range on the calling thread.
    btScalar parallelSum(int begin, int end, int, const btIParallelSumBody &body) override
    {
        return body.sumLoop(begin, end);
    }
};

JobTaskScheduler job_task_scheduler;

} // namespace

#endif // BT_THREADSAFE

bool split_step_available()
{
#if BT_THREADSAFE
    // Bullet takes a task scheduler only from the first thread that asked it for its thread
    // number (the one making the first SDK, before any scene steps); elsewhere it keeps none
    // and every step runs on its calling thread.
    static const bool installed = [] {
        btSetTaskScheduler(&job_task_scheduler);
        return btGetTaskScheduler() == &job_task_scheduler;
    }();
    return installed;
#else
    return false;
#endif
}

LoopSchedulerScope::LoopSchedulerScope(IScheduler *scheduler, u32 threads)
{
#if BT_THREADSAFE
    current_scheduler = scheduler;
    current_threads = threads;
#else
    (void)scheduler;
    (void)threads;
#endif
}

LoopSchedulerScope::~LoopSchedulerScope()
{
#if BT_THREADSAFE
    current_scheduler = nullptr;
    current_threads = 0;
#endif
}

void parallel_for(int begin, int end, int grain, const btIParallelForBody &body)
{
#if BT_THREADSAFE
    if (btGetTaskScheduler() == &job_task_scheduler) {
        btParallelFor(begin, end, grain, body);
        return;
    }
#else
    (void)grain;
#endif
    if (begin < end)
        body.forLoop(begin, end);
}

void run_beside_next_loop(ITask *task)
{
#if BT_THREADSAFE
    beside_next_loop = task;
#else
    (void)task;
#endif
}

} // namespace tallow::px::bullet

// A step's parallel region: every task added runs exactly once and its writes are seen after
// the wait, whatever the batches (more at once than the region's ring holds, many small ones
// that wrap it again and again, pauses that let its workers leave and come back) and whether
// a pool stands behind it; closing waits until its workers have left.
#include "platform/physics/physics_bullet_step_region.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "physics/physics_task_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tallow {
namespace {

// Writes plain memory: the wait must make it visible to the adding thread (ThreadSanitizer
// checks that it does).
struct MarkingTask final : px::ITask {
    int runs = 0;
    u64 payload = 0;
    void execute() override
    {
        ++runs;
        payload = payload * 31 + 7;
    }
};

TEST(PhysicsStepRegion, EveryTaskRunsOnceAndIsSeenAfterTheWait)
{
    struct Case {
        const char *name;
        u32 pool_workers; // 0: no pool behind the scheduler
        u32 region_workers;
        u32 batches, tasks_per_batch;
        bool pause; // a pause between batches: the workers may leave and come back
    };
    const Case cases[] = {
        {"8 workers, a batch larger than the ring", 8, 8, 3, 300, false},
        {"8 workers, small batches wrapping the ring", 8, 8, 400, 3, false},
        {"1 worker, mixed batches", 1, 1, 50, 17, false},
        {"3 workers, pauses between batches", 3, 3, 12, 9, true},
        {"no pool", 0, 8, 20, 5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadRegistry registry(default_allocator(), "main");
        std::unique_ptr<ThreadPool> pool;
        if (c.pool_workers)
            pool = std::make_unique<ThreadPool>(default_allocator(), c.pool_workers, registry);
        PhysicsTaskScheduler scheduler(default_allocator(), pool.get());
        px::bullet::StepRegion region;
        for (int round = 0; round < 2; ++round) { // a region opened again after closing
            region.open(&scheduler, c.region_workers);
            for (u32 b = 0; b < c.batches; ++b) {
                std::vector<MarkingTask> tasks(c.tasks_per_batch);
                std::vector<px::ITask *> posted;
                for (MarkingTask &t : tasks)
                    posted.push_back(&t);
                // Half added one at a time, half together.
                const u32 single = c.tasks_per_batch / 2;
                for (u32 i = 0; i < single; ++i)
                    region.add_task(posted[i]);
                region.add_tasks(posted.data() + single, c.tasks_per_batch - single);
                region.wait_tasks_complete();
                for (const MarkingTask &t : tasks) {
                    ASSERT_EQ(t.runs, 1);
                    ASSERT_EQ(t.payload, 7u);
                }
                if (c.pause)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            region.close();
            EXPECT_FALSE(region.is_open());
        }
    }
}

// Closed (or never opened), a region runs what it is given on the calling thread at once.
TEST(PhysicsStepRegion, AClosedRegionRunsTasksAtOnce)
{
    px::bullet::StepRegion region;
    MarkingTask a, b, c;
    px::ITask *both[] = {&b, &c};
    region.add_task(&a);
    EXPECT_EQ(a.runs, 1);
    region.add_tasks(both, 2);
    EXPECT_EQ(b.runs, 1);
    EXPECT_EQ(c.runs, 1);
    region.add_background_task(&a);
    EXPECT_EQ(a.runs, 2);
    region.wait_tasks_complete();
    region.close();
}

// A task that records that it ran, for the thread that waits on it.
struct FlagTask final : px::ITask {
    std::atomic<bool> ran{false};
    void execute() override { ran.store(true); }
};

// Polls (sleeping) until `flag` is set; false only after a limit that catches hangs.
bool wait_for_flag(const std::atomic<bool> &flag)
{
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > hang)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A worker lingering in the region for the next pass leaves the moment its pool has other
// jobs (the render thread's, in a frame), however long it would otherwise stay; the region's
// next tasks bring it back. The pool's only worker lingers (the test's thread, no member,
// never runs a task) with a linger far longer than any test, so only the call-back can let
// the other job run.
TEST(PhysicsStepRegion, ALingeringWorkerLeavesForThePoolsOtherJobs)
{
    struct Case {
        const char *name;
        bool for_all; // the other job is a copy for every member, not a shared one
    };
    const Case cases[] = {
        {"a shared job", false},
        {"a job for every member", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadRegistry registry(default_allocator(), "main");
        ThreadPool pool(default_allocator(), 1, registry);
        PhysicsTaskScheduler scheduler(default_allocator(), &pool);
        px::bullet::StepRegion region;
        region.open(&scheduler, 1, std::chrono::hours(1));
        FlagTask first;
        region.add_task(&first);
        ASSERT_TRUE(wait_for_flag(first.ran)); // the worker is in the region

        std::atomic<bool> other_ran{false};
        const JobItem other{[](const JobContext &context) { static_cast<std::atomic<bool> *>(context.data)->store(true); },
                            &other_ran, "other", 0};
        if (c.for_all) {
            pool.add_job_to_all(other);
        } else {
            const JobId id = pool.new_counter();
            pool.post(id, 1, &other);
            pool.job_done(id);
        }
        EXPECT_TRUE(wait_for_flag(other_ran)) << "the other job waited for the lingering worker";

        FlagTask second;
        region.add_task(&second);
        ASSERT_TRUE(wait_for_flag(second.ran)); // brought back by the next task, not run here
        region.wait_tasks_complete();
        EXPECT_EQ(region.entries(), 2u);
        region.close();
    }
}

} // namespace
} // namespace tallow

#include "platform/physics/physics_bullet_step_region.h"

#include "foundation/threads/thread.h"
#include "foundation/threads/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tallow::px::bullet {

namespace {

// Spins between looks at the clock; a yield now and then leaves the processor to the
// stepping thread when the machine has fewer processors than threads.
constexpr u32 rounds_between_looks = 64;

} // namespace

void StepRegion::open(IScheduler *outer, u32 workers, std::chrono::microseconds linger)
{
    close();
    _outer = outer;
    _linger = linger;
    _wanted = std::min(workers, max_members);
    _posted = 0;
    _closing.store(false, std::memory_order_relaxed);
    _entries.store(0, std::memory_order_relaxed);
}

void StepRegion::close()
{
    if (!_outer)
        return;
    wait_tasks_complete();
    _closing.store(true, std::memory_order_release);
    _outer->wait_tasks_complete(); // every member posted has run and left
    _outer = nullptr;
    _posted = 0;
    _present.store(0, std::memory_order_relaxed);
}

bool StepRegion::run_one()
{
    u64 at = _taken.load(std::memory_order_relaxed);
    for (;;) {
        if (at >= _published.load(std::memory_order_acquire))
            return false;
        // Read before it is claimed: the slot is written again only for the task `ring_size`
        // later, which is published only once more than `at` tasks have finished, so by then
        // the claim below fails.
        ITask *task = _ring[at % ring_size].load(std::memory_order_relaxed);
        if (_taken.compare_exchange_weak(at, at + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            task->execute();
            _finished.fetch_add(1, std::memory_order_release);
            return true;
        }
    }
}

void StepRegion::add_task(ITask *task) { add_tasks(&task, 1); }

void StepRegion::add_tasks(ITask *const *tasks, u32 count)
{
    if (!_outer) {
        for (u32 i = 0; i < count; ++i)
            tasks[i]->execute();
        return;
    }
    u64 published = _published.load(std::memory_order_relaxed);
    u32 added = 0;
    for (u32 i = 0; i < count; ++i) {
        if (published - _finished.load(std::memory_order_acquire) >= ring_size) {
            tasks[i]->execute(); // the ring is full of unfinished tasks: run it here
            continue;
        }
        _ring[published % ring_size].store(tasks[i], std::memory_order_relaxed);
        _published.store(++published, std::memory_order_seq_cst);
        ++added;
    }
    if (added > 0)
        call_workers();
}

void StepRegion::call_workers()
{
    // As many workers as the unfinished tasks may use, up to the most asked for; those in
    // the region already take the new tasks at once.
    const u64 open_tasks = _published.load(std::memory_order_seq_cst) - _taken.load(std::memory_order_seq_cst);
    const u32 present = _present.load(std::memory_order_seq_cst);
    const u32 need = u32(std::min<u64>(open_tasks, _wanted));
    if (present >= need || _posted >= max_members)
        return;
    const u32 calls = std::min(need - present, max_members - _posted);
    _present.fetch_add(calls, std::memory_order_acq_rel);
    for (u32 i = _posted; i < _posted + calls; ++i) {
        _members[i].region = this;
        _member_tasks[i] = &_members[i];
    }
    _outer->add_tasks(&_member_tasks[_posted], calls);
    _posted += calls;
}

void StepRegion::add_background_task(ITask *task)
{
    if (_outer)
        _outer->add_background_task(task);
    else
        task->execute();
}

void StepRegion::wait_tasks_complete()
{
    const u64 target = _published.load(std::memory_order_relaxed);
    for (u32 idle = 0; _finished.load(std::memory_order_acquire) < target;) {
        if (run_one()) {
            idle = 0;
        } else if (++idle % rounds_between_looks == 0) {
            std::this_thread::yield(); // the worker with the last task may need this processor
        } else {
            cpu_pause();
        }
    }
}

void StepRegion::Member::execute()
{
    StepRegion &r = *region;
    r._entries.fetch_add(1, std::memory_order_relaxed);
    for (;;) {
        auto last_work = std::chrono::steady_clock::now();
        for (u32 idle = 0;;) {
            if (r.run_one()) {
                idle = 0;
                continue;
            }
            // Other jobs queued for the pool start now, not after the linger.
            if (r._closing.load(std::memory_order_acquire) || ThreadPool::wanted_back())
                break;
            if (++idle % rounds_between_looks != 0) {
                cpu_pause();
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (idle == rounds_between_looks)
                last_work = now; // the first look since the last task
            else if (now - last_work > r._linger)
                break;
            std::this_thread::yield();
        }
        r._present.fetch_sub(1, std::memory_order_seq_cst);
        // Tasks published while this worker was leaving may have found it still counted
        // and called no one in its place: it takes them itself.
        if (r._closing.load(std::memory_order_acquire) ||
            r._taken.load(std::memory_order_seq_cst) >= r._published.load(std::memory_order_seq_cst))
            return;
        r._present.fetch_add(1, std::memory_order_seq_cst);
    }
}

} // namespace tallow::px::bullet

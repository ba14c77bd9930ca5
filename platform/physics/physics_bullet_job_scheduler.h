#pragma once
// Bullet's task scheduler (btITaskScheduler) over the scheduler a scene steps on: the split
// step's parallel loops (btParallelFor) become tasks of the IScheduler the stepping thread
// has named, at most one per thread that runs them plus the calling thread's share. Without
// a named scheduler, or from inside a loop, a loop runs on its calling thread.
//
//   if (split_step_available()) {              // once, on the thread that makes the first SDK
//       LoopSchedulerScope scope(scheduler, 8); // this thread's loops, until the scope ends
//       btParallelFor(0, count, 64, body);
//   }
//
// This needs Bullet built with its thread-safe option (BT_THREADSAFE); without it every
// loop runs on its calling thread.
#include "platform/physics/physics_layer.h"

#include <LinearMath/btThreads.h>

#include <cstddef>

namespace tallow::px::bullet {

/// True when the Bullet build is thread-safe and its task scheduler is ours. The first call
/// installs it: Bullet takes one only from the first thread that asked for its thread number.
bool split_step_available();

/// Names the scheduler (null: none) the calling thread's parallel loops are posted on, and
/// how many threads run its tasks, until the scope ends. Scopes do not nest.
class LoopSchedulerScope {
  public:
    LoopSchedulerScope(IScheduler *scheduler, u32 threads);
    ~LoopSchedulerScope();
    LoopSchedulerScope(const LoopSchedulerScope &) = delete;
    LoopSchedulerScope &operator=(const LoopSchedulerScope &) = delete;
};

/// btParallelFor when our task scheduler is Bullet's (it posts the loop on the named scheduler),
/// else the whole range on the calling thread: Bullet has no scheduler of its own to fall
/// back on in a process that made no SDK.
void parallel_for(int begin, int end, int grain, const btIParallelForBody &body);

/// Has the calling thread run `task` inside the next parallel loop it starts, once the loop's
/// tasks are out (or after the loop, when it runs here); null takes back one not yet run.
/// The task must not touch what the loop does.
void run_beside_next_loop(ITask *task);

/// Asks for every cache line of an object at once. The step's passes each hand bodies,
/// pairs and manifolds to whichever thread comes: a pass finds most of them in another
/// core's cache, and fetching an object's lines together beats a miss at a time.
inline void prefetch_object(const void *object, size_t size)
{
    for (size_t at = 0; at < size; at += 64)
        __builtin_prefetch(static_cast<const char *>(object) + at);
}

} // namespace tallow::px::bullet

#pragma once
// Work that prefers a thread: items (ints) queued by the slot of the thread that should run
// them, so that the core which worked on a body last sub-step finds its lines in its own
// cache. A thread takes its own slot's items first, then any other slot's: an item is run
// once whichever threads turn up, and none waits for a thread that is busy elsewhere.
//
//   queues.reset(threads + 1, groups);   // before a pass
//   queues.push(home_of(group), group);   // one producer; takers may already run
//   for (const int *items; int n = queues.take(my_slot, 16, items);)
//       for (int i = 0; i < n; ++i) run(items[i]);
#include "foundation/types.h"

#include <atomic>
#include <memory>

namespace tallow::px::bullet {

/// A number for the calling thread, fixed for its life and given in the order threads ask:
/// a pool's workers, which ask together, get neighbouring numbers.
u32 thread_number();

class SlotQueues {
  public:
    /// `slots` empty queues (at least one) of at most `capacity` items each.
    void reset(u32 slots, int capacity);
    u32 slots() const { return _slots; }
    /// Adds `item` to `slot`'s queue (modulo the slots). One thread at a time pushes; takers
    /// may take the item at once.
    void push(u32 slot, int item);
    /// Room for `count` items at the end of `slot`'s queue, to be written before anyone takes
    /// (any thread, while no thread takes); null when the queue has not that much room left.
    int *reserve(u32 slot, int count);
    /// Up to `most` items of one queue, `slot`'s own first: their count (0 when every queue
    /// is empty now), the items at `items`.
    int take(u32 slot, int most, const int *&items);
    /// Items added since the reset, all queues together.
    int size() const;

  private:
    struct alignas(64) Queue {
        std::atomic<int> head{0}; // the next item to take
        std::atomic<int> tail{0}; // items added
        int *items = nullptr;
    };
    int take_from(Queue &q, int most, const int *&items);
    std::unique_ptr<Queue[]> _queues;
    std::unique_ptr<int[]> _storage;
    u32 _slots = 0;
    u32 _queue_capacity = 0; // of the arrays made
    int _storage_capacity = 0;
    int _capacity = 0;
};

} // namespace tallow::px::bullet

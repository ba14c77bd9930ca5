/*
 * Keeps per-slot queues of ints carved from one shared storage array. reset sizes and empties
 * them, one producer appends with push or reserve, and any thread takes a batch by moving a
 * queue's head forward with a compare-exchange. take tries the given slot first, then the rest in
 * turn. tail is stored with release and loaded with acquire, so a taker sees the items written
 * before tail moved.
 */
#include "platform/physics/physics_bullet_slot_queues.h"

#include <algorithm>

namespace tallow::px::bullet {

u32 thread_number()
{
    static std::atomic<u32> next{0};
    // Initialised once per thread, on its first call.
    thread_local const u32 number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

void SlotQueues::reset(u32 slots, int capacity)
{
    slots = std::max<u32>(slots, 1);
    capacity = std::max(capacity, 0);
    if (slots > _queue_capacity) {
        _queues.reset(new Queue[slots]);
        _queue_capacity = slots;
        _storage_capacity = 0; // the queues point into storage made again below
    }
    // Widened so slots times capacity cannot overflow; for 3 slots of 100, queue s starts at
    // s*100.
    const i64 wanted = i64(slots) * capacity;
    // Pointers are redone when the layout changes, even if the storage is already big enough.
    if (wanted > _storage_capacity || _slots != slots || _capacity != capacity) {
        if (wanted > _storage_capacity) {
            _storage.reset(new int[size_t(wanted)]);
            _storage_capacity = int(wanted);
        }
        for (u32 s = 0; s < slots; ++s)
            _queues[s].items = _storage.get() + size_t(s) * size_t(capacity);
    }
    _slots = slots;
    _capacity = capacity;
    for (u32 s = 0; s < slots; ++s) {
        _queues[s].head.store(0, std::memory_order_relaxed);
        _queues[s].tail.store(0, std::memory_order_relaxed);
    }
}

void SlotQueues::push(u32 slot, int item)
{
    Queue &q = _queues[slot % _slots];
    const int at = q.tail.load(std::memory_order_relaxed);
    if (at >= _capacity)
        return; // beyond what the pass sized the queues for: the caller's sizes are wrong
    q.items[at] = item;
    q.tail.store(at + 1, std::memory_order_release);
}

int *SlotQueues::reserve(u32 slot, int count)
{
    Queue &q = _queues[slot % _slots];
    // Claims first, then gives back on no room: with capacity 10, tail 8 and count 4, 12 exceeds
    // 10, so tail returns to 8 and null comes back.
    const int at = q.tail.fetch_add(count, std::memory_order_relaxed);
    if (count >= 0 && at + count <= _capacity)
        return q.items + at;
    q.tail.fetch_sub(count, std::memory_order_relaxed);
    return nullptr;
}

int SlotQueues::take_from(Queue &q, int most, const int *&items)
{
    int head = q.head.load(std::memory_order_relaxed);
    for (;;) {
        const int tail = q.tail.load(std::memory_order_acquire);
        if (head >= tail)
            return 0;
        const int count = std::min(most, tail - head);
        // On failure head is reloaded, and the loop retries against a fresh tail.
        if (q.head.compare_exchange_weak(head, head + count, std::memory_order_relaxed)) {
            items = q.items + head;
            return count;
        }
    }
}

int SlotQueues::take(u32 slot, int most, const int *&items)
{
    if (_slots == 0 || most <= 0)
        return 0;
    slot %= _slots;
    for (u32 k = 0; k < _slots; ++k) {
        if (int count = take_from(_queues[(slot + k) % _slots], most, items))
            return count;
    }
    return 0;
}

int SlotQueues::size() const
{
    int total = 0;
    for (u32 s = 0; s < _slots; ++s)
        total += std::min(_queues[s].tail.load(std::memory_order_acquire), _capacity);
    return total;
}

} // namespace tallow::px::bullet

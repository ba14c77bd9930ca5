#include "foundation/memory/trace_allocator.h"

#include "foundation/memory/allocator_internal.h"
#include "foundation/containers/array.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"

#include <new>
#include <type_traits>

namespace tallow {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;

// Locked: one atomic read-modify-write. Unlocked (one thread only): a plain load and
// store, which skips the bus lock. Returns the new value.
u64 add(std::atomic<u64> &counter, u64 delta, bool locked)
{
    if (locked)
        return counter.fetch_add(delta, relaxed) + delta;
    u64 value = counter.load(relaxed) + delta;
    counter.store(value, relaxed);
    return value;
}

void subtract(std::atomic<u64> &counter, u64 delta, bool locked)
{
    if (locked)
        counter.fetch_sub(delta, relaxed);
    else
        counter.store(counter.load(relaxed) - delta, relaxed);
}

// A token for the calling thread, never zero and never reused: a trace's owner is a
// token, so a thread that ends cannot hand its cell to one that starts later.
std::atomic<u64> next_token{1};
thread_local u64 t_token = 0;

inline u64 thread_token()
{
    u64 token = t_token;
    if (!token)
        t_token = token = next_token.fetch_add(1, relaxed);
    return token;
}

// A counter rises only through add, which returns each value it reaches, so raising the
// peak to every one of them keeps it the exact maximum.
void raise_peak(std::atomic<u64> &peak, u64 value)
{
    u64 seen = peak.load(relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, relaxed)) {
    }
}
} // namespace

TraceAllocator::TraceAllocator(const char *name, Allocator &parent, bool locked)
    : TraceAllocator(name, parent, locked ? Counting::Shared : Counting::Unlocked)
{
}

TraceAllocator::TraceAllocator(const char *name, Allocator &parent, Counting counting)
    : Allocator(name), _parent(&parent), _counting(counting)
{
    if (counting != Counting::PerThread)
        return;
    void *block = parent.allocate(sizeof(Cell) * cell_count, alignof(Cell));
    if (!block) {
        _counting = Counting::Shared;
        return;
    }
    _cells = static_cast<Cell *>(block);
    for (u32 i = 0; i < cell_count; ++i)
        new (&_cells[i]) Cell();
}

TraceAllocator::~TraceAllocator()
{
    u64 count, bytes;
    read_counts(count, bytes);
    if (count)
        log_message("memory", "allocator %s destroyed with %llu live allocations (%llu bytes)",
                    _name ? _name : "(unnamed)", (unsigned long long)count, (unsigned long long)bytes);
    if (_cells) {
        static_assert(std::is_trivially_destructible_v<Cell>);
        _parent->deallocate(_cells);
    }
}

// A thread other than the owner of a PerThread trace: one of the other cells, shared with
// the threads whose tokens fall on it, so updated with read-modify-writes.
TraceAllocator::Cell &TraceAllocator::shared_cell()
{
    if (!_others_counted.load(relaxed))
        _others_counted.store(true, relaxed);
    return _cells[1 + thread_token() % (cell_count - 1)];
}

// With counts kept elsewhere too, the trace's own share may sit below zero (wrapped): only
// a non-negative value can be a peak.
void TraceAllocator::count_allocation(u64 bytes)
{
    if (_counting == Counting::PerThread) {
        Cell &home = _cells[0];
        u64 owner = _owner.load(relaxed);
        const u64 token = thread_token();
        if (owner == 0 && _owner.compare_exchange_strong(owner, token, relaxed))
            owner = token;
        if (owner != token) {
            Cell &cell = shared_cell();
            cell.count.fetch_add(1, relaxed);
            cell.bytes.fetch_add(bytes, relaxed);
            return;
        }
        // Only the owner writes cell 0's counts; while no other thread has counted, they
        // are the totals, and their peaks exact.
        const u64 count = add(home.count, 1, false);
        const u64 total = add(home.bytes, bytes, false);
        if (!_others_counted.load(relaxed)) {
            raise_peak(_peak_count, count);
            raise_peak(_peak_bytes, total);
        }
        return;
    }
    if (_counting == Counting::Unlocked) {
        // One thread: the peaks too take a plain compare and store, no bus lock.
        const u64 count = add(_count, 1, false);
        const u64 total = add(_bytes, bytes, false);
        if (count > _peak_count.load(relaxed))
            _peak_count.store(count, relaxed);
        if (total > _peak_bytes.load(relaxed))
            _peak_bytes.store(total, relaxed);
        return;
    }
    const u64 count = add(_count, 1, true);
    const u64 total = add(_bytes, bytes, true);
    if (i64(count) >= 0)
        raise_peak(_peak_count, count);
    if (i64(total) >= 0)
        raise_peak(_peak_bytes, total);
}

void TraceAllocator::count_free(u64 bytes)
{
    if (_counting == Counting::PerThread) {
        Cell &home = _cells[0];
        if (_owner.load(relaxed) != thread_token()) {
            Cell &cell = shared_cell();
            cell.count.fetch_sub(1, relaxed);
            cell.bytes.fetch_sub(bytes, relaxed);
            return;
        }
        subtract(home.count, 1, false);
        subtract(home.bytes, bytes, false);
        return;
    }
    const bool locked = _counting == Counting::Shared;
    subtract(_count, 1, locked);
    subtract(_bytes, bytes, locked);
}

// The parent does its own locking, and tells the block's size as it allocates it.
void *TraceAllocator::allocate_sized(u64 size, u32 align, u64 &out_bytes)
{
    out_bytes = 0;
    if (size == 0)
        return nullptr;
    void *p = _parent->allocate_sized(size, align, out_bytes);
    if (p)
        count_allocation(out_bytes);
    return p;
}

void *TraceAllocator::allocate(u64 size, u32 align)
{
    u64 bytes;
    return allocate_sized(size, align, bytes);
}

// The block is counted off once it is gone: a reader in between sees it still held.
u64 TraceAllocator::deallocate_sized(void *p)
{
    if (!p)
        return 0;
    const u64 bytes = _parent->deallocate_sized(p);
    count_free(bytes);
    return bytes;
}

void TraceAllocator::deallocate(void *p) { deallocate_sized(p); }

u64 TraceAllocator::allocated_size(const void *p) { return _parent->allocated_size(p); }

void TraceAllocator::set_pending_counts(PendingCounts collect, void *user)
{
    _collect = collect;
    _collect_user = user;
}

// Counts move between the trace and its owner's per-thread counters in either direction,
// so the trace's own share may dip below zero for a while; only a total that is really
// non-negative may raise a peak. A PerThread trace takes them in a shared cell: its owner's
// cell has no bus lock.
void TraceAllocator::add_counts(i64 count, i64 bytes)
{
    if (_counting == Counting::PerThread) {
        Cell &cell = shared_cell();
        cell.count.fetch_add(u64(count), relaxed);
        cell.bytes.fetch_add(u64(bytes), relaxed);
        return;
    }
    const u64 c = _count.fetch_add(u64(count), relaxed) + u64(count);
    const u64 b = _bytes.fetch_add(u64(bytes), relaxed) + u64(bytes);
    if (count > 0 && i64(c) >= 0)
        raise_peak(_peak_count, c);
    if (bytes > 0 && i64(b) >= 0)
        raise_peak(_peak_bytes, b);
}

void TraceAllocator::read_counts(u64 &count, u64 &bytes)
{
    count = _count.load(relaxed);
    bytes = _bytes.load(relaxed);
    const bool per_thread = _counting == Counting::PerThread;
    for (u32 i = 0; per_thread && i < cell_count; ++i) {
        count += _cells[i].count.load(relaxed);
        bytes += _cells[i].bytes.load(relaxed);
    }
    if (_collect) {
        i64 pending_count = 0, pending_bytes = 0;
        _collect(_collect_user, pending_count, pending_bytes);
        count += u64(pending_count);
        bytes += u64(pending_bytes);
    } else if (!per_thread) {
        return; // every total already raised the peaks as it was reached
    }
    if (i64(count) >= 0)
        raise_peak(_peak_count, count);
    if (i64(bytes) >= 0)
        raise_peak(_peak_bytes, bytes);
}

u64 TraceAllocator::total_allocated()
{
    u64 count, bytes;
    read_counts(count, bytes);
    return bytes;
}

void TraceAllocator::backing_allocators(Array<Allocator *> &out_allocators) { out_allocators.push_back(_parent); }

u64 TraceAllocator::allocation_count()
{
    u64 count, bytes;
    read_counts(count, bytes);
    return count;
}

u64 TraceAllocator::peak_allocation_count()
{
    u64 count, bytes;
    read_counts(count, bytes);
    return _peak_count.load(relaxed);
}

u64 TraceAllocator::peak_bytes()
{
    u64 count, bytes;
    read_counts(count, bytes);
    return _peak_bytes.load(relaxed);
}

TraceAllocator *new_trace_allocator(Allocator &allocator, const char *name)
{
    return make_new<TraceAllocator>(allocator, name, default_allocator(), true);
}

} // namespace tallow

#pragma once
// A named, counting layer over a parent allocator: every subsystem and most long-lived
// objects allocate through one, so the allocator list shows who holds what.
//
//   TraceAllocator allocator("world", default_allocator());
//   void *p = allocator.allocate(64);
//   allocator.allocation_count();   // 1
//
// Counts live allocations and bytes (the parent's allocated_size of each) with their
// peaks, in one of three ways (Counting):
// - Shared (the default): thread-safe, the counters updated with atomic read-modify-writes,
//   so each count and each peak is exact, though a reader racing an allocate may see a new
//   count a moment before its peak follows.
// - PerThread: for an allocator that several threads use at once on a hot path (a game
//   thread making objects that the render thread frees). The counts are split over a few
//   cells on cache lines of their own: the first thread to count owns the first cell and
//   writes it without a bus lock, the others add to the rest (the cells are one block of
//   the parent's, held while the trace lives; without it the trace counts as Shared).
//   Every read sums the cells,
//   so a count read once the traffic stops is exact; a count read meanwhile is the sum of
//   each cell at the moment it was read. The peaks are exact while a single thread has
//   counted; once a second has, they are the highest totals seen when read.
// - Unlocked: one thread only; plain counters.

#include "foundation/memory/allocator.h"

#include <atomic>

namespace tallow {

class TraceAllocator final : public Allocator {
  public:
    enum class Counting : u8 { Shared, PerThread, Unlocked };

    /// `name` must outlive the allocator; `parent` must outlive it too. `locked` false is
    /// Counting::Unlocked, true Counting::Shared.
    TraceAllocator(const char *name, Allocator &parent, bool locked = true);
    TraceAllocator(const char *name, Allocator &parent, Counting counting);
    /// Logs the allocations still live, if any (they stay with the parent).
    ~TraceAllocator() override;

    /// Size 0 returns null without touching the parent. A null from the parent is
    /// passed on and not counted.
    void *allocate(u64 size, u32 align = alignof(std::max_align_t)) override;      // See Allocator
    void deallocate(void *p) override;                                              // See Allocator
    void *allocate_sized(u64 size, u32 align, u64 &out_bytes) override;             // See Allocator
    u64 deallocate_sized(void *p) override;                                         // See Allocator
    u64 allocated_size(const void *p) override;                                     // the parent's
    u64 total_allocated() override;                                                 // bytes in use
    void backing_allocators(Array<Allocator *> &out_allocators) override;          // the parent

    Allocator &parent() const { return *_parent; }
    Counting counting() const { return _counting; }
    u64 allocation_count();
    u64 bytes_in_use() { return total_allocated(); }
    u64 peak_allocation_count();
    u64 peak_bytes();

    /// Adds what `collect` reports to every count read, for an owner that keeps part of
    /// the counts elsewhere (the default allocator counts its slot route per thread).
    /// `collect` adds its signed share to `count` and `bytes`; it runs on the reading
    /// thread. The peaks are then the highest totals seen when read or folded in.
    using PendingCounts = void (*)(void *user, i64 &count, i64 &bytes);
    void set_pending_counts(PendingCounts collect, void *user);
    /// Folds counts kept elsewhere into the trace's own (signed deltas).
    void add_counts(i64 count, i64 bytes);

  private:
    // Counters on a cache line of their own, for a PerThread trace.
    struct alignas(64) Cell {
        std::atomic<u64> count{0};
        std::atomic<u64> bytes{0};
    };
    static constexpr u32 cell_count = 4; // the owner's cell and three for the others

    void count_allocation(u64 bytes);
    void count_free(u64 bytes);
    Cell &shared_cell();
    void read_counts(u64 &count, u64 &bytes);

    // Read by every call, written once: a PerThread trace keeps its counts off this line.
    Allocator *_parent;
    Counting _counting;
    std::atomic<bool> _others_counted{false}; // PerThread: a thread other than the owner has counted
    std::atomic<u64> _owner{0};               // PerThread: the token of the thread owning _cells[0]
    Cell *_cells = nullptr;                   // PerThread: cell_count cells, a block of the parent's
    PendingCounts _collect = nullptr;
    void *_collect_user = nullptr;
    // The counts of a Shared or Unlocked trace; the peaks of every trace.
    std::atomic<u64> _count{0};
    std::atomic<u64> _bytes{0};
    std::atomic<u64> _peak_count{0};
    std::atomic<u64> _peak_bytes{0};
};

/// Makes a locked TraceAllocator named `name` over the default allocator, with the object
/// itself taken from `allocator`; free it with delete_with_allocator(allocator, t).
/// Returns null when `allocator` fails.
TraceAllocator *new_trace_allocator(Allocator &allocator, const char *name);

} // namespace tallow

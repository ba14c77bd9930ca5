/*
 * Tests a TraceAllocator that passes every request to a parent allocator and keeps live allocation
 * and byte counts, plus their peaks, measured by the parent's allocated_size. A RecordingAllocator
 * stands in as the parent so the tests can see its calls, give its blocks extra size and make its
 * next allocate fail. A trace is in the global allocator list only while it lives. It counts
 * either in one Shared set of counters or PerThread, in cells held in a single parent block. If
 * that block cannot be had, the trace falls back to Shared.
 */
#include "foundation/containers/array.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"
#include "tests/support/fakes/recording_allocator.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

namespace tallow {
namespace {

TEST(TraceAllocator, CountsLiveAllocationsBytesAndPeaks)
{
    test::RecordingAllocator parent;
    parent.set_extra_size(8); // counts follow the parent's allocated_size, not the request
    TraceAllocator trace("trace_test", parent);

    void *a = trace.allocate(100);
    void *b = trace.allocate(20);
    EXPECT_EQ(trace.allocation_count(), 2u);
    // Each block counts at its request plus the parent's 8 extra bytes: 100 becomes 108 and 20
    // becomes 28, so 136 bytes are live.
    EXPECT_EQ(trace.total_allocated(), 108u + 28u);
    trace.deallocate(a);
    EXPECT_EQ(trace.allocation_count(), 1u);
    EXPECT_EQ(trace.total_allocated(), 28u);
    EXPECT_EQ(trace.peak_allocation_count(), 2u);
    // Both peaks were reached while a and b were both live, and freeing a does not lower them.
    EXPECT_EQ(trace.peak_bytes(), 136u);
    EXPECT_EQ(trace.allocated_size(b), 28u);
    trace.deallocate(b);
    // A null deallocate changes no count; the checks that follow still expect zero.
    trace.deallocate(nullptr);
    EXPECT_EQ(trace.allocation_count(), 0u);
    EXPECT_EQ(trace.total_allocated(), 0u);
    // Every block the trace took went back to the parent.
    EXPECT_EQ(parent.live_count(), 0u);
}

TEST(TraceAllocator, ZeroBytesAndParentFailureAreNotCounted)
{
    test::RecordingAllocator parent;
    TraceAllocator trace("trace_test", parent);
    EXPECT_EQ(trace.allocate(0), nullptr);
    EXPECT_EQ(parent.allocate_calls(), 0u); // the parent is not asked
    // The parent refuses the next allocate, so the trace returns null and leaves its counts and
    // peaks at zero.
    parent.fail_next(1);
    EXPECT_EQ(trace.allocate(64), nullptr);
    EXPECT_EQ(trace.allocation_count(), 0u);
    EXPECT_EQ(trace.total_allocated(), 0u);
    EXPECT_EQ(trace.peak_allocation_count(), 0u);
}

TEST(TraceAllocator, IsListedWhileAliveAndNamesItsParent)
{
    test::RecordingAllocator parent;
    // The count is taken first so the check at the end holds however many other allocators are
    // alive.
    u32 before = allocator_list_count();
    {
        TraceAllocator trace("listed_trace", parent);
        Array<Allocator *> listed(default_allocator());
        copy_allocator_list(listed);
        bool found = false;
        for (Allocator *a : listed)
            found |= a == &trace;
        EXPECT_TRUE(found);
        Array<Allocator *> backing(default_allocator());
        // backing_allocators appends the trace's parent, and nothing else, to the array.
        trace.backing_allocators(backing);
        ASSERT_EQ(backing.size(), 1u);
        EXPECT_EQ(backing[0], &parent);
    }
    // Destroying the trace took it off the list again.
    EXPECT_EQ(allocator_list_count(), before);
}

TEST(TraceAllocator, NewTraceAllocatorSitsOverTheDefaultAllocator)
{
    TraceAllocator *trace = new_trace_allocator(default_allocator(), "made_trace");
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(&trace->parent(), &default_allocator());
    void *p = trace->allocate(48);
    EXPECT_EQ(trace->allocation_count(), 1u);
    trace->deallocate(p);
    // The trace is given back to the same allocator that new_trace_allocator was handed.
    delete_with_allocator(default_allocator(), trace);
}

TEST(TraceAllocator, CountersStayExactUnderManyThreads)
{
    TraceAllocator trace("threaded_trace", default_allocator());
    constexpr int threads = 4, rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&trace] {
            void *held[8] = {};
            for (int i = 0; i < rounds; ++i) {
                // Each thread keeps up to 8 blocks live, with sizes from 16 to 215. In the first 8
                // rounds the slot is still null and the deallocate does nothing.
                void *&slot = held[i % 8];
                trace.deallocate(slot);
                slot = trace.allocate(16 + (i % 200));
            }
            for (void *p : held)
                trace.deallocate(p);
        });
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(trace.allocation_count(), 0u);
    EXPECT_EQ(trace.total_allocated(), 0u);
    // One thread alone reaches 8 live blocks, and no more than 8 per thread can be live at once.
    EXPECT_GE(trace.peak_allocation_count(), 8u);
    EXPECT_LE(trace.peak_allocation_count(), u64(threads) * 8);
}

} // namespace
} // namespace tallow

namespace tallow {
namespace {

// The owner (the first thread to count) makes blocks that another thread frees, as a game
// thread's objects go to the render thread, while a third thread makes and frees its own:
// every count read after the traffic is exact, whoever counted what.
TEST(TraceAllocator, PerThreadCountsStayExactWhenOtherThreadsFree)
{
    TraceAllocator trace("per_thread_trace", default_allocator(), TraceAllocator::Counting::PerThread);
    ASSERT_EQ(trace.counting(), TraceAllocator::Counting::PerThread);
    // Alone, the owner's counts are the totals and its peaks exact.
    void *first[3];
    for (void *&p : first)
        p = trace.allocate(100);
    trace.deallocate(first[0]);
    trace.deallocate(first[1]);
    // All three blocks are the same size, so the byte peak is three times one block's allocated
    // size.
    EXPECT_EQ(trace.peak_allocation_count(), 3u);
    EXPECT_EQ(trace.peak_bytes(), 3 * default_allocator().allocated_size(first[2]));
    EXPECT_EQ(trace.allocation_count(), 1u);

    constexpr u32 rounds = 2000;
    std::vector<void *> made(rounds);
    std::atomic<u32> ready{0};
    std::thread freer([&] {
        for (u32 i = 0; i < rounds; ++i) {
            // Spin until the owner has published made[i]; the acquire pairs with the release store
            // at 425, so the freer sees the pointer.
            while (ready.load(std::memory_order_acquire) <= i) {
            }
            trace.deallocate(made[i]);
        }
    });
    std::thread other([&] {
        void *held[16] = {};
        for (u32 i = 0; i < rounds; ++i) {
            void *&slot = held[i % 16];
            trace.deallocate(slot);
            slot = trace.allocate(8 + i % 300);
        }
        for (void *p : held)
            trace.deallocate(p);
    });
    for (u32 i = 0; i < rounds; ++i) {
        // These blocks are counted on the owner's thread but freed on the freer's, yet the totals
        // must still balance.
        made[i] = trace.allocate(16 + i % 500);
        ready.store(i + 1, std::memory_order_release);
    }
    freer.join();
    other.join();
    EXPECT_EQ(trace.allocation_count(), 1u);
    EXPECT_EQ(trace.total_allocated(), default_allocator().allocated_size(first[2]));
    // With other threads counting, the peak is only bounded from below.
    EXPECT_GE(trace.peak_allocation_count(), 3u);
    trace.deallocate(first[2]);
    EXPECT_EQ(trace.allocation_count(), 0u);
    EXPECT_EQ(trace.total_allocated(), 0u);
    // Counts folded in from elsewhere land in the others' cells.
    trace.add_counts(2, 64);
    EXPECT_EQ(trace.allocation_count(), 2u);
    EXPECT_EQ(trace.total_allocated(), 64u);
    trace.add_counts(-2, -64);
    EXPECT_EQ(trace.allocation_count(), 0u);
}

// The cells are one block of the parent's while the trace lives; a parent that cannot give
// it leaves a trace that counts as Shared, and counts all the same.
TEST(TraceAllocator, PerThreadCellsComeFromTheParentOrTheTraceCountsShared)
{
    test::RecordingAllocator parent;
    {
        TraceAllocator trace("per_thread_trace", parent, TraceAllocator::Counting::PerThread);
        EXPECT_EQ(trace.counting(), TraceAllocator::Counting::PerThread);
        // The per-thread cells are the one live parent block, and it is given back when the trace
        // goes (checked at 458).
        EXPECT_EQ(parent.live_count(), 1u);
        void *p = trace.allocate(40);
        EXPECT_EQ(trace.allocation_count(), 1u);
        EXPECT_EQ(trace.total_allocated(), parent.allocated_size(p));
        trace.deallocate(p);
        EXPECT_EQ(trace.allocation_count(), 0u);
    }
    EXPECT_EQ(parent.live_count(), 0u);
    // Refusing the cell block makes construction fall back to Shared with no parent block held.
    parent.fail_next(1);
    TraceAllocator trace("per_thread_trace", parent, TraceAllocator::Counting::PerThread);
    EXPECT_EQ(trace.counting(), TraceAllocator::Counting::Shared);
    EXPECT_EQ(parent.live_count(), 0u);
    void *a = trace.allocate(40), *b = trace.allocate(24);
    trace.deallocate(a);
    EXPECT_EQ(trace.allocation_count(), 1u);
    EXPECT_EQ(trace.peak_allocation_count(), 2u);
    trace.deallocate(b);
    EXPECT_EQ(parent.live_count(), 0u);
}

} // namespace
} // namespace tallow

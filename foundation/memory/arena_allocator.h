#pragma once
// Bump allocation from a chain of blocks; nothing is freed one by one.
//
//   ArenaAllocator arena("application_static_allocator", page_allocator(), 0x20000);
//   void *p = arena.allocate(100);
//   arena.reset();   // every block back to the backing
//
// Each allocation is preceded by a word holding its requested size. Blocks are at least
// `block_size` bytes; a larger request gets a block of its own size. Once every allocation
// has been deallocated, the arena starts over in the blocks it holds: a service made and
// destroyed again and again through it (an Application per test or benchmark run in one
// process) reuses the same memory instead of taking more each time. A kept block too small
// for the request that reaches it goes back to the backing with those after it. Thread-safe
// when locked (the default). Under AddressSanitizer a deallocated block is poisoned until
// it is handed out again or the arena is reset, so a use after deallocation is reported.

#include "foundation/memory/allocator.h"
#include "foundation/threads/spin_mutex.h"


namespace tallow {

class ArenaAllocator final : public Allocator {
  public:
    ArenaAllocator(const char *name, Allocator &backing, u64 block_size, bool locked = true);
    /// Returns every block to the backing.
    ~ArenaAllocator() override;

    void *allocate(u64 size, u32 align = alignof(std::max_align_t)) override; // See Allocator
    /// Poisons the allocation (ASan); the last one outstanding makes the arena start over.
    void deallocate(void *p) override;
    u64 allocated_size(const void *p) override;                             // the requested size
    u64 total_allocated() override;                                         // bytes taken from the backing
    void backing_allocators(Array<Allocator *> &out_allocators) override;  // the backing

    /// Returns every block to the backing; the arena starts again empty.
    void reset();
    /// Sum of the sizes requested since construction, the last reset or the last start
    /// over.
    u64 requested_bytes();
    u32 block_count();

  private:
    void release_blocks();
    void release_after(u8 *block);
    void start_over();

    Allocator *_backing;
    u64 _block_size;
    u8 *_first = nullptr; // every block starts with a link to the next (null at the end) and its size
    u8 *_last = nullptr;
    u8 *_block = nullptr;   // the block _current is in
    u8 *_current = nullptr;
    i64 _left = 0; // bytes after _current in _block; may go negative while aligning
    u64 _requested = 0;
    u64 _taken = 0;
    u64 _live = 0; // allocations handed out and not deallocated
    bool _locked;
    SpinMutex _mutex;
};

} // namespace tallow

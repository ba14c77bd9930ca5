/*
 * Keeps an intrusive doubly linked list of named allocators, built from the link fields inside
 * each Allocator, so joining or leaving needs no allocation. Constructors append while the list is
 * live, between allocator_list_create and allocator_list_destroy, and destructors unlink only if
 * `_listed` is set. All list access is under one mutex. The file also holds the malloc-level
 * helpers and the neutral defaults of the virtual methods.
 */
#include "foundation/memory/allocator.h"

#include "foundation/memory/allocator_internal.h"
#include "foundation/containers/array.h"

#include <cstdlib>
#include <malloc.h>
#include <mutex>

namespace tallow {

// The allocator list: the named allocators alive, linked through themselves in construction
// order, so that one joins and leaves without allocating or searching. It lives between
// memory_globals_init and memory_globals_shutdown; allocators made outside that span
// (static objects, test fixtures built early) go unlisted.
struct AllocatorList {
    static std::mutex lock;
    static bool live;
    static Allocator *first;
    static Allocator *last;
    static u32 count;

    // Caller holds the lock.
    static void append(Allocator &a)
    {
        a._list_prev = last;
        a._list_next = nullptr;
        (last ? last->_list_next : first) = &a;
        last = &a;
        a._listed = true;
        ++count;
    }
    static void copy(Array<Allocator *> &out)
    {
        for (Allocator *a = first; a; a = a->_list_next)
            out.push_back(a);
    }
    static void remove(Allocator &a)
    {
        (a._list_prev ? a._list_prev->_list_next : first) = a._list_next;
        (a._list_next ? a._list_next->_list_prev : last) = a._list_prev;
        a._list_prev = a._list_next = nullptr;
        a._listed = false;
        --count;
    }
};

std::mutex AllocatorList::lock;
bool AllocatorList::live = false;
Allocator *AllocatorList::first = nullptr;
Allocator *AllocatorList::last = nullptr;
u32 AllocatorList::count = 0;

void *malloc_aligned(u64 size, u32 align)
{
    // Small alignments are raised to min_alignment before the posix_memalign call.
    if (align < min_alignment)
        align = min_alignment;
    void *p = nullptr;
    // A request for 0 bytes asks for 1, so success still yields a distinct block that can be
    // freed.
    if (posix_memalign(&p, align, size ? size : 1) != 0)
        return nullptr;
    return p;
}

u64 malloc_size(const void *p) { return p ? malloc_usable_size(const_cast<void *>(p)) : 0; }

void malloc_free(void *p) { free(p); }

void allocator_list_create()
{
    std::lock_guard<std::mutex> guard(AllocatorList::lock);
    AllocatorList::live = true;
}

void allocator_list_destroy()
{
    std::lock_guard<std::mutex> guard(AllocatorList::lock);
    // Allocators that outlive the list leave nothing behind to unlink from.
    while (AllocatorList::first)
        AllocatorList::remove(*AllocatorList::first);
    AllocatorList::live = false;
}

Allocator::Allocator(const char *name) : _name(name)
{
    if (!name)
        return;
    std::lock_guard<std::mutex> guard(AllocatorList::lock);
    if (AllocatorList::live)
        AllocatorList::append(*this);
}

Allocator::~Allocator()
{
    // Unnamed allocators never join the list, so they skip the lock.
    if (!_name)
        return;
    std::lock_guard<std::mutex> guard(AllocatorList::lock);
    if (_listed)
        AllocatorList::remove(*this);
}

u64 Allocator::allocated_size(const void *) { return 0; }

void *Allocator::allocate_sized(u64 size, u32 align, u64 &out_bytes)
{
    void *p = allocate(size, align);
    // The default makes two virtual calls, allocate then allocated_size, and a failed allocation
    // reports 0 bytes.
    out_bytes = p ? allocated_size(p) : 0;
    return p;
}

u64 Allocator::deallocate_sized(void *p)
{
    if (!p)
        return 0;
    // The size must be read before deallocate, because the block is gone afterwards.
    const u64 bytes = allocated_size(p);
    deallocate(p);
    return bytes;
}

u64 Allocator::total_allocated() { return 0; }

void Allocator::backing_allocators(Array<Allocator *> &) {}

void copy_allocator_list(Array<Allocator *> &out_allocators)
{
    std::lock_guard<std::mutex> guard(AllocatorList::lock);
    AllocatorList::copy(out_allocators);
}

u32 allocator_list_count()
{
    std::lock_guard<std::mutex> guard(AllocatorList::lock);
    return AllocatorList::count;
}

} // namespace tallow

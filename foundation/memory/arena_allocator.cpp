#include "foundation/memory/arena_allocator.h"

#include "foundation/memory/allocator_internal.h"
#include "foundation/assert.h"
#include "foundation/containers/array.h"

#include <cstring>

#include <sanitizer/asan_interface.h> // the poisoning macros do nothing outside AddressSanitizer builds

namespace tallow {

namespace {
constexpr u64 link_size = sizeof(u8 *);
constexpr u64 header_size = link_size + sizeof(u64); // the link, then the block's size
constexpr u64 size_word = sizeof(u64);

u8 *next_block(u8 *block)
{
    u8 *next;
    memcpy(&next, block, sizeof next);
    return next;
}
void set_next_block(u8 *block, u8 *next) { memcpy(block, &next, sizeof next); }
u64 block_bytes(const u8 *block)
{
    u64 bytes;
    memcpy(&bytes, block + link_size, sizeof bytes);
    return bytes;
}
void set_block_bytes(u8 *block, u64 bytes) { memcpy(block + link_size, &bytes, sizeof bytes); }
} // namespace

ArenaAllocator::ArenaAllocator(const char *name, Allocator &backing, u64 block_size, bool locked)
    : Allocator(name), _backing(&backing), _block_size(block_size), _locked(locked)
{
}

ArenaAllocator::~ArenaAllocator() { release_blocks(); }

void ArenaAllocator::release_after(u8 *block)
{
    u8 *next = block ? next_block(block) : _first;
    while (next) {
        u8 *after = next_block(next);
        const u64 bytes = block_bytes(next);
        _taken -= bytes;
        // Whatever was deallocated in it is poisoned; the backing may hand it out again.
        ASAN_UNPOISON_MEMORY_REGION(next, bytes);
        _backing->deallocate(next);
        next = after;
    }
    if (block)
        set_next_block(block, nullptr);
    else
        _first = nullptr;
    _last = block;
}

void ArenaAllocator::release_blocks()
{
    release_after(nullptr);
    _block = _current = nullptr;
    _left = 0;
    _taken = 0;
    _requested = 0;
    _live = 0;
}

void ArenaAllocator::start_over()
{
    _requested = 0;
    _block = _first;
    if (!_first)
        return;
    _current = _first + header_size;
    _left = i64(block_bytes(_first) - header_size);
}

void *ArenaAllocator::allocate(u64 size, u32 align)
{
    if (size == 0 || !is_power_of_two(align) || size > (u64(1) << 46))
        return nullptr;
    OptionalLock guard(_mutex, _locked);
    if (_current) {
        u8 *aligned = align_up(_current + size_word, align);
        _left -= i64(aligned - _current);
        _current = aligned;
    }
    if (!_current || i64(size) > _left) {
        // A block kept from before the arena started over serves if the request fits in it;
        // otherwise it and those after it go, and a new block follows this one.
        u8 *block = _block ? next_block(_block) : nullptr;
        if (block && align_up(block + header_size + size_word, align) + size > block + block_bytes(block)) {
            release_after(_block);
            block = nullptr;
        }
        if (!block) {
            // With malloc-routed allocators every allocation gets an exact block of its own,
            // so an overrun leaves the block where the sanitizer sees it.
            u64 block_align = align > min_alignment ? align : min_alignment;
            u64 want = malloc_allocators ? align_up(header_size + size_word, align) + size
                                         : size + 2 * u64(align) + header_size + size_word;
            if (!malloc_allocators && want < _block_size)
                want = _block_size;
            block = static_cast<u8 *>(_backing->allocate(want, u32(block_align)));
            if (!block)
                return nullptr; // a negative _left sends the next request to a new block too
            u64 real = _backing->allocated_size(block);
            if (real < want)
                real = want;
            _taken += real;
            set_next_block(block, nullptr);
            set_block_bytes(block, real);
            if (_last)
                set_next_block(_last, block);
            else
                _first = block;
            _last = block;
        }
        _block = block;
        _current = block + header_size;
        _left = i64(block_bytes(block) - header_size);
        u8 *aligned = align_up(_current + size_word, align);
        _left -= i64(aligned - _current);
        _current = aligned;
    }
    _requested += size;
    ++_live;
    // After a start over the bytes may be those of a deallocated allocation, still poisoned.
    ASAN_UNPOISON_MEMORY_REGION(_current - size_word, size + size_word);
    memcpy(_current - size_word, &size, size_word);
    u8 *result = _current;
    _current += size;
    _left -= i64(size);
    if (malloc_allocators)
        _left = 0;
    return result;
}

void ArenaAllocator::deallocate(void *p)
{
    if (!p)
        return;
    // Nothing is reused while anything else is live, so under AddressSanitizer a
    // deallocated block is poisoned: a use after its deallocation is reported like a use
    // after free.
    ASAN_POISON_MEMORY_REGION(p, allocated_size(p));
    OptionalLock guard(_mutex, _locked);
    TALLOW_ASSERT(_live > 0, "arena: more deallocations than allocations");
    if (_live == 0)
        return;
    if (--_live == 0)
        start_over();
}

u64 ArenaAllocator::allocated_size(const void *p)
{
    if (!p)
        return 0;
    OptionalLock guard(_mutex, _locked);
    u64 size;
    memcpy(&size, static_cast<const u8 *>(p) - size_word, size_word);
    return size;
}

u64 ArenaAllocator::total_allocated()
{
    OptionalLock guard(_mutex, _locked);
    return _taken;
}

void ArenaAllocator::backing_allocators(Array<Allocator *> &out_allocators) { out_allocators.push_back(_backing); }

void ArenaAllocator::reset()
{
    OptionalLock guard(_mutex, _locked);
    release_blocks();
}

u64 ArenaAllocator::requested_bytes()
{
    OptionalLock guard(_mutex, _locked);
    return _requested;
}

u32 ArenaAllocator::block_count()
{
    OptionalLock guard(_mutex, _locked);
    u32 n = 0;
    for (u8 *block = _first; block; block = next_block(block))
        ++n;
    return n;
}

} // namespace tallow

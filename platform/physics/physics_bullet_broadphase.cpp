#include "platform/physics/physics_bullet_broadphase.h"

#include "platform/physics/physics_bullet_job_scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace tallow::px::bullet {

struct SweepBroadphase::Proxy final : btBroadphaseProxy {
    Proxy(const btVector3 &min, const btVector3 &max, void *object, int group, int mask)
        : btBroadphaseProxy(min, max, object, group, mask)
    {
    }
    int index = -1;
    btDbvtNode *leaf = nullptr;
    bool fixed = false;
};

namespace {

// How far the moving objects' tree leaves reach past their bounds: most sub-steps' moves
// then leave the tree as it is.
constexpr btScalar tree_margin = 0.05f;
// Sorted entries a task of the search takes at a time.
constexpr int search_run_size = 32;
// New objects past which the sort sorts them apart and merges them in, rather than moving
// each into place.
constexpr int merge_past = 8;

bool overlap(const btVector3 &min_a, const btVector3 &max_a, const btVector3 &min_b, const btVector3 &max_b)
{
    return min_a.x() <= max_b.x() && min_b.x() <= max_a.x() && min_a.y() <= max_b.y() && min_b.y() <= max_a.y() &&
           min_a.z() <= max_b.z() && min_b.z() <= max_a.z();
}

bool is_fixed(const void *object)
{
    const btCollisionObject *o = static_cast<const btCollisionObject *>(object);
    return o && o->isStaticObject() && !o->isKinematicObject();
}

struct LeafTester final : btDbvt::ICollide {
    explicit LeafTester(btBroadphaseAabbCallback &c) : callback(c) {}
    void Process(const btDbvtNode *leaf) override { callback.process(static_cast<btBroadphaseProxy *>(leaf->data)); }
    btBroadphaseAabbCallback &callback;
};

// The walk's stack of tree nodes, kept by each thread that walks.
btNodeStack &node_stack()
{
    thread_local btNodeStack stack;
    return stack;
}

} // namespace

SweepBroadphase::SweepBroadphase() = default;

SweepBroadphase::~SweepBroadphase()
{
    for (int i = 0; i < _proxies.size(); ++i)
        if (Proxy *p = _proxies[i]) {
            p->~Proxy();
            btAlignedFree(p);
        }
}

btBroadphaseProxy *SweepBroadphase::createProxy(const btVector3 &min, const btVector3 &max, int, void *object,
                                                int group, int mask, btDispatcher *)
{
    void *memory = btAlignedAlloc(sizeof(Proxy), 16);
    if (!memory)
        return nullptr;
    Proxy *p = new (memory) Proxy(min, max, object, group, mask);
    p->m_uniqueId = _next_uid++;
    if (_free.size() > 0) {
        p->index = _free[_free.size() - 1];
        _free.pop_back();
        _proxies[p->index] = p;
    } else {
        p->index = _proxies.size();
        _proxies.push_back(p);
        _slot.push_back(-1);
        _mark.push_back(0);
        _tree_dirty.push_back(0);
        _previous.push_back(Box{});
    }
    p->fixed = is_fixed(object);
    const btDbvtVolume volume = btDbvtVolume::FromMM(min, max);
    if (p->fixed) {
        p->leaf = _fixed.insert(volume, p);
        _slot[p->index] = -1;
        _moved_fixed.push_back(p->index);
    } else {
        btDbvtVolume grown = volume;
        grown.Expand(btVector3(tree_margin, tree_margin, tree_margin));
        p->leaf = _moving.insert(grown, p);
        if (_entry_count == _entries.size())
            _entries.resize(_entry_count * 2 + 16);
        Entry &e = _entries[_entry_count];
        for (int k = 0; k < 3; ++k) {
            e.min[k] = min[k];
            e.max[k] = max[k];
        }
        e.index = u32(p->index);
        e.mark = _round << 2 | entry_fresh;
        e.strip = strip_of(e);
        check_width(e);
        _slot[p->index] = _entry_count++;
        _any_set.store(true, std::memory_order_relaxed);
    }
    _mark[p->index] = _round << 1 | 1;
    _tree_dirty[p->index] = 0;
    return p;
}

void SweepBroadphase::destroyProxy(btBroadphaseProxy *proxy, btDispatcher *dispatcher)
{
    Proxy *p = static_cast<Proxy *>(proxy);
    if (!p)
        return;
    _pairs.removeOverlappingPairsContainingProxy(p, dispatcher);
    if (p->fixed) {
        _fixed.remove(p->leaf);
        for (int i = 0; i < _moved_fixed.size(); ++i)
            if (_moved_fixed[i] == p->index) {
                _moved_fixed[i] = _moved_fixed[_moved_fixed.size() - 1];
                _moved_fixed.pop_back();
                break;
            }
    } else {
        _moving.remove(p->leaf);
        // The entry goes at the next sort, which drops dead entries in one pass.
        _entries[_slot[p->index]].mark |= entry_dead;
        ++_dead_entries;
    }
    _slot[p->index] = -1;
    _mark[p->index] = 0;
    _tree_dirty[p->index] = 0;
    _proxies[p->index] = nullptr;
    _free.push_back(p->index);
    p->~Proxy();
    btAlignedFree(p);
}

void SweepBroadphase::setAabb(btBroadphaseProxy *proxy, const btVector3 &min, const btVector3 &max, btDispatcher *)
{
    Proxy *p = static_cast<Proxy *>(proxy);
    const int index = p->index;
    // The first set since the last search keeps the bounds that search saw, for the next
    // one to tell new overlaps from old.
    const bool first = (_mark[index] >> 1) != _round;
    if (p->fixed) {
        if (p->m_aabbMin == min && p->m_aabbMax == max)
            return; // an awake fixed object: nothing changes
        std::lock_guard<std::mutex> hold(_fixed_lock);
        if (first) {
            Box &box = _previous[index];
            for (int k = 0; k < 3; ++k) {
                box.min[k] = p->m_aabbMin[k];
                box.max[k] = p->m_aabbMax[k];
            }
            _mark[index] = _round << 1;
            _moved_fixed.push_back(index);
        }
        p->m_aabbMin = min;
        p->m_aabbMax = max;
        btDbvtVolume volume = btDbvtVolume::FromMM(min, max);
        _fixed.update(p->leaf, volume);
        return;
    }
    p->m_aabbMin = min;
    p->m_aabbMax = max;
    Entry &e = _entries[_slot[index]];
    if (first) {
        Box &box = _previous[index];
        std::memcpy(box.min, e.min, sizeof box.min);
        std::memcpy(box.max, e.max, sizeof box.max);
        _mark[index] = _round << 1;
        e.mark = _round << 2;
    }
    for (int k = 0; k < 3; ++k) {
        e.min[k] = min[k];
        e.max[k] = max[k];
    }
    e.strip = strip_of(e);
    check_width(e);
    _tree_dirty[index] = 1;
    if (!_any_set.load(std::memory_order_relaxed))
        _any_set.store(true, std::memory_order_relaxed);
    if (!_tree_stale.load(std::memory_order_relaxed))
        _tree_stale.store(true, std::memory_order_relaxed);
}

void SweepBroadphase::getAabb(btBroadphaseProxy *proxy, btVector3 &min, btVector3 &max) const
{
    min = proxy->m_aabbMin;
    max = proxy->m_aabbMax;
}

void SweepBroadphase::refresh_tree()
{
    if (!_tree_stale.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> hold(_tree_lock);
    if (!_tree_stale.load(std::memory_order_relaxed))
        return;
    // In index order, so the tree takes the same shape whoever asked first.
    for (int i = 0; i < _proxies.size(); ++i) {
        if (!_tree_dirty[i])
            continue;
        _tree_dirty[i] = 0;
        Proxy *p = _proxies[i];
        if (!p || p->fixed)
            continue;
        btDbvtVolume volume = btDbvtVolume::FromMM(p->m_aabbMin, p->m_aabbMax);
        _moving.update(p->leaf, volume, tree_margin);
    }
    _moving.optimizeIncremental(1 + _moving.m_leaves / 100);
    _tree_stale.store(false, std::memory_order_release);
}

void SweepBroadphase::rayTest(const btVector3 &from, const btVector3 &to, btBroadphaseRayCallback &callback,
                              const btVector3 &min, const btVector3 &max)
{
    refresh_tree();
    LeafTester tester(callback);
    btNodeStack &stack = node_stack();
    _moving.rayTestInternal(_moving.m_root, from, to, callback.m_rayDirectionInverse, callback.m_signs,
                            callback.m_lambda_max, min, max, stack, tester);
    _fixed.rayTestInternal(_fixed.m_root, from, to, callback.m_rayDirectionInverse, callback.m_signs,
                           callback.m_lambda_max, min, max, stack, tester);
}

void SweepBroadphase::aabbTest(const btVector3 &min, const btVector3 &max, btBroadphaseAabbCallback &callback)
{
    refresh_tree();
    LeafTester tester(callback);
    const btDbvtVolume volume = btDbvtVolume::FromMM(min, max);
    btNodeStack &stack = node_stack();
    _moving.collideTVNoStackAlloc(_moving.m_root, volume, stack, tester);
    _fixed.collideTVNoStackAlloc(_fixed.m_root, volume, stack, tester);
}

void SweepBroadphase::getBroadphaseAabb(btVector3 &min, btVector3 &max) const
{
    btDbvtVolume bounds = btDbvtVolume::FromCR(btVector3(0, 0, 0), 0);
    if (_moving.m_root && _fixed.m_root)
        Merge(_moving.m_root->volume, _fixed.m_root->volume, bounds);
    else if (_moving.m_root)
        bounds = _moving.m_root->volume;
    else if (_fixed.m_root)
        bounds = _fixed.m_root->volume;
    min = bounds.Mins();
    max = bounds.Maxs();
}

// The search ------------------------------------------------------------------------------

SweepBroadphase::Spread SweepBroadphase::measure() const
{
    Spread out{};
    for (int i = 0; i < _entry_count; ++i) {
        const Entry &e = _entries[i];
        if (e.mark & entry_dead)
            continue;
        ++out.count;
        for (int k = 0; k < 3; ++k) {
            const f64 c = 0.5 * (f64(e.min[k]) + f64(e.max[k]));
            out.sum[k] += c;
            out.squares[k] += c * c;
            out.widest[k] = std::max(out.widest[k], e.max[k] - e.min[k]);
        }
    }
    return out;
}

void SweepBroadphase::choose_axis()
{
    // The axis the moving objects' centres spread most along, kept unless another spreads
    // half again as much (each change sorts the list afresh); and the strips across it: as
    // wide as the widest object, a power of two, so that an object's overlaps lie in its own
    // strip and the two beside it. The spread is the last search's, summed by its runs in
    // the list's order: a sub-step late for the axis, which only makes the search slower or
    // faster. The strips must hold every object now: one set wider since (_too_wide), a
    // change of axis or a narrower width measures every entry here first.
    if (_entry_count < 1)
        return;
    Spread spread{};
    bool exact = _spread_count == 0;
    if (exact) {
        spread = measure();
    } else {
        for (int r = 0; r < _spread_count; ++r) {
            const Spread &part = _spreads[r];
            spread.count += part.count;
            for (int k = 0; k < 3; ++k) {
                spread.sum[k] += part.sum[k];
                spread.squares[k] += part.squares[k];
                spread.widest[k] = std::max(spread.widest[k], part.widest[k]);
            }
        }
    }
    if (spread.count < 1)
        return;
    if (spread.count >= 2) {
        f64 variance[3];
        for (int k = 0; k < 3; ++k)
            variance[k] = spread.squares[k] - spread.sum[k] * spread.sum[k] / spread.count;
        int best = _axis;
        for (int k = 0; k < 3; ++k)
            if (variance[k] > variance[best])
                best = k;
        if (best != _axis && variance[best] > 1.5 * variance[_axis]) {
            _axis = best;
            _sorted_count = 0; // every entry is sorted again
            _restrip = true;
        }
    }
    if (!exact && (_restrip || _too_wide.load(std::memory_order_relaxed))) {
        spread = measure();
        exact = true;
    }
    _too_wide.store(false, std::memory_order_relaxed);
    f32 wanted = spread.widest[(_axis + 1) % 3];
    bool change = !(wanted <= _strip_width) || wanted < _strip_width * 0.25f;
    if (change && !exact) {
        // An object set since the last search may be wider than that search saw.
        wanted = measure().widest[(_axis + 1) % 3];
        change = !(wanted <= _strip_width) || wanted < _strip_width * 0.25f;
    }
    if (change) {
        // Far too wide (or too narrow, or not finite): one strip for everything.
        f32 width = 1.0f / 64;
        while (width < wanted && width < 1e30f)
            width *= 2;
        if (!(width >= wanted) || !std::isfinite(wanted))
            width = 0;
        if (width != _strip_width) {
            _strip_width = width;
            _sorted_count = 0;
            _restrip = true;
        }
    }
}

i32 SweepBroadphase::strip_of(const Entry &e) const
{
    if (_strip_width <= 0)
        return 0;
    const f64 at = std::floor(f64(e.min[(_axis + 1) % 3]) / f64(_strip_width));
    // Far-off objects share the outermost strips: still a correct search, only slower.
    return i32(std::max(-1e9, std::min(1e9, at)));
}

void SweepBroadphase::check_width(const Entry &e)
{
    const int across = (_axis + 1) % 3;
    if (_strip_width > 0 && !(e.max[across] - e.min[across] <= _strip_width) &&
        !_too_wide.load(std::memory_order_relaxed))
        _too_wide.store(true, std::memory_order_relaxed);
}

bool SweepBroadphase::prepare()
{
    const int axis = _axis;
    auto before = [axis](const Entry &a, const Entry &b) {
        if (a.strip != b.strip)
            return a.strip < b.strip;
        return a.min[axis] < b.min[axis] || (a.min[axis] == b.min[axis] && a.index < b.index);
    };
    // Each entry's strip and mark were set with its bounds; _slot follows the entries the
    // sort moves, unless most of them move.
    bool renumber = false;
    // Dead entries go, keeping the order.
    if (_dead_entries > 0) {
        int kept = 0, sorted = 0;
        for (int i = 0; i < _entry_count; ++i) {
            if (_entries[i].mark & entry_dead)
                continue;
            if (i < _sorted_count)
                ++sorted;
            _entries[kept++] = _entries[i];
        }
        _entry_count = kept;
        _sorted_count = sorted;
        _dead_entries = 0;
        renumber = true;
    }
    Entry *e = _entry_count > 0 ? &_entries[0] : nullptr;
    if (_restrip) {
        for (int i = 0; i < _entry_count; ++i)
            e[i].strip = strip_of(e[i]);
        _restrip = false;
    }
    // The list is in order by strip, bounds and index alone (a total order), so it is the
    // same whatever order the entries came in. The sorted part moved a little since the last
    // sort: each entry is moved down into place.
    const int added = _entry_count - _sorted_count;
    const int insert_end = added > merge_past ? _sorted_count : _entry_count;
    for (int i = 1; i < insert_end; ++i) {
        if (!before(e[i], e[i - 1]))
            continue;
        const Entry moving = e[i];
        int j = i;
        for (; j > 0 && before(moving, e[j - 1]); --j) {
            e[j] = e[j - 1];
            _slot[int(e[j].index)] = j;
        }
        e[j] = moving;
        _slot[int(moving.index)] = j;
    }
    if (insert_end < _entry_count) {
        // Many new ones: sorted apart, then merged in.
        std::sort(e + insert_end, e + _entry_count, before);
        _scratch.resize(_entry_count);
        std::merge(e, e + insert_end, e + insert_end, e + _entry_count, &_scratch[0], before);
        std::memcpy(e, &_scratch[0], sizeof(Entry) * size_t(_entry_count));
        renumber = true;
    }
    _sorted_count = _entry_count;
    if (renumber)
        for (int i = 0; i < _entry_count; ++i)
            _slot[int(e[i].index)] = i;
    return _any_set.load(std::memory_order_relaxed) || _moved_fixed.size() > 0;
}

void SweepBroadphase::found(Proxy *a, Proxy *b)
{
    if (_pairs.findPair(a, b) || !_pairs.needsBroadphaseCollision(a, b))
        return;
    const int at = _found_count.fetch_add(1, std::memory_order_relaxed);
    if (at < _found.size())
        _found[at] = a->m_uniqueId < b->m_uniqueId ? Found{a, b} : Found{b, a};
}

void SweepBroadphase::last_seen(const Proxy *p, Box &out) const
{
    if ((_mark[p->index] >> 1) == _round) {
        out = _previous[p->index];
        return;
    }
    for (int k = 0; k < 3; ++k) {
        out.min[k] = p->m_aabbMin[k];
        out.max[k] = p->m_aabbMax[k];
    }
}

bool SweepBroadphase::overlapped(const Proxy *a, const Proxy *b) const
{
    const u32 made = _round << 1 | 1;
    if (_mark[a->index] == made || _mark[b->index] == made)
        return false;
    Box x, y;
    last_seen(a, x);
    last_seen(b, y);
    return x.min[0] <= y.max[0] && y.min[0] <= x.max[0] && x.min[1] <= y.max[1] && y.min[1] <= x.max[1] &&
           x.min[2] <= y.max[2] && y.min[2] <= x.max[2];
}

void SweepBroadphase::search_run(int begin, int end, Spread &out)
{
    const int axis = _axis, other0 = (axis + 1) % 3, other1 = (axis + 2) % 3;
    const Entry *e = &_entries[0];
    const int count = _entry_count;
    struct FixedTester final : btDbvt::ICollide {
        SweepBroadphase *broadphase;
        Proxy *moving;
        void Process(const btDbvtNode *leaf) override
        {
            Proxy *fixed = static_cast<Proxy *>(leaf->data);
            if (!broadphase->overlapped(moving, fixed))
                broadphase->found(moving, fixed);
        }
    } fixed;
    fixed.broadphase = this;
    btNodeStack &stack = node_stack();
    // Entries after `a` in the list's order, from [from, to) while they start before a ends.
    auto sweep = [&](const Entry &a, int from, int to) {
        const bool moved = is_set(a);
        const f32 reach = a.max[axis];
        for (int j = from; j < to && e[j].min[axis] <= reach; ++j) {
            const Entry &b = e[j];
            if (!moved && !is_set(b))
                continue;
            if (a.min[other0] > b.max[other0] || b.min[other0] > a.max[other0] || a.min[other1] > b.max[other1] ||
                b.min[other1] > a.max[other1])
                continue;
            // Overlapping at the last search too: listed then, or refused for good.
            if (is_fresh(a) || is_fresh(b) || !overlapped(_proxies[int(a.index)], _proxies[int(b.index)]))
                found(_proxies[int(a.index)], _proxies[int(b.index)]);
        }
    };
    // The first entry of a strip's run [run_begin, run_end) that comes after `a` (by bounds,
    // then index). The entries of one strip come in that order, so each search of a
    // neighbour's run starts where the last one for it ended.
    auto after = [axis](const Entry &x, const Entry &a) {
        return x.min[axis] > a.min[axis] || (x.min[axis] == a.min[axis] && x.index > a.index);
    };
    auto first_after = [&](const Entry &a, int run_begin, int run_end, int &cursor) {
        if (cursor < 0) {
            const Entry *at =
                std::partition_point(e + run_begin, e + run_end, [&](const Entry &x) { return !after(x, a); });
            cursor = int(at - e);
        } else {
            while (cursor < run_end && !after(e[cursor], a))
                ++cursor;
        }
        return cursor;
    };
    // The runs of the entry's strip and of the two beside it, found in the list (sorted by
    // strip first) when the strip changes: a run of the search mostly holds one strip.
    i32 strip = 0;
    int own_begin = 0, own_end = 0, next_end = 0, previous_begin = 0;
    int next_cursor = -1, previous_cursor = -1;
    auto strip_before = [](i32 s) { return [s](const Entry &x) { return x.strip < s; }; };
    Spread spread{};
    for (int i = begin; i < end; ++i) {
        const Entry &a = e[i];
        if (i == begin || a.strip != strip) {
            strip = a.strip;
            own_begin = int(std::partition_point(e, e + i, strip_before(strip)) - e);
            own_end = int(std::partition_point(e + i, e + count, strip_before(strip + 1)) - e);
            next_end = own_end < count && e[own_end].strip == strip + 1
                           ? int(std::partition_point(e + own_end, e + count, strip_before(strip + 2)) - e)
                           : own_end;
            previous_begin = own_begin > 0 && e[own_begin - 1].strip == strip - 1
                                 ? int(std::partition_point(e, e + own_begin, strip_before(strip - 1)) - e)
                                 : own_begin;
            next_cursor = previous_cursor = -1;
        }
        sweep(a, i + 1, own_end);
        // A pair across two strips is found by whichever of its entries comes first.
        if (next_end > own_end)
            sweep(a, first_after(a, own_end, next_end, next_cursor), next_end);
        if (previous_begin < own_begin)
            sweep(a, first_after(a, previous_begin, own_begin, previous_cursor), own_begin);
        if (is_set(a) && _fixed.m_root) {
            fixed.moving = _proxies[int(a.index)];
            const btDbvtVolume volume =
                btDbvtVolume::FromMM(btVector3(a.min[0], a.min[1], a.min[2]), btVector3(a.max[0], a.max[1], a.max[2]));
            _fixed.collideTVNoStackAlloc(_fixed.m_root, volume, stack, fixed);
        }
        for (int k = 0; k < 3; ++k) {
            const f64 c = 0.5 * (f64(a.min[k]) + f64(a.max[k]));
            spread.sum[k] += c;
            spread.squares[k] += c * c;
            spread.widest[k] = std::max(spread.widest[k], a.max[k] - a.min[k]);
        }
    }
    spread.count = end - begin;
    out = spread;
}

void SweepBroadphase::search_fixed(int begin, int end)
{
    // A fixed object set by hand: the moving objects that did not move (those that did
    // found it in the fixed tree).
    for (int f = begin; f < end; ++f) {
        Proxy *p = _proxies[_moved_fixed[f]];
        if (!p)
            continue;
        for (int i = 0; i < _entry_count; ++i) {
            const Entry &b = _entries[i];
            if (is_set(b))
                continue;
            if (overlap(p->m_aabbMin, p->m_aabbMax, btVector3(b.min[0], b.min[1], b.min[2]),
                        btVector3(b.max[0], b.max[1], b.max[2])))
                found(p, _proxies[int(b.index)]);
        }
    }
}

// Pairs of the list a task checks for bounds that came apart, at a time.
constexpr int stale_chunk = 256;

// One loop for the search's runs and, after them, the check of the listed pairs (which reads
// only bounds): one wait for the workers instead of two.
struct SweepBroadphase::SearchLoop final : btIParallelForBody {
    SweepBroadphase *broadphase;
    int runs;
    int listed; // pairs to check; 0 on a search again
    void forLoop(int begin, int end) const override
    {
        for (int item = begin; item < end; ++item) {
            if (item < runs) {
                broadphase->search_run(item * search_run_size,
                                       std::min(broadphase->_entry_count, (item + 1) * search_run_size),
                                       broadphase->_spreads[item]);
                continue;
            }
            const int first = (item - runs) * stale_chunk, last = std::min(listed, first + stale_chunk);
            const btBroadphasePair *pairs = broadphase->_pairs.getOverlappingPairArrayPtr();
            const u32 *mark = &broadphase->_mark[0];
            const u32 round = broadphase->_round;
            u8 *stale = &broadphase->_stale[0];
            for (int i = first; i < last; ++i) {
                const Proxy *a = static_cast<const Proxy *>(pairs[i].m_pProxy0);
                const Proxy *b = static_cast<const Proxy *>(pairs[i].m_pProxy1);
                stale[i] = ((mark[a->index] >> 1) == round || (mark[b->index] >> 1) == round) &&
                           !overlap(a->m_aabbMin, a->m_aabbMax, b->m_aabbMin, b->m_aabbMax);
            }
        }
    }
};

void SweepBroadphase::end_round()
{
    _any_set.store(false, std::memory_order_relaxed);
    _moved_fixed.resize(0);
    if (++_round < (1u << 29))
        return;
    // Every mark names a round before this one: they are cleared, so that none can name a
    // round to come. The bounds of then are the proxies' own now.
    _round = 1;
    for (int i = 0; i < _mark.size(); ++i)
        _mark[i] = 0;
    for (int i = 0; i < _entry_count; ++i)
        _entries[i].mark &= entry_dead;
}

void SweepBroadphase::calculateOverlappingPairs(btDispatcher *dispatcher)
{
    choose_axis();
    if (!prepare())
        return;
    // New pairs, and the listed pairs whose bounds came apart, on the scheduler's threads
    // when the step has one.
    const int runs = (_entry_count + search_run_size - 1) / search_run_size;
    const int listed = _pairs.getNumOverlappingPairs();
    _stale.resize(listed);
    if (_spreads.size() < runs)
        _spreads.resize(runs);
    if (_found.size() < 64)
        _found.resize(64);
    for (int check = listed;;) {
        _found_count.store(0, std::memory_order_relaxed);
        SearchLoop search;
        search.broadphase = this;
        search.runs = runs;
        search.listed = check;
        const int items = runs + (check + stale_chunk - 1) / stale_chunk;
        if (items > 0)
            parallel_for(0, items, 1, search);
        search_fixed(0, _moved_fixed.size());
        check = 0; // checked once
        const int count = _found_count.load(std::memory_order_relaxed);
        if (count <= _found.size())
            break;
        _found.resize(count + count / 2); // some were not kept: search again with room for all
    }
    _spread_count = runs;
    const int found_count = _found_count.load(std::memory_order_relaxed);
    // Listed pairs whose bounds came apart, dropped in the order of the list.
    if (listed > 0) {
        _dropped.resize(0);
        const btBroadphasePair *pairs = _pairs.getOverlappingPairArrayPtr();
        for (int i = 0; i < listed; ++i)
            if (_stale[i])
                _dropped.push_back(pairs[i]);
        for (int i = 0; i < _dropped.size(); ++i)
            _pairs.removeOverlappingPair(_dropped[i].m_pProxy0, _dropped[i].m_pProxy1, dispatcher);
    }
    // New pairs in the order of their objects' ids.
    if (found_count > 0) {
        std::sort(&_found[0], &_found[0] + found_count, [](const Found &a, const Found &b) {
            return a.lo->m_uniqueId != b.lo->m_uniqueId ? a.lo->m_uniqueId < b.lo->m_uniqueId
                                                        : a.hi->m_uniqueId < b.hi->m_uniqueId;
        });
        for (int i = 0; i < found_count; ++i)
            _pairs.addOverlappingPair(_found[i].lo, _found[i].hi);
    }
    // What this search saw is what the next one compares with.
    end_round();
}

} // namespace tallow::px::bullet

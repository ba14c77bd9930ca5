#pragma once
// The Bullet backend's broadphase: which objects' bounds overlap, found on the step's
// workers. It stands in for Bullet's btDbvtBroadphase, whose bounds updates reshape one tree
// and so run on one thread, object after object.
//
// Objects that move (anything but a static object that is not kinematic) are kept in a list
// sorted by strip, then by the low end of their bounds along one axis (the one their centres
// spread most along); the strips cut the next axis into widths of at least the widest
// object's, so an object meets only objects of its own strip and the two beside it. A
// search walks that list in runs, each object against those of the three strips that start
// after it and before it ends, and each object whose bounds were set since the last search
// against a tree of the fixed objects; the runs go over Bullet's parallel loop, so they run
// on the scene's scheduler when the step has one and on the calling thread otherwise. Only
// pairs with an object whose bounds were set since the last search can change:
//   - a pair found overlapping that is not listed, that did not overlap at the last search
//     (then it was listed, or the filter refused it), and that the pair cache's filter
//     passes, is listed; the new pairs of a search are listed in the order of their objects'
//     ids;
//   - a listed pair whose bounds no longer overlap is dropped, in the order of the list;
// so the list comes out the same whatever number of threads searched. Two fixed objects
// never pair. Bounds overlap when they touch (ends equal count).
//
// What concerns one object alone is done where its bounds are set (the step's bounds pass,
// on the workers): its strip, its mark of being set, and the bounds the last search saw,
// kept on its first set after a search. The search's runs measure the spread the next
// choice of axis reads. What is left to the calling thread between the passes is the sort
// (entries move a little from one search to the next) and the list's changes, in order.
//
// Rays and box tests walk Bullet's bounding-volume trees (btDbvt): the fixed objects' tree is
// kept as they are set; the moving objects' tree, with leaves grown by a margin, is brought up
// to date with the bounds set since it last was when a test comes.
//
// Threads: setAabb may be called for different objects from any threads at once (the step's
// bounds pass); everything else from one thread at a time, outside setAabb's calls.
//
//   SweepBroadphase broadphase;
//   btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &config);
//   world.getPairCache()->setOverlapFilterCallback(&filter); // asked in parallel: read-only
#include "foundation/types.h"

#include <btBulletDynamicsCommon.h>
#include <BulletCollision/BroadphaseCollision/btDbvt.h>

#include <atomic>
#include <mutex>

namespace tallow::px::bullet {

class SweepBroadphase final : public btBroadphaseInterface {
  public:
    SweepBroadphase();
    ~SweepBroadphase() override;
    SweepBroadphase(const SweepBroadphase &) = delete;
    SweepBroadphase &operator=(const SweepBroadphase &) = delete;

    // See btBroadphaseInterface.
    btBroadphaseProxy *createProxy(const btVector3 &min, const btVector3 &max, int shape_type, void *object,
                                   int group, int mask, btDispatcher *dispatcher) override;
    void destroyProxy(btBroadphaseProxy *proxy, btDispatcher *dispatcher) override;
    void setAabb(btBroadphaseProxy *proxy, const btVector3 &min, const btVector3 &max,
                 btDispatcher *dispatcher) override;
    void getAabb(btBroadphaseProxy *proxy, btVector3 &min, btVector3 &max) const override;
    void rayTest(const btVector3 &from, const btVector3 &to, btBroadphaseRayCallback &callback,
                 const btVector3 &min = btVector3(0, 0, 0), const btVector3 &max = btVector3(0, 0, 0)) override;
    void aabbTest(const btVector3 &min, const btVector3 &max, btBroadphaseAabbCallback &callback) override;
    void calculateOverlappingPairs(btDispatcher *dispatcher) override;
    btOverlappingPairCache *getOverlappingPairCache() override { return &_pairs; }
    const btOverlappingPairCache *getOverlappingPairCache() const override { return &_pairs; }
    void getBroadphaseAabb(btVector3 &min, btVector3 &max) const override;
    void printStats() override {}

  private:
    struct Proxy;
    // A moving object in the sorted list: its bounds, where the search reads them.
    struct Entry {
        f32 min[3], max[3];
        u32 index; // the proxy's
        u32 mark;  // (the search round its bounds were last set in) << 2 | EntryFlag
        i32 strip; // across the sorted axis: floor(min / _strip_width)
    };
    static_assert(sizeof(Entry) == 36);
    enum EntryFlag : u32 { entry_fresh = 1, entry_dead = 2 };
    // An object's bounds at the last search.
    struct Box {
        f32 min[3], max[3];
    };
    // What one run of the search saw of its entries' spread, for the next choice of axis.
    struct Spread {
        f64 sum[3], squares[3];
        f32 widest[3];
        int count;
    };
    struct Found {
        Proxy *lo, *hi; // lo has the smaller id
    };
    struct SearchLoop;
    friend struct SearchLoop;

    /// Sorts the moving list (dropping dead entries, merging new ones). Answers false when
    /// nothing was set or made since the last search.
    bool prepare();
    /// Picks the sorted axis and the strips' width from the spread the last search saw,
    /// measuring every entry afresh only when the width may have to change.
    void choose_axis();
    /// The spread of every entry, measured here.
    Spread measure() const;
    i32 strip_of(const Entry &e) const;
    /// Notes an entry wider than the strips across them, set outside the search.
    void check_width(const Entry &e);
    /// The search's pairs of sorted entries [begin, end): new pairs go to _found; their
    /// spread to `out`.
    void search_run(int begin, int end, Spread &out);
    /// Moved fixed objects against the moving ones that did not move.
    void search_fixed(int begin, int end);
    void found(Proxy *a, Proxy *b);
    /// True when the last search saw both objects, overlapping: their pair is listed already
    /// (or refused by the filter, which does not change).
    bool overlapped(const Proxy *a, const Proxy *b) const;
    /// True when the entry's bounds were set (or it was made) since the last search.
    bool is_set(const Entry &e) const { return (e.mark >> 2) == _round; }
    bool is_fresh(const Entry &e) const { return e.mark == (_round << 2 | entry_fresh); }
    /// The bounds of `p` that the last search saw.
    void last_seen(const Proxy *p, Box &out) const;
    /// Ends a search round: what was set since the last one counts as seen.
    void end_round();
    /// Brings the moving objects' tree up to date with the bounds set since it last was.
    void refresh_tree();

    btHashedOverlappingPairCache _pairs;
    btAlignedObjectArray<Proxy *> _proxies; // by index; null when free
    btAlignedObjectArray<int> _free;        // free indices
    btAlignedObjectArray<int> _slot;        // by index: the entry of a moving object, -1 for a fixed one
    // By index: (the search round its bounds were last set in) << 1 | made in that round.
    // An object set since the last search has its bounds of then in _previous; any other
    // has them as its proxy's, so each setAabb keeps its own object's and no pass over
    // every object follows a search.
    btAlignedObjectArray<u32> _mark;
    btAlignedObjectArray<u8> _tree_dirty;   // by index: bounds set since the tree took them
    btAlignedObjectArray<Box> _previous;    // by index: see _mark
    btAlignedObjectArray<Entry> _entries;   // the moving list, sorted by min[_axis] up to _sorted_count
    btAlignedObjectArray<Entry> _scratch;
    int _entry_count = 0;                   // entries in use (dead ones included)
    int _sorted_count = 0;                  // entries before the ones added since the last sort
    int _dead_entries = 0;
    int _axis = 0;
    f32 _strip_width = 0;                   // 0: one strip
    bool _restrip = false;                  // axis or width changed: every entry's strip is stale
    u32 _round = 1;                         // searches so far, from 1; back to 1 at 1 << 29
    std::atomic<bool> _any_set{false};      // a moving object set or made since the last search
    std::atomic<bool> _too_wide{false};     // one set wider than the strips since the last search
    btAlignedObjectArray<Spread> _spreads;  // by search run, of the last search
    int _spread_count = 0;                  // runs in _spreads; 0: none yet
    btAlignedObjectArray<int> _moved_fixed; // indices of fixed objects set since the last search
    btDbvt _fixed;                          // fixed objects, leaves at their bounds
    btDbvt _moving;                         // moving objects, leaves grown by tree_margin
    std::atomic<bool> _tree_stale{false};
    std::mutex _tree_lock; // tests come from one thread at a time; held while refreshing
    std::mutex _fixed_lock; // setAabb of a fixed object (rare) in a parallel pass
    int _next_uid = 1;
    // The search's output: _found_count may pass _found's size, in which case the search
    // runs again with room for them all.
    btAlignedObjectArray<Found> _found;
    std::atomic<int> _found_count{0};
    btAlignedObjectArray<u8> _stale;        // by listed pair
    btAlignedObjectArray<btBroadphasePair> _dropped;
};

} // namespace tallow::px::bullet

#pragma once
// The Bullet backend's sort of a sub-step's manifolds by island, in steps from the left: after
// each step a longer lead of the array is in its final place, so the island walk hands out
// the islands whose manifolds all lie in the lead (and the workers solve them) while the rest
// is still being sorted.
//
// The order is entry for entry the one btAlignedObjectArray::quickSort gives on the same keys:
// the same partitions (the middle entry as pivot), each range sorted left part first. That
// sort is not stable, and the solver takes an island's manifolds in the order it leaves them,
// which decides the state bit for bit; a sort without comparisons (counting the islands'
// runs) would be cheaper but would change the order within an island.
//
//   IslandSort sort;
//   sort.start(entries, count);
//   for (int lead = 0; lead < count;) {
//       lead = sort.step();  // entries [0, lead) are placed; the others' islands are no smaller
//       ...                   // than entries[lead - 1].island
//   }
#include <btBulletDynamicsCommon.h>

namespace tallow::px::bullet {

class IslandSort {
  public:
    struct Entry {
        int island;
        btPersistentManifold *manifold;
    };

    /// Begins sorting `count` entries in place (the array must stay put until the sort ends).
    void start(Entry *entries, int count);
    /// Sorts on until the placed lead grows; returns its length, `count` once the sort is over.
    int step();
    /// The length of the placed lead.
    int placed() const { return _placed; }

  private:
    /// Bullet's partition of [lo, hi] around its middle entry: [lo, j] no larger than the
    /// pivot, [i, hi] no smaller, anything between equal to it.
    void partition(int lo, int hi, int &i, int &j);

    struct Range {
        int lo, hi;
    };
    Entry *_entries = nullptr;
    int _count = 0;
    int _placed = 0;
    Range _current{0, -1};              // being sorted: the placed lead ends at its start
    btAlignedObjectArray<Range> _later; // right parts still to sort, the nearest last
};

} // namespace tallow::px::bullet

#include "platform/physics/physics_bullet_island_sort.h"

namespace tallow::px::bullet {

void IslandSort::start(Entry *entries, int count)
{
    _entries = entries;
    _count = count > 0 ? count : 0;
    _later.resize(0);
    if (_count > 1) {
        _current = Range{0, _count - 1};
        _placed = 0;
    } else {
        _current = Range{_count, _count - 1};
        _placed = _count;
    }
}

void IslandSort::partition(int lo, int hi, int &i_out, int &j_out)
{
    // Bullet's steps exactly: which entries an equal key swaps decides the order.
    Entry *const e = _entries;
    int i = lo, j = hi;
    const int pivot = e[(lo + hi) / 2].island;
    do {
        while (e[i].island < pivot)
            ++i;
        while (pivot < e[j].island)
            --j;
        if (i <= j) {
            const Entry t = e[i];
            e[i] = e[j];
            e[j] = t;
            ++i;
            --j;
        }
    } while (i <= j);
    i_out = i;
    j_out = j;
}

int IslandSort::step()
{
    Range current = _current;
    for (;;) {
        if (current.lo < current.hi) {
            // Each part is smaller than the range (the first swap moves both ends inward);
            // the left one is sorted first, so the lead grows from the left.
            int i = 0, j = 0;
            partition(current.lo, current.hi, i, j);
            if (i < current.hi)
                _later.push_back(Range{i, current.hi});
            current.hi = j;
            continue;
        }
        // One entry or none left here: all before the nearest range still to sort is placed.
        const int n = _later.size();
        if (n == 0) {
            _current = Range{_count, _count - 1};
            _placed = _count;
            return _placed;
        }
        current = _later[n - 1];
        _later.pop_back();
        if (current.lo > _placed) {
            _current = current;
            _placed = current.lo;
            return _placed;
        }
    }
}

} // namespace tallow::px::bullet

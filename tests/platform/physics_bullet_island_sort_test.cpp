// The island walk's sort leaves the manifolds in exactly the order Bullet's own quickSort
// gives on the same keys (the solver takes an island's manifolds in that order, and the
// sort is not a stable one), and what it reports as placed is placed: no entry before the
// lead moves afterwards, and none after it belongs to an earlier island.
#include "platform/physics/physics_bullet_island_sort.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tallow::px::bullet {
namespace {

using Entry = IslandSort::Entry;

// Entry i names manifold i (never dereferenced): the order says which entry went where.
std::vector<Entry> entries_of(const std::vector<int> &islands)
{
    std::vector<Entry> out;
    for (size_t i = 0; i < islands.size(); ++i)
        out.push_back(Entry{islands[i], reinterpret_cast<btPersistentManifold *>(uintptr_t(16 * (i + 1)))});
    return out;
}

std::vector<int> random_islands(unsigned seed, int count, int islands)
{
    std::mt19937 random(seed);
    std::vector<int> out;
    for (int i = 0; i < count; ++i)
        out.push_back(int(random() % unsigned(islands)) * 3); // names with gaps, as the walk's have
    return out;
}

TEST(IslandSort, GivesBulletsOrderAndALeadThatStaysPut)
{
    struct Case {
        const char *name;
        std::vector<int> islands;
    };
    std::vector<int> one_body_many(60), runs, falling;
    for (int i = 0; i < 60; ++i)
        one_body_many[size_t(i)] = i % 4 == 1 ? 7 : i; // one island's manifolds among lone ones
    for (int island = 0; island < 12; ++island)
        for (int k = 0; k < 5; ++k)
            runs.push_back(island);
    for (int i = 40; i > 0; --i)
        falling.push_back(i / 3);
    const Case cases[] = {
        {"none", {}},
        {"one", {4}},
        {"two of one island", {4, 4}},
        {"two out of order", {9, 2}},
        {"one island only", std::vector<int>(33, 5)},
        {"runs already in order", runs},
        {"runs in falling order", falling},
        {"two islands taking turns", {1, 6, 1, 6, 1, 6, 1, 6, 1, 6, 1, 6, 1}},
        {"a body with many manifolds among lone ones", one_body_many},
        {"a manifold without an island first", {3, -1, 0, 3, -1, 2, 0}},
        {"few islands at random", random_islands(11, 300, 6)},
        {"many islands at random", random_islands(12, 600, 250)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Entry> given = entries_of(c.islands);
        const int n = int(given.size());
        // The order the solver took its manifolds in so far: Bullet's sort.
        btAlignedObjectArray<Entry> bullets;
        for (const Entry &e : given)
            bullets.push_back(e);
        bullets.quickSort([](const Entry &x, const Entry &y) { return x.island < y.island; });

        std::vector<Entry> sorted = given;
        IslandSort sort;
        sort.start(sorted.data(), n);
        int lead = sort.placed(), steps = 0;
        while (lead < n) {
            const int was = lead;
            lead = sort.step();
            ASSERT_GT(lead, was) << "a step that placed nothing";
            ASSERT_LE(lead, n);
            ASSERT_EQ(lead, sort.placed());
            ASSERT_LE(++steps, n) << "the sort does not end";
            for (int i = 0; i < lead; ++i)
                ASSERT_EQ(sorted[size_t(i)].manifold, bullets[i].manifold) << "entry " << i << " of a lead of " << lead;
            for (int i = lead; i < n; ++i)
                ASSERT_GE(sorted[size_t(i)].island, sorted[size_t(lead - 1)].island)
                    << "entry " << i << " belongs before the lead of " << lead;
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(sorted[size_t(i)].manifold, bullets[i].manifold) << "entry " << i;
            EXPECT_EQ(sorted[size_t(i)].island, bullets[i].island) << "entry " << i;
        }
        EXPECT_EQ(sort.step(), n) << "a finished sort reports all placed";
    }
}

} // namespace
} // namespace tallow::px::bullet

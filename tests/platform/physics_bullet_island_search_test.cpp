// The island search joins what Bullet's joins, and its result (tags, companion ids and the
// union-find's layout) is the same whatever order the unions come in, from one thread or many.
#include "platform/physics/physics_bullet_island_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace tallow::px::bullet {
namespace {

// Each kind sets one collision flag in Scene: fixed is CF_STATIC_OBJECT, kinematic is
// CF_KINEMATIC_OBJECT, trigger is CF_NO_CONTACT_RESPONSE, and moving has none.
enum Kind { moving, fixed, kinematic, trigger };

// Objects in world slots, with broadphase pairs between them.
struct Scene {
    // Objects and proxies are held through unique_ptr so their addresses stay put as the vectors
    // grow. The pairs and the array keep raw pointers to them.
    std::vector<std::unique_ptr<btCollisionObject>> objects;
    std::vector<std::unique_ptr<btBroadphaseProxy>> proxies;
    btCollisionObjectArray array;
    std::vector<btBroadphasePair> pairs;

    explicit Scene(const std::vector<Kind> &kinds)
    {
        for (Kind k : kinds) {
            auto o = std::make_unique<btCollisionObject>();
            int flags = 0;
            if (k == fixed)
                flags = btCollisionObject::CF_STATIC_OBJECT;
            if (k == kinematic)
                flags = btCollisionObject::CF_KINEMATIC_OBJECT;
            if (k == trigger)
                flags = btCollisionObject::CF_NO_CONTACT_RESPONSE;
            o->setCollisionFlags(flags);
            // This is set before the push_back, so array.size() is the object's own world slot.
            // The proxy's m_uniqueId below gets the same number.
            o->setWorldArrayIndex(array.size());
            // Left over from an earlier sub-step: the search must set them.
            o->setIslandTag(77);
            o->setCompanionId(5);
            o->setHitFraction(0.25f);
            auto p = std::make_unique<btBroadphaseProxy>();
            p->m_clientObject = o.get();
            p->m_uniqueId = array.size();
            array.push_back(o.get());
            objects.push_back(std::move(o));
            proxies.push_back(std::move(p));
        }
    }
    // The pair keeps the proxies in the order given. Several cases list the larger slot first, so
    // the search cannot count on an order.
    void pair(int a, int b) { pairs.emplace_back(*proxies[size_t(a)], *proxies[size_t(b)]); }
};

// Tags and companions are indexed by world slot; ids and slots by union-find element. The
// defaulted == compares all four, so two equal Results mean the same layout as well as the same
// islands.
struct Result {
    std::vector<int> tags, companions, ids, slots;
    bool operator==(const Result &) const = default;
};

// Searches with the scene's pairs in `order`, shared out among `threads` threads.
Result search(Scene &s, const std::vector<int> &order, int threads)
{
    std::vector<btBroadphasePair> pairs;
    for (int i : order)
        pairs.push_back(s.pairs[size_t(i)]);
    IslandSearch search;
    // begin gets the object count before any thread calls unite_pairs.
    search.begin(s.array.size());
    std::vector<std::thread> running;
    const int count = int(pairs.size());
    // Thread t unites pairs [count*t/threads, count*(t+1)/threads). For example, 4 pairs on 3
    // threads gives [0,1), [1,2) and [2,4): every pair exactly once, with no overlap.
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            search.unite_pairs(pairs.data(), count * t / threads, count * (t + 1) / threads);
        });
    // Every thread is joined before finish, so finish sees all the unions.
    for (auto &t : running)
        t.join();
    btUnionFind islands;
    search.finish(s.array, islands);
    Result r;
    for (int i = 0; i < s.array.size(); ++i) {
        r.tags.push_back(s.array[i]->getIslandTag());
        r.companions.push_back(s.array[i]->getCompanionId());
        EXPECT_EQ(s.array[i]->getHitFraction(), 1.0f) << "object " << i;
    }
    for (int i = 0; i < islands.getNumElements(); ++i) {
        r.ids.push_back(islands.getElement(i).m_id);
        r.slots.push_back(islands.getElement(i).m_sz);
    }
    return r;
}

TEST(IslandSearch, JoinsWhatTouchesWithTheSameResultInAnyOrderAndOnAnyNumberOfThreads)
{
    struct Case {
        const char *name;
        std::vector<Kind> kinds;
        std::vector<std::pair<int, int>> pairs;
        std::vector<int> tags; // expected, by world slot
    };
    // A tag is the element index where the object's island starts. In the last case, {0,2,3} holds
    // slot 0, so it comes first and fills elements 0 to 2, giving tag 0. {1,4,5} starts at element
    // 3, giving tag 3. A fixed object gets tag -1 and companion -2, while a trigger still gets an
    // element of its own.
    const Case cases[] = {
        {"nothing touches", {moving, moving, moving}, {}, {0, 1, 2}},
        {"a chain joined from its far end", {moving, moving, moving, moving}, {{3, 2}, {2, 1}, {1, 0}}, {0, 0, 0, 0}},
        {"two islands interleaved in world order",
         {moving, moving, moving, moving, moving},
         {{4, 2}, {3, 1}, {2, 0}},
         {0, 3, 0, 3, 0}},
        {"a fixed floor joins nothing and takes no element",
         {fixed, moving, moving, fixed, moving},
         {{0, 1}, {0, 2}, {3, 4}, {1, 3}},
         {-1, 0, 1, -1, 2}},
        {"a kinematic body and a trigger join nothing",
         {moving, kinematic, moving, trigger, moving},
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}},
         {0, -1, 1, 2, 3}},
        {"an island named after its smallest slot, placed after the one before it",
         {moving, moving, moving, moving, moving, moving},
         {{5, 1}, {0, 3}, {4, 1}, {2, 3}},
         {0, 3, 0, 0, 3, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(c.kinds);
        for (auto [a, b] : c.pairs)
            s.pair(a, b);
        std::vector<int> order(c.pairs.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = int(i);
        const Result first = search(s, order, 1);
        EXPECT_EQ(first.tags, c.tags);
        for (size_t i = 0; i < c.kinds.size(); ++i)
            EXPECT_EQ(first.companions[i], c.tags[i] < 0 ? -2 : -1) << "object " << i;
        // The reversed order is searched on one thread and then split over three. Both must equal
        // the first result field for field.
        std::reverse(order.begin(), order.end());
        EXPECT_EQ(search(s, order, 1), first) << "pairs reversed";
        EXPECT_EQ(search(s, order, 3), first) << "pairs on three threads";
    }
}

// Many small islands and a few large ones, with fixed bodies among them: the islands are
// Bullet's own (the same objects together), laid out island by island with each element
// naming its island's first, and no order or thread count changes any of it.
TEST(IslandSearch, LaysOutBulletsIslandsTheSameWhateverTheOrder)
{
    std::mt19937 random(7);
    std::vector<Kind> kinds;
    for (int i = 0; i < 600; ++i)
        kinds.push_back(random() % 9 == 0 ? fixed : random() % 23 == 0 ? trigger : moving);
    Scene s(kinds);
    for (int i = 0; i < 700; ++i) {
        // Three pairs in four link a to one of the next six slots, wrapping at 600, which builds
        // chains. The rest are random, and a self-pair is dropped.
        const int a = int(random() % 600), b = random() % 4 ? (a + 1 + int(random() % 6)) % 600 : int(random() % 600);
        if (a != b)
            s.pair(a, b);
    }
    // Bullet's search on the same pairs: the partition to match.
    btUnionFind bullet;
    // Fixed objects get no Bullet element (-1), matching a search that gives them no element.
    // Triggers do get one.
    std::vector<int> index(kinds.size(), -1);
    int elements = 0;
    for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i] != fixed)
            index[i] = elements++;
    bullet.reset(elements);
    for (const btBroadphasePair &p : s.pairs) {
        const auto *a = static_cast<btCollisionObject *>(p.m_pProxy0->m_clientObject);
        const auto *b = static_cast<btCollisionObject *>(p.m_pProxy1->m_clientObject);
        // Bullet's mergesSimulationIslands is false for static, kinematic and no-contact-response
        // objects, so those never join an island.
        if (a->mergesSimulationIslands() && b->mergesSimulationIslands())
            bullet.unite(index[size_t(a->getWorldArrayIndex())], index[size_t(b->getWorldArrayIndex())]);
    }

    std::vector<int> order(s.pairs.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    const Result first = search(s, order, 1);
    ASSERT_EQ(int(first.ids.size()), elements);
    // One of our islands for each of Bullet's, and the other way round.
    std::map<int, int> ours_of_bullets, bullets_of_ours;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (index[i] < 0)
            continue;
        const int theirs = bullet.find(index[i]), ours = first.tags[i];
        EXPECT_EQ(ours_of_bullets.emplace(theirs, ours).first->second, ours) << "object " << i;
        EXPECT_EQ(bullets_of_ours.emplace(ours, theirs).first->second, theirs) << "object " << i;
    }
    // These bounds make sure the scene really mixes many islands, rather than merging into a few
    // or leaving most objects alone.
    EXPECT_GT(ours_of_bullets.size(), 30u);
    EXPECT_LT(ours_of_bullets.size(), 400u);
    for (int e = 0; e < elements; ++e) {
        const int id = first.ids[size_t(e)];
        ASSERT_TRUE(id >= 0 && id <= e);
        EXPECT_EQ(first.ids[size_t(id)], id) << "element " << e << " names its island's first";
        EXPECT_EQ(first.tags[size_t(first.slots[size_t(e)])], id) << "element " << e << " is its object's island";
        // Within one island, consecutive elements hold increasing world slots. A new id must start
        // at its own element, so each island fills one contiguous run.
        if (e > 0 && id == first.ids[size_t(e) - 1]) {
            EXPECT_LT(first.slots[size_t(e) - 1], first.slots[size_t(e)]) << "an island's objects in world order";
        } else if (e > 0) {
            EXPECT_EQ(id, e) << "an island's elements in one run";
        }
    }
    for (int round = 0; round < 6; ++round) {
        // The shuffle reuses the seeded generator, so the orders repeat between runs. The thread
        // count goes from 1 to 6.
        std::shuffle(order.begin(), order.end(), random);
        EXPECT_EQ(search(s, order, 1 + round), first) << "shuffled, on " << 1 + round << " threads";
    }
}

} // namespace
} // namespace tallow::px::bullet

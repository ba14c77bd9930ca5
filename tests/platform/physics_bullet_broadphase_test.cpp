// The Bullet backend's broadphase: after any run of creations, moves and destructions its pair
// list holds exactly the overlapping pairs a brute-force test finds (never two fixed objects,
// never a pair the filter refuses), in an order that depends only on the calls made; and rays
// and box tests find objects where they were last put.
#include "platform/physics/physics_bullet_broadphase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace tallow::px::bullet {
namespace {

struct Random {
    u64 state;
    u32 next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return u32(state >> 33);
    }
    f32 range(f32 lo, f32 hi) { return lo + (hi - lo) * f32(next() % 100000) / 100000.0f; }
};

struct Object {
    std::unique_ptr<btCollisionObject> body;
    btBroadphaseProxy *proxy = nullptr;
    btVector3 min, max;
};

// How a scene's boxes are placed.
struct Layout {
    f32 half_world = 20;   // the boxes' centres lie within this of the origin
    bool long_boxes = true; // one box in ten reaches 4 to 10 m along z
    int giant_in = 0;       // 0, or 1 in this many moves makes a box up to 60 m wide (it shrinks when next put)
};

// A world of boxes in a cube: a few fixed, the rest moving, some on filter groups that never
// meet. Each round moves some, makes some and destroys some, then searches. The crowd can be
// stretched along y (and squeezed along z) as it goes, so that the sorted axis changes.
class Scene {
  public:
    explicit Scene(u64 seed, Layout layout = {}) : _random{seed}, _layout(layout), _dispatcher(&_config) {}
    ~Scene()
    {
        for (Object &o : _objects)
            if (o.proxy)
                _broadphase.destroyProxy(o.proxy, &_dispatcher);
    }

    void create(bool fixed)
    {
        Object o;
        o.body = std::make_unique<btCollisionObject>();
        // A collision object starts static; a moving one is a body with mass.
        o.body->setCollisionFlags(fixed ? btCollisionObject::CF_STATIC_OBJECT : 0);
        place(o);
        // Group 2 meets only group 1: two objects of group 2 never pair.
        const int group = _random.next() % 5 == 0 ? 2 : 1;
        const int mask = group == 2 ? 1 : 3;
        o.proxy = _broadphase.createProxy(o.min, o.max, BOX_SHAPE_PROXYTYPE, o.body.get(), group, mask, &_dispatcher);
        o.body->setBroadphaseHandle(o.proxy);
        _objects.push_back(std::move(o));
    }

    /// A moving box at [min, max].
    void create_at(const btVector3 &min, const btVector3 &max)
    {
        Object o;
        o.body = std::make_unique<btCollisionObject>();
        o.body->setCollisionFlags(0);
        o.min = min;
        o.max = max;
        o.proxy = _broadphase.createProxy(min, max, BOX_SHAPE_PROXYTYPE, o.body.get(), 1, 1, &_dispatcher);
        o.body->setBroadphaseHandle(o.proxy);
        _objects.push_back(std::move(o));
    }

    void put(size_t at, const btVector3 &min, const btVector3 &max)
    {
        Object &o = _objects[at];
        o.min = min;
        o.max = max;
        _broadphase.setAabb(o.proxy, min, max, &_dispatcher);
    }

    void search() { _broadphase.calculateOverlappingPairs(&_dispatcher); }

    void round(int moves, int births, int deaths)
    {
        _moving = true;
        for (int i = 0; i < moves && !_objects.empty(); ++i) {
            Object &o = _objects[_random.next() % _objects.size()];
            if (o.body->isStaticObject() && _random.next() % 4 != 0)
                continue; // fixed objects are moved by hand, now and then
            if (_random.next() % 3 == 0) {
                place(o); // a jump
            } else if (_random.next() % 7 == 0) {
                const btVector3 grow(0.3f, 0.3f, 0.3f); // it grows a little, where it is
                o.min -= grow;
                o.max += grow;
            } else {
                const btVector3 step(_random.range(-0.4f, 0.4f), _random.range(-0.4f, 0.4f), _random.range(-0.4f, 0.4f));
                o.min += step;
                o.max += step;
            }
            _broadphase.setAabb(o.proxy, o.min, o.max, &_dispatcher);
            if (_random.next() % 5 == 0)
                _broadphase.setAabb(o.proxy, o.min, o.max, &_dispatcher); // set twice in a round
        }
        _moving = false;
        for (int i = 0; i < deaths && !_objects.empty(); ++i) {
            const size_t at = _random.next() % _objects.size();
            _broadphase.destroyProxy(_objects[at].proxy, &_dispatcher);
            _objects.erase(_objects.begin() + long(at));
        }
        for (int i = 0; i < births; ++i)
            create(_random.next() % 8 == 0);
        _broadphase.calculateOverlappingPairs(&_dispatcher);
    }

    std::set<std::pair<const void *, const void *>> expected() const
    {
        std::set<std::pair<const void *, const void *>> pairs;
        for (size_t i = 0; i < _objects.size(); ++i)
            for (size_t j = i + 1; j < _objects.size(); ++j) {
                const Object &a = _objects[i], &b = _objects[j];
                if (a.body->isStaticObject() && b.body->isStaticObject())
                    continue;
                if (!(a.proxy->m_collisionFilterGroup & b.proxy->m_collisionFilterMask) ||
                    !(b.proxy->m_collisionFilterGroup & a.proxy->m_collisionFilterMask))
                    continue;
                if (TestAabbAgainstAabb2(a.min, a.max, b.min, b.max))
                    pairs.insert(ordered(a.body.get(), b.body.get()));
            }
        return pairs;
    }

    std::set<std::pair<const void *, const void *>> listed()
    {
        std::set<std::pair<const void *, const void *>> pairs;
        btOverlappingPairCache *cache = _broadphase.getOverlappingPairCache();
        for (int i = 0; i < cache->getNumOverlappingPairs(); ++i) {
            const btBroadphasePair &p = cache->getOverlappingPairArrayPtr()[i];
            EXPECT_TRUE(pairs.insert(ordered(p.m_pProxy0->m_clientObject, p.m_pProxy1->m_clientObject)).second)
                << "a pair is listed twice";
        }
        return pairs;
    }

    /// The list as the objects' creation numbers, in its order.
    std::vector<int> listed_order()
    {
        std::vector<int> order;
        btOverlappingPairCache *cache = _broadphase.getOverlappingPairCache();
        for (int i = 0; i < cache->getNumOverlappingPairs(); ++i) {
            const btBroadphasePair &p = cache->getOverlappingPairArrayPtr()[i];
            order.push_back(p.m_pProxy0->m_uniqueId);
            order.push_back(p.m_pProxy1->m_uniqueId);
        }
        return order;
    }

    /// Stretches where boxes are put from now on: y by 1 + `by`, z by 1 / (1 + by).
    void stretch(f32 by) { _stretch = by; }

    SweepBroadphase &broadphase() { return _broadphase; }
    std::vector<Object> &objects() { return _objects; }

  private:
    static std::pair<const void *, const void *> ordered(const void *a, const void *b)
    {
        return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    }
    void place(Object &o)
    {
        const f32 w = _layout.half_world;
        const btVector3 centre(_random.range(-w, w), _random.range(-w, w) * (1 + _stretch),
                               _random.range(-w, w) / (1 + _stretch));
        // Long thin boxes now and then, so some reach far along the sorted axis.
        btVector3 half(_random.range(0.2f, 1.5f), _random.range(0.2f, 1.5f),
                       _layout.long_boxes && _random.next() % 10 == 0 ? _random.range(4, 10)
                                                                      : _random.range(0.2f, 1.5f));
        // A giant among small boxes is wider than the strips the search cuts for them.
        if (_moving && _layout.giant_in > 0 && _random.next() % u32(_layout.giant_in) == 0)
            half = btVector3(_random.range(5, 30), _random.range(5, 30), _random.range(5, 30));
        o.min = centre - half;
        o.max = centre + half;
    }

    Random _random;
    Layout _layout;
    f32 _stretch = 0;
    bool _moving = false; // placing a box a round moves
    btDefaultCollisionConfiguration _config;
    btCollisionDispatcher _dispatcher;
    SweepBroadphase _broadphase;
    std::vector<Object> _objects;
};

TEST(SweepBroadphase, ListsExactlyTheOverlappingPairsAfterAnyCreationsMovesAndDestructions)
{
    struct Case {
        const char *name;
        int objects, fixed, rounds, moves, births, deaths;
        Layout layout;
        f32 stretch_per_round; // the crowd spreads along y as it goes
    };
    const Layout small_boxes{60, false, 0};
    const Case cases[] = {
        {"a crowd made at once, then small moves", 600, 20, 12, 200, 0, 0, {}, 0},
        {"a few at a time, many jumps", 40, 3, 40, 30, 12, 6, {}, 0},
        {"more destroyed than made", 400, 10, 20, 100, 5, 30, {}, 0},
        {"everything moves each round", 300, 0, 10, 2000, 2, 2, {}, 0},
        // Narrow strips, then a box set far wider than they are, and narrower again.
        {"small boxes, now and then a giant", 800, 20, 60, 300, 0, 0, {60, false, 300}, 0},
        // The axis the centres spread most along changes while the boxes move.
        {"small boxes spreading along another axis", 800, 20, 40, 800, 0, 0, small_boxes, 0.25f},
        {"giants while the crowd spreads", 800, 20, 60, 400, 3, 3, {60, false, 200}, 0.25f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(u64(c.objects) * 977 + u64(c.rounds), c.layout);
        for (int i = 0; i < c.objects; ++i)
            scene.create(i < c.fixed);
        scene.round(0, 0, 0);
        ASSERT_EQ(scene.listed(), scene.expected());
        for (int r = 0; r < c.rounds; ++r) {
            SCOPED_TRACE(r);
            scene.stretch(c.stretch_per_round * f32(r));
            scene.round(c.moves, c.births, c.deaths);
            ASSERT_EQ(scene.listed(), scene.expected());
        }
    }
}

TEST(SweepBroadphase, BoxesThatGrowPastTheOthersMeetWhatTheyReach)
{
    // Twenty 1 m boxes in a row along x (the axis the centres spread along), so the search
    // cuts narrow strips across y; box 20 stands 8 m off the row. Then boxes are put in
    // turn, a search after each step, and a box that reaches across several strips must
    // still meet box 20.
    struct Put {
        int box;
        f32 min_y, max_y; // x and z stay the box's own 1 m
    };
    struct Case {
        const char *name;
        std::vector<std::vector<Put>> steps;
    };
    const Case cases[] = {
        {"a row box grows to reach the lone one", {{{5, -1, 9}}}},
        {"the widest box shrinks, then another grows", {{{3, -20, 20}}, {{3, 0, 1}}, {{5, -1, 9}}}},
        {"the widest shrinks as another grows", {{{3, -20, 20}}, {{3, 0, 1}, {5, -1, 9}}}},
        {"a box grows step by step", {{{5, -1, 3}}, {{5, -1, 6}}, {{5, -1, 9}}, {{5, 0, 1}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(1);
        for (int i = 0; i < 20; ++i)
            scene.create_at(btVector3(2.0f * f32(i), 0, 0), btVector3(2.0f * f32(i) + 1, 1, 1));
        scene.create_at(btVector3(10, 8, 0), btVector3(11, 9, 1));
        scene.search();
        ASSERT_EQ(scene.listed(), scene.expected());
        for (size_t step = 0; step < c.steps.size(); ++step) {
            SCOPED_TRACE(step);
            for (const Put &put : c.steps[step]) {
                const f32 x = 2.0f * f32(put.box);
                scene.put(size_t(put.box), btVector3(x, put.min_y, 0), btVector3(x + 1, put.max_y, 1));
            }
            scene.search();
            ASSERT_EQ(scene.listed(), scene.expected());
        }
    }
}

TEST(SweepBroadphase, ThePairListComesInTheSameOrderFromTheSameCalls)
{
    std::vector<int> first;
    for (int run = 0; run < 2; ++run) {
        Scene scene(12345);
        for (int i = 0; i < 300; ++i)
            scene.create(i < 10);
        std::vector<int> order;
        for (int r = 0; r < 15; ++r) {
            scene.round(150, 8, 8);
            const std::vector<int> now = scene.listed_order();
            order.insert(order.end(), now.begin(), now.end());
        }
        if (run == 0)
            first = order;
        else
            EXPECT_EQ(order, first);
    }
}

struct Collected final : btBroadphaseAabbCallback {
    std::set<const void *> objects;
    bool process(const btBroadphaseProxy *proxy) override
    {
        objects.insert(proxy->m_clientObject);
        return true;
    }
};

struct RayCollected final : btBroadphaseRayCallback {
    std::set<const void *> objects;
    bool process(const btBroadphaseProxy *proxy) override
    {
        objects.insert(proxy->m_clientObject);
        return true;
    }
};

TEST(SweepBroadphase, RaysAndBoxTestsFindObjectsWhereTheyWereLastPut)
{
    Scene scene(99);
    for (int i = 0; i < 200; ++i)
        scene.create(i < 10);
    scene.round(0, 0, 0);
    // Moved far, without a search in between: the tests must see the new places.
    for (Object &o : scene.objects()) {
        const btVector3 shift(100, 0, 0);
        o.min += shift;
        o.max += shift;
        scene.broadphase().setAabb(o.proxy, o.min, o.max, nullptr);
    }
    // A box test finds every object it touches, and none more than a little way off (the
    // tree's leaves may be wider than their objects).
    const btVector3 near(0.1f, 0.1f, 0.1f);
    for (const Object &probe : scene.objects()) {
        Collected got;
        scene.broadphase().aabbTest(probe.min, probe.max, got);
        for (const Object &o : scene.objects()) {
            if (TestAabbAgainstAabb2(probe.min, probe.max, o.min, o.max)) {
                ASSERT_TRUE(got.objects.count(o.body.get()));
            } else if (!TestAabbAgainstAabb2(probe.min - near, probe.max + near, o.min, o.max)) {
                ASSERT_FALSE(got.objects.count(o.body.get()));
            }
        }
    }
    // A ray along x through the middle of the first object finds it; one where nothing was
    // ever put finds nothing.
    const Object &target = scene.objects()[0];
    const btVector3 centre = (target.min + target.max) * 0.5f;
    const btVector3 from(50, centre.y(), centre.z()), to(200, centre.y(), centre.z());
    RayCollected ray;
    const btVector3 direction = (to - from).normalized();
    ray.m_rayDirectionInverse = btVector3(1 / direction.x(), direction.y() == 0 ? BT_LARGE_FLOAT : 1 / direction.y(),
                                          direction.z() == 0 ? BT_LARGE_FLOAT : 1 / direction.z());
    for (int k = 0; k < 3; ++k)
        ray.m_signs[k] = ray.m_rayDirectionInverse[k] < 0;
    ray.m_lambda_max = (to - from).dot(direction);
    scene.broadphase().rayTest(from, to, ray);
    EXPECT_TRUE(ray.objects.count(target.body.get()));
    RayCollected miss;
    miss.m_rayDirectionInverse = ray.m_rayDirectionInverse;
    for (int k = 0; k < 3; ++k)
        miss.m_signs[k] = ray.m_signs[k];
    miss.m_lambda_max = ray.m_lambda_max;
    scene.broadphase().rayTest(from - btVector3(0, 500, 0), to - btVector3(0, 500, 0), miss);
    EXPECT_TRUE(miss.objects.empty());
}

} // namespace
} // namespace tallow::px::bullet

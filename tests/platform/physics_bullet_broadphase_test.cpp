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

// A world of boxes in a 40 m cube: a few fixed, the rest moving, some on filter groups that
// never meet. Each round moves some, makes some and destroys some, then searches.
class Scene {
  public:
    explicit Scene(u64 seed) : _random{seed}, _dispatcher(&_config) {}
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

    void round(int moves, int births, int deaths)
    {
        for (int i = 0; i < moves && !_objects.empty(); ++i) {
            Object &o = _objects[_random.next() % _objects.size()];
            if (o.body->isStaticObject() && _random.next() % 4 != 0)
                continue; // fixed objects are moved by hand, now and then
            if (_random.next() % 3 == 0) {
                place(o); // a jump
            } else {
                const btVector3 step(_random.range(-0.4f, 0.4f), _random.range(-0.4f, 0.4f), _random.range(-0.4f, 0.4f));
                o.min += step;
                o.max += step;
            }
            _broadphase.setAabb(o.proxy, o.min, o.max, &_dispatcher);
        }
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

    SweepBroadphase &broadphase() { return _broadphase; }
    std::vector<Object> &objects() { return _objects; }

  private:
    static std::pair<const void *, const void *> ordered(const void *a, const void *b)
    {
        return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    }
    void place(Object &o)
    {
        const btVector3 centre(_random.range(-20, 20), _random.range(-20, 20), _random.range(-20, 20));
        // Long thin boxes now and then, so some reach far along the sorted axis.
        const btVector3 half(_random.range(0.2f, 1.5f), _random.range(0.2f, 1.5f),
                             _random.next() % 10 == 0 ? _random.range(4, 10) : _random.range(0.2f, 1.5f));
        o.min = centre - half;
        o.max = centre + half;
    }

    Random _random;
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
    };
    const Case cases[] = {
        {"a crowd made at once, then small moves", 600, 20, 12, 200, 0, 0},
        {"a few at a time, many jumps", 40, 3, 40, 30, 12, 6},
        {"more destroyed than made", 400, 10, 20, 100, 5, 30},
        {"everything moves each round", 300, 0, 10, 2000, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(u64(c.objects) * 977 + u64(c.rounds));
        for (int i = 0; i < c.objects; ++i)
            scene.create(i < c.fixed);
        scene.round(0, 0, 0);
        ASSERT_EQ(scene.listed(), scene.expected());
        for (int r = 0; r < c.rounds; ++r) {
            SCOPED_TRACE(r);
            scene.round(c.moves, c.births, c.deaths);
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

#include "platform/physics/physics_bullet_island_search.h"


namespace tallow::px::bullet {

void IslandSearch::begin(int objects)
{
    if (objects > _capacity) {
        _parent.reset(new std::atomic<int>[size_t(objects)]);
        _capacity = objects;
    }
    _count = objects;
    for (int i = 0; i < objects; ++i)
        _parent[i].store(i, std::memory_order_relaxed);
}

int IslandSearch::find(int x)
{
    // Every link points to a smaller slot, so the walk ends at the island's smallest. Halving
    // the path on the way keeps that true whoever else links or halves meanwhile.
    for (;;) {
        int p = _parent[x].load(std::memory_order_relaxed);
        if (p == x)
            return x;
        const int up = _parent[p].load(std::memory_order_relaxed);
        if (up != p)
            _parent[x].compare_exchange_weak(p, up, std::memory_order_relaxed);
        x = up;
    }
}

void IslandSearch::unite(int a, int b)
{
    if (a < 0 || b < 0 || a >= _count || b >= _count)
        return;
    for (;;) {
        a = find(a);
        b = find(b);
        if (a == b)
            return;
        if (a < b)
            std::swap(a, b);
        // Only a root is linked, and only to a smaller one: another thread's link of `a`
        // meanwhile fails this one, which then starts again from the roots.
        int expected = a;
        if (_parent[a].compare_exchange_strong(expected, b, std::memory_order_relaxed))
            return;
    }
}

void IslandSearch::unite_pairs(const btBroadphasePair *pairs, int begin, int end)
{
    for (int i = begin; i < end; ++i) {
        const auto *a = static_cast<const btCollisionObject *>(pairs[i].m_pProxy0->m_clientObject);
        const auto *b = static_cast<const btCollisionObject *>(pairs[i].m_pProxy1->m_clientObject);
        if (a && b && a->mergesSimulationIslands() && b->mergesSimulationIslands())
            unite(a->getWorldArrayIndex(), b->getWorldArrayIndex());
    }
}

void IslandSearch::unite_pairs(btOverlappingPairCache *pairs)
{
    const int count = pairs->getNumOverlappingPairs();
    if (count > 0)
        unite_pairs(pairs->getOverlappingPairArrayPtr(), 0, count);
}

void IslandSearch::unite_constraints(btTypedConstraint *const *constraints, int count)
{
    for (int i = 0; i < count; ++i) {
        const btTypedConstraint *c = constraints[i];
        const btRigidBody &a = c->getRigidBodyA(), &b = c->getRigidBodyB();
        if (c->isEnabled() && !a.isStaticOrKinematicObject() && !b.isStaticOrKinematicObject())
            unite(a.getWorldArrayIndex(), b.getWorldArrayIndex());
    }
}

void IslandSearch::unite_manifolds(btPersistentManifold *const *manifolds, int count)
{
    for (int i = 0; i < count; ++i) {
        const btCollisionObject *a = manifolds[i]->getBody0(), *b = manifolds[i]->getBody1();
        if (a && b && !a->isStaticOrKinematicObject() && !b->isStaticOrKinematicObject())
            unite(a->getWorldArrayIndex(), b->getWorldArrayIndex());
    }
}

void IslandSearch::finish(btCollisionObjectArray &objects, btUnionFind &out)
{
    const int n = objects.size() < _count ? objects.size() : _count;
    _root.resize(n);
    _place.resize(n);
    for (int i = 0; i < n; ++i)
        _place[i] = 0;
    // The islands' sizes, counted at their roots.
    int elements = 0;
    for (int i = 0; i < n; ++i) {
        if (objects[i]->isStaticOrKinematicObject()) {
            _root[i] = -1;
            continue;
        }
        int root = find(i);
        if (root != i && _root[root] < 0)
            root = i; // joined to a fixed object by a caller's mistake: an island of its own
        _root[i] = root;
        ++_place[root];
        ++elements;
    }
    // Each island's first place, in the order of the islands' roots.
    for (int i = 0, at = 0; i < n; ++i) {
        const int size = _place[i];
        _place[i] = at;
        at += size;
    }
    // Islands are named after their first place, which their root (the smallest slot, so
    // the first placed) takes: every element then names an element that names itself.
    out.allocate(elements);
    for (int i = 0; i < n; ++i) {
        btCollisionObject *o = objects[i];
        int tag = -1, companion = -2;
        if (_root[i] >= 0) {
            const int root = _root[i];
            if (root == i)
                _root[i] = _place[i]; // the island's name, read by its later objects
            tag = _root[root];
            btElement &e = out.getElement(_place[root]++);
            e.m_id = tag;
            e.m_sz = i;
            companion = -1;
        }
        if (o->getIslandTag() != tag)
            o->setIslandTag(tag);
        if (o->getCompanionId() != companion)
            o->setCompanionId(companion);
        if (o->getHitFraction() != btScalar(1))
            o->setHitFraction(btScalar(1));
    }
}

} // namespace tallow::px::bullet

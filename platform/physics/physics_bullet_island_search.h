#pragma once
// The Bullet backend's island search: which moving bodies are joined, through broadphase
// pairs, joints and predictive manifolds, into islands, written where Bullet's step reads it
// (each object's island tag and companion id, and the island manager's union-find).
//
// The result depends only on which objects are joined, never on the order the unions come
// in, so unions may come from several threads at once and every pool size ends in the same
// state: an island is named after its smallest world index (a union links the larger root
// under the smaller), and the union-find's elements come out laid out island by island, the
// islands in the order of their smallest world index and each island's objects in world
// order. An island's tag is the place of its first element, so the layout is a union-find in
// its own right (each element names its island's first), which Bullet's own sortIslands may
// still sort; a walk over islands reads it as it is, without sorting.
//
//   IslandSearch search;
//   search.begin(world.getNumCollisionObjects());  // every object its own island
//   search.unite_pairs(world.getPairCache());       // or unite(a, b), from any threads
//   search.unite_constraints(constraints, count);
//   search.finish(world.getCollisionObjectArray(), manager.getUnionFind());
//
// Threads: unite and unite_pairs may run on several threads at once between begin and
// finish; everything else on one thread.
#include <btBulletDynamicsCommon.h>
#include <BulletCollision/CollisionDispatch/btUnionFind.h>

#include <atomic>
#include <memory>

namespace tallow::px::bullet {

class IslandSearch {
  public:
    /// Starts a search over `objects` world slots, each its own island.
    void begin(int objects);
    /// Joins the islands of the objects in world slots `a` and `b`. Safe from any number of
    /// threads at once; slots out of range are ignored.
    void unite(int a, int b);
    /// Joins the objects of each broadphase pair [begin, end) whose objects both merge
    /// islands (Bullet's findUnions).
    void unite_pairs(const btBroadphasePair *pairs, int begin, int end);
    void unite_pairs(btOverlappingPairCache *pairs);
    /// Joins the moving bodies of each enabled joint, and of each manifold, as Bullet's
    /// calculateSimulationIslands does (neither static nor kinematic).
    void unite_constraints(btTypedConstraint *const *constraints, int count);
    void unite_manifolds(btPersistentManifold *const *manifolds, int count);
    /// Writes the islands: each object's island tag and companion id (-1 and -2 for a static
    /// or kinematic one), a hit fraction of 1, and `out` laid out island by island, one
    /// element per moving object ({island tag, world index}). An object's fields are written
    /// only where they change, so the lines other cores hold stay shared.
    void finish(btCollisionObjectArray &objects, btUnionFind &out);

  private:
    int find(int x);

    std::unique_ptr<std::atomic<int>[]> _parent; // by world slot; never above the slot
    int _capacity = 0;
    int _count = 0;
    btAlignedObjectArray<int> _root;  // by world slot: its island's first slot, -1 for no island
    btAlignedObjectArray<int> _place; // by root slot: where its island's next element goes
};

} // namespace tallow::px::bullet

#pragma once
// The Bullet backend's collision dispatcher for the split step (physics_bullet_tasks.h): the
// contacts of the broadphase pairs found pair by pair on the loop scheduler
// (physics_bullet_job_scheduler.h) while a parallel pass is on, with the manifold list
// coming out as the serial pass makes it.
//
//   SplitDispatcher dispatcher(&config);
//   dispatcher.set_parallel(true); // the step's contact pass posts its pairs as loop tasks
#include <btBulletDynamicsCommon.h>

#include <mutex>

namespace tallow::px::bullet {

/// Finds contacts pair by pair on the scheduler when one is set. Manifolds made or let go
/// meanwhile are listed or dropped when the pass ends, in the order the serial pass would
/// have (by pair, then in the order each pair asked): the list comes out the same.
class SplitDispatcher : public btCollisionDispatcher {
  public:
    explicit SplitDispatcher(btCollisionConfiguration *config) : btCollisionDispatcher(config) {}
    void set_parallel(bool parallel) { _parallel = parallel; }

    void dispatchAllCollisionPairs(btOverlappingPairCache *pairs, const btDispatcherInfo &info,
                                   btDispatcher *dispatcher) override;
    btPersistentManifold *getNewManifold(const btCollisionObject *body0, const btCollisionObject *body1) override;
    void releaseManifold(btPersistentManifold *manifold) override;

  private:
    struct Change {
        int pair, order;
        btPersistentManifold *manifold;
        bool release;
    };
    bool _parallel = false;  // set only around a parallel pass
    bool _splitting = false; // inside one: manifolds come and go under _lock
    std::mutex _lock;
    btAlignedObjectArray<Change> _changes;
};

} // namespace tallow::px::bullet

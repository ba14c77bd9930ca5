#include "platform/physics/physics_bullet_split_dispatcher.h"

#include "platform/physics/physics_bullet_job_scheduler.h"

#include <LinearMath/btThreads.h>

namespace tallow::px::bullet {

#if BT_THREADSAFE
namespace {

// The pair a task is finding contacts for, and how many manifolds it has made or let go
// so far: where its manifold changes fall in the serial order.
thread_local int current_pair = -1;
thread_local int current_change = 0;

} // namespace
#endif

void SplitDispatcher::dispatchAllCollisionPairs(btOverlappingPairCache *pairs, const btDispatcherInfo &info,
                                                btDispatcher *dispatcher)
{
#if BT_THREADSAFE
    if (_parallel && pairs->getNumOverlappingPairs() > 1) {
        struct PairLoop final : btIParallelForBody {
            btBroadphasePair *pairs;
            btNearCallback near;
            btCollisionDispatcher *dispatcher;
            const btDispatcherInfo *info;
            void forLoop(int begin, int end) const override
            {
                // The pairs' objects, then the algorithms, each asked for ahead of the pair.
                for (int i = begin; i < end; ++i) {
                    prefetch_object(pairs[i].m_pProxy0->m_clientObject, sizeof(btRigidBody));
                    prefetch_object(pairs[i].m_pProxy1->m_clientObject, sizeof(btRigidBody));
                    __builtin_prefetch(pairs[i].m_algorithm);
                }
                for (int i = begin; i < end; ++i) {
                    current_pair = i;
                    current_change = 0;
                    near(pairs[i], *dispatcher, *info);
                }
                current_pair = -1;
            }
        } loop;
        loop.pairs = pairs->getOverlappingPairArrayPtr();
        loop.near = getNearCallback();
        loop.dispatcher = this;
        loop.info = &info;
        _changes.resize(0);
        _splitting = true;
        btParallelFor(0, pairs->getNumOverlappingPairs(), 32, loop);
        _splitting = false;
        // The manifolds made and let go, in the order the pairs come in the serial step.
        _changes.quickSort([](const Change &a, const Change &b) {
            return a.pair != b.pair ? a.pair < b.pair : a.order < b.order;
        });
        for (int i = 0; i < _changes.size(); ++i) {
            btPersistentManifold *m = _changes[i].manifold;
            if (_changes[i].release) {
                btCollisionDispatcher::releaseManifold(m);
            } else {
                m->m_index1a = m_manifoldsPtr.size();
                m_manifoldsPtr.push_back(m);
            }
        }
        _changes.resize(0);
        return;
    }
#endif
    btCollisionDispatcher::dispatchAllCollisionPairs(pairs, info, dispatcher);
}

btPersistentManifold *SplitDispatcher::getNewManifold(const btCollisionObject *body0, const btCollisionObject *body1)
{
    if (!_splitting)
        return btCollisionDispatcher::getNewManifold(body0, body1);
#if BT_THREADSAFE
    // Made now, listed when the pass ends (Bullet's own making lists it last: taken back).
    std::lock_guard<std::mutex> hold(_lock);
    btPersistentManifold *m = btCollisionDispatcher::getNewManifold(body0, body1);
    if (m) {
        m_manifoldsPtr.pop_back();
        _changes.push_back(Change{current_pair, current_change++, m, false});
    }
    return m;
#else
    return nullptr;
#endif
}

void SplitDispatcher::releaseManifold(btPersistentManifold *manifold)
{
    if (!_splitting) {
        btCollisionDispatcher::releaseManifold(manifold);
        return;
    }
#if BT_THREADSAFE
    // Let go when the pass ends, in the serial order.
    std::lock_guard<std::mutex> hold(_lock);
    _changes.push_back(Change{current_pair, current_change++, manifold, true});
#endif
}

} // namespace tallow::px::bullet

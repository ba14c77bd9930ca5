#pragma once
// The Bullet backend's contact solver (physics_bullet_contact_solver.cpp, with the spread
// set-up of its rows in physics_bullet_row_setup.cpp). Nothing outside platform/physics/
// includes this.
#include "platform/physics/physics_bullet_row_batches.h"
#include "platform/physics/physics_layer.h"

#include <btBulletDynamicsCommon.h>

namespace tallow::px::bullet {

/// The solver, with what our contacts need before each sub-step is solved: shapes sink by
/// their skins, friction is the average of the two actors' (static while they stick) and so
/// is restitution (physics_bullet_contact_solver.cpp). A large island's rows are solved in
/// batches (RowBatches), on the workers lent to it when there are any; with workers lent, its
/// contact rows are set up on them too (physics_bullet_row_setup.cpp).
class ContactSolver final : public btSequentialImpulseConstraintSolver {
  public:
    btScalar solveGroup(btCollisionObject **bodies, int body_count, btPersistentManifold **manifolds,
                        int manifold_count, btTypedConstraint **constraints, int constraint_count,
                        const btContactSolverInfo &info, btIDebugDraw *draw, btDispatcher *dispatcher) override;
    /// The next solveGroup's large islands may post up to `threads` tasks on `scheduler`
    /// (null: none); the caller waits for its tasks before this solver solves again.
    void lend_workers(IScheduler *scheduler, u32 threads)
    {
        _batches.lend(scheduler, threads);
        _lent = scheduler && threads;
    }
    /// Where a group's contact rows are set up: by Bullet on the solving thread (serial),
    /// each manifold's points prepared and its rows written by whichever thread of the
    /// step's loops takes it (spread), or spread for a group workers are lent to and serial
    /// otherwise (automatic). Every way writes the same rows, in the same places.
    enum class SetUp { automatic, serial, spread };
    void set_up_contacts(SetUp mode) { _mode = mode; }
    /// Prepares the points and sets up a group's rows as solveGroup does before its
    /// iterations, and shows them; they stay until the next set-up or solve. For tests.
    SolverRows set_up_rows(btCollisionObject **bodies, int body_count, btPersistentManifold **manifolds,
                           int manifold_count, btTypedConstraint **constraints, int constraint_count,
                           const btContactSolverInfo &info);

  protected:
    void convertContacts(btPersistentManifold **manifolds, int manifold_count,
                         const btContactSolverInfo &info) override;
    btScalar solveGroupCacheFriendlyIterations(btCollisionObject **bodies, int body_count,
                                               btPersistentManifold **manifolds, int manifold_count,
                                               btTypedConstraint **constraints, int constraint_count,
                                               const btContactSolverInfo &info, btIDebugDraw *draw) override;
    btScalar solveGroupCacheFriendlyFinish(btCollisionObject **bodies, int body_count,
                                           const btContactSolverInfo &info) override;

  private:
    /// A manifold's part of a spread set-up: its solver bodies, its contact rows (the first
    /// and how many; its friction rows follow from them).
    struct ManifoldRows {
        int body_a, body_b;
        int first, count;
    };
    static void prepare_points(btPersistentManifold &m, btScalar dt);
    /// Chooses where the next set-up prepares the points and sets up the rows (spread or on
    /// this thread) and, on this thread, prepares them now.
    void begin_set_up(btPersistentManifold **manifolds, int manifold_count, btScalar dt);
    SolverRows rows_view();
    bool spread_contacts(btPersistentManifold **manifolds, int manifold_count, const btContactSolverInfo &info);
    void write_manifold_rows(btPersistentManifold &m, const ManifoldRows &at, const btContactSolverInfo &info,
                             const btContactSolverInfo &cold);
    void warm_start(int begin, int end);
    void release_unloaded_friction();
    /// Once the rows are set up: a second friction row, across the first, for each point the
    /// preparation marked held (prepare_points).
    void hold_carried_points(const btContactSolverInfo &info);

    RowBatches _batches;
    bool _batched = false; // the last iterations ran in batches: their write-back is spread too
    bool _lent = false;    // workers are lent to the next solve
    bool _spread = false;  // the solve under way sets up its contacts spread
    SetUp _mode = SetUp::automatic;
    btAlignedObjectArray<ManifoldRows> _manifold_rows; // of a spread set-up, by manifold
    btAlignedObjectArray<int> _body_first, _body_rows;  // of a spread warm start: each body's rows
    btAlignedObjectArray<int> _contact_bodies;          // of a spread set-up: each contact row's two bodies
    int _spread_frictions = 0; // the last set-up was spread: frictions a contact (else 0)
};

inline btConstraintSolver *make_contact_solver() { return new ContactSolver; }
/// Lends workers to a solver made by make_contact_solver (see SplitWorld::set_lend_workers).
inline void lend_contact_solver(btConstraintSolver *solver, IScheduler *scheduler, u32 threads)
{
    static_cast<ContactSolver *>(solver)->lend_workers(scheduler, threads);
}

} // namespace tallow::px::bullet

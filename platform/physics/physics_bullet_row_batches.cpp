#include "platform/physics/physics_bullet_row_batches.h"

#include "foundation/threads/thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace tallow::px::bullet {

namespace {

std::atomic<u64> island_solves{0};

/// Bodies a cell should hold at least: fewer, and taking a batch costs about what solving it
/// does.
constexpr int bodies_per_cell = 6;
/// Cells along one axis at most.
constexpr int max_cells_across = 64;
constexpr int max_helpers = 63;

bool is_shared(const btSolverBody &b)
{
    const btCollisionObject *o = b.m_originalBody;
    return !o || o->isStaticOrKinematicObject();
}

void clear_body(btSolverBody &b)
{
    std::memset(static_cast<void *>(&b), 0, sizeof(b));
    b.m_worldTransform.setIdentity();
}

u32 bits_of(btScalar v)
{
    u32 bits;
    static_assert(sizeof(bits) == sizeof(v));
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
}

btScalar scalar_of(u32 bits)
{
    btScalar v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

/// Squared residuals are never negative: their bits order as the values do.
void raise_to(std::atomic<u32> &slot, btScalar value)
{
    const u32 bits = bits_of(value);
    u32 seen = slot.load(std::memory_order_relaxed);
    while (seen < bits && !slot.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
}

} // namespace

u64 batched_island_solves() { return island_solves.load(std::memory_order_relaxed); }

struct RowBatches::Helper final : ITask {
    RowBatches *owner = nullptr;
    void execute() override { owner->help(); }
};

RowBatches::RowBatches() = default;
RowBatches::~RowBatches() { wait_for_helpers(); }

void RowBatches::wait_for_helpers()
{
    for (u32 spins = 0; _inside.load(std::memory_order_seq_cst) != 0;)
        if (++spins % 64 == 0)
            std::this_thread::yield();
        else
            cpu_pause();
}

int RowBatches::phase_count() const
{
    int count = 0;
    for (int p = 0; p < phases; ++p)
        count += _phase_begin[p + 1] > _phase_begin[p];
    return count;
}

void RowBatches::lend(IScheduler *scheduler, u32 threads)
{
    _scheduler = threads ? scheduler : nullptr;
    _threads = scheduler ? threads : 0;
}

bool RowBatches::plan(const SolverRows &r, const btContactSolverInfo &info)
{
    wait_for_helpers(); // the last solve's, on their way out: gone long since, but for a stalled one
    _batch_count = 0;
    if (info.m_solverMode & (SOLVER_RANDMIZE_ORDER | SOLVER_INTERLEAVE_CONTACT_AND_FRICTION_CONSTRAINTS))
        return false;
    const int rows = r.joint_count + r.contact_count;
    if (rows < batched_island_rows)
        return false;
    // Each solver body's island (-1: shared), read once: the passes below go by row.
    _shared.resize(r.body_count);
    _body_island.resize(r.body_count);
    int top = -1;
    for (int i = 0; i < r.body_count; ++i) {
        _shared[i] = is_shared(r.bodies[i]);
        _body_island[i] = _shared[i] ? -1 : r.bodies[i].m_originalBody->getIslandTag();
        top = std::max(top, _body_island[i]);
    }
    if (top < 0)
        return false;
    // The two bodies of each joint and contact row, and the rows of each island.
    _row_pair.resize(rows * 2);
    for (int i = 0; i < r.joint_count; ++i) {
        _row_pair[i * 2] = r.joints[i].m_solverBodyIdA;
        _row_pair[i * 2 + 1] = r.joints[i].m_solverBodyIdB;
    }
    if (r.contact_bodies)
        for (int i = 0; i < r.contact_count * 2; ++i)
            _row_pair[r.joint_count * 2 + i] = r.contact_bodies[i];
    else
        for (int i = 0; i < r.contact_count; ++i) {
            _row_pair[(r.joint_count + i) * 2] = r.contacts[i].m_solverBodyIdA;
            _row_pair[(r.joint_count + i) * 2 + 1] = r.contacts[i].m_solverBodyIdB;
        }
    _island_rows.resize(top + 1);
    for (int i = 0; i <= top; ++i)
        _island_rows[i] = 0;
    for (int i = 0; i < rows; ++i) {
        const int a = _body_island[_row_pair[i * 2]];
        const int island = a >= 0 ? a : _body_island[_row_pair[i * 2 + 1]];
        if (island >= 0)
            ++_island_rows[island];
    }
    // The large islands, numbered in the order of their island numbers.
    _island_slot.resize(top + 1);
    int grids = 0;
    for (int i = 0; i <= top; ++i)
        _island_slot[i] = _island_rows[i] >= batched_island_rows ? grids++ : -1;
    if (grids == 0)
        return false;
    _body_slot.resize(r.body_count);
    for (int i = 0; i < r.body_count; ++i)
        _body_slot[i] = _body_island[i] >= 0 ? _island_slot[_body_island[i]] : -1;

    // Each large island's box, bodies and the farthest a row reaches along each axis.
    btAlignedObjectArray<btScalar> &box = _grid_box;
    box.resize(grids * 9); // low corner, high corner, reach
    _grid_cells.resize(grids * 3); // bodies, then cells across and along
    for (int g = 0; g < grids; ++g) {
        for (int k = 0; k < 3; ++k) {
            box[g * 9 + k] = BT_LARGE_FLOAT;
            box[g * 9 + 3 + k] = -BT_LARGE_FLOAT;
            box[g * 9 + 6 + k] = 0;
        }
        _grid_cells[g * 3] = 0;
    }
    for (int i = 0; i < r.body_count; ++i) {
        const int g = _body_slot[i];
        if (g < 0)
            continue;
        const btVector3 &p = r.bodies[i].m_worldTransform.getOrigin();
        for (int k = 0; k < 3; ++k) {
            box[g * 9 + k] = std::min(box[g * 9 + k], p[k]);
            box[g * 9 + 3 + k] = std::max(box[g * 9 + 3 + k], p[k]);
        }
        ++_grid_cells[g * 3];
    }
    for (int i = 0; i < rows; ++i) {
        const int a = _row_pair[i * 2], b = _row_pair[i * 2 + 1];
        const int g = _body_slot[a];
        if (g < 0 || _body_slot[b] != g)
            continue;
        const btVector3 d = r.bodies[a].m_worldTransform.getOrigin() - r.bodies[b].m_worldTransform.getOrigin();
        for (int k = 0; k < 3; ++k)
            box[g * 9 + 6 + k] = std::max(box[g * 9 + 6 + k], btFabs(d[k]));
    }

    // Each island's grid: over its two widest axes, cells no narrower than its farthest
    // row (so a row's bodies are at most one cell apart) nor than bodies_per_cell needs.
    _grid_axes.resize(grids * 2);
    _grid_offset.resize(grids + 1);
    btAlignedObjectArray<btScalar> cell;
    cell.resize(grids * 3); // low corner on the two axes, cell size
    int buckets = 1; // bucket 0: the small islands' rows
    for (int g = 0; g < grids; ++g) {
        btScalar extent[3];
        for (int k = 0; k < 3; ++k)
            extent[k] = box[g * 9 + 3 + k] - box[g * 9 + k];
        // The narrowest axis is left out (a pile's height); ties leave out the later axis.
        int narrow = 2;
        for (int k = 1; k >= 0; --k)
            if (extent[k] < extent[narrow])
                narrow = k;
        const int a0 = narrow == 0 ? 1 : 0, a1 = narrow == 2 ? 1 : 2;
        const btScalar e0 = extent[a0], e1 = extent[a1];
        btScalar size = std::max(box[g * 9 + 6 + a0], box[g * 9 + 6 + a1]) * btScalar(1.01) + btScalar(1e-4);
        const int bodies = std::max(_grid_cells[g * 3], 1);
        size = std::max(size, btSqrt(e0 * e1 * btScalar(bodies_per_cell) / btScalar(bodies)));
        size = std::max({size, e0 / max_cells_across, e1 / max_cells_across});
        const int across = std::min(int(e0 / size) + 1, max_cells_across);
        const int along = std::min(int(e1 / size) + 1, max_cells_across);
        _grid_axes[g * 2] = a0;
        _grid_axes[g * 2 + 1] = a1;
        _grid_cells[g * 3 + 1] = across;
        _grid_cells[g * 3 + 2] = along;
        cell[g * 3] = box[g * 9 + a0];
        cell[g * 3 + 1] = box[g * 9 + a1];
        cell[g * 3 + 2] = size;
        _grid_offset[g] = buckets;
        buckets += across * along;
    }
    _grid_offset[grids] = buckets;
    const int leftover = buckets++; // rows reaching farther than one cell

    // Each body's cell in its island's grid.
    _body_cell.resize(r.body_count * 2);
    for (int i = 0; i < r.body_count; ++i) {
        const int g = _body_slot[i];
        if (g < 0)
            continue;
        const btVector3 &p = r.bodies[i].m_worldTransform.getOrigin();
        const btScalar size = cell[g * 3 + 2];
        const int x = int((p[_grid_axes[g * 2]] - cell[g * 3]) / size);
        const int y = int((p[_grid_axes[g * 2 + 1]] - cell[g * 3 + 1]) / size);
        _body_cell[i * 2] = std::clamp(x, 0, _grid_cells[g * 3 + 1] - 1);
        _body_cell[i * 2 + 1] = std::clamp(y, 0, _grid_cells[g * 3 + 2] - 1);
    }

    // Each joint and contact row's bucket; frictions go with their contacts.
    _row_bucket.resize(rows);
    for (int i = 0; i < rows; ++i) {
        const int a = _row_pair[i * 2], b = _row_pair[i * 2 + 1];
        const int g = _body_slot[a] >= 0 ? _body_slot[a] : _body_slot[b];
        if (g < 0) {
            _row_bucket[i] = 0;
            continue;
        }
        int x, y;
        if (!_shared[a] && !_shared[b]) {
            const int xa = _body_cell[a * 2], ya = _body_cell[a * 2 + 1];
            const int xb = _body_cell[b * 2], yb = _body_cell[b * 2 + 1];
            if (std::abs(xa - xb) > 1 || std::abs(ya - yb) > 1) {
                _row_bucket[i] = leftover;
                continue;
            }
            x = std::min(xa, xb);
            y = std::min(ya, yb);
        } else {
            const int d = _shared[a] ? b : a;
            x = _body_cell[d * 2];
            y = _body_cell[d * 2 + 1];
        }
        _row_bucket[i] = _grid_offset[g] + y * _grid_cells[g * 3 + 1] + x;
    }

    // The phase of each bucket: the parities of its cell.
    _bucket_phase.resize(buckets);
    _bucket_phase[0] = 0;
    for (int g = 0; g < grids; ++g)
        for (int y = 0; y < _grid_cells[g * 3 + 2]; ++y)
            for (int x = 0; x < _grid_cells[g * 3 + 1]; ++x)
                _bucket_phase[_grid_offset[g] + y * _grid_cells[g * 3 + 1] + x] = (x & 1) | (y & 1) << 1;
    _bucket_phase[leftover] = phases - 1;

    // Buckets with rows become batches, phase by phase, in bucket order.
    _bucket_batch.resize(buckets);
    for (int i = 0; i < buckets; ++i)
        _bucket_batch[i] = 0;
    for (int i = 0; i < _row_bucket.size(); ++i)
        _bucket_batch[_row_bucket[i]] = 1;
    _serial_batch = _bucket_batch[0] != 0;
    int batches = 0;
    for (int p = 0; p < phases; ++p) {
        _phase_begin[p] = batches;
        for (int i = 0; i < buckets; ++i)
            if (_bucket_phase[i] == p && _bucket_batch[i] > 0)
                _bucket_batch[i] = -1 - batches++; // numbered, told apart from "has rows"
    }
    _phase_begin[phases] = batches;
    for (int i = 0; i < buckets; ++i)
        _bucket_batch[i] = _bucket_batch[i] < 0 ? -1 - _bucket_batch[i] : -1;
    _batch_count = batches;

    // Each kind's rows listed batch by batch, in the solver's order within a batch.
    const auto list = [&](btAlignedObjectArray<int> &rows, btAlignedObjectArray<int> &begin, int count,
                          auto &&batch_of) {
        begin.resize(batches + 1);
        for (int i = 0; i <= batches; ++i)
            begin[i] = 0;
        for (int i = 0; i < count; ++i)
            ++begin[batch_of(i) + 1];
        for (int i = 0; i < batches; ++i)
            begin[i + 1] += begin[i];
        rows.resize(count);
        // Each batch's start moves on as it fills, to where the next begins: moved back after.
        for (int i = 0; i < count; ++i)
            rows[begin[batch_of(i)]++] = i;
        for (int i = batches; i > 0; --i)
            begin[i] = begin[i - 1];
        begin[0] = 0;
    };
    list(_joint_rows, _joint_begin, r.joint_count, [&](int i) { return _bucket_batch[_row_bucket[i]]; });
    list(_contact_rows, _contact_begin, r.contact_count,
         [&](int i) { return _bucket_batch[_row_bucket[r.joint_count + i]]; });
    const auto contact_batch = [&](int contact) {
        return contact >= 0 && contact < r.contact_count ? _bucket_batch[_row_bucket[r.joint_count + contact]] : 0;
    };
    list(_friction_rows, _friction_begin, r.friction_count,
         [&](int i) {
             return contact_batch(r.frictions_per_contact ? i / r.frictions_per_contact : r.frictions[i].m_frictionIndex);
         });
    list(_rolling_rows, _rolling_begin, r.rolling_count,
         [&](int i) { return contact_batch(r.rolling[i].m_frictionIndex); });
    plan_waits(grids, buckets, leftover);
    island_solves.fetch_add(u64(grids), std::memory_order_relaxed);
    return true;
}

void RowBatches::plan_waits(int grids, int buckets, int leftover)
{
    const int batches = _batch_count;
    _batch_bucket.resize(batches);
    for (int i = 0; i < buckets; ++i)
        if (_bucket_batch[i] >= 0)
            _batch_bucket[_bucket_batch[i]] = i;
    _batch_weight.resize(batches);
    for (int b = 0; b < batches; ++b)
        _batch_weight[b] = (_joint_begin[b + 1] - _joint_begin[b]) + (_contact_begin[b + 1] - _contact_begin[b]) +
                           (_friction_begin[b + 1] - _friction_begin[b]) + (_rolling_begin[b + 1] - _rolling_begin[b]);
    // A cell's batch reaches the bodies of its cell and of the next ones up: two batches may
    // share a body only where their cells are next to each other (diagonals too), and those
    // are of different phases. The batch of rows reaching farther waits for every other.
    const int last = _bucket_batch[leftover];
    const auto each_follower = [&](auto &&to) {
        for (int b = 0; b < batches; ++b) {
            if (b == last)
                continue;
            const int bucket = _batch_bucket[b];
            int g = 0;
            while (g < grids && bucket >= _grid_offset[g + 1])
                ++g;
            if (bucket >= 1 && g < grids) {
                const int across = _grid_cells[g * 3 + 1], along = _grid_cells[g * 3 + 2];
                const int at = bucket - _grid_offset[g], x = at % across, y = at / across;
                for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, along - 1); ++ny)
                    for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, across - 1); ++nx) {
                        const int n = _grid_offset[g] + ny * across + nx;
                        if (_bucket_batch[n] >= 0 && _bucket_phase[n] > _bucket_phase[bucket])
                            to(b, _bucket_batch[n]);
                    }
            }
            if (last >= 0)
                to(b, last);
        }
    };
    _follower_begin.resize(batches + 1);
    _waits.resize(batches);
    for (int b = 0; b <= batches; ++b)
        _follower_begin[b] = 0;
    for (int b = 0; b < batches; ++b)
        _waits[b] = 0;
    each_follower([&](int b, int n) {
        ++_follower_begin[b + 1];
        ++_waits[n];
    });
    for (int b = 0; b < batches; ++b)
        _follower_begin[b + 1] += _follower_begin[b];
    _followers.resize(_follower_begin[batches]);
    each_follower([&](int b, int n) { _followers[_follower_begin[b]++] = n; });
    for (int b = batches; b > 0; --b) // each start moved on to the next's: moved back
        _follower_begin[b] = _follower_begin[b - 1];
    _follower_begin[0] = 0;
    // The same links the other way: each batch's batches it waits for.
    _waited_begin.resize(batches + 1);
    _waited_begin[0] = 0;
    for (int b = 0; b < batches; ++b)
        _waited_begin[b + 1] = _waited_begin[b] + _waits[b];
    _waited.resize(_waited_begin[batches]);
    each_follower([&](int b, int n) { _waited[_waited_begin[n]++] = b; });
    for (int b = batches; b > 0; --b)
        _waited_begin[b] = _waited_begin[b - 1];
    _waited_begin[0] = 0;
    _unwaited.resize(0);
    for (int b = 0; b < batches; ++b)
        if (_waits[b] == 0)
            _unwaited.push_back(b);
    std::sort(&_unwaited[0], &_unwaited[0] + _unwaited.size(), [&](int a, int b) {
        return _batch_weight[a] != _batch_weight[b] ? _batch_weight[a] > _batch_weight[b] : a < b;
    });
}

u32 RowBatches::run_batch(int iteration, int batch, btSolverBody &scratch)
{
    const SolverRows &r = *_rows;
    const bool whole = small_batch(batch); // the small islands: the solver's own bodies throughout
    // A shared body's solver body: a zeroed copy, which the row leaves as the solver would
    // leave the body (nothing added to it) without two threads writing one body.
    const auto body = [&](int id) -> btSolverBody & {
        if (whole || !_shared[id])
            return r.bodies[id];
        scratch.m_deltaLinearVelocity.setZero();
        scratch.m_deltaAngularVelocity.setZero();
        scratch.m_pushVelocity.setZero();
        scratch.m_turnVelocity.setZero();
        return scratch;
    };
    // The split-impulse iteration and the velocity iteration of one number run in one batch:
    // the first reads and writes only the push velocities and impulses, the second only the
    // velocities and impulses, so each comes out as though all of the first ran before.
    const u32 kinds = _kinds[iteration];
    const btScalar threshold = _info->m_leastSquaresResidualThreshold;
    u32 above = 0; // the kinds whose residual here is above the threshold
    if (kinds & split_kind) {
        btScalar worst = 0;
        for (int k = _contact_begin[batch]; k < _contact_begin[batch + 1]; ++k) {
            const btSolverConstraint &c = r.contacts[_contact_rows[k]];
            const btScalar residual = r.split_penetration(body(c.m_solverBodyIdA), body(c.m_solverBodyIdB), c);
            worst = btMax(worst, residual * residual);
        }
        raise_to(_residuals[iteration * 2], worst);
        above |= worst > threshold ? split_kind : 0;
    }
    if (!(kinds & velocity_kind))
        return above;
    btScalar worst = 0;
    for (int k = _joint_begin[batch]; k < _joint_begin[batch + 1]; ++k) {
        btSolverConstraint &c = r.joints[_joint_rows[k]];
        if (iteration < c.m_overrideNumSolverIterations) {
            const btScalar residual = r.generic(body(c.m_solverBodyIdA), body(c.m_solverBodyIdB), c);
            worst = btMax(worst, residual * residual);
        }
    }
    if (iteration < _info->m_numIterations) {
        for (int k = _contact_begin[batch]; k < _contact_begin[batch + 1]; ++k) {
            const btSolverConstraint &c = r.contacts[_contact_rows[k]];
            const btScalar residual = r.lower_limit(body(c.m_solverBodyIdA), body(c.m_solverBodyIdB), c);
            worst = btMax(worst, residual * residual);
        }
        for (int k = _friction_begin[batch]; k < _friction_begin[batch + 1]; ++k) {
            btSolverConstraint &c = r.frictions[_friction_rows[k]];
            const btScalar total = r.contacts[c.m_frictionIndex].m_appliedImpulse;
            if (total > 0) {
                c.m_lowerLimit = -(c.m_friction * total);
                c.m_upperLimit = c.m_friction * total;
                const btScalar residual = r.generic(body(c.m_solverBodyIdA), body(c.m_solverBodyIdB), c);
                worst = btMax(worst, residual * residual);
            }
        }
        for (int k = _rolling_begin[batch]; k < _rolling_begin[batch + 1]; ++k) {
            btSolverConstraint &c = r.rolling[_rolling_rows[k]];
            const btScalar total = r.contacts[c.m_frictionIndex].m_appliedImpulse;
            if (total > 0) {
                const btScalar magnitude = std::min(c.m_friction * total, c.m_friction);
                c.m_lowerLimit = -magnitude;
                c.m_upperLimit = magnitude;
                const btScalar residual = r.generic(body(c.m_solverBodyIdA), body(c.m_solverBodyIdB), c);
                worst = btMax(worst, residual * residual);
            }
        }
    }
    raise_to(_residuals[iteration * 2 + 1], worst);
    return above | (worst > threshold ? velocity_kind : 0);
}

u32 RowBatches::kinds_after(int iteration) const
{
    // A kind runs on while it has iterations left and its residual stayed above the threshold.
    u32 kinds = 0;
    if ((_kinds[iteration] & split_kind) && iteration + 1 < _split_end)
        kinds |= split_kind;
    if ((_kinds[iteration] & velocity_kind) && iteration + 1 < _velocity_end)
        kinds |= velocity_kind;
    return kinds;
}

void RowBatches::post(int task)
{
    const int at = _ready_count.fetch_add(1, std::memory_order_relaxed);
    _ready[at].store(task, std::memory_order_release);
}

void RowBatches::let_go(int task, int &kept)
{
    if (_waits_left[task].fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    const int batches = _batch_count;
    if (kept < 0 || _batch_weight[task % batches] > _batch_weight[kept % batches]) {
        if (kept >= 0)
            post(kept);
        kept = task;
    } else {
        post(task);
    }
}

void RowBatches::open(int iteration, u32 kinds, int &kept)
{
    // Every batch of the iteration waits for this besides its batches: let go of them all.
    _kinds[iteration] = kinds;
    if ((kinds & velocity_kind) && iteration < _info->m_numIterations && _hook.call)
        _hook.call(_hook.context, iteration);
    for (int b = 0; b < _batch_count; ++b)
        let_go(iteration * _batch_count + b, kept);
}

void RowBatches::finish()
{
    _next.store(u64(1) << 32, std::memory_order_release);
}

void RowBatches::work()
{
    btSolverBody scratch;
    clear_body(scratch);
    const int batches = _batch_count;
    int kept = -1; // a task this thread let go and runs next (iteration * batches + batch)
    for (u32 idle = 0;;) {
        int task = kept;
        kept = -1;
        if (task < 0) {
            u64 word = _next.load(std::memory_order_acquire);
            if (word >> 32)
                return; // the solve is over
            const u32 place = u32(word);
            if (place >= u32(_ready_count.load(std::memory_order_acquire))) {
                // Nothing ready: the batches running let the next ones go as they end.
                if (++idle % 64 == 0)
                    std::this_thread::yield();
                else
                    cpu_pause();
                continue;
            }
            if (!_next.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_relaxed))
                continue;
            // The place is claimed by whoever posts to it before it is written.
            while ((task = _ready[place].load(std::memory_order_acquire)) < 0)
                cpu_pause();
        }
        idle = 0;
        const int iteration = task / batches, batch = task % batches;
        const u32 above = run_batch(iteration, batch, scratch);
        // What waited for it: the later batches next to it in this iteration; in the next,
        // itself and the earlier batches next to it (the later ones wait for their own).
        for (int k = _follower_begin[batch]; k < _follower_begin[batch + 1]; ++k)
            let_go(iteration * batches + _followers[k], kept);
        const bool more = iteration + 1 < _iteration_count;
        if (more) {
            const int next = (iteration + 1) * batches;
            let_go(next + batch, kept);
            for (int k = _waited_begin[batch]; k < _waited_begin[batch + 1]; ++k)
                let_go(next + _waited[k], kept);
        }
        // The next iteration opens as soon as it is sure to run: once a batch of this one
        // found each kind that may go on above the threshold; else (or with work between the
        // iterations, which runs alone) when this one is over.
        const u32 going = more ? kinds_after(iteration) : 0;
        if (going && (above & going) && !_hook.call) {
            const u32 seen = _above[iteration].fetch_or(above, std::memory_order_relaxed) | above;
            u8 closed = 0;
            if ((seen & going) == going && _gate[iteration].load(std::memory_order_relaxed) == 0 &&
                _gate[iteration].compare_exchange_strong(closed, 1, std::memory_order_relaxed))
                open(iteration + 1, going, kept);
        }
        if (_done[iteration].fetch_add(1, std::memory_order_acq_rel) + 1 == batches) {
            // The iteration is over, and every one before it.
            if (!more) {
                finish();
                continue;
            }
            u8 closed = 0;
            if (!_gate[iteration].compare_exchange_strong(closed, 1, std::memory_order_relaxed))
                continue; // opened already
            u32 kinds = 0;
            const btScalar threshold = _info->m_leastSquaresResidualThreshold;
            if ((going & split_kind) && scalar_of(_residuals[iteration * 2].load(std::memory_order_relaxed)) > threshold)
                kinds |= split_kind;
            if ((going & velocity_kind) &&
                scalar_of(_residuals[iteration * 2 + 1].load(std::memory_order_relaxed)) > threshold)
                kinds |= velocity_kind;
            if (kinds)
                open(iteration + 1, kinds, kept);
            else
                finish();
        }
    }
}

void RowBatches::help()
{
    // Counted in before looking whether the solve is still open, so that the solve, which
    // closes before it looks at the count, either sees this helper or is seen closed.
    _inside.fetch_add(1, std::memory_order_seq_cst);
    if (_open.load(std::memory_order_seq_cst))
        work();
    _inside.fetch_sub(1, std::memory_order_release);
}

void RowBatches::solve(const SolverRows &rows, const btContactSolverInfo &info, int iterations, IterationHook hook)
{
    wait_for_helpers();
    _rows = &rows;
    _info = &info;
    _hook = hook;
    _split_end = info.m_splitImpulse ? std::max(info.m_numIterations, 0) : 0;
    _velocity_end = std::max(iterations, 0);
    const int total = std::max(_split_end, _velocity_end);
    _iteration_count = total;
    if (_residual_capacity < total * 2) {
        _residuals.reset(new std::atomic<u32>[size_t(total * 2)]);
        _residual_capacity = total * 2;
    }
    for (int i = 0; i < total * 2; ++i)
        _residuals[i].store(0, std::memory_order_relaxed);
    if (total == 0)
        return;
    // Each iteration's batches: ready places, waits left and whether the next is open yet.
    const int batches = _batch_count, tasks = total * batches;
    if (_task_capacity < tasks) {
        const size_t size = size_t(u32(tasks));
        _ready.reset(new std::atomic<int>[size]);
        _waits_left.reset(new std::atomic<int>[size]);
        _task_capacity = tasks;
    }
    if (_iteration_capacity < total) {
        _done.reset(new std::atomic<int>[size_t(total)]);
        _above.reset(new std::atomic<u32>[size_t(total)]);
        _gate.reset(new std::atomic<u8>[size_t(total)]);
        _kinds.reset(new u32[size_t(total)]);
        _iteration_capacity = total;
    }
    for (int i = 0; i < total; ++i) {
        _done[i].store(0, std::memory_order_relaxed);
        _above[i].store(0, std::memory_order_relaxed);
        _gate[i].store(0, std::memory_order_relaxed);
        _kinds[i] = 0;
        // Past the first: itself and the later batches next to it in the last iteration,
        // and the iteration's opening.
        for (int b = 0; b < batches; ++b)
            _waits_left[i * batches + b].store(
                _waits[b] + (i ? 2 + _follower_begin[b + 1] - _follower_begin[b] : 0), std::memory_order_relaxed);
    }
    for (int t = 0; t < tasks; ++t)
        _ready[t].store(-1, std::memory_order_relaxed);
    _kinds[0] = (_split_end > 0 ? split_kind : 0) | (_velocity_end > 0 ? velocity_kind : 0);
    if (_velocity_end > 0 && info.m_numIterations > 0 && _hook.call)
        _hook.call(_hook.context, 0);
    for (int i = 0; i < _unwaited.size(); ++i)
        _ready[i].store(_unwaited[i], std::memory_order_relaxed);
    _ready_count.store(_unwaited.size(), std::memory_order_relaxed);
    _next.store(0, std::memory_order_release);

    int helpers = 0;
    if (_scheduler)
        helpers = std::min({int(_threads), batches - 1, max_helpers});
    if (helpers > 0) {
        if (_helper_capacity < helpers) {
            _helpers.reset(new Helper[size_t(helpers)]);
            _posted.reset(new ITask *[size_t(helpers)]);
            _helper_capacity = helpers;
        }
        for (int i = 0; i < helpers; ++i) {
            _helpers[i].owner = this;
            _posted[i] = &_helpers[i];
        }
        _open.store(true, std::memory_order_seq_cst);
        _scheduler->add_tasks(_posted.get(), u32(helpers));
    }
    work();
    // Helpers still inside see the solve over and leave without touching it again; one put
    // off its processor while spinning would hold this thread for as long as the system keeps
    // it off, so the next plan waits for them instead.
    if (helpers > 0)
        _open.store(false, std::memory_order_seq_cst);
    // The rows, the info and the hook stay named until the next solve: a helper that let go
    // of the last batches may still look at them on its way out.
}

} // namespace tallow::px::bullet

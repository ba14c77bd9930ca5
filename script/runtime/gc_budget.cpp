/*
 * Paces the Lua collector so that it fits a per-call time budget. gc_budget_decide compares the
 * peak heap count with the lowest live-size estimate across the current and previous windows of
 * GcStatistics and turns that into a step ratio, which is clamped, or which forces a full
 * collection when it passes the ceiling. collect_garbage calls it once, runs that full collection
 * if needed, and then runs incremental steps through protected_collect until a deadline scaled by
 * the ratio or the step cap. A finished cycle or a full collection stores the heap size as the new
 * live estimate and resets the statistics window.
 */
#include "script/runtime/gc_budget.h"

#include "script/runtime/lua_environment.h"

#include <lua.hpp>

#include <algorithm>
#include <chrono>

namespace tallow {

GcDecision gc_budget_decide(GcStatistics &s, i32 count_kb, i32 estimate_kb)
{
    s.max_count = std::max(s.max_count, count_kb);
    i32 a = std::max(s.max_count, s.prev_max);
    s.min_estimate = std::min(s.min_estimate, estimate_kb);
    i32 b = std::min(s.min_estimate, s.prev_min);
    // A non-positive smallest estimate gives quotient 0 instead of dividing by zero. Example: a =
    // 3000 KB and b = 1000 KB give quotient 3, so the ratio is 3 minus gc_growth_allowance.
    f32 quotient = b > 0 ? f32(a) / f32(b) : 0.0f;
    GcDecision d;
    d.ratio = quotient - gc_growth_allowance;
    if (d.ratio > gc_ratio_ceiling) {
        d.full_collection = true;
        d.ratio = gc_ratio_ceiling;
        s.reset();
    } else if (d.ratio < gc_ratio_floor) {
        d.ratio = gc_ratio_floor;
    }
    return d;
}

bool LuaEnvironment::protected_collect(bool full)
{
    lua_State *L = _state;
    const i32 top = lua_gettop(L);
    // The collect function lives in the registry at _collect_reference; it gets the full flag and
    // its one result says whether the cycle finished.
    lua_rawgeti(L, LUA_REGISTRYINDEX, _collect_reference);
    lua_pushboolean(L, full);
    bool completed = false;
    if (pcall(1, 1).error)
        report_error("Lua finalizer error: %s"); // the step ended at the error; the next goes on
    else
        completed = lua_toboolean(L, -1) != 0;
    // The stack top is restored both after an error and after a result.
    lua_settop(L, top);
    return completed;
}

void LuaEnvironment::collect_garbage()
{
    lua_State *L = _state;
    _budgeted_collection = true;
    i32 count = lua_gc(L, LUA_GCCOUNT, 0);
    // Never let a missing estimate through: a negative one would keep the ratio negative
    // and the forced full collection would never come.
    i32 estimate = _gc.live_estimate >= 0 ? _gc.live_estimate : count;
    GcDecision d = gc_budget_decide(_gc, count, estimate);
    if (d.full_collection) {
        (void)protected_collect(true);
        _gc.live_estimate = lua_gc(L, LUA_GCCOUNT, 0);
        ++_gc.full_collections;
    }
    using Clock = std::chrono::steady_clock;
    // Example: a ratio of 0.5 with gc_frame_seconds of 0.002 gives a 1 ms budget.
    auto deadline = Clock::now() + std::chrono::nanoseconds(i64(f64(d.ratio) * f64(gc_frame_seconds) * 1e9));
    for (u32 i = 1;; ++i) {
        // The first step always runs, even when the deadline is already past.
        if (i > 1 && (i > gc_max_steps || Clock::now() > deadline))
            break;
        if (protected_collect(false)) {
            _gc.live_estimate = lua_gc(L, LUA_GCCOUNT, 0);
            ++_gc.completed_cycles;
            _gc.reset();
        }
    }
}

} // namespace tallow

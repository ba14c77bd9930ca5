#pragma once
// Lua for tests of bindings whose allocations can run a finalizer (see
// script/runtime/lua_stack.h). `arm(action)` leaves one finalizer pending that calls
// `action` and sets `ran`, and restarts the collector so that the next Lua allocation (in
// the binding called next) runs a whole cycle, that finalizer included. `disarm()` stops
// the collector again, as the engine keeps it between its per-frame steps.
//
//   arm(function() Application.release_world(w) end)
//   local ok, result = pcall(World.units, w)   -- nothing allocates before the binding
//   disarm()

namespace tallow::test {

inline constexpr const char *finalizer_probe_lua =
    "jit.off()\n" // a finalizer never runs on a compiled trace
    "function arm(action)\n"
    "  collectgarbage('collect')\n"
    "  ran = false\n"
    "  local p = newproxy(true)\n"
    "  getmetatable(p).__gc = function() ran = true; action() end\n"
    "  p = nil\n"
    "  collectgarbage('setstepmul', 0)\n" // one step runs a whole cycle
    "  collectgarbage('restart')\n"
    "end\n"
    "function disarm()\n"
    "  collectgarbage('stop')\n"
    "  collectgarbage('setstepmul', 20)\n"
    "  collectgarbage('collect')\n"
    "end\n";

} // namespace tallow::test

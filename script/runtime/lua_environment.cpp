#include "script/runtime/lua_environment.h"

#include "foundation/containers/array.h"
#include "foundation/io/little_endian.h"
#include "foundation/log.h"

#include <lua.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace tallow {

namespace {

constexpr const char *lua_category = "Lua";

int panic_handler(lua_State *L)
{
    // The engine enters Lua only through protected calls, so this is a fault of the engine.
    // The library would call exit(), running the process's exit handlers and destructors
    // under the audio, render and job threads, which still use what they free: leave at
    // once instead, after the log is out.
    log_message(lua_category, "unprotected Lua error, the program ends: %s", LuaEnvironment::error_text(L, -1));
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
    return 0;
}

/// One step of the collector (argument 1 false) or a full collection (true), run inside a
/// protected call: a finalizer's error stops the step and is reported, never fatal.
int collect_body(lua_State *L)
{
    const bool full = lua_toboolean(L, 1) != 0;
    lua_settop(L, 0);
    lua_pushboolean(L, full ? (lua_gc(L, LUA_GCCOLLECT, 0), 1) : lua_gc(L, LUA_GCSTEP, 0) == 1);
    return 1;
}

} // namespace

int LuaEnvironment::traceback_handler(lua_State *L)
{
    // The references come from the environment, which no script reaches (an upvalue is
    // within reach of the debug library).
    const LuaEnvironment &env = from_state(L);
    const i32 error_reference = env._error_references[0], traceback_reference = env._error_references[1];
    lua_settop(L, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, error_reference);
    bool same = lua_rawequal(L, 1, 2) != 0;
    lua_settop(L, 1);
    if (same)
        return 1;
    lua_pushvalue(L, 1);
    lua_rawseti(L, LUA_REGISTRYINDEX, error_reference);
    luaL_traceback(L, L, nullptr, 1);
    lua_rawseti(L, LUA_REGISTRYINDEX, traceback_reference);
    return 1;
}

int LuaEnvironment::run_pending_body(lua_State *L)
{
    // What to run comes from the environment, set by protected_call just before it entered
    // here, and is taken at once: a script that reaches this entry (the debug library
    // reaches the registry, and a call hook runs before any C function) finds nothing to
    // run, or runs the engine's own call with the engine's own context.
    LuaEnvironment &env = from_state(L);
    const PendingBody pending = env._pending_body;
    env._pending_body = {};
    if (pending.body)
        return pending.body(L, pending.context);
    return luaL_error(L, "this entry runs only the engine's own calls");
}

namespace {


/// Calls the global named by the context with the arguments; inside a protected call so that
/// a _G with a raising __index, and the allocation of the name, are reported, not fatal.
int call_global(lua_State *L, void *name)
{
    lua_pushstring(L, static_cast<const char *>(name));
    lua_gettable(L, LUA_GLOBALSINDEX);
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

/// Hands the results of a call the environment ran on its main state to `L` (a coroutine
/// calling require or dofile), or raises its error there.
int hand_over(lua_State *L, const CallResult &r)
{
    const i32 count = r.error ? 1 : lua_gettop(r.state) - r.base;
    if (r.state != L) {
        if (!lua_checkstack(L, count + LUA_MINSTACK)) {
            lua_settop(r.state, r.base);
            return luaL_error(L, "out of Lua stack");
        }
        lua_xmove(r.state, L, count);
        lua_settop(r.state, r.base);
    }
    if (r.error)
        return lua_error(L);
    return count;
}

// The environment comes from the state, never from an upvalue a script could replace.
int script_require(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    return hand_over(L, LuaEnvironment::from_state(L).require(name));
}

int script_dofile(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    return hand_over(L, LuaEnvironment::from_state(L).load_file(name));
}

int script_print(lua_State *L)
{
    int n = lua_gettop(L);
    luaL_checkstack(L, 2 * n + 3, "too many arguments to print");
    lua_getglobal(L, "tostring"); // once per call, at index n + 1
    int pieces = 0;
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, n + 1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        if (!lua_isstring(L, -1) || lua_type(L, -1) != LUA_TSTRING)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        ++pieces;
        if (i < n) {
            lua_pushliteral(L, "\t");
            ++pieces;
        }
    }
    if (pieces == 0)
        lua_pushliteral(L, "");
    else
        lua_concat(L, pieces);
    log_message(lua_category, "%s", lua_tostring(L, -1));
    return 0;
}

void open_library(lua_State *L, lua_CFunction open, const char *name)
{
    lua_pushcfunction(L, open);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

} // namespace

void *LuaEnvironment::allocate_hook(void *user, void *block, size_t old_size, size_t new_size)
{
    auto *env = static_cast<LuaEnvironment *>(user);
    if (new_size == 0) {
        if (block) {
            env->_allocator.deallocate(block);
            env->_allocated_bytes.fetch_sub(old_size, std::memory_order_relaxed);
        }
        return nullptr;
    }
    if (block && old_size == new_size)
        return block;
    // 16: the state keeps doubles and pointers in its blocks (the old 4 is a 32-bit value).
    void *p = env->_allocator.allocate(new_size, 16);
    if (!p) {
        // Lua relies on a shrink never failing.
        return block && new_size < old_size ? block : nullptr;
    }
    if (block) {
        std::memcpy(p, block, std::min(old_size, new_size));
        env->_allocator.deallocate(block);
        env->_allocated_bytes.fetch_sub(old_size, std::memory_order_relaxed);
    }
    env->_allocated_bytes.fetch_add(new_size, std::memory_order_relaxed);
    return p;
}

LuaEnvironment::LuaEnvironment(IScriptSource *source, Allocator &parent)
    : _allocator("lua", parent), _source(source), _vector3_temps(_allocator, vector3_tag),
      _matrix4x4_temps(_allocator, matrix4x4_tag), _quaternion_temps(_allocator, quaternion_tag)
{
    if (!_vector3_temps.reserve() || !_matrix4x4_temps.reserve() || !_quaternion_temps.reserve()) {
        log_message(lua_category, "out of memory reserving the temporary math values");
        return;
    }
    lua_State *L = lua_newstate(allocate_hook, this);
    if (!L) {
        log_message(lua_category, "could not create a Lua state");
        return;
    }
    lua_gc(L, LUA_GCSETSTEPMUL, 20);
    lua_gc(L, LUA_GCSETPAUSE, 200);
    lua_atpanic(L, panic_handler);

    lua_pushlightuserdata(L, this);
    int reference = luaL_ref(L, LUA_REGISTRYINDEX);
    TALLOW_ASSERT(reference == 1, "the environment must be registry reference 1");
    (void)reference;

    // Made once: a closure pushed per call would be garbage every frame, and making one may
    // raise.
    lua_pushcfunction(L, &LuaEnvironment::run_pending_body);
    _body_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    // Slots hold false, never nil: a nil would open a hole that luaL_ref hands out again.
    lua_pushboolean(L, 0);
    _error_references[0] = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushboolean(L, 0);
    _error_references[1] = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushcfunction(L, &LuaEnvironment::traceback_handler);
    _handler_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    // luaL_unref keeps its free list in registry[0], made by the first release: made here,
    // releasing a reference (a level's script while its World goes, say) only overwrites
    // slots that exist, so it neither allocates nor raises.
    lua_pushboolean(L, 0);
    luaL_unref(L, LUA_REGISTRYINDEX, luaL_ref(L, LUA_REGISTRYINDEX));

    open_library(L, luaopen_base, "");
    open_library(L, luaopen_package, LUA_LOADLIBNAME);
    open_library(L, luaopen_table, LUA_TABLIBNAME);
    open_library(L, luaopen_io, LUA_IOLIBNAME);
    open_library(L, luaopen_os, LUA_OSLIBNAME);
    open_library(L, luaopen_string, LUA_STRLIBNAME);
    open_library(L, luaopen_math, LUA_MATHLIBNAME);
    open_library(L, luaopen_debug, LUA_DBLIBNAME);
    open_library(L, luaopen_jit, LUA_JITLIBNAME);
    lua_settop(L, 0);

    lua_pushcfunction(L, script_require);
    lua_setglobal(L, "require");
    lua_pushcfunction(L, script_dofile);
    lua_setglobal(L, "dofile");
    lua_pushcfunction(L, script_print);
    lua_setglobal(L, "print");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    lua_pushnil(L);
    lua_setglobal(L, "load");
    lua_pushcfunction(L, collect_body);
    _collect_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    // The collector runs only inside protected calls (see pcall): a finalizer that raises
    // in a step taken outside one would end the program.
    lua_gc(L, LUA_GCSTOP, 0);
    _state = L;
}

LuaEnvironment::~LuaEnvironment()
{
    // The finalizers lua_close runs find every engine function refusing ("the game is
    // closing"): what they could reach (worlds, jobs, the Application's stores) is gone or
    // going, and nothing they made would be released.
    _closing = true;
    if (_state)
        lua_close(_state);
    _state = nullptr;
    // After the close: the finalizers it ran may still have used them. What a value owned
    // and no finalizer freed goes first; it may be registered with a kept context.
    for (auto &owned : _owned)
        owned.value.release(owned.key, owned.value.user);
    while (_kept_count > 0) {
        const KeptObject &kept = _kept[--_kept_count];
        kept.release(kept.object);
    }
}

bool LuaEnvironment::keep_object(void *object, void (*release)(void *object))
{
    if (_kept_count == max_kept_objects)
        return false;
    _kept[_kept_count++] = {object, release};
    return true;
}

bool LuaEnvironment::own_object(void *object, void (*release)(void *object, void *user), void *user)
{
    const u32 i = _owned.find_or_insert(object);
    if (i == _owned.no_entry)
        return false;
    _owned.value(i) = {release, user};
    return true;
}

void LuaEnvironment::forget_owned_object(void *object) { _owned.erase(object); }

const char *LuaEnvironment::error_text(lua_State *L, i32 index)
{
    // Never through tostring: a raised table's __tostring would run here, outside any
    // protected call. A number is written here, not made a Lua string: making one may run a
    // collection step, whose finalizers may raise, and errors are reported where no error
    // may escape (inside a flow run, a network update).
    thread_local char number[32];
    switch (lua_type(L, index)) {
    case LUA_TSTRING: return lua_tostring(L, index);
    case LUA_TNUMBER:
        std::snprintf(number, sizeof number, LUA_NUMBER_FMT, lua_tonumber(L, index));
        return number;
    case LUA_TNIL: return "(error value is nil)";
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "(error value is true)" : "(error value is false)";
    case LUA_TTABLE: return "(error value is a table)";
    case LUA_TFUNCTION: return "(error value is a function)";
    case LUA_TUSERDATA: return "(error value is a userdata)";
    case LUA_TLIGHTUSERDATA: return "(error value is a light userdata)";
    case LUA_TTHREAD: return "(error value is a coroutine)";
    case LUA_TNONE: return "(no error value)";
    default: return "(error value of another kind)";
    }
}

LuaEnvironment &LuaEnvironment::from_state(lua_State *L)
{
    void *user = nullptr;
    lua_getallocf(L, &user);
    return *static_cast<LuaEnvironment *>(user);
}

CallResult LuaEnvironment::load_file(const char *name)
{
    bool found = false;
    return load_file(name, found);
}

CallResult LuaEnvironment::load_file(const char *name, bool &found)
{
    lua_State *L = _state;
    const u8 *data = nullptr;
    u64 size = 0;
    found = _source && _source->find_script(name, data, size);
    if (!found) {
        const char *why = _source ? _source->why_not_found(name) : nullptr;
        lua_pushfstring(L, "script not found: %s%s%s", name, why ? ": " : "", why ? why : "");
        return {L, lua_gettop(L) - 1, true};
    }
    u32 length = size < 4 ? 0 : load_u32_le(data); // the resource's length word is little-endian
    if (size < 4 || u64(length) > size - 4) {
        lua_pushfstring(L, "script resource truncated: %s", name);
        return {L, lua_gettop(L) - 1, true};
    }
    char chunk_name[256];
    std::snprintf(chunk_name, sizeof(chunk_name), "@%s.lua", name);
    if (luaL_loadbuffer(L, reinterpret_cast<const char *>(data + 4), length, chunk_name) != 0)
        return {L, lua_gettop(L) - 1, true};
    return pcall(0, LUA_MULTRET);
}

CallResult LuaEnvironment::require(const char *name)
{
    // The bookkeeping touches `package`, which scripts can reach (and give metatables that
    // raise): all of it runs inside the protected call.
    return protected_call(require_body, const_cast<char *>(name), 0, 1);
}

int LuaEnvironment::require_body(lua_State *L, void *context)
{
    // The context: the name's text (made a string here, where an error is caught). Returns
    // package.loaded[name].
    LuaEnvironment *env = &from_state(L);
    lua_settop(L, 0);
    lua_pushstring(L, static_cast<const char *>(context));
    const char *name = lua_tostring(L, 1);
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_GLOBALSINDEX, "package");
    }
    i32 package = lua_gettop(L);
    lua_getfield(L, package, "loaded");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, package, "loaded");
    }
    i32 loaded = lua_gettop(L);
    lua_getfield(L, loaded, name);
    if (!lua_isnil(L, -1))
        return 1;
    lua_pop(L, 1);

    // Marked before running, so a file that requires itself (directly or through others)
    // sees true and does not recurse.
    lua_pushboolean(L, 1);
    lua_setfield(L, loaded, name);
    bool exists = false;
    CallResult r = env->load_file(name, exists);
    if (r.error) {
        if (!exists) {
            // Nothing ran: a later require, once the script is loaded, must run it.
            lua_pushnil(L);
            lua_setfield(L, loaded, name);
        }
        return lua_error(L); // the message is on top
    }
    if (lua_gettop(L) > r.base && lua_toboolean(L, r.base + 1)) {
        lua_pushvalue(L, r.base + 1);
        lua_setfield(L, loaded, name);
    }
    lua_settop(L, loaded);
    lua_getfield(L, package, "load_order");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, package, "load_order");
    }
    lua_pushstring(L, name);
    lua_rawseti(L, -2, i32(lua_objlen(L, -2)) + 1);
    lua_pop(L, 1);
    // The value require returns is the one later requires return too.
    lua_getfield(L, loaded, name);
    return 1;
}

int LuaEnvironment::reload_body(lua_State *L, void *)
{
    // Raw reads of `package`: a script's metatable there has no say in what is reloaded.
    LuaEnvironment *env = &from_state(L);
    lua_settop(L, 0);
    lua_pushliteral(L, "package");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (!lua_istable(L, -1))
        return 0;
    lua_pushliteral(L, "load_order");
    lua_rawget(L, -2);
    if (!lua_istable(L, -1))
        return 0;
    const i32 order = lua_gettop(L);
    // Files first required during the reload append themselves; they have just run.
    const i32 n = i32(lua_objlen(L, order));
    for (i32 i = 1; i <= n; ++i) {
        lua_rawgeti(L, order, i);
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_settop(L, order);
            continue;
        }
        const char *name = lua_tostring(L, -1);
        CallResult r = env->load_file(name);
        if (r.error) {
            log_message(lua_category, "reload of %s failed: %s", name, error_text(L, -1));
            env->log_traceback();
        }
        lua_settop(L, order);
    }
    return 0;
}

void LuaEnvironment::reload_all()
{
    // Inside a protected call: the state may be entered from a lock's scope (the job
    // threads' reload), which nothing may unwind through.
    lua_State *L = _state;
    const i32 top = lua_gettop(L);
    if (protected_call(reload_body, nullptr, 0, 0).error) {
        log_message(lua_category, "reload failed: %s", error_text(L, -1));
        log_traceback();
    }
    lua_settop(L, top);
}

CallResult LuaEnvironment::pcall(i32 argument_count, i32 result_count)
{
    lua_State *L = _state;
    i32 base = lua_gettop(L) - argument_count - 1;
    if (_pcall_depth == 0) {
        // A new outermost call: an error value equal to an old one gets a fresh traceback.
        lua_pushboolean(L, 0);
        lua_rawseti(L, LUA_REGISTRYINDEX, _error_references[0]);
        lua_pushboolean(L, 0);
        lua_rawseti(L, LUA_REGISTRYINDEX, _error_references[1]);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, _handler_reference);
    lua_insert(L, base + 1);
    // The collector works only inside protected calls: outside, a finalizer that raises
    // (any __gc a script sets) would have nothing to catch its error. A state the frame
    // budget drives collects only in its own steps.
    if (_pcall_depth == 0 && !_budgeted_collection)
        lua_gc(L, LUA_GCRESTART, 0);
    ++_pcall_depth;
    int status = lua_pcall(L, argument_count, result_count, base + 1);
    --_pcall_depth;
    if (_pcall_depth == 0)
        lua_gc(L, LUA_GCSTOP, 0);
    lua_remove(L, base + 1);
    return {L, base, status != 0};
}

void LuaEnvironment::log_traceback()
{
    lua_State *L = _state;
    if (lua_gettop(L) == 0)
        return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, _error_references[0]);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 1);
    if (!same)
        return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, _error_references[1]);
    // The registry keeps the text alive while it is logged.
    const char *text = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
    lua_pop(L, 1);
    if (!text)
        return;
    // Frames of the engine's own C functions that Lua cannot name ("[C]: at 0x...") say
    // nothing to a script's author; a traceback left with no frame is not logged.
    bool header = false;
    const char *heading = text;
    i32 heading_length = 0;
    while (*text) {
        const char *end = std::strchr(text, '\n');
        i32 length = end ? i32(end - text) : i32(std::strlen(text));
        if (*text != '\t') {
            heading = text;
            heading_length = length;
        } else if (std::strncmp(text, "\t[C]: at ", 9) != 0) {
            if (!header)
                log_message(lua_category, "%.*s", heading_length, heading);
            header = true;
            log_message(lua_category, "  %.*s", length - 1, text + 1);
        }
        text += length;
        if (*text)
            ++text;
    }
}

CallResult LuaEnvironment::call_function(const char *name, const LuaStack *args)
{
    reset_temps();
    lua_State *L = _state;
    i32 base = args ? std::min(args->base(), lua_gettop(L)) : lua_gettop(L);
    return protected_call(call_global, const_cast<char *>(name), lua_gettop(L) - base, LUA_MULTRET);
}

CallResult LuaEnvironment::enter_pending_body(i32 argument_count, i32 result_count)
{
    // Nothing here allocates: the entry was made with the state.
    lua_State *L = _state;
    const i32 base = lua_gettop(L) - argument_count;
    lua_rawgeti(L, LUA_REGISTRYINDEX, _body_reference);
    if (lua_tocfunction(L, -1) != &LuaEnvironment::run_pending_body) {
        // A script replaced it (the debug library reaches the registry): nothing is run.
        _pending_body = {};
        log_message_once(0x0E7B0D1E5ull ^ u64(reinterpret_cast<uintptr_t>(this)), lua_category,
                         "the engine's entry into Lua was replaced through the registry: its calls are refused");
        lua_settop(L, base);
        lua_pushnil(L);
        return {L, base, true};
    }
    lua_insert(L, base + 1);
    CallResult r = pcall(argument_count, result_count);
    _pending_body = {};
    return r;
}

CallResult LuaEnvironment::protected_call(LuaBody body, void *context, i32 argument_count, i32 result_count)
{
    _pending_body = {body, context};
    return enter_pending_body(argument_count, result_count);
}

void LuaEnvironment::report_error(const char *format)
{
    log_message(lua_category, format, error_text(_state, -1));
    log_traceback();
    if (_error_handler)
        _error_handler(_error_handler_user);
}


Vector3Temp *LuaEnvironment::make_vector3(f32 x, f32 y, f32 z)
{
    Vector3Temp *t = _vector3_temps.append();
    if (t) {
        t->v[0] = x;
        t->v[1] = y;
        t->v[2] = z;
    }
    return t;
}

QuaternionTemp *LuaEnvironment::make_quaternion(f32 x, f32 y, f32 z, f32 w)
{
    QuaternionTemp *t = _quaternion_temps.append();
    if (t) {
        t->v[0] = x;
        t->v[1] = y;
        t->v[2] = z;
        t->v[3] = w;
    }
    return t;
}

Matrix4x4Temp *LuaEnvironment::make_matrix4x4(const f32 *m16)
{
    Matrix4x4Temp *t = _matrix4x4_temps.append();
    if (t)
        std::memcpy(t->m, m16, sizeof(t->m));
    return t;
}

void LuaEnvironment::reset_temps()
{
    (void)_vector3_temps.set_count(0);
    (void)_quaternion_temps.set_count(0);
    (void)_matrix4x4_temps.set_count(0);
}

} // namespace tallow

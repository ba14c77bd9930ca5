// The calls engine code makes into a state's scripts on behalf of events and flow graphs:
// a callback object's method, a global table's function with the flow's values as arguments
// or as one table, and a flow node's script string. Each runs whole inside one protected
// call (see LuaEnvironment::callback), so nothing a script does unwinds into the caller.
// Members of LuaEnvironment (script/runtime/lua_environment.h).

#include "script/runtime/lua_environment.h"

#include "foundation/log.h"
#include "foundation/strings/murmur_hash.h"
#include "script/runtime/registration.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tallow {

namespace {

constexpr const char *lua_category = "Lua";

/// Most values one call passes; the rest of a longer list is dropped rather than overflow the stack.
constexpr u32 max_flow_arguments = 1000;

/// Pushes the values of known types as call arguments; returns how many were pushed.
i32 push_flow_arguments(LuaEnvironment &env, lua_State *L, u32 count, const FlowValueType *types,
                        const void *const *values)
{
    lua_checkstack(L, i32(std::min<u32>(count, max_flow_arguments)) + 1);
    i32 pushed = 0;
    for (u32 i = 0; i < count && u32(pushed) < max_flow_arguments; ++i) {
        if (u32(types[i]) > u32(FlowValueType::Quaternion))
            continue;
        env.push_flow_value(types[i], values[i]);
        ++pushed;
    }
    return pushed;
}

/// obj[key] with metamethods (a script's __index may raise); the key's text is the context.
int get_body(lua_State *L, void *key)
{
    lua_pushstring(L, static_cast<const char *>(key));
    lua_gettable(L, 1);
    return 1;
}

/// Pushes obj[key] for the object at `object_index`; nil when the lookup raises.
void safe_get(LuaEnvironment &env, i32 object_index, const char *key)
{
    lua_State *L = env.state();
    if (object_index < 0 && object_index > LUA_REGISTRYINDEX) // relative, not a pseudo-index
        object_index = lua_gettop(L) + object_index + 1;
    int t = lua_type(L, object_index);
    if (t != LUA_TTABLE && t != LUA_TUSERDATA) {
        lua_pushnil(L);
        return;
    }
    lua_pushvalue(L, object_index);
    if (env.protected_call(get_body, const_cast<char *>(key), 1, 1).error) {
        log_message(lua_category, "lookup of '%s' failed: %s", key, LuaEnvironment::error_text(L, -1));
        env.log_traceback();
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

} // namespace

void LuaEnvironment::callback(i32 reference, const char *method, const ScriptEvent &event)
{
    callback(reference, method, event, nullptr);
}

namespace {

/// "a, b, c" into `out`: the names of the functions table `index` holds (and its
/// metatable's __index table holds), sorted, at most 64 of them and as many as fit; "nothing"
/// when none. A misspelt callback is usually one of them. Every read is raw: the object is
/// the script's, and a metamethod on its metatable (a "strict" class raises on a missing
/// key) has no say in what the object holds. The names point into the tables, which stay
/// on the stack while they are read.
template <u32 N> void method_names(lua_State *L, i32 index, char (&out)[N])
{
    constexpr u32 most = 64;
    const char *names[most];
    u32 count = 0;
    auto collect = [&](i32 table) {
        if (!lua_istable(L, table))
            return;
        lua_pushnil(L);
        while (lua_next(L, table) != 0) {
            if (lua_type(L, -2) == LUA_TSTRING && lua_isfunction(L, -1) && count < most)
                names[count++] = lua_tostring(L, -2);
            lua_pop(L, 1);
        }
    };
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    const i32 top = lua_gettop(L);
    collect(index);
    if (lua_istable(L, index) && lua_getmetatable(L, index)) {
        lua_pushliteral(L, "__index");
        lua_rawget(L, -2);
        collect(lua_gettop(L));
    }
    std::sort(names, names + count, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    u32 used = 0;
    out[0] = 0;
    for (u32 i = 0; i < count; ++i) {
        if (i > 0 && std::strcmp(names[i], names[i - 1]) == 0)
            continue;
        const int n = std::snprintf(out + used, N - used, "%s%s", used ? ", " : "", names[i]);
        if (n < 0 || u32(n) >= N - used)
            break;
        used += u32(n);
    }
    if (!used)
        std::snprintf(out, N, "nothing");
    lua_settop(L, top);
}

// The bodies of the calls flow runs and other engine code make into Lua. Each runs whole
// inside LuaEnvironment::protected_call, its arguments the context: a lookup, a pushed
// value or a listing that raises (a script's metamethod, a finalizer run by the collection
// step an allocation takes, memory running out) ends the call, never unwinds through the
// engine code that called (a World's flow run, which would then never end).

struct CallbackCall {
    LuaEnvironment *env;
    i32 reference;
    const char *method;
    const ScriptEvent *event;
    const char *caller;
};

int callback_body(lua_State *L, void *context)
{
    const CallbackCall &c = *static_cast<const CallbackCall *>(context);
    LuaEnvironment &env = *c.env;
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, c.reference);
    env.push_field(-1, c.method);
    if (lua_isnil(L, -1) && c.caller) {
        // A flow node calls on every event: one line per node and method names the node
        // and what the object offers instead.
        const u64 key = murmur_hash_64(c.caller, u32(std::strlen(c.caller)),
                                       murmur_hash_64(c.method, u32(std::strlen(c.method)), 0x0CA11BAC));
        lua_pop(L, 1);
        char offers[512];
        method_names(L, -1, offers);
        log_message_once(key, lua_category,
                         "Callback function not found: %s (called by the %s; the callback object has: %s)",
                         c.method, c.caller, offers);
        return 0;
    }
    if (lua_isnil(L, -1)) {
        log_message(lua_category, "Callback function not found: %s", c.method);
        return 0;
    }
    lua_insert(L, -2); // function, self
    if (c.event->tag == unit_event_tag)
        LuaStack(L).push_unit_reference(c.event->unit);
    if (env.pcall(lua_gettop(L) - 1, 0).error)
        env.report_error("Lua event callback error: %s");
    return 0;
}

} // namespace

void LuaEnvironment::push_field(i32 object_index, const char *key)
{
    safe_get(*this, object_index, key);
}

void LuaEnvironment::callback(i32 reference, const char *method, const ScriptEvent &event, const char *caller)
{
    if (reference == no_script_reference)
        return;
    lua_State *L = _state;
    const i32 top = lua_gettop(L);
    CallbackCall call{this, reference, method, &event, caller};
    if (protected_call(callback_body, &call, 0, 0).error)
        report_error("Lua event callback error: %s");
    lua_settop(L, top);
}

bool LuaEnvironment::call_method(const char *table, const char *function)
{
    lua_State *L = _state;
    i32 top = lua_gettop(L);
    if (table) {
        safe_get(*this, LUA_GLOBALSINDEX, table);
        if (lua_isnil(L, -1)) {
            log_message(lua_category, "Global table not found: %s", table);
            lua_settop(L, top);
            return false;
        }
        safe_get(*this, -1, function);
        lua_remove(L, -2);
    } else {
        safe_get(*this, LUA_GLOBALSINDEX, function);
    }
    if (lua_isnil(L, -1)) {
        log_message(lua_category, "Method not found: %s", function);
        lua_settop(L, top);
        return false;
    }
    return true;
}

void LuaEnvironment::push_flow_value(FlowValueType type, const void *value)
{
    lua_State *L = _state;
    f32 f[4] = {};
    switch (type) {
    case FlowValueType::None: lua_pushnil(L); break;
    case FlowValueType::Unit: {
        u32 handle;
        std::memcpy(&handle, value, sizeof(handle));
        LuaStack(L).push_unit_reference(handle);
        break;
    }
    case FlowValueType::Pointer:
    case FlowValueType::Object: lua_pushlightuserdata(L, const_cast<void *>(value)); break;
    case FlowValueType::Vector3: {
        std::memcpy(f, value, 3 * sizeof(f32));
        Vector3Temp *t = make_vector3(f[0], f[1], f[2]);
        if (t)
            lua_pushlightuserdata(L, t);
        else
            lua_pushnil(L);
        break;
    }
    case FlowValueType::Float:
        std::memcpy(f, value, sizeof(f32));
        lua_pushnumber(L, f[0]);
        break;
    case FlowValueType::Bool: {
        u32 b;
        std::memcpy(&b, value, sizeof(b));
        lua_pushboolean(L, b != 0);
        break;
    }
    case FlowValueType::String:
        if (value)
            lua_pushstring(L, static_cast<const char *>(value));
        else
            lua_pushnil(L);
        break;
    case FlowValueType::Id64: {
        u64 id;
        std::memcpy(&id, value, sizeof(id));
        lua_pushstring(L, id_text(NameId64::from_value(id)));
        break;
    }
    case FlowValueType::Quaternion: {
        std::memcpy(f, value, 4 * sizeof(f32));
        QuaternionTemp *t = make_quaternion(f[0], f[1], f[2], f[3]);
        if (t)
            lua_pushlightuserdata(L, t);
        else
            lua_pushnil(L);
        break;
    }
    }
}

namespace {

struct FlowCall {
    LuaEnvironment *env;
    const char *table;    // call_method_with_*: the table (null: a global function)
    const char *function; // call_method_with_*: the function; do_string: the code
    u32 count;
    const FlowValueType *types;
    const void *const *values;
    const char *const *names; // call_method_with_table: the fields' names
};

int call_with_args_body(lua_State *L, void *context)
{
    const FlowCall &c = *static_cast<const FlowCall *>(context);
    lua_settop(L, 0);
    if (!c.env->call_method(c.table, c.function))
        return 0;
    const i32 pushed = push_flow_arguments(*c.env, L, c.count, c.types, c.values);
    if (c.env->pcall(pushed, 0).error)
        c.env->report_error("Lua event callback error: %s");
    return 0;
}

int call_with_table_body(lua_State *L, void *context)
{
    const FlowCall &c = *static_cast<const FlowCall *>(context);
    lua_settop(L, 0);
    if (!c.env->call_method(c.table, c.function))
        return 0;
    lua_createtable(L, 0, i32(std::min<u32>(c.count, max_flow_arguments)));
    for (u32 i = 0; i < c.count; ++i) {
        if (u32(c.types[i]) > u32(FlowValueType::Quaternion) || !c.names[i])
            continue;
        c.env->push_flow_value(c.types[i], c.values[i]);
        lua_setfield(L, -2, c.names[i]);
    }
    if (c.env->pcall(1, 0).error)
        c.env->report_error("Lua event callback error: %s");
    return 0;
}

int do_string_body(lua_State *L, void *context)
{
    const FlowCall &c = *static_cast<const FlowCall *>(context);
    lua_settop(L, 0);
    if (luaL_loadstring(L, c.function) != 0) {
        c.env->report_error("Lua do_string compile error: %s");
        return 0;
    }
    const i32 pushed = push_flow_arguments(*c.env, L, c.count, c.types, c.values);
    if (c.env->pcall(pushed, 0).error)
        c.env->report_error("Lua do_string run error: %s");
    return 0;
}

} // namespace

void LuaEnvironment::run_flow_call(LuaBody body, const void *call)
{
    lua_State *L = _state;
    const i32 top = lua_gettop(L);
    if (protected_call(body, const_cast<void *>(call), 0, 0).error)
        report_error("Lua event callback error: %s");
    lua_settop(L, top);
}

void LuaEnvironment::call_method_with_args(const char *table, const char *function, u32 count,
                                           const FlowValueType *types, const void *const *values)
{
    const FlowCall call{this, table, function, count, types, values, nullptr};
    run_flow_call(call_with_args_body, &call);
}

void LuaEnvironment::call_method_with_table(const char *table, const char *function, u32 count,
                                            const FlowValueType *types, const void *const *values,
                                            const char *const *names)
{
    const FlowCall call{this, table, function, count, types, values, names};
    run_flow_call(call_with_table_body, &call);
}

void LuaEnvironment::do_string(const char *code, u32 count, const FlowValueType *types, const void *const *values)
{
    const FlowCall call{this, nullptr, code, count, types, values, nullptr};
    run_flow_call(do_string_body, &call);
}

} // namespace tallow

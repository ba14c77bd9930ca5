/*
 * Bridges engine functions and the Lua stack. LuaStack reads arguments relative to its base and
 * checks each type; on a mismatch it raises a Lua error prefixed with the calling script's
 * position, and it pushes results the same way. Engine objects travel as full userdata whose
 * trailing word tags their kind, so a swapped metatable cannot pass one kind off as another.
 * Vectors, quaternions and matrices travel as light userdata pointing into the environment's
 * per-frame pools, and units as odd-valued light userdata. Registry fields hold per-type class
 * tables and weak caches shared by the main state and its coroutines.
 */
#include "script/runtime/lua_stack.h"

#include "script/runtime/lua_environment.h"
#include "script/runtime/registration.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tallow {

namespace {

// Selects which of the environment's three temporary pools is_live_temp and temp_payload look in.
enum TempWhich : u32 { TempVector3, TempQuaternion, TempMatrix4x4 };

static_assert(sizeof(ObjectValue) == 24);
static_assert(offsetof(ObjectValue, object) == 0, "releasing code writes null over the first field");

/// Where an engine block's trailer begins: the payload rounded up to whole words.
constexpr u64 trailer_offset(u64 size_bytes) { return (size_bytes + 7) & ~u64(7); }

/// The trailer word of a block of `kind`: the kind's name hash, set apart from other hashes
/// of the same text.
u64 block_tag(const char *kind) { return NameId64(kind).value() ^ 0x0B10C7A1'E9A1E5EDull; }

bool is_live_temp(LuaEnvironment &env, u32 which, const void *p)
{
    switch (which) {
    case TempVector3: return env.vector3_temps().is_live(p);
    case TempQuaternion: return env.quaternion_temps().is_live(p);
    default: return env.matrix4x4_temps().is_live(p);
    }
}

// Names a value for error messages; light userdata is told apart by its bits: null, odd (a unit
// reference), a live pooled temporary, an address in a pool that is no longer live, or any other
// pointer.
const char *kind_name(lua_State *L, i32 idx)
{
    int t = lua_type(L, idx);
    if (t == LUA_TLIGHTUSERDATA) {
        void *p = lua_touserdata(L, idx);
        if (!p)
            return "null pointer";
        if (reinterpret_cast<uintptr_t>(p) & 1)
            return "Unit";
        LuaEnvironment &env = LuaEnvironment::from_state(L);
        if (env.vector3_temps().is_live(p))
            return "Vector3";
        if (env.quaternion_temps().is_live(p))
            return "Quaternion";
        if (env.matrix4x4_temps().is_live(p))
            return "Matrix4x4";
        if (env.vector3_temps().contains(p) || env.quaternion_temps().contains(p) ||
            env.matrix4x4_temps().contains(p))
            return "a stale temporary (temporaries live until the end of the frame)";
        return "light userdata";
    }
    if (t == LUA_TNONE)
        return "no value";
    return lua_typename(L, t);
}

// luaL_where at level 1 pushes the position of the script that called the running C function;
// moved under the message and concatenated, it gives "chunk:line: message", which lua_error raises
// without returning.
[[noreturn]] void raise_with_where(lua_State *L)
{
    // Message on top; prefix the calling script's position.
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
    lua_error(L);
    __builtin_unreachable();
}

} // namespace

// Lays a block out as payload, zero padding up to a multiple of eight, then the kind's tag word: a
// 13-byte payload puts the tag at 16 and makes a 24-byte userdata. Only payload and padding are
// zeroed.
void *push_engine_block(lua_State *L, const char *kind, u64 size_bytes)
{
    const u64 at = trailer_offset(size_bytes);
    auto *block = static_cast<u8 *>(lua_newuserdata(L, at + sizeof(u64)));
    std::memset(block, 0, at);
    const u64 tag = block_tag(kind);
    std::memcpy(block + at, &tag, sizeof tag);
    return block;
}

// Accepts only a full userdata of exactly the size push_engine_block makes for size_bytes whose
// trailer holds kind's tag; otherwise returns null and leaves the error to the caller.
void *to_engine_block(lua_State *L, i32 index, const char *kind, u64 size_bytes)
{
    if (lua_type(L, index) != LUA_TUSERDATA)
        return nullptr;
    const u64 at = trailer_offset(size_bytes);
    if (lua_objlen(L, index) != at + sizeof(u64))
        return nullptr;
    auto *block = static_cast<u8 *>(lua_touserdata(L, index));
    u64 tag = 0;
    std::memcpy(&tag, block + at, sizeof tag);
    return tag == block_tag(kind) ? block : nullptr;
}

void get_registry_field(lua_State *L, const char *name)
{
    lua_pushstring(L, name);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// Expects the value on top: the name is pushed and moved beneath it, and rawset stores
// registry[name] = value, popping both.
void set_registry_field(lua_State *L, const char *name)
{
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

ObjectValue *to_object_value(lua_State *L, i32 index, const char *type_name)
{
    return static_cast<ObjectValue *>(to_engine_block(L, index, type_name, sizeof(ObjectValue)));
}

// Level 0 is the running function; "f" pushes it so its first upvalue can be read. The upvalue and
// the function are both popped, leaving the stack as found.
const char *current_function_name(lua_State *L)
{
    lua_Debug ar;
    if (!lua_getstack(L, 0, &ar))
        return "?";
    if (!lua_getinfo(L, "nf", &ar))
        return "?";
    const char *result = ar.name ? ar.name : "?";
    // Functions registered through add_module_function carry "Table.function" as upvalue 1.
    if (lua_iscfunction(L, -1) && lua_getupvalue(L, -1, 1)) {
        if (lua_type(L, -1) == LUA_TSTRING)
            result = lua_tostring(L, -1); // kept alive by the running closure
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return result;
}

i32 LuaStack::count() const { return lua_gettop(_state) - _base; }

LuaEnvironment &LuaStack::environment() const { return LuaEnvironment::from_state(_state); }

void *LuaStack::upvalue() const
{
    bool replaced = false;
    void *value = engine_function_upvalue(_state, replaced);
    if (replaced)
        error("the function's upvalues were replaced; it no longer runs");
    return value;
}

bool LuaStack::is_none_or_nil(i32 arg) const { return lua_isnoneornil(_state, index(arg)); }
bool LuaStack::is_string(i32 arg) const { return lua_type(_state, index(arg)) == LUA_TSTRING; }
bool LuaStack::is_number(i32 arg) const { return lua_type(_state, index(arg)) == LUA_TNUMBER; }
bool LuaStack::is_table(i32 arg) const { return lua_type(_state, index(arg)) == LUA_TTABLE; }

bool LuaStack::is_vector3(i32 arg) const
{
    return lua_type(_state, index(arg)) == LUA_TLIGHTUSERDATA &&
           environment().vector3_temps().is_live(lua_touserdata(_state, index(arg)));
}
bool LuaStack::is_quaternion(i32 arg) const
{
    return lua_type(_state, index(arg)) == LUA_TLIGHTUSERDATA &&
           environment().quaternion_temps().is_live(lua_touserdata(_state, index(arg)));
}
bool LuaStack::is_matrix4x4(i32 arg) const
{
    return lua_type(_state, index(arg)) == LUA_TLIGHTUSERDATA &&
           environment().matrix4x4_temps().is_live(lua_touserdata(_state, index(arg)));
}

// A unit reference is an odd light userdata that fits in 32 bits and whose bits 1 to 15 give a
// slot below unit_slot_count; 0x00050007 holds slot 3.
bool LuaStack::is_unit_reference(i32 arg) const
{
    if (lua_type(_state, index(arg)) != LUA_TLIGHTUSERDATA)
        return false;
    u64 v = reinterpret_cast<uintptr_t>(lua_touserdata(_state, index(arg)));
    return (v & 1) && v <= 0xFFFFFFFFu && ((v >> 1) & 0x7FFF) < unit_slot_count;
}

f64 LuaStack::get_number(i32 arg) const
{
    i32 i = index(arg);
    if (lua_type(_state, i) != LUA_TNUMBER)
        argument_error(arg, "number");
    return lua_tonumber(_state, i);
}

f32 LuaStack::get_float(i32 arg) const { return f32(get_number(arg)); }

// Truncates toward zero before the range check, so 3.7 gives 3 and -2.5 gives -2; infinities and
// NaN are rejected first since they have no integer part.
i64 LuaStack::get_integer(i32 arg, i64 min, i64 max) const
{
    f64 v = get_number(arg);
    if (!std::isfinite(v))
        argument_message(arg, "integer expected, got %g", v);
    f64 t = std::trunc(v);
    if (t < f64(min) || t > f64(max))
        argument_message(arg, "%.17g out of range [%lld, %lld]", v, (long long)min, (long long)max);
    return i64(t);
}

// nil and a missing argument read as false, so optional flags may be left out; any other
// non-boolean type is an error.
bool LuaStack::get_bool(i32 arg) const
{
    i32 i = index(arg);
    int t = lua_type(_state, i);
    if (t != LUA_TBOOLEAN && t != LUA_TNIL && t != LUA_TNONE)
        argument_error(arg, "boolean");
    return lua_toboolean(_state, i) != 0;
}

// Numbers are accepted too; lua_tolstring turns such a number into a string in its stack slot, and
// the pointer stays valid while that value remains on the stack.
const char *LuaStack::get_string(i32 arg, u64 *out_length) const
{
    i32 i = index(arg);
    int t = lua_type(_state, i);
    if (t != LUA_TSTRING && t != LUA_TNUMBER)
        argument_error(arg, "string");
    size_t length = 0;
    const char *s = lua_tolstring(_state, i, &length);
    if (out_length)
        *out_length = length;
    return s;
}

// A number is formatted into room with Lua's own number format instead of lua_tolstring, so the
// argument keeps its number and the text matches what Lua prints; the pointer lives as long as
// room.
const char *LuaStack::get_text(i32 arg, NumberText &room, u64 *out_length) const
{
    if (!is_number(arg))
        return get_string(arg, out_length); // a string is not converted: nothing is made
    // Written as Lua writes it, so a number names what its text names.
    static_assert(sizeof room.text >= LUAI_MAXNUMBER2STR);
    const int length = std::snprintf(room.text, sizeof room.text, LUA_NUMBER_FMT, lua_tonumber(_state, index(arg)));
    if (out_length)
        *out_length = u64(length > 0 ? length : 0);
    return room.text;
}

NameId64 LuaStack::get_id64(i32 arg) const
{
    NumberText room;
    u64 length = 0;
    const char *s = get_text(arg, room, &length);
    if (length > 0xFFFFFFFFu)
        argument_message(arg, "name too long");
    return NameId64(s, u32(length));
}

// A number among the first number_name_args arguments keeps its text in that argument's
// _number_names slot, so the NameRef outlives this call; later numbers are hashed to an id, and
// strings point at Lua's own bytes.
NameRef LuaStack::get_name(i32 arg) const
{
    if (is_number(arg)) {
        if (arg < 1 || arg > number_name_args)
            return NameRef(get_id64(arg));
        u64 length = 0;
        const char *text = get_text(arg, _number_names[arg - 1], &length);
        return NameRef(text, u32(length));
    }
    u64 length = 0;
    const char *s = get_string(arg, &length);
    if (length > 0xFFFFFFFFu)
        argument_message(arg, "name too long");
    return NameRef(s, u32(length));
}

NameId32 LuaStack::get_id32(i32 arg) const { return NameId32(get_id64(arg)); }

// Pooled temporaries begin with a u32 word, so the floats start four bytes in; a pointer not live
// in the chosen pool, stale ones included, raises an argument error naming the expected type.
f32 *LuaStack::temp_payload(i32 arg, u32 which, const char *expected) const
{
    i32 i = index(arg);
    if (lua_type(_state, i) == LUA_TLIGHTUSERDATA) {
        u8 *p = static_cast<u8 *>(lua_touserdata(_state, i));
        if (is_live_temp(environment(), which, p))
            return reinterpret_cast<f32 *>(p + sizeof(u32));
    }
    argument_error(arg, expected);
}

const f32 *LuaStack::get_vector3(i32 arg) const { return temp_payload(arg, TempVector3, "Vector3"); }
f32 *LuaStack::get_vector3_mutable(i32 arg) const { return temp_payload(arg, TempVector3, "Vector3"); }
const f32 *LuaStack::get_quaternion(i32 arg) const { return temp_payload(arg, TempQuaternion, "Quaternion"); }
f32 *LuaStack::get_quaternion_mutable(i32 arg) const { return temp_payload(arg, TempQuaternion, "Quaternion"); }
const f32 *LuaStack::get_matrix4x4(i32 arg) const { return temp_payload(arg, TempMatrix4x4, "Matrix4x4"); }
f32 *LuaStack::get_matrix4x4_mutable(i32 arg) const { return temp_payload(arg, TempMatrix4x4, "Matrix4x4"); }

// Bits from 16 up stay in place and the slot in bits 1 to 15 moves down to bits 0 to 14, so
// 0x00050007 gives the handle 0x50003.
UnitHandle LuaStack::get_unit_handle(i32 arg) const
{
    if (!is_unit_reference(arg))
        argument_error(arg, "Unit");
    u64 v = reinterpret_cast<uintptr_t>(lua_touserdata(_state, index(arg)));
    return UnitHandle(((v >> 16) << 16) | ((v >> 1) & 0x7FFF));
}

void *LuaStack::get_pointer(i32 arg) const
{
    i32 i = index(arg);
    if (lua_type(_state, i) == LUA_TLIGHTUSERDATA) {
        void *p = lua_touserdata(_state, i);
        if (p && !(reinterpret_cast<uintptr_t>(p) & 1))
            return p;
    }
    argument_error(arg, "engine object");
}

// A null object field marks a released object and gets its own message; serial and part are
// written only when asked for.
void *LuaStack::get_object(i32 arg, const char *type_name, u64 *out_serial, u64 *out_part) const
{
    // The block's own trailer says what it is; its metatable, which a script may swap,
    // says nothing.
    const ObjectValue *value = to_object_value(_state, index(arg), type_name);
    if (!value)
        argument_error(arg, type_name);
    if (!value->object)
        argument_message(arg, "%s has been released", type_name);
    if (out_serial)
        *out_serial = value->serial;
    if (out_part)
        *out_part = value->part;
    return value->object;
}

void LuaStack::push_nil() const { lua_pushnil(_state); }
void LuaStack::push_float(f32 value) const { lua_pushnumber(_state, value); }
void LuaStack::push_number(f64 value) const { lua_pushnumber(_state, value); }
void LuaStack::push_integer(i64 value) const { lua_pushnumber(_state, lua_Number(value)); }
void LuaStack::push_bool(bool value) const { lua_pushboolean(_state, value); }
void LuaStack::push_string(const char *text) const { lua_pushstring(_state, text); }
void LuaStack::push_string(const char *text, u64 length) const { lua_pushlstring(_state, text, length); }
// Text up to 256 bytes is copied to the C stack and pushed at once. Longer text gets a userdata of
// its length as room, and the lookup runs again after that allocation. If the new length still
// fits, the text is copied, pushed as a string and the room removed; if it grew, a larger room is
// made. A null text pushes nil.
void LuaStack::push_engine_text(EngineTextLookup lookup, void *context) const
{
    u64 length = 0;
    const char *text = lookup(*this, context, length);
    char copy[256];
    if (text && length <= sizeof copy) {
        std::memcpy(copy, text, length);
        lua_pushlstring(_state, copy, length);
        return;
    }
    while (text) {
        char *room = static_cast<char *>(lua_newuserdata(_state, length));
        u64 now = 0;
        text = lookup(*this, context, now);
        if (text && now <= length) {
            std::memcpy(room, text, now);
            lua_pushlstring(_state, room, now); // the room is on the stack: no finalizer frees it
            lua_remove(_state, -2);
            return;
        }
        lua_pop(_state, 1); // grown meanwhile: room for the new length
        length = now;
    }
    lua_pushnil(_state);
}

void LuaStack::push_lightuserdata(void *pointer) const { lua_pushlightuserdata(_state, pointer); }

// Each call makes a new userdata holding object, serial and part, tagged with type_name and given
// the type's class table as metatable; push_shared_object reuses one per object.
void LuaStack::push_object(void *object, const char *type_name, u64 serial, u64 part) const
{
    const ObjectValue value{object, serial, part};
    void *block = push_engine_block(_state, type_name, sizeof value);
    std::memcpy(block, &value, sizeof value);
    push_class_table(type_name);
    lua_setmetatable(_state, -2);
}

void LuaStack::push_shared_object(void *object, const char *type_name, u64 serial, u64 part) const
{
    // One cache per type; its values are weak, so a userdata no script holds is collected
    // and the next look-up makes a new one. The registry is shared by the main state and its
    // coroutines; the key holds the object's bits, which need not be an address, and its
    // serial: a later object at the same address gets a value of its own, and a value kept
    // past the first object keeps failing its check.
    char cache_name[96];
    std::snprintf(cache_name, sizeof cache_name, "%s shared values", type_name);
    get_registry_field(_state, cache_name);
    // On first use the cache is created with a metatable whose __mode is "v", stored under
    // cache_name and left on the stack.
    if (!lua_istable(_state, -1)) {
        lua_pop(_state, 1);
        lua_createtable(_state, 0, 0);
        lua_createtable(_state, 0, 1);
        lua_pushliteral(_state, "v");
        lua_setfield(_state, -2, "__mode");
        lua_setmetatable(_state, -2);
        lua_pushvalue(_state, -1);
        lua_setfield(_state, LUA_REGISTRYINDEX, cache_name);
    }
    const ObjectValue key{object, serial, part};
    // The key is the 24 raw bytes of object, serial and part, so the same object with another
    // serial or part gets its own entry.
    lua_pushlstring(_state, reinterpret_cast<const char *>(&key), sizeof key); // cache, key
    lua_pushvalue(_state, -1);
    lua_rawget(_state, -3); // cache, key, value
    // The cache is in the registry, where a script may put anything: a value found is
    // used only when it is this very object's.
    if (const ObjectValue *found = to_object_value(_state, -1, type_name);
        found && found->object == object && found->serial == serial && found->part == part) {
        // Hit: with cache, key, value on the stack, the value replaces the cache and the key is
        // popped, leaving only the value.
        lua_replace(_state, -3);
        lua_pop(_state, 1);
        return;
    }
    // Miss: the unmatched value is popped, a fresh userdata is stored as cache[key], and the cache
    // is popped so only the userdata remains.
    lua_pop(_state, 1);
    push_object(object, type_name, serial, part); // cache, key, userdata
    lua_pushvalue(_state, -1);
    lua_insert(_state, -4); // userdata, cache, key, userdata
    lua_rawset(_state, -3);
    lua_pop(_state, 1);
}

// On a registry miss the environment builds the table on its main state and lua_xmove carries it
// here, which needs both states to share one global state, as a coroutine of it does.
void LuaStack::push_class_table(const char *type_name) const
{
    // The registry is shared by the main state and its coroutines.
    get_registry_field(_state, type_name);
    if (lua_istable(_state, -1))
        return;
    lua_pop(_state, 1);
    LuaEnvironment &env = environment();
    env.class_table(type_name);
    lua_xmove(env.state(), _state, 1);
}
void LuaStack::push_unit_reference(UnitHandle handle) const
{
    lua_pushlightuserdata(_state, reinterpret_cast<void *>(uintptr_t(unit_reference_value(handle))));
}
void LuaStack::push_registry_reference(i32 reference) const { lua_rawgeti(_state, LUA_REGISTRYINDEX, reference); }
void LuaStack::push_copy(i32 arg) const { lua_pushvalue(_state, index(arg)); }
void LuaStack::pop(i32 n) const { lua_settop(_state, -n - 1); }

// The value points into the environment's frame pool; with the pool full the call raises a script
// error instead of pushing.
void LuaStack::push_vector3(f32 x, f32 y, f32 z) const
{
    Vector3Temp *t = environment().make_vector3(x, y, z);
    if (!t)
        error("too many temporary Vector3 values this frame (limit %u)", temp_max_entries);
    lua_pushlightuserdata(_state, t);
}

void LuaStack::push_quaternion(f32 x, f32 y, f32 z, f32 w) const
{
    QuaternionTemp *t = environment().make_quaternion(x, y, z, w);
    if (!t)
        error("too many temporary Quaternion values this frame (limit %u)", temp_max_entries);
    lua_pushlightuserdata(_state, t);
}

void LuaStack::push_matrix4x4(const f32 *m16) const
{
    Matrix4x4Temp *t = environment().make_matrix4x4(m16);
    if (!t)
        error("too many temporary Matrix4x4 values this frame (limit %u)", temp_max_entries);
    lua_pushlightuserdata(_state, t);
}

// Gives for example "chunk:line: bad argument #2 to 'Table.function' (Vector3 expected, got
// number)".
void LuaStack::argument_error(i32 arg, const char *expected) const
{
    lua_pushfstring(_state, "bad argument #%d to '%s' (%s expected, got %s)", arg, current_function_name(_state),
                    expected, kind_name(_state, index(arg)));
    raise_with_where(_state);
}

// The formatted text is cut to 255 characters before it goes into the message.
void LuaStack::argument_message(i32 arg, const char *format, ...) const
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lua_pushfstring(_state, "bad argument #%d to '%s' (%s)", arg, current_function_name(_state), text);
    raise_with_where(_state);
}

void LuaStack::error(const char *format, ...) const
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lua_pushfstring(_state, "%s: %s", current_function_name(_state), text);
    raise_with_where(_state);
}

} // namespace tallow

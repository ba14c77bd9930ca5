#pragma once
// The argument cursor every script binding reads its arguments through, and the result
// of every load or protected call.
//
//   static int vector3_length(lua_State *L)
//   {
//       LuaStack stack(L);
//       const f32 *v = stack.get_vector3(1);      // raises "bad argument #1 to 'Vector3.length' ..."
//       stack.push_float(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
//       return 1;
//   }
//
// Readers named get_* check the argument and raise a Lua error naming the function and the
// argument when it is of the wrong kind, out of range, stale or missing; opt_* readers take
// a default for an absent or nil argument. A raised error unwinds to the nearest protected
// call, which reports it; no binding crashes the engine whatever a script passes. Bindings
// run on the thread that owns the state; a raised error skips C++ destructors, so bindings
// keep no objects with destructors alive across a get_* call.
//
// A Lua allocation (a new table, string or userdata: lua_createtable, push_string,
// push_object, get_string of a number, which converts it in place) can step the collector
// once a script has restarted it, and a finalizer (`__gc`) may then release a world, destroy
// a unit or unload a package. So a binding reads engine state only after its allocations, or
// looks its objects up again after them (get_world, the unit readers: they raise for what is
// gone); engine text goes through push_engine_text, which copies it out before the string is
// made. get_text reads a text argument without converting a number in place. The other
// readers and the pushes of numbers, booleans, unit references and temporaries allocate
// nothing; a raised error allocates, but leaves the binding.

#include "foundation/strings/name_ref.h"
#include "foundation/types.h"

struct lua_State;

namespace tallow {

class LuaEnvironment;
class LuaStack;

/// Outcome of a load or protected call: after success the results lie above `base`;
/// after failure the message is the top value. Callers pop back to their own top.
struct CallResult {
    lua_State *state = nullptr;
    i32 base = 0;
    bool error = false;
};

/// Room for a number's text (LuaStack::get_text).
struct NumberText {
    char text[32];
};

/// Looks engine text up for LuaStack::push_engine_text: the text and its length in bytes, or
/// null for none. May raise when what owns the text is gone.
using EngineTextLookup = const char *(*)(const LuaStack &stack, void *context, u64 &out_length);

/// What the full userdata of an engine object holds: the object's address (null once
/// released; code that releases an object writes null over this first field), the serial
/// that tells it from a later object at the same address (0: none) and, for a value that
/// names a part of its object (an actor of a World), which part.
struct ObjectValue {
    void *object;
    u64 serial;
    u64 part;
};

/// Engine blocks: full userdata whose bytes the engine wrote and reads back (object values,
/// the records behind engine functions, the AI's thread pool). A script can swap a
/// userdata's metatable (debug.setmetatable), make small ones (newproxy) and move them
/// between tables, upvalues and the registry, but never write a userdata's bytes: so a
/// block carries its kind in a trailer after the payload, and is read back only when its
/// size and trailer say it is of the kind asked for. Nothing here reads a metatable or runs
/// Lua code.
///
/// Pushes a new block for `kind` of `size_bytes` (zeroed) and returns its payload. A Lua
/// allocation (see above); raises only for memory.
void *push_engine_block(lua_State *state, const char *kind, u64 size_bytes);
/// The payload of the block at stack `index` when it was made for `kind` with `size_bytes`;
/// null for any other value. Never raises.
void *to_engine_block(lua_State *state, i32 index, const char *kind, u64 size_bytes);
/// The object value at `index` when it is a value of the script table `type_name` (made by
/// push_object or push_shared_object); null for anything else. Never raises: for finalizers
/// and for values the engine keeps in tables a script can reach.
ObjectValue *to_object_value(lua_State *state, i32 index, const char *type_name);

/// Pushes registry[name], read raw: a script can reach the registry (debug.getregistry)
/// and give it a metatable, whose metamethods must not run (or raise) inside the engine.
void get_registry_field(lua_State *state, const char *name);
/// registry[name] = the value on top (popped), set raw.
void set_registry_field(lua_State *state, const char *name);

/// Unit handle as scripts see it: generation in the high 16 bits, slot in the low 16 bits.
using UnitHandle = u32;
/// Slots of the unit handle table; a decoded slot at or above this is no unit.
constexpr u32 unit_slot_count = 16384;

/// The odd light-userdata value that stands for a unit handle in scripts.
constexpr u64 unit_reference_value(UnitHandle handle)
{
    return (u64(handle >> 16) << 16) | (u64(handle & 0x7FFF) << 1) | 1u;
}

class LuaStack {
  public:
    /// Arguments are numbered from `base` + 1; a binding uses base 0.
    explicit LuaStack(lua_State *state, i32 base = 0) : _state(state), _base(base) {}

    lua_State *state() const { return _state; }
    i32 base() const { return _base; }
    /// Stack index of argument `arg` (positive: relative to base; negative: from the top).
    i32 index(i32 arg) const { return arg > 0 ? _base + arg : arg; }
    /// Number of values above base.
    i32 count() const;
    LuaEnvironment &environment() const;
    /// The upvalue given to add_module_function (null when none). Read from the engine
    /// function's own record, which no script can write; raises when a script replaced it.
    void *upvalue() const;

    // Queries (never raise).
    bool is_none_or_nil(i32 arg) const;
    bool is_string(i32 arg) const;
    bool is_number(i32 arg) const;
    bool is_table(i32 arg) const;
    bool is_vector3(i32 arg) const;
    bool is_quaternion(i32 arg) const;
    bool is_matrix4x4(i32 arg) const;
    bool is_unit_reference(i32 arg) const;

    // Checked readers (raise a Lua error on a wrong argument).
    f32 get_float(i32 arg) const;
    f64 get_number(i32 arg) const;
    /// An integral number within [min, max].
    i64 get_integer(i32 arg, i64 min = -(i64(1) << 53), i64 max = i64(1) << 53) const;
    bool get_bool(i32 arg) const;
    /// A string, or a number converted to one in place (a Lua allocation: see above).
    const char *get_string(i32 arg, u64 *out_length = nullptr) const;
    /// The same text, with a number's written into `room` instead (the argument stays a
    /// number): allocates nothing. Valid while the argument and `room` live.
    const char *get_text(i32 arg, NumberText &room, u64 *out_length = nullptr) const;
    /// The name of a string, or of a number's text (allocates nothing).
    NameId64 get_id64(i32 arg) const;
    /// The name string at `arg` with its id, for lookups whose messages say the name as the
    /// script wrote it (NameLabel); the text lives while the argument stays on the stack. A
    /// number is read as its text without being converted (allocates nothing): that text
    /// lives as long as this cursor (arguments 1 to 8; a later one gives the id alone).
    NameRef get_name(i32 arg) const;
    NameId32 get_id32(i32 arg) const;
    /// Payload (x, y, z) of a live Vector3 temporary.
    const f32 *get_vector3(i32 arg) const;
    f32 *get_vector3_mutable(i32 arg) const;
    /// Payload (x, y, z, w) of a live Quaternion temporary.
    const f32 *get_quaternion(i32 arg) const;
    f32 *get_quaternion_mutable(i32 arg) const;
    /// Payload (16 floats) of a live Matrix4x4 temporary.
    const f32 *get_matrix4x4(i32 arg) const;
    f32 *get_matrix4x4_mutable(i32 arg) const;
    /// Handle of a unit reference (decoded and range-checked; liveness is the caller's).
    UnitHandle get_unit_handle(i32 arg) const;
    /// A non-null, even light userdata (an engine object pointer handed out before).
    void *get_pointer(i32 arg) const;
    /// The address held by an object value of the script table `type_name` (push_object),
    /// and in `out_serial` and `out_part` what it was pushed with. Raises for any other
    /// value (a userdata of another kind, whatever its metatable) and for a released one.
    void *get_object(i32 arg, const char *type_name, u64 *out_serial = nullptr, u64 *out_part = nullptr) const;

    f32 opt_float(i32 arg, f32 fallback) const { return is_none_or_nil(arg) ? fallback : get_float(arg); }
    i64 opt_integer(i32 arg, i64 fallback, i64 min = -(i64(1) << 53), i64 max = i64(1) << 53) const
    {
        return is_none_or_nil(arg) ? fallback : get_integer(arg, min, max);
    }
    bool opt_bool(i32 arg, bool fallback) const { return is_none_or_nil(arg) ? fallback : get_bool(arg); }
    const char *opt_string(i32 arg, const char *fallback) const
    {
        return is_none_or_nil(arg) ? fallback : get_string(arg);
    }

    // Pushers. Temporaries raise a Lua error when the frame's limit is reached, so
    // push them only from bindings (inside a protected call).
    void push_nil() const;
    void push_float(f32 value) const;
    void push_number(f64 value) const;
    void push_integer(i64 value) const;
    void push_bool(bool value) const;
    void push_string(const char *text) const;
    void push_string(const char *text, u64 length) const;
    /// Pushes engine-owned text (nil when `lookup` finds none). Making the string can run a
    /// finalizer that frees the text, so the text is copied out first: a short one to the C
    /// stack, a longer one into the string's room, made first and filled from a second lookup.
    void push_engine_text(EngineTextLookup lookup, void *context) const;
    /// The same with a callable `const char *(const LuaStack &, u64 &out_length)`.
    template <class Lookup> void push_engine_text(Lookup lookup) const
    {
        push_engine_text(
            [](const LuaStack &stack, void *context, u64 &out_length) {
                return (*static_cast<Lookup *>(context))(stack, out_length);
            },
            &lookup);
    }
    void push_lightuserdata(void *pointer) const;
    /// A new full userdata holding `object`, with the script table `type_name` as its
    /// metatable (read back with get_object). `serial`, when the object has one, tells it
    /// from a later object at the same address: the bindings compare it on every use.
    /// `part` names a part of the object (the value is then the part's, not the object's).
    void push_object(void *object, const char *type_name, u64 serial = 0, u64 part = 0) const;
    /// As push_object, but the same userdata for the same `object`, serial and type while a
    /// script holds it (a weak cache in the registry), so that two look-ups of one engine
    /// object compare equal and index a table alike. For values that name an object (a
    /// handle or an address) without owning it: the bindings check it on every use.
    void push_shared_object(void *object, const char *type_name, u64 serial = 0, u64 part = 0) const;
    /// Pushes the script table `type_name` (registry and global), made on first use; on
    /// this cursor's state, which may be a coroutine of the environment's.
    void push_class_table(const char *type_name) const;
    void push_unit_reference(UnitHandle handle) const;
    void push_registry_reference(i32 reference) const;
    void push_copy(i32 arg) const;
    void push_vector3(f32 x, f32 y, f32 z) const;
    void push_quaternion(f32 x, f32 y, f32 z, f32 w) const;
    void push_matrix4x4(const f32 *m16) const;
    /// Pops n values.
    void pop(i32 n) const;

    /// Raises "bad argument #n to 'Table.function' (expected, got kind)".
    [[noreturn]] void argument_error(i32 arg, const char *expected) const;
    /// Raises "bad argument #n to 'Table.function' (message)".
    [[noreturn]] void argument_message(i32 arg, const char *format, ...) const __attribute__((format(printf, 3, 4)));
    /// Raises "Table.function: message".
    [[noreturn]] void error(const char *format, ...) const __attribute__((format(printf, 2, 3)));

  private:
    f32 *temp_payload(i32 arg, u32 which, const char *expected) const;

    static constexpr i32 number_name_args = 8;

    lua_State *_state;
    i32 _base;
    mutable NumberText _number_names[number_name_args]; // get_name's texts of number arguments
};

/// Name of the running native function as registered ("Vector3.length"), or what Lua
/// knows of it; for error messages.
const char *current_function_name(lua_State *state);

} // namespace tallow

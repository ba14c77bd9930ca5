#pragma once
// The host of one Lua state: script files from "lua" resources, `require` with a recorded
// load order, reload, the protected calls through which the engine enters Lua, the
// temporary math values handed to scripts and the per-frame collection budget.
//
//   LuaEnvironment env(script_source);           // check env.is_valid()
//   register_script_api(env, &application, application.resource_manager(), script_allocator, register_application_api);
//   CallResult r = env.require("boot");
//   if (r.error) log_message("Lua", "%s", lua_tostring(r.state, -1));
//   env.call_function("init");
//
// The game owns the main environment; each job thread that runs script jobs owns one more
// (script/runtime/script_jobs.h). An environment is used by one thread at a time; its Lua state
// has no lock. Every entry into Lua is a protected call: no Lua error escapes into engine
// code. The collector, too, runs only inside protected calls (it is stopped outside them), so
// a finalizer that raises is an error of that call, never an unprotected one. Error values
// are logged through `error_text`, which runs none of their metamethods. Messages are logged under the category "Lua". Each protected call records the Lua
// traceback of its error where it was raised; whoever reports the error logs it after the
// message with `log_traceback`, one line per frame.

#include "foundation/containers/hash_map.h"
#include "foundation/memory/allocator.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/types.h"
#include "script/runtime/gc_budget.h"
#include "script/runtime/lua_flow_script.h"
#include "script/runtime/lua_stack.h"
#include "script/runtime/temp_values.h"

#include <atomic>

struct lua_State;

namespace tallow {

/// A native Lua function (the lua_CFunction of the Lua API).
using LuaFunction = int (*)(lua_State *);
/// The body of a protected call the engine makes (LuaEnvironment::protected_call): the state
/// and the context the engine gave, which reaches it through no Lua value.
using LuaBody = int (*)(lua_State *, void *context);

/// Where an environment finds its script files: the loaded "lua" resources.
class IScriptSource {
  public:
    virtual ~IScriptSource() = default;
    /// The bytes of the "lua" resource `name` (given without ".lua"): a u32 little-endian
    /// length followed by that many bytes of source or precompiled chunk. False when no
    /// such resource is loaded. Called on the environment's thread.
    virtual bool find_script(const char *name, const u8 *&out_data, u64 &out_size) = 0;
    /// Why `name` was not found, appended to "script not found: NAME" (null: nothing more
    /// is known). Called on the environment's thread.
    virtual const char *why_not_found(const char *) { return nullptr; }
};

/// Kinds of values that flow graphs pass to script calls (`call_method_with_args`,
/// `do_string`). values[i] points at: 1 a u32 unit handle; 4 three f32; 5 an f32; 6 a u32;
/// 8 a u64 id; 9 four f32. For 2 and 3 the pointer itself is pushed as light userdata; for
/// 7 it is a zero-terminated string. Codes above 9 push nothing.
enum class FlowValueType : u32 {
    None = 0,
    Unit = 1,
    Pointer = 2,
    Object = 3,
    Vector3 = 4,
    Float = 5,
    Bool = 6,
    String = 7,
    Id64 = 8,
    Quaternion = 9,
};

/// An event handed to `callback`: a unit event (tag unit_event_tag) passes its unit to the
/// script method as the second argument.
struct ScriptEvent {
    u32 tag = 0;
    UnitHandle unit = 0;
};
constexpr u32 unit_event_tag = 0x94B65FC5;
/// "No reference" for `callback`.
constexpr i32 no_script_reference = -2;

class LuaEnvironment {
  public:
    /// Builds the state over a "lua" allocator drawn from `parent`. `source` (may be null:
    /// every file is then missing) must outlive the environment. Check is_valid().
    explicit LuaEnvironment(IScriptSource *source, Allocator &parent);
    ~LuaEnvironment();
    LuaEnvironment(const LuaEnvironment &) = delete;
    LuaEnvironment &operator=(const LuaEnvironment &) = delete;

    /// False when construction failed (out of memory); nothing else may be called then.
    bool is_valid() const { return _state != nullptr; }
    lua_State *state() const { return _state; }
    /// The environment that owns `state` (every state made by a LuaEnvironment).
    static LuaEnvironment &from_state(lua_State *state);

    /// The "lua" allocator: every allocation of the state and of the temporaries.
    Allocator &allocator() { return _allocator; }
    /// Bytes of the Lua heap (as the state counts them); the temporaries not included.
    u64 allocated_bytes() const { return _allocated_bytes.load(std::memory_order_relaxed); }
    u64 allocation_count() { return _allocator.allocation_count(); }

    /// Runs the script file `name`; all its results lie above the result's base. A missing
    /// script fails with "script not found: NAME".
    CallResult load_file(const char *name);
    /// Runs `name` once; later calls return the value kept in package.loaded (on top). The
    /// bookkeeping in `package` runs inside the protected call, so a raising metatable there
    /// is an error result.
    CallResult require(const char *name);
    /// Re-runs every required file in first-require order; errors are logged and skipped.
    void reload_all();
    /// Protected call of the function below `argument_count` arguments. The error value is
    /// left as raised; its traceback is recorded for `log_traceback`. Entering it raises
    /// nothing.
    CallResult pcall(i32 argument_count, i32 result_count);
    /// Runs `body(state, context)` as a protected call, with the `argument_count` values on
    /// top of the stack as its arguments; like `pcall`, entering it raises nothing (no closure
    /// is made for `body`). How engine code that holds state (a bracket, a lock, a flag) runs
    /// Lua work that may raise: push only what cannot raise (numbers, booleans, values
    /// already on the stack), hand pointers over as the context, and do the rest inside
    /// `body`. The body and its context come from the environment, not from a Lua value: a
    /// script that reaches the entry (the debug library reaches the registry and sees every
    /// call) runs nothing of its own choosing. The body's Lua arguments are the script's to
    /// see, and are checked like any script value.
    CallResult protected_call(LuaBody body, void *context, i32 argument_count, i32 result_count);
    /// Pushes obj[key] for the object at `object_index`, metamethods included, through a
    /// protected call: nil (the error logged) when the lookup raises.
    void push_field(i32 object_index, const char *key);
    /// Logs, under "Lua", the traceback recorded when the error value on top of the stack was
    /// raised: "stack traceback:" and then one line per frame. Nothing when that value did
    /// not come from a protected call of this environment (a compile error has none).
    void log_traceback();
    /// Resets the temporaries, then calls global `name` with the values above args' base
    /// (none when args is null) as arguments, keeping all results. A missing global fails
    /// as a call of nil.
    CallResult call_function(const char *name, const LuaStack *args = nullptr);
    /// Logs the error value on top of the stack with `format` (one %s), its traceback, and
    /// calls the error handler: how a failed callback of a binding is reported.
    void report_error(const char *format);
    // Calls on behalf of events and flow graphs, and push_field: script/runtime/lua_callbacks.cpp.

    /// Calls registry[reference]:method(unit?) for an event; errors are logged and reported
    /// to the error handler. The stack is left as it was. This and the flow calls below run
    /// whole inside a protected call: whatever raises on the way (a script's metamethod, a
    /// finalizer, memory running out) is reported like the method's own error, and nothing
    /// unwinds into the caller (a World's flow run).
    void callback(i32 reference, const char *method, const ScriptEvent &event);
    /// The same for a flow node: `caller` says which graph and node call (for example
    /// "unit #ID[...] flow (units/gem.unit), script_event node 'tell'"). A missing method is then logged once
    /// per caller and method, with the caller and the methods the object has.
    void callback(i32 reference, const char *method, const ScriptEvent &event, const char *caller);
    /// Pushes `table.function` (or global `function` when table is null); false, with a
    /// warning and nothing pushed, when either is missing.
    bool call_method(const char *table, const char *function);
    /// Flow calls: `table.function(values...)` or `table.function({names[i] = values[i]})`.
    /// Errors are logged and reported to the error handler; the stack is left as it was.
    void call_method_with_args(const char *table, const char *function, u32 count, const FlowValueType *types,
                               const void *const *values);
    void call_method_with_table(const char *table, const char *function, u32 count, const FlowValueType *types,
                                const void *const *values, const char *const *names);
    /// Compiles and runs `code` with the flow values as its `...`; errors logged and reported.
    void do_string(const char *code, u32 count = 0, const FlowValueType *types = nullptr,
                   const void *const *values = nullptr);
    /// Pushes one flow value (nothing for codes above 9).
    void push_flow_value(FlowValueType type, const void *value);

    /// Called after an error in a callback, flow call or do_string (the game pauses).
    void set_error_handler(void (*handler)(void *user), void *user)
    {
        _error_handler = handler;
        _error_handler_user = user;
    }

    // Temporary math values (valid until the next call_function or Script.set_temp_count).
    Vector3Temp *make_vector3(f32 x, f32 y, f32 z);
    QuaternionTemp *make_quaternion(f32 x, f32 y, f32 z, f32 w);
    Matrix4x4Temp *make_matrix4x4(const f32 *m16);
    TempArray<Vector3Temp> &vector3_temps() { return _vector3_temps; }
    TempArray<QuaternionTemp> &quaternion_temps() { return _quaternion_temps; }
    TempArray<Matrix4x4Temp> &matrix4x4_temps() { return _matrix4x4_temps; }
    void reset_temps();

    /// One frame's collection budget; see script/runtime/gc_budget.h. From the first call on,
    /// the collector of this state works only in these steps (each a protected call; a
    /// finalizer's error is reported like a callback's). Until then, and in states never
    /// given a budget (the job threads'), it runs as Lua paces it, inside protected calls only.
    void collect_garbage();
    GcStatistics &gc_statistics() { return _gc; }

    // Registration helpers (script/runtime/registration.cpp). Every native function is stored as a
    // closure whose first upvalue is its name "Table.function" (for error messages); the
    // optional upvalue is kept in the function's engine record and read with
    // LuaStack::upvalue().

    /// Leaves the script table `name` on the stack, creating it (global and registry[name],
    /// `__index` = itself, `_name` = name) when it does not exist yet.
    void class_table(const char *name);
    /// Stores `function` in the script table `table` under `name`.
    void add_module_function(const char *table, const char *name, LuaFunction function, void *upvalue = nullptr);
    /// Stores `function` under `name` (e.g. "__call") in the metatable of the script table.
    void add_module_metamethod(const char *table, const char *name, LuaFunction function, void *upvalue = nullptr);
    /// Stores a number constant in the script table.
    void add_module_number(const char *table, const char *name, f32 value);
    /// Sets a global function.
    void add_global_function(const char *name, LuaFunction function);
    /// Makes the global table `table` the metatable every light userdata shares.
    void set_lightuserdata_metatable(const char *table);
    /// Pushes global `name` (read raw: no metamethod of _G runs) and returns a cursor whose
    /// base is that value (arguments pushed after it are the cursor's arguments).
    LuaStack get_global(const char *name);
    /// Releases a registry reference.
    void unref(i32 reference);

    /// True while the state closes (finalizers run by lua_close): every engine function
    /// raises "NAME: the game is closing" then (registration.cpp).
    bool is_closing() const { return _closing; }
    /// The error value at `index` as text, without running any of its metamethods: the
    /// string (or number), else what kind of value was raised ("(error value is a table)").
    static const char *error_text(lua_State *state, i32 index);

    /// Most objects keep_object keeps.
    static constexpr u32 max_kept_objects = 16;
    /// Keeps `object` (a service's context: what its engine functions are registered with)
    /// for the environment's life; `release(object)` runs when the environment goes, after
    /// the state has closed and its finalizers have run. No Lua value owns it, so no script
    /// can have it collected while engine functions still point at it. False, with nothing
    /// kept, when max_kept_objects are kept already.
    [[nodiscard]] bool keep_object(void *object, void (*release)(void *object));

    /// Records that a script value owns `object` (a Flock, a raycast's record): when the value
    /// goes without its finalizer freeing it (a script removed or swapped its metatable with
    /// the debug library, so the collector finds no __gc), `release(object, user)` runs when
    /// the environment goes, after the state has closed. The value's finalizer forgets the
    /// object before it frees it. False, with nothing recorded, when memory runs out: the
    /// caller frees the object and raises.
    [[nodiscard]] bool own_object(void *object, void (*release)(void *object, void *user), void *user);
    /// Forgets an object own_object recorded (its value's finalizer frees it now).
    void forget_owned_object(void *object);

    /// What the Worlds this state's scripts make call for their flow graphs; lives as long as
    /// the environment (no Lua value owns it, so no script can have it collected).
    LuaFlowScript &flow_script() { return _flow_script; }

    /// The object the script API reaches (the Application); set by the registration driver.
    void set_application(void *application) { _application = application; }
    void *application() const { return _application; }

  private:
    static void *allocate_hook(void *user, void *block, size_t old_size, size_t new_size);
    /// load_file that also tells whether the script was found (so nothing ran).
    CallResult load_file(const char *name, bool &found);
    /// The body of `require`, run inside its protected call (the context: the name).
    static int require_body(lua_State *L, void *context);
    /// The body of `reload_all`, run inside its protected call.
    static int reload_body(lua_State *L, void *context);
    /// The message handler of every protected call: records the traceback where the error
    /// was raised and leaves the error value as it is, so scripts that catch it see what they
    /// threw. An error re-raised on its way out of nested calls (a failing `require` inside
    /// a call) keeps the traceback of the place that raised it first.
    static int traceback_handler(lua_State *L);
    /// The entry of protected_call (registry[_body_reference]): runs the pending body.
    static int run_pending_body(lua_State *L);
    /// Enters the pending body with the arguments on top of the stack.
    CallResult enter_pending_body(i32 argument_count, i32 result_count);
    /// A step (or a full collection) as a protected call; true when it completed a cycle.
    bool protected_collect(bool full);
    /// Runs a flow call's body (its arguments at `call`) through protected_call, reporting
    /// an error of the body itself.
    void run_flow_call(LuaBody body, const void *call);

    lua_State *_state = nullptr;
    std::atomic<u64> _allocated_bytes{0};
    TraceAllocator _allocator; // "lua"; declared before the temporaries, released after them
    IScriptSource *_source;
    TempArray<Vector3Temp> _vector3_temps;
    TempArray<Matrix4x4Temp> _matrix4x4_temps;
    TempArray<QuaternionTemp> _quaternion_temps;
    GcStatistics _gc;
    void *_application = nullptr;
    LuaFlowScript _flow_script{*this};
    struct KeptObject {
        void *object;
        void (*release)(void *object);
    };
    KeptObject _kept[max_kept_objects] = {};
    u32 _kept_count = 0;
    struct OwnedObject {
        void (*release)(void *object, void *user) = nullptr;
        void *user = nullptr;
    };
    HashMap<void *, OwnedObject> _owned{_allocator}; // what script values own, by address
    i32 _body_reference = 0;   // registry: the entry of protected_call
    struct PendingBody {
        LuaBody body = nullptr;
        void *context = nullptr;
    };
    PendingBody _pending_body; // what the entry runs next, set just before it is entered
    i32 _handler_reference = 0;   // registry: the message handler of every protected call
    i32 _error_references[2] = {}; // registry: the error value last recorded, its traceback (false: none)
    i32 _collect_reference = 0;    // registry: one protected collection step
    u32 _pcall_depth = 0;         // protected calls of this environment now running
    bool _budgeted_collection = false; // collect_garbage drives the collector
    bool _closing = false;
    void (*_error_handler)(void *user) = nullptr;
    void *_error_handler_user = nullptr;
};

} // namespace tallow

/*
 * Runs a named script function once per queued unit on the job threads. add_job queues
 * function-and-unit items and set_job_global queues number globals, with every name copied into
 * one character buffer and referred to by offset. run passes the items as stream 0 and a RunShared
 * as shared stream 1 to one job, waits for it, clears the queues and returns the number of failed
 * batches. Each worker must first own a LuaEnvironment made by create_script_thread_lua_state, for
 * instance through run_on_every_job_thread. script_job_main reads that thread-local state.
 */
#include "script/runtime/script_jobs.h"

#include "foundation/threads/job.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "script/runtime/lua_environment.h"

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace tallow {

namespace {

// Null until create_script_thread_lua_state runs on this thread, and again after destroy.
thread_local LuaEnvironment *thread_script_state = nullptr;

/// What every batch of one run shares (stream 1 of the job).
struct RunShared {
    // globals and names point into ScriptJobs' arrays and stay valid only while run waits.
    // Global::name and Item::function are offsets into names.
    const ScriptJobs::Global *globals;
    u32 global_count;
    const char *names;
    u32 error_pause_ms;
    // Batches on different workers add to this at the same time.
    std::atomic<u32> failed_batches{0};
};

struct Broadcast {
    void (*function)(void *user);
    void *user;
};

// The Broadcast lives on the stack of run_on_every_job_thread, which waits for the job, so it
// outlives every call.
void broadcast_job(const JobContext &context)
{
    auto *b = static_cast<Broadcast *>(context.data);
    b->function(b->user);
}

// Protected bodies: making a name's string may raise (memory running out), which outside a
// protected call would end the program.

/// Sets the run's number globals (the context: the RunShared) with raw sets: a script's
/// metatable on _G has no say.
int set_job_globals(lua_State *L, void *context)
{
    // Only number globals are set. A name set twice appears twice and is set in order, so the
    // later value wins.
    const RunShared &shared = *static_cast<const RunShared *>(context);
    for (u32 g = 0; g < shared.global_count; ++g) {
        const ScriptJobs::Global &global = shared.globals[g];
        if (global.kind != script_job_global_number)
            continue;
        lua_pushstring(L, shared.names + global.name);
        lua_pushnumber(L, global.value);
        lua_rawset(L, LUA_GLOBALSINDEX);
    }
    return 0;
}

/// Returns the global named by the context (its text), read raw.
int find_job_function(lua_State *L, void *name)
{
    // A missing global pushes nil. The pcall of that nil then fails, and the batch is counted as
    // failed.
    lua_pushstring(L, static_cast<const char *>(name));
    lua_rawget(L, LUA_GLOBALSINDEX);
    return 1;
}

} // namespace

LuaEnvironment *script_thread_lua_state() { return thread_script_state; }

LuaEnvironment *create_script_thread_lua_state(Allocator &allocator, IScriptSource *source)
{
    // A state that fails is_valid is deleted, and the thread is left with null, so its batches
    // fail with the no-state message.
    LuaEnvironment *env = make_new<LuaEnvironment>(allocator, source, default_allocator());
    if (env && !env->is_valid()) {
        delete_with_allocator(allocator, env);
        env = nullptr;
    }
    thread_script_state = env;
    return env;
}

void destroy_script_thread_lua_state(Allocator &allocator)
{
    // thread_script_state is per thread, so this deletes the state of the calling thread only.
    delete_with_allocator(allocator, thread_script_state);
    thread_script_state = nullptr;
}

void run_on_every_job_thread(JobSystem &jobs, const char *job_name, void (*function)(void *user), void *user)
{
    Broadcast b{function, user};
    JobId id = jobs.add_job_to_all_workers(JobItem{broadcast_job, &b, job_name, 0});
    jobs.wait_for_job(id);
}

ScriptJobs::ScriptJobs(JobSystem &jobs)
    : _allocator("script_jobs", default_allocator()), _jobs(jobs), _items(_allocator), _globals(_allocator),
      _names(_allocator)
{
}

ScriptJobs::~ScriptJobs() = default;

u32 ScriptJobs::copy_name(const char *name)
{
    // Appends the name with its zero and returns where it starts: "a" then "bc" give offsets 0 and
    // 2 in "a\0bc\0".
    u32 offset = _names.size();
    u64 length = std::strlen(name);
    for (u64 i = 0; i <= length; ++i)
        _names.push_back(name[i]);
    return offset;
}

void ScriptJobs::add_job(const char *function, UnitHandle unit)
{
    // Consecutive items of one function share one name, so a batch looks it up once.
    if (_last_function == 0xFFFFFFFFu || std::strcmp(_names.data() + _last_function, function) != 0)
        _last_function = copy_name(function);
    _items.push_back(Item{_last_function, unit});
}

void ScriptJobs::set_job_global(const char *name, f32 value)
{
    // Each global copies its name again; there is no lookup of names already copied.
    _globals.push_back(Global{copy_name(name), script_job_global_number, value});
}

u32 ScriptJobs::run()
{
    u32 failed = 0;
    // With no items no job runs, and queued globals are dropped unused.
    if (_items.size() > 0) {
        RunShared shared;
        shared.globals = _globals.data();
        shared.global_count = _globals.size();
        shared.names = _names.data();
        shared.error_pause_ms = _error_pause_ms;
        Job job("script_job");
        JobData data(job);
        // Stream 0 advances one Item per entry. The shared stream has stride 0, so every batch
        // reads the same RunShared.
        data.set_stream(0, JobStream{_items.data(), u32(sizeof(Item))});
        data.set_stream(1, JobStream{&shared, 0}, stream_kind_shared);
        data.set_count(_items.size());
        job.set_function(script_job_main);
        JobId id = _jobs.run_job_and_release(job);
        _jobs.wait_for_job(id);
        // Counts failed batches, not items: a batch stops at its first error.
        failed = shared.failed_batches.load();
    }
    _items.resize(0);
    _globals.resize(0);
    _names.resize(0);
    // Offsets into the cleared names buffer would be stale, so the next add_job must copy its name
    // again.
    _last_function = 0xFFFFFFFFu;
    return failed;
}

void ScriptJobs::script_job_main(const JobData &batch)
{
    auto *shared = batch.stream_as<RunShared>(1);
    const Item *items = batch.stream_as<const Item>(0);
    LuaEnvironment *env = script_thread_lua_state();
    // Without a state on this worker, the whole batch is counted as failed.
    if (!env) {
        log_message("Lua", "Script job error: this job thread has no script state");
        shared->failed_batches.fetch_add(1);
        return;
    }
    lua_State *L = env->state();
    // Logs the error on top of the stack with a traceback, counts the batch, empties the stack
    // and, when error_pause_ms is nonzero, sleeps this worker.
    auto fail = [&] {
        log_message("Lua", "Script job error %s", LuaEnvironment::error_text(L, -1));
        env->log_traceback();
        shared->failed_batches.fetch_add(1);
        lua_settop(L, 0);
        if (shared->error_pause_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(shared->error_pause_ms));
    };
    // Starting from an empty stack places the looked-up function at index 1.
    lua_settop(L, 0);
    // Globals are set again in every batch because each batch may run on a different worker's
    // state.
    if (env->protected_call(set_job_globals, shared, 0, 0).error) {
        fail();
        return;
    }
    u32 previous = 0xFFFFFFFFu;
    for (u32 i = 0; i < batch.count(); ++i) {
        // Clears the temporaries before each item runs.
        env->reset_temps();
        // Consecutive items share one name offset, so the function is looked up only when the
        // offset changes.
        if (items[i].function != previous) {
            lua_settop(L, 0);
            if (env->protected_call(find_job_function, const_cast<char *>(shared->names + items[i].function), 0, 1)
                    .error) {
                fail();
                break;
            }
            previous = items[i].function;
        }
        // A copy is called, so the function stays at index 1 for the next item; the pcall consumes
        // the copy and the unit.
        lua_pushvalue(L, 1);
        LuaStack(L).push_unit_reference(items[i].unit);
        if (env->pcall(1, 0).error) {
            fail();
            break;
        }
    }
    // Leaves the state's stack empty for the next batch on this worker.
    lua_settop(L, 0);
}

} // namespace tallow

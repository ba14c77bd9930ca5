#include "script_fixture.h"

#include "foundation/threads/job.h"
#include "foundation/threads/thread.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "script/script_api.h"
#include "script/runtime/script_jobs.h"
#include "tests/support/writers/unit_resource_writer.h"
#include "world/units/unit.h"
#include "world/units/unit_resource.h"
#include "world/world.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace tallow::test {
namespace {

struct Hit {
    std::thread::id thread;
    LuaEnvironment *state;
    UnitHandle unit;
    double tag;
};
std::mutex hits_lock;
std::vector<Hit> hits;

int record_hit(lua_State *L)
{
    LuaStack s(L);
    Hit hit{std::this_thread::get_id(), &s.environment(), s.get_unit_handle(1), s.get_number(2)};
    std::lock_guard<std::mutex> guard(hits_lock);
    hits.push_back(hit);
    return 0;
}

class ScriptJobsTest : public ::testing::Test {
  public:
    static constexpr u32 workers = 4;

    ScriptJobsTest()
    {
        pool.add_worker(current_thread_id()); // as the main thread is in the program
        hits.clear();
        run_on_every_job_thread(jobs, "init_script_job", [](void *user) {
            auto *self = static_cast<ScriptJobsTest *>(user);
            std::lock_guard<std::mutex> guard(self->lock);
            LuaEnvironment *env = create_script_thread_lua_state(default_allocator(), &self->source);
            ASSERT_NE(env, nullptr);
            register_job_thread_script_api(*env);
            env->add_module_function("Record", "hit", record_hit);
            ++self->states;
            self->made[std::this_thread::get_id()] = env;
        }, this);
    }
    ~ScriptJobsTest() override
    {
        run_on_every_job_thread(jobs, "shutdown_script_job", [](void *) {
            destroy_script_thread_lua_state(default_allocator());
        }, nullptr);
    }
    void require_everywhere(const char *name)
    {
        struct Request {
            ScriptJobsTest *self;
            const char *name;
        } request{this, name};
        run_on_every_job_thread(jobs, "require_job", [](void *user) {
            auto *r = static_cast<Request *>(user);
            std::lock_guard<std::mutex> guard(r->self->lock);
            LuaEnvironment *env = script_thread_lua_state();
            CallResult result = env->require(r->name);
            EXPECT_FALSE(result.error) << lua_tostring(result.state, -1);
            lua_settop(env->state(), 0);
        }, &request);
    }

    LogRecorder log;
    StringScriptSource source;
    ThreadRegistry registry{default_allocator(), "main"};
    ThreadPool pool{default_allocator(), workers, registry};
    JobSystem jobs{pool};
    std::mutex lock;
    u32 states = 0;
    std::map<std::thread::id, LuaEnvironment *> made; // the state each pool member made
};

TEST_F(ScriptJobsTest, ItemsRunOnceEachOnEveryJobThreadsOwnState)
{
    EXPECT_EQ(states, workers + 1);
    ASSERT_EQ(made.size(), workers + 1u); // every member made a state of its own
    source.set("jobs", "function work(unit)\n"
                       "  Record.hit(unit, speed * 2)\n"
                       "end");
    require_everywhere("jobs");
    ScriptJobs script_jobs(jobs);
    for (u32 i = 0; i < 400; ++i)
        script_jobs.add_job("work", UnitHandle(i));
    script_jobs.set_job_global("speed", 1.5f);
    EXPECT_EQ(script_jobs.run(), 0u);
    EXPECT_EQ(script_jobs.item_count(), 0u);
    EXPECT_EQ(script_jobs.global_count(), 0u);

    // How the items spread over the members is up to the scheduler (on a loaded machine one
    // thread may take them all); what holds is that each ran once, on the state its own
    // thread made.
    ASSERT_EQ(hits.size(), 400u);
    std::set<UnitHandle> units;
    for (const Hit &hit : hits) {
        units.insert(hit.unit);
        auto own = made.find(hit.thread);
        ASSERT_NE(own, made.end()) << "an item ran on a thread outside the pool";
        EXPECT_EQ(hit.state, own->second) << "an item ran on another thread's state";
        EXPECT_EQ(hit.tag, 3.0); // the job global arrives as a number
    }
    EXPECT_EQ(units.size(), 400u);
}

TEST_F(ScriptJobsTest, RequireAndReloadReachEveryJobState)
{
    source.set("jobs", "function work(unit) Record.hit(unit, 1) end");
    require_everywhere("jobs");
    ScriptJobs script_jobs(jobs);
    for (u32 i = 0; i < 100; ++i)
        script_jobs.add_job("work", UnitHandle(i));
    EXPECT_EQ(script_jobs.run(), 0u);

    source.set("jobs", "function work(unit) Record.hit(unit, 2) end");
    run_on_every_job_thread(jobs, "reload_job", [](void *user) {
        std::lock_guard<std::mutex> guard(static_cast<ScriptJobsTest *>(user)->lock);
        script_thread_lua_state()->reload_all();
    }, this);
    hits.clear();
    for (u32 i = 0; i < 100; ++i)
        script_jobs.add_job("work", UnitHandle(i));
    EXPECT_EQ(script_jobs.run(), 0u);
    ASSERT_EQ(hits.size(), 100u);
    for (const Hit &hit : hits)
        EXPECT_EQ(hit.tag, 2.0);
}

TEST_F(ScriptJobsTest, AScriptErrorEndsOnlyItsBatchAndIsCounted)
{
    source.set("jobs", "function work(unit) Record.hit(unit, 0) if unit == failing then error('unit 7') end end\n"
                       "function other(unit) Record.hit(unit, 1) end");
    require_everywhere("jobs");
    ScriptJobs script_jobs(jobs);
    script_jobs.set_error_pause_ms(0);
    // Unit 7's reference compares equal to the global `failing` set below.
    for (u32 i = 0; i < 200; ++i)
        script_jobs.add_job(i < 100 ? "work" : "other", UnitHandle(i));
    run_on_every_job_thread(jobs, "set_failing", [](void *) {
        lua_State *L = script_thread_lua_state()->state();
        LuaStack(L).push_unit_reference(7);
        lua_setglobal(L, "failing");
    }, nullptr);
    EXPECT_EQ(script_jobs.run(), 1u);
    EXPECT_EQ(log.count("Script job error"), 1);
    EXPECT_EQ(log.count("unit 7"), 1);
    std::set<UnitHandle> units;
    for (const Hit &hit : hits)
        units.insert(hit.unit);
    EXPECT_TRUE(units.count(7));
    EXPECT_LT(units.size(), 200u); // the rest of unit 7's batch did not run
    for (u32 i = 100; i < 200; ++i) { // only a batch that began before 100 can skip these
        if (!units.count(i)) {
            EXPECT_LT(i, 100u + 20u);
        }
    }
    // Nothing queued runs nothing.
    EXPECT_EQ(script_jobs.run(), 0u);
}

// Jobs handed units read and move them through the job thread's `Unit` table (it used to be
// missing: "attempt to index global 'Unit'"); the world takes the moves at its next update.
/// A post of two nodes, "root" and "top" 3 m above it, as the data build writes a unit
/// (destroyed with destroy_unit_resource).
UnitResource *read_post_resource()
{
    UnitSource post;
    post.add_node("root", matrix4x4_identity, no_parent);
    Matrix4x4 top = matrix4x4_identity;
    set_translation(top, {0, 0, 3});
    post.add_node("top", top, 0);
    const std::vector<u8> bytes = write_unit_resource(post);
    return read_unit_resource(bytes.data(), bytes.size(), default_allocator(), NameId64("units/post"));
}

Matrix4x4 placed_at_x(f32 x)
{
    Matrix4x4 m = matrix4x4_identity;
    set_translation(m, {x, 0, 0});
    return m;
}

TEST_F(ScriptJobsTest, JobsReadAndMoveTheUnitsTheyAreHanded)
{
    UnitResource *resource = read_post_resource();
    ASSERT_NE(resource, nullptr);
    World world(default_allocator(), WorldParams{});
    constexpr u32 unit_count = 64;
    std::vector<UnitHandle> units;
    for (u32 i = 0; i < unit_count; ++i)
        units.push_back(world.spawn_unit_from_resource(*resource, nullptr, placed_at_x(f32(i)))->handle());
    Unit *gone = world.spawn_unit_from_resource(*resource, nullptr, matrix4x4_identity);
    const UnitHandle gone_handle = gone->handle();
    world.destroy_unit(*gone);

    struct Case {
        const char *name;
        const char *job;          // the body of function job(u); `gone` is a destroyed unit
        Vector3 moved_by;         // where unit i's root is after the run, less (i, 0, 0)
        bool turned;              // its root is turned a quarter about z
    };
    const Case cases[] = {
        {"moves its unit", "Unit.set_local_position(u, 0, Unit.local_position(u, 0) + Vector3(0, dy, 1))",
         {0, 0.5f, 1}, false},
        {"turns its unit", "Unit.set_local_rotation(u, 0, Quaternion(Vector3(0, 0, 1), math.pi / 2))", {0, 0, 0}, true},
        {"reads its nodes and poses",
         "assert(Unit.alive(u) and Unit.is_a(u, 'units/post') and not Unit.is_a(u, 'units/box'))\n"
         "assert(Unit.num_scene_graph_items(u) == 2 and Unit.node(u, 'top') == 1 and Unit.scene_graph_parent(u, 1) == 0)\n"
         "assert(Unit.debug_name(u) == Unit.debug_name(u) and tostring(u):find('^%[Unit'))\n"
         "local d = Unit.world_position(u, 1) - Unit.world_position(u, 0)\n"
         "assert(Vector3.length(d - Vector3(0, 0, 3)) < 1e-5 and Vector3.length(Unit.local_position(u, 1) - d) < 1e-5)\n"
         "local q, r = Unit.world_rotation(u, 1), Unit.local_rotation(u, 0)\n"
         "assert(math.abs(Quaternion.dot(q, Quaternion.identity())) > 0.9999 and math.abs(Quaternion.dot(r, q)) > 0.9999)\n"
         "Unit.set_local_pose(u, 0, Unit.world_pose(u, 1))",
         {0, 0, 3}, false},
        {"finds a destroyed unit gone",
         "assert(not Unit.alive(gone))\n"
         "local ok, e = pcall(Unit.local_position, gone, 0)\n"
         "assert(not ok and e:find('the unit has been destroyed', 1, true), e)\n"
         "Unit.set_local_rotation(u, 0, Quaternion.identity())",
         {0, 0, 0}, false},
        {"has no main-thread tables",
         "assert(World == nil and Application == nil and Unit.set_data == nil and Unit.flow_event == nil)\n"
         "assert(Unit.teleport_local_position == nil and Unit.actor == nil and Unit.mesh == nil)",
         {0, 0, 0}, false},
    };
    ScriptJobs script_jobs(jobs);
    script_jobs.set_error_pause_ms(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string module = "jobs_" + std::to_string(&c - cases); // required once each
        source.set(module, std::string("function job(u)\n") + c.job + "\nend\n");
        require_everywhere(module.c_str());
        run_on_every_job_thread(jobs, "set_gone", [](void *user) {
            lua_State *L = script_thread_lua_state()->state();
            LuaStack(L).push_unit_reference(*static_cast<const UnitHandle *>(user));
            lua_setglobal(L, "gone");
        }, const_cast<UnitHandle *>(&gone_handle));
        for (UnitHandle u : units)
            script_jobs.add_job("job", u);
        script_jobs.set_job_global("dy", 0.5f);
        EXPECT_EQ(script_jobs.run(), 0u);
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find("Script job error"), std::string::npos) << line;
        world.update(1.0f / 30);
        for (u32 i = 0; i < unit_count; ++i) {
            Unit *unit = world.unit(units[i]);
            ASSERT_NE(unit, nullptr);
            const Matrix4x4 &root = unit->scene_graph().world_pose(0);
            const Vector3 at = translation(root);
            EXPECT_NEAR(at.x, f32(i) + c.moved_by.x, 1e-5f) << i;
            EXPECT_NEAR(at.y, c.moved_by.y, 1e-5f) << i;
            EXPECT_NEAR(at.z, c.moved_by.z, 1e-5f) << i;
            EXPECT_NEAR(root.m[0][1], c.turned ? 1.0f : 0.0f, 1e-5f) << i; // the x axis points along y
            // Put it back for the next case.
            unit->scene_graph().set_local_pose(0, placed_at_x(f32(i)));
            world.wake_unit(*unit, 1);
        }
        world.update(1.0f / 30);
    }
    for (UnitHandle u : units)
        world.destroy_unit(*world.unit(u));
    destroy_unit_resource(resource, default_allocator());
}

// Whatever units jobs are handed, the job threads' Unit calls never race: one unit handed to
// many jobs, a unit and the unit linked under it, a unit a job state kept from an earlier run
// and moves while its own job does, a kept unit destroyed between runs. (Checked under
// ThreadSanitizer: the moves used to write one unit's poses and wake state from several
// threads at once.)
TEST_F(ScriptJobsTest, JobsSharingUnitsMoveAndReadThemOneCallAtATime)
{
    UnitResource *resource = read_post_resource();
    ASSERT_NE(resource, nullptr);
    World world(default_allocator(), WorldParams{});
    Unit *parent = world.spawn_unit_from_resource(*resource, nullptr, matrix4x4_identity);
    Unit *child = world.spawn_unit_from_resource(*resource, nullptr, matrix4x4_identity);
    ASSERT_TRUE(world.link_unit(*child, *parent, 1));
    const UnitHandle parent_handle = parent->handle(), child_handle = child->handle();
    world.update(1.0f / 30);

    source.set("sharing",
               "function step(u)\n" // every job moves its unit a little, reads the linked one
               "  Unit.set_local_position(u, 0, Unit.local_position(u, 0) + Vector3(0, 0, 0.001))\n"
               "  Unit.set_local_rotation(u, 1, Quaternion(Vector3(0, 0, 1), 0.1))\n"
               "  Unit.set_local_pose(u, 1, Unit.local_pose(u, 1))\n"
               "  local w = Unit.world_position(u, 1) + Unit.world_position(u, 0)\n"
               "  local r = Unit.world_rotation(u, 1)\n"
               "  local p = Unit.world_pose(u, 0)\n"
               "  if kept then\n" // a unit kept from an earlier run
               "    Unit.set_local_position(kept, 1, Unit.local_position(kept, 1))\n"
               "  end\n"
               "end\n"
               "function keep(u) kept = u end\n"
               "function kept_is_gone(u)\n"
               "  if not kept then return end\n" // a state that ran no `keep`
               "  local ok, e = pcall(Unit.set_local_position, kept, 0, Vector3(0, 0, 0))\n"
               "  assert(not ok and e:find('the unit has been destroyed', 1, true), e)\n"
               "  assert(not Unit.alive(kept))\n"
               "end\n");
    require_everywhere("sharing");
    ScriptJobs script_jobs(jobs);
    script_jobs.set_error_pause_ms(0);
    // Every state keeps the child from this run on.
    for (u32 i = 0; i < 64; ++i)
        script_jobs.add_job("keep", child_handle);
    EXPECT_EQ(script_jobs.run(), 0u);
    for (u32 round = 0; round < 3; ++round) {
        for (u32 i = 0; i < 400; ++i)
            script_jobs.add_job("step", i % 2 ? parent_handle : child_handle);
        EXPECT_EQ(script_jobs.run(), 0u);
        world.update(1.0f / 30);
    }
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("Script job error"), std::string::npos) << line;
    // Each move reads and writes under the lock, one call at a time: moves made by two
    // calls of different jobs may interleave (the reads are whole, never torn), so the root
    // rose by at most the 600 steps of each unit's jobs.
    const f32 z = translation(world.unit(parent_handle)->scene_graph().local_pose(0)).z;
    EXPECT_GT(z, 0.0005f);
    EXPECT_LE(z, 0.6f + 1e-4f);

    world.destroy_unit(*world.unit(child_handle));
    for (u32 i = 0; i < 64; ++i)
        script_jobs.add_job("kept_is_gone", parent_handle);
    EXPECT_EQ(script_jobs.run(), 0u);
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("Script job error"), std::string::npos) << line;
    world.destroy_unit(*world.unit(parent_handle));
    destroy_unit_resource(resource, default_allocator());
}

} // namespace
} // namespace tallow::test

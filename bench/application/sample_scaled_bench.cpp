// A frame of the shipped sample (the program's services over the compiled data, headless
// window and device, its boot script playing) scaled up to 2000 active units in its world:
// 1000 crates falling in stacks onto the yard (the oldest few taken away and dropped again
// every frame, so the bodies keep moving), 700 weathervanes swaying under their animation
// state machines, and 300 spark effects (the oldest few replaced every frame). The same
// frame on 8 job workers against 1 worker; the ratio shows what the job system gains on a
// whole frame (goal: at most 0.5).
//
// The device is the headless one with its call journal off and keeping no texels (every
// call is still checked, but clears, copies, maps and draws move no bytes): what is timed is
// the engine's side of the frame (game, worlds, render thread), not a driver's. The frame's
// sorted commands are recorded in ranges on deferred contexts on the job workers
// ("use_deferred_contexts"), as a device with a driver that takes command lists would run
// them; the render thread plays the lists back. Frames step a fixed 1/60 s.
// A key press at the start makes the sample interactive, so it keeps playing instead of
// quitting after a few seconds. Each row also shows where the frame's time goes: the
// processor time per frame of the game thread (game_ms), the render thread (render_ms, its
// waits on the pool included) and all workers together (workers_ms), and the share of the
// timed frames whose commands were recorded on deferred contexts (deferred_share; a frame
// whose ranges cannot be recorded apart is executed serially on the render thread).
//
// The pile rows stack the 1000 crates in one pile, ten by ten by ten, touching: one island
// the solver takes as a whole (the frame's other work as above; the crates dropped again fall
// onto the pile from above, so it keeps moving). 8 workers against 1 shows what the step
// gains when its work cannot be handed out island by island.
//
// The re-drop rows take 100 crates a frame away and drop them again (the frame's other work
// as above): "respawn" destroys and spawns them, as a game does, and "move" puts the same
// crates back where they start (pose set, velocities cleared), so the physics has the same
// bodies to step. What spawning and destroying cost the frame is the respawn frame less the
// move frame, but two rows' frames differ by more than that on a loaded machine, so the figure
// printed is taken on the respawn row's own frames: spawn_ms is the game thread's processor
// time inside the destroy and spawn calls per frame, and spawn_share that time over the same
// frames' wall time (neither can be negative).
//
// rss_mb is the process's resident memory at the end of the row, its Application still
// alive: every row makes an Application of its own in the same process, so with
// --benchmark_repetitions the rows show whether a run leaves anything behind for the next.
#include "application/application.h"
#include "application/application_options.h"
#include "application/engine_setup.h"
#include "bench/support/bench_support.h"
#include "foundation/io/render_settings_store.h"
#include "foundation/math/matrix4x4.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/strings/name_id.h"
#include "foundation/threads/processor.h"
#include "physics/physics_world.h"
#include "physics/world_physics_service.h"
#include "platform/d3d11/d3d11_headless.h"
#include "platform/window/window.h"
#include "platform/window/window_headless.h"
#include "render/d3d11/d3d_render_device.h"
#include "render/interface/render_interface.h"
#include "script/script_api.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <string>
#include <memory>
#include <utility>
#include <vector>

using namespace tallow;

namespace {

constexpr u32 crate_count = 1000;
constexpr u32 vane_count = 700;
constexpr u32 effect_count = 300;
constexpr u32 crates_redropped_per_frame = 8;
constexpr u32 crates_respawned_per_frame = 100;
constexpr u32 effects_replaced_per_frame = 3;
constexpr u32 warm_up_frames = 120;

/// A fresh directory under the system's temporary folder, removed with its contents.
class ScratchDirectory {
  public:
    ScratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallow_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()))
            _path = pattern;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ignored);
    }
    const char *path() const { return _path.c_str(); }

  private:
    std::string _path;
};

Matrix4x4 at(f32 x, f32 y, f32 z)
{
    Matrix4x4 m = matrix4x4_identity;
    set_translation(m, {x, y, z});
    return m;
}

class ScaledSample {
  public:
    enum class Layout { Stacks, Pile };
    explicit ScaledSample(u32 workers, Layout layout = Layout::Stacks)
        : _window_system(default_allocator()), _layout(layout)
    {
        setenv("XDG_CONFIG_HOME", _config_home.path(), 1);
        setenv("XDG_DATA_HOME", _data_home.path(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        set_math_random_state(0);
        // The headless device draws nothing; its journal of every call, the bytes of its
        // resources and the records of released objects are for tests.
        d3d11::HeadlessConfig device = d3d11::default_headless_config();
        device.journal = false;
        device.keep_texels = false;
        device.keep_released_objects = false;
        d3d11::headless_configure(device);
        const char *arguments[] = {"bin/tallow", "-data-dir", TALLOW_BUILT_DATA_DIR};
        _options = std::make_unique<ApplicationOptions>(default_allocator(), 3, arguments);
        const ProgramSetup setup = engine_setup();
        ApplicationParams params;
        params.options = _options.get();
        params.window_system = &_window_system;
        apply_program_setup(setup, params);
        params.worker_count = workers;
        _release_types = setup.release_resource_types;
        _app = std::make_unique<Application>(params);
        _app->set_fixed_frame_step(1.0f / 60.0f);
        if (!_app->init() || _app->worlds().size() == 0) {
            fprintf(stderr, "sample_scaled_bench: the sample did not start (is the data built?)\n");
            return;
        }
        // Dispatch on deferred contexts, switched on while the render thread has nothing
        // to do: it reads the capabilities at every dispatch.
        RenderInterface *render = _app->render_interface();
        if (render) {
            render->wait_fence(render->add_fence());
            render_caps().member("use_deferred_contexts").set_bool(true);
        }
        // A key moves the player: the sample no longer quits by itself.
        key(platform::WM_KEYDOWN, 'D');
        _app->update();
        key(platform::WM_KEYUP, 'D');
        _world = _app->worlds()[0];
        for (u32 i = 0; i < crate_count; ++i)
            _crates.push_back(spawn_crate(i));
        for (u32 i = 0; i < vane_count; ++i) {
            Unit *vane = _world->spawn_unit(NameId64("units/weathervane"),
                                            at(-17.0f + f32(i % 35), 8.0f + f32(i / 35) * 0.5f, 0));
            if (vane)
                ++_vanes;
        }
        for (u32 i = 0; i < effect_count; ++i)
            _effects.push_back(create_effect(i));
        for (u32 i = 0; i < warm_up_frames && _world; ++i)
            frame();
    }
    ~ScaledSample()
    {
        _app.reset();
        if (_release_types)
            _release_types();
    }

    bool ready() const { return _world != nullptr; }
    /// Dispatches recorded on deferred contexts and dispatches executed serially instead.
    std::pair<u32, u32> dispatches()
    {
        RenderInterface *render = _app->render_interface();
        auto *device = render ? dynamic_cast<render::d3d11::D3DRenderDevice *>(&render->device()) : nullptr;
        if (!device)
            return {0, 0};
        return {device->deferred_dispatch_count(), device->serial_fallback_count()};
    }
    u32 active_units() const { return u32(_crates.size()) + _vanes + u32(_effects.size()); }
    /// The game thread's processor time (ms) spent dropping crates again, all frames so far.
    double redrop_ms() const { return _redrop_ms; }

    enum class Redrop { Respawn, Move };
    /// One frame of the program, with this frame's `crates` dropped again and effects
    /// replaced.
    bool frame(u32 crates = crates_redropped_per_frame, Redrop how = Redrop::Respawn)
    {
        const double start = bench::this_thread_cpu_ms();
        for (u32 k = 0; k < crates; ++k) {
            const u32 slot = _next_crate++ % crate_count;
            if (how == Redrop::Move) {
                move_crate(slot);
                continue;
            }
            if (Unit *old = _world->unit(_crates[slot]))
                _world->destroy_unit(*old);
            _crates[slot] = spawn_crate(slot, true);
        }
        _redrop_ms += bench::this_thread_cpu_ms() - start;
        for (u32 k = 0; k < effects_replaced_per_frame; ++k) {
            const u32 slot = _next_effect++ % effect_count;
            _world->particles().destroy_particles(_effects[slot]);
            _effects[slot] = create_effect(slot);
        }
        if (!_app->update() || _app->worlds().size() == 0 || _app->worlds()[0] != _world) {
            fprintf(stderr, "sample_scaled_bench: the sample ended its world\n");
            _world = nullptr;
            return false;
        }
        return true;
    }

  private:
    void key(u32 message, u32 code)
    {
        _window_system.inject({_app->window()->handle(), message, code,
                               message == platform::WM_KEYUP ? i64(0xC0000001) : 1, {}});
    }
    // Columns of five crates over the near half of the yard, away from the sample's own; or
    // one pile of ten by ten by ten, each crate touching its neighbours (the broadphase pairs
    // them all into one island), and the crates dropped again falling onto it from above.
    Matrix4x4 crate_pose(u32 i, bool again = false) const
    {
        if (_layout == Layout::Pile) {
            const f32 x = -14.5f + f32(i % 10), y = -16.5f + f32((i / 10) % 10);
            return again ? at(x, y, 12.0f + f32(i % 3) * 1.1f) : at(x, y, 0.52f + f32(i / 100) * 1.02f);
        }
        const u32 column = (i / 5) % 200, level = i % 5;
        return at(-18.0f + f32(column % 25) * 1.5f, -18.0f + f32(column / 25) * 1.5f, 2.0f + f32(level) * 1.6f);
    }
    UnitHandle spawn_crate(u32 i, bool again = false)
    {
        Unit *crate = _world->spawn_unit(NameId64("units/crate"), crate_pose(i, again));
        return crate ? crate->handle() : UnitHandle(0);
    }
    // The crate's body back at its start, at rest and awake for as long as a new body is
    // (a wake counter of zero would let it sleep where it hangs, and spare the step the
    // fall the respawned crates make); the step writes its node.
    void move_crate(u32 i)
    {
        Unit *crate = _world->unit(_crates[i]);
        PhysicsActor *actor = crate ? crate->actor(0) : nullptr;
        PhysicsWorld *physics = physics_world_of(_world->physics());
        if (!actor || !actor->actor || !physics)
            return;
        px::IScene &scene = *physics->scene();
        scene.set_global_pose(actor->actor, crate_pose(i));
        scene.set_linear_velocity(actor->actor, {0, 0, 0});
        scene.set_angular_velocity(actor->actor, {0, 0, 0});
        scene.wake_up(actor->actor, px::SceneDesc{}.wake_counter_s);
    }
    u32 create_effect(u32 i)
    {
        return _world->particles().create_particles(NameId64("effects/sparks"),
                                                     at(-15.0f + f32(i % 30), 2.0f + f32(i / 30) * 0.5f, 1.0f));
    }

    ScratchDirectory _config_home, _data_home;
    platform::HeadlessWindowSystem _window_system;
    Layout _layout;
    std::unique_ptr<ApplicationOptions> _options;
    std::unique_ptr<Application> _app;
    void (*_release_types)() = nullptr;
    World *_world = nullptr;
    std::vector<UnitHandle> _crates;
    std::vector<u32> _effects;
    u32 _vanes = 0;
    u32 _next_crate = 0, _next_effect = 0;
    double _redrop_ms = 0;
};


// Runs the frames of one row: `crates` dropped again a frame, as `how` says.
void run_frames(benchmark::State &state, u32 workers, u32 crates, ScaledSample::Redrop how,
                ScaledSample::Layout layout = ScaledSample::Layout::Stacks)
{
    ScaledSample sample(workers, layout);
    if (!sample.ready()) {
        state.SkipWithError("the sample did not start");
        return;
    }
    // Where each frame's time goes: the processor time of the game thread (this one), the
    // render thread and the workers, per frame.
    const char *threads[] = {"sample_scaled_b", "renderer", "thread pool wor"};
    double before[3];
    for (u32 i = 0; i < 3; ++i)
        before[i] = bench::threads_cpu_ms(threads[i]);
    const auto [deferred_before, serial_before] = sample.dispatches();
    const double redrop_before = sample.redrop_ms();
    const auto started = std::chrono::steady_clock::now();
    u64 frames = 0;
    for (auto _ : state) {
        if (!sample.frame(crates, how)) {
            state.SkipWithError("the sample ended");
            break;
        }
        ++frames;
    }
    const double real_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    state.counters["units"] = sample.active_units();
    const auto [deferred_after, serial_after] = sample.dispatches();
    const u32 deferred = deferred_after - deferred_before, serial = serial_after - serial_before;
    state.counters["deferred_share"] = deferred + serial ? double(deferred) / double(deferred + serial) : 0.0;
    const char *counters[] = {"game_ms", "render_ms", "workers_ms"};
    for (u32 i = 0; i < 3 && frames > 0; ++i)
        state.counters[counters[i]] = (bench::threads_cpu_ms(threads[i]) - before[i]) / double(frames);
    state.counters["rss_mb"] = bench::resident_mb();
    if (how == ScaledSample::Redrop::Respawn && crates == crates_respawned_per_frame && frames > 0) {
        const double spawn_ms = (sample.redrop_ms() - redrop_before) / double(frames);
        state.counters["spawn_ms"] = spawn_ms;
        state.counters["spawn_share"] = spawn_ms / (real_ms / double(frames));
    }
}

void BM_SampleFrame(benchmark::State &state)
{
    run_frames(state, u32(state.range(0)), crates_redropped_per_frame, ScaledSample::Redrop::Respawn);
}

void BM_SamplePile(benchmark::State &state)
{
    run_frames(state, u32(state.range(0)), crates_redropped_per_frame, ScaledSample::Redrop::Respawn,
               ScaledSample::Layout::Pile);
}

/// 100 crates a frame: destroyed and spawned again (0), or put back where they start (1).
void BM_SampleRedrop(benchmark::State &state)
{
    run_frames(state, u32(state.range(0)), crates_respawned_per_frame,
               state.range(1) == 0 ? ScaledSample::Redrop::Respawn : ScaledSample::Redrop::Move);
}

BENCHMARK(BM_SampleFrame)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SamplePile)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_SampleRedrop)
    ->ArgNames({"workers", "move"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

} // namespace

int main(int argc, char **argv)
{
    bench::BenchProgram program(argc, argv);
    printf("sample scaled: %u crates (%u dropped again per frame), %u weathervanes, %u spark effects "
           "(%u replaced per frame); %u processors\n",
           crate_count, crates_redropped_per_frame, vane_count, effect_count, effects_replaced_per_frame,
           ProcessorInfo::processor_count());
    const bench::RatioReporter &runs = program.run();
    const bench::TimeRatio ratios[] = {{"frame", "BM_SampleFrame/8", "BM_SampleFrame/1"}};
    bench::print_time_ratios(runs, "sample frame time on 8 workers / on 1 worker (goal: at most 0.5)", ratios);
    const bench::TimeRatio piles[] = {{"frame", "BM_SamplePile/8", "BM_SamplePile/1"}};
    bench::print_time_ratios(runs, "1000 crates in one pile: frame time on 8 workers / on 1 worker (goal: at most 0.7)",
                             piles);
    for (const char *row : {"BM_SampleFrame", "BM_SamplePile"}) {
        const std::string one = std::string(row) + "/1", eight = std::string(row) + "/8";
        if (runs.has(one) && runs.has(eight) && runs.counter(one, "workers_ms") > 0)
            printf("  %s: workers' processor time a frame on 8 workers / on 1 worker: %.2f (goal: at most 3)\n", row,
                   runs.counter(eight, "workers_ms") / runs.counter(one, "workers_ms"));
    }
    const bench::TimeRatio redrops[] = {
        {"respawn / move", "BM_SampleRedrop/workers:8/move:0", "BM_SampleRedrop/workers:8/move:1"}};
    bench::print_time_ratios(runs, "8 workers, 100 crates a frame: destroyed and spawned / put back", redrops);
    const char *respawn = "BM_SampleRedrop/workers:8/move:0";
    if (runs.has(respawn)) {
        // Both sides on the same frames: the calls' processor time and the frames holding them.
        printf("  spawning and destroying 100 crates: %.3f ms of the game thread in the calls, of a %.3f ms frame, "
               "%.3f of it (goal: at most 0.1)\n",
               runs.counter(respawn, "spawn_ms"), runs.seconds(respawn) * 1000.0, runs.counter(respawn, "spawn_share"));
    }
    return 0;
}

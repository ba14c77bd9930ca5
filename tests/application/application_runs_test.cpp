// The shipped sample started, played a few frames and shut down again and again in one
// process, as tests and benchmarks do: every run must give back what it took, so the process
// holds after the last run what it held after the first (the first leaves what a process
// makes once). Counted between runs, when no thread of a run is left: the default
// allocator's bytes, the application static arena (through which each run makes its
// long-lived services and gives them back), the named allocators alive, and the records the
// headless device's registry keeps.
#include "application/application.h"
#include "application/application_options.h"
#include "application/engine_setup.h"
#include "foundation/memory/arena_allocator.h"
#include "foundation/memory/memory_globals.h"
#include "platform/d3d11/d3d11_backend.h"
#include "platform/d3d11/d3d11_headless.h"
#include "platform/window/window.h"
#include "platform/window/window_headless.h"
#include "script/script_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tallow::test {
namespace {

constexpr u32 run_count = 4;
constexpr u32 frames_per_run = 20;

struct Held {
    u64 default_bytes = 0;  // the default allocator's bytes in use
    u64 statics_taken = 0;  // bytes the application static arena holds from the pages
    u64 statics_handed = 0; // bytes it has handed out since it last started over
    u32 allocators = 0;     // named allocators alive
    u32 device_records = 0; // records of the headless device's registry
};

Held held_now()
{
    auto &statics = static_cast<ArenaAllocator &>(application_static_allocator());
    return {default_allocator().total_allocated(), statics.total_allocated(), statics.requested_bytes(),
            allocator_list_count(), d3d11::headless_record_count()};
}

/// One run of the sample on the headless device as a program configures it, `frames_per_run`
/// fixed frames; false when it did not start or play.
bool run_sample()
{
    TempDirectory config_home, data_home;
    setenv("XDG_CONFIG_HOME", config_home.path(), 1);
    setenv("XDG_DATA_HOME", data_home.path(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    bool played = true;
    {
        platform::HeadlessWindowSystem window_system{default_allocator()};
        const char *arguments[] = {"bin/tallow", "-data-dir", TALLOW_BUILT_DATA_DIR};
        ApplicationOptions options(default_allocator(), 3, arguments);
        ApplicationParams params = engine_params(options, window_system);
        params.worker_count = 4;
        auto app = std::make_unique<Application>(params);
        app->set_fixed_frame_step(1.0f / 60.0f);
        played = app->init();
        for (u32 frame = 0; played && frame < frames_per_run; ++frame)
            played = app->update();
        app.reset();
        release_engine_resource_types();
    }
    return played;
}

TEST(ApplicationRuns, RunAfterRunGivesBackWhatItTook)
{
    LogCapture log;
    const d3d11::Backend previous_backend = d3d11::requested_backend();
    d3d11::set_backend(d3d11::Backend::headless);
    d3d11::HeadlessConfig device = d3d11::default_headless_config();
    device.journal = false;
    device.keep_released_objects = false;
    d3d11::headless_configure(device);

    std::vector<Held> after;
    for (u32 run = 0; run < run_count; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        set_math_random_state(0);
        ASSERT_TRUE(run_sample());
        after.push_back(held_now());
        EXPECT_EQ(d3d11::headless_live_count(d3d11::ObjectKind::device), 0u);
    }
    for (u32 run = 1; run < run_count; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        EXPECT_EQ(after[run].default_bytes, after[0].default_bytes);
        EXPECT_EQ(after[run].statics_taken, after[0].statics_taken);
        EXPECT_EQ(after[run].statics_handed, after[0].statics_handed);
        EXPECT_EQ(after[run].allocators, after[0].allocators);
        EXPECT_EQ(after[run].device_records, after[0].device_records);
    }
    for (const std::string &line : log.lines())
        EXPECT_NE(line.rfind("memory: allocator", 0), 0u) << line;

    d3d11::headless_reset();
    d3d11::set_backend(previous_backend);
}

} // namespace
} // namespace tallow::test

/*
 * Implements the Application's construction, run loop, frame timing, per-frame update and
 * user-settings save, and its creation in the application static allocator. run calls init once,
 * then update until it returns false. Each update pumps the window and measures the step. The
 * save, input and game services then update with the filtered step. The loop waits for the
 * previous frame's render fence before LightFX, resources, game rendering, world changes and
 * present, and then takes a new fence. Frame time comes from the injected FrameClock or the
 * performance counter, and a fixed step replaces the measurement.
 */
#include "application/application.h"

#include "application/application_internal.h"
#include "application/application_options.h"
#include "application/application_settings.h"
#include "application/settings_file.h"
#include "foundation/assert.h"
#include "foundation/config/config_value.h"
#include "foundation/io/disk_file_system.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/strings/path.h"
#include "foundation/math/timer.h"
#include "platform/window/window.h"
#include "render/interface/render_interface.h"
#include "resource/resource_manager.h"

#include <sched.h>

#include <chrono>
#include <thread>

namespace tallow {

Application::Application(const ApplicationParams &params)
    : _allocator("Application", default_allocator(), TraceAllocator::Counting::PerThread),
      _statics_allocator("Application statics", application_static_allocator()),
      _services_allocator("Application services", default_allocator(), TraceAllocator::Counting::PerThread), _options(params.options),
      _game_factory(params.game_factory), _factories(params.services), _world_services(params.world_services),
      _register_more_types(params.register_resource_types), _window_system(params.window_system),
      _packages(default_allocator()), _property_preference_order(default_allocator()),
      _chunk_store(default_allocator()), _worlds(default_allocator()),
      _rendered_worlds(default_allocator())
{
    _worker_count = params.worker_count;
    _clock = params.clock;
    // Only an assertion: a null `_options` is still stored.
    TALLOW_ASSERT(_options, "the Application needs its options");
}

Application::~Application() { shutdown(); }

const char *to_string(RunResult result)
{
    // A value outside the enum falls through to "unknown".
    switch (result) {
    case RunResult::Quit: return "quit";
    case RunResult::StartupFailed: return "start-up failed";
    }
    return "unknown";
}

RunResult Application::run()
{
    if (!init())
        return RunResult::StartupFailed;
    while (update()) {
    }
    // _time_since_launch sums scaled steps, so the seconds logged are game time, not wall time.
    log_message(log_category, "frame loop: %llu frames in %.2f s", (unsigned long long)_frame_count, _time_since_launch);
    return RunResult::Quit;
}

// --- Frames ------------------------------------------------------------------------------

f64 Application::clock_seconds(u64 *stamp)
{
    // Never pinned to the timer affinity mask: the counter is one clock for every
    // processor, and moving the main thread to processor 0 and back twice a frame made it
    // wait for that processor on a busy machine.
    if (!_clock.now_ticks)
        return time_seconds(stamp);
    const u64 now = _clock.now_ticks(_clock.user);
    // The tick difference is taken unsigned and then read as signed, so a stamp ahead of now gives
    // a negative step: stamp 1000 and now 998 give -2 ticks.
    const f64 seconds = f64(i64(now - *stamp)) / f64(performance_frequency());
    *stamp = now;
    return seconds;
}

void Application::measure_frame()
{
    // The counter is still read so that a return to the measured clock does not count the fixed
    // frames' wall time. With _time_scale 0.5 and a fixed step of 1/60, the raw step is 1/120.
    if (_fixed_step > 0.0f) {
        _last_counter = _clock.now_ticks ? _clock.now_ticks(_clock.user) : performance_counter();
        _raw_step = _time_scale * _fixed_step;
        _time_since_launch += f64(_raw_step);
        _frame_filter.update(_raw_step);
        _filtered_step = _frame_filter.smoothed_step();
        return;
    }
    // A frame shorter than the filter's minimum step would be counted as the minimum, and
    // the game clock would run ahead of the wall clock (a headless loop runs far faster
    // than that): such a frame waits for the rest of the minimum step first.
    f64 minimum = f64(_frame_filter.minimum_step) / f64(_time_scale > 0.0f ? _time_scale : 1.0f);
    // The minimum is in wall seconds: minimum_step 0.01 at time scale 0.5 waits up to 0.02 s. A
    // scale of zero or less is taken as 1. The loop reads the clock again after each wait, since a
    // wait can end early.
    for (;;) {
        const u64 now = _clock.now_ticks ? _clock.now_ticks(_clock.user) : performance_counter();
        f64 elapsed = f64(i64(now - _last_counter)) / f64(performance_frequency());
        // Written as !(<) so a NaN elapsed also ends the wait.
        if (!(elapsed < minimum))
            break;
        if (!_clock.now_ticks)
            std::this_thread::sleep_for(std::chrono::duration<f64>(minimum - elapsed));
        else if (_clock.wait_s)
            _clock.wait_s(_clock.user, minimum - elapsed);
        else
            break; // a clock that cannot wait: the frame counts as the minimum
    }
    // Also moves _last_counter to now for the next frame.
    f64 step = clock_seconds(&_last_counter);
    _raw_step = f32(f64(_time_scale) * step);
    _time_since_launch += f64(_raw_step);
    _frame_filter.update(_raw_step);
    _filtered_step = _frame_filter.smoothed_step();
}

bool Application::update()
{
    // Builds without assertions still stop the loop instead of using a null window.
    TALLOW_ASSERT(_window, "Application::update before a successful init");
    if (!_window)
        return false;
    _window->pump_messages();
    if (_window->close_requested())
        _quit = true;

    // In pumped mode a frame with no request skips measure_frame, so _last_counter keeps its old
    // value and the next pumped frame's step includes the idle time.
    if (_options->pumped && !_pump_requested) {
        sched_yield();
        return !_quit;
    }
    _pump_requested = false;

    measure_frame();
    if (_save)
        _save->update();
    if (_input)
        _input->update(_filtered_step);
    if (_game)
        _game->update(_filtered_step);
    // _frame_fence is -1 until the first present, so the first frame does not wait.
    if (_render && _frame_fence != -1)
        _render->wait_fence(_frame_fence);
    // Checked again so that a close arriving after the first check still ends the loop after this
    // frame.
    if (_window->close_requested())
        _quit = true;
    // LightFX gets the raw step; input and the game get the filtered one.
    if (_lightfx)
        _lightfx->update(_raw_step);
    update_resources();
    if (_game)
        _game->render();
    send_world_changes();
    if (_render) {
        _render->present_frame(_swap_chain);
        _frame_fence = _render->add_fence();
    }
    ++_frame_count;
    return !_quit;
}

void Application::update_resources()
{
    if (_resource_manager)
        _resource_manager->update();
}

// --- User settings -----------------------------------------------------------------------

void Application::apply_user_settings()
{
    // The renderer setting is the default for the user's "aspect_ratio", and -1 is used when
    // neither is set.
    _aspect_ratio = setting_float(renderer_setting(_settings, "aspect_ratio"), _user_settings, "aspect_ratio", -1.0f);
    // The renderer reloads its configuration and applies output, full screen and resolution.
    if (_render && _window)
        _render->apply_display_settings(*_window);
}

bool Application::has_user_settings_file() const
{
    return win32_setting(_settings, "user_settings").kind() == ConstConfigKind::String;
}

bool Application::save_user_settings()
{
    ConstConfigValue user_path = win32_setting(_settings, "user_settings");
    // False without a configured path or user settings.
    if (user_path.kind() != ConstConfigKind::String || !_user_settings)
        return false;
    DynamicString path(_allocator);
    if (!expand_application_data(user_path.to_string(), path))
        return false;
    DynamicString directory(_allocator);
    path_directory(path.c_str(), directory);
    DiskFileSystem fs("", _allocator);
    // An empty directory means a bare file name, so no folder is created.
    if (!directory.empty() && !fs.create_directory(directory.c_str())) {
        log_message(log_category, "cannot create the folder of the user settings \"%s\"", path.c_str());
        return false;
    }
    // The damaged flag is cleared once the file is kept aside (or is gone), even if the write
    // below fails, so the next save will not move it aside again.
    if (_user_settings_damaged && fs.exists(path.c_str())) {
        DynamicString kept(_allocator);
        if (!keep_damaged_file(path.c_str(), kept)) {
            log_message(log_category, "the user settings are not saved: \"%s\" was not read whole at start-up "
                                      "and cannot be kept aside",
                        path.c_str());
            return false;
        }
        log_message(log_category, "the damaged user settings file is kept as \"%s\"", kept.c_str());
    }
    _user_settings_damaged = false;
    return write_config_file(path.c_str(), *_user_settings);
}

// --- Creation ----------------------------------------------------------------------------

Application *create_application(const ApplicationParams &params)
{
    // At least 8-byte alignment, more when Application needs it.
    constexpr u32 alignment = alignof(Application) > 8 ? alignof(Application) : 8;
    void *memory = application_static_allocator().allocate(sizeof(Application), alignment);
    if (!memory)
        return nullptr;
    // Placement new into the static allocator's memory; destroy_application frees it through
    // delete_with_allocator on the same allocator.
    return new (memory) Application(params);
}

void destroy_application(Application *application)
{
    delete_with_allocator(application_static_allocator(), application);
}

} // namespace tallow

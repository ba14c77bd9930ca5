/*
 * Brings the Application up in `init`, one step at a time in a fixed order, each step logged as
 * "start-up: ...". The order follows what each step reads: the settings before everything that
 * reads `_settings`, the thread registry before the pool, the DLC list and the loader, the pool
 * before the resource loader, the window before the swap chain and the input listeners, and the
 * resource manager before any package. Steps that return false stop start-up. Optional services
 * whose factory is unset are skipped with a log line, and one whose factory returns nothing leaves
 * start-up going on without it.
 */
#include "application/application.h"

#include "ai/nav_mesh.h"
#include "render/particles/particle_effect_resource.h"
#include "application/application_internal.h"
#include "application/settings_keys.h"
#include "application/application_options.h"
#include "application/application_settings.h"
#include "application/crash_handler.h"
#include "application/settings_file.h"
#include "platform/window/window.h"
#include "foundation/assert.h"
#include "foundation/config/config_blob.h"
#include "foundation/config/config_value.h"
#include "foundation/io/disk_file_system.h"
#include "foundation/threads/job.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/strings/path.h"
#include "foundation/threads/processor.h"
#include "foundation/threads/thread.h"
#include "foundation/threads/thread_pool.h"
#include "foundation/threads/thread_registry.h"
#include "foundation/math/timer.h"
#include "platform/window/window_system.h"
#include "render/device/render_device.h"
#include "render/gui/font.h"
#include "render/interface/render_interface.h"
#include "resource/dlc_list.h"
#include "resource/exploded_database.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_types.h"
#include "world/levels/level.h"
#include "world/units/unit_resource.h"

namespace tallow {

namespace {

// Logs a step that is left out and why; start-up goes on after it.
void skipped(const char *step, const char *why) { log_message(log_category, "start-up: %s: %s, skipped", step, why); }

// The input manager hears the window through these (object = the IInputService).
void forward_key_down(void *o, u32 vk, u32 repeat, u32 high, u32 extended, u32 previous)
{
    // The `void *` is the IInputService pointer that setup_input hands to the window together with
    // each of these functions, so the cast is only right for that pairing.
    static_cast<IInputService *>(o)->on_key_down(vk, repeat, high, extended, previous);
}
void forward_key_up(void *o, u32 vk, u32 high, u32 extended) { static_cast<IInputService *>(o)->on_key_up(vk, high, extended); }
void forward_button_down(void *o, u32 button) { static_cast<IInputService *>(o)->on_button_down(button); }
void forward_button_up(void *o, u32 button) { static_cast<IInputService *>(o)->on_button_up(button); }
// The window's vector reaches the input service as three separate components.
void forward_wheel(void *o, const WindowVector &v) { static_cast<IInputService *>(o)->on_wheel(v.x, v.y, v.z); }
void forward_move(void *o, const WindowVector &v) { static_cast<IInputService *>(o)->on_move(v.x, v.y, v.z); }
void forward_cursor(void *o, i32 x, i32 y) { static_cast<IInputService *>(o)->on_cursor(x, y); }
} // namespace

// --- Start-up ----------------------------------------------------------------------------

bool Application::init()
{
    // The assert reports a second call; the test below still refuses it wherever execution goes on
    // past the assert.
    TALLOW_ASSERT(!_initialized, "Application::init runs once");
    if (_initialized)
        return false;
    // Set before any step runs, so an init that failed partway is not retried: every later call
    // returns false.
    _initialized = true;

    // The thread registry comes first because the DLC list, the thread pool and the resource
    // loader all take it.
    if (!create_thread_registry() || !load_settings())
        return false;
    set_build_id();
    create_dlc_list();
    read_timer_affinity_mask();
    // The pool must exist before the resource loader, which is handed `_thread_pool` in
    // register_resource_types.
    if (!setup_job_system() || !register_resource_types() || !setup_window())
        return false;
    // The game object is optional: both a missing factory and a failed creation leave `_game`
    // null, and init_game then passes.
    create_game();
    setup_renderer();
    load_render_config();
    // The boot package is the one package whose failure stops start-up; it needs the resource
    // manager made in register_resource_types.
    if (!load_boot_package())
        return false;
    setup_input();
    setup_physics();
    setup_network();
    set_save_dir();
    setup_lightfx();
    // Runs last, after every service the game may ask for has been made or skipped.
    if (!init_game())
        return false;
    // The first frame's step starts here: a step that held the start-up (packages, the boot
    // script's init) would reach the game as up to a maximum step, and the filter would
    // carry it on for dozens of frames, so the game clock would run ahead of the wall clock.
    clock_seconds(&_last_counter);
    log_message(log_category, "start-up: done");
    return true;
}

bool Application::create_thread_registry()
{
    log_message(log_category, "start-up: thread registry");
    // The registry's allocator traces over the default allocator. Both objects live in the statics
    // arena. When either creation fails, the single check below catches it.
    _thread_allocator = make_new<TraceAllocator>(_statics_allocator, "thread", default_allocator());
    if (_thread_allocator)
        _thread_registry = make_new<ThreadRegistry>(_statics_allocator, *_thread_allocator, "main");
    if (!_thread_registry) {
        log_message(log_category, "start-up: cannot create the thread registry");
        return false;
    }
    return true;
}

bool Application::load_settings()
{
    log_message(log_category, "start-up: settings");
    if (!read_settings_file())
        return false;
    load_user_settings();
    return true;
}

bool Application::read_settings_file()
{
    // data_directory picks the bundle or the data directory according to the options, so the
    // settings file is looked up beside the resources it describes.
    const char *directory = _options->data_directory();
    DynamicString path(_allocator);
    path_join(directory, _options->settings_file_name.c_str(), path);
    ConfigValue *settings = create_config_root(_allocator);
    if (!settings)
        return false;
    // A file that is missing or cannot be parsed fails start-up; the log line points at -data-dir.
    bool ok = read_config_file(path.c_str(), *settings);
    if (!ok)
        log_message(log_category, "cannot read the settings file \"%s\"; give the data directory with -data-dir",
                    path.c_str());

    // Only a top-level object is accepted, because every setting below is looked up by member
    // name.
    if (ok && settings->kind() != ConfigKind::Object) {
        log_message(log_category, "the settings file \"%s\" does not hold an object", path.c_str());
        ok = false;
    }
    if (ok) {
        // A misspelt key reads as a missing one: name it, so that what follows ("names no
        // boot_script") has its reason beside it.
        for_each_unknown_settings_key(*settings, [&](const char *where, const char *key) {
            log_message(log_category, "the settings file \"%s\" has the key '%s%s', which the engine does not read",
                        path.c_str(), where, key);
        });
        const ConfigValue *boot = settings->find("boot_package");
        // boot_package must be a non-empty string, and its text is turned into a NameId64 here.
        // render_config below only has to be a string.
        if (!boot || boot->kind() != ConfigKind::String || boot->text().empty()) {
            log_message(log_category, "the settings file \"%s\" names no \"boot_package\"", path.c_str());
            ok = false;
        } else {
            _boot_package_name = NameId64(boot->to_string());
        }
        const ConfigValue *render_config = settings->find("render_config");
        // Checked only while the file is still good, so a missing boot_package gives one error
        // line, not two.
        if (ok && (!render_config || render_config->kind() != ConfigKind::String)) {
            log_message(log_category, "the settings file \"%s\" names no \"render_config\"", path.c_str());
            ok = false;
        }
    }
    if (ok && !_options->editor_settings_file_name.empty()) {
        // The editor's file replaces whole top-level members, not single keys inside them.
        path_join(directory, _options->editor_settings_file_name.c_str(), path);
        ConfigValue *editor = create_config_root(_allocator);
        if (editor && read_config_file(path.c_str(), *editor) && editor->kind() == ConfigKind::Object) {
            // The editor file's boot_package becomes a second boot package. `_boot_package_name`
            // keeps the main file's value even though the copy below overwrites that member in the
            // tree.
            if (const ConfigValue *boot = editor->find("boot_package"); boot && boot->kind() == ConfigKind::String)
                _second_boot_package_name = NameId64(boot->to_string());
            // For example, with settings {renderer: {vsync: true, fullscreen: false}} and editor
            // {renderer: {vsync: false}}, the result is renderer = {vsync: false}, and fullscreen
            // is gone.
            for (const auto &entry : editor->members())
                settings->member(entry.key.c_str()).copy(entry.value);
        } else {
            // An unreadable editor file is logged but does not fail start-up.
            log_message(log_category, "the editor settings file \"%s\" is not used", path.c_str());
        }
        destroy_config_root(editor);
    }
    if (ok) {
        u32 size = 0;
        // The merged tree is flattened into one block in the statics arena. `_settings` is a
        // read-only view over that block, so the block must outlive every read of the settings.
        _settings_block = flatten_config(*settings, _statics_allocator, &size);
        if (_settings_block)
            _settings = ConstConfigValue::root(_settings_block, size);
        ok = _settings_block != nullptr;
    }
    // The mutable tree is dropped on every path; after this only the flattened block remains.
    destroy_config_root(settings);
    return ok;
}

void Application::load_user_settings()
{
    // Created before any early return, so later reads of user settings always have a tree, empty
    // when there is no file.
    _user_settings = create_config_root(default_allocator());
    ConstConfigValue user_path = win32_setting(_settings, "user_settings");
    if (user_path.kind() != ConstConfigKind::String)
        return;
    DynamicString path(_allocator);
    // The setting names the file indirectly; a path that cannot be expanded means no user
    // settings, without a log line.
    if (!expand_application_data(user_path.to_string(), path))
        return;
    DiskFileSystem fs("", _allocator);
    // A file that does not exist yet is no error: the settings stay empty and nothing is logged.
    if (!fs.exists(path.c_str()))
        return;
    ConfigTextProblem problem;
    if (!read_config_file(path.c_str(), *_user_settings, &problem)) {
        log_message(log_category, "the user settings file \"%s\" is not used", path.c_str());
        // A failed read throws away whatever was parsed, and the file is marked damaged so the
        // next save keeps it aside.
        _user_settings->set_nil();
        _user_settings_damaged = true;
        return;
    }
    // A nonzero line means the parse stopped partway: the part read before that line stays in use.
    if (problem.line != 0) {
        // The player's settings: say so, use what could be read, and let the next save
        // put the file aside rather than replace it unseen.
        log_message(log_category,
                    "the user settings file \"%s\" cannot be read whole: line %u: expected %s. What could be read "
                    "is used; the next save keeps this file beside the new one, renamed to \"%s.damaged\" "
                    "(.damaged.2 and on when that is taken)",
                    path.c_str(), problem.line, problem.what, path.c_str());
        _user_settings_damaged = true;
    }
}

void Application::set_build_id()
{
    ConstConfigValue build = _settings.member("build");
    // A non-integer or missing "build" gives id 0; an integer is cut to its low 32 bits.
    set_crash_dump_build_id(build.kind() == ConstConfigKind::Integer ? u32(build.to_integer()) : 0);
}

void Application::create_dlc_list()
{
    // Created idle; scripts start a scan.
    log_message(log_category, "start-up: downloadable-content list");
    // The list is created against the same directory the settings were read from.
    if (!tallow::create_dlc_list(_statics_allocator, *_thread_registry, _options->data_directory()))
        log_message(log_category, "start-up: no memory for the downloadable-content list");
}

void Application::read_timer_affinity_mask()
{
    ConstConfigValue mask = win32_setting(_settings, "query_performance_counter_affinity_mask");
    // The setting is cut to 32 bits before widening: -1 gives 0xFFFFFFFF. Without an integer
    // setting the mask is 1.
    set_timer_affinity_mask(mask.kind() == ConstConfigKind::Integer ? u64(u32(mask.to_integer())) : 1);
    // A clock supplied in `_clock` takes the place of the performance counter when its `now_ticks`
    // is set.
    _last_counter = _clock.now_ticks ? _clock.now_ticks(_clock.user) : performance_counter();
    clock_seconds(&_last_counter); // the frame clock's start, read the way frames read it
    // Both steps start at zero, so the first frame does not inherit any earlier value.
    _raw_step = 0.0f;
    _filtered_step = 0.0f;
}

bool Application::setup_job_system()
{
    u32 processors = ProcessorInfo::processor_count();
    // A nonzero `_worker_count` wins; zero lets pool_worker_count derive the count from the
    // processor count.
    u32 workers = _worker_count ? _worker_count : pool_worker_count(processors);
    log_message(log_category, "start-up: thread pool, %u processors, %u workers", processors, workers);
    _thread_pool = make_new<ThreadPool>(_statics_allocator, default_allocator(), workers, *_thread_registry);
    if (!_thread_pool) {
        log_message(log_category, "start-up: cannot create the thread pool");
        return false;
    }
    // The main thread also works pool jobs; if it cannot join, only the pool's own workers run
    // them.
    if (!_thread_pool->add_worker(current_thread_id()))
        log_message(log_category, "start-up: the main thread could not join the thread pool");
    _job_system = make_new<JobSystem>(_statics_allocator, *_thread_pool);
    return true;
}

bool Application::register_resource_types()
{
    log_message(log_category, "start-up: resource manager");
    // Bundles from the bundle directory when the options name one (or a host with a
    // bundled project); otherwise the loose-file database of the data directory.
    const ApplicationOptions &o = *_options;
    // Exactly one resource source is made: bundle files or the loose-file database, never both.
    if (o.uses_bundles()) {
        _bundle_files = make_new<DiskFileSystem>(_statics_allocator, o.bundle_directory(), _statics_allocator);
    } else {
        _exploded_database = make_new<ExplodedDatabase>(_statics_allocator, o.data_directory(), _statics_allocator);
        // The database gets the preference order as it stands now;
        // set_resource_property_preference_order passes later changes to the loader.
        if (_exploded_database)
            _exploded_database->set_active_properties(_property_preference_order.data(),
                                                      _property_preference_order.size());
    }
    // The loader's buffers and the resource data come and go with every load: both sit
    // over the default allocator, not the statics arena, which gives nothing back.
    if (_bundle_files || _exploded_database)
        _resource_loader =
            make_new<ResourceLoader>(_statics_allocator, _thread_registry, _exploded_database, default_allocator());
    // Without a loader the manager is never made, so the check below covers a failure at any of
    // the three creations.
    if (_resource_loader) {
        // Bundle segments are inflated ahead on the pool (destroyed after the loader).
        _resource_loader->set_thread_pool(_thread_pool);
        _resource_manager = make_new<ResourceManager>(_statics_allocator, *_resource_loader, default_allocator());
    }
    if (!_resource_manager) {
        log_message(log_category, "start-up: cannot create the resource manager");
        return false;
    }
    // The types of other subsystems ("lua", later "unit", "material", ...) are registered
    // by their owners as they start.
    // Cursor images become cursors of the window layer once it exists (the resources are
    // brought in after the window step).
    _cursor_factory.context = this;
    // These lambdas capture nothing, so the Application travels in `context`. `_window_system` is
    // read at call time, because the window system is only made in setup_window; a cursor asked
    // for before then is 0.
    _cursor_factory.create = [](void *context, const MouseCursor &image) -> u64 {
        platform::IWindowSystem *system = static_cast<Application *>(context)->_window_system;
        return system ? system->create_cursor(image.width, image.height, image.pixels, image.hot_spot_x,
                                              image.hot_spot_y)
                      : 0;
    };
    _cursor_factory.destroy = [](void *context, u64 cursor) {
        if (platform::IWindowSystem *system = static_cast<Application *>(context)->_window_system)
            system->destroy_cursor(cursor);
    };
    // Data is freed only once the render thread is done with the frames that may read it.
    _resource_manager->set_free_hook(ResourceFreeHook{this, [](void *context) {
                                                          // Called before resource data is freed: it blocks
                                                          // until the render thread has drawn every frame
                                                          // already handed to it.
                                                          if (RenderInterface *render =
                                                                  static_cast<Application *>(context)->render_interface())
                                                              render->wait_until_idle();
                                                      }});
    // The cursor factory is handed over by address, so `_cursor_factory` must stay in place as
    // long as the manager.
    tallow::register_resource_types(*_resource_manager, &_cursor_factory);
    // Fonts are checked as they load (render/gui/font.h).
    register_font_resource_type(*_resource_manager);
    // Units and levels (registering "level" also starts the flow system units run). Their
    // mesh geometry is made on the device as they load (on the loader thread, which waits
    // for the render thread to execute the context) and released as they are freed.
    _mesh_geometry_hooks.context = this;
    // Without a render interface, acquire gives null and submit does nothing.
    _mesh_geometry_hooks.acquire = [](void *context) -> RenderResourceContext * {
        RenderInterface *render = static_cast<Application *>(context)->render_interface();
        return render ? render->device().alloc_resource_context() : nullptr;
    };
    _mesh_geometry_hooks.submit = [](void *context, RenderResourceContext *resources) {
        if (RenderInterface *render = static_cast<Application *>(context)->render_interface())
            render->flush_resources(resources);
    };
    // Each type is registered only when absent, so a registration already made (for example by
    // register_resource_types) keeps its callbacks. The results are discarded.
    if (!_resource_manager->is_type_registered(unit_type))
        (void)_resource_manager->register_type(unit_type, unit_resource_callbacks(&_mesh_geometry_hooks));
    // Levels read the navigation mesh they carry.
    install_level_nav_mesh_reader();
    if (!_resource_manager->is_type_registered(NameId64("level")))
        (void)_resource_manager->register_type(NameId64("level"), level_resource_callbacks(&_mesh_geometry_hooks));
    if (!_resource_manager->is_type_registered(NameId64("particles")))
        (void)_resource_manager->register_type(NameId64("particles"), particle_resource_callbacks());
    // The caller's hook runs after the engine's types, so it can test for them or add its own.
    if (_register_more_types)
        _register_more_types(*_resource_manager);
    return true;
}

bool Application::setup_window()
{
    log_message(log_category, "start-up: window");
    // A window system may be supplied before init; it is marked as owned only when it is made
    // here.
    if (!_window_system) {
        _window_system = platform::create_window_system(default_allocator(), platform::WindowBackend::automatic);
        _owns_window_system = _window_system != nullptr;
    }
    if (!_window_system) {
        log_message(log_category, "start-up: no window system");
        return false;
    }
    _window = make_new<Window>(_statics_allocator, default_allocator(), *_window_system);
    if (!_window)
        return false;
    bool created = false;
    // A host window handle asks for a child window. If that fails, a top-level window is opened
    // instead.
    if (_options->parent_window != 0) {
        created = _window->create_child(platform::WindowHandle(_options->parent_window));
        if (!created)
            log_message(log_category, "start-up: no child window inside window %lld; opening a window of its own",
                        (long long)_options->parent_window);
    }
    if (!created) {
        ConstConfigValue resolution = renderer_setting(_settings, "screen_resolution");
        // -1 from "-rect" means "not given". For example, "-rect 0 0 -1 600" takes the width from
        // the settings (1280 when none is set) and uses 600 as the height.
        i32 width = _options->rect_width, height = _options->rect_height;
        if (width == -1)
            width = setting_resolution(resolution, _user_settings, 0, 1280);
        if (height == -1)
            height = setting_resolution(resolution, _user_settings, 1, 720);
        ConstConfigValue name = win32_setting(_settings, "window_name");
        const char *title = name.kind() == ConstConfigKind::String ? name.to_string() : "Application";
        // The position comes straight from the options, -1 when "-rect" was not given.
        created = _window->create(title, _options->rect_x, _options->rect_y, width, height);
    }
    if (!created)
        log_message(log_category, "start-up: the window cannot be created");
    return created;
}

void Application::create_game()
{
    if (!_game_factory) {
        skipped("game object", "not available");
        return;
    }
    log_message(log_category, "start-up: game object");
    // The factory receives the Application itself, so the game can reach the services that are
    // made after it.
    _game = _game_factory(_allocator, *this);
    if (!_game) {
        log_message(log_category, "start-up: the game object cannot be created; running without it");
        return;
    }
    _game->setup_platform();
}

void Application::setup_renderer()
{
    // The aspect ratio is the Application's own, whether or not a renderer exists.
    _aspect_ratio = setting_float(renderer_setting(_settings, "aspect_ratio"), _user_settings, "aspect_ratio", -1.0f);
    if (!_factories.create_render) {
        skipped("render interface", "not available");
        return;
    }
    log_message(log_category, "start-up: render interface");
    _render = _factories.create_render(_services_allocator, *this);
    if (!_render) {
        log_message(log_category, "start-up: the render interface cannot be created; running without it");
        return;
    }
    DeviceSettings device;
    device.adapter_index = setting_integer(renderer_setting(_settings, "adapter_index"), _user_settings, "adapter_index", 0);
    device.fullscreen_output =
        setting_integer(renderer_setting(_settings, "fullscreen_output"), _user_settings, "fullscreen_output", 0);
    // d3d_debug comes from the settings file only; user settings cannot turn it on.
    device.d3d_debug = setting_bool(renderer_setting(_settings, "d3d_debug"), nullptr, nullptr, false);
    device.vsync = setting_bool(renderer_setting(_settings, "vsync"), _user_settings, "vsync", false);
    if (!_render->initialize_device(device))
        log_message(log_category, "start-up: the render device did not start");
}

void Application::load_render_config()
{
    // Without a render interface nothing would use the render configuration's package.
    if (!_render) {
        skipped("render configuration", "no render interface");
        return;
    }
    // read_settings_file has already made sure render_config is a string.
    NameId64 name(_settings.member("render_config").to_string());
    log_message(log_category, "start-up: render configuration");
    // The package is loaded and flushed whole before the renderer reads the configuration, and it
    // is kept in `_packages` like any listed package.
    _render_config_package = load_package_unlisted(name);
    if (_render_config_package)
        _packages.push_back(_render_config_package);
    bool fullscreen = setting_bool(renderer_setting(_settings, "fullscreen"), _user_settings, "fullscreen", false);
    _render->load_render_config(name);
    // The swap chain is made on the window from setup_window; fullscreen can come from the user
    // settings.
    _swap_chain = _render->create_window_swap_chain(*_window, fullscreen);
}

bool Application::load_boot_package()
{
    log_message(log_category, "start-up: boot package");
    // A listed package, released with the others; its name comes from the settings file's
    // boot_package.
    _boot_package = load_package(_boot_package_name);
    if (!_boot_package) {
        log_message(log_category, "start-up: the boot package %016llx cannot be loaded; check \"boot_package\" and the data",
                    hex(_boot_package_name));
        return false;
    }
    // The editor's boot package is optional: a failed load of it is not checked.
    if (!_second_boot_package_name.is_empty())
        _second_boot_package = load_package(_second_boot_package_name);
    return true;
}

void Application::setup_input()
{
    if (!_factories.create_input) {
        skipped("input manager", "not available");
        return;
    }
    log_message(log_category, "start-up: input manager");
    _input = _factories.create_input(_services_allocator, *this);
    // Without an input manager, no window listeners are added.
    if (!_input)
        return;
    // Each listener is registered with `_input` as its object, which is what the forward_
    // functions cast back.
    _window->add_key_down_listener(_input, forward_key_down);
    _window->add_key_up_listener(_input, forward_key_up);
    _window->add_button_down_listener(_input, forward_button_down);
    _window->add_button_up_listener(_input, forward_button_up);
    _window->add_wheel_listener(_input, forward_wheel);
    _window->add_raw_motion_listener(_input, forward_move);
    _window->add_cursor_listener(_input, forward_cursor);
}

void Application::setup_physics()
{
    if (!_factories.create_physics) {
        skipped("physics", "not available");
        return;
    }
    log_message(log_category, "start-up: physics");
    _physics = _factories.create_physics(_services_allocator, *this);
}

void Application::setup_network()
{
    // The sound system has no state of its own; every World makes what it needs.
    if (!_factories.create_network) {
        skipped("network manager", "not available");
        return;
    }
    log_message(log_category, "start-up: network manager");
    _network = _factories.create_network(_services_allocator, *this);
}

void Application::set_save_dir()
{
    ConstConfigValue save_dir = win32_setting(_settings, "save_dir");
    // The save directory is read before the factory test, so a missing "save_dir" is reported even
    // when there is no save system.
    if (save_dir.kind() != ConstConfigKind::String) {
        log_message(log_category, "start-up: save system: no \"save_dir\" setting, none");
        return;
    }
    if (!_factories.create_save) {
        skipped("save system", "not available");
        return;
    }
    DynamicString path(_allocator);
    // A name that cannot become a path leaves no save system, without a log line.
    if (!save_directory_path(save_dir.to_string(), path))
        return;
    DiskFileSystem fs("", _allocator);
    // Making the directory must succeed before the save system is created with that path.
    if (!fs.create_directory(path.c_str())) {
        log_message(log_category, "start-up: cannot create the save directory \"%s\"; no save system", path.c_str());
        return;
    }
    log_message(log_category, "start-up: save system in \"%s\"", path.c_str());
    _save = _factories.create_save(_services_allocator, *this, path.c_str());
}

void Application::setup_lightfx()
{
    if (!_factories.create_lightfx) {
        skipped("LightFX", "not available");
        return;
    }
    log_message(log_category, "start-up: LightFX");
    _lightfx = _factories.create_lightfx(_services_allocator, *this);
}

bool Application::init_game()
{
    // Running without a game object counts as success.
    if (!_game)
        return true;
    log_message(log_category, "start-up: game init");
    if (_game->init())
        return true;
    log_message(log_category, "start-up: the game cannot start");
    return false;
}
} // namespace tallow

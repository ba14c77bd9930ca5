#pragma once
// The keys of a settings file (settings.ini, or the file "-ini" names) that the engine reads,
// in one place for the Application, which names an unknown key when it starts, and for the
// data build, which refuses one. A misspelt key is otherwise read as missing: "boot_scirpt"
// would leave the game without its script and say only that no "boot_script" is set.
//
//   for_each_unknown_settings_key(root, [&](const char *where, const char *key) {
//       log_message("application", "unknown key '%s%s'", where, key);
//   });
//
// Objects whose keys are the game's own (the renderer's "render_settings" and "win_caps"
// override render configuration variables by name) are not looked into. Header only, so
// the tools need no engine library for it; any thread.

#include "foundation/config/config_value.h"

#include <cstdio>
#include <cstring>

namespace tallow {

namespace settings_keys_internal {

struct KnownObject {
    const char *where;          // "" for the top level, else the path with a trailing '.'
    const char *const *keys;    // null-terminated
    const char *const *objects; // which of `keys` hold a checked object (null-terminated)
};

inline constexpr const char *top_keys[] = {"boot_package", "boot_script", "build", "render_config",
                                           "default_shading_environment", "lan_broadcast_targets",
                                           "online_services", "sound", "win32", nullptr};
inline constexpr const char *top_objects[] = {"online_services", "sound", "win32", nullptr};
inline constexpr const char *win32_keys[] = {"user_settings", "query_performance_counter_affinity_mask",
                                             "save_dir", "window_name", "input", "renderer", nullptr};
inline constexpr const char *win32_objects[] = {"input", "renderer", nullptr};
inline constexpr const char *renderer_keys[] = {"screen_resolution", "adapter_index", "fullscreen_output",
                                                "d3d_debug", "vsync", "aspect_ratio", "fullscreen",
                                                "render_settings", "win_caps", nullptr};
inline constexpr const char *input_keys[] = {"keyboard", "mouse", nullptr};
inline constexpr const char *sound_keys[] = {"disabled", nullptr};
inline constexpr const char *online_keys[] = {"achievements", "stats", "leaderboards", nullptr};
inline constexpr const char *no_objects[] = {nullptr};

inline bool listed(const char *const *list, const char *key)
{
    for (; *list; ++list)
        if (std::strcmp(*list, key) == 0)
            return true;
    return false;
}

inline const KnownObject *known_object(const char *path)
{
    static constexpr KnownObject objects[] = {
        {"", top_keys, top_objects},
        {"win32.", win32_keys, win32_objects},
        {"win32.renderer.", renderer_keys, no_objects},
        {"win32.input.", input_keys, no_objects},
        {"sound.", sound_keys, no_objects},
        {"online_services.", online_keys, no_objects},
    };
    for (const KnownObject &o : objects)
        if (std::strcmp(o.where, path) == 0)
            return &o;
    return nullptr;
}

template <typename Report> void visit(const ConfigValue &object, const KnownObject &known, Report &report)
{
    if (object.kind() != ConfigKind::Object)
        return;
    for (const auto &member : object.members()) {
        const char *key = member.key.c_str();
        if (!listed(known.keys, key)) {
            report(known.where, key);
            continue;
        }
        if (!listed(known.objects, key))
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "%s%s.", known.where, key);
        if (const KnownObject *inner = known_object(path))
            visit(member.value, *inner, report);
    }
}

} // namespace settings_keys_internal

/// Calls `report(where, key)` for every key of the settings `root` the engine does not read:
/// `where` is "" at the top level, else the enclosing keys with dots ("win32.renderer.").
/// Members of the wrong kind (a "win32" that is no object) are not looked into.
template <typename Report> void for_each_unknown_settings_key(const ConfigValue &root, Report report)
{
    using namespace settings_keys_internal;
    visit(root, *known_object(""), report);
}

/// Whether the engine reads the top-level settings key `key`.
inline bool is_known_settings_key(const char *key)
{
    return settings_keys_internal::listed(settings_keys_internal::top_keys, key);
}

} // namespace tallow

#pragma once
// The "config" resource: a flat config blob (foundation/config/config_blob.h), as the data
// build flattens a "<name>.config" source of config text. "render_config" resources are
// the same blobs, read by the same callbacks (render/config/render_configuration.h).
//
//   register_resource_types(manager, nullptr);     // registers "config" among the others
//   auto *config = static_cast<const ConfigResource *>(manager.get(config_type, name));
//   if (config) speed = config->root().member("speed").to_float();
//
// The blob is checked whole as it loads (validate_const_config): one that fails does not
// load (logged with the resource's name) and `get` gives null. Reads through `root()` never
// leave the blob.

#include "foundation/config/const_config_value.h"
#include "resource/resource_manager.h"

namespace tallow {

constexpr NameId64 config_type("config");

/// A loaded flat config blob: the record and the blob in one block from the load's
/// allocator, freed whole by the manager (no unload callback).
struct ConfigResource {
    const void *blob = nullptr;
    u64 size_bytes = 0;

    ConstConfigValue root() const { return ConstConfigValue::root(blob, size_bytes); }
};

/// The callbacks of "config" and "render_config" (the data is a `ConfigResource`).
ResourceTypeCallbacks config_resource_callbacks();

} // namespace tallow

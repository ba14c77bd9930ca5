#pragma once
// The "network_game_config" resource type: the loaded bytes with their size, opened and
// validated once as they load (a config that fails NetworkGameConfig::open does not load).
//
//   register_network_resource_types(manager);               // with the other types
//   const NetworkGameConfig *config = find_network_config(manager, NameId64("game"));

#include "foundation/strings/name_id.h"
#include "network/network_game_config.h"

namespace tallow {
class ResourceManager;
}

namespace tallow::network {

inline constexpr NameId64 network_game_config_type{"network_game_config"};

/// Registers "network_game_config" with its load callback.
void register_network_resource_types(ResourceManager &manager);
/// The opened config of that name, or null when it is not loaded.
const NetworkGameConfig *find_network_config(ResourceManager &manager, NameId64 name);
/// Takes a holder's reference on the config of that name (null when it is not loaded): an
/// unload or reload of its package then leaves it alive until `release_network_config`.
const NetworkGameConfig *acquire_network_config(ResourceManager &manager, NameId64 name);
/// Gives back a reference acquire_network_config took; `manager` is the ResourceManager (the
/// shape of ConfigHold::release, network/network_manager.h).
void release_network_config(void *manager, const NetworkGameConfig *config);

} // namespace tallow::network

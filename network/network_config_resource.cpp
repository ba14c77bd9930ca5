/*
 * Loads "network_game_config" resources. Each load allocates one 16-byte-aligned block holding a
 * LoadedConfig header followed by the raw bytes. The config is opened over those bytes, so it
 * points into its own block. `find`, `acquire` and `release` pass around a pointer to the header's
 * first field. `release` turns that pointer back into the header to recover the name the manager
 * needs.
 */
#include "network/network_config_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "resource/resource_manager.h"

#include <cstddef>
#include <new>

namespace tallow::network {

namespace {

struct LoadedConfig {
    NetworkGameConfig config; // first: a config's address is its block's
    NameId64 name;            // for the release of a holder's reference
    u32 size;
    // The bytes follow, 16-byte aligned.
};
// Rounds the header size up to 16 bytes. A 40-byte header, for example, puts the bytes at offset
// 48.
constexpr u64 bytes_offset = (sizeof(LoadedConfig) + 15) & ~u64(15);

void *load_config(const ResourceLoadParams &params)
{
    // Refusing sizes above 0x7FFFFFFF ensures the u32 `size` below holds the value unchanged.
    if (params.size_bytes > 0x7FFFFFFF) {
        log_message("network", "network_game_config %016llx: %llu bytes is too large", hex(params.name),
                    static_cast<unsigned long long>(params.size_bytes));
        return nullptr;
    }
    void *block = params.allocator.allocate(bytes_offset + params.size_bytes, 16);
    if (!block)
        return nullptr;
    LoadedConfig *loaded = new (block) LoadedConfig();
    u8 *bytes = static_cast<u8 *>(block) + bytes_offset;
    loaded->size = u32(params.size_bytes);
    loaded->name = params.name;
    // A short read and a config that fails `open` both free the block and return null, so no
    // partly opened config is ever registered.
    if (!params.archive.read(bytes, params.size_bytes) || !loaded->config.open(bytes, loaded->size)) {
        log_message("network", "network_game_config %016llx did not load", hex(params.name));
        params.allocator.deallocate(block);
        return nullptr;
    }
    return loaded;
}

} // namespace

void register_network_resource_types(ResourceManager &manager)
{
    ResourceTypeCallbacks callbacks;
    callbacks.load = load_config;
    manager.register_type(network_game_config_type, callbacks);
}

const NetworkGameConfig *find_network_config(ResourceManager &manager, NameId64 name)
{
    const auto *loaded = static_cast<const LoadedConfig *>(manager.get(network_game_config_type, name));
    return loaded ? &loaded->config : nullptr;
}

const NetworkGameConfig *acquire_network_config(ResourceManager &manager, NameId64 name)
{
    const auto *loaded = static_cast<const LoadedConfig *>(manager.acquire(network_game_config_type, name));
    return loaded ? &loaded->config : nullptr;
}

void release_network_config(void *manager, const NetworkGameConfig *config)
{
    // `release_network_config` depends on this: the config pointer handed out must be the header's
    // own address.
    static_assert(offsetof(LoadedConfig, config) == 0);
    const auto *loaded = reinterpret_cast<const LoadedConfig *>(config);
    static_cast<ResourceManager *>(manager)->release(network_game_config_type, loaded->name, loaded);
}

} // namespace tallow::network

/*
 * Loads a "config" resource by reading the archive's bytes whole and validating them as a flat
 * config blob. It then copies them into one allocator block that holds the `ConfigResource` record
 * followed by the blob. `config_resource_callbacks` exposes this loader as the type's only set
 * callback.
 */
#include "resource/config_resource.h"

#include "foundation/config/config_blob.h"
#include "foundation/io/input_archive.h"
#include "foundation/log.h"

#include <cstring>
#include <new>

namespace tallow {

namespace {

void *load_config_resource(const ResourceLoadParams &params)
{
    Array<u8> bytes(params.allocator);
    // Validation runs before anything is allocated, so a rejected blob costs only the scratch
    // array and yields null.
    if (!params.archive.read_whole_bytes(bytes) || !validate_const_config(bytes.data(), bytes.size())) {
        log_message("resource", "config resource %016llx (type %016llx) not loaded: not a valid config blob",
                    hex(params.name), hex(params.type));
        return nullptr;
    }
    // One block: the record, then the blob (4-aligned as the blob's records need).
    const u64 head = (sizeof(ConfigResource) + 15) & ~u64(15);
    // The record's size is rounded up to 16, for example 24 becomes 32, and the block is
    // 16-aligned, so the blob at `block + head` keeps that alignment.
    u8 *block = static_cast<u8 *>(params.allocator.allocate(head + bytes.size(), 16));
    if (!block) {
        log_message("resource", "config resource %016llx: out of memory", hex(params.name));
        return nullptr;
    }
    memcpy(block + head, bytes.data(), bytes.size());
    // Placement new builds the record at the start of the block, the address the manager later
    // frees.
    auto *resource = new (block) ConfigResource;
    resource->blob = block + head;
    resource->size_bytes = bytes.size();
    return resource;
}

} // namespace

ResourceTypeCallbacks config_resource_callbacks()
{
    ResourceTypeCallbacks callbacks;
    callbacks.load = &load_config_resource;
    return callbacks;
}

} // namespace tallow

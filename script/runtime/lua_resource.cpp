/*
 * Loads "lua" resources from an archive into one allocation that keeps the stored length word in
 * front of the script, and serves those bytes by name through the resource manager. When a name is
 * not found, why_not_found asks the loader whether the data base knows it, to tell an unloaded
 * package from an unlisted script.
 */
#include "script/runtime/lua_resource.h"

#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "resource/resource_loader.h"

#include <cstring>

namespace tallow {

namespace {

void *load_lua_resource(const ResourceLoadParams &params)
{
    u64 size = params.size_bytes;
    u32 length = 0;
    // The length must fit after its own four bytes: with 100 bytes, 96 is accepted and 97
    // rejected; size is checked first so size - 4 cannot wrap.
    if (size < 4 || !params.archive.read(length) || u64(length) > size - 4) {
        log_message("Lua", "\"lua\" resource %016llx: bad length %u for %llu bytes",
                    hex(params.name), length, (unsigned long long)size);
        return nullptr;
    }
    auto *resource = static_cast<LuaScriptResource *>(
        params.allocator.allocate(sizeof(LuaScriptResource) + 4 + u64(length), alignof(LuaScriptResource)));
    if (!resource)
        return nullptr;
    resource->size = 4 + u64(length);
    // The length word is written back so bytes keeps the stored layout, which find_script hands
    // out whole.
    std::memcpy(resource->bytes, &length, 4);
    if (!params.archive.read(resource->bytes + 4, length)) {
        params.allocator.deallocate(resource);
        return nullptr;
    }
    return resource;
}

} // namespace

ResourceTypeCallbacks lua_resource_type_callbacks()
{
    ResourceTypeCallbacks callbacks;
    callbacks.load = load_lua_resource;
    return callbacks;
}

bool ResourceScriptSource::find_script(const char *name, const u8 *&out_data, u64 &out_size)
{
    auto *resource = static_cast<const LuaScriptResource *>(_manager.get(lua_script_type, NameId64(name)));
    if (!resource)
        return false;
    out_data = resource->bytes;
    out_size = resource->size;
    return true;
}

const char *ResourceScriptSource::why_not_found(const char *name)
{
    const ResourceLoader &loader = _manager.loader();
    if (loader.database_has({lua_script_type, NameId64(name)}))
        return "the data has it, but no loaded package holds it (load a package that lists it first, or list it "
               "in the boot package)";
    if (loader.has_database())
        return "no package of the data lists it (list it in a package's lua = [ ... ] and build the data again)";
    return "no loaded package holds it";
}

} // namespace tallow

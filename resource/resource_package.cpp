/*
 * A package is an ordered list of ResourcePackagePart objects, and load, flush, unload and the
 * has_loaded poll are forwarded to each part in list order. Each part holds an optional bundle and
 * a list of resource ids, and moves through Created, Loading, Loaded or Flushed, then Unloaded by
 * calling the shared ResourceManager. The batch id taken in load() lets later calls wait for, or
 * cancel, exactly that part's loads. add_bundle and create_resource_package fill the parts from
 * bundle files on disk or from a "package" resource listing. reload and free_reloaded_data keep
 * replaced data alive between them.
 */
#include "resource/resource_package.h"

#include "foundation/io/disk_file_system.h"
#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "resource/bundle.h"
#include "resource/resource_loader.h"
#include "resource/resource_manager.h"
#include "resource/resource_properties.h"
#include "resource/resource_types.h"

#include <cstdio>

namespace tallow {

const char *to_string(PackageState state)
{
    switch (state) {
    case PackageState::Created: return "created";
    case PackageState::Loading: return "loading";
    case PackageState::Loaded: return "loaded";
    case PackageState::Flushed: return "flushed";
    case PackageState::Unloaded: return "unloaded";
    }
    // Reached only for a value outside the five named states, such as one cast from a raw u32.
    return "unknown";
}

ResourcePackagePart::ResourcePackagePart(ResourceManager &manager, Allocator &parent)
    : _allocator("ResourcePackage", parent), _manager(manager), _resources(_allocator), _queued(_allocator)
{
}

ResourcePackagePart::~ResourcePackagePart()
{
    // Unloading first drops the manager's references and pending loads while the bundle they read
    // from still exists. Created and Unloaded parts have nothing to drop.
    if (_state == PackageState::Loading || _state == PackageState::Loaded || _state == PackageState::Flushed)
        unload();
    delete_with_allocator(_allocator, _bundle);
    _resources.set_capacity(0);
    _queued.set_capacity(0);
}

void ResourcePackagePart::add_resource(ResourceId id) { _resources.push_back(id); }

bool ResourcePackagePart::open_bundle(const DiskFileSystem &file_system, const char *file_name, const u64 *preference,
                                      u32 preference_count)
{
    // A part keeps at most one bundle. A second call is refused so that the first bundle's table
    // stays the part's resource list.
    if (_bundle) {
        log_message("resource", "package part already has bundle '%s'; '%s' not added", _bundle->file_name(),
                    file_name);
        return false;
    }
    _bundle = make_new<Bundle>(_allocator, file_system, file_name, _allocator);
    if (!_bundle)
        return false;
    _bundle->set_thread_pool(_manager.loader().thread_pool());
    // open fills _resources from the bundle's table. On failure the bundle is freed and the
    // pointer is nulled, so the destructor and later calls see no bundle.
    if (!_bundle->open(_resources)) {
        delete_with_allocator(_allocator, _bundle);
        _bundle = nullptr;
        return false;
    }
    _bundle->set_active_properties(preference, preference_count);
    return true;
}

u32 ResourcePackagePart::load()
{
    // A repeated call returns the existing batch id, so callers already waiting on it keep
    // working.
    if (_state != PackageState::Created) {
        log_message("resource", "package part loaded again in state %s; ignored", to_string(_state));
        return _request_id;
    }
    // _queued is sized to match _resources so that unload can tell which manager.load calls took a
    // reference.
    _queued.resize(_resources.size());
    for (u32 i = 0; i < _resources.size(); ++i) {
        const ResourceId &id = _resources[i];
        // A resource of an unknown type is logged (and its bundle record skipped) by the
        // manager; it holds no reference to drop.
        bool queued = _manager.load(id.type, id.name, _bundle, _manager.allocator());
        // If the resize fell short, this check keeps the writes in range. Those resources then
        // count as not queued.
        if (i < _queued.size())
            _queued[i] = queued ? 1 : 0;
    }
    // The id is taken after every load above has been queued, so is_request_done covers all of
    // them.
    _request_id = _manager.new_request_id();
    _state = PackageState::Loading;
    return _request_id;
}

bool ResourcePackagePart::is_loaded()
{
    if (_state == PackageState::Loaded || _state == PackageState::Flushed)
        return true;
    // Created and Unloaded are never "loaded": an unloaded part must not become flushable.
    if (_state != PackageState::Loading)
        return false;
    // Polling drives the manager's update, so calling this every frame advances the loading. The
    // first success moves the part to Loaded, and later calls then skip the manager.
    _manager.update();
    if (!_manager.is_request_done(_request_id))
        return false;
    _state = PackageState::Loaded;
    return true;
}

void ResourcePackagePart::flush()
{
    if (_state == PackageState::Created) {
        log_message("resource", "flush of a package that was never loaded; ignored");
        return;
    }
    // Flushed and Unloaded return silently, so a repeated flush does nothing.
    if (_state != PackageState::Loading && _state != PackageState::Loaded)
        return;
    // This blocks until the part's batch is done, then resolve is called for each of its
    // resources. The bundle is closed afterwards because nothing of this part reads from it any
    // more.
    _manager.flush_until(_request_id);
    for (const ResourceId &id : _resources)
        _manager.resolve(id.type, id.name);
    _state = PackageState::Flushed;
    if (_bundle)
        _bundle->close();
}

void ResourcePackagePart::unload()
{
    if (_state == PackageState::Created || _state == PackageState::Unloaded) {
        log_message("resource", "unload of a package part in state %s; ignored", to_string(_state));
        return;
    }
    // After this, _queued[i] is 1 for every resource that holds a reference to drop.
    if (_state == PackageState::Loading || _state == PackageState::Loaded) {
        // A load cancelled before it is read holds no reference, so its flag is cleared. For
        // example, flags 1,0,1 with a successful cancel of the first become 0,0,1, and only the
        // third resource is unloaded below.
        for (u32 i = 0; i < _resources.size() && i < _queued.size(); ++i)
            if (_queued[i] && _manager.cancel(_resources[i].type, _resources[i].name, _request_id))
                _queued[i] = 0;
        // Cancelled loads still pass the loader, which moves the bundle past them.
        _manager.flush_until(_request_id);
        // A Flushed part skips this block because flush already waited and closed the bundle.
        if (_bundle)
            _bundle->close();
    }
    // Anything still flagged, whether it was read or could not be cancelled, gets exactly one
    // unload.
    for (u32 i = 0; i < _resources.size() && i < _queued.size(); ++i)
        if (_queued[i])
            _manager.unload(_resources[i].type, _resources[i].name, _manager.allocator());
    _state = PackageState::Unloaded;
}

ResourcePackage::ResourcePackage(Allocator &parent, ResourceManager &manager)
    : _allocator("ResourcePackage", parent), _manager(manager), _parts(_allocator)
{
}

ResourcePackage::~ResourcePackage()
{
    // Each part's destructor unloads it if it is still loading or loaded.
    for (ResourcePackagePart *part : _parts)
        delete_with_allocator(_allocator, part);
    _parts.set_capacity(0);
}

ResourcePackagePart *ResourcePackage::new_part()
{
    ResourcePackagePart *part = make_new<ResourcePackagePart>(_allocator, _manager, _allocator);
    // If the array cannot grow, the part is freed rather than leaked, and null is returned.
    if (part && !_parts.push_back(part)) {
        delete_with_allocator(_allocator, part);
        return nullptr;
    }
    return part;
}

bool ResourcePackage::add_bundle(const DiskFileSystem &file_system, NameId64 name, const u64 *preference,
                                 u32 preference_count)
{
    // Sixteen hex digits of the 64-bit name plus the terminator.
    char base_name[17];
    hex64(name.value(), base_name);
    ResourcePackagePart *base = make_new<ResourcePackagePart>(_allocator, _manager, _allocator);
    if (!base)
        return false;
    // The base bundle must open. Otherwise nothing is added and the package is unchanged.
    if (!base->open_bundle(file_system, base_name, preference, preference_count)) {
        delete_with_allocator(_allocator, base);
        return false;
    }
    // Every patch is inserted at this fixed index, so each newer patch lands before the older
    // ones. For an empty package with patch_0, patch_1 and patch_2, the order becomes patch_2,
    // patch_1, patch_0, base.
    u32 first_patch = _parts.size();
    for (u32 i = 0;; ++i) {
        // 16 digits, ".patch_" and up to 10 digits of a u32 make 33 characters, which fit with the
        // terminator.
        char patch_name[40];
        snprintf(patch_name, sizeof(patch_name), "%s.patch_%u", base_name, i);
        if (!file_system.exists(patch_name))
            break; // a missing number ends the patches
        ResourcePackagePart *patch = make_new<ResourcePackagePart>(_allocator, _manager, _allocator);
        if (!patch)
            break;
        if (!patch->open_bundle(file_system, patch_name, preference, preference_count)) {
            delete_with_allocator(_allocator, patch);
            continue; // logged; the remaining patches still apply
        }
        _parts.insert(first_patch, patch); // newest first
    }
    // The base goes last, behind every patch, which matches the lookup order.
    _parts.push_back(base);
    return true;
}

void ResourcePackage::load()
{
    for (ResourcePackagePart *part : _parts)
        part->load();
}

bool ResourcePackage::has_loaded()
{
    // An empty package is never reported as loaded.
    if (_parts.empty())
        return false;
    // The loop stops at the first part that is not ready, so parts after it are not polled on that
    // call.
    for (ResourcePackagePart *part : _parts)
        if (!part->is_loaded())
            return false;
    return true;
}

void ResourcePackage::flush()
{
    for (ResourcePackagePart *part : _parts)
        part->flush();
}

void ResourcePackage::unload()
{
    for (ResourcePackagePart *part : _parts)
        part->unload();
}

void ResourcePackage::reload(NameId64 type, NameId64 name, Array<ReloadedResource> &collected)
{
    // Only the last part's state is checked. Nothing is reloaded unless it is Flushed.
    if (_parts.empty() || _parts.back()->state() != PackageState::Flushed)
        return;
    for (ResourcePackagePart *part : _parts) {
        for (const ResourceId &id : part->resources()) {
            // An empty name matches every resource of the type.
            if (id.type != type || (!name.is_empty() && id.name != name))
                continue;
            void *old_data = _manager.reload(id.type, id.name, _manager.allocator());
            if (old_data)
                collected.push_back(ReloadedResource{id, old_data, part});
        }
        // The reloads of each part are handed in and its resources resolved before the next part
        // is processed.
        _manager.flush();
        for (const ResourceId &id : part->resources())
            _manager.resolve(id.type, id.name);
    }
}

void ResourcePackage::free_reloaded_data(Array<ReloadedResource> &collected)
{
    // Only entries that point at this package's parts are freed. Each one is nulled, so a second
    // call or another package's call skips it. Entries of other packages stay as they are.
    for (ResourcePackagePart *part : _parts)
        for (ReloadedResource &r : collected)
            if (r.part == part && r.old_data) {
                _manager.free_data(r.id.type, r.old_data, _manager.allocator());
                r.old_data = nullptr;
                r.part = nullptr;
            }
}

ResourcePackage *create_resource_package(Allocator &allocator, ResourceManager &manager,
                                         const DiskFileSystem *bundle_files, NameRef package_name,
                                         const u64 *preference, u32 preference_count)
{
    const NameId64 name = package_name.id();
    ResourcePackage *package = make_new<ResourcePackage>(allocator, allocator, manager);
    if (!package)
        return nullptr;
    // With bundle files, the package's bundle and its patches are opened.
    if (bundle_files) {
        if (package->add_bundle(*bundle_files, name, preference, preference_count))
            return package;
    } else {
        manager.load(package_type, name, nullptr, manager.allocator());
        // flush waits for the listing to load before get reads it.
        manager.flush();
        auto *listing = static_cast<const Array<ResourceId> *>(manager.get(package_type, name));
        ResourcePackagePart *part = listing ? package->new_part() : nullptr;
        if (part)
            for (const ResourceId &id : *listing)
                part->add_resource(id);
        // The part holds copies of the ids, so the listing is released whether or not a part was
        // made.
        manager.unload(package_type, name, manager.allocator());
        if (part)
            return package;
    }
    log_message("resource", "package %s cannot be made: it is not in the %s", NameLabel(package_name).c_str(),
                bundle_files ? "bundle directory" : "loose-file database");
    delete_with_allocator(allocator, package);
    return nullptr;
}

} // namespace tallow

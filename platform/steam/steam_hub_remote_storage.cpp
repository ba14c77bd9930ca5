// The stand-in's remote storage: one user's files, in memory or in the folder hub (see
// steam_platform.h for the behaviours).
#include "platform/steam/steam_hub_internal.h"

#include <algorithm>
#include <cstring>

namespace tallow::steam {

using Lock = std::lock_guard<std::recursive_mutex>;

bool RemoteStorage::is_cloud_enabled_for_app()
{
    if (!usable(_context))
        return false;
    Lock lock(_context->hub->mutex);
    return _context->hub->cloud;
}

bool RemoteStorage::file_exists(const char *name)
{
    if (!usable(_context) || !name)
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    if (hub.folder)
        return folder_file_exists(hub, _context->user, name);
    UserData *u = user_data(_context);
    return u && u->files.count(name);
}

i32 RemoteStorage::get_file_size(const char *name)
{
    if (!usable(_context) || !name)
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    std::vector<u8> bytes;
    if (hub.folder)
        return folder_read_file(hub, _context->user, name, &bytes) ? i32(bytes.size()) : 0;
    UserData *u = user_data(_context);
    auto it = u ? u->files.find(name) : decltype(u->files.end()){};
    return u && it != u->files.end() ? i32(it->second.size()) : 0;
}

i32 RemoteStorage::file_read(const char *name, void *buffer, i32 size)
{
    if (!usable(_context) || !name || !buffer || size <= 0)
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::FileRead)]++;
    std::vector<u8> bytes;
    if (hub.folder) {
        if (!folder_read_file(hub, _context->user, name, &bytes))
            return 0;
    } else {
        UserData *u = user_data(_context);
        if (!u || !u->files.count(name))
            return 0;
        bytes = u->files[name];
    }
    i32 n = std::min(size, i32(bytes.size()));
    Fault fault = Fault::ZeroHandle;
    if (take_fault(hub, Call::FileRead, &fault))
        n = fault == Fault::ShortRead ? n / 2 : 0;
    if (n > 0)
        memcpy(buffer, bytes.data(), size_t(n));
    return n;
}

bool RemoteStorage::file_write(const char *name, const void *data, i32 size)
{
    if (!usable(_context) || !name || size < 0 || (size > 0 && !data))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::FileWrite)]++;
    Fault fault = Fault::ZeroHandle;
    if (take_fault(hub, Call::FileWrite, &fault))
        return false;
    if (u64(size) > hub.cloud_quota)
        return false;
    if (hub.folder)
        return folder_write_file(hub, _context->user, name, data, u32(size));
    UserData *u = user_data(_context);
    if (!u)
        return false;
    u64 used = 0;
    for (auto &[n, b] : u->files)
        if (n != name)
            used += b.size();
    if (used + u64(size) > hub.cloud_quota)
        return false;
    const u8 *bytes = static_cast<const u8 *>(data);
    u->files[name].assign(bytes, bytes + size);
    return true;
}

} // namespace tallow::steam

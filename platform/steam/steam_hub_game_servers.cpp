// The stand-in's server lists, game server and master-server updater (see steam_platform.h
// for the behaviours).
#include "platform/steam/steam_hub_internal.h"

#include <cstdio>
#include <cstring>

namespace tallow::steam {

using Lock = std::lock_guard<std::recursive_mutex>;

// --- Server lists ---

namespace {
// Starts a list request and returns its handle, or 0 when the context is unusable, there is no
// response object or the request draws a zero-handle fault. The folder hub reports servers over
// later pumps. In memory the servers are collected now and queued one per pump, with the
// completion one pump after the last. With pumps 10, delay 1 and three servers, the responses fall
// due at 11, 12 and 13 and the completion at 14. With no servers, the completion falls due at 11.
u64 start_server_list(Context *c, u32 app, const char *game_dir, IServerListResponse *response)
{
    if (!usable(c) || !response)
        return 0;
    HubState &hub = *c->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const u64 request = start_request(hub, Call::RequestServerList, &fault, &faulted);
    if (!request)
        return 0;
    // The request's entry is made here, keyed by its handle. get_server_details later reads this
    // vector by each Pending's index.
    ServerRequest &r = c->requests[request];
    r.response = response;
    (void)app; // the list holds other applications' servers too; callers filter
    // The filter compares game directories exactly. A null game_dir lists every server.
    if (hub.folder) {
        // The folder may hold any number of records: they are read over the pumps.
        r.filtered = game_dir != nullptr;
        r.game_dir = game_dir ? game_dir : "";
        begin_server_listing(*c, r);
        return request;
    }
    std::vector<ListedServer> servers;
    collect_servers(hub, &servers);
    for (const ListedServer &s : servers)
        if (!game_dir || s.game_dir == game_dir)
            r.servers.push_back(s.details);
    // One response per pump, then the completion.
    u32 due = c->pumps + hub.delay;
    for (u32 i = 0; i < r.servers.size(); ++i) {
        Pending p;
        p.kind = Pending::ServerResponded;
        p.request = request;
        p.index = i32(i);
        p.due = due++;
        c->queue.push_back(std::move(p));
    }
    Pending done;
    done.kind = Pending::RefreshComplete;
    done.request = request;
    done.due = due;
    c->queue.push_back(std::move(done));
    return request;
}
} // namespace

// Only the "gamedir" filter is used, and the last one given wins. Keys are compared up to the key
// field's size, and other keys are ignored.
u64 MatchmakingServers::request_internet_server_list(u32 app, const KeyValuePair *filters, u32 filter_count,
                                                     IServerListResponse *response)
{
    const char *game_dir = nullptr;
    for (u32 i = 0; filters && i < filter_count; ++i)
        if (strncmp(filters[i].key, "gamedir", sizeof(filters[i].key)) == 0)
            game_dir = filters[i].value;
    return start_server_list(_context, app, game_dir, response);
}

u64 MatchmakingServers::request_lan_server_list(u32 app, IServerListResponse *response)
{
    return start_server_list(_context, app, nullptr, response);
}

// Erasing the request frees its server vector, so pointers from get_server_details no longer point
// at it.
void MatchmakingServers::release_request(u64 request)
{
    if (!_context)
        return;
    Lock lock(_context->hub->mutex);
    _context->requests.erase(request);
}

// Returns a pointer into the request's vector, or null for an unknown request or an index out of
// range. The pointer lasts only while that vector is neither released nor grown.
const ServerDetails *MatchmakingServers::get_server_details(u64 request, i32 index)
{
    if (!usable(_context))
        return nullptr;
    Lock lock(_context->hub->mutex);
    auto it = _context->requests.find(request);
    if (it == _context->requests.end() || index < 0 || u32(index) >= it->second.servers.size())
        return nullptr;
    return &it->second.servers[u32(index)];
}

// --- Game server ---

void GameServer::log_on()
{
    if (!usable(_context))
        return;
    Lock lock(_context->hub->mutex);
    // Republishing writes or removes this server's record in the folder hub. In memory,
    // collect_servers reads logged_on directly.
    _context->logged_on = true;
    folder_publish_server(*_context->hub, *_context);
}
void GameServer::log_off()
{
    if (!_context)
        return;
    Lock lock(_context->hub->mutex);
    _context->logged_on = false;
    folder_publish_server(*_context->hub, *_context);
}
// For a game server context, user holds its server id.
u64 GameServer::get_steam_id() { return usable(_context) ? _context->user : 0; }

void GameServer::update_server_status(i32 players, i32 max_players, i32 bots, const char *server_name,
                                      const char *, const char *map)
{
    if (!usable(_context))
        return;
    Lock lock(_context->hub->mutex);
    // Counts the call for tests before the record changes.
    _context->hub->counters[u32(Call::UpdateServerStatus)]++;
    ServerDetails &d = _context->record;
    d.players = players;
    d.max_players = max_players;
    d.bots = bots;
    // A null name is stored as empty text, and longer text is cut to fit the field.
    snprintf(d.name, sizeof(d.name), "%s", server_name ? server_name : "");
    snprintf(d.map, sizeof(d.map), "%s", map ? map : "");
    folder_publish_server(*_context->hub, *_context);
}

void MasterServerUpdater::set_active(bool active)
{
    if (!_context)
        return;
    Lock lock(_context->hub->mutex);
    // A context that is not live stays inactive whatever is asked.
    _context->master_active = active && _context->live;
    folder_publish_server(*_context->hub, *_context);
}

void MasterServerUpdater::set_basic_server_data(u16 protocol_version, bool, const char *, const char *,
                                                u16, bool password, const char *description)
{
    if (!usable(_context))
        return;
    Lock lock(_context->hub->mutex);
    _context->hub->counters[u32(Call::SetBasicServerData)]++;
    ServerDetails &d = _context->record;
    d.server_version = protocol_version;
    d.password = password;
    // secure is set on every call, whatever the arguments; the unnamed parameters are ignored.
    d.secure = true;
    snprintf(d.game_description, sizeof(d.game_description), "%s", description ? description : "");
    folder_publish_server(*_context->hub, *_context);
}

} // namespace tallow::steam

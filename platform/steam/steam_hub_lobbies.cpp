// The stand-in's lobbies: creation, joins, leaves, data and game server, member reads and
// lobby lists (see steam_platform.h for the behaviours).
#include "platform/steam/steam_hub_internal.h"

#include <algorithm>

namespace tallow::steam {

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

/// Removes `user` from the record (ownership passes on); false when nobody is left.
bool remove_member(LobbyRecord &r, u64 user)
{
    auto it = std::find(r.members.begin(), r.members.end(), user);
    if (it == r.members.end())
        return true;
    r.members.erase(it);
    if (r.members.empty())
        return false;
    if (r.owner == user)
        r.owner = r.members[0];
    return true;
}

void set_data(LobbyRecord &r, const std::string &key, const std::string &value)
{
    for (auto &[k, v] : r.data)
        if (k == key) {
            v = value;
            return;
        }
    r.data.emplace_back(key, value);
}

/// Applies a lobby change the way the file takes it (lobby data and server only from the
/// owner).
void apply_change(const FolderTask &t, u64 user, LobbyRecord &r)
{
    if (t.kind == FolderTask::SetLobbyData && r.owner == user)
        set_data(r, t.key, t.value);
    else if (t.kind == FolderTask::SetLobbyServer && r.owner == user)
        r.server = t.server;
    else if (t.kind == FolderTask::LeaveLobby)
        remove_member(r, user);
}

} // namespace

void join_lobby_now(Context &c, const FolderTask &t)
{
    HubState &hub = *c.hub;
    LobbyEnter result{t.lobby, enter_does_not_exist};
    LobbyRecord r;
    if (load_lobby(hub, t.lobby, &r) && r.app == hub.app_id && drop_departed_members(hub, r)) {
        const bool member = std::find(r.members.begin(), r.members.end(), c.user) != r.members.end();
        if (!member && r.members.size() >= r.max_members) {
            result.response = enter_full;
        } else {
            if (!member) {
                r.members.push_back(c.user);
                store_lobby(hub, r);
            }
            c.watched_lobbies[r.id] = WatchedLobby{r.version, true, -1e9, r.server};
            result.response = enter_success;
        }
    }
    post_result(c, callback_lobby_enter, result, t.call, t.faulted, t.fault);
}

void change_lobby_now(Context &c, const FolderTask &t)
{
    HubState &hub = *c.hub;
    // A data or game-server change that cannot be made (the lobby is gone, or its ownership
    // passed on while the change waited for the lock) is reported as a failed update of the
    // lobby: the owner's script hears that its lobby does not carry the change. A made change
    // is reported by the pump's read of the lobby (a new version), as every member hears it.
    const LobbyDataUpdate failed{t.lobby, t.lobby, false};
    LobbyRecord r;
    if (!load_lobby(hub, t.lobby, &r)) {
        if (t.kind != FolderTask::LeaveLobby)
            post(c, callback_lobby_data_update, &failed, sizeof(failed));
        return;
    }
    if (t.kind == FolderTask::LeaveLobby) {
        if (std::find(r.members.begin(), r.members.end(), c.user) == r.members.end())
            return;
        if (!remove_member(r, c.user)) {
            erase_lobby(hub, t.lobby);
            return;
        }
    } else if (r.owner != c.user) {
        post(c, callback_lobby_data_update, &failed, sizeof(failed));
        return; // ownership passed on meanwhile
    } else {
        apply_change(t, c.user, r);
    }
    store_lobby(hub, r);
    auto watched = c.watched_lobbies.find(t.lobby);
    if (watched != c.watched_lobbies.end())
        watched->second.server = r.server;
}

bool view_lobby(Context &c, u64 lobby, LobbyRecord *out)
{
    if (!load_lobby(*c.hub, lobby, out))
        return false;
    for (const FolderTask &t : c.folder_tasks)
        if (t.lobby == lobby)
            apply_change(t, c.user, *out);
    return true;
}

// --- Matchmaking ---

// Lobby files are replaced whole, so reads need no lock: a busy hub.lock never changes
// what a member reads. Changes wait for the lock in the context's queue (run_folder_tasks);
// what this process reads of a lobby already shows its own waiting changes.

CallHandle Matchmaking::create_lobby(u32 lobby_type, u32 max_members)
{
    if (!usable(_context))
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::CreateLobby, &fault, &faulted);
    if (!call)
        return 0;
    LobbyCreated result{result_fail, 0};
    if (!(faulted && fault == Fault::ResultFail) && max_members > 0) {
        // A new record under an id no other process makes: no lock to wait for.
        LobbyRecord r;
        r.id = hub.folder ? folder_new_lobby_id(hub) : hub.next_lobby++;
        r.app = hub.app_id;
        r.type = lobby_type;
        r.max_members = max_members;
        r.owner = _context->user;
        r.members.push_back(_context->user);
        store_lobby(hub, r);
        _context->watched_lobbies[r.id] = WatchedLobby{r.version, true};
        result = {result_ok, r.id};
    }
    post_result(*_context, callback_lobby_created, result, call, faulted, fault);
    return call;
}

CallHandle Matchmaking::join_lobby(u64 lobby)
{
    if (!usable(_context))
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::JoinLobby, &fault, &faulted);
    if (!call)
        return 0;
    if (faulted && fault == Fault::ResultFail) {
        post_result(*_context, callback_lobby_enter, LobbyEnter{lobby, enter_error}, call, false, fault);
        return call;
    }
    FolderTask t;
    t.kind = FolderTask::JoinLobby;
    t.lobby = lobby;
    t.call = call;
    t.faulted = faulted;
    t.fault = fault;
    if (!queue_folder_task(*_context, std::move(t))) {
        post_unanswered(*_context, callback_lobby_enter, LobbyEnter{lobby, enter_error}, call);
        return call;
    }
    run_folder_tasks(*_context);
    return call;
}

void Matchmaking::leave_lobby(u64 lobby)
{
    if (!usable(_context))
        return;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    _context->watched_lobbies.erase(lobby);
    FolderTask t;
    t.kind = FolderTask::LeaveLobby;
    t.lobby = lobby;
    // A full queue: the record keeps this member until its process ends.
    if (queue_folder_task(*_context, std::move(t)))
        run_folder_tasks(*_context);
}

bool Matchmaking::set_lobby_data(u64 lobby, const char *key, const char *value)
{
    if (!usable(_context) || !key || !value)
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    LobbyRecord r;
    if (!view_lobby(*_context, lobby, &r) || r.owner != _context->user)
        return false;
    FolderTask t;
    t.kind = FolderTask::SetLobbyData;
    t.lobby = lobby;
    t.key = key;
    t.value = value;
    if (!queue_folder_task(*_context, std::move(t)))
        return false;
    run_folder_tasks(*_context);
    return true;
}

const char *Matchmaking::get_lobby_data(u64 lobby, const char *key)
{
    if (!usable(_context) || !key)
        return "";
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    LobbyRecord r;
    _context->data_return.clear();
    if (view_lobby(*_context, lobby, &r))
        for (auto &[k, v] : r.data)
            if (k == key)
                _context->data_return = v;
    return _context->data_return.c_str();
}

void Matchmaking::set_lobby_game_server(u64 lobby, u32, u16, u64 server)
{
    if (!usable(_context))
        return;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    LobbyRecord r;
    if (!view_lobby(*_context, lobby, &r) || r.owner != _context->user)
        return;
    FolderTask t;
    t.kind = FolderTask::SetLobbyServer;
    t.lobby = lobby;
    t.server = server;
    if (queue_folder_task(*_context, std::move(t)))
        run_folder_tasks(*_context);
}

bool Matchmaking::get_lobby_game_server(u64 lobby, u32 *out_ip, u16 *out_port, u64 *out_server)
{
    *out_ip = 0;
    *out_port = 0;
    *out_server = 0;
    if (!usable(_context))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    LobbyRecord r;
    if (!view_lobby(*_context, lobby, &r) || r.server == 0)
        return false;
    *out_server = r.server;
    return true;
}

namespace {
bool member_view(Context *c, u64 lobby, LobbyRecord *r)
{
    if (!usable(c) || !view_lobby(*c, lobby, r))
        return false;
    return std::find(r->members.begin(), r->members.end(), c->user) != r->members.end();
}
} // namespace

u64 Matchmaking::get_lobby_owner(u64 lobby)
{
    if (!usable(_context))
        return 0;
    Lock lock(_context->hub->mutex);
    LobbyRecord r;
    return member_view(_context, lobby, &r) ? r.owner : 0;
}

i32 Matchmaking::get_num_lobby_members(u64 lobby)
{
    if (!usable(_context))
        return 0;
    Lock lock(_context->hub->mutex);
    LobbyRecord r;
    return member_view(_context, lobby, &r) ? i32(r.members.size()) : 0;
}

u64 Matchmaking::get_lobby_member_by_index(u64 lobby, i32 index)
{
    if (!usable(_context))
        return 0;
    Lock lock(_context->hub->mutex);
    LobbyRecord r;
    if (!member_view(_context, lobby, &r) || index < 0 || u32(index) >= r.members.size())
        return 0;
    return r.members[u32(index)];
}

CallHandle Matchmaking::request_lobby_list()
{
    if (!usable(_context))
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::RequestLobbyList, &fault, &faulted);
    if (!call)
        return 0;
    _context->lobby_list.clear();
    // Files are replaced whole, so the listing reads without the folder lock, and looks at a
    // lobby's owner only: a lobby whose owner's process is gone has its departed members
    // leave (under the lock) before it is listed or dropped. The other members are looked at
    // by the members' own pumps, not by everyone who lists.
    for (u64 id : list_lobbies(hub)) {
        LobbyRecord r;
        if (!load_lobby(hub, id, &r) || r.app != hub.app_id || r.type != 2)
            continue;
        if (hub.folder && !user_alive(hub, r.owner)) {
            // Without the lock its departed members cannot leave: it is left out this time.
            FolderLock folder(hub);
            if (!folder.held() || !load_lobby(hub, id, &r) || !drop_departed_members(hub, r))
                continue;
        }
        _context->lobby_list.push_back(id);
    }
    LobbyMatchList result{u32(_context->lobby_list.size())};
    post_result(*_context, callback_lobby_match_list, result, call, faulted, fault);
    return call;
}

u64 Matchmaking::get_lobby_by_index(i32 index)
{
    if (!usable(_context) || index < 0)
        return 0;
    Lock lock(_context->hub->mutex);
    return u32(index) < _context->lobby_list.size() ? _context->lobby_list[u32(index)] : 0;
}

bool Matchmaking::request_lobby_data(u64 lobby)
{
    if (!usable(_context))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    LobbyRecord r;
    if (!load_lobby(hub, lobby, &r))
        return false;
    LobbyDataUpdate u{lobby, lobby, true};
    post(*_context, callback_lobby_data_update, &u, sizeof(u));
    if (!_context->watched_lobbies.count(lobby) && _context->watched_lobbies.size() < max_watched_lobbies)
        _context->watched_lobbies[lobby] = WatchedLobby{r.version, false, -1e9, r.server};
    return true;
}

} // namespace tallow::steam

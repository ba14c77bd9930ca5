// The stand-in's requests and their results: matchmaking, server lists, the game server,
// statistics, leaderboards and remote storage (see steam_platform.h for the behaviours).
#include "platform/steam/steam_hub_internal.h"

#include "foundation/log.h"

#include <algorithm>
#include <cstring>

namespace tallow::steam {

using Lock = std::lock_guard<std::recursive_mutex>;

// --- Changes that wait for hub.lock ---

namespace {

/// Removes `user` from the record (ownership passes on); false when nobody is left.
bool remove_member(LobbyRecord &r, u64 user)
{
    // A user who is not a member leaves the record as it was and counts as success.
    auto it = std::find(r.members.begin(), r.members.end(), user);
    if (it == r.members.end())
        return true;
    r.members.erase(it);
    if (r.members.empty())
        return false;
    // Ownership passes to the first remaining member. Members are appended as they join, so with
    // members [A, B, C] and owner A leaving, B becomes owner of [B, C].
    if (r.owner == user)
        r.owner = r.members[0];
    return true;
}

// Lobby data is an ordered list of pairs. An existing key keeps its place and takes the new value,
// and a new key is appended, so keys stay unique.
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
    // This runs both under hub.lock when a change is written and in view_lobby over a freshly
    // loaded record. The owner test uses that record's owner, so a change from someone who has
    // lost ownership has no effect. A leave applies for any member.
    if (t.kind == FolderTask::SetLobbyData && r.owner == user)
        set_data(r, t.key, t.value);
    else if (t.kind == FolderTask::SetLobbyServer && r.owner == user)
        r.server = t.server;
    else if (t.kind == FolderTask::LeaveLobby)
        remove_member(r, user);
}

// This runs under hub.lock from run_folder_tasks. The result stays enter_does_not_exist unless the
// record loads, belongs to this app and its departed members can be dropped.
void join_now(Context &c, const FolderTask &t)
{
    HubState &hub = *c.hub;
    LobbyEnter result{t.lobby, enter_does_not_exist};
    LobbyRecord r;
    if (load_lobby(hub, t.lobby, &r) && r.app == hub.app_id && drop_departed_members(hub, r)) {
        const bool member = std::find(r.members.begin(), r.members.end(), c.user) != r.members.end();
        // A current member who joins again is never refused as full. The record is stored only
        // when a member was actually added.
        if (!member && r.members.size() >= r.max_members) {
            result.response = enter_full;
        } else {
            if (!member) {
                r.members.push_back(c.user);
                store_lobby(hub, r);
            }
            // The lobby is watched as a member, starting from the stored record's version and game
            // server.
            c.watched_lobbies[r.id] = WatchedLobby{r.version, true, -1e9, r.server};
            result.response = enter_success;
        }
    }
    post_result(c, callback_lobby_enter, result, t.call, t.faulted, t.fault);
}

void change_now(Context &c, const FolderTask &t)
{
    HubState &hub = *c.hub;
    LobbyRecord r;
    // A lobby whose file is gone drops the change without any answer.
    if (!load_lobby(hub, t.lobby, &r))
        return;
    if (t.kind == FolderTask::LeaveLobby) {
        // Leaving a lobby this user is not in changes nothing.
        if (std::find(r.members.begin(), r.members.end(), c.user) == r.members.end())
            return;
        // The last member leaving erases the lobby file instead of storing an empty record.
        if (!remove_member(r, c.user)) {
            erase_lobby(hub, t.lobby);
            return;
        }
    } else if (r.owner != c.user) {
        return; // ownership passed on meanwhile
    } else {
        apply_change(t, c.user, r);
    }
    store_lobby(hub, r);
    // The watched entry keeps the server that was just stored, so it matches the record.
    auto watched = c.watched_lobbies.find(t.lobby);
    if (watched != c.watched_lobbies.end())
        watched->second.server = r.server;
}

// Handles are compared by a linear scan over the named boards. An unknown handle gives nullptr.
Board *board_by_handle(HubState &hub, u64 handle)
{
    for (auto &[name, b] : hub.boards)
        if (b.handle == handle)
            return &b;
    return nullptr;
}

/// In the folder hub the board's entries are read afresh (other processes post to it);
/// false when its file does not read. In memory the board is what it holds.
bool refresh_board(HubState &hub, Board &b) { return !hub.folder || folder_load_board(hub, b.name, &b.entries); }

void upload_now(Context &c, const FolderTask &t)
{
    HubState &hub = *c.hub;
    // Success starts at 0, so an unknown board, or a board file that does not read, answers
    // failure without writing anything.
    LeaderboardScoreUploaded r{0, t.board, t.score};
    Board *b = board_by_handle(hub, t.board);
    if (b && refresh_board(hub, *b)) {
        r.success = 1;
        auto it = std::find_if(b->entries.begin(), b->entries.end(),
                               [&](const BoardEntry &e) { return e.user == c.user; });
        // Method 1 keeps only a strictly better score. With 50 stored, an upload of 40 or 50
        // changes nothing but still answers success. Any other method replaces the entry.
        const bool better = it == b->entries.end() || t.method != 1 || t.score > it->score;
        if (better) {
            if (it != b->entries.end())
                b->entries.erase(it);
            BoardEntry e{c.user, t.score, t.details};
            // The entry goes before the first strictly lower score, so it follows entries with the
            // same score. For 90, 70, 70, 50, a new 70 goes in before 50.
            auto at = std::find_if(b->entries.begin(), b->entries.end(),
                                   [&](const BoardEntry &o) { return o.score < t.score; });
            b->entries.insert(at, std::move(e));
            if (b->entries.size() > max_board_entries)
                b->entries.pop_back(); // the worst score goes
            // In the folder hub, the next refresh_board reads the file again, so an unwritten
            // change is not kept.
            if (hub.folder && !folder_store_board(hub, b->name, b->entries))
                r.success = 0;
        }
    }
    post_result(c, callback_leaderboard_score_uploaded, r, t.call, t.faulted, t.fault);
}

/// The answer a change owes when it gives up: its call result as unanswered.
void give_up(Context &c, const FolderTask &t)
{
    // Only joins and uploads owe a call result. Leaves and lobby data or server changes that give
    // up vanish without an answer.
    if (t.kind == FolderTask::JoinLobby)
        post_unanswered(c, callback_lobby_enter, LobbyEnter{t.lobby, enter_error}, t.call);
    else if (t.kind == FolderTask::UploadScore)
        post_unanswered(c, callback_leaderboard_score_uploaded, LeaderboardScoreUploaded{0, t.board, t.score}, t.call);
}

const char *to_string(FolderTask::Kind kind)
{
    switch (kind) {
    case FolderTask::JoinLobby: return "a lobby join";
    case FolderTask::LeaveLobby: return "a lobby leave";
    case FolderTask::SetLobbyData: return "lobby data";
    case FolderTask::SetLobbyServer: return "a lobby's game server";
    case FolderTask::UploadScore: return "a leaderboard upload";
    }
    // This is reached only for a value outside the listed kinds. The text is used only in the
    // give-up log line.
    return "a change";
}

/// Queues a change (the caller then runs the queue); false when the queue is full.
bool queue_task(Context &c, FolderTask task)
{
    // A value set again before the lock was had replaces the waiting one: a script that sets
    // it each frame keeps one change waiting.
    if (task.kind == FolderTask::SetLobbyData || task.kind == FolderTask::SetLobbyServer)
        for (FolderTask &waiting : c.folder_tasks)
            if (waiting.kind == task.kind && waiting.lobby == task.lobby && waiting.key == task.key) {
                // The merged change keeps the deadline of the first one queued, so setting a value
                // every frame still gives up on time.
                waiting.value = task.value;
                waiting.server = task.server;
                return true;
            }
    // Merging is tried first, so a full queue still takes a repeated value for a change that is
    // already waiting.
    if (c.folder_tasks.size() >= max_folder_tasks)
        return false;
    // Every deadline is the queueing time plus the same span.
    task.deadline_s = hub_now(*c.hub) + folder_task_deadline_s;
    c.folder_tasks.push_back(std::move(task));
    return true;
}

} // namespace

void run_folder_tasks(Context &c, FolderLock::Wait wait)
{
    // An empty queue returns before trying hub.lock.
    if (c.folder_tasks.empty())
        return;
    HubState &hub = *c.hub;
    FolderLock folder(hub, wait);
    // Holding the lock, the whole queue runs in the order it was queued.
    if (folder.held()) {
        // A change's result may post; none queues another, so the queue only shrinks here.
        while (!c.folder_tasks.empty()) {
            // The task is taken off the queue before it runs, so a result posted while it runs
            // sees the queue without it.
            const FolderTask t = std::move(c.folder_tasks.front());
            c.folder_tasks.pop_front();
            if (t.kind == FolderTask::JoinLobby)
                join_now(c, t);
            else if (t.kind == FolderTask::UploadScore)
                upload_now(c, t);
            else
                change_now(c, t);
        }
        return;
    }
    // Without the lock, only tasks at the front whose deadline has passed give up. The loop stops
    // at the first task still in time, and that task and later ones wait for another run.
    const f64 now = hub_now(hub);
    while (!c.folder_tasks.empty() && now >= c.folder_tasks.front().deadline_s) {
        const FolderTask t = std::move(c.folder_tasks.front());
        c.folder_tasks.pop_front();
        log_message("Steam", "%s/hub.lock stayed busy for %.0f s: %s gave up", hub.root.c_str(),
                    folder_task_deadline_s, to_string(t.kind));
        give_up(c, t);
    }
}

// The loaded record is shown with this context's waiting changes on top. A waiting leave already
// removes this user, and waiting data or server changes already show when this user owns the
// record.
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
    // start_request giving no handle means there is no call to answer, so nothing is posted.
    if (!call)
        return 0;
    LobbyCreated result{result_fail, 0};
    // A ResultFail fault or zero max_members still posts a result, as result_fail with lobby id 0.
    if (!(faulted && fault == Fault::ResultFail) && max_members > 0) {
        // A new record under an id no other process makes: no lock to wait for.
        LobbyRecord r;
        // In memory, ids come from a counter on the hub. In the folder hub, folder_new_lobby_id
        // gives them.
        r.id = hub.folder ? folder_new_lobby_id(hub) : hub.next_lobby++;
        r.app = hub.app_id;
        r.type = lobby_type;
        r.max_members = max_members;
        r.owner = _context->user;
        r.members.push_back(_context->user);
        store_lobby(hub, r);
        // The creator watches the new lobby as a member from the version that store_lobby set.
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
    // A ResultFail fault answers enter_error at once. It is posted with faulted set to false, so
    // the answer is delivered as it is.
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
    // A full queue answers enter_error as unanswered, but the call handle is still returned.
    if (!queue_task(*_context, std::move(t))) {
        post_unanswered(*_context, callback_lobby_enter, LobbyEnter{lobby, enter_error}, call);
        return call;
    }
    // If hub.lock is busy, the join waits in the queue, and its result comes from a later run or
    // from giving up.
    run_folder_tasks(*_context);
    return call;
}

void Matchmaking::leave_lobby(u64 lobby)
{
    if (!usable(_context))
        return;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    // Watching stops at once, before the record is changed, so no further updates for the lobby
    // are followed.
    _context->watched_lobbies.erase(lobby);
    FolderTask t;
    t.kind = FolderTask::LeaveLobby;
    t.lobby = lobby;
    // A full queue: the record keeps this member until its process ends.
    if (queue_task(*_context, std::move(t)))
        run_folder_tasks(*_context);
}

bool Matchmaking::set_lobby_data(u64 lobby, const char *key, const char *value)
{
    if (!usable(_context) || !key || !value)
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    LobbyRecord r;
    // The owner check sees this context's waiting changes, so an owner whose leave is queued can
    // no longer set data.
    if (!view_lobby(*_context, lobby, &r) || r.owner != _context->user)
        return false;
    FolderTask t;
    t.kind = FolderTask::SetLobbyData;
    t.lobby = lobby;
    t.key = key;
    t.value = value;
    // True means queued. The value may reach the file only on a later run, but view_lobby shows it
    // meanwhile.
    if (!queue_task(*_context, std::move(t)))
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
    // The text lives in data_return, so the returned pointer holds until the next call that clears
    // it. A missing key gives the empty string.
    _context->data_return.clear();
    if (view_lobby(*_context, lobby, &r))
        for (auto &[k, v] : r.data)
            if (k == key)
                _context->data_return = v;
    return _context->data_return.c_str();
}

// The IP address and port are not used. Only the server id goes into the record.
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
    if (queue_task(*_context, std::move(t)))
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
    // The IP address and port are never filled in. The answer is true only when the record names a
    // server.
    if (!view_lobby(*_context, lobby, &r) || r.server == 0)
        return false;
    *out_server = r.server;
    return true;
}

namespace {
// Non-members get false, so the owner, member count and member lookups below all answer 0 for
// them.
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
    // Indices run from 0 to the member count minus 1. Anything outside that answers 0.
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
    // Each request replaces the previous list, which get_lobby_by_index then reads.
    _context->lobby_list.clear();
    // Files are replaced whole, so the listing reads without the folder lock, and looks at a
    // lobby's owner only: a lobby whose owner's process is gone has its departed members
    // leave (under the lock) before it is listed or dropped. The other members are looked at
    // by the members' own pumps, not by everyone who lists.
    for (u64 id : list_lobbies(hub)) {
        LobbyRecord r;
        // Records that do not load, belong to another app or are not of type 2 are skipped.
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
    // The result carries only the count. The ids are read back through get_lobby_by_index.
    LobbyMatchList result{u32(_context->lobby_list.size())};
    post_result(*_context, callback_lobby_match_list, result, call, faulted, fault);
    return call;
}

u64 Matchmaking::get_lobby_by_index(i32 index)
{
    if (!usable(_context) || index < 0)
        return 0;
    Lock lock(_context->hub->mutex);
    // Indices outside the last list answer 0.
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
    // The update is posted at once, without a request result.
    LobbyDataUpdate u{lobby, lobby, true};
    post(*_context, callback_lobby_data_update, &u, sizeof(u));
    // A lobby already watched keeps its entry, including member status. New watches are capped at
    // max_watched_lobbies and are not member watches.
    if (!_context->watched_lobbies.count(lobby) && _context->watched_lobbies.size() < max_watched_lobbies)
        _context->watched_lobbies[lobby] = WatchedLobby{r.version, false, -1e9, r.server};
    return true;
}

// --- Server lists ---

namespace {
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
    // The request is stored under its handle until release_request erases it.
    ServerRequest &r = c->requests[request];
    r.response = response;
    (void)app; // the list holds other applications' servers too; callers filter
    if (hub.folder) {
        // The folder may hold any number of records: they are read over the pumps.
        r.filtered = game_dir != nullptr;
        r.game_dir = game_dir ? game_dir : "";
        begin_server_listing(*c, r);
        return request;
    }
    // In memory, the servers of this process's hub are copied now. Responses are queued one per
    // pump after hub.delay. With pumps 10, delay 2 and three servers, they are due at 12, 13 and
    // 14, and completion at 15. With no servers, completion is due at 12.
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

u64 MatchmakingServers::request_internet_server_list(u32 app, const KeyValuePair *filters, u32 filter_count,
                                                     IServerListResponse *response)
{
    const char *game_dir = nullptr;
    // Only the "gamedir" filter is used, and the last one wins. The comparison stops at the key
    // field's size.
    for (u32 i = 0; filters && i < filter_count; ++i)
        if (strncmp(filters[i].key, "gamedir", sizeof(filters[i].key)) == 0)
            game_dir = filters[i].value;
    return start_server_list(_context, app, game_dir, response);
}

u64 MatchmakingServers::request_lan_server_list(u32 app, IServerListResponse *response)
{
    return start_server_list(_context, app, nullptr, response);
}

void MatchmakingServers::release_request(u64 request)
{
    // Only a null context is refused, so a request can still be released once its context is no
    // longer usable. Pointers from get_server_details then dangle.
    if (!_context)
        return;
    Lock lock(_context->hub->mutex);
    _context->requests.erase(request);
}

const ServerDetails *MatchmakingServers::get_server_details(u64 request, i32 index)
{
    if (!usable(_context))
        return nullptr;
    Lock lock(_context->hub->mutex);
    auto it = _context->requests.find(request);
    if (it == _context->requests.end() || index < 0 || u32(index) >= it->second.servers.size())
        return nullptr;
    // The pointer points into the request's own list and holds only while that list is unchanged
    // and the request is not released.
    return &it->second.servers[u32(index)];
}

// --- Game server ---

void GameServer::log_on()
{
    if (!usable(_context))
        return;
    Lock lock(_context->hub->mutex);
    _context->logged_on = true;
    // Publishing writes or removes the folder record depending on listed(), and skips the write
    // when the text is unchanged.
    folder_publish_server(*_context->hub, *_context);
}
void GameServer::log_off()
{
    // Only a null context is refused, so logging off still updates the published record after the
    // context is no longer usable.
    if (!_context)
        return;
    Lock lock(_context->hub->mutex);
    _context->logged_on = false;
    folder_publish_server(*_context->hub, *_context);
}
u64 GameServer::get_steam_id() { return usable(_context) ? _context->user : 0; }

void GameServer::update_server_status(i32 players, i32 max_players, i32 bots, const char *server_name,
                                      const char *, const char *map)
{
    if (!usable(_context))
        return;
    Lock lock(_context->hub->mutex);
    _context->hub->counters[u32(Call::UpdateServerStatus)]++;
    ServerDetails &d = _context->record;
    d.players = players;
    d.max_players = max_players;
    d.bots = bots;
    // snprintf cuts the name and map to their fields and always ends them with a terminator. The
    // middle text argument is not used.
    snprintf(d.name, sizeof(d.name), "%s", server_name ? server_name : "");
    snprintf(d.map, sizeof(d.map), "%s", map ? map : "");
    folder_publish_server(*_context->hub, *_context);
}

void MasterServerUpdater::set_active(bool active)
{
    if (!_context)
        return;
    Lock lock(_context->hub->mutex);
    // A context that is not live can never be active, whatever is asked for.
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
    // The record is always marked secure, and the unnamed flag is not used.
    d.secure = true;
    snprintf(d.game_description, sizeof(d.game_description), "%s", description ? description : "");
    folder_publish_server(*_context->hub, *_context);
}

// --- User statistics ---

namespace {
// The pointer is null when the hub has no entry for this user.
UserData *user_data(Context *c)
{
    auto it = c->hub->users.find(c->user);
    return it == c->hub->users.end() ? nullptr : &it->second;
}
} // namespace

bool UserStats::request_current_stats()
{
    if (!usable(_context))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::RequestCurrentStats)]++;
    Fault fault = Fault::ZeroHandle;
    const bool faulted = take_fault(hub, Call::RequestCurrentStats, &fault);
    // A ZeroHandle fault refuses the call. A Withhold fault accepts it but never posts the
    // callback.
    if (faulted && fault == Fault::ZeroHandle)
        return false;
    if (faulted && fault == Fault::Withhold)
        return true; // never received
    UserStatsReceived r{game_id(hub), result_ok};
    // The folder keeps the user's statistics between runs; a file that does not read is
    // not received, so nothing is stored over it.
    if (hub.folder && !folder_load_stats(hub, _context->user, user_data(_context)))
        r.result = result_fail;
    post(*_context, callback_user_stats_received, &r, sizeof(r));
    return true;
}

bool UserStats::get_achievement(const char *name, bool *out_achieved)
{
    *out_achieved = false;
    if (!usable(_context) || !name)
        return false;
    Lock lock(_context->hub->mutex);
    // Reads need received statistics and a name in the achievements schema. Otherwise the answer
    // is false with out_achieved false.
    if (!_context->stats_received || !_context->hub->achievements_schema.count(name))
        return false;
    UserData *u = user_data(_context);
    auto it = u->achievements.find(name);
    *out_achieved = it != u->achievements.end() && it->second;
    return true;
}

bool UserStats::set_achievement(const char *name)
{
    if (!usable(_context) || !name)
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::SetAchievement)]++;
    Fault fault = Fault::ZeroHandle;
    if (take_fault(hub, Call::SetAchievement, &fault))
        return false;
    if (!_context->stats_received || !hub.achievements_schema.count(name))
        return false;
    UserData *u = user_data(_context);
    // Only the first setting is queued for the stored callback. operator[] first adds the name as
    // false, so a fresh name counts as not yet set.
    if (!u->achievements[name])
        _context->pending_achievements.insert(name);
    u->achievements[name] = true;
    return true;
}

bool UserStats::get_stat(const char *name, i32 *out_value)
{
    *out_value = 0;
    if (!usable(_context) || !name)
        return false;
    Lock lock(_context->hub->mutex);
    if (!_context->stats_received || !_context->hub->stats_schema.count(name))
        return false;
    *out_value = user_data(_context)->stats[name];
    return true;
}

bool UserStats::set_stat(const char *name, i32 value)
{
    if (!usable(_context) || !name)
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::SetStat)]++;
    Fault fault = Fault::ZeroHandle;
    if (take_fault(hub, Call::SetStat, &fault))
        return false;
    if (!_context->stats_received || !hub.stats_schema.count(name))
        return false;
    // The new value stays in memory until store_stats writes it to the folder.
    user_data(_context)->stats[name] = value;
    return true;
}

bool UserStats::store_stats()
{
    if (!usable(_context))
        return false;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    hub.counters[u32(Call::StoreStats)]++;
    Fault fault = Fault::ZeroHandle;
    const bool faulted = take_fault(hub, Call::StoreStats, &fault);
    // A ZeroHandle fault refuses the call and keeps the pending achievements for a later store.
    if (faulted && fault == Fault::ZeroHandle)
        return false;
    if (!_context->stats_received)
        return false;
    // A Withhold fault drops the pending achievements and answers true, but posts no callbacks and
    // writes nothing.
    if (faulted && fault == Fault::Withhold) {
        _context->pending_achievements.clear();
        return true;
    }
    for (const std::string &name : _context->pending_achievements) {
        UserAchievementStored a{};
        a.game_id = game_id(hub);
        // The name is cut to the field's size. Because the struct is zeroed, a shorter name stays
        // terminated.
        memcpy(a.name, name.c_str(), std::min<size_t>(name.size(), sizeof(a.name)));
        post(*_context, callback_user_achievement_stored, &a, sizeof(a));
    }
    _context->pending_achievements.clear();
    // Achievement callbacks are posted even when a ResultFail fault then makes the stored result
    // fail.
    bool stored = !(faulted && fault == Fault::ResultFail);
    if (stored && hub.folder)
        stored = folder_store_stats(hub, _context->user, *user_data(_context));
    UserStatsStored s{game_id(hub), stored ? result_ok : result_fail};
    post(*_context, callback_user_stats_stored, &s, sizeof(s));
    return true;
}

bool UserStats::reset_all_stats(bool achievements_too)
{
    if (!usable(_context))
        return false;
    Lock lock(_context->hub->mutex);
    if (!_context->stats_received)
        return false;
    UserData *u = user_data(_context);
    // Only memory is cleared. The folder keeps the old values until store_stats writes them.
    u->stats.clear();
    if (achievements_too)
        u->achievements.clear();
    return true;
}

// --- Leaderboards ---

Board &board_named(HubState &hub, const std::string &name)
{
    Board &b = hub.boards[name];
    // A handle of 0 means the board was just created by operator[]. It gets a handle once, so a
    // name always maps to the same handle.
    if (b.handle == 0) {
        b.handle = new_handle(hub);
        b.name = name;
    }
    return b;
}

CallHandle UserStats::find_leaderboard(const char *name)
{
    if (!usable(_context) || !name)
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::FindLeaderboard, &fault, &faulted);
    if (!call)
        return 0;
    LeaderboardFindResult r{0, 0};
    // A board is found if the schema lists it, this process already knows it, or its folder file
    // exists. Otherwise the result has found 0 and board 0.
    if (hub.boards_schema.count(name) || hub.boards.count(name) || (hub.folder && folder_board_exists(hub, name))) {
        r.board = board_named(hub, name).handle;
        r.found = 1;
    }
    post_result(*_context, callback_leaderboard_find_result, r, call, faulted, fault);
    return call;
}

CallHandle UserStats::upload_leaderboard_score(u64 board, u32 method, i32 score, const i32 *details,
                                               i32 detail_count)
{
    // Bad arguments return 0 before any call is started, so no result is owed.
    if (!usable(_context) || detail_count < 0 || detail_count > i32(max_leaderboard_details) ||
        (detail_count > 0 && !details))
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::UploadScore, &fault, &faulted);
    if (!call)
        return 0;
    // Read, change and write the board as one step, under hub.lock (waiting for it).
    FolderTask t;
    t.kind = FolderTask::UploadScore;
    t.call = call;
    t.faulted = faulted;
    t.fault = fault;
    t.board = board;
    t.method = method;
    t.score = score;
    // The details are copied now, so the caller's array need not outlive the call.
    t.details.assign(details, details + detail_count);
    if (!queue_task(*_context, std::move(t))) {
        post_unanswered(*_context, callback_leaderboard_score_uploaded, LeaderboardScoreUploaded{0, board, score},
                        call);
        return call;
    }
    run_folder_tasks(*_context);
    return call;
}

CallHandle UserStats::download_leaderboard_entries(u64 board, u32 kind, i32 start, i32 end)
{
    if (!usable(_context))
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::DownloadScores, &fault, &faulted);
    if (!call)
        return 0;
    LeaderboardScoresDownloaded r{board, 0, 0};
    Board *b = board_by_handle(hub, board);
    if (b) { // the board's file is replaced whole: read without the lock
        refresh_board(hub, *b); // a board that does not read lists nothing
        DownloadedEntries snapshot;
        // Ranks are 1-based: entry i gets rank i + 1.
        const i32 n = i32(b->entries.size());
        auto take = [&](i32 i) {
            const BoardEntry &e = b->entries[u32(i)];
            snapshot.entries.push_back({e.user, i + 1, e.score, i32(e.details.size())});
            snapshot.details.push_back(e.details);
        };
        // For kind 0, start and end are inclusive ranks. With start 0, end 10 and four entries,
        // start becomes 1 and indices 0 to 3 are taken.
        if (kind == 0) {
            for (i32 i = std::max(start, 1) - 1; i < std::min(end, n); ++i)
                take(i);
        } else if (kind == 1) {
            // For kind 1, start and end are offsets from this user's last matching entry, clipped
            // to the board. With self at index 5, start -2, end 2 and six entries, indices 3 to 5
            // are taken. A user who is not on the board gets nothing.
            i32 self = -1;
            for (i32 i = 0; i < n; ++i)
                if (b->entries[u32(i)].user == _context->user)
                    self = i;
            if (self >= 0)
                for (i32 i = std::max(self + start, 0); i <= std::min(self + end, n - 1); ++i)
                    take(i);
        } else if (kind == 2) {
            // For kind 2, this user's entry and any entry whose user is in the friends list are
            // taken, in board order.
            const UserData *u = user_data(_context);
            for (i32 i = 0; i < n; ++i) {
                const u64 who = b->entries[u32(i)].user;
                if (who == _context->user ||
                    (u && std::find(u->friends.begin(), u->friends.end(), who) != u->friends.end()))
                    take(i);
            }
        }
        // Each download gets a new handle, even with no entries. An unknown board answers entries
        // 0 and count 0.
        r.entries = new_handle(hub);
        r.count = i32(snapshot.entries.size());
        hub.downloads[r.entries] = std::move(snapshot);
    }
    post_result(*_context, callback_leaderboard_scores_downloaded, r, call, faulted, fault);
    return call;
}

bool UserStats::get_downloaded_leaderboard_entry(u64 entries, i32 index, LeaderboardEntry *out_entry, i32 *details,
                                                 i32 max_details)
{
    if (!usable(_context))
        return false;
    Lock lock(_context->hub->mutex);
    auto it = _context->hub->downloads.find(entries);
    if (it == _context->hub->downloads.end() || index < 0 || u32(index) >= it->second.entries.size())
        return false;
    *out_entry = it->second.entries[u32(index)];
    const std::vector<i32> &d = it->second.details[u32(index)];
    // At most max_details values are copied, and a negative max copies none. The entry itself is
    // still returned.
    const i32 copy = std::min(i32(d.size()), std::max(max_details, 0));
    if (copy > 0 && details)
        memcpy(details, d.data(), size_t(copy) * sizeof(i32));
    return true;
}

// --- Remote storage ---

bool RemoteStorage::is_cloud_enabled_for_app()
{
    // The hub-wide cloud flag is read under the hub mutex. An unusable context answers false.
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
    // In memory, a user without hub data has no files.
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
    // The copy stops at the caller's buffer. A 10-byte file read into a 4-byte buffer returns 4,
    // and the rest of the file is not copied.
    hub.counters[u32(Call::FileWrite)]++;
    Fault fault = Fault::ZeroHandle;
    // An injected fault is drawn only after the size is known. ShortRead halves the count (4
    // becomes 2), and any other fault makes the read return 0.
    if (take_fault(hub, Call::FileWrite, &fault))
        return false;
    // A file larger than the whole quota is refused before either the folder or memory is touched.
    if (u64(size) > hub.cloud_quota)
        return false;
    if (hub.folder)
        return folder_write_file(hub, _context->user, name, data, u32(size));
    UserData *u = user_data(_context);
    if (!u)
        return false;
    // The file being replaced is left out of the sum, so a rewrite is charged only its new size.
    // With a 100-byte quota and files of 60 and 30 bytes, rewriting the 60-byte file to 70 bytes
    // gives used 30, and 30 + 70 fits.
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

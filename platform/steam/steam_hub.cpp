// The online-services stand-in: life, pumps, registrations, users and the lobbies a user
// watches (see steam_platform.h for the behaviours chosen). The services live beside it:
// lobbies, game servers and server lists, user statistics, leaderboards, remote storage
// (steam_hub_<service>.cpp), the changes that wait for hub.lock (steam_hub_changes.cpp),
// P2P, and the folder hub's files and records.
#include "platform/steam/steam_hub_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tallow::steam {

namespace {

// The hub that every free function and accessor resolves through; together with g_user it picks
// the Context that current_client returns. HubUser and set_current_user swap it, and ~Hub clears
// it when that hub is destroyed.
std::atomic<HubState *> g_hub{nullptr};
// The user whose client Context is current. It is zero when no hub is current, or after the
// current hub was destroyed.
std::atomic<u64> g_user{0};
HubState *g_folder_hub = nullptr; // the process's folder hub, kept for the whole run

using Lock = std::lock_guard<std::recursive_mutex>;

// Returns the user's Context, creating it on first request. A new context points each of its
// client interface objects back at itself, so their methods can reach hub and user. Contexts are
// owned by hub.clients through unique_ptr and nothing here erases them, so a returned pointer
// stays valid as long as the hub does. Every caller shown holds hub.mutex first.
Context *client_context(HubState &hub, u64 user)
{
    auto it = hub.clients.find(user);
    if (it != hub.clients.end())
        return it->second.get();
    auto context = std::make_unique<Context>();
    Context *c = context.get();
    c->hub = &hub;
    c->user = user;
    c->user_if._context = c;
    c->friends_if._context = c;
    c->utils_if._context = c;
    c->apps_if._context = c;
    c->client_if._context = c;
    c->networking_if._context = c;
    c->matchmaking_if._context = c;
    c->servers_if._context = c;
    c->stats_if._context = c;
    c->storage_if._context = c;
    hub.clients[user] = std::move(context);
    return c;
}

// Returns null only when no hub is current. Otherwise it creates the context on first use, even
// before api_init, so callers test usable() to know whether the services are started.
Context *current_client()
{
    HubState *hub = g_hub.load();
    if (!hub)
        return nullptr;
    Lock lock(hub->mutex);
    return client_context(*hub, g_user.load());
}



void deliver(Context &c)
{
    HubState &hub = *c.hub;
    std::vector<Pending> due;
    {
        Lock lock(hub.mutex);
        // Counting before comparing is what lets an entry with due = pumps + 1 fire on the very
        // next call.
        c.pumps++;
        for (auto it = c.queue.begin(); it != c.queue.end();) {
            if (it->due <= c.pumps) {
                // stats_received is set as a successful statistics callback leaves the queue,
                // before any registered function sees it. Copying at most sizeof(received) bytes
                // keeps a short payload from overrunning: the missing fields stay zero.
                if (it->kind == Pending::Callback && it->callback_id == callback_user_stats_received) {
                    UserStatsReceived received{};
                    memcpy(&received, it->data.data(), std::min(it->data.size(), sizeof(received)));
                    if (received.result == result_ok)
                        c.stats_received = true; // statistics can be set from here on
                }
                due.push_back(std::move(*it));
                it = c.queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Registrations always record the registering user's client context as their owner. A game
    // server's callbacks are therefore matched against its owner's context, with the game_server
    // flag telling the two apart.
    Context *process = c.server ? c.owner : &c;
    for (const Pending &p : due) {
        // Server list events bypass registrations and go straight to the response object stored
        // with the request. If the request is no longer in c.requests, the event is dropped.
        if (p.kind == Pending::ServerResponded || p.kind == Pending::RefreshComplete) {
            IServerListResponse *response = nullptr;
            {
                Lock lock(hub.mutex);
                auto it = c.requests.find(p.request);
                if (it != c.requests.end())
                    response = it->second.response;
            }
            if (!response)
                continue;
            if (p.kind == Pending::ServerResponded)
                response->server_responded(p.request, p.index);
            else
                response->refresh_complete(p.request, p.io_failure ? list_failed : list_responded);
            continue;
        }
        // Find every registration first, then call: a function may unregister others.
        std::vector<Registration> targets;
        {
            Lock lock(hub.mutex);
            for (auto &[id, r] : hub.registrations) {
                // A call result matches on its handle alone, whatever its owner. A callback needs
                // the same id, the same owning process context and the same server flag.
                if (p.kind == Pending::CallResult) {
                    if (r.result_function && r.call == p.call)
                        targets.push_back(r);
                } else if (r.function && r.callback_id == p.callback_id && r.owner == process &&
                           r.game_server == c.server) {
                    targets.push_back(r);
                }
            }
        }
        // The registrations were copied by value, so an entry erased by an earlier function in
        // this loop is still called from its copy.
        for (const Registration &r : targets) {
            if (p.kind == Pending::CallResult)
                r.result_function(r.object, p.data.data(), p.io_failure);
            else
                r.function(r.object, p.data.data());
        }
    }
}

// Takes this user out of every lobby record it finds. A lobby left empty is erased. Otherwise
// ownership passes to the first remaining member: for example, members {A, B, C} with owner A
// become {B, C} with owner B.
void leave_all_lobbies(Context &c)
{
    HubState &hub = *c.hub;
    FolderLock folder(hub); // nests in api_shutdown's
    if (!folder.held())
        return; // the other members' processes drop this one once it has ended
    // Listed lobbies are merged with the lobbies joined here, then sorted and deduplicated, so
    // each record is loaded and written at most once.
    std::vector<u64> ids = list_lobbies(hub);
    for (auto &[id, watched] : c.watched_lobbies)
        if (watched.member)
            ids.push_back(id); // joined here, though past the listed ones
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (u64 id : ids) {
        LobbyRecord r;
        if (!load_lobby(hub, id, &r))
            continue;
        auto it = std::find(r.members.begin(), r.members.end(), c.user);
        if (it == r.members.end())
            continue;
        r.members.erase(it);
        if (r.members.empty()) {
            erase_lobby(hub, id);
            continue;
        }
        if (r.owner == c.user)
            r.owner = r.members[0];
        store_lobby(hub, r);
    }
}

/// Reads one watched lobby and reports a change; in a lobby joined here, members whose
/// process is gone leave (looked at once a second: that reads every member's endpoint).
/// Returns the next entry; the lobby is no longer watched once it is gone.
std::map<u64, WatchedLobby>::iterator read_watched(Context &c, std::map<u64, WatchedLobby>::iterator it)
{
    HubState &hub = *c.hub;
    WatchedLobby &w = it->second;
    LobbyRecord r;
    if (!load_lobby(hub, it->first, &r))
        return c.watched_lobbies.erase(it);
    const f64 now = hub_now(hub);
    // A check is due once the interval has passed, or when the clock reads earlier than the last
    // check, so a clock that moves backwards does not stall checks. Example with a 1 s interval
    // and a last check at 10.0: at 10.4 no check is due, at 11.0 one is.
    const bool due = now - w.departed_checked_s >= departed_check_interval_s || now < w.departed_checked_s;
    // Only the folder hub has other processes whose members can depart, and only lobbies joined
    // here are checked.
    if (w.member && hub.folder && due) {
        w.departed_checked_s = now;
        const bool departed = std::any_of(r.members.begin(), r.members.end(),
                                          [&](u64 member) { return !user_alive(hub, member); });
        if (departed) {
            // Read again under the lock: the record is written back. While the lock is busy
            // the member stays (nobody may write the record) and is looked at a second later.
            FolderLock folder(hub);
            // Without the lock, the record read earlier is kept and reported. With it, a lobby
            // that has vanished, or for which drop_departed_members returns false, stops being
            // watched.
            if (folder.held() && (!load_lobby(hub, it->first, &r) || !drop_departed_members(hub, r)))
                return c.watched_lobbies.erase(it);
        }
    }
    // The server field is refreshed on every read, even when the version is unchanged.
    w.server = r.server;
    // Only a version change is reported, as one LobbyDataUpdate built from r.id twice and the flag
    // true.
    if (r.version != w.version) {
        w.version = r.version;
        LobbyDataUpdate u{r.id, r.id, true};
        post(c, callback_lobby_data_update, &u, sizeof(u));
        // post sets due to pumps + delay. Overriding it to pumps + 1 makes the update fire in the
        // deliver that run_callbacks calls right after watching, whatever set_delay chose.
        c.queue.back().due = c.pumps + 1; // this pump
    }
    return std::next(it);
}

/// Lobby changes reach the members and those who asked for the lobby's data. The lobbies
/// joined here are read every pump; the others (a browser asks about every lobby it lists,
/// and anyone may add lobby files) a few per pump in turn, so no pump reads them all. Files
/// are replaced whole, so only a change takes the folder lock.
void watch_lobbies(Context &c)
{
    // Lobbies joined here are read on every pump. Entries erased by read_watched are stepped over
    // through its returned iterator.
    for (auto it = c.watched_lobbies.begin(); it != c.watched_lobbies.end();)
        it = it->second.member ? read_watched(c, it) : std::next(it);
    const size_t total = c.watched_lobbies.size();
    // Resumes just after the last lobby read by the rotation. upper_bound skips the cursor itself,
    // which also covers a cursor whose entry has since been erased.
    auto it = c.watched_lobbies.upper_bound(c.watch_cursor);
    u32 read = 0;
    // Bounding visits by the starting size stops one pump from circling the map. Example with a
    // limit of 4, lobbies 1 to 10 and cursor 3: this pump reads 4, 5, 6 and 7, and the next one
    // reads 8, 9 and 10, then wraps to 1.
    for (size_t visited = 0; visited < total && read < max_watched_reads_per_pump && !c.watched_lobbies.empty();
         ++visited) {
        if (it == c.watched_lobbies.end())
            it = c.watched_lobbies.begin();
        if (it->second.member) {
            ++it;
            continue;
        }
        // The cursor is set before the read because read_watched may erase this entry.
        c.watch_cursor = it->first;
        it = read_watched(c, it);
        ++read;
    }
}

} // namespace

// A callback_game_id of all ones means none was set, and the app id is used instead.
u64 game_id(HubState &hub) { return hub.callback_game_id == ~u64(0) ? hub.app_id : hub.callback_game_id; }

// Takes one injected fault for the call and lowers its count. With a count of 3, the next three
// requests of that call are faulted and the fourth is not.
bool take_fault(HubState &hub, Call call, Fault *out)
{
    FaultSlot &slot = hub.faults[u32(call)];
    if (slot.count == 0)
        return false;
    slot.count--;
    *out = slot.fault;
    return true;
}

// A nonzero call handle makes the entry a call result; otherwise it is a broadcast callback. The
// payload is copied byte by byte. The entry becomes due `delay` pumps from now, and since
// set_delay clamps the delay to at least 1, it never fires before the next deliver. No lock is
// taken here: the callers shown hold hub.mutex.
void post(Context &c, u32 callback_id, const void *data, u32 size, CallHandle call, bool io_failure)
{
    Pending p;
    p.kind = call ? Pending::CallResult : Pending::Callback;
    p.callback_id = callback_id;
    p.call = call;
    p.data.assign(static_cast<const u8 *>(data), static_cast<const u8 *>(data) + size);
    p.io_failure = io_failure;
    p.due = c.pumps + c.hub->delay;
    c.queue.push_back(std::move(p));
}

CallHandle new_handle(HubState &hub) { return hub.next_handle++; }

/// Starts a request: counts it, applies an injected fault. Returns 0 for a zero handle;
/// `out_fault` tells the caller how to shape the result.
CallHandle start_request(HubState &hub, Call call, Fault *out_fault, bool *out_faulted)
{
    // Counted before the fault check, so call_count includes faulted requests.
    hub.counters[u32(call)]++;
    *out_faulted = take_fault(hub, call, out_fault);
    // Only ZeroHandle skips handing out a handle. Every other fault still gets a real handle, and
    // the caller uses the fault to shape the posted result.
    if (*out_faulted && *out_fault == Fault::ZeroHandle)
        return 0;
    return new_handle(hub);
}


bool usable(Context *c) { return c && c->live; }

// Looks among clients first, then game servers, and returns only a live context.
Context *find_context(HubState &hub, u64 id)
{
    auto c = hub.clients.find(id);
    if (c != hub.clients.end() && c->second->live)
        return c->second.get();
    auto s = hub.servers.find(id);
    if (s != hub.servers.end() && s->second->live)
        return s->second.get();
    return nullptr;
}

// --- Registrations ---

void register_callback(CallbackRegistration &slot, u32 callback_id, bool game_server, CallbackFunction function,
                       void *object)
{
    // Registering into a slot that is already in use replaces the earlier registration.
    unregister_callback(slot);
    HubState *hub = g_hub.load();
    if (!hub)
        return;
    Lock lock(hub->mutex);
    Registration r;
    // The owner is the current user's client context even when game_server is true; deliver
    // reaches server callbacks through that owner.
    r.owner = client_context(*hub, g_user.load());
    r.callback_id = callback_id;
    r.game_server = game_server;
    r.function = function;
    r.object = object;
    // unregister_callback treats a slot id of 0 as empty, so a stored id is what marks the slot as
    // registered.
    slot.id = hub->next_registration++;
    hub->registrations[slot.id] = r;
}

void unregister_callback(CallbackRegistration &slot)
{
    if (slot.id == 0)
        return;
    // With no current hub, only the slot is reset.
    HubState *hub = g_hub.load();
    if (hub) {
        Lock lock(hub->mutex);
        hub->registrations.erase(slot.id);
    }
    slot.id = 0;
}

void register_call_result(CallbackRegistration &slot, CallHandle call, CallResultFunction function, void *object)
{
    unregister_callback(slot);
    HubState *hub = g_hub.load();
    // A zero handle, as start_request returns for a ZeroHandle fault, never registers, so the slot
    // stays empty and no result arrives.
    if (!hub || call == 0)
        return;
    Lock lock(hub->mutex);
    Registration r;
    r.owner = client_context(*hub, g_user.load());
    r.call = call;
    r.result_function = function;
    r.object = object;
    slot.id = hub->next_registration++;
    hub->registrations[slot.id] = r;
}

void unregister_call_result(CallbackRegistration &slot) { unregister_callback(slot); }

// --- Life ---

namespace {

/// The names the game declared (declare_schema_name), added to every hub it starts on.
std::set<std::string> g_declared[3];

/// The folder hub for `root` and `user`: the one already open when it matches, else a new
/// one (a process that ended its services may start them again on another folder or user).
HubState *folder_hub(const char *root, u64 user)
{
    // Switching to another root, or to a user the open hub lacks, is refused while any client or
    // server on the open hub is live. Otherwise the open hub is closed and a new one is opened.
    if (g_folder_hub && (g_folder_hub->root != root || !g_folder_hub->users.count(user))) {
        for (auto &[id, c] : g_folder_hub->clients)
            if (c->live)
                return nullptr; // one folder hub and user per process while it runs
        for (auto &[id, s] : g_folder_hub->servers)
            if (s->live)
                return nullptr;
        close_folder_hub(g_folder_hub);
        g_folder_hub = nullptr;
    }
    if (!g_folder_hub)
        g_folder_hub = open_folder_hub(root, user, getenv("TALLOW_STEAM_NAME"));
    return g_folder_hub;
}

} // namespace

void declare_schema_name(SchemaKind kind, const char *name)
{
    // Kinds 0, 1 and 2 are achievements, statistics and leaderboards, merged in that order by
    // api_init. Null, empty or overlong names and unknown kinds are ignored, and the set drops
    // duplicates.
    if (u32(kind) < 3 && name && *name && strlen(name) < max_schema_name_bytes)
        g_declared[u32(kind)].insert(name);
}

bool api_init()
{
    HubState *hub = g_hub.load();
    // The environment is read only when no hub is current. Later calls reuse the current hub and
    // user even if the variables have changed.
    if (!hub) {
        const char *root = getenv("TALLOW_STEAM_ROOT");
        const char *user_text = getenv("TALLOW_STEAM_USER");
        if (!root || !*root || !user_text)
            return false;
        // The user id is parsed as hexadecimal: "1A" gives 26. Text that does not parse gives 0,
        // which is rejected.
        const u64 user = strtoull(user_text, nullptr, 16);
        if (user == 0)
            return false;
        hub = folder_hub(root, user);
        if (!hub)
            return false;
        g_hub.store(hub);
        g_user.store(user);
    }
    Lock lock(hub->mutex);
    // The user must already be known to the hub, through add_user or the folder hub's records.
    if (hub->users.find(g_user.load()) == hub->users.end())
        return false;
    Context *c = client_context(*hub, g_user.load());
    // A second api_init while live succeeds without resetting anything.
    if (c->live)
        return true;
    // Declared names are merged into the schemas on every start, so names declared after a
    // shutdown are added on the next start.
    hub->achievements_schema.insert(g_declared[0].begin(), g_declared[0].end());
    hub->stats_schema.insert(g_declared[1].begin(), g_declared[1].end());
    hub->boards_schema.insert(g_declared[2].begin(), g_declared[2].end());
    c->live = true;
    // Queued callbacks and P2P state from an earlier session are discarded, and statistics must be
    // received again before they can be set.
    c->queue.clear();
    p2p_clear(*c);
    c->stats_received = false;
    // If the endpoint cannot be opened, the context is marked not live again, so a later api_init
    // retries.
    if (hub->folder && !folder_open_endpoint(*hub, *c, hub->users[c->user].persona.c_str())) {
        c->live = false;
        return false;
    }
    // Other processes name this user by what it kept, also once this process has ended.
    if (hub->folder)
        (void)folder_store_persona_name(*hub, c->user, hub->users[c->user].persona);
    return true;
}

namespace {
void shut_down_game_server(Context &owner, FolderLock::Wait wait);
} // namespace

void api_shutdown()
{
    HubState *hub = g_hub.load();
    if (!hub)
        return;
    Lock lock(hub->mutex);
    // Shutting down when the services are not live does nothing.
    Context *c = client_context(*hub, g_user.load());
    if (!c->live)
        return;
    {
        // One wait for hub.lock covers all that follows (each nests in it, or tries once).
        FolderLock folder(*hub, FolderLock::Wait::AtShutdown);
        // The server goes first and waits for nothing, because the outer FolderLock already did
        // the one wait.
        shut_down_game_server(*c, FolderLock::Wait::No);
        // Folder tasks run before the lobbies are left, so lobby changes still queued are written
        // first.
        run_folder_tasks(*c); // uploads and lobby changes made last
        c->folder_tasks.clear();
        leave_all_lobbies(*c);
    }
    // The context is marked not live only after the folder work, so the calls above still see it
    // live.
    c->live = false;
    c->queue.clear();
    p2p_clear(*c);
    c->requests.clear();
    c->watched_lobbies.clear();
    if (hub->folder)
        folder_close_endpoint(*hub, *c);
}

// The order is fixed: packets are received and expired, folder tasks run, lobbies are watched and
// server lists stepped, all under hub.mutex. deliver then runs outside it, so anything those steps
// posted with due = pumps + 1 fires in this same call.
void run_callbacks()
{
    Context *c = current_client();
    if (!usable(c))
        return;
    HubState &hub = *c->hub;
    {
        Lock lock(hub.mutex);
        if (hub.folder)
            folder_receive(hub, *c, p2p_arrive);
        p2p_expire(*c);
        run_folder_tasks(*c);
        watch_lobbies(*c);
        if (hub.folder)
            list_servers_step(*c);
    }
    deliver(*c);
}

// True only while the current user's client context is live.
bool is_steam_running() { return usable(current_client()); }
void set_mini_dump_comment(const char *) {}
void write_mini_dump(u32, void *, u32) {}

// The unnamed parameters and version are unused. The server id is derived from the owning user, so
// each user has one game server slot, which is reused across init and shutdown.
bool game_server_init(u32 ip, u16, u16 game_port, u16, u16 query_port, u32, const char *game_dir, const char *version)
{
    (void)version;
    HubState *hub = g_hub.load();
    if (!hub)
        return false;
    Lock lock(hub->mutex);
    Context *owner = client_context(*hub, g_user.load());
    const u64 id = game_server_id(owner->user);
    auto &slot = hub->servers[id];
    if (!slot) {
        slot = std::make_unique<Context>();
        slot->hub = hub;
        slot->user = id;
        slot->server = true;
        slot->networking_if._context = slot.get();
        slot->game_server_if._context = slot.get();
        slot->master_if._context = slot.get();
    }
    Context *s = slot.get();
    // A server that is already live returns true without taking the new address, ports or
    // game_dir.
    if (s->live)
        return true;
    s->owner = owner;
    owner->game_server = s;
    s->queue.clear();
    p2p_clear(*s);
    s->logged_on = false;
    s->master_active = false;
    s->record = ServerDetails{};
    // An IP of zero is replaced by a fixed default address.
    s->record.ip = ip ? ip : 0x7F000001;
    s->record.connection_port = game_port;
    s->record.query_port = query_port;
    s->record.steam_id = id;
    s->record.app_id = hub->app_id;
    // snprintf truncates a game_dir longer than the buffer and always terminates it.
    snprintf(s->game_dir, sizeof(s->game_dir), "%s", game_dir ? game_dir : "");
    s->published.clear();
    // In the folder hub the server has an endpoint of its own, so other processes reach it.
    if (hub->folder && !folder_open_endpoint(*hub, *s, "game server"))
        return false;
    s->live = true;
    return true;
}

// The server's counterpart of run_callbacks. It runs only while the current client's server is
// live, and delivers outside hub.mutex.
void game_server_run_callbacks()
{
    Context *owner = current_client();
    if (!owner || !owner->game_server || !owner->game_server->live)
        return;
    Context &s = *owner->game_server;
    {
        Lock lock(s.hub->mutex);
        if (s.hub->folder) {
            folder_receive(*s.hub, s, p2p_arrive);
            folder_publish_server(*s.hub, s); // a change hub.lock kept back is tried again
        }
        p2p_expire(s);
    }
    deliver(s);
}

namespace {

/// Unlists and closes `owner`'s game server; `wait` for hub.lock (see api_shutdown).
void shut_down_game_server(Context &owner, FolderLock::Wait wait)
{
    HubState &hub = *owner.hub;
    Context *s = owner.game_server;
    if (!s || !s->live)
        return;
    // The flags are cleared first, so the server is seen as gone while its listing is being
    // removed.
    s->live = false;
    s->logged_on = false;
    s->master_active = false;
    s->queue.clear();
    p2p_clear(*s);
    if (hub.folder) {
        {
            FolderLock folder(hub, wait);   // publishing below nests in it
            folder_publish_server(hub, *s); // no longer listed (or, without the lock, dropped
        }                                   // by the next lister once the endpoint is gone)
        folder_close_endpoint(hub, *s);
    }
}

} // namespace

void game_server_shutdown()
{
    Context *owner = current_client();
    if (!owner || !owner->game_server)
        return;
    Lock lock(owner->hub->mutex);
    // Called on its own, this is the outermost FolderLock, so it makes the shutdown wait itself.
    shut_down_game_server(*owner, FolderLock::Wait::AtShutdown);
}

// --- Accessors ---

#define TALLOW_CLIENT_ACCESSOR(type, name, member)                                                                \
    type *name()                                                                                                   \
    {                                                                                                              \
        Context *c = current_client();                                                                             \
        return usable(c) ? &c->member : nullptr;                                                                   \
    }
// Each client accessor returns the current user's interface object, or null until api_init has
// made the context live.
TALLOW_CLIENT_ACCESSOR(User, user, user_if)
TALLOW_CLIENT_ACCESSOR(Friends, friends, friends_if)
TALLOW_CLIENT_ACCESSOR(Utils, utils, utils_if)
TALLOW_CLIENT_ACCESSOR(Apps, apps, apps_if)
TALLOW_CLIENT_ACCESSOR(Client, client, client_if)
TALLOW_CLIENT_ACCESSOR(Networking, networking, networking_if)
TALLOW_CLIENT_ACCESSOR(Matchmaking, matchmaking, matchmaking_if)
TALLOW_CLIENT_ACCESSOR(MatchmakingServers, matchmaking_servers, servers_if)
TALLOW_CLIENT_ACCESSOR(UserStats, user_stats, stats_if)
TALLOW_CLIENT_ACCESSOR(RemoteStorage, remote_storage, storage_if)
#undef TALLOW_CLIENT_ACCESSOR

#define TALLOW_SERVER_ACCESSOR(type, name, member)                                                                \
    type *name()                                                                                                   \
    {                                                                                                              \
        Context *c = current_client();                                                                             \
        return c && c->game_server && c->game_server->live ? &c->game_server->member : nullptr;                    \
    }
TALLOW_SERVER_ACCESSOR(GameServer, game_server, game_server_if)
TALLOW_SERVER_ACCESSOR(Networking, game_server_networking, networking_if)
TALLOW_SERVER_ACCESSOR(MasterServerUpdater, master_server_updater, master_if)
#undef TALLOW_SERVER_ACCESSOR

// --- User, friends, utils, apps, client ---

u64 User::get_steam_id() { return usable(_context) ? _context->user : 0; }

// The logged-on flag comes from the hub's user record, as set by add_user.
bool User::logged_on()
{
    if (!usable(_context))
        return false;
    Lock lock(_context->hub->mutex);
    auto it = _context->hub->users.find(_context->user);
    return it != _context->hub->users.end() && it->second.logged_on;
}

// The returned pointer refers to a string held by the hub and is not copied. Lookup order: local
// users, then names other processes kept in the folder hub, then the hub's unknown name.
const char *Friends::get_friend_persona_name(u64 user)
{
    if (!usable(_context))
        return "";
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    auto it = hub.users.find(user);
    if (it != hub.users.end())
        return it->second.persona.c_str();
    // In the folder hub other users are the names their processes kept there.
    if (hub.folder)
        if (const std::string *name = folder_persona_name(hub, user))
            return name->c_str();
    return hub.unknown_name.c_str();
}

u32 Utils::get_app_id() { return usable(_context) ? _context->hub->app_id : 0; }
const char *Apps::get_current_game_language() { return usable(_context) ? _context->hub->language.c_str() : ""; }
void Client::set_warning_message_hook(WarningHook hook)
{
    if (usable(_context))
        _context->warning_hook = hook; // stored, never called
}

// --- Hub control ---

Hub::Hub() : _state(new HubState) {}

// Destroying the current hub clears the globals, so accessors return null instead of reaching
// freed state.
Hub::~Hub()
{
    if (g_hub.load() == _state) {
        g_hub.store(nullptr);
        g_user.store(0);
    }
    delete _state;
}

// Creates the user record or overwrites its name and flag, keeping its friends, files and
// statistics. A null name is stored as empty.
void Hub::add_user(u64 id, const char *persona_name, bool logged_on)
{
    Lock lock(_state->mutex);
    UserData &u = _state->users[id];
    u.persona = persona_name ? persona_name : "";
    u.logged_on = logged_on;
}

// Creates the user record if it is missing; a friend added twice appears twice.
void Hub::add_friend(u64 user, u64 friend_id)
{
    Lock lock(_state->mutex);
    _state->users[user].friends.push_back(friend_id);
}

void Hub::set_app(u32 app_id, const char *language, bool cloud)
{
    Lock lock(_state->mutex);
    _state->app_id = app_id;
    _state->language = language ? language : "";
    _state->cloud = cloud;
}

void Hub::set_schema(const std::vector<std::string> &achievements, const std::vector<std::string> &stats,
                     const std::vector<std::string> &leaderboards)
{
    Lock lock(_state->mutex);
    _state->achievements_schema = {achievements.begin(), achievements.end()};
    _state->stats_schema = {stats.begin(), stats.end()};
    _state->boards_schema = {leaderboards.begin(), leaderboards.end()};
}

void Hub::set_delay(u32 pumps)
{
    Lock lock(_state->mutex);
    // A delay of 0 becomes 1, so a posted entry never fires in the pump that posted it.
    _state->delay = std::max(pumps, 1u);
}

void Hub::fail_next(Call call, Fault fault, u32 count)
{
    Lock lock(_state->mutex);
    // Replaces any fault pending for this call; a count of 0 clears it.
    _state->faults[u32(call)] = {fault, count};
}

void Hub::set_p2p_faults(const P2PFaults &faults)
{
    Lock lock(_state->mutex);
    _state->p2p = faults;
    // Reseeding makes the random P2P faults repeat for the same seed.
    _state->random.seed(faults.seed);
}

void Hub::set_callback_game_id(u64 game_id)
{
    Lock lock(_state->mutex);
    _state->callback_game_id = game_id;
}

void Hub::set_cloud_quota(u64 bytes)
{
    Lock lock(_state->mutex);
    _state->cloud_quota = bytes;
}

u32 Hub::call_count(Call call) const
{
    Lock lock(_state->mutex);
    return _state->counters[u32(call)];
}

void Hub::seed_leaderboard(const char *name, u64 user, i32 score, const std::vector<i32> &details)
{
    Lock lock(_state->mutex);
    Board &b = board_named(*_state, name);
    // Inserting before the first lower score keeps entries in descending order, with a tie placed
    // after the equal scores. Example: with scores 50, 30, 30, 10, a new 30 goes between the
    // second 30 and the 10.
    auto at = std::find_if(b.entries.begin(), b.entries.end(), [&](const BoardEntry &o) { return o.score < score; });
    b.entries.insert(at, BoardEntry{user, score, details});
}

bool Hub::achieved(u64 user, const char *name) const
{
    Lock lock(_state->mutex);
    auto u = _state->users.find(user);
    if (u == _state->users.end())
        return false;
    auto a = u->second.achievements.find(name);
    return a != u->second.achievements.end() && a->second;
}

i32 Hub::stat(u64 user, const char *name) const
{
    Lock lock(_state->mutex);
    auto u = _state->users.find(user);
    if (u == _state->users.end())
        return 0;
    auto s = u->second.stats.find(name);
    return s == u->second.stats.end() ? 0 : s->second;
}

u32 Hub::lobby_count() const
{
    Lock lock(_state->mutex);
    return u32(list_lobbies(*_state).size());
}

std::vector<u64> Hub::lobby_members(u64 lobby) const
{
    Lock lock(_state->mutex);
    LobbyRecord r;
    return load_lobby(*_state, lobby, &r) ? r.members : std::vector<u64>{};
}

// Copies the stored bytes into *out_bytes and leaves it untouched when the user or file is
// missing.
bool Hub::file(u64 user, const char *name, std::vector<u8> *out_bytes) const
{
    Lock lock(_state->mutex);
    auto u = _state->users.find(user);
    if (u == _state->users.end())
        return false;
    auto f = u->second.files.find(name);
    if (f == u->second.files.end())
        return false;
    *out_bytes = f->second;
    return true;
}

void Hub::set_file(u64 user, const char *name, const std::vector<u8> &bytes)
{
    Lock lock(_state->mutex);
    _state->users[user].files[name] = bytes;
}

void Hub::add_server(const ServerDetails &details, const char *game_dir)
{
    Lock lock(_state->mutex);
    // A zero steam_id gets its id from the call handle counter. An existing server with the same
    // id is replaced.
    const u64 id = details.steam_id ? details.steam_id : new_handle(*_state);
    auto &slot = _state->servers[id];
    slot = std::make_unique<Context>();
    slot->hub = _state;
    slot->user = id;
    slot->server = true;
    // An added server is live, logged on and listed at once, and has no owner.
    slot->live = true;
    slot->logged_on = true;
    slot->master_active = true;
    slot->record = details;
    slot->record.steam_id = id;
    snprintf(slot->game_dir, sizeof(slot->game_dir), "%s", game_dir ? game_dir : "");
}

u32 Hub::held_packets(u64 user) const { return p2p_holdings(user).held; }

P2PHoldings Hub::p2p_holdings(u64 user) const
{
    Lock lock(_state->mutex);
    Context *c = find_context(*_state, user);
    return c ? holdings(*c) : P2PHoldings{};
}

void Hub::advance_clock(f64 seconds)
{
    Lock lock(_state->mutex);
    _state->manual_now_s += seconds;
}

// Sums the counts and byte sizes of unread and held packets. The refused-sender count is clamped
// to the largest u32.
P2PHoldings holdings(const Context &c)
{
    P2PHoldings h;
    for (auto &[channel, packets] : c.inbox)
        for (const Packet &p : packets) {
            h.unread++;
            h.unread_bytes += u32(p.bytes.size());
        }
    for (auto &[peer, packets] : c.held)
        for (const Packet &p : packets) {
            h.held++;
            h.held_bytes += u32(p.bytes.size());
        }
    h.held_senders = u32(c.held.size());
    h.sessions = u32(c.sessions.size());
    h.requested = u32(c.requested.size());
    h.refused = u32(std::min<u64>(c.refused_senders, ~u32(0)));
    return h;
}

HubState *process_folder_hub() { return g_folder_hub; }

// Makes the hub and user current for its lifetime and restores the previous pair on destruction,
// so nested instances unwind in reverse order.
HubUser::HubUser(Hub &hub, u64 user) : _previous_hub(g_hub.load()), _previous_user(g_user.load())
{
    g_hub.store(hub.state());
    g_user.store(user);
}

HubUser::~HubUser()
{
    g_hub.store(_previous_hub);
    g_user.store(_previous_user);
}

// A null hub clears the current hub while still storing the user.
void set_current_user(Hub *hub, u64 user)
{
    g_hub.store(hub ? hub->state() : nullptr);
    g_user.store(user);
}

} // namespace tallow::steam

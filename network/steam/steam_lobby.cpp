// Lobbies and browsers (see steam_lobby.h).
#include "network/steam/steam_lobby.h"

#include "network/steam/steam_core.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tallow::network::steam {

namespace platform = tallow::steam;

// Registers the lobby with the core's object registry, which hands back the serial that serial()
// reports.
SteamLobby::SteamLobby() { _serial = register_steam_object(this, SteamObjectKind::Lobby); }

// Only a lobby in the Joined state holds a platform membership to leave; a Creating, Joining or
// Failed lobby has none.
SteamLobby::~SteamLobby()
{
    if (_state == LobbyState::Joined)
        if (platform::Matchmaking *m = platform::matchmaking())
            m->leave_lobby(_id);
    // Both call-result registrations carry this object as their context, so they are dropped here
    // before the object is freed, whether or not a result is still pending.
    platform::unregister_call_result(_created);
    platform::unregister_call_result(_entered);
    unregister_steam_object(this);
}

// _id is cleared so that, until on_created supplies the new lobby's id, set_data, get_data and the
// other id-based calls do not act on a lobby this object held before.
void SteamLobby::create(u32 lobby_type, u32 max_members)
{
    _state = LobbyState::Creating;
    _id = 0;
    platform::Matchmaking *m = platform::matchmaking();
    const platform::CallHandle call = m ? m->create_lobby(lobby_type, max_members) : 0;
    if (call == 0) {
        _state = LobbyState::Failed;
        return;
    }
    platform::register_call_result(_created, call, &on_created, this);
}

// The id is stored before the request starts, so data reads and owner() already name the target
// lobby while the state is still Joining.
void SteamLobby::join(u64 lobby)
{
    _id = lobby;
    _state = LobbyState::Joining;
    platform::Matchmaking *m = platform::matchmaking();
    const platform::CallHandle call = m ? m->join_lobby(lobby) : 0;
    if (call == 0) {
        _state = LobbyState::Failed;
        return;
    }
    platform::register_call_result(_entered, call, &on_entered, this);
}

// On an I/O failure the payload is not read: the zeroed struct stands in for it, and the result
// check below then falls through to Failed.
void SteamLobby::on_created(void *object, const void *data, bool io_failure)
{
    auto &self = *static_cast<SteamLobby *>(object);
    platform::LobbyCreated created{};
    if (!io_failure)
        memcpy(&created, data, sizeof(created));
    if (!io_failure && created.result == platform::result_ok) {
        self._state = LobbyState::Joined;
        self._id = created.lobby;
    } else {
        self._state = LobbyState::Failed;
    }
}

// As in on_created, a failed call leaves the zeroed struct, so only a delivered enter_success
// response makes the lobby Joined.
void SteamLobby::on_entered(void *object, const void *data, bool io_failure)
{
    auto &self = *static_cast<SteamLobby *>(object);
    platform::LobbyEnter entered{};
    if (!io_failure)
        memcpy(&entered, data, sizeof(entered));
    self._state = !io_failure && entered.response == platform::enter_success ? LobbyState::Joined : LobbyState::Failed;
}

void SteamLobby::set_data(const char *key, const char *value)
{
    if (platform::Matchmaking *m = platform::matchmaking())
        m->set_lobby_data(_id, key, value);
}

// The result is never null: a missing matchmaking interface or a missing key both give an empty
// string, so callers can print or compare the result directly.
const char *SteamLobby::get_data(const char *key)
{
    platform::Matchmaking *m = platform::matchmaking();
    const char *value = m ? m->get_lobby_data(_id, key) : nullptr;
    return value ? value : "";
}

// Only the server's 64-bit id is published; the IP and port are passed as 0.
void SteamLobby::set_game_server(u64 server)
{
    if (platform::Matchmaking *m = platform::matchmaking())
        m->set_lobby_game_server(_id, 0, 0, server);
}

// The countdown makes game_server() run at most once a second. For example, with dt_s = 0.016 the
// first Joined update finds the timer at 0, reads at once and sets it to 1.0, and the next read
// comes about 63 updates later. Leaving Joined resets the timer to 0, so a lobby that joins again
// reads on its first update.
void SteamLobby::update(f32 dt_s)
{
    if (_state != LobbyState::Joined) {
        _named_server = 0;
        _server_read_s = 0;
        return;
    }
    _server_read_s -= dt_s;
    if (_server_read_s <= 0) {
        _named_server = game_server();
        _server_read_s = 1.0f;
    }
}

u64 SteamLobby::game_server()
{
    platform::Matchmaking *m = platform::matchmaking();
    u32 ip;
    u16 port;
    u64 server = 0;
    // The IP and port outputs are ignored, and 0 means that no server is named or that the call
    // failed.
    if (!m || !m->get_lobby_game_server(_id, &ip, &port, &server))
        return 0;
    return server;
}

u64 SteamLobby::owner()
{
    platform::Matchmaking *m = platform::matchmaking();
    return m ? m->get_lobby_owner(_id) : 0;
}

u32 SteamLobby::num_members()
{
    platform::Matchmaking *m = platform::matchmaking();
    if (!m || _state != LobbyState::Joined)
        return 0;
    // A negative count from the platform is clamped to 0 rather than wrapping around as a u32.
    const i32 n = m->get_num_lobby_members(_id);
    return n > 0 ? u32(n) : 0;
}

u64 SteamLobby::member(u32 index)
{
    platform::Matchmaking *m = platform::matchmaking();
    return m ? m->get_lobby_member_by_index(_id, i32(index)) : 0;
}

// --- Lobby browser ---

SteamLobbyBrowser::SteamLobbyBrowser()
{
    // Lobby data updates arrive through this callback for the whole life of the browser, and
    // on_data uses them to fill in names that on_list lacked.
    platform::register_callback(_data, platform::callback_lobby_data_update, false, &on_data, this);
}

SteamLobbyBrowser::~SteamLobbyBrowser()
{
    platform::unregister_call_result(_list);
    platform::unregister_callback(_data);
}

void SteamLobbyBrowser::refresh()
{
    if (_refreshing)
        return;
    platform::Matchmaking *m = platform::matchmaking();
    const platform::CallHandle call = m ? m->request_lobby_list() : 0;
    if (call == 0)
        return; // nothing will answer: stay idle so a later refresh can try again
    platform::register_call_result(_list, call, &on_list, this);
    _refreshing = true;
}

// The list is cleared and the refreshing flag dropped before any other check. After an I/O failure
// the zeroed struct has count 0, so a failed refresh leaves an empty browser that can refresh
// again.
void SteamLobbyBrowser::on_list(void *object, const void *data, bool io_failure)
{
    auto &self = *static_cast<SteamLobbyBrowser *>(object);
    platform::LobbyMatchList list{};
    if (!io_failure)
        memcpy(&list, data, sizeof(list));
    self._lobbies.clear();
    self._refreshing = false;
    platform::Matchmaking *m = platform::matchmaking();
    if (!m)
        return;
    for (u32 i = 0; i < list.count; ++i) {
        LobbyListEntry e{};
        e.id = m->get_lobby_by_index(i32(i));
        const char *name = m->get_lobby_data(e.id, "name");
        // A lobby with no cached name gets a hexadecimal placeholder (id 0x1a gives "Lobby 1a")
        // and a data request; when that data arrives, on_data replaces the placeholder.
        if (!name || !*name) {
            m->request_lobby_data(e.id);
            snprintf(e.name, sizeof(e.name), "Lobby %" PRIx64, e.id);
        } else {
            snprintf(e.name, sizeof(e.name), "%s", name);
        }
        self._lobbies.push_back(e);
    }
}

// Only the first entry with the updated id is changed. Updates for lobbies not in the list are
// ignored, and an empty name keeps the placeholder.
void SteamLobbyBrowser::on_data(void *object, const void *data)
{
    auto &self = *static_cast<SteamLobbyBrowser *>(object);
    platform::LobbyDataUpdate update;
    memcpy(&update, data, sizeof(update));
    platform::Matchmaking *m = platform::matchmaking();
    if (!m)
        return;
    for (LobbyListEntry &e : self._lobbies) {
        if (e.id != update.lobby)
            continue;
        const char *name = m->get_lobby_data(e.id, "name");
        if (name && *name)
            snprintf(e.name, sizeof(e.name), "%s", name);
        return;
    }
}

// --- Server browser ---

SteamServerBrowser::~SteamServerBrowser()
{
    if (_request)
        if (platform::MatchmakingServers *s = platform::matchmaking_servers())
            s->release_request(_request);
}

// The previous request is released and the list emptied, so results from an earlier refresh never
// mix with those of the new one.
void SteamServerBrowser::begin_refresh()
{
    if (_request)
        if (platform::MatchmakingServers *s = platform::matchmaking_servers())
            s->release_request(_request);
    _request = 0;
    _servers.clear(); // a refresh lists each server once
}

void SteamServerBrowser::refresh_internet_servers()
{
    if (_refreshing)
        return;
    platform::MatchmakingServers *s = platform::matchmaking_servers();
    platform::Utils *u = platform::utils();
    if (!s || !u)
        return;
    begin_refresh();
    platform::KeyValuePair filter{};
    snprintf(filter.key, sizeof(filter.key), "gamedir");
    snprintf(filter.value, sizeof(filter.value), "test");
    _request = s->request_internet_server_list(u->get_app_id(), &filter, 1, this);
    // The flag is set only when the platform returned a request handle; refresh_complete clears it
    // again.
    _refreshing = _request != 0;
}

void SteamServerBrowser::refresh_lan_servers()
{
    if (_refreshing)
        return;
    platform::MatchmakingServers *s = platform::matchmaking_servers();
    platform::Utils *u = platform::utils();
    if (!s || !u)
        return;
    begin_refresh();
    _request = s->request_lan_server_list(u->get_app_id(), this);
    _refreshing = _request != 0;
}

// Each responding server adds one entry. A server reporting another application's id, or details
// that cannot be read, adds none.
void SteamServerBrowser::server_responded(u64 request, i32 index)
{
    platform::MatchmakingServers *s = platform::matchmaking_servers();
    platform::Utils *u = platform::utils();
    const platform::ServerDetails *d = s ? s->get_server_details(request, index) : nullptr;
    if (!d || !u || d->app_id != u->get_app_id())
        return;
    ServerEntry e{};
    e.ip = d->ip;
    e.connection_port = d->connection_port;
    e.ping = d->ping;
    snprintf(e.map, sizeof(e.map), "%s", d->map);
    snprintf(e.game_description, sizeof(e.game_description), "%s", d->game_description);
    e.num_players = d->players;
    e.max_players = d->max_players;
    e.num_bots = d->bots;
    e.password = d->password;
    e.secure = d->secure;
    e.server_version = d->server_version;
    char address[32];
    snprintf(address, sizeof(address), "%u.%u.%u.%u:%i", d->ip >> 24, (d->ip >> 16) & 0xFF, (d->ip >> 8) & 0xFF,
             d->ip & 0xFF, i32(d->connection_port));
    if (d->name[0])
        snprintf(e.server_name, sizeof(e.server_name), "%.*s", i32(sizeof(d->name)), d->name);
    else
        snprintf(e.server_name, sizeof(e.server_name), "%s", address);
    snprintf(e.server_string, sizeof(e.server_string), "%s (%i/%i) at %s ping(%d)", e.server_name, e.num_players,
             e.max_players, address, e.ping);
    e.steam_id = d->steam_id;
    _servers.push_back(e);
}

// The flag is cleared whatever the response, so a refresh that ends in failure still allows the
// next one.
void SteamServerBrowser::refresh_complete(u64, u32) { _refreshing = false; }

} // namespace tallow::network::steam

// The network script tables (see script/services/network_api.h).
#include "script/services/network_api.h"

#include "foundation/log.h"
#include "foundation/math/matrix4x4.h"
#include "foundation/memory/memory_globals.h"
#include "network/field_codec.h"
#include "network/lan/lan_client.h"
#include "network/network_config_resource.h"
#include "network/network_manager.h"
#include "script/runtime/lua_environment.h"
#include "script/runtime/lua_stack.h"
#include "script/services/network_api_internal.h"
#include "script/world/world_api.h"

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tallow {

using namespace network;
using namespace network_api;

namespace {

/// A number no other client or lobby of this run gets (never 0): their values carry it, so
/// that a value kept past its object raises also once a new object took its address.
u64 next_serial()
{
    static std::atomic<u64> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

namespace network_api {

NetworkScript &context(const LuaStack &s) { return *static_cast<NetworkScript *>(s.upvalue()); }

NetworkManager &manager(const LuaStack &s)
{
    NetworkScript &c = context(s);
    if (!c.manager)
        s.error("this program has no network service");
    return *c.manager;
}

void push_peer(const LuaStack &s, u64 id)
{
    char text[24];
    snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(id));
    s.push_string(text);
}

u64 peer_arg(const LuaStack &s, i32 arg)
{
    NumberText room;
    const char *text = s.get_text(arg, room);
    u64 value = 0;
    u32 digits = 0;
    for (const char *p = text; *p; ++p, ++digits) {
        const char c = *p;
        const u32 d = c >= '0' && c <= '9' ? u32(c - '0') : c >= 'a' && c <= 'f' ? u32(c - 'a' + 10)
                    : c >= 'A' && c <= 'F' ? u32(c - 'A' + 10) : 16;
        if (d == 16 || digits >= 16)
            s.argument_message(arg, "'%s' is not a peer id (up to 16 hexadecimal digits)", text);
        value = value << 4 | d;
    }
    if (digits == 0)
        s.argument_message(arg, "'' is not a peer id");
    return value;
}

/// Marks the full userdata at `arg` released.
void clear_object(const LuaStack &s, i32 arg)
{
    void *none = nullptr;
    memcpy(lua_touserdata(s.state(), s.index(arg)), &none, sizeof(none));
}

// Each value carries its object's serial besides its address: a new object may be made
// where a released one was, and a value kept past the old one must not work on it.

LanClient &client_arg(const LuaStack &s, i32 arg)
{
    u64 serial = 0;
    void *object = s.get_object(arg, "LanClient", &serial);
    const NetworkScript &c = context(s);
    if (!c.client || object != c.client || serial != c.client_serial)
        s.argument_message(arg, "LanClient has been released");
    return *static_cast<LanClient *>(object);
}

LanLobby &lobby_arg(const LuaStack &s, i32 arg)
{
    u64 serial = 0;
    void *object = s.get_object(arg, "LanLobby", &serial);
    for (const NetworkScript::OpenLobby &open : context(s).lobbies)
        if (open.lobby == object && open.serial == serial)
            return *open.lobby;
    s.argument_message(arg, "LanLobby has been released");
}

LanLobbyBrowser &browser_arg(const LuaStack &s, i32 arg)
{
    u64 serial = 0;
    void *object = s.get_object(arg, "LanLobbyBrowser", &serial);
    const NetworkScript &c = context(s);
    if (!c.client || object != &c.client->browser() || serial != c.client_serial)
        s.argument_message(arg, "LanLobbyBrowser has been released");
    return *static_cast<LanLobbyBrowser *>(object);
}

INetworkGame &game_arg(const LuaStack &s, i32 arg)
{
    u64 serial = 0;
    void *object = s.get_object(arg, "NetworkGame", &serial);
    NetworkManager &m = manager(s);
    if (!m.game() || object != m.game() || serial != m.game_serial())
        s.argument_message(arg, "NetworkGame has been released");
    return *m.game();
}

UnitSynchronizer &synchronizer_arg(const LuaStack &s, i32 arg)
{
    // The synchronizer goes with its game: the value carries the game's serial.
    u64 serial = 0;
    void *object = s.get_object(arg, "UnitSynchronizer", &serial);
    NetworkManager &m = manager(s);
    INetworkGame *game = m.game();
    if (!game || object != game->unit_synchronizer() || serial != m.game_serial())
        s.argument_message(arg, "UnitSynchronizer has been released");
    return *static_cast<UnitSynchronizer *>(object);
}

u32 index_arg(const LuaStack &s, i32 arg, u32 count, const char *what)
{
    if (count == 0)
        s.argument_message(arg, "there are no %s", what);
    return u32(s.get_integer(arg, 0, i64(count) - 1));
}

/// The running backend's config, whichever table started the backend (LAN or online).
const NetworkGameConfig *active_config(const NetworkScript &c)
{
    return c.manager && c.manager->backend() ? c.manager->config() : nullptr;
}

const NetworkGameConfig &config(const LuaStack &s)
{
    const NetworkGameConfig *config = active_config(context(s));
    if (!config)
        s.error("no network backend is running (Network.init_lan_client)");
    return *config;
}

} // namespace network_api

namespace {

// Callbacks -----------------------------------------------------------------------------------

/// Pushes callbacks[name] (the callback table at `table`) and the table as its first
/// argument; false (nothing pushed) when the table has no function of that name. The lookup
/// runs the table's metamethods: call it only inside a protected call.
bool push_method(lua_State *L, i32 table, const char *name)
{
    lua_getfield(L, table, name);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushvalue(L, table);
    return true;
}

/// Runs `body` as a protected call on the main state with the callback table as its
/// argument 1 and `call` as its context, and reports its error with `format`. The manager's
/// update is on the stack: nothing the script's table or handlers raise (nor a temporary
/// value running out) may unwind through it, which would leave its callback bracket (and
/// these tables' callback table) held for good.
void run_callback(NetworkScript &c, LuaBody body, const void *call, const char *format)
{
    lua_State *L = c.state;
    const i32 top = lua_gettop(L);
    lua_pushvalue(L, c.callbacks);
    if (c.env->protected_call(body, const_cast<void *>(call), 1, 0).error)
        c.env->report_error(format);
    lua_settop(L, top);
}

enum class RefusedCall : u32 { UnknownIndex, BrokenArguments };

/// Logs a refused remote call once per peer and kind; a flood from many peers is counted.
void refuse_call(NetworkScript &c, u64 sender, RefusedCall kind, const char *what, u32 index)
{
    ++c.refused_calls;
    for (const NetworkScript::LoggedRefusal &logged : c.logged_refusals)
        if (logged.peer == sender && logged.kind == u32(kind))
            return;
    if (c.logged_refusals.size() >= NetworkScript::max_logged_refusals) {
        if (c.logged_refusals.size() == NetworkScript::max_logged_refusals) {
            c.logged_refusals.push_back({0, ~0u});
            log_message("network", "refused remote calls from %u peers logged; further ones are not",
                        NetworkScript::max_logged_refusals);
        }
        return;
    }
    c.logged_refusals.push_back({sender, u32(kind)});
    log_message("network", "remote call %u from peer %llx refused: %s; the rest of its datagram is dropped "
                           "(further ones of this kind from this peer are not logged)",
                index, static_cast<unsigned long long>(sender), what);
}

struct RpcCall {
    u64 sender;
    const RpcEntry *entry;
    const RpcValue *values;
    char name[rpc_name_bytes];
};

int rpc_body(lua_State *L, void *context)
{
    const RpcCall &call = *static_cast<const RpcCall *>(context);
    if (!push_method(L, 1, call.name))
        return 0;
    LuaStack s(L);
    push_peer(s, call.sender);
    for (u32 i = 0; i < call.entry->argument_count; ++i) {
        const RpcValue &v = call.values[i];
        switch (v.type) {
        case FieldType::Bool: s.push_bool(v.boolean); break;
        case FieldType::Int: s.push_integer(v.integer); break;
        case FieldType::Float: s.push_float(v.number[0]); break;
        case FieldType::Vector3: s.push_vector3(v.number[0], v.number[1], v.number[2]); break;
        case FieldType::Quaternion: s.push_quaternion(v.number[0], v.number[1], v.number[2], v.number[3]); break;
        case FieldType::String: s.push_string(v.text ? v.text : "", v.length); break;
        default: s.push_nil(); break;
        }
    }
    lua_call(L, lua_gettop(L) - 2, 0);
    return 0;
}

const u8 *on_rpc(void *user, u64 sender, const u8 *bytes, u32 remaining)
{
    NetworkScript &c = *static_cast<NetworkScript *>(user);
    const NetworkGameConfig *config = active_config(c);
    if (!c.in_call || !config)
        return nullptr;
    if (remaining < 1 || bytes[0] >= config->rpc_count()) {
        refuse_call(c, sender, RefusedCall::UnknownIndex, "no such call in the network config",
                    remaining ? bytes[0] : 0);
        return nullptr;
    }
    const RpcEntry &entry = *config->rpc(bytes[0]);
    BitReader reader(bytes + 1, remaining - 1);
    RpcValue values[max_rpc_arguments];
    if (!read_rpc_arguments(reader, entry, values)) {
        // Nothing is called with a broken message.
        refuse_call(c, sender, RefusedCall::BrokenArguments, "its arguments are cut short or malformed", bytes[0]);
        return nullptr;
    }
    const u8 *next = reader.cursor();
    RpcCall call{sender, &entry, values, {}};
    memcpy(call.name, entry.name, sizeof(call.name));
    call.name[rpc_name_bytes - 1] = 0;
    // The name goes into the format: its percent signs must stay text.
    char format[2 * rpc_name_bytes + 32] = "RPC callback ";
    u32 at = u32(strlen(format));
    for (const char *p = call.name; *p; ++p) {
        format[at++] = *p;
        if (*p == '%')
            format[at++] = '%';
    }
    format[at] = 0;
    strcat(format, ", error: %s");
    run_callback(c, rpc_body, &call, format);
    return next;
}

struct ObjectEventCall {
    const char *method;
    u32 id;
    u64 peer;
};

int object_event_body(lua_State *L, void *context)
{
    const ObjectEventCall &call = *static_cast<const ObjectEventCall *>(context);
    if (!push_method(L, 1, call.method))
        return 0;
    LuaStack s(L);
    s.push_integer(call.id);
    push_peer(s, call.peer);
    lua_call(L, 3, 0);
    return 0;
}

void on_object_event(void *user, u32 id, ObjectEvent event, u64 peer)
{
    NetworkScript &c = *static_cast<NetworkScript *>(user);
    static const char *const methods[] = {"game_object_created", "game_object_destroyed", "game_object_migrated_to_me",
                                          "game_object_migrated_away"};
    if (!c.in_call || u32(event) > 3)
        return;
    const ObjectEventCall call{methods[u32(event)], id, peer};
    run_callback(c, object_event_body, &call, "Game object callback error: %s");
}

// Network ---------------------------------------------------------------------------------------

int init_lan_client(lua_State *L)
{
    LuaStack s(L);
    NetworkScript &c = context(s);
    NetworkManager &m = manager(s);
    const char *name = s.get_string(1);
    const u32 port = u32(s.opt_integer(2, 0, 0, 65535));
    if (c.client || m.backend())
        s.error("a network backend is running; shut it down first");
    // Held while the backend runs: an unload of its package must not free it under the
    // manager, the game, the synchronizers and the RPC table.
    const NetworkGameConfig *found = c.resources ? acquire_network_config(*c.resources, NameId64(name)) : nullptr;
    if (!found)
        s.argument_message(1, "network_game_config '%s' is not loaded", name);
    LanClientSettings settings;
    settings.port = port;
    settings.targets = c.targets;
    LanClient *client = make_new<LanClient>(default_allocator(), default_allocator(), settings);
    if (!client->is_bound() || !m.set_backend(*client, *found, ConfigHold{release_network_config, c.resources})) {
        // A client that receives nothing is no client: the script learns it at once.
        log_message("network", "Network.init_lan_client: no LAN client on port %u", port);
        release_network_config(c.resources, found);
        delete_with_default_allocator(client);
        s.push_nil();
        return 1;
    }
    c.client = client;
    c.client_serial = next_serial();
    c.config = found;
    s.push_object(client, "LanClient", c.client_serial);
    return 1;
}

void destroy_client(void *client) { delete_with_default_allocator(static_cast<LanClient *>(client)); }

void shut_down(NetworkScript &c)
{
    c.lobbies.clear();
    if (c.manager) {
        c.manager->shutdown_backend(); // the lobbies and the game go first
        // From a callback the update still reads the client's transport: it goes after.
        if (c.client)
            c.manager->destroy_when_safe(destroy_client, c.client);
    } else {
        delete_with_default_allocator(c.client);
    }
    c.client = nullptr;
    c.client_serial = 0;
    c.config = nullptr;
}

int shutdown_lan_client(lua_State *L)
{
    LuaStack s(L);
    client_arg(s, 1);
    shut_down(context(s));
    clear_object(s, 1);
    return 0;
}

LanClient &running_client(const LuaStack &s)
{
    LanClient *client = context(s).client;
    if (!client)
        s.error("no LAN client is running (Network.init_lan_client)");
    return *client;
}

void push_lobby(const LuaStack &s, LanLobby *lobby)
{
    NetworkScript &c = context(s);
    c.manager->add_lobby(lobby);
    const u64 serial = next_serial();
    c.lobbies.push_back({lobby, serial});
    s.push_object(lobby, "LanLobby", serial);
}

int create_lan_lobby(lua_State *L)
{
    LuaStack s(L);
    NetworkManager &m = manager(s);
    LanClient &client = running_client(s);
    const u32 port = u32(s.get_integer(1, 0, 65535));
    const u32 members = u32(s.get_integer(2, 1, lan_max_lobby_members));
    push_lobby(s, make_new<LanLobby>(m.allocator(), client.lan_transport(), client.own_peer_id(), port, members,
                                     m.allocator()));
    return 1;
}

int join_lan_lobby(lua_State *L)
{
    LuaStack s(L);
    NetworkManager &m = manager(s);
    LanClient &client = running_client(s);
    const char *text = s.get_string(1);
    const u32 port = u32(s.opt_integer(2, 0, 0, 65535));
    IpAddress address;
    if (!IpAddress::parse(text, address) || address.port == 0) {
        log_message("network", "Network.join_lan_lobby: '%s' is not an address a.b.c.d:port", text);
        s.push_nil();
        return 1;
    }
    push_lobby(s, make_new<LanLobby>(m.allocator(), client.lan_transport(), client.own_peer_id(), port, address,
                                     m.allocator()));
    return 1;
}

int leave_lan_lobby(lua_State *L)
{
    LuaStack s(L);
    LanLobby &lobby = lobby_arg(s, 1);
    NetworkScript &c = context(s);
    for (size_t i = 0; i < c.lobbies.size(); ++i)
        if (c.lobbies[i].lobby == &lobby)
            c.lobbies.erase(c.lobbies.begin() + i);
    c.manager->remove_lobby(&lobby);
    clear_object(s, 1);
    return 0;
}

/// Pushes the manager's game as a NetworkGame value (nil when there is none).
void push_game(const LuaStack &s)
{
    NetworkManager &m = manager(s);
    if (INetworkGame *game = m.game())
        s.push_object(game, "NetworkGame", m.game_serial());
    else
        s.push_nil();
}

int create_game(lua_State *L)
{
    LuaStack s(L);
    if (!manager(s).create_game())
        s.error("no game: %s", manager(s).backend() ? "a game exists already" : "no network backend is running");
    push_game(s);
    return 1;
}

int shutdown_game(lua_State *L)
{
    LuaStack s(L);
    manager(s).shutdown_game();
    return 0;
}

int game(lua_State *L)
{
    push_game(LuaStack(L));
    return 1;
}

int player_id(lua_State *L)
{
    LuaStack s(L);
    const u64 id = manager(s).own_peer_id();
    if (id)
        push_peer(s, id);
    else
        s.push_nil();
    return 1;
}

int update(lua_State *L)
{
    LuaStack s(L);
    NetworkManager &m = manager(s);
    const f32 dt = s.get_float(1);
    NetworkScript &c = context(s);
    if (m.is_in_callbacks())
        s.error("called from inside a network callback; update after this one returns");
    with_callbacks(s, 2, false, [&] { m.update(dt, {on_rpc, &c}, {on_object_event, &c}); });
    return 0;
}

// LanClient, LanLobbyBrowser ------------------------------------------------------------------------

int lobby_browser(lua_State *L)
{
    LuaStack s(L);
    s.push_object(&client_arg(s, 1).browser(), "LanLobbyBrowser", context(s).client_serial);
    return 1;
}

int browser_refresh(lua_State *L)
{
    LuaStack s(L);
    browser_arg(s, 1).refresh(u32(s.get_integer(2, 1, 65535)));
    return 0;
}

int browser_num_lobbies(lua_State *L)
{
    LuaStack s(L);
    s.push_integer(browser_arg(s, 1).lobby_count());
    return 1;
}

/// A text and its length, for push_engine_text (null stays null).
const char *text_of(const char *text, u64 &out_length)
{
    out_length = text ? std::strlen(text) : 0;
    return text;
}

/// The lobby the browser at argument 1 found, of the index at argument 2.
const LanFoundLobby &found_lobby(const LuaStack &s)
{
    LanLobbyBrowser &browser = browser_arg(s, 1);
    return *browser.lobby(index_arg(s, 2, browser.lobby_count(), "lobbies found"));
}

/// The `nth` key of `data`, walked from its first; null past its last.
const char *nth_key(const KeyValueBlock &data, u32 nth)
{
    const char *key = data.next_key(nullptr);
    for (u32 i = 0; key && i < nth; ++i)
        key = data.next_key(key);
    return key;
}

int browser_lobby(lua_State *L)
{
    LuaStack s(L);
    (void)found_lobby(s);
    lua_newtable(L);
    // Every key and value is a new string, whose making can run a finalizer that shuts the
    // client down or refreshes the list: the lobby is found again for each.
    for (u32 nth = 0;; ++nth) {
        s.push_engine_text([nth](const LuaStack &st, u64 &length) { return text_of(nth_key(found_lobby(st).data, nth), length); });
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        s.push_engine_text([nth](const LuaStack &st, u64 &length) {
            const KeyValueBlock &data = found_lobby(st).data;
            const char *key = nth_key(data, nth);
            return text_of(key ? data.value_of(key) : nullptr, length);
        });
        lua_rawset(L, -3);
    }
    char address[24];
    found_lobby(s).address.to_string(address, sizeof(address));
    lua_pushstring(L, address);
    lua_setfield(L, -2, "address");
    return 1;
}

int browser_is_refreshing(lua_State *L)
{
    LuaStack s(L);
    s.push_bool(browser_arg(s, 1).is_refreshing());
    return 1;
}

// LanLobby ---------------------------------------------------------------------------------------

/// Pushes text the lobby at argument 1 holds, found by `find(lobby, key)` with the key at
/// argument `key_arg` (nil for none). The lobby is found again if making the string runs a
/// finalizer (see push_engine_text).
template <class Find> void push_lobby_text(const LuaStack &s, i32 key_arg, Find find)
{
    s.push_engine_text([&](const LuaStack &st, u64 &length) {
        NumberText room;
        return text_of(find(lobby_arg(st, 1), st.get_text(key_arg, room)), length);
    });
}

int lobby_state(lua_State *L) { LuaStack s(L); s.push_integer(u32(lobby_arg(s, 1).state())); return 1; }
int lobby_set_data(lua_State *L)
{
    LuaStack s(L);
    NumberText key, value;
    lobby_arg(s, 1).set_data(s.get_text(2, key), s.get_text(3, value));
    return 0;
}
int lobby_get_data(lua_State *L)
{
    LuaStack s(L);
    push_lobby_text(s, 2, [](LanLobby &lobby, const char *key) { return lobby.get_data(key); });
    return 1;
}
int lobby_set_game_server(lua_State *L)
{
    LuaStack s(L);
    lobby_arg(s, 1).set_game_server(peer_arg(s, 2));
    return 0;
}
int lobby_game_server(lua_State *L)
{
    LuaStack s(L);
    const u64 id = lobby_arg(s, 1).game_server();
    if (id) push_peer(s, id);
    else s.push_nil();
    return 1;
}
int lobby_owner(lua_State *L)
{
    LuaStack s(L);
    const u64 id = lobby_arg(s, 1).owner();
    if (id) push_peer(s, id);
    else s.push_nil();
    return 1;
}
int lobby_num_members(lua_State *L) { LuaStack s(L); s.push_integer(lobby_arg(s, 1).member_count()); return 1; }
int lobby_member(lua_State *L)
{
    LuaStack s(L);
    LanLobby &lobby = lobby_arg(s, 1);
    push_peer(s, lobby.member(index_arg(s, 2, lobby.member_count(), "members")));
    return 1;
}
int lobby_set_player_data(lua_State *L)
{
    LuaStack s(L);
    NumberText key, value;
    lobby_arg(s, 1).set_player_data(s.get_text(2, key), s.get_text(3, value));
    return 0;
}
int lobby_get_player_data(lua_State *L)
{
    LuaStack s(L);
    push_lobby_text(s, 2, [](LanLobby &lobby, const char *key) { return lobby.get_player_data(key); });
    return 1;
}
int lobby_get_member_data(lua_State *L)
{
    LuaStack s(L);
    push_lobby_text(s, 3, [&s](LanLobby &lobby, const char *key) {
        return lobby.get_member_data(index_arg(s, 2, lobby.member_count(), "members"), key);
    });
    return 1;
}
/// Releases the context once the state has closed (LuaEnvironment::keep_object).
void release_context(void *object)
{
    auto *c = static_cast<NetworkScript *>(object);
    if (c->client)
        shut_down(*c);
    delete_with_default_allocator(c);
}

const Entry entries[] = {
    {"Network", "init_lan_client", init_lan_client},
    {"Network", "shutdown_lan_client", shutdown_lan_client},
    {"Network", "create_lan_lobby", create_lan_lobby},
    {"Network", "join_lan_lobby", join_lan_lobby},
    {"Network", "leave_lan_lobby", leave_lan_lobby},
    {"Network", "create_game", create_game},
    {"Network", "shutdown_game", shutdown_game},
    {"Network", "game", game},
    {"Network", "player_id", player_id},
    {"Network", "update", update},
    {"LanClient", "lobby_browser", lobby_browser},
    {"LanLobbyBrowser", "refresh", browser_refresh},
    {"LanLobbyBrowser", "num_lobbies", browser_num_lobbies},
    {"LanLobbyBrowser", "lobby", browser_lobby},
    {"LanLobbyBrowser", "is_refreshing", browser_is_refreshing},
    {"LanLobby", "state", lobby_state},
    {"LanLobby", "set_data", lobby_set_data},
    {"LanLobby", "get_data", lobby_get_data},
    {"LanLobby", "set_game_server", lobby_set_game_server},
    {"LanLobby", "game_server", lobby_game_server},
    {"LanLobby", "owner", lobby_owner},
    {"LanLobby", "num_members", lobby_num_members},
    {"LanLobby", "member", lobby_member},
    {"LanLobby", "set_player_data", lobby_set_player_data},
    {"LanLobby", "get_player_data", lobby_get_player_data},
    {"LanLobby", "get_member_data", lobby_get_member_data},
};

} // namespace


void register_network_api(LuaEnvironment &env, NetworkManager *manager, ResourceManager *resources,
                          const LanBroadcastTargets &targets)
{
    lua_State *L = env.state();
    if (!manager) {
        for (const Entry &e : entries)
            add_missing_service_function(env, e.table, e.name, "network");
        for (u32 i = 0; i < network_game_entry_count; ++i)
            add_missing_service_function(env, network_game_entries[i].table, network_game_entries[i].name, "network");
        return;
    }
    // Owned by the environment: engine functions point at it, so no Lua value a script can
    // reach (and drop) may own it.
    auto *c = make_new<NetworkScript>(default_allocator());
    if (!c || !env.keep_object(c, release_context)) {
        delete_with_default_allocator(c);
        log_message("Network", "no room for the network script tables; the network functions raise");
        register_network_api(env, nullptr, resources, targets);
        return;
    }
    c->env = &env;
    c->manager = manager;
    c->resources = resources;
    c->targets = targets;
    c->state = L;
    for (const Entry &e : entries)
        env.add_module_function(e.table, e.name, e.function, c);
    for (u32 i = 0; i < network_game_entry_count; ++i)
        env.add_module_function(network_game_entries[i].table, network_game_entries[i].name,
                                network_game_entries[i].function, c);
    env.add_module_metamethod("RPC", "__index", rpc_index, c);
    env.add_module_number("LanLobby", "CREATING", 0);
    env.add_module_number("LanLobby", "JOINING", 1);
    env.add_module_number("LanLobby", "JOINED", 2);
    env.add_module_number("LanLobby", "FAILED", 3);
}

} // namespace tallow
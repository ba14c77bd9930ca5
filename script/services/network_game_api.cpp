// The `NetworkGame`, `RPC` and `UnitSynchronizer` script tables (see
// script/services/network_api.h).
#include "script/services/network_api_internal.h"

#include "foundation/log.h"
#include "foundation/math/matrix4x4.h"
#include "foundation/memory/memory_globals.h"
#include "network/field_codec.h"
#include "network/network_manager.h"
#include "network/unit_synchronizer.h"
#include "script/runtime/registration.h"
#include "script/world/world_api.h"
#include "world/units/unit.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tallow {

using namespace network;
using namespace network_api;

namespace {

// NetworkGame ---------------------------------------------------------------------------------------

int make_server(lua_State *L) { LuaStack s(L); game_arg(s, 1).set_host(); return 0; }
// shutdown_server calls the game's leave(), while the script function named leave below calls
// request_leave(). The two script names map to different game methods.
int shutdown_server(lua_State *L) { LuaStack s(L); game_arg(s, 1).leave(); return 0; }
// The game is bound before the peer text is parsed, so a released game is reported before a
// malformed peer id.
int add_client(lua_State *L) { LuaStack s(L); INetworkGame &g = game_arg(s, 1); g.add_peer(peer_arg(s, 2)); return 0; }
int remove_client(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    g.remove_peer(peer_arg(s, 2));
    return 0;
}
int leave(lua_State *L) { LuaStack s(L); game_arg(s, 1).request_leave(); return 0; }

// Builds a 1-based sequence of peer id texts. With `others` set, the own peer is skipped, so a
// game of three peers yields two entries. Peers beyond max_game_peers are not listed.
void push_players(const LuaStack &s, INetworkGame &g, bool others)
{
    lua_State *L = s.state();
    // Read before the table and the peers' texts are made: a finalizer run meanwhile may
    // shut the game down.
    u64 peers[max_game_peers];
    u32 count = 0;
    // The `count < max_game_peers` test keeps the writes inside `peers` whatever peer_count()
    // reports.
    for (u32 i = 0; i < g.peer_count() && count < max_game_peers; ++i)
        if (!others || g.peer_id(i) != g.own_peer_id())
            peers[count++] = g.peer_id(i);
    lua_createtable(L, i32(count), 0);
    for (u32 i = 0; i < count; ++i) {
        push_peer(s, peers[i]);
        // Raw set, so no metamethod runs while the table is filled. Lua positions start at 1, so
        // engine index 0 lands at position 1.
        lua_rawseti(L, -2, i32(i + 1));
    }
}
int players(lua_State *L) { LuaStack s(L); push_players(s, game_arg(s, 1), false); return 1; }
int other_players(lua_State *L) { LuaStack s(L); push_players(s, game_arg(s, 1), true); return 1; }
int in_game(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    // A missing or nil second argument asks whether this program's own peer has joined. A peer id
    // asks whether that peer is in the game.
    s.push_bool(s.is_none_or_nil(2) ? g.has_joined() : g.has_peer(peer_arg(s, 2)));
    return 1;
}
int broken_connection(lua_State *L)
{
    LuaStack s(L);
    u64 peer = 0;
    // Asks the game for at most one peer. A count of 0 returns no values, which the script reads
    // as nil.
    if (game_arg(s, 1).broken_connections(&peer, 1) == 0)
        return 0;
    push_peer(s, peer);
    return 1;
}
int wants_to_leave(lua_State *L)
{
    LuaStack s(L);
    u64 peer = 0;
    // Same pattern as broken_connection: one leave request per call, or nothing when there is
    // none.
    if (game_arg(s, 1).leave_requests(&peer, 1) == 0)
        return 0;
    push_peer(s, peer);
    return 1;
}

int silent_players(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    // The default is 3 seconds. The check is written as a negated range so that NaN, which fails
    // every comparison, is refused too.
    f32 seconds = 3.0f;
    if (!s.is_none_or_nil(2)) {
        seconds = s.get_float(2);
        if (!(seconds >= 0.0f && seconds <= 3600.0f))
            s.argument_message(2, "seconds between 0 and 3600 expected");
    }
    u64 peers[max_game_peers];
    // silent_peers fills at most max_game_peers entries, and its return value bounds the loop
    // below.
    const u32 count = g.silent_peers(peers, max_game_peers, seconds);
    lua_newtable(L);
    for (u32 i = 0; i < count; ++i) {
        push_peer(s, peers[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

// Resolves a type name by hashing its text to NameId32 and searching the config. `room` gives
// get_text space for the text form of a number argument. An unknown name raises, so the returned
// reference always refers to a real type.
const GameObjectType &type_arg(const LuaStack &s, i32 arg, const NetworkGameConfig &cfg)
{
    NumberText room;
    const char *name = s.get_text(arg, room);
    const GameObjectType *type = cfg.find_object_type(NameId32(name).value());
    if (!type)
        s.argument_message(arg, "no game object type '%s' in the network_game_config", name);
    return *type;
}

u32 field_arg(const LuaStack &s, i32 arg, const GameObjectType &type)
{
    NumberText room;
    const char *name = s.get_text(arg, room);
    // find_field answers no_id for a name the type lacks, and argument_message then raises.
    const u32 field = type.find_field(NameId32(name).value());
    if (field == no_id)
        s.argument_message(arg, "the game object type has no field '%s'", name);
    return field;
}

/// Reads the value at `arg` for `field` into `out` (the field's size).
void field_value_arg(const LuaStack &s, i32 arg, const FieldDescriptor &field, u8 *out)
{
    // Writes exactly the field's size into `out`: 1 byte for Bool, 4 for Int and Float, 12 for
    // Vector3, 16 for Quaternion and 8 for Id. Callers need room for 16 bytes.
    switch (field.field_type()) {
    case FieldType::Bool: out[0] = s.get_bool(arg) ? 1 : 0; break;
    case FieldType::Int: {
        // The bounds passed to get_integer are the i32 range, -2147483648 to 2147483647, so the
        // cast to i32 cannot wrap.
        const i32 v = i32(s.get_integer(arg, -(i64(1) << 31), (i64(1) << 31) - 1));
        memcpy(out, &v, 4);
        break;
    }
    case FieldType::Float: {
        const f32 v = s.get_float(arg);
        memcpy(out, &v, 4);
        break;
    }
    case FieldType::Vector3: memcpy(out, s.get_vector3(arg), 12); break;
    case FieldType::Quaternion: memcpy(out, s.get_quaternion(arg), 16); break;
    case FieldType::Id: {
        const u64 v = s.get_id64(arg).value();
        memcpy(out, &v, 8);
        break;
    }
    // Kinds with no case above, such as text fields, cannot be set from a script value and raise
    // here.
    default: s.argument_message(arg, "the field has a type no script value sets");
    }
}

u32 object_arg(const LuaStack &s, i32 arg, INetworkGame &g)
{
    // Ids are limited to 0..65535. A null object_state marks an id with no live object, and that
    // raises.
    const u32 id = u32(s.get_integer(arg, 0, 0xFFFF));
    if (!g.object_state(id))
        s.argument_message(arg, "no game object %u", id);
    return id;
}

// Starts from the config's default state for the type and overwrites the fields named in the
// optional table. It then hands the bytes to the game and returns the new id, or nil when the game
// refuses.
int create_game_object(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    const NetworkGameConfig &cfg = g.config();
    const GameObjectType &type = type_arg(s, 2, cfg);
    u8 state[max_object_state_bytes];
    // Fields that the table does not name keep the defaults the config stores for the type.
    memcpy(state, cfg.data_at(type), type.state_size);
    if (!s.is_none_or_nil(3)) {
        if (!s.is_table(3))
            s.argument_error(3, "table");
        // lua_next protocol: start from a nil key. Each step leaves the key at -2 and the value at
        // -1.
        lua_pushnil(L);
        while (lua_next(L, s.index(3))) {
            // Non-string keys are refused before lua_tostring touches the key. Converting a number
            // key in place would break the lua_next traversal.
            if (lua_type(L, -2) != LUA_TSTRING)
                s.argument_message(3, "field names must be strings");
            const u32 field = type.find_field(NameId32(lua_tostring(L, -2)).value());
            if (field == no_id)
                s.argument_message(3, "the game object type has no field '%s'", lua_tostring(L, -2));
            // The value sits past the arguments: its kind is checked here so that the
            // error names the table argument and the field.
            const i32 value = lua_gettop(L);
            // Names the expected script kind for each FieldType value. `% 7` keeps any kind value
            // within these seven entries.
            static const char *const kinds[] = {"boolean", "number", "number", "Vector3", "Quaternion", "", "name"};
            const FieldType kind = type.fields[field].field_type();
            // Every kind not matched earlier is expected as a string. Whether it can actually be
            // set is then decided by field_value_arg.
            const bool fits = kind == FieldType::Bool ? lua_isboolean(L, value)
                            : kind == FieldType::Int || kind == FieldType::Float ? s.is_number(value)
                            : kind == FieldType::Vector3 ? s.is_vector3(value)
                            : kind == FieldType::Quaternion ? s.is_quaternion(value)
                            : s.is_string(value);
            if (!fits)
                s.argument_message(3, "field '%s': %s expected", lua_tostring(L, -2), kinds[u32(kind) % 7]);
            // The value is written at the field's byte offset inside the state buffer.
            field_value_arg(s, value, type.fields[field], state + type.field_offset(field));
            // Only the value is popped; the key stays on the stack for the next lua_next.
            lua_pop(L, 1);
        }
    }
    // The game receives the type's index in the config, not the type itself. no_id from
    // create_object becomes nil.
    const u32 id = g.create_object(cfg.object_type_index(type), state);
    if (id == no_id)
        s.push_nil();
    else
        s.push_integer(id);
    return 1;
}

int game_object_is_type(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    const u32 id = object_arg(s, 2, g);
    // Types are compared by address against the config's entry. An unknown type name raises rather
    // than answering false.
    s.push_bool(g.object_type(id) == &type_arg(s, 3, g.config()));
    return 1;
}

int game_object_field(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    const u32 id = object_arg(s, 2, g);
    // object_arg has already confirmed the object exists before its type is read.
    const GameObjectType &type = *g.object_type(id);
    const u32 field = field_arg(s, 3, type);
    // `value` points into the object's state bytes at the field's offset.
    const u8 *value = g.object_state(id) + type.field_offset(field);
    f32 f[4];
    switch (type.fields[field].field_type()) {
    case FieldType::Bool: s.push_bool(value[0] != 0); break;
    case FieldType::Int: {
        i32 v;
        memcpy(&v, value, 4);
        s.push_integer(v);
        break;
    }
    // memcpy copies the bytes without needing the state to be aligned for f32.
    case FieldType::Float: memcpy(f, value, 4); s.push_float(f[0]); break;
    case FieldType::Vector3: memcpy(f, value, 12); s.push_vector3(f[0], f[1], f[2]); break;
    case FieldType::Quaternion: memcpy(f, value, 16); s.push_quaternion(f[0], f[1], f[2], f[3]); break;
    case FieldType::Id: {
        u64 v;
        memcpy(&v, value, 8);
        push_peer(s, v); // an id reads back as its hexadecimal text
        break;
    }
    // Kinds without a script form, such as text fields, read as nil.
    default: s.push_nil(); break;
    }
    return 1;
}

int set_game_object_field(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    const u32 id = object_arg(s, 2, g);
    const GameObjectType &type = *g.object_type(id);
    const u32 field = field_arg(s, 3, type);
    // 16 bytes is the largest field written, a Quaternion.
    u8 value[16];
    // The value is parsed before the ownership test, so a bad value is reported even for an object
    // owned by another peer.
    field_value_arg(s, 4, type.fields[field], value);
    // Only the owning peer may change a field.
    if (g.object_owner(id) != g.own_peer_id())
        s.argument_message(2, "game object %u is owned by another peer", id);
    g.set_object_field(id, field, value);
    return 0;
}

int destroy_game_object(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    const u32 id = object_arg(s, 2, g);
    // A false result from destroy_object is reported as an ownership refusal.
    if (!g.destroy_object(id))
        s.argument_message(2, "game object %u is owned by another peer", id);
    return 0;
}

int migrate_game_object(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    const u32 id = object_arg(s, 2, g);
    const u64 peer = peer_arg(s, 3);
    // The target peer must already be in the game, so an unknown id raises instead of being handed
    // objects.
    if (!g.has_peer(peer))
        s.argument_message(3, "peer %llx is not in the game", static_cast<unsigned long long>(peer));
    // The peer at index 0 is taken as the host. Either the object's owner or that peer may migrate
    // it.
    if (g.object_owner(id) != g.own_peer_id() && g.peer_id(0) != g.own_peer_id())
        s.error("game object %u may be migrated only by its owner or the host", id);
    // The peer may own as many objects others made as it may be handed (the game logs it).
    bool done = false;
    // The optional-looking fourth argument must be a callback table. Migration runs inside
    // with_callbacks with its own manager bracket, so callbacks fired during the hand-over run on
    // the main state.
    with_callbacks(s, 4, true, [&] { done = g.migrate_object(id, peer); });
    // true only when migrate_object reported success.
    lua_pushboolean(L, done);
    return 1;
}

int objects_owned_by(lua_State *L)
{
    LuaStack s(L);
    INetworkGame &g = game_arg(s, 1);
    const u64 peer = peer_arg(s, 2);
    // ids collects the object ids from objects_owned_by before any Lua value is made.
    Array<u32> ids(default_allocator());
    g.objects_owned_by(peer, ids);
    lua_createtable(L, i32(ids.size()), 0);
    for (u32 i = 0; i < ids.size(); ++i) {
        lua_pushnumber(L, ids[i]);
        lua_rawseti(L, -2, i32(i + 1));
    }
    return 1;
}

int unit_synchronizer(lua_State *L)
{
    LuaStack s(L);
    // A game without a synchronizer gives nil.
    ISynchronizer *sync = game_arg(s, 1).unit_synchronizer();
    if (sync) // one value per synchronizer, so that two look-ups compare equal
        s.push_shared_object(sync, "UnitSynchronizer", manager(s).game_serial());
    else
        s.push_nil();
    return 1;
}

// RPC --------------------------------------------------------------------------------------------------

int rpc_call(lua_State *L)
{
    LuaStack s(L);
    NetworkScript &c = context(s);
    // The call is named by its function's name ("RPC.chat"), looked up in the config now in
    // use: a script that swaps the name upvalue calls another declared call, nothing more.
    const char *full_name = lua_type(L, lua_upvalueindex(1)) == LUA_TSTRING ? lua_tostring(L, lua_upvalueindex(1)) : "";
    // Strips the table prefix, so "RPC.chat" looks up "chat". A name without the prefix is used
    // whole.
    const char *name = strncmp(full_name, "RPC.", 4) == 0 ? full_name + 4 : full_name;
    // The config is fetched on every call, so a call made after the backend changed uses the
    // running backend's declarations.
    const NetworkGameConfig &cfg = config(s);
    const RpcEntry *entry = cfg.find_rpc(NameId32(name).value());
    if (!entry)
        s.error("the network config declares no remote call '%s'", name);
    // The call's position in the config is what write_rpc puts in the message.
    const u32 index = cfg.rpc_index(*entry);
    const u64 peer = peer_arg(s, 1);
    RpcValue values[max_rpc_arguments];
    // Each text argument gets its own room, because v.text may point into it until write_rpc has
    // run.
    NumberText rooms[max_rpc_arguments]; // numbers given for texts are sent as their text
    for (u32 i = 0; i < entry->argument_count; ++i) {
        // Argument i of the declared call is at stack slot i + 2, after the peer. In
        // RPC.chat(peer, "hello"), "hello" is slot 2.
        const i32 arg = i32(i) + 2;
        RpcValue &v = values[i];
        v.type = entry->arguments[i].field_type();
        switch (v.type) {
        case FieldType::Bool: v.boolean = s.get_bool(arg); break;
        case FieldType::Int: v.integer = i32(s.get_integer(arg, -(i64(1) << 31), (i64(1) << 31) - 1)); break;
        case FieldType::Float: v.number[0] = s.get_float(arg); break;
        case FieldType::Vector3: memcpy(v.number, s.get_vector3(arg), 12); break;
        case FieldType::Quaternion: memcpy(v.number, s.get_quaternion(arg), 16); break;
        case FieldType::String: {
            u64 length = 0;
            v.text = s.get_text(arg, rooms[i], &length);
            // At most 2047 bytes are accepted: a 2047-byte string passes and a 2048-byte one
            // raises.
            if (length > 2047)
                s.argument_message(arg, "a string argument holds at most 2047 bytes");
            v.length = u32(length);
            break;
        }
        default: break; // ids carry nothing
        }
    }
    u8 payload[max_game_message_bytes];
    // The writer is bounded by the payload buffer. write_rpc answers false when the arguments do
    // not fit, and that raises.
    BitWriter writer(payload, sizeof(payload));
    if (!write_rpc(writer, index, *entry, values, entry->argument_count))
        s.error("the arguments do not fit one message (%u bytes)", max_game_message_bytes);
    // Flushed before size_bytes() is read for sending.
    writer.flush();
    NetworkManager &m = *c.manager;
    // With a game running, the message goes through the game. Without one, the manager sends it
    // directly to the peer.
    const bool sent = m.game() ? m.game()->send_game_message(peer, payload, writer.size_bytes())
                               : m.send_message(peer, payload, writer.size_bytes());
    s.push_bool(sent);
    return 1;
}


// UnitSynchronizer ----------------------------------------------------------------------------------------

int sync_set_world(lua_State *L)
{
    LuaStack s(L);
    UnitSynchronizer &sync = synchronizer_arg(s, 1);
    // nil clears the world, after which spawn_unit raises.
    sync.set_world(s.is_none_or_nil(2) ? nullptr : get_world(s, 2));
    return 0;
}

int sync_spawn_unit(lua_State *L)
{
    LuaStack s(L);
    UnitSynchronizer &sync = synchronizer_arg(s, 1);
    // config(s) raises when no backend runs. The type name must be declared in the running config.
    const GameObjectType &type = type_arg(s, 2, config(s));
    const NameRef unit_name = s.get_name(3);
    // Without arguments 4 and 5, the unit spawns at the origin with the identity rotation.
    Vector3 position{0, 0, 0};
    Quaternion rotation = quaternion_identity;
    if (!s.is_none_or_nil(4)) {
        const f32 *p = s.get_vector3(4);
        position = {p[0], p[1], p[2]};
    }
    if (!s.is_none_or_nil(5)) {
        const f32 *q = s.get_quaternion(5);
        rotation = {q[0], q[1], q[2], q[3]};
    }
    const u32 type_index = config(s).object_type_index(type);
    // The type check comes before the world check, so a bad type is reported even when no world is
    // set.
    if (!sync.can_synchronize(type_index))
        s.argument_message(2, "the type lacks position, rotation, unit_name or synchronizer_id");
    if (!sync.world())
        s.error("no world is set (UnitSynchronizer.set_world)");
    // Rotation and position are combined into one transform. A failed spawn gives nil.
    Unit *unit = sync.spawn_unit(unit_name, matrix4x4_from_quaternion(rotation, position), type_index);
    if (unit)
        s.push_unit_reference(unit->handle());
    else
        s.push_nil();
    return 1;
}

int sync_destroy_unit(lua_State *L)
{
    LuaStack s(L);
    UnitSynchronizer &sync = synchronizer_arg(s, 1);
    sync.destroy_unit(s.get_unit_handle(2)); // a stale unit is no unit
    return 0;
}

int sync_game_object_id_to_unit(lua_State *L)
{
    LuaStack s(L);
    UnitSynchronizer &sync = synchronizer_arg(s, 1);
    // The id is only range-checked to 0..65535, not checked for existence, so an id without a unit
    // gives nil.
    const UnitHandle unit = sync.unit_of(u32(s.get_integer(2, 0, 0xFFFF)));
    if (unit == null_unit_handle)
        s.push_nil();
    else
        s.push_unit_reference(unit);
    return 1;
}

int sync_unit_to_game_object_id(lua_State *L)
{
    LuaStack s(L);
    UnitSynchronizer &sync = synchronizer_arg(s, 1);
    // A unit the synchronizer does not track gives no_id, returned as nil.
    const u32 id = sync.object_of(s.get_unit_handle(2));
    if (id == no_id)
        s.push_nil();
    else
        s.push_integer(id);
    return 1;
}

/// Raises for `RPC.<name>` when the config declares no call of that name, listing the calls
/// it does declare (a misspelt name is usually one of them), sorted, as many as fit.
[[noreturn]] void unknown_rpc(lua_State *L, const NetworkGameConfig &config, const char *name)
{
    // Collects up to max_config_entries call names, sorts them by strcmp, and joins them with ",
    // ". Without names, the list stays "none".
    const char *names[max_config_entries];
    u32 count = 0;
    for (u32 i = 0; i < config.rpc_count() && count < max_config_entries; ++i)
        names[count++] = config.rpc(i)->name; // NUL-terminated: the config's open checks it
    std::sort(names, names + count, [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    char list[512] = "none";
    u32 used = 0;
    for (u32 i = 0; i < count; ++i) {
        const int n = snprintf(list + used, sizeof(list) - used, "%s%s", used ? ", " : "", names[i]);
        // Keeps 16 bytes in reserve for the tail. With 22 bytes left, a 7-byte ", alpha" fails the
        // test (7 >= 6), and " and 3 more" is written from the same offset over the partial name.
        // The count includes the name being dropped.
        if (n < 0 || u32(n) >= sizeof(list) - used - 16) {
            snprintf(list + used, sizeof(list) - used, " and %u more", count - i);
            break;
        }
        used += u32(n);
    }
    // The misspelt name appears twice: once as the RPC.<name> prefix and once quoted.
    lua_pushfstring(L, "RPC.%s: the network config declares no remote call '%s' (its calls: %s)", name, name, list);
    // Where the script named it, as for every error of a binding.
    luaL_where(L, 1);
    // Moves the location below the message, so the concatenation reads "location: message".
    lua_insert(L, -2);
    lua_concat(L, 2);
    lua_error(L);
    // lua_error does not return. This tells the compiler that the [[noreturn]] promise holds.
    __builtin_unreachable();
}

} // namespace

namespace network_api {

// __index for RPC: the key is at stack slot 2. A non-string key, or no running backend, returns
// nothing, so the lookup reads as nil. A name the config lacks raises with the list of declared
// calls.
int rpc_index(lua_State *L)
{
    LuaStack s(L);
    NetworkScript &c = context(s);
    const NetworkGameConfig *config = active_config(c);
    if (lua_type(L, 2) != LUA_TSTRING || !config)
        return 0;
    const char *name = lua_tostring(L, 2);
    const RpcEntry *entry = config->find_rpc(NameId32(name).value());
    if (!entry)
        unknown_rpc(L, *config, name);
    // An engine function like every other: its context where no script can write it.
    push_engine_function(L, "RPC", name, rpc_call, &c);
    return 1;
}

// These are the names scripts call, and some differ from the C++ functions:
// UnitSynchronizer.set_world runs sync_set_world.
const Entry network_game_entries[] = {
    {"NetworkGame", "make_server", make_server},
    {"NetworkGame", "shutdown_server", shutdown_server},
    {"NetworkGame", "add_client", add_client},
    {"NetworkGame", "remove_client", remove_client},
    {"NetworkGame", "leave", leave},
    {"NetworkGame", "players", players},
    {"NetworkGame", "other_players", other_players},
    {"NetworkGame", "in_game", in_game},
    {"NetworkGame", "broken_connection", broken_connection},
    {"NetworkGame", "wants_to_leave", wants_to_leave},
    {"NetworkGame", "silent_players", silent_players},
    {"NetworkGame", "create_game_object", create_game_object},
    {"NetworkGame", "game_object_is_type", game_object_is_type},
    {"NetworkGame", "game_object_field", game_object_field},
    {"NetworkGame", "set_game_object_field", set_game_object_field},
    {"NetworkGame", "destroy_game_object", destroy_game_object},
    {"NetworkGame", "migrate_game_object", migrate_game_object},
    {"NetworkGame", "objects_owned_by", objects_owned_by},
    {"NetworkGame", "unit_synchronizer", unit_synchronizer},
    {"UnitSynchronizer", "set_world", sync_set_world},
    {"UnitSynchronizer", "spawn_unit", sync_spawn_unit},
    {"UnitSynchronizer", "destroy_unit", sync_destroy_unit},
    {"UnitSynchronizer", "game_object_id_to_unit", sync_game_object_id_to_unit},
    {"UnitSynchronizer", "unit_to_game_object_id", sync_unit_to_game_object_id},
};
// The count comes from the array size, so adding an entry needs no other change.
const u32 network_game_entry_count = sizeof network_game_entries / sizeof network_game_entries[0];

} // namespace network_api

} // namespace tallow

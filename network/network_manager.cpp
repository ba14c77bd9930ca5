/*
 * Keeps the backend, the connection over its transport, the game and the lobbies, and drives them
 * from update: backend first, then the game or the bare connection, then each lobby. Whatever is
 * shut down while a callback is on the stack goes to the retired list and is destroyed when the
 * outermost update or bracket ends, and only after that are held configs given back. Without a
 * game, dispatch walks each delivery as a run of typed messages and hands game messages to the
 * caller and control messages to the connection.
 */
#include "network/network_manager.h"

#include "foundation/log.h"

#include <atomic>
#include <cstring>

namespace tallow::network {

namespace {
const char *const log_category = "network";
// Carries the manager into the receive handler, whose static on_receive casts it back.
struct DispatchContext {
    NetworkManager *manager;
};
} // namespace

NetworkManager::NetworkManager(Allocator &parent, const NetworkManagerSettings &settings)
    : _allocator("network", parent), _settings(settings), _releasing(_allocator), _lobbies(_allocator),
      _retired(_allocator)
{
}

NetworkManager::~NetworkManager()
{
    shutdown_backend();
    destroy_retired();
}

namespace {
// Ignores the function pointer and deletes the object as a T with the manager's allocator, so it
// must have been made with that allocator; its signature matches Retired::destroy, so one list
// holds both kinds.
template <typename T> void destroy_owned(NetworkManager &manager, void (*)(void *), void *object)
{
    delete_with_allocator(manager.allocator(), static_cast<T *>(object));
}
void destroy_other(NetworkManager &, void (*function)(void *), void *object) { function(object); }
} // namespace

// A null object is ignored. When defer() reports nothing on the stack the object is destroyed at
// once; otherwise it is queued, once per pointer.
void NetworkManager::retire(const Retired &retired)
{
    if (!retired.object)
        return;
    if (!_callbacks.defer()) {
        retired.destroy(*this, retired.function, retired.object);
        return;
    }
    for (const Retired &r : _retired)
        if (r.object == retired.object)
            return;
    _retired.push_back(retired);
}

void NetworkManager::destroy_retired()
{
    // A destructor may retire more (a game's synchronizers): walk by index.
    for (u32 i = 0; i < _retired.size(); ++i) {
        // Copied before the call, because a destructor that retires more may push onto _retired
        // and reallocate it.
        const Retired r = _retired[i];
        r.destroy(*this, r.function, r.object);
    }
    _retired.clear();
    // Configs go only after every retired object that may still read them is destroyed.
    release_configs();
}

void NetworkManager::release_configs()
{
    // Last: the game, its synchronizers and the RPC table's calls read the config until they go.
    for (u32 i = 0; i < _releasing.size(); ++i) {
        const HeldConfig held = _releasing[i];
        held.hold.release(held.hold.user, held.config);
    }
    _releasing.clear();
}

void NetworkManager::end_callbacks()
{
    // Retired objects are destroyed only when leave() reports the outermost bracket ending.
    if (_callbacks.leave())
        destroy_retired();
}

void NetworkManager::destroy_backend_when_safe(INetworkBackend *backend)
{
    retire({destroy_owned<INetworkBackend>, nullptr, backend});
}

void NetworkManager::destroy_when_safe(void (*destroy)(void *object), void *object)
{
    // With a null destroy function nothing is queued or called.
    if (destroy)
        retire({destroy_other, destroy, object});
}

bool NetworkManager::set_backend(INetworkBackend &backend, const NetworkGameConfig &config, const ConfigHold &hold)
{
    // On any refusal no member changes, so the hold stays with the caller.
    if (_backend) {
        log_message(log_category, "network backend not set: one is set already; shut it down first");
        return false;
    }
    if (!config.is_open() || !backend.transport()) {
        log_message(log_category, "network backend not set: %s",
                    !config.is_open() ? "its network_game_config did not load" : "it has no transport");
        return false;
    }
    _backend = &backend;
    _config = &config;
    _hold = hold;
    _transport = backend.transport();
    _connection = make_new<Connection>(_allocator, *_transport, _allocator, _settings.connection);
    return true;
}

void NetworkManager::shutdown_backend()
{
    // Retired in this order (lobbies, game, connection), so when deferred they are destroyed in
    // the same order. With no backend set, the null connection is ignored by retire and the empty
    // hold is not queued.
    for (ILobby *lobby : _lobbies)
        retire({destroy_owned<ILobby>, nullptr, lobby});
    _lobbies.clear();
    shutdown_game();
    retire({destroy_owned<Connection>, nullptr, _connection});
    if (_hold.release) {
        _releasing.push_back(HeldConfig{_hold, _config});
        // Outside callbacks, retire has already destroyed everything above, so the config can be
        // given back now; inside, destroy_retired gives it back after the deferred destructions.
        if (!_callbacks.is_on_stack())
            release_configs();
    }
    _hold = {};
    _connection = nullptr;
    _transport = nullptr;
    _backend = nullptr;
    _config = nullptr;
}

INetworkGame *NetworkManager::create_game()
{
    if (!_connection || _game) {
        log_message(log_category, "network game not created: %s",
                    !_connection ? "no network backend is set" : "a game exists already");
        return nullptr;
    }
    _game = make_new<NetworkGame>(_allocator, *_connection, *_config, _backend->own_peer_id(), _allocator,
                                  _settings.game);
    // Shared by every manager: a game value kept past its manager names no game of another.
    static std::atomic<u64> last_game_serial{0};
    // fetch_add returns the previous value, so the first game gets 1 and no game gets 0.
    _game_serial = last_game_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    return _game;
}

void NetworkManager::shutdown_game()
{
    NetworkGame *game = _game;
    _game = nullptr;
    retire({destroy_owned<NetworkGame>, nullptr, game});
}

u64 NetworkManager::own_peer_id() { return _backend ? _backend->own_peer_id() : 0; }

bool NetworkManager::send_message(u64 peer, const void *payload, u32 size)
{
    if (!_connection || size > max_game_message_bytes || (size && !payload))
        return false;
    // A leading type byte of 0 marks a game message, which dispatch on the receiving side passes
    // to the game-message callback; a size of 0 sends that byte alone.
    _message[0] = 0;
    if (size)
        memcpy(_message + 1, payload, size);
    const u32 sequence = _connection->send(peer, 1, _message, size + 1);
    return _connection->status(peer, sequence) != PacketStatus::Expired;
}

void NetworkManager::update(f32 dt_s, const GameMessageCallback &messages, const ObjectEventCallback &objects)
{
    // This refuses re-entry from a callback before enter(), so the bracket count is left
    // untouched.
    if (_callbacks.is_on_stack()) {
        // The update below would receive into the transport's buffer the outer one reads.
        log_message(log_category, "network update refused: called from inside a network callback");
        return;
    }
    _callbacks.enter();
    _messages = messages;
    _object_events = objects;
    if (_backend)
        _backend->update(dt_s);
    if (_game) {
        // The expected host is the first nonzero server any lobby names, or 0 when none names one.
        u64 server = 0;
        for (u32 i = 0; i < _lobbies.size() && server == 0; ++i)
            server = _lobbies[i]->named_game_server();
        _game->set_expected_host(server);
        _dispatching = _game;
        _game->update({forward_message, this}, {forward_object_event, this});
        _dispatching = nullptr;
        // Players the game let out (also by a script's removal since the last update)
        // lose their lobby places: a place is kept only by a player the game keeps.
        u64 let_out[max_game_peers];
        // A callback during the game's update may have shut the game down, so _game is checked
        // again.
        const u32 count = _game ? _game->take_let_out(let_out, max_game_peers) : 0;
        for (u32 k = 0; k < count; ++k)
            for (u32 i = 0; i < _lobbies.size(); ++i)
                _lobbies[i]->game_let_out(let_out[k]);
    } else if (_connection) {
        // Each call reads the manager's members: a callback may shut the connection down.
        _receiving = _connection;
        _connection->update(dt_s);
        _connection->receive(make_receive_handler(on_receive, DispatchContext{this}));
        if (_connection)
            _connection->flush();
        _receiving = nullptr;
    }
    for (u32 i = 0; i < _lobbies.size(); ++i)
        _lobbies[i]->update(dt_s);
    end_callbacks();
}

const u8 *NetworkManager::forward_message(void *user, u64 sender, const u8 *bytes, u32 remaining)
{
    auto &m = *static_cast<NetworkManager *>(user);
    // A game shut down by an earlier callback reads on to the end of its update; the
    // caller hears no more of it.
    if (!m._game || (m._dispatching && m._dispatching != m._game) || !m._messages.function)
        return nullptr;
    return m._messages.function(m._messages.user, sender, bytes, remaining);
}

void NetworkManager::forward_object_event(void *user, u32 id, ObjectEvent event, u64 peer)
{
    auto &m = *static_cast<NetworkManager *>(user);
    if (!m._game || (m._dispatching && m._dispatching != m._game) || !m._object_events.function)
        return;
    m._object_events.function(m._object_events.user, id, event, peer);
}

// The sequence and delay are not needed without a game and are dropped here.
void NetworkManager::on_receive(void *context, u64 peer, u32, const u8 *bytes, u32 size, f32, DeliveryKind kind)
{
    static_cast<DispatchContext *>(context)->manager->dispatch(peer, bytes, size, kind);
}

void NetworkManager::dispatch(u64 sender, const u8 *bytes, u32 size, DeliveryKind kind)
{
    BitReader reader(bytes, size);
    while (reader.remaining_bytes() > 0 && !reader.has_overflowed()) {
        // Compared with _receiving, so a connection shut down or replaced by an earlier callback
        // of this delivery stops the walk.
        if (!_connection || _connection != _receiving)
            return; // shut down by a callback of this delivery
        const u8 type = reader.read_u8();
        if (type == 0) {
            if (!_messages.function)
                return;
            if (kind != DeliveryKind::Reliable) {
                // Only the first refusal is logged; the counter keeps rising after that.
                if (_unreliable_messages++ == 0)
                    log_message(log_category, "a game message from peer %llx outside the reliable bytes was refused "
                                              "(further ones are not logged)",
                                static_cast<unsigned long long>(sender));
                return;
            }
            const u8 *start = reader.cursor();
            const u32 remaining = reader.remaining_bytes();
            const u8 *next = _messages.function(_messages.user, sender, start, remaining);
            // The callback returns where the next message starts. For example, with 20 bytes left
            // and 5 consumed, next is start + 5 and 5 bytes are skipped; null or a pointer outside
            // [start, start + remaining] ends the delivery.
            if (!next || next < start || next > start + remaining)
                return;
            reader.skip_bytes(u32(next - start));
        } else if (type >= first_control_type) {
            // The connection reads the control message from the same reader; false ends the
            // delivery.
            if (!_connection->handle_control_message(sender, type, reader))
                return;
        } else {
            // Types between 0 and first_control_type are unknown here and end the delivery.
            return;
        }
    }
}

void NetworkManager::add_lobby(ILobby *lobby)
{
    // A null lobby is ignored.
    if (lobby)
        _lobbies.push_back(lobby);
}

bool NetworkManager::remove_lobby(ILobby *lobby)
{
    for (u32 i = 0; i < _lobbies.size(); ++i) {
        if (_lobbies[i] != lobby)
            continue;
        _lobbies.erase(i);
        // Erased at once so update no longer reaches it, but destroyed through retire, which is
        // deferred when a callback is on the stack.
        retire({destroy_owned<ILobby>, nullptr, lobby});
        return true;
    }
    return false;
}

} // namespace tallow::network

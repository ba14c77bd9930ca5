/*
 * Puts test peers and a cluster onto one seeded in-memory network. Each GamePeer owns a memory
 * backend and a manager, and its static callbacks record what the manager's update delivers, then
 * run the test's after_callback. GameCluster opens the config once and builds peers with
 * consecutive ids and object-id seeds. Each step advances the network and the shared clock, then
 * updates every peer in index order.
 */
#include "tests/support/fakes/network_game_peer.h"

#include <cstdlib>

namespace tallow::test {

using namespace network;

GamePeer::GamePeer(MemoryNetwork &network, u64 peer_id, const NetworkManagerSettings &settings)
    : id(peer_id), backend(network.create_endpoint(peer_id), peer_id), manager(default_allocator(), settings)
{
}

void GamePeer::update(f32 dt_s)
{
    manager.update(dt_s, GameMessageCallback{on_message, this}, ObjectEventCallback{on_object, this});
}

// Returns a pointer just past the message it consumed, or nullptr to stop the manager reading the
// rest of the payload. In rpc mode the message is a one-byte call index and its arguments, checked
// against the game's config; otherwise it is a length-prefixed blob.
const u8 *GamePeer::on_message(void *user, u64 sender, const u8 *bytes, u32 remaining)
{
    auto *peer = static_cast<GamePeer *>(user);
    if (peer->rpc_mode) {
        const NetworkGameConfig *config = nullptr;
        if (peer->manager.game())
            config = &peer->manager.game()->config();
        BitReader reader(bytes, remaining);
        const u32 index = reader.read_u8();
        const RpcEntry *entry = config ? config->rpc(index) : nullptr;
        // The values are sized to the maximum argument count so read_rpc_arguments has room for
        // any entry, then trimmed to the entry's own count.
        RecordedCall call{sender, index, std::vector<RpcValue>(max_rpc_arguments), {}};
        if (!entry || !read_rpc_arguments(reader, *entry, call.values.data())) {
            ++peer->refused_calls;
            return nullptr; // the call's length is unknown: nothing after it can be read
        }
        call.values.resize(entry->argument_count);
        // Copies each string argument's text into strings, in argument order.
        for (const RpcValue &v : call.values)
            if (v.type == FieldType::String)
                call.strings.emplace_back(v.text, v.length);
        peer->calls.push_back(std::move(call));
        const u8 *next = reader.cursor();
        if (peer->after_callback)
            peer->after_callback(*peer);
        return next;
    }
    if (remaining < 2)
        return nullptr;
    // The length is a little-endian u16: bytes 0x05 0x00 give 5, so the whole message takes 7
    // bytes.
    const u32 length = bytes[0] | u32(bytes[1]) << 8;
    // Once remaining is known to be at least 2, this subtraction cannot wrap; a length running
    // past the end stops the read.
    if (length > remaining - 2)
        return nullptr;
    peer->messages.push_back({sender, std::vector<u8>(bytes + 2, bytes + 2 + length)});
    if (peer->after_callback)
        peer->after_callback(*peer);
    return bytes + 2 + length;
}

void GamePeer::on_object(void *user, u32 object_id, ObjectEvent event, u64 peer)
{
    auto *self = static_cast<GamePeer *>(user);
    self->events.push_back({object_id, event, peer});
    if (self->after_callback)
        self->after_callback(*self);
}

GameCluster::GameCluster(u64 seed, const MemoryLinkSettings &link, std::vector<u8> bytes, u32 peer_count,
                         SynchronizerFactory synchronizers, u32 max_objects_per_peer)
    : network(default_allocator(), seed), config_bytes(std::move(bytes))
{
    network.set_link_settings(link);
    // An unreadable config aborts the test binary instead of building peers that have no config.
    if (!config.open(config_bytes.data(), u32(config_bytes.size())))
        abort();
    NetworkManagerSettings settings;
    // Every peer reads the cluster's clock_s through now, so all peers share one test time.
    settings.game.clock = NetworkClock{now, this};
    settings.game.create_synchronizer = synchronizers;
    if (max_objects_per_peer)
        settings.game.max_objects_per_peer = max_objects_per_peer;
    for (u32 i = 0; i < peer_count; ++i) {
        // Each peer gets its own object-id seed: with seed 7, peers 0, 1 and 2 get 7, 8 and 9.
        settings.game.object_id_seed = u32(seed + i);
        peers.push_back(std::make_unique<GamePeer>(network, first_id + i, settings));
        if (!peers.back()->manager.set_backend(peers.back()->backend, config))
            abort();
    }
}

void GameCluster::host(u32 host_index)
{
    // Every peer creates a game, but only the host's game is marked as host and adds the other
    // peers by id.
    for (auto &peer : peers)
        peer->manager.create_game();
    peers[host_index]->manager.game()->set_host();
    for (u32 i = 0; i < peers.size(); ++i)
        if (i != host_index)
            peers[host_index]->manager.game()->add_peer(peers[i]->id);
}

void GameCluster::step(f32 dt_s)
{
    // The network and the clock advance before any peer updates, so every peer in one step sees
    // the same time.
    network.advance(dt_s);
    clock_s += dt_s;
    for (auto &peer : peers)
        peer->update(dt_s);
}

void GameCluster::run(f32 seconds, f32 dt_s)
{
    // Steps while the running sum stays below seconds: run(0.05, 0.01) takes about five steps, and
    // float sums can shift the count by one.
    for (f32 t = 0; t < seconds; t += dt_s)
        step(dt_s);
}

bool GameCluster::everyone_joined() const
{
    for (const auto &peer : peers)
        if (!peer->game() || !peer->game()->has_joined() || peer->game()->peer_count() != peers.size())
            return false;
    return true;
}

} // namespace tallow::test

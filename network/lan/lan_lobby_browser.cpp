/*
 * Finds LAN lobbies. refresh sends a one-byte query to each broadcast target, or to the default
 * LAN broadcast when there are none, and update reads replies until refresh_seconds run out. A
 * query answer from an address covered by a queried target adds a found lobby. Lobby data chunks
 * from that address then fill the lobby's block, and each stored chunk is acknowledged with the
 * hash of the block held so far.
 */
#include "network/lan/lan_lobby_browser.h"

#include "network/lan/lan_lobby.h"
#include "network/lan/lan_lobby_internal.h"

namespace tallow::network {

using namespace lan_wire;

// Trailing 0xFF octets, counted from the low byte, are the broadcast part, and the remaining
// octets must match. For example, a target whose low octet alone is 0xFF gives mask 0xFFFFFF00, so
// any host agreeing in the other three octets is covered.
bool lan_target_covers(u32 target, u32 host)
{
    u32 broadcast_octets = 0;
    while (broadcast_octets < 4 && ((target >> (8 * broadcast_octets)) & 0xFF) == 0xFF)
        ++broadcast_octets;
    // When all four octets are 0xFF, every host is covered; the special case is needed because
    // shifting by 32 would be undefined.
    const u32 mask = broadcast_octets == 4 ? 0 : ~0u << (8 * broadcast_octets);
    return (target & mask) == (host & mask);
}

LanLobbyBrowser::LanLobbyBrowser(Allocator &parent, const LanBroadcastTargets &targets)
    : _allocator("lan_lobby_browser", parent), _targets(targets), _found(_allocator)
{
    // The count is clamped so the loop in refresh never reads past the target array.
    if (_targets.count > LanBroadcastTargets::capacity)
        _targets.count = LanBroadcastTargets::capacity;
    if (_socket.open(SocketKind::Datagram)) {
        _socket.set_blocking(false);
        _socket.set_broadcast(true);
    }
}

void LanLobbyBrowser::refresh(u32 port)
{
    // A refresh already in progress is not restarted, so its found list is kept.
    if (_refreshing)
        return;
    _found.clear();
    _refreshing = true;
    _time_left_s = refresh_seconds;
    _queried_count = 0;
    if (_targets.count == 0)
        _queried[_queried_count++] = {ipv4_real_lan_broadcast, port & 0xFFFF};
    for (u32 i = 0; i < _targets.count; ++i) {
        IpAddress to = _targets.targets[i];
        // A target with port 0 takes the port passed to refresh; only its low 16 bits are used.
        if (to.port == 0)
            to.port = port & 0xFFFF;
        _queried[_queried_count++] = to;
    }
    const u8 query = QueryMessage;
    for (u32 i = 0; i < _queried_count; ++i)
        _socket.send_to(&query, 1, _queried[i]);
}

bool LanLobbyBrowser::was_queried(IpAddress from) const
{
    for (u32 i = 0; i < _queried_count; ++i)
        if ((from.port & 0xFFFF) == (_queried[i].port & 0xFFFF) && lan_target_covers(_queried[i].address, from.address))
            return true;
    return false;
}

void LanLobbyBrowser::update(f32 dt_s)
{
    if (!_refreshing)
        return;
    _time_left_s -= dt_s;
    if (_time_left_s <= 0) {
        _refreshing = false;
        return;
    }
    // At most lan_lobby_reads_per_update datagrams are read per call, and a negative result ends
    // reading early.
    for (u32 reads = 0; reads < lan_lobby_reads_per_update; ++reads) {
        IpAddress from;
        const i32 n = _socket.receive_from(_buffer, sizeof(_buffer), &from);
        if (n < 0)
            break;
        if (u32(n) > lan_datagram_bytes) {
            ++_stats.refused; // too long for the format; never read as its first bytes
            continue;
        }
        handle_datagram(_buffer, u32(n), from);
    }
}

void LanLobbyBrowser::handle_datagram(const u8 *bytes, u32 size, IpAddress from)
{
    if (size == 0 || !bytes)
        return;
    if (bytes[0] != QueryAnswer && bytes[0] != LobbyDataChunk)
        return;
    if (!was_queried(from)) {
        ++_stats.refused;
        return;
    }
    if (bytes[0] == QueryAnswer) {
        // Answers past max_found_lobbies are ignored and not counted as refused.
        if (_found.size() >= max_found_lobbies)
            return;
        LanFoundLobby lobby(_allocator);
        lobby.address = from;
        _found.push_back(std::move(lobby));
        return;
    }
    if (size < chunk_header_bytes) {
        ++_stats.refused;
        return;
    }
    // A chunk is stored only for a lobby already found at that exact address; otherwise it is
    // dropped without being counted.
    for (LanFoundLobby &lobby : _found) {
        if (lobby.address != from)
            continue;
        if (!lobby.data.store_chunk(get_u32(bytes + 1), get_u16(bytes + 5), bytes + chunk_header_bytes,
                                    size - chunk_header_bytes)) {
            ++_stats.refused;
            return;
        }
        // The ack carries id 0 and the hash of the block after storing this chunk.
        u8 ack[ack_bytes];
        ack[0] = LobbyDataAck;
        put_u64(ack + 1, 0);
        put_u64(ack + 9, lobby.data.hash());
        _socket.send_to(ack, sizeof(ack), from);
        return;
    }
}

} // namespace tallow::network

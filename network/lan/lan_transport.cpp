/*
 * Implements the LAN transport. The constructor opens a non-blocking datagram socket, binds it to
 * every local address on the port and turns on broadcast. `receive` hands out only datagrams whose
 * source is a listed peer. Datagrams from anyone else go into a bounded held queue through `hold`.
 * Each `receive` first scans that queue for senders that `add_peer` has listed since, dropping
 * entries that have expired, and only then reads the socket. Both paths hand out bytes in the one
 * `_buffer`, so the next `receive` overwrites them.
 */
#include "network/lan/lan_transport.h"

#include "foundation/log.h"

#include <chrono>
#include <cstring>

namespace tallow::network {

namespace {
const char *const log_category = "network";
}

LanTransport::LanTransport(u32 port, Allocator &parent, NetworkClock clock)
    : _allocator("lan_transport", parent), _port(port), _peers(_allocator), _held(_allocator), _clock(clock)
{
    // `hold` erases the oldest entry before pushing once the cap is reached, so this reservation
    // is all the held array ever needs.
    _held.reserve(lan_held_datagrams);
    // If the socket does not open, `_bound` stays false and `receive` returns false at once.
    if (!_socket.open(SocketKind::Datagram))
        return;
    _socket.set_blocking(false);
    // Address 0 binds to every local address on the port.
    _bound = _socket.bind({0, port});
    if (!_bound) {
        log_message(log_category, "LAN transport: port %u could not be bound; this machine receives nothing", port);
        return;
    }
    _socket.set_broadcast(true);
    // Read back so that port 0 turns into the port the system actually assigned, which `port()`
    // then reports.
    _port = _socket.local_address().port;
}

bool LanTransport::has_peer(u64 peer)
{
    for (const LanPeer &p : _peers)
        if (p.id == peer)
            return true;
    return false;
}

// Returns true as soon as the id is listed, whatever `send_to` reports. An unlisted id sends
// nothing and returns false.
bool LanTransport::send(u64 peer, const u8 *bytes, u32 size)
{
    for (const LanPeer &p : _peers) {
        if (p.id == peer) {
            _socket.send_to(bytes, size, p.address);
            return true;
        }
    }
    return false;
}

// Compares the full IpAddress, so the same host on another port counts as a different source.
i32 LanTransport::find_peer(IpAddress address) const
{
    for (u32 i = 0; i < _peers.size(); ++i)
        if (_peers[i].address == address)
            return i32(i);
    return -1;
}

// An injected clock lets tests decide when held datagrams expire. Without one, steady_clock
// seconds are used.
f64 LanTransport::now_s() const
{
    if (_clock.now_s)
        return _clock.now_s(_clock.user);
    using namespace std::chrono;
    return duration<f64>(steady_clock::now().time_since_epoch()).count();
}

// At the cap, entry 0 (the oldest) is dropped and counted. With 8 held, a ninth arrival leaves 8.
// Callers pass at most `lan_datagram_bytes`, because oversized reads are refused before this
// point.
void LanTransport::hold(IpAddress from, const u8 *bytes, u32 size)
{
    if (_held.size() >= lan_held_datagrams) {
        _held.erase(0);
        ++_stats.dropped;
    }
    Held held;
    held.from = from;
    held.time_s = now_s();
    held.size = size;
    memcpy(held.bytes, bytes, size);
    _held.push_back(held);
    ++_stats.held;
}

namespace {
/// Never 0, which would say the source is unknown.
u64 source_key(IpAddress from) { return (1ull << 48) | (u64(from.address) << 16) | (from.port & 0xFFFF); }
} // namespace

bool LanTransport::receive(const u8 **out_bytes, u32 *out_size, u64 *out_peer)
{
    if (!_bound)
        return false;
    // Held datagrams first, in arrival order: a sender listed since they came gets them.
    const f64 now = now_s();
    // `i` advances only when an entry stays, because `erase(i)` moves the next entry into slot
    // `i`.
    for (u32 i = 0; i < _held.size();) {
        // For example, a datagram held at 10.0 s is dropped at 11.2 s, since 1.2 > 1.0.
        if (now - _held[i].time_s > lan_held_datagram_s) {
            _held.erase(i);
            ++_stats.dropped;
            continue;
        }
        const i32 peer = find_peer(_held[i].from);
        if (peer < 0) {
            ++i;
            continue;
        }
        // Copied into `_buffer` because the held entry is erased just below. Only the first
        // deliverable held datagram goes out per call.
        memcpy(_buffer, _held[i].bytes, _held[i].size);
        *out_bytes = _buffer;
        *out_size = _held[i].size;
        *out_peer = _peers[u32(peer)].id;
        _last_source = source_key(_held[i].from);
        _held.erase(i);
        return true;
    }
    // Bounding the reads keeps one call from looping without end under a flood. Unlisted datagrams
    // are held and reading goes on.
    for (u32 reads = 0; reads < lan_reads_per_receive; ++reads) {
        IpAddress from;
        const i32 n = _socket.receive_from(_buffer, sizeof(_buffer), &from);
        // A negative result ends this call with nothing handed out.
        if (n < 0)
            return false;
        if (n == 0)
            continue;
        // The buffer is one byte longer than the limit, so any longer datagram reads as 1201 bytes
        // and is refused here.
        if (u32(n) > lan_datagram_bytes) {
            // Read whole so a longer one is seen as such: none is taken as its first bytes.
            if (_stats.oversized++ == 0)
                log_message(log_category, "LAN transport: a datagram of more than %u bytes refused (further ones are "
                                          "counted)", lan_datagram_bytes);
            continue;
        }
        const i32 peer = find_peer(from);
        if (peer < 0) {
            hold(from, _buffer, u32(n));
            continue;
        }
        *out_bytes = _buffer;
        *out_size = u32(n);
        *out_peer = _peers[u32(peer)].id;
        _last_source = source_key(from);
        return true;
    }
    return false;
}

void LanTransport::add_peer(u64 id, u32 address, u32 port)
{
    // The port is masked to 16 bits, so 0x1BA1A becomes 0xBA1A. A listed id is updated in place,
    // which keeps ids unique.
    const IpAddress where{address, port & 0xFFFF};
    for (LanPeer &p : _peers) {
        if (p.id == id) {
            p.address = where;
            return;
        }
    }
    _peers.push_back({id, where});
}

// Only the first match is removed. That is enough, because `add_peer` never lists an id twice.
void LanTransport::remove_peer(u64 id)
{
    for (u32 i = 0; i < _peers.size(); ++i)
        if (_peers[i].id == id) {
            _peers.erase(i);
            return;
        }
}

} // namespace tallow::network

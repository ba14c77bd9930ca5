#pragma once
// The LAN lobby browser: `refresh` sends a query ([4]) to the broadcast targets on the lobby
// port and, for 3 seconds, `update` lists the lobbies that answer ([5]) and stores the lobby
// data they send ([8] chunks, acknowledged with [9][u64 0][u64 hash]). Layouts in lan_lobby.h.
//
//   LanLobbyBrowser &browser = client.browser();  // inside the LanClient
//   browser.refresh(47610);                       // the lobby port to search
//   each frame: browser.update(dt);               // LanClient::update does it
//   for (u32 i = 0; i < browser.lobby_count(); ++i)
//       browser.lobby(i)->data.get("name");
//
// Only answers from the addresses queried count: a target's host (or, for a broadcast
// target, the hosts its address covers) on the port the query went to. A target whose
// trailing octets are 255 is a broadcast address covering the hosts that share its leading
// octets (127.255.255.255 covers 127.0.0.0/8; 255.255.255.255 every host). Everything else
// is dropped and counted, so a socket on another port, or a host the query did not reach,
// cannot pass itself off as a lobby. What a spoofer can still do: a datagram forged with a
// queried host's address and lobby port is taken as that lobby's (the format carries no
// proof of origin); at most 64 lobbies are listed per search. Main thread only.

#include "foundation/containers/array.h"
#include "foundation/memory/trace_allocator.h"
#include "network/lan/key_value_block.h"
#include "network/lan/lan_transport.h"

namespace tallow::network {

/// Where the lobby browser sends its query. A target with port 0 takes the port `refresh`
/// is given. Without targets the browser queries the real local network's broadcast
/// address (ipv4_real_lan_broadcast); the setting "lan_broadcast_targets" lists them.
struct LanBroadcastTargets {
    static constexpr u32 capacity = 16;
    IpAddress targets[capacity];
    u32 count = 0;
};

/// Whether `host` is `target` or, for a broadcast target, one of the hosts it covers: each
/// trailing octet of 255 widens the target by that octet (255.255.255.255 covers all).
bool lan_target_covers(u32 target, u32 host);

struct LanFoundLobby {
    explicit LanFoundLobby(Allocator &allocator) : data(allocator) {}
    IpAddress address;
    KeyValueBlock data;
};

struct LanLobbyBrowserStats {
    u64 refused = 0; // datagrams dropped: not from a queried address, or malformed
};

class LanLobbyBrowser {
  public:
    static constexpr f32 refresh_seconds = 3.0f;
    static constexpr u32 max_found_lobbies = 64;

    LanLobbyBrowser(Allocator &parent, const LanBroadcastTargets &targets);
    LanLobbyBrowser(const LanLobbyBrowser &) = delete;
    LanLobbyBrowser &operator=(const LanLobbyBrowser &) = delete;

    /// Starts a search on lobby port `port` unless one runs; the found list empties.
    void refresh(u32 port);
    void update(f32 dt_s);
    bool is_refreshing() const { return _refreshing; }
    u32 lobby_count() const { return _found.size(); }
    /// Null past the count.
    const LanFoundLobby *lobby(u32 index) const { return index < _found.size() ? &_found[index] : nullptr; }
    /// Handles one datagram as if read from the socket; for tests and fuzzing.
    void handle_datagram(const u8 *bytes, u32 size, IpAddress from);
    /// Whether an answer from `from` counts: it is a host the last query went to, on the
    /// port it went to. False before the first `refresh`.
    bool was_queried(IpAddress from) const;
    const LanLobbyBrowserStats &stats() const { return _stats; }

  private:
    TraceAllocator _allocator;
    LanBroadcastTargets _targets;
    IpAddress _queried[LanBroadcastTargets::capacity]; // where the last query went
    u32 _queried_count = 0;
    Array<LanFoundLobby> _found;
    bool _refreshing = false;
    f32 _time_left_s = 0;
    Socket _socket;
    LanLobbyBrowserStats _stats;
    u8 _buffer[lan_datagram_bytes + 1]; // one byte more shows a datagram that is too long
};

} // namespace tallow::network

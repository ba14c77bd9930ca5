#pragma once
// LAN lobbies: one machine hosts (owns) the lobby, others join by address. The lobby keeps
// the member list (owner first), a block of lobby data set by the owner, a block of data
// per member, and the game server's peer id. Every change is pushed to the others and
// repeated each second until each receiver has acknowledged a hash of what it holds.
// Joining registers each member's transport address with the LanTransport, so the game's
// connection reaches members by peer id.
//
//   LanLobby *host = make_new<LanLobby>(a, transport, own_id, 47610, 4, a);      // hosting
//   LanLobby *join = make_new<LanLobby>(a, transport, own_id, 0, lobby_address, a); // joining
//   each frame: lobby->update(dt);            // NetworkManager::update does it
//   host->set_data("map", "yard");            // reaches every member
//   delete_with_allocator(a, join);           // leaves the lobby
//
// Datagrams (first byte the type, integers little-endian, at most 1200 bytes):
//   0 join request   [0][u64 id][u16 transport port]          joiner -> lobby address
//   1 join reply     [1][u8 accepted]                         owner -> joiner
//   2 leave          [2][u64 id]                              member -> owner
//   3 owner leaving  [3]                                      owner -> every member
//   4 query          [4]                                      browser -> lobby port
//   5 query answer   [5]                                      lobby -> browser
//                    (the browser: network/lan/lan_lobby_browser.h)
//   6 member list    [6][u16 n] n x (u64 id, u32 address, u32 port, u16 transport port)
//                    [u64 game server]                        owner -> members, joiners
//   7, 9, 11 acks    [t][u64 id][u64 hash] (member list, lobby data, member data)
//   8 lobby data     [8][u32 total][u16 chunk][bytes]         owner -> members, browsers
//   10 member data   [10][u32 total][u16 chunk][bytes]        member -> other members
// A block goes out as chunks of 1024 bytes (an empty block sends nothing). The owner's own
// entry carries 127.0.0.1; receivers put the list's source address in its place.
//
// Nothing received is trusted. A datagram over 1200 bytes is refused (never read as its
// first 1200). Each message must have its full size; counts and chunks
// must fit the datagram and the block limit (64 KiB); and each must come from whom it may:
// a join reply from the lobby joined while joining, member lists, lobby data and the owner's
// departure from the owner's address, a leave from that member's address at the owner,
// member data and acks from the member's address; a member list ack counts only with the
// hash of the list the owner sent last. Anything else is dropped and counted.
// Browsers' queries are remembered (at most 16, for 5 seconds), and each query draws at
// most `lan_query_chunks` chunks of lobby data however large the block.
//
// A place costs a reachable peer. A join request (exactly 11 bytes, with a transport port)
// is not a member yet: the owner sends the requester the member list with it added at the
// end (the "join check") and keeps only a small record of it in a ring of
// `lan_max_join_checks` (one per address; a flood from many addresses takes the oldest
// slots, never a place). The requester costs a place only once it acknowledges that check
// from the address it asked from: then it is listed, or, while the lobby is full, waits for
// a place (at most `lan_max_pending_joins` wait); then the owner replies [1][1]. A joining
// lobby repeats its request every `lan_join_retry_s` until it is answered, so a check lost,
// or whose record a flood pushed out, is simply sent again. Unanswered checks still
// remembered after `lan_join_wait_s` are answered [1][0], and so are joiners that waited as
// long. One lobby address (host and port) holds one member, and one transport address one
// member. A check answered while the lobby is full makes the owner ask every member to
// acknowledge the list again: a member that has not acknowledged the current member list
// `lan_member_unreachable_s` seconds after it was sent is dropped as unreachable, whether
// the list changed or the owner asked.
//
// The game's rule. The lobby keeps a place only for a player the game keeps: when the
// lobby's owner names its own machine as the game server and that machine's game lets a
// member out (NetworkGame::remove_peer, through NetworkManager and `game_let_out`), the
// member loses its lobby place as well and is told as any removed member is. When a member
// counts as gone is the game's rule and lives with whoever hosts the game: in the sample,
// data/lan_play.lua lets out a player that left the lobby or whose game channel to the host
// is broken or has been silent for `silent_seconds` (3). So a socket that answers member
// lists but says nothing on the game's channel holds a place for those seconds only, and
// while the game may still free a place that way a join answered while the lobby is full
// waits for its place (up to `lan_join_wait_s`) rather than being refused at once.
//
// A leave is checked too: the member is asked to acknowledge the list again and is
// removed only when it stays silent for `lan_leave_check_s` seconds (a member that left has
// closed its socket). A removed member is told: the owner keeps sending it the member list
// without it until it acknowledges or `lan_retire_s` pass, and its lobby, seeing itself left
// out of the owner's list, becomes FAILED with no members. Peers that leave the list stay
// known to the LanTransport for `lan_retire_s` seconds, so the game's own notices (a
// removal, a closing) can still reach them and be acknowledged; then they are unlisted.
// When the owner leaves, every member drops it and the next member in list order becomes
// the owner; a lobby still joining fails.
//
// States: a hosted lobby is JOINED from the start (its owner is its first member; CREATING
// is never used by LAN lobbies), or FAILED when its port cannot be bound. A joining lobby
// is JOINING until the owner's reply: JOINED, or FAILED when refused (full, no answer to
// the check, an address that holds a member). A JOINED member stays JOINED while the list
// changes and when it becomes the owner; it becomes FAILED when the owner's list leaves
// it out. A joining lobby whose owner leaves becomes FAILED.
//
// What a spoofer can still do (the format carries no proof of origin): with a member's
// exact address it can answer checks for it, keeping a departed member listed until the
// list changes and its forged acks stop; with the owner's address it can send members
// another list or lobby data, or tell a member it was removed. Without an address that
// answers it holds nothing: a forged join costs a check (one datagram back to the address
// it names) and a slot of the check ring until newer checks take it, and each place, or
// each wait for one, costs a socket that keeps answering. A flood of forged requests sends
// that many checks to the forged addresses; it pushes a real joiner's check record out
// only when more than `lan_max_join_checks` arrive within the joiner's round trip, and the
// joiner's next request brings a new check.
//
// Main thread only; the socket is non-blocking and read (at most 64 datagrams) in `update`.

#include "foundation/containers/array.h"
#include "foundation/memory/trace_allocator.h"
#include "network/lan/key_value_block.h"
#include "network/lan/lan_lobby_browser.h"
#include "network/lan/lan_transport.h"
#include "network/network_manager.h"

namespace tallow::network {

enum class LanLobbyState : u32 { Creating = 0, Joining = 1, Joined = 2, Failed = 3 };
const char *to_string(LanLobbyState state);

/// Members a lobby holds at most: the member list must fit one datagram (11 + 18 n bytes).
constexpr u32 lan_max_lobby_members = 66;
constexpr u32 lan_max_lobby_queries = 16;
constexpr f32 lan_query_lifetime_s = 5.0f;
constexpr f32 lan_resend_interval_s = 1.0f;
constexpr u32 lan_lobby_reads_per_update = 64;
/// Chunks of lobby data one browser's query draws at most (each up to 1024 bytes).
constexpr u32 lan_query_chunks = 4;
/// Seconds a member may leave the current member list unacknowledged before it is dropped.
constexpr f32 lan_member_unreachable_s = 5.0f;
/// Joiners that answered their check and wait for a place, at most; past them a joiner
/// that answers is refused.
constexpr u32 lan_max_pending_joins = 16;
/// Checks sent and not answered yet that the owner remembers; past them a new check takes
/// the oldest one's slot. At a flood of 3000 requests a second a check is remembered for a
/// third of a second, many round trips.
constexpr u32 lan_max_join_checks = 1024;
/// Seconds between a joining lobby's repeated join requests.
constexpr f32 lan_join_retry_s = 0.5f;
/// Seconds a join request waits for its check's answer and then for a place.
constexpr f32 lan_join_wait_s = lan_member_unreachable_s + 2.0f;
/// Seconds a member that sent a leave has to show it is still there.
constexpr f32 lan_leave_check_s = 1.5f;
/// Seconds a peer that left the list stays known to the transport (and, at the owner, is
/// sent the list that leaves it out).
constexpr f32 lan_retire_s = 5.0f;
/// Peers kept for lan_retire_s at most; the oldest is unlisted at once to make room.
constexpr u32 lan_max_retiring_peers = 16;

struct LanLobbyMember {
    explicit LanLobbyMember(Allocator &allocator) : data(allocator) {}
    u64 id = 0;
    IpAddress address;      // its lobby socket
    u16 transport_port = 0;
    KeyValueBlock data;
    u64 acked[3] = {};      // member list, lobby data, member data hashes it acknowledged
    f32 unacked_s = 0;      // seconds it has left the current member list unacknowledged (owner)
    f32 leaving_s = -1;     // seconds since its leave came (owner); below 0 when none did
};

struct LanLobbyStats {
    u64 sent = 0;      // datagrams sent
    u64 refused = 0;   // datagrams dropped: short, inconsistent, or from the wrong source
};

class LanLobby final : public ILobby {
  public:
    /// Hosts a lobby on `port` (0: any) for at most `max_members` (1 to 66) members; FAILED
    /// when the port cannot be bound.
    LanLobby(LanTransport &transport, u64 own_id, u32 port, u32 max_members, Allocator &parent);
    /// Joins the lobby at `lobby` from a socket on `local_port`; sends the request once.
    LanLobby(LanTransport &transport, u64 own_id, u32 local_port, IpAddress lobby, Allocator &parent);
    /// Leaves: the owner tells every member; a member tells the owner. Peers still retiring
    /// are unlisted from the transport at once.
    ~LanLobby() override;
    LanLobby(const LanLobby &) = delete;
    LanLobby &operator=(const LanLobby &) = delete;

    void update(f32 dt_s) override; // See ILobby
    /// The game server named in the owner's member list (already while joining: the join
    /// check carries it); 0 when none, or once the lobby failed.
    u64 named_game_server() override { return _state == LanLobbyState::Failed ? 0 : _game_server; }
    /// Owner whose lobby names this machine as the game server: the member loses its place
    /// (see "The game's rule" above); otherwise nothing.
    void game_let_out(u64 peer) override;
    /// Handles one datagram as if read from the socket; for tests and fuzzing.
    void handle_datagram(const u8 *bytes, u32 size, IpAddress from);

    LanLobbyState state() const { return _state; }
    /// Sets a lobby data pair (the owner's data reaches everyone); true when it changed.
    bool set_data(const char *key, const char *value);
    const char *get_data(const char *key) const { return _data.get(key); }
    const KeyValueBlock &data() const { return _data; }
    void set_game_server(u64 id);
    u64 game_server() const { return _game_server; }
    /// The first member's id; 0 when there is none.
    u64 owner() const { return _members.empty() ? 0 : _members[0].id; }
    bool is_owner() const { return owner() == _own_id && _own_id != 0; }
    u32 member_count() const { return _members.size(); }
    /// Member `index`'s id; 0 past the count.
    u64 member(u32 index) const { return index < _members.size() ? _members[index].id : 0; }
    bool set_player_data(const char *key, const char *value);
    const char *get_player_data(const char *key) const { return _own_data.get(key); }
    /// Member `index`'s data for `key` (the own block for the own entry); null when absent.
    const char *get_member_data(u32 index, const char *key) const;
    u32 port() const { return _port; }
    u64 own_id() const { return _own_id; }
    const LanLobbyStats &stats() const { return _stats; }
    /// Joiners that answered their check and wait for a place (owner).
    u32 pending_join_count() const { return _pending.size(); }
    /// Checks sent and not answered yet, remembered (owner).
    u32 join_check_count() const
    {
        u32 count = 0;
        for (const JoinCheck &check : _checks)
            count += check.live;
        return count;
    }
    /// Peers that left the list and are still known to the transport.
    u32 retiring_peer_count() const { return _retiring.size(); }

  private:
    enum Group : u32 { MemberList = 0, LobbyData = 1, MemberData = 2 };
    struct Resend {
        f32 timer_s = 0;
        bool changed = true;
        bool all_acked = false;
    };
    struct BrowserQuery {
        IpAddress address;
        u64 acked;
        f32 age_s;
        u32 chunks_left; // of lan_query_chunks
        u32 next_chunk;  // where the next send to it starts
    };
    struct PendingJoin {      // a joiner that answered its check, waiting for a place
        u64 id;
        IpAddress address;    // its lobby socket, where the request came from
        u16 transport_port;
        f32 age_s;
        bool answered;        // always true once listed here
    };
    struct JoinCheck {        // a check sent and not answered yet
        u64 id;
        IpAddress address;
        u64 hash;             // of the check sent
        f32 age_s;
        u16 transport_port;
        bool live;
    };
    struct Retiring {
        u64 id;
        IpAddress address;    // its lobby socket
        f32 left_s;           // until the transport forgets it
        bool told;            // it acknowledged a list that leaves it out (owner)
    };

    void open_socket(u32 port);
    void add_member(u64 id, IpAddress address, u16 transport_port);
    void remove_member(u32 index);
    void retire_peer(u64 id, IpAddress address);
    void update_retiring(f32 dt_s);
    void update_pending(f32 dt_s);
    void drop_unreachable(f32 dt_s);
    void ask_members_again();
    void fail();
    i32 find_member(u64 id) const;
    i32 find_member_at(IpAddress address) const;
    i32 find_pending(u64 id) const;
    i32 find_retiring(u64 id) const;
    bool transport_address_taken(u32 address, u16 transport_port) const;
    void flag_all();
    void send(const u8 *bytes, u32 size, IpAddress to);
    void send_ack(u8 type, u64 hash, IpAddress to);
    void send_join_reply(bool accepted, IpAddress to);
    bool due(Resend &group, f32 dt_s);
    /// Writes the member list (and `extra`, a joiner under check, at the end) into _message;
    /// its size.
    u32 write_member_list(const PendingJoin *extra);
    void send_member_list();
    void send_join_check(u64 id, IpAddress from, u16 transport_port);
    void send_join_request();
    void admit(u32 pending_index);
    void send_block(u8 type, const KeyValueBlock &block, Group group);
    void refuse(const char *what, IpAddress from);
    IpAddress owner_address() const;

    void on_join_request(const u8 *bytes, u32 size, IpAddress from);
    void on_join_reply(const u8 *bytes, u32 size, IpAddress from);
    void on_leave(const u8 *bytes, u32 size, IpAddress from);
    void on_owner_leaving(IpAddress from);
    void on_query(IpAddress from);
    void on_member_list(const u8 *bytes, u32 size, IpAddress from);
    void on_chunk(const u8 *bytes, u32 size, IpAddress from);
    void on_ack(const u8 *bytes, u32 size, IpAddress from);
    bool on_member_list_ack(u64 id, u64 hash, IpAddress from);

    TraceAllocator _allocator;
    u64 _own_id;
    LanTransport &_transport;
    Socket _socket;
    u32 _port = 0;
    u32 _max_members = lan_max_lobby_members;
    LanLobbyState _state = LanLobbyState::Failed;
    IpAddress _joined;          // the address a joining lobby sent its request to
    u64 _game_server = 0;
    KeyValueBlock _data;
    KeyValueBlock _own_data;
    Array<LanLobbyMember> _members;
    Array<BrowserQuery> _queries;
    Array<PendingJoin> _pending;
    Array<JoinCheck> _checks;  // a ring of lan_max_join_checks at most
    u32 _next_check = 0;       // the slot a new check takes once the ring is full
    f32 _join_retry_s = 0;     // until a joining lobby asks again
    Array<Retiring> _retiring;
    Resend _groups[3];
    u64 _member_list_hash = 0; // of the member list last sent
    bool _asking = false;      // members were asked to acknowledge again; not all have (owner)
    f32 _ask_cooldown_s = 0;   // until they may be asked again
    LanLobbyStats _stats;
    u32 _logged_refusals = 0;
    u8 _message[lan_datagram_bytes];
};

} // namespace tallow::network

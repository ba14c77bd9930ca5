/*
 * Runs a lobby for machines on a LAN over one non-blocking datagram socket. The member at index 0
 * of _members is the owner and holds the list everyone else follows. A joiner asks, proves it
 * receives at its address by echoing a check, waits for a free place and is let in. The owner
 * resends the member list and lobby data, and each member resends its own member data, until every
 * recipient acknowledges the current hash. Peers that leave stay in the transport for a while as
 * retiring entries. update drives all timers and then reads datagrams, which handle_datagram
 * dispatches on their first byte.
 */
#include "network/lan/lan_lobby.h"

#include "foundation/log.h"
#include "foundation/strings/murmur_hash.h"
#include "network/lan/lan_lobby_internal.h"

#include <cstring>

namespace tallow::network {

using namespace lan_wire;

namespace {

const char *const log_category = "network";
// Caps refusal log lines over the lobby's whole life, since _logged_refusals is never reset. Later
// refusals still count in _stats.refused.
constexpr u32 max_logged_refusals = 8;

// Only widens an id so it matches the %llx format in log calls.
unsigned long long hex(u64 id) { return static_cast<unsigned long long>(id); }

} // namespace

const char *to_string(LanLobbyState state)
{
    switch (state) {
    case LanLobbyState::Creating: return "creating";
    case LanLobbyState::Joining: return "joining";
    case LanLobbyState::Joined: return "joined";
    case LanLobbyState::Failed: return "failed";
    }
    // Reached only for a value outside the listed states.
    return "unknown";
}

// Hosts a lobby, so this machine becomes entry 0 and thus the owner. max_members is clamped into
// 1..lan_max_lobby_members, so 0 becomes 1. A failed bind leaves the lobby Failed with no members.
LanLobby::LanLobby(LanTransport &transport, u64 own_id, u32 port, u32 max_members, Allocator &parent)
    : _allocator("lan_lobby", parent), _own_id(own_id), _transport(transport), _data(_allocator),
      _own_data(_allocator), _members(_allocator), _queries(_allocator), _pending(_allocator), _checks(_allocator),
      _retiring(_allocator)
{
    // Sized for the whole check ring up front; send_join_check grows it to lan_max_join_checks and
    // then reuses slots.
    _checks.reserve(lan_max_join_checks);
    _max_members = max_members < 1 ? 1 : max_members > lan_max_lobby_members ? lan_max_lobby_members : max_members;
    if (max_members != _max_members)
        log_message(log_category, "LAN lobby: %u members asked for; it holds %u", max_members, _max_members);
    open_socket(port);
    if (!_socket.is_open()) {
        _state = LanLobbyState::Failed;
        return;
    }
    // The owner is its lobby's first member from the start: a hosted lobby is joined.
    _state = LanLobbyState::Joined;
    // The own entry uses loopback and the bound lobby port. Other members learn the owner's real
    // address from the datagram source instead (see on_member_list).
    add_member(own_id, {ipv4_loopback, _port}, u16(transport.port()));
}

// Joins the lobby at `lobby`. _joined keeps that address, which owner_address returns until a
// member list arrives, and the state stays Joining until an accepting JoinReply.
LanLobby::LanLobby(LanTransport &transport, u64 own_id, u32 local_port, IpAddress lobby, Allocator &parent)
    : _allocator("lan_lobby", parent), _own_id(own_id), _transport(transport), _joined(lobby), _data(_allocator),
      _own_data(_allocator), _members(_allocator), _queries(_allocator), _pending(_allocator), _checks(_allocator),
      _retiring(_allocator)
{
    open_socket(local_port);
    if (!_socket.is_open()) {
        _state = LanLobbyState::Failed;
        return;
    }
    _state = LanLobbyState::Joining;
    send_join_request();
}

// Type at byte 0, own id at byte 1, transport port at byte 9. Resetting the timer lets update
// repeat the request every lan_join_retry_s while Joining.
void LanLobby::send_join_request()
{
    u8 request[join_request_bytes];
    request[0] = JoinRequest;
    put_u64(request + 1, _own_id);
    put_u16(request + 9, u16(_transport.port()));
    send(request, sizeof(request), _joined);
    _join_retry_s = lan_join_retry_s;
}

// Says goodbye without waiting for an answer: the owner notifies every other member, and a member
// or joiner notifies the owner. A lost Leave is still covered on the owner's side by
// drop_unreachable's timeout.
LanLobby::~LanLobby()
{
    if (_socket.is_open()) {
        if (is_owner()) {
            const u8 leaving = OwnerLeaving;
            for (u32 i = 1; i < _members.size(); ++i)
                send(&leaving, 1, _members[i].address);
        } else if (_state == LanLobbyState::Joined || _state == LanLobbyState::Joining) {
            u8 leave[leave_bytes];
            leave[0] = Leave;
            put_u64(leave + 1, _own_id);
            send(leave, sizeof(leave), owner_address());
        }
    }
    // No later update will expire these entries, so retiring peers are removed from the transport
    // now. Ids that are members again are left alone.
    for (const Retiring &retiring : _retiring)
        if (find_member(retiring.id) < 0)
            _transport.remove_peer(retiring.id);
}

// Binds on all local addresses. On any failure the socket stays closed, which the constructors
// read as Failed. _port is read back from the socket, so port 0 yields the port the system chose.
void LanLobby::open_socket(u32 port)
{
    if (!_socket.open(SocketKind::Datagram))
        return;
    _socket.set_blocking(false);
    if (!_socket.bind({0, port})) {
        log_message(log_category, "LAN lobby: port %u could not be bound", port);
        _socket.close();
        return;
    }
    _port = _socket.local_address().port;
}

// Order matters because entry 0 is the owner. Adding a peer cancels any pending retirement, so its
// transport entry is not later removed under a live member. flag_all resends every group, since
// the newcomer holds none of them.
void LanLobby::add_member(u64 id, IpAddress address, u16 transport_port)
{
    LanLobbyMember member(_allocator);
    member.id = id;
    member.address = address;
    member.transport_port = transport_port;
    _members.push_back(std::move(member));
    if (id != _own_id) {
        _transport.add_peer(id, address.address, transport_port);
        const i32 retiring = find_retiring(id);
        if (retiring >= 0)
            _retiring.erase(u32(retiring));
    }
    flag_all();
}

// Removing index 0 makes the next entry the owner. The owner's own sweeps only ever pass indexes
// of 1 or more.
void LanLobby::remove_member(u32 index)
{
    if (_members[index].id != _own_id)
        retire_peer(_members[index].id, _members[index].address);
    _members.erase(index);
    _groups[MemberList].changed = true;
}

// Schedules the peer's removal from the transport lan_retire_s from now. A repeated id moves to
// the back with a fresh timer. At lan_max_retiring_peers the oldest entry is dropped at once to
// make room.
void LanLobby::retire_peer(u64 id, IpAddress address)
{
    // The transport keeps the peer a while: the game's removal or closing notice goes out
    // after the lobby let the member go, and its acknowledgements come back.
    const i32 known = find_retiring(id);
    if (known >= 0)
        _retiring.erase(u32(known));
    if (_retiring.size() >= lan_max_retiring_peers) {
        if (find_member(_retiring[0].id) < 0)
            _transport.remove_peer(_retiring[0].id);
        _retiring.erase(0);
    }
    // Only the owner's lists tell a member it is out; elsewhere there is nobody to tell.
    _retiring.push_back({id, address, lan_retire_s, !is_owner()});
}

// Counts each entry down and removes the peer from the transport once its time runs out, unless it
// became a member again. Erasing without advancing i keeps the next entry from being skipped.
void LanLobby::update_retiring(f32 dt_s)
{
    for (u32 i = 0; i < _retiring.size();) {
        _retiring[i].left_s -= dt_s;
        if (_retiring[i].left_s > 0) {
            ++i;
            continue;
        }
        if (find_member(_retiring[i].id) < 0)
            _transport.remove_peer(_retiring[i].id);
        _retiring.erase(i);
    }
}

// Frees a place when the game served by this owner drops a peer. The check index <= 0 ignores both
// the owner entry and unknown ids.
void LanLobby::game_let_out(u64 peer)
{
    if (!is_owner() || _game_server != _own_id || peer == _own_id)
        return;
    const i32 index = find_member(peer);
    if (index <= 0)
        return;
    log_message(log_category, "LAN lobby: the game let member %llx out; it loses its place", hex(peer));
    remove_member(u32(index));
}

// Ages each waiting joiner. It is refused on timeout or once no place can come free. Otherwise it
// is admitted as soon as the lobby is below _max_members. Both of those paths erase entry i, so i
// advances only for joiners left waiting.
void LanLobby::update_pending(f32 dt_s)
{
    for (u32 i = 0; i < _pending.size();) {
        PendingJoin &pending = _pending[i];
        pending.age_s += dt_s;
        const bool full = _members.size() >= _max_members;
        // Every member answered when asked again: no place will come free, unless the game
        // served here may still let a member out (see game_let_out).
        const bool hopeless = pending.answered && full && !_asking && _game_server != _own_id;
        if (pending.age_s > lan_join_wait_s || hopeless) {
            if (pending.answered)
                log_message(log_category, "LAN lobby: %llx refused: the lobby is full (%u members)", hex(pending.id),
                            _members.size());
            send_join_reply(false, pending.address);
            _pending.erase(i);
            continue;
        }
        if (!full) {
            admit(i);
            continue;
        }
        ++i;
    }
    // Expired checks are only marked dead, not erased, so the ring's slot indexes stay stable.
    for (JoinCheck &check : _checks) {
        if (!check.live)
            continue;
        check.age_s += dt_s;
        if (check.age_s > lan_join_wait_s) {
            // Unanswered: told so, unless newer checks took its slot first (a flood is
            // not answered twice).
            check.live = false;
            send_join_reply(false, check.address);
        }
    }
}

// The owner's sweep of members 1 onward. unacked_s restarts at 0 whenever a member holds the
// current list hash. When the list changes and a member stays silent, unacked_s grows by dt_s each
// update until it passes lan_member_unreachable_s, and the member is dropped. A leave notice
// starts leaving_s, and the member goes once lan_leave_check_s passes without an ack that cancels
// it.
void LanLobby::drop_unreachable(f32 dt_s)
{
    bool all_answered = true;
    for (u32 i = 1; i < _members.size();) {
        LanLobbyMember &member = _members[i];
        member.unacked_s = member.acked[MemberList] == _member_list_hash ? 0 : member.unacked_s + dt_s;
        if (member.leaving_s >= 0) {
            member.leaving_s += dt_s;
            if (member.leaving_s > lan_leave_check_s) {
                log_message(log_category, "LAN lobby: member %llx left", hex(member.id));
                remove_member(i);
                continue;
            }
        }
        if (member.unacked_s > lan_member_unreachable_s) {
            log_message(log_category, "LAN lobby: member %llx did not answer for %g seconds; dropped", hex(member.id),
                        f64(lan_member_unreachable_s));
            remove_member(i);
            continue;
        }
        all_answered &= member.acked[MemberList] == _member_list_hash;
        ++i;
    }
    // A round of asking ends when every member has answered (or was dropped); the next
    // may start a resend interval later.
    if (_asking && all_answered) {
        _asking = false;
        _ask_cooldown_s = lan_resend_interval_s;
    } else if (!_asking) {
        _ask_cooldown_s -= dt_s;
    }
}

// Forces every member to acknowledge the list afresh. Zeroed acks make send_member_list resend to
// all, and drop_unreachable then drops members that stay silent, which frees places for waiting
// joiners. Rounds are at least a resend interval apart.
void LanLobby::ask_members_again()
{
    if (_asking || _ask_cooldown_s > 0)
        return;
    _asking = true;
    for (u32 i = 1; i < _members.size(); ++i)
        _members[i].acked[MemberList] = 0;
    _groups[MemberList].changed = true;
}

// Gives up on the lobby. Known peers are retired rather than removed from the transport at once,
// and they keep running down in update, which stops sending once the state is not Joined.
void LanLobby::fail()
{
    _state = LanLobbyState::Failed;
    for (const LanLobbyMember &member : _members)
        if (member.id != _own_id)
            retire_peer(member.id, member.address);
    _members.clear();
    _pending.clear();
    _checks.clear();
}

i32 LanLobby::find_member(u64 id) const
{
    for (u32 i = 0; i < _members.size(); ++i)
        if (_members[i].id == id)
            return i32(i);
    return -1;
}

// Skips the own entry, so no datagram is ever taken as coming from this machine's own member.
i32 LanLobby::find_member_at(IpAddress address) const
{
    for (u32 i = 0; i < _members.size(); ++i)
        if (_members[i].id != _own_id && _members[i].address == address)
            return i32(i);
    return -1;
}

i32 LanLobby::find_pending(u64 id) const
{
    for (u32 i = 0; i < _pending.size(); ++i)
        if (_pending[i].id == id)
            return i32(i);
    return -1;
}

i32 LanLobby::find_retiring(u64 id) const
{
    for (u32 i = 0; i < _retiring.size(); ++i)
        if (_retiring[i].id == id)
            return i32(i);
    return -1;
}

// Keeps one peer from holding two places under different lobby ids behind the same transport
// endpoint.
bool LanLobby::transport_address_taken(u32 address, u16 transport_port) const
{
    for (const LanLobbyMember &member : _members) {
        // The own entry carries the loopback address whatever this host's other addresses.
        const u32 at = member.id == _own_id ? ipv4_loopback : member.address.address;
        if (at == address && member.transport_port == transport_port)
            return true;
    }
    return false;
}

void LanLobby::flag_all()
{
    for (Resend &group : _groups)
        group.changed = true;
}

// A joiner has no members until its first list arrives, so it addresses the lobby it asked to
// join. After that, entry 0 is the owner.
IpAddress LanLobby::owner_address() const { return _members.empty() ? _joined : _members[0].address; }

void LanLobby::send(const u8 *bytes, u32 size, IpAddress to)
{
    _socket.send_to(bytes, size, to);
    // Counts send attempts; the result of send_to is not checked.
    ++_stats.sent;
}

// ack_bytes long: type, sender id at byte 1, acknowledged hash at byte 9.
void LanLobby::send_ack(u8 type, u64 hash, IpAddress to)
{
    u8 ack[ack_bytes];
    ack[0] = type;
    put_u64(ack + 1, _own_id);
    put_u64(ack + 9, hash);
    send(ack, sizeof(ack), to);
}

// on_join_reply treats any nonzero second byte as accepted.
void LanLobby::send_join_reply(bool accepted, IpAddress to)
{
    const u8 reply[2] = {JoinReply, u8(accepted ? 1 : 0)};
    send(reply, sizeof(reply), to);
}

// Every refusal counts in the stats, but only the first max_logged_refusals are logged. The buffer
// holds the printed address.
void LanLobby::refuse(const char *what, IpAddress from)
{
    ++_stats.refused;
    if (_logged_refusals++ < max_logged_refusals) {
        char text[24];
        from.to_string(text, sizeof(text));
        log_message(log_category, "LAN lobby: dropped %s from %s", what, text);
    }
}

bool LanLobby::set_data(const char *key, const char *value)
{
    if (!_data.set(key, value))
        return false;
    _groups[LobbyData].changed = true;
    return true;
}

void LanLobby::set_game_server(u64 id)
{
    if (_game_server == id)
        return;
    _game_server = id;
    // The id travels in the member list: without this a new server would never reach
    // members that acknowledged the list already.
    _groups[MemberList].changed = true;
}

bool LanLobby::set_player_data(const char *key, const char *value)
{
    if (!_own_data.set(key, value))
        return false;
    _groups[MemberData].changed = true;
    return true;
}

const char *LanLobby::get_member_data(u32 index, const char *key) const
{
    if (index >= _members.size())
        return nullptr;
    return _members[index].id == _own_id ? _own_data.get(key) : _members[index].data.get(key);
}

// Counts the group's resend timer down. A group is due when it changed, or when some recipient has
// not acknowledged and the interval ran out. Once everyone has acknowledged, only a change sends
// it again.
bool LanLobby::due(Resend &group, f32 dt_s)
{
    group.timer_s -= dt_s;
    return group.changed || (!group.all_acked && group.timer_s <= 0);
}

// Lays the list out in _message. The layout is type, u16 count at byte 1, then one
// member_entry_bytes entry per member, then the game server id. Each entry holds id at 0, address
// at 8, port at 12 and transport port at 16. The returned size is 3 + count * member_entry_bytes +
// 8, the minimum on_member_list demands. extra appends a joiner under check without making it a
// member.
u32 LanLobby::write_member_list(const PendingJoin *extra)
{
    u8 *m = _message;
    m[0] = MemberListMessage;
    put_u16(m + 1, u16(_members.size() + (extra ? 1 : 0)));
    u32 at = 3;
    auto put_entry = [&](u64 id, IpAddress address, u16 transport_port) {
        put_u64(m + at, id);
        put_u32(m + at + 8, address.address);
        put_u32(m + at + 12, address.port);
        put_u16(m + at + 16, transport_port);
        at += member_entry_bytes;
    };
    for (const LanLobbyMember &member : _members)
        put_entry(member.id, member.address, member.transport_port);
    if (extra)
        put_entry(extra->id, extra->address, extra->transport_port);
    put_u64(m + at, _game_server);
    return at + 8;
}

void LanLobby::send_member_list()
{
    const u32 size = write_member_list(nullptr);
    // The hash of the exact bytes sent is what recipients echo back. Keeping it in
    // _member_list_hash means only the latest list counts as answered.
    const u64 hash = murmur_hash_64(_message, size, 0);
    _member_list_hash = hash;
    bool sent = false;
    for (u32 i = 0; i < _members.size(); ++i) {
        if (_members[i].id == _own_id || _members[i].acked[MemberList] == hash)
            continue;
        send(_message, size, _members[i].address);
        sent = true;
    }
    // Members that were let go learn it from the list that leaves them out.
    for (const Retiring &retiring : _retiring) {
        if (retiring.told)
            continue;
        send(_message, size, retiring.address);
        sent = true;
    }
    Resend &group = _groups[MemberList];
    group.timer_s = lan_resend_interval_s;
    group.changed = false;
    // When nobody needed the list, no timed resend is scheduled.
    group.all_acked = !sent;
}

void LanLobby::send_join_check(u64 id, IpAddress from, u16 transport_port)
{
    // One check per address: a new request from it replaces its check. Past
    // `lan_max_join_checks` the oldest check's slot is taken, which costs its requester
    // only a repeated request.
    u32 slot = _checks.size();
    for (u32 i = 0; i < _checks.size() && slot == _checks.size(); ++i)
        if (_checks[i].live && _checks[i].address == from)
            slot = i;
    if (slot == _checks.size()) {
        if (_checks.size() < lan_max_join_checks) {
            _checks.push_back(JoinCheck{});
        } else {
            slot = _next_check;
            _next_check = (_next_check + 1) % lan_max_join_checks;
        }
    }
    // The joiner appears as an extra entry. The hash of this exact list, kept in the record, is
    // what the joiner must echo from the same address to prove it receives there.
    PendingJoin joiner{id, from, transport_port, 0, false};
    const u32 size = write_member_list(&joiner);
    _checks[slot] = JoinCheck{id, from, murmur_hash_64(_message, size, 0), 0, transport_port, true};
    send(_message, size, from);
}

// Takes a copy because the entry is gone after erase. The joiner is refused if its address or
// transport endpoint was taken while it waited; otherwise it is added and accepted.
void LanLobby::admit(u32 pending_index)
{
    const PendingJoin pending = _pending[pending_index];
    _pending.erase(pending_index);
    // Another check for the same transport address may have been let in meanwhile.
    if (find_member_at(pending.address) >= 0 || transport_address_taken(pending.address.address, pending.transport_port))
        return send_join_reply(false, pending.address);
    add_member(pending.id, pending.address, pending.transport_port);
    send_join_reply(true, pending.address);
}

// Sends every chunk to each other member whose acknowledged hash differs. The group is reset
// first, so all_acked stays true only when nothing went out. chunk_count rounds up: a block of 2 *
// chunk_bytes + 1 bytes makes three chunks, the last holding 1 byte. An empty block sends nothing
// and counts as acknowledged.
void LanLobby::send_block(u8 type, const KeyValueBlock &block, Group which)
{
    Resend &group = _groups[which];
    group.timer_s = lan_resend_interval_s;
    group.changed = false;
    group.all_acked = true;
    const u32 total = block.size();
    if (total == 0)
        return;
    const u64 hash = block.hash();
    const u32 chunk_count = (total + chunk_bytes - 1) / chunk_bytes;
    // Chunk layout: type, total block size at byte 1, u16 chunk index at byte 5, payload from
    // chunk_header_bytes.
    auto send_chunk = [&](u32 index, IpAddress to) {
        const u32 offset = index * chunk_bytes;
        const u32 size = total - offset < chunk_bytes ? total - offset : chunk_bytes;
        _message[0] = type;
        put_u32(_message + 1, total);
        put_u16(_message + 5, u16(index));
        memcpy(_message + chunk_header_bytes, block.data() + offset, size);
        send(_message, chunk_header_bytes + size, to);
        group.all_acked = false;
    };
    for (const LanLobbyMember &member : _members)
        if (member.id != _own_id && member.acked[which] != hash)
            for (u32 index = 0; index < chunk_count; ++index)
                send_chunk(index, member.address);
    if (which == LobbyData)
        // A browser's query costs a bounded number of chunks, whoever sent it.
        for (BrowserQuery &query : _queries)
            for (u32 n = 0; n < chunk_count && query.acked != hash && query.chunks_left > 0; ++n) {
                // next_chunk persists between calls, so a browser gets chunks round-robin and a
                // lost one comes round again while its budget lasts.
                send_chunk(query.next_chunk % chunk_count, query.address);
                query.next_chunk = (query.next_chunk + 1) % chunk_count;
                --query.chunks_left;
            }
}

// Called each step with the elapsed seconds. It ages browser queries and retiring peers and
// repeats the join request while Joining. While Joined it runs the sends, then reads at most
// lan_lobby_reads_per_update datagrams.
void LanLobby::update(f32 dt_s)
{
    for (u32 i = 0; i < _queries.size();) {
        _queries[i].age_s += dt_s;
        if (_queries[i].age_s > lan_query_lifetime_s)
            _queries.erase(i);
        else
            ++i;
    }
    update_retiring(dt_s);
    if (_socket.is_open() && _state == LanLobbyState::Joining) {
        // The request, its check or the answer may be lost; the owner keeps nothing for a
        // check it sent, so the joiner asks again.
        _join_retry_s -= dt_s;
        if (_join_retry_s <= 0)
            send_join_request();
    }
    // Only the owner sweeps members, admits joiners and sends the list and lobby data. Every
    // joined machine sends its own member data to the others.
    if (_socket.is_open() && _state == LanLobbyState::Joined) {
        if (is_owner()) {
            drop_unreachable(dt_s);
            update_pending(dt_s);
            if (due(_groups[MemberList], dt_s))
                send_member_list();
            if (due(_groups[LobbyData], dt_s))
                send_block(LobbyDataChunk, _data, LobbyData);
        }
        if (due(_groups[MemberData], dt_s))
            send_block(MemberDataChunk, _own_data, MemberData);
    }
    for (u32 reads = 0; reads < lan_lobby_reads_per_update; ++reads) {
        IpAddress from;
        // One byte more than a datagram may hold shows one that is too long, which is
        // refused rather than read as its first bytes. Handling may build replies in
        // _message, so the datagram is read elsewhere.
        u8 datagram[lan_datagram_bytes + 1];
        const i32 n = _socket.receive_from(datagram, sizeof(datagram), &from);
        // A negative result ends reading for this update.
        if (n < 0)
            break;
        if (u32(n) > lan_datagram_bytes) {
            refuse("a datagram of more than 1200 bytes", from);
            continue;
        }
        handle_datagram(datagram, u32(n), from);
    }
}

// Dispatches on the type byte. Each handler checks the size and sender it needs.
void LanLobby::handle_datagram(const u8 *bytes, u32 size, IpAddress from)
{
    if (size == 0 || !bytes)
        return;
    switch (bytes[0]) {
    case JoinRequest: on_join_request(bytes, size, from); break;
    case JoinReply: on_join_reply(bytes, size, from); break;
    case Leave: on_leave(bytes, size, from); break;
    case OwnerLeaving: on_owner_leaving(from); break;
    case QueryMessage: on_query(from); break;
    case MemberListMessage: on_member_list(bytes, size, from); break;
    case LobbyDataChunk:
    case MemberDataChunk: on_chunk(bytes, size, from); break;
    case MemberListAck:
    case LobbyDataAck:
    case MemberDataAck: on_ack(bytes, size, from); break;
    default: break; // 5 (an answer meant for browsers) and unknown types
    }
}

// The owner's side of a join. A repeated request from a member's own address is accepted again. An
// endpoint already in the lobby, or a lobby at lan_max_lobby_members, gets a refusal reply. A
// joiner already waiting is left alone. Anything else gets a check rather than a place.
void LanLobby::on_join_request(const u8 *bytes, u32 size, IpAddress from)
{
    if (!is_owner())
        return refuse("a join request (not the owner)", from);
    if (size != join_request_bytes)
        return refuse("a join request that is not 11 bytes", from);
    const u64 id = get_u64(bytes + 1);
    const u16 transport_port = get_u16(bytes + 9);
    // Id 0 is what browsers send in acks (see on_ack), so it cannot name a member.
    if (id == 0 || id == _own_id || transport_port == 0)
        return refuse("a join request with a bad id or no transport port", from);
    const i32 known = find_member(id);
    if (known >= 0) {
        // A repeated request (the reply was lost): answer again, list it once.
        if (_members[u32(known)].address != from)
            return refuse("a join request for another member's id", from);
        return send_join_reply(true, from);
    }
    if (find_member_at(from) >= 0 || transport_address_taken(from.address, transport_port) ||
        _members.size() >= lan_max_lobby_members) {
        // One place per lobby socket and per transport address: more ids from one peer
        // would hold places that cost it nothing.
        send_join_reply(false, from);
        return refuse("a join request from an address a member holds", from);
    }
    // A joiner that answered its check waits for a place; it holds one wait per socket.
    const i32 index = find_pending(id);
    if (index >= 0 && _pending[u32(index)].address != from)
        return refuse("a join request for an id waiting elsewhere", from);
    if (index >= 0)
        return; // it asked again before its place came
    for (const PendingJoin &pending : _pending)
        if (pending.address == from)
            return refuse("a join request from a socket whose joiner waits", from);
    // Nothing is kept for the requester but a check record in a bounded ring: it costs a
    // place only once it answers, from the address it asked from.
    send_join_check(id, from, transport_port);
}

// Only the lobby that was asked can settle the join, and only while Joining. A refusal, or a reply
// too short to carry the flag, ends in fail.
void LanLobby::on_join_reply(const u8 *bytes, u32 size, IpAddress from)
{
    if (_state != LanLobbyState::Joining || from != _joined)
        return refuse("a join reply", from);
    if (size >= 2 && bytes[1] != 0) {
        _state = LanLobbyState::Joined;
        return;
    }
    log_message(log_category, "LAN lobby: the lobby refused the join (full, or it could not reach this machine)");
    fail();
}

// Starts a leave check instead of removing the member outright. drop_unreachable removes it later,
// unless on_member_list_ack cancels the check first. A second leave while a check runs changes
// nothing.
void LanLobby::on_leave(const u8 *bytes, u32 size, IpAddress from)
{
    if (!is_owner() || size < leave_bytes)
        return refuse("a leave message", from);
    const u64 id = get_u64(bytes + 1);
    const i32 index = find_member(id);
    // A joiner under check that gives up simply stops answering, and its check runs out.
    if (index <= 0 || _members[u32(index)].address != from)
        return refuse("a leave message for a member not at that address", from);
    // A member that left has closed its socket; one that answers the list again is still
    // there, and the leave came from someone else.
    LanLobbyMember &member = _members[u32(index)];
    if (member.leaving_s >= 0)
        return;
    member.leaving_s = 0;
    // Clearing the ack sends the list out again, so a member that is still present answers and
    // cancels the leave.
    member.acked[MemberList] = 0;
    _groups[MemberList].changed = true;
}

// Taken only by a non-owner, and only from the owner's address. A joiner not yet let in gives up.
void LanLobby::on_owner_leaving(IpAddress from)
{
    if (is_owner() || _members.empty() || from != _members[0].address)
        return refuse("an owner-leaving message", from);
    if (_state == LanLobbyState::Joining) {
        log_message(log_category, "LAN lobby: the lobby closed before it let this machine in");
        return fail();
    }
    // Every member drops the owner, so all agree that the next member owns the lobby.
    remove_member(0);
    // The new owner never sent anything itself, so it forgets all acks and resends the list and
    // the lobby data it received to every member.
    if (is_owner()) {
        for (LanLobbyMember &member : _members)
            member.acked[MemberList] = member.acked[LobbyData] = 0;
        _groups[LobbyData].changed = true;
    }
}

// Any host answers a browser query at once with one byte. The record gives that address a fresh
// budget of lan_query_chunks lobby data chunks, which send_block spends only on the owner. At
// lan_max_lobby_queries the oldest record is dropped.
void LanLobby::on_query(IpAddress from)
{
    const u8 answer = QueryAnswer;
    send(&answer, 1, from);
    BrowserQuery *query = nullptr;
    for (BrowserQuery &q : _queries)
        if (q.address == from)
            query = &q;
    if (!query) {
        if (_queries.size() >= lan_max_lobby_queries)
            _queries.erase(0);
        _queries.push_back({from, 0, 0, 0, 0});
        query = &_queries.back();
    }
    query->acked = 0;
    query->age_s = 0;
    query->chunks_left = lan_query_chunks;
    _groups[LobbyData].changed = true;
}

// Accepted only from the owner's address while Joining or Joined. The whole list is validated
// before anything changes: count within 1..lan_max_lobby_members, size at least 11 + count *
// member_entry_bytes, and no zero or repeated id. The ack carries the hash of the whole datagram,
// which equals the owner's hash of what it sent.
void LanLobby::on_member_list(const u8 *bytes, u32 size, IpAddress from)
{
    if (is_owner() || (_state != LanLobbyState::Joined && _state != LanLobbyState::Joining) ||
        from != owner_address())
        return refuse("a member list (not from the owner)", from);
    if (size < 3)
        return refuse("a short member list", from);
    const u32 count = get_u16(bytes + 1);
    if (count == 0 || count > lan_max_lobby_members || size < 11 + member_entry_bytes * count)
        return refuse("a member list whose count does not fit", from);
    const u8 *entries = bytes + 3;
    bool listed = false;
    for (u32 i = 0; i < count; ++i) {
        const u64 id = get_u64(entries + i * member_entry_bytes);
        if (id == 0)
            return refuse("a member list with a zero id", from);
        for (u32 j = 0; j < i; ++j)
            if (get_u64(entries + j * member_entry_bytes) == id)
                return refuse("a member list with a repeated id", from);
        listed |= id == _own_id;
    }
    send_ack(MemberListAck, murmur_hash_64(bytes, size, 0), from);
    // Only a Joined machine treats its absence from the list as removal.
    if (!listed && _state == LanLobbyState::Joined) {
        log_message(log_category, "LAN lobby: the owner removed this machine from the lobby");
        return fail();
    }
    Array<LanLobbyMember> members(_allocator);
    members.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        const u8 *e = entries + i * member_entry_bytes;
        const u64 id = get_u64(e);
        const i32 old = find_member(id);
        // Known members are moved over whole, keeping their received data and acks.
        if (old >= 0) {
            members.push_back(std::move(_members[u32(old)]));
            continue;
        }
        LanLobbyMember member(_allocator);
        member.id = id;
        // The owner lists itself by loopback, so entry 0 takes the datagram's source address
        // instead. The port travels as 32 bits and is masked to 16.
        member.address = i == 0 ? from : IpAddress{get_u32(e + 8), get_u32(e + 12) & 0xFFFF};
        member.transport_port = get_u16(e + 16);
        if (id != _own_id) {
            _transport.add_peer(id, member.address.address, member.transport_port);
            const i32 retiring = find_retiring(id);
            if (retiring >= 0)
                _retiring.erase(u32(retiring));
        }
        members.push_back(std::move(member));
        _groups[MemberData].changed = true; // a new member has none of this lobby's data
    }
    for (const LanLobbyMember &old : _members) { // those left out are no longer members
        bool kept = old.id == _own_id;
        for (u32 i = 0; i < members.size() && !kept; ++i)
            kept = members[i].id == old.id;
        if (!kept)
            retire_peer(old.id, old.address);
    }
    _members = std::move(members);
    // The game server id follows the last entry, inside the size checked above.
    _game_server = get_u64(entries + count * member_entry_bytes);
}

// Lobby data is taken only from the owner, and member data from any member's address. Each
// accepted chunk is acknowledged with the hash of the block as stored, and the sender keeps
// resending until an ack carries its own block's hash.
void LanLobby::on_chunk(const u8 *bytes, u32 size, IpAddress from)
{
    if (size < chunk_header_bytes)
        return refuse("a short data chunk", from);
    const u32 total = get_u32(bytes + 1);
    const u32 index = get_u16(bytes + 5);
    const u8 *chunk = bytes + chunk_header_bytes;
    const u32 chunk_size = size - chunk_header_bytes;
    if (bytes[0] == LobbyDataChunk) {
        if (is_owner() || _members.empty() || from != _members[0].address)
            return refuse("lobby data (not from the owner)", from);
        if (!_data.store_chunk(total, index, chunk, chunk_size))
            return refuse("a lobby data chunk that does not fit its block", from);
        send_ack(LobbyDataAck, _data.hash(), from);
        return;
    }
    const i32 member = find_member_at(from);
    if (member < 0)
        return refuse("member data (not from a member)", from);
    KeyValueBlock &data = _members[u32(member)].data;
    if (!data.store_chunk(total, index, chunk, chunk_size))
        return refuse("a member data chunk that does not fit its block", from);
    send_ack(MemberDataAck, data.hash(), from);
}

// The owner matches a list ack against, in order, a waiting joiner, a live check, a member and a
// retiring peer. Returning false means nothing matched, and the caller refuses the ack.
bool LanLobby::on_member_list_ack(u64 id, u64 hash, IpAddress from)
{
    if (!is_owner())
        return false;
    const i32 pending = find_pending(id);
    if (pending >= 0 && _pending[u32(pending)].address == from)
        return true; // it answered already and waits for a place
    for (JoinCheck &check : _checks) {
        if (!check.live || check.id != id || check.address != from)
            continue;
        if (hash != check.hash)
            return true; // an answer to an older check
        // The matching hash proves the joiner receives at its address. The check ends, and the
        // joiner is refused if the wait list is full. Otherwise it is admitted at once when a
        // place is free, or it starts a new round of asking.
        check.live = false;
        if (_pending.size() >= lan_max_pending_joins) {
            send_join_reply(false, from);
            return true;
        }
        _pending.push_back({id, from, check.transport_port, 0, true});
        if (_members.size() < _max_members)
            admit(_pending.size() - 1);
        else
            ask_members_again();
        return true;
    }
    const i32 index = find_member(id);
    if (index > 0 && _members[u32(index)].address == from) {
        LanLobbyMember &member = _members[u32(index)];
        // Only the list's own hash counts: any other would, from a forger at the member's
        // address, undo the member's real answer and get it dropped as unreachable.
        if (hash != _member_list_hash) {
            ++_stats.refused;
            return true;
        }
        member.acked[MemberList] = hash;
        if (member.leaving_s >= 0) {
            member.leaving_s = -1;
            log_message(log_category, "LAN lobby: a leave for member %llx came, but it still answers; kept", hex(id));
        }
        return true;
    }
    const i32 retiring = find_retiring(id);
    if (retiring >= 0 && _retiring[u32(retiring)].address == from) {
        // A retiring peer counts as told only once it acknowledges the current list, which leaves
        // it out. Until then send_member_list keeps sending to it.
        _retiring[u32(retiring)].told |= hash == _member_list_hash;
        return true;
    }
    return false;
}

// Member list acks go to on_member_list_ack. Data acks record the hash for their group.
void LanLobby::on_ack(const u8 *bytes, u32 size, IpAddress from)
{
    if (size < ack_bytes)
        return refuse("a short acknowledgement", from);
    const u64 id = get_u64(bytes + 1);
    const u64 hash = get_u64(bytes + 9);
    if (bytes[0] == MemberListAck) {
        if (id != 0 && on_member_list_ack(id, hash, from))
            return;
        return refuse("a member list acknowledgement from no member at that address", from);
    }
    const Group group = bytes[0] == LobbyDataAck ? LobbyData : MemberData;
    const i32 member = id ? find_member(id) : -1;
    // The id must belong to another member, and the ack must come from that member's address.
    if (member >= 0 && _members[u32(member)].id != _own_id && _members[u32(member)].address == from) {
        _members[u32(member)].acked[group] = hash;
        return;
    }
    // Browsers acknowledge lobby data with id 0. Recording the hash stops send_block sending
    // chunks to that query.
    if (group == LobbyData && id == 0) {
        for (BrowserQuery &query : _queries) {
            if (query.address == from) {
                query.acked = hash;
                return;
            }
        }
    }
    const i32 retiring = id ? find_retiring(id) : -1;
    if (retiring >= 0 && _retiring[u32(retiring)].address == from)
        return; // a member let go acknowledging data it had in flight
    refuse("an acknowledgement from no member at that address", from);
}

} // namespace tallow::network

// NetworkGame: peers, slots, the host, game messages, leave requests, timeout reports and
// the dispatcher. Replicated objects are in network_game_objects.cpp.
#include "network/network_game_internal.h"

#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"

#include <cstring>
#include <ctime>

namespace tallow::network {

namespace {

const char *const log_category = "network";
// Used twice: as the minimum age of the oldest timeout report before `broken_connections` acts on
// it, and as the minimum gap between reports this machine sends about one peer.
constexpr f64 report_interval_s = 5.0;

// The default clock when the settings supply none. The user pointer is ignored.
f64 monotonic_now_s(void *)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return f64(now.tv_sec) + f64(now.tv_nsec) * 1e-9;
}

struct DispatchContext {
    NetworkGame *game;
};

} // namespace

NetworkGame::NetworkGame(IConnection &connection, const NetworkGameConfig &config, u64 own_peer_id, Allocator &parent,
                         const NetworkGameSettings &settings)
    : _allocator("network_game", parent),
      _object_allocator("network_game_objects", parent),
      _connection(connection),
      _config(config),
      _own_id(own_peer_id),
      _settings(settings),
      _peers(_allocator),
      _objects(_allocator),
      _object_index(_allocator),
      _changed(_allocator),
      _owned(_allocator),
      _held(_allocator),
      _reports(_allocator),
      _pending_destroyed(_allocator),
      _owner_counts(_allocator),
      _held_counts(_allocator),
      _freed_ids(_allocator),
      _let_out_seen(_allocator),
      _early_messages(_allocator),
      _outbox(_allocator),
      _id_generator(settings.object_id_seed),
      _synchronizers(_allocator)
{
    // After this, `now_s` can always call the clock without a null check.
    if (!_settings.clock.now_s)
        _settings.clock.now_s = monotonic_now_s;
    _last_update_s = now_s();
    // One zeroed u32 entry for each of 65536 values.
    _object_index.resize(65536);
    memset(_object_index.data(), 0, _object_index.size() * sizeof(u32));
    _owned.reserve(max_owned_objects);
    _peers.reserve(max_game_peers);
    _reports.reserve(max_timeout_reports);
    // The default synchronizer is also listed in `_synchronizers`. The destructor deletes it with
    // the default allocator.
    if (_settings.create_synchronizer) {
        _default_synchronizer = _settings.create_synchronizer(*this, _config);
        if (_default_synchronizer)
            _synchronizers.push_back(_default_synchronizer);
    }
}

NetworkGame::~NetworkGame()
{
    // Clears objects, held creations and peer records before the synchronizer is deleted.
    clear_game();
    delete_with_default_allocator(_default_synchronizer);
}

f64 NetworkGame::now_s() const { return _settings.clock.now_s(_settings.clock.user); }

i32 NetworkGame::find_peer(u64 peer) const
{
    for (u32 i = 0; i < _peers.size(); ++i)
        if (_peers[i].id == peer)
            return i32(i);
    return -1;
}

i32 NetworkGame::own_slot() const
{
    const i32 index = find_peer(_own_id);
    return index < 0 ? -1 : i32(_peers[u32(index)].slot);
}

// Returns 0 past the count. No listed peer has id 0, because `add_peer` and `receive_peer_list`
// both refuse it.
u64 NetworkGame::peer_id(u32 index) const { return index < _peers.size() ? _peers[index].id : 0; }

void NetworkGame::refuse(u64 &counter, const char *what, u64 sender)
{
    ++counter;
    // One line per kind of refusal; the counters keep the rest.
    const u32 kind = 1u << (u32(&counter - &_stats.malformed) & 31);
    if (!(_logged_kinds & kind)) {
        _logged_kinds |= kind;
        _refusal_log.log(_clock_s, log_category,
                         "network game: refused %s from peer %llx (further ones are only counted)", what,
                         static_cast<unsigned long long>(sender));
    }
}

// One array of `max_owned_objects` records per peer, constructed in place. `erase_peer` and
// `clear_game` give it back to `_object_allocator`.
ReplicationRecord *NetworkGame::new_records()
{
    auto *records = static_cast<ReplicationRecord *>(
        _object_allocator.allocate(sizeof(ReplicationRecord) * max_owned_objects, alignof(ReplicationRecord)));
    for (u32 i = 0; i < max_owned_objects; ++i)
        new (records + i) ReplicationRecord();
    return records;
}

void NetworkGame::send_to_others(const u8 *bytes, u32 size, u32 reliable)
{
    for (const NetworkPeer &peer : _peers)
        if (peer.id != _own_id)
            _connection.send(peer.id, reliable, bytes, size);
}

// Returns false when this machine is already the listed host, or when another host's connection
// still works. On a fresh start it inserts itself at the front with slot 0 and new records. On a
// takeover it moves itself to the front.
bool NetworkGame::set_host()
{
    if (_host == _own_id && has_peer(_own_id))
        return false;
    if (_host != 0 && _host != _own_id && !_connection.is_broken(_host))
        return false;
    const i32 own = find_peer(_own_id);
    if (own >= 0) {
        // Taking over from a host whose connection broke: this machine moves to the front
        // and keeps its slot, so the ids of its objects stay valid.
        NetworkPeer moved = _peers[u32(own)];
        _peers.erase(u32(own));
        _peers.insert(0, moved);
    } else {
        NetworkPeer peer;
        peer.id = _own_id;
        peer.slot = 0;
        peer.records = new_records();
        _peers.insert(0, peer);
    }
    _host = _own_id;
    // No list is sent on a fresh start, because the peer list holds no one else yet.
    if (own >= 0)
        send_peer_list(); // the others learn the new host before anything it sends as host
    return true;
}

void NetworkGame::leave()
{
    const u8 closed = u8(GameMessageType::Closed);
    // The Closed notice goes out reliably to every other peer before the local state is cleared.
    send_to_others(&closed, 1, 1);
    clear_game();
}

bool NetworkGame::add_peer(u64 peer)
{
    // Only the host adds peers. Its own id, id 0 and ids already listed are refused.
    if (_host != _own_id || peer == _own_id || peer == 0 || has_peer(peer))
        return false;
    if (_peers.size() >= max_game_peers) {
        log_message(log_category, "network game: peer list full (%u peers); %llx not added", max_game_peers,
                    static_cast<unsigned long long>(peer));
        return false;
    }
    // The lowest free slot whose id range holds no object (objects a departed peer made and
    // handed on keep their ids), else the lowest free slot: the newcomer's creations then
    // take over whatever lies under their ids.
    u32 slot = max_game_peers;
    // Pass 0 also avoids slots that still have objects. For example, with peers in slots 0 and 1
    // and leftover objects in slot 2, it picks 3. Pass 1 ignores objects and runs only if pass 0
    // found nothing.
    for (u32 pass = 0; pass < 2 && slot == max_game_peers; ++pass)
        for (u32 candidate = 0; candidate < max_game_peers; ++candidate) {
            bool used = false;
            for (const NetworkPeer &p : _peers)
                used |= p.slot == candidate;
            for (u32 i = 0; i < _objects.size() && !used && pass == 0; ++i)
                used |= _objects[i]->id >> 10 == candidate;
            if (!used) {
                slot = candidate;
                break;
            }
        }
    NetworkPeer added;
    added.id = peer;
    added.slot = slot;
    added.records = new_records();
    _peers.push_back(added);
    send_peer_list();
    admit_held(); // creations it sent before this machine took over as host
    return true;
}

// Frees the peer's records, then drops everything tied to it. The reports loop runs backwards so
// each erase leaves the indices still to visit unchanged.
void NetworkGame::erase_peer(u32 index)
{
    const u64 id = _peers[index].id;
    _object_allocator.deallocate(_peers[index].records);
    _peers.erase(index);
    drop_waiting(id);
    drop_held_of(id);
    drop_objects_of(id);
    for (u32 i = _reports.size(); i-- > 0;)
        if (_reports[i].reporter == id || _reports[i].silent == id)
            _reports.erase(i);
}

bool NetworkGame::remove_peer(u64 peer)
{
    const i32 index = find_peer(peer);
    // Only the host removes peers, and never itself.
    if (_host != _own_id || index < 0 || peer == _own_id)
        return false;
    erase_peer(u32(index));
    // `_let_out` holds at most `max_game_peers` ids. When it is full, the oldest is shifted out to
    // make room, so a 65th removal loses the first.
    if (_let_out_count == max_game_peers) {
        memmove(_let_out, _let_out + 1, sizeof(u64) * (max_game_peers - 1));
        --_let_out_count;
    }
    _let_out[_let_out_count++] = peer;
    const u8 removed = u8(GameMessageType::Removed);
    _connection.send(peer, 1, &removed, 1);
    send_peer_list();
    return true;
}

// Hands out the oldest ids first and shifts the rest down. With 5 stored and `max` 3, ids 0 to 2
// go out and 2 remain at the front.
u32 NetworkGame::take_let_out(u64 *out, u32 max)
{
    const u32 count = _let_out_count < max ? _let_out_count : max;
    memcpy(out, _let_out, sizeof(u64) * count);
    memmove(_let_out, _let_out + count, sizeof(u64) * (_let_out_count - count));
    _let_out_count -= count;
    return count;
}

void NetworkGame::request_leave()
{
    // Does nothing without a host, or when this machine is the host.
    if (_host == 0 || _host == _own_id)
        return;
    const u8 request = u8(GameMessageType::LeaveRequest);
    _connection.send(_host, 1, &request, 1);
}

void NetworkGame::send_peer_list()
{
    // The layout is a type byte, a u8 count, then 9 bytes per peer (u64 id, u8 slot), which is
    // what `receive_peer_list` checks. The first entry is the host, since `_peers[0]` is taken as
    // host on receipt.
    BitWriter writer(_message, sizeof(_message));
    writer.write_u8(u8(GameMessageType::PeerList));
    writer.write_u8(u8(_peers.size()));
    for (const NetworkPeer &peer : _peers) {
        writer.write_u64(peer.id);
        writer.write_u8(u8(peer.slot));
    }
    send_to_others(_message, writer.size_bytes(), 1);
}

void NetworkGame::clear_game()
{
    // Held creations are deleted first, then objects are dropped from the back, then the record
    // arrays are freed. Resetting `_host` to 0 makes a later Removed or Closed from the old host
    // count as refused.
    while (!_held.empty())
        delete_object(take_held(_held.size() - 1));
    while (!_objects.empty())
        drop_object(_objects.back()->id);
    for (NetworkPeer &peer : _peers)
        _object_allocator.deallocate(peer.records);
    _peers.clear();
    _host = 0;
    _owned.clear();
    _reports.clear();
    _changed.clear();
    _freed_ids.clear();
    _let_out_seen.clear();
    _outbox.clear();
    while (!_early_messages.empty())
        forget_early(_early_messages.size() - 1);
}

u32 NetworkGame::leave_requests(u64 *out, u32 max) const
{
    u32 count = 0;
    // The flags are set by LeaveRequest and are not cleared here.
    for (const NetworkPeer &peer : _peers)
        if (peer.wants_to_leave && count < max)
            out[count++] = peer.id;
    return count;
}

u32 NetworkGame::broken_connections(u64 *out, u32 max)
{
    u32 count = 0;
    for (const NetworkPeer &peer : _peers)
        if (peer.id != _own_id && count < max && _connection.is_broken(peer.id))
            out[count++] = peer.id;
    // Once the oldest report is at least 5 s old, one suspect is added. An id scores 1.1 for each
    // report it filed and 1.0 for each report naming it. Reports (A,B) and (C,B) give A 1.1 and B
    // 2.0, so B is named. A lone (A,B) names A. Ties go to the reporter.
    if (count < max && !_reports.empty() && _clock_s - _reports[0].time_s >= report_interval_s) {
        const u64 a = _reports[0].reporter, b = _reports[0].silent;
        f64 score_a = 0, score_b = 0;
        for (const TimeoutReport &report : _reports) {
            score_a += (report.reporter == a ? 1.1 : 0) + (report.silent == a ? 1.0 : 0);
            score_b += (report.reporter == b ? 1.1 : 0) + (report.silent == b ? 1.0 : 0);
        }
        out[count++] = score_a >= score_b ? a : b;
    }
    return count;
}

u32 NetworkGame::silent_peers(u64 *out, u32 max, f32 seconds)
{
    u32 count = 0;
    for (const NetworkPeer &peer : _peers)
        if (peer.id != _own_id && count < max &&
            (_connection.is_broken(peer.id) || _connection.silence_s(peer.id) >= seconds))
            out[count++] = peer.id;
    return count;
}

bool NetworkGame::send_game_message(u64 peer, const void *bytes, u32 size, u32 *out_sequence)
{
    // Refused when the size is over the limit, or when the pointer is null with a nonzero size.
    // Nothing is sent to this machine itself or to a peer whose connection is broken.
    if (size > max_game_message_bytes || (size > 0 && !bytes)) {
        log_message(log_category, "network game: game message of %u bytes not sent (at most %u)", size,
                    max_game_message_bytes);
        return false;
    }
    if (!_connection.is_broken(peer) && peer != _own_id) {
        // The Game type byte goes in front, so the message takes `size` + 1 bytes of `_message`.
        _message[0] = u8(GameMessageType::Game);
        if (size)
            memcpy(_message + 1, bytes, size);
        const u32 sequence = _connection.send(peer, 1, _message, size + 1);
        // 0 is also a first sequence; the channel says whether the send was taken.
        if (_connection.status(peer, sequence) != PacketStatus::Expired) {
            if (out_sequence)
                *out_sequence = sequence;
            return true;
        }
    }
    return false;
}

void NetworkGame::send_timeout_reports()
{
    for (NetworkPeer &peer : _peers) {
        // Reports only on peers with broken connections, and never on itself or the host, the
        // report's recipient.
        if (peer.id == _own_id || peer.id == _host || !_connection.is_broken(peer.id))
            continue;
        // At most one report per peer every 5 s. The report is a type byte and the peer id as 8
        // little-endian bytes.
        if (_clock_s - peer.last_report_s <= report_interval_s)
            continue;
        peer.last_report_s = _clock_s;
        u8 report[9];
        report[0] = u8(GameMessageType::TimeoutReport);
        for (u32 i = 0; i < 8; ++i)
            report[1 + i] = u8(peer.id >> (8 * i));
        _connection.send(_host, 1, report, sizeof(report));
    }
}

void NetworkGame::update(const GameMessageCallback &messages, const ObjectEventCallback &objects)
{
    _messages = messages;
    _objects_callback = objects;
    _in_update = true;
    // Destroyed events queued since the last update are delivered before anything else, under the
    // new callbacks.
    for (const PendingEvent &event : _pending_destroyed)
        if (_objects_callback.function)
            _objects_callback.function(_objects_callback.user, event.id, ObjectEvent::Destroyed, event.peer);
    _pending_destroyed.clear();

    const f64 now = now_s();
    f32 dt = f32(now - _last_update_s);
    // The negated comparison also turns a NaN dt into 0, so `_clock_s` never moves backwards.
    if (!(dt >= 0))
        dt = 0;
    _last_update_s = now;
    _clock_s += dt;

    admit_held(); // lets go of held creations that waited too long
    admit_early_creations();
    drop_unclaimed();
    send_objects(dt);
    _connection.update(dt);
    // Received messages are dispatched after the connection's update and before `flush`, so any
    // replies they queue go out this frame. `apply_changes` then sees what arrived.
    _connection.receive(make_receive_handler(on_receive, DispatchContext{this}));
    _connection.flush();
    apply_changes(dt);
    if (_host != 0 && _host != _own_id)
        send_timeout_reports();
    _in_update = false;
}

void NetworkGame::on_receive(void *context, u64 peer, u32 sequence, const u8 *bytes, u32 size, f32 delay_s,
                             DeliveryKind kind)
{
    static_cast<DispatchContext *>(context)->game->receive_delivery(peer, sequence, bytes, size, delay_s, kind);
}

void NetworkGame::receive_delivery(u64 sender, u32 sequence, const u8 *bytes, u32 size, f32 delay_s, DeliveryKind kind)
{
    // One delivery packs several messages. Each loop reads a type byte and dispatches. A false
    // handler result or a reader overflow drops the rest.
    BitReader reader(bytes, size);
    while (reader.remaining_bytes() > 0 && !reader.has_overflowed()) {
        const u8 type = reader.read_u8();
        bool go_on = true;
        // Every message but object updates and control messages is sent reliably; in the
        // unreliable bytes it can only be forged (they come with no sequence to check).
        if (kind != DeliveryKind::Reliable && type < first_control_type &&
            type != u8(GameMessageType::ObjectUpdate)) {
            refuse(_stats.not_reliable, "a message sent only reliably, in unreliable bytes", sender);
            return;
        }
        switch (type) {
        case u8(GameMessageType::Game): {
            if (!_messages.function)
                return; // no receiver: its length is unknown, so nothing after it can be read
            const u8 *start = reader.cursor();
            const u32 remaining = reader.remaining_bytes();
            // The receiver returns where its message ends. Null stops the delivery.
            const u8 *next = _messages.function(_messages.user, sender, start, remaining);
            if (!next)
                return;
            // For example, with 10 bytes remaining, `next` must lie between `start` and `start` +
            // 10 inclusive.
            if (next < start || next > start + remaining) {
                refuse(_stats.malformed, "a game message whose receiver pointed outside it", sender);
                return;
            }
            go_on = reader.skip_bytes(u32(next - start));
            break;
        }
        case u8(GameMessageType::PeerList):
            go_on = receive_peer_list(sender, reader);
            break;
        case u8(GameMessageType::Removed):
        case u8(GameMessageType::Closed):
            // Only the current host may remove this machine or close the game.
            if (sender != _host || _host == 0) {
                refuse(_stats.not_from_host, "a removal or closing", sender);
                break;
            }
            clear_game();
            break;
        case u8(GameMessageType::LeaveRequest): {
            // Any listed sender may set its own flag. The host reads the flags through
            // `leave_requests`.
            const i32 index = find_peer(sender);
            if (index >= 0)
                _peers[u32(index)].wants_to_leave = true;
            break;
        }
        case u8(GameMessageType::ObjectCreated):
            go_on = receive_object_created(sender, sequence, reader);
            break;
        case u8(GameMessageType::ObjectDestroyed):
            go_on = receive_object_destroyed(sender, reader);
            break;
        case u8(GameMessageType::ObjectUpdate):
            go_on = receive_object_update(sender, sequence, delay_s, reader);
            break;
        case u8(GameMessageType::Migration):
            go_on = receive_migration(sender, reader);
            break;
        case u8(GameMessageType::HandedOn):
            go_on = receive_object_handed_on(sender, sequence, reader);
            break;
        case u8(GameMessageType::ResendObjects):
            receive_resend_request(sender);
            break;
        case u8(GameMessageType::TimeoutReport): {
            const u64 silent = reader.read_u64();
            if (reader.has_overflowed())
                break;
            bool known = false;
            for (const TimeoutReport &report : _reports)
                known |= report.reporter == sender && report.silent == silent;
            // Kept only if the pair (reporter, silent) is new, both ids are listed, and the list
            // is below `max_timeout_reports`.
            if (!known && has_peer(sender) && has_peer(silent) && _reports.size() < max_timeout_reports)
                _reports.push_back({sender, silent, _clock_s});
            break;
        }
        default:
            if (type >= first_control_type) {
                go_on = _connection.handle_control_message(sender, type, reader);
                break;
            }
            refuse(_stats.malformed, "an unknown message type", sender);
            return;
        }
        if (!go_on || reader.has_overflowed())
            return;
    }
}

bool NetworkGame::receive_peer_list(u64 sender, BitReader &reader)
{
    const u32 count = reader.read_u8();
    // Checked before reading any entry. A count of 3, for example, needs 27 bytes left.
    if (reader.has_overflowed() || reader.remaining_bytes() < count * 9) {
        refuse(_stats.bad_peer_list, "a peer list longer than its message", sender);
        return false;
    }
    // Sized 255 because the count is a u8.
    u64 ids[255];
    u32 slots[255];
    // Every entry is read even when invalid, so the reader ends after the list. All ids must be
    // nonzero and all slots below `max_game_peers`, with no id or slot repeated.
    bool valid = count <= max_game_peers;
    for (u32 i = 0; i < count; ++i) {
        ids[i] = reader.read_u64();
        slots[i] = reader.read_u8();
        valid &= ids[i] != 0 && slots[i] < max_game_peers;
        for (u32 j = 0; j < i; ++j)
            valid &= ids[j] != ids[i] && slots[j] != slots[i];
    }
    if (!valid) {
        refuse(_stats.bad_peer_list, "a peer list with repeated ids or slots, or over 64 peers", sender);
        return true; // the message was read whole; the rest of the delivery stands
    }
    const bool from_host = _host != 0 && sender == _host;
    // A game's host is its lobby's game server: once the lobby names one, a first list
    // from anyone else is refused, however soon it comes.
    const bool first_list =
        _host == 0 && count > 0 && ids[0] == sender && (_expected_host == 0 || sender == _expected_host);
    const bool takeover = _host != 0 && sender != _host && count > 0 && ids[0] == sender && has_peer(sender) &&
                          _connection.is_broken(_host);
    if (!from_host && !first_list && !takeover) {
        refuse(_stats.not_from_host, "a peer list", sender);
        return true;
    }
    u64 before[max_game_peers];
    const u32 before_count = _peers.size();
    for (u32 i = 0; i < before_count; ++i)
        before[i] = _peers[i].id;
    // Reorders the local list to match the message. Peers already known keep their records. Those
    // beyond the count are then erased from the back. For example, a local [A,B,C] and a message
    // [B,A] leave [B,A], with C erased.
    for (u32 i = 0; i < count; ++i) {
        const i32 index = find_peer(ids[i]);
        if (index >= 0) {
            NetworkPeer moved = _peers[u32(index)];
            moved.slot = slots[i];
            _peers.erase(u32(index));
            _peers.insert(i, moved);
        } else {
            NetworkPeer added;
            added.id = ids[i];
            added.slot = slots[i];
            added.records = new_records();
            _peers.insert(i, added);
        }
    }
    while (_peers.size() > count)
        erase_peer(_peers.size() - 1);
    _host = count > 0 ? _peers[0].id : 0;
    note_list_change(before, before_count);
    admit_held();
    apply_waiting_migrations();
    return true;
}

void NetworkGame::note_list_change(const u64 *before, u32 before_count)
{
    // Ids that disappeared, other than this machine's own, are remembered with the time. At the
    // cap, the oldest entry is dropped.
    for (u32 i = 0; i < before_count; ++i)
        if (!has_peer(before[i]) && before[i] != _own_id) {
            if (_let_out_seen.size() >= max_game_peers)
                _let_out_seen.erase(0);
            _let_out_seen.push_back({before[i], _clock_s});
        }
    // A peer named again: what it sent while out may have come after the list that let it
    // out and before this one, where the host refused it. Held creations from it go, and it
    // sends what it owns again (a creation it made since it is back may have been among them).
    for (u32 k = _let_out_seen.size(); k-- > 0;) {
        const u64 peer = _let_out_seen[k].peer;
        if (!has_peer(peer))
            continue;
        _let_out_seen.erase(k);
        drop_held_of(peer);
        const u8 request = u8(GameMessageType::ResendObjects);
        _connection.send(peer, 1, &request, 1);
    }
}

void NetworkGame::apply_waiting_migrations()
{
    // Collected first: a migration's callback may destroy objects or end the game.
    Array<u32> waiting(_allocator);
    // Only ids are collected. `apply_pending` is then given an id, not a pointer that a callback
    // could leave dangling.
    for (const GameObject *object : _objects)
        if (object->pending_count != 0)
            waiting.push_back(object->id);
    for (u32 id : waiting)
        apply_pending(id);
}

} // namespace tallow::network

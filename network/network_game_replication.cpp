// NetworkGame: replication of field changes. The owner sends each other peer the object's
// creation once, reliably, then unreliable deltas of the changed fields, and sends again
// whatever a lost datagram carried; receivers keep a copy and may blend received values in
// over time.
#include "network/field_codec.h"
#include "network/network_game_internal.h"

#include <cstring>

namespace tallow::network {

u32 NetworkGame::object_room(u64 peer)
{
    // A peer with no channel yet gets one, with an empty ring, on the first send.
    u32 expected;
    if (!_connection.receive_point(peer, &expected))
        return _connection.is_broken(peer) ? 0 : max_reliable_payload_bytes;
    const u32 free = _connection.reliable_free(peer);
    if (free <= reliable_reserve_bytes)
        return 0;
    const u32 room = free - reliable_reserve_bytes;
    return room < max_reliable_payload_bytes ? room : max_reliable_payload_bytes;
}

bool NetworkGame::has_waiting(u64 peer) const
{
    for (u32 at = 0; at < _outbox.size();) {
        u64 to;
        u16 size;
        memcpy(&to, _outbox.data() + at, 8);
        memcpy(&size, _outbox.data() + at + 8, 2);
        if (to == peer)
            return true;
        at += 10 + size;
    }
    return false;
}

void NetworkGame::send_object_message(u64 peer, const u8 *bytes, u32 size)
{
    // Sent now only behind nothing that waits for the same peer, so every peer gets its
    // object messages in the order they were made (a creation before its hand-over, a
    // hand-over before its object's destruction).
    if (!has_waiting(peer) && size <= object_room(peer)) {
        _connection.send(peer, 1, bytes, size);
        return;
    }
    if (_connection.is_broken(peer))
        return; // nothing reaches it any more
    const u32 at = _outbox.size();
    const u16 size16 = u16(size);
    _outbox.resize(at + 10 + size);
    memcpy(_outbox.data() + at, &peer, 8);
    memcpy(_outbox.data() + at + 8, &size16, 2);
    memcpy(_outbox.data() + at + 10, bytes, size);
}

void NetworkGame::send_waiting()
{
    // Oldest first, as far as each peer's channel has room; a message that does not fit
    // holds back the later ones to its peer. Those to a peer that left or whose channel
    // broke go nowhere.
    u64 held_back[max_game_peers];
    u32 held_count = 0;
    u32 kept = 0;
    for (u32 at = 0; at < _outbox.size();) {
        u64 peer;
        u16 size;
        memcpy(&peer, _outbox.data() + at, 8);
        memcpy(&size, _outbox.data() + at + 8, 2);
        const u32 length = 10 + size;
        bool blocked = false;
        for (u32 k = 0; k < held_count && !blocked; ++k)
            blocked = held_back[k] == peer;
        const bool gone = !has_peer(peer) || _connection.is_broken(peer);
        if (!gone && !blocked && size <= object_room(peer)) {
            _connection.send(peer, 1, _outbox.data() + at + 10, size);
        } else if (!gone) {
            if (!blocked && held_count < max_game_peers)
                held_back[held_count++] = peer;
            memmove(_outbox.data() + kept, _outbox.data() + at, length);
            kept += length;
        }
        at += length;
    }
    _outbox.resize(kept);
}

void NetworkGame::drop_waiting(u64 peer)
{
    u32 kept = 0;
    for (u32 at = 0; at < _outbox.size();) {
        u64 to;
        u16 size;
        memcpy(&to, _outbox.data() + at, 8);
        memcpy(&size, _outbox.data() + at + 8, 2);
        const u32 length = 10 + size;
        if (to != peer) {
            memmove(_outbox.data() + kept, _outbox.data() + at, length);
            kept += length;
        }
        at += length;
    }
    _outbox.resize(kept);
}

void NetworkGame::send_objects(f32 dt_s)
{
    for (ISynchronizer *synchronizer : _synchronizers)
        synchronizer->write(dt_s);
    send_waiting();
    // Peers with object messages still waiting get no creation before those go out.
    u64 waiting = 0;
    for (u32 p = 0; p < _peers.size() && !_outbox.empty(); ++p)
        waiting |= u64(has_waiting(_peers[p].id)) << p;
    for (u32 i = 0; i < _owned.size(); ++i) {
        GameObject *object = find_object(_owned[i]);
        if (!object)
            continue;
        for (u32 p = 0; p < _peers.size(); ++p) {
            NetworkPeer &peer = _peers[p];
            if (peer.id == _own_id)
                continue;
            ReplicationRecord &r = peer.records[i];
            if (r.state == 0) {
                // One creation per update in all, when its channel has room for it.
                if (waiting >> p & 1 || write_creation(*object) > object_room(peer.id))
                    continue;
                send_creation(*object, peer.id, r);
                return;
            }
            if (r.state == 1) {
                if (!_connection.acked(peer.id, r.creation_sequence))
                    continue;
                r.state = 2;
            }
            send_update(*object, peer.id, r);
        }
    }
}

u32 NetworkGame::write_creation(const GameObject &object)
{
    // An object this machine made and never handed on goes as a plain creation; any other
    // carries its creator and hand-over count, by which peers order it among hand-overs.
    const GameObjectType &type = *object.type;
    BitWriter writer(_message, sizeof(_message));
    if (object.creator == _own_id && object.handovers == 0) {
        writer.write_u8(u8(GameMessageType::ObjectCreated));
        writer.write_bits(object.type_index, 8);
        writer.write_bits(object.id, 16);
    } else {
        writer.write_u8(u8(GameMessageType::HandedOn));
        writer.write_bits(object.type_index, 8);
        writer.write_bits(object.id, 16);
        writer.write_u64(object.creator);
        writer.write_bits(object.handovers, 16);
    }
    writer.write_bytes(object.state, type.state_size);
    return writer.size_bytes();
}

void NetworkGame::send_creation(const GameObject &object, u64 peer, ReplicationRecord &r)
{
    const u32 sequence = _connection.send(peer, 1, _message, write_creation(object));
    // The creation carries every change made so far.
    r = ReplicationRecord();
    r.state = 1;
    r.creation_sequence = sequence;
    r.acknowledged = r.sent = object.change_count;
}

namespace {
// Makes room in a full in-flight list by forgetting the entry closest after its
// predecessor (never the oldest or the newest). The entries then spread over everything
// in flight however long acknowledgements take, so one of them is always old enough to be
// settled soon; dropping the oldest instead would leave none settled while acknowledgements
// lag by more than the list's length, and the acknowledged count would never move.
void forget_in_flight(ReplicationRecord &r)
{
    u32 victim = 1;
    for (u32 k = 2; k + 1 < r.in_flight_count; ++k)
        if (r.in_flight[k].sequence - r.in_flight[k - 1].sequence <
            r.in_flight[victim].sequence - r.in_flight[victim - 1].sequence)
            victim = k;
    memmove(r.in_flight + victim, r.in_flight + victim + 1, sizeof(InFlightUpdate) * (r.in_flight_count - victim - 1));
    const u8 below = r.in_flight_all & u8((1u << victim) - 1);
    r.in_flight_all = u8(below | ((r.in_flight_all >> (victim + 1)) << victim));
    --r.in_flight_count;
}
} // namespace

void NetworkGame::send_update(const GameObject &object, u64 peer, ReplicationRecord &r)
{
    const GameObjectType &type = *object.type;
    // What became of the updates in flight: an acknowledged one moves the acknowledged
    // change count on (acknowledgements are cumulative, so any order is fine); one resent or
    // expired was lost, or may have been, and is forgotten, its changes still unacknowledged.
    bool lost = false;
    const InFlightUpdate *queued = nullptr; // an update in the datagram not sent yet
    u32 kept = 0;
    u8 kept_all = 0;
    for (u32 k = 0; k < r.in_flight_count; ++k) {
        const InFlightUpdate entry = r.in_flight[k];
        const bool all = r.in_flight_all >> k & 1;
        const PacketStatus status = _connection.status(peer, entry.sequence);
        if (status == PacketStatus::Acknowledged) {
            if (sequence_before(r.acknowledged, entry.change_count))
                r.acknowledged = entry.change_count;
            if (all)
                r.all_fields = false;
            continue;
        }
        if (status == PacketStatus::Resent || status == PacketStatus::Expired) {
            lost = true;
            continue;
        }
        kept_all |= u8(all) << kept;
        r.in_flight[kept++] = entry;
    }
    r.in_flight_count = u8(kept);
    r.in_flight_all = kept_all;
    if (kept > 0 && _connection.status(peer, r.in_flight[kept - 1].sequence) == PacketStatus::NotSent)
        queued = &r.in_flight[kept - 1];

    const u32 all = (1u << type.field_count) - 1;
    const bool unacknowledged = r.all_fields || object.change_count != r.acknowledged;
    // The fields the peer may lack: changed since the acknowledged count, or since the
    // update already waiting in the same datagram.
    const u32 since = queued ? queued->change_count : r.acknowledged;
    u32 mask = 0;
    if (queued) {
        if (object.change_count == queued->change_count)
            return;
    } else if (!unacknowledged) {
        return;
    } else if (object.change_count == r.sent && !lost && _clock_s - r.last_send_s < update_retry_s) {
        return; // nothing new, and the newest update may still arrive
    }
    if (r.all_fields && !queued)
        mask = all;
    else
        for (u32 f = 0; f < type.field_count; ++f)
            if (sequence_before(since, object.changed_at[f]))
                mask |= 1u << f;

    BitWriter writer(_message, sizeof(_message));
    write_object_update_head(writer, object.id, object.type_index, type.field_count, mask);
    for (u32 f = 0; f < type.field_count; ++f)
        if (mask & (1u << f))
            write_field(writer, type.fields[f], object.state + type.field_offset(f));
    writer.flush();
    const u32 sequence = _connection.send(peer, 0, _message, writer.size_bytes());
    if (_connection.status(peer, sequence) == PacketStatus::Expired)
        return; // the channel is gone; nothing was sent
    if (queued && queued->sequence == sequence) {
        // The same datagram: together its updates carry every change since the first's base.
        r.in_flight[r.in_flight_count - 1].change_count = object.change_count;
    } else {
        if (r.in_flight_count == max_in_flight_updates)
            forget_in_flight(r);
        // An update that carries only the changes since one in a datagram that went out
        // meanwhile (the connection sent it to make room) proves nothing on its own: its
        // acknowledgement moves nothing on, and the changes go out whole on the next retry.
        const u32 brings_to = queued ? r.acknowledged : object.change_count;
        r.in_flight_all |= u8(!queued && mask == all && r.all_fields) << r.in_flight_count;
        r.in_flight[r.in_flight_count++] = {sequence, brings_to};
    }
    r.sent = object.change_count;
    r.last_send_s = _clock_s;
}

bool NetworkGame::receive_object_update(u64 sender, u32 sequence, f32 delay_s, BitReader &reader)
{
    const u32 id = reader.read_bits(16);
    const u32 type_index = reader.read_bits(8);
    const GameObjectType *update_type = _config.object_type(type_index);
    if (reader.has_overflowed() || !update_type) {
        refuse(_stats.malformed, "an object update of an unknown type or cut short", sender);
        return false;
    }
    // The object the update is for: a held creation of the sender's, else the object under
    // the id when it is of the update's type. An update of an object not here (destroyed,
    // refused, or an earlier one under the id) is read past; the rest of the datagram stands.
    GameObject *object = _held.empty() || held_of(sender) == 0 ? nullptr : find_held(sender, id);
    const bool held = object && object->type_index == type_index;
    if (!held) {
        object = find_object(id);
        if (object && object->type_index != type_index)
            object = nullptr;
    }
    // The creator sends updates only once its creation is acknowledged, so one from a
    // datagram at or before the creation's was about an earlier object under this id.
    if (object && object->owner == sender && object->has_creation_sequence &&
        sequence_difference(sequence, object->creation_sequence) <= 0)
        object = nullptr;
    if (!object) {
        ++_stats.absent_object;
        const u32 mask = reader.read_bits(update_type->field_count);
        for (u32 f = 0; f < update_type->field_count; ++f) {
            u8 value[16];
            if ((mask & (1u << f)) && !read_field(reader, update_type->fields[f], value))
                return false;
        }
        reader.align();
        return !reader.has_overflowed();
    }
    const GameObjectType &type = *object->type;
    const bool foreign = object->owner != sender || sender == _own_id;
    // A listed peer's update of an object someone else owns is kept aside: it may be the
    // new owner, whose migration has not arrived yet. Anything else foreign is dropped.
    // A kept claim (another peer's handed-on creation) is not displaced by updates.
    const bool early = foreign && object->owner != _own_id && sender != _own_id &&
                       !(object->early_claim && object->early_sender != sender);
    if (early && object->early_sender != sender) {
        object->early_sender = sender;
        object->early_fields = 0;
        object->early_claim = false;
        if (!object->early_state)
            object->early_state = static_cast<u8 *>(_object_allocator.allocate(type.state_size ? type.state_size : 1, 8));
    }
    if (foreign && !early)
        refuse(_stats.not_from_owner, "an update of an object it does not own", sender);
    // Read through but not taken when its datagram lies outside the window round the
    // receive point (a replay, or a forgery far ahead).
    bool outside = false;
    u32 expected = 0;
    if (_connection.receive_point(sender, &expected)) {
        const i32 ahead = sequence_difference(sequence, expected);
        outside = ahead >= i32(update_window_ahead) || ahead < -i32(max_update_reorder) - 1;
        if (outside)
            refuse(_stats.outside_window, "an update from a datagram far behind or ahead of the receive point",
                   sender);
    }
    const f64 target_time = _clock_s + blend_lead_s - delay_s;
    const u32 mask = reader.read_bits(type.field_count);
    bool changed = false;
    for (u32 f = 0; f < type.field_count; ++f) {
        if (!(mask & (1u << f)))
            continue;
        const FieldDescriptor &descriptor = type.fields[f];
        u8 value[16];
        if (!read_field(reader, descriptor, value))
            return false;
        if (!value_is_finite(descriptor.field_type(), value)) {
            refuse(_stats.bad_value, "an object update with a NaN or infinite value", sender);
            continue;
        }
        if (outside)
            continue;
        if (early && !((object->early_fields & (1u << f)) && older_update(sequence, object->early_sequence[f]))) {
            object->early_fields |= 1u << f;
            object->early_sequence[f] = sequence;
            memcpy(object->early_state + type.field_offset(f), value, field_size(descriptor.field_type()));
        }
        if (foreign)
            continue;
        // Each field keeps the sequence of the datagram its value came in, so an older
        // update arriving late loses only the fields a newer one has already set.
        if ((object->sequenced_fields & (1u << f)) && older_update(sequence, object->field_sequence[f])) {
            ++_stats.stale_fields;
            continue;
        }
        object->sequenced_fields |= 1u << f;
        object->field_sequence[f] = sequence;
        if (object->targets && descriptor.interpolate && !held) {
            FieldTarget &target = object->targets[f];
            target.time_s = target_time;
            memcpy(target.value, value, field_size(descriptor.field_type()));
            target.active = true;
        } else {
            memcpy(object->state + type.field_offset(f), value, field_size(descriptor.field_type()));
        }
        changed = true;
    }
    reader.align();
    if (changed && !object->queued && !held) {
        object->queued = true;
        _changed.push_back(id);
    }
    return !reader.has_overflowed();
}

void NetworkGame::apply_changes(f32 dt_s)
{
    // Still-blending ids gather at the front, finished ones behind them; synchronizers get
    // both, then the list keeps the front.
    u32 blending = 0;
    Array<u32> &list = _changed;
    for (u32 i = 0; i < list.size(); ++i) {
        GameObject *object = find_object(list[i]);
        bool done = true;
        if (object && object->targets) {
            const GameObjectType &type = *object->type;
            for (u32 f = 0; f < type.field_count; ++f) {
                FieldTarget &target = object->targets[f];
                if (!target.active)
                    continue;
                const FieldDescriptor &descriptor = type.fields[f];
                if (blend_field(descriptor, object->state + type.field_offset(f), target.value, target.time_s,
                                _clock_s, dt_s))
                    target.active = false;
                else
                    done = false;
            }
        }
        if (object && done)
            object->queued = false;
        if (!done) {
            const u32 id = list[i];
            for (u32 k = i; k > blending; --k)
                list[k] = list[k - 1];
            list[blending++] = id;
        }
    }
    for (ISynchronizer *synchronizer : _synchronizers)
        synchronizer->apply(dt_s, list.data(), list.size());
    list.resize(blending);
}

} // namespace tallow::network

// NetworkGame: replicated game objects. The owner sends each other peer the creation once,
// reliably, then unreliable deltas of the changed fields, and sends again whatever a lost
// datagram carried; receivers keep a copy and may blend received values in over time.
#include "network/field_codec.h"
#include "network/network_game_internal.h"

#include "foundation/log.h"

#include <cmath>
#include <cstring>

namespace tallow::network {

namespace {
const char *const log_category = "network";
constexpr f64 blend_lead_s = 0.015;
constexpr u32 no_object = 0xFFFFFFFFu;

// The number of f32 components of a field of this type that must be finite.
u32 float_components(FieldType type)
{
    switch (type) {
    case FieldType::Float: return 1;
    case FieldType::Vector3: return 3;
    case FieldType::Quaternion: return 4;
    default: return 0;
    }
}

bool value_is_finite(FieldType type, const u8 *value)
{
    for (u32 i = 0; i < float_components(type); ++i) {
        f32 component;
        memcpy(&component, value + 4 * i, 4);
        if (!std::isfinite(component))
            return false;
    }
    return true;
}

// True when a value from datagram `sequence` is older than the one a field holds from
// datagram `held`. A held sequence more than `max_update_reorder` ahead came from no
// datagram the owner sent lately (a forgery from its address, or from before a long
// silence), and is overwritten rather than let freeze the field.
bool older_update(u32 sequence, u32 held)
{
    const i32 behind = sequence_difference(held, sequence);
    return behind > 0 && behind <= i32(max_update_reorder);
}

bool state_is_finite(const GameObjectType &type, const u8 *state)
{
    for (u32 f = 0; f < type.field_count; ++f)
        if (!value_is_finite(type.fields[f].field_type(), state + type.field_offset(f)))
            return false;
    return true;
}
} // namespace

void NetworkGame::change_count(Array<OwnerCount> &counts, u64 owner, i32 change)
{
    for (u32 i = 0; i < counts.size(); ++i)
        if (counts[i].owner == owner) {
            counts[i].objects = u32(i32(counts[i].objects) + change);
            if (counts[i].objects == 0) {
                counts[i] = counts.back();
                counts.pop_back();
            }
            return;
        }
    if (change > 0)
        counts.push_back({owner, u32(change), false});
}

u32 NetworkGame::count_of(const Array<OwnerCount> &counts, u64 owner)
{
    for (const OwnerCount &count : counts)
        if (count.owner == owner)
            return count.objects;
    return 0;
}

void NetworkGame::count_owner(u64 owner, i32 change)
{
    change_count(_owner_counts, owner, change);
}

u32 NetworkGame::objects_of(u64 owner) const
{
    return count_of(_owner_counts, owner);
}

GameObject *NetworkGame::find_object(u32 id) const
{
    if (id >= _object_index.size() || _object_index[id] == 0)
        return nullptr;
    return _objects[_object_index[id] - 1];
}

const u8 *NetworkGame::object_state(u32 id) const
{
    const GameObject *object = find_object(id);
    return object ? object->state : nullptr;
}

const GameObjectType *NetworkGame::object_type(u32 id) const
{
    const GameObject *object = find_object(id);
    return object ? object->type : nullptr;
}

u64 NetworkGame::object_owner(u32 id) const
{
    const GameObject *object = find_object(id);
    return object ? object->owner : 0;
}

void NetworkGame::make_field_buffer(GameObject &object)
{
    if (object.targets || !object.type->has_interpolating_field())
        return;
    object.targets = static_cast<FieldTarget *>(
        _object_allocator.allocate(sizeof(FieldTarget) * max_object_fields, alignof(FieldTarget)));
    memset(static_cast<void *>(object.targets), 0, sizeof(FieldTarget) * max_object_fields);
}

void write_object_update_head(BitWriter &writer, u32 id, u32 type_index, u32 field_count, u32 mask)
{
    writer.write_u8(u8(GameMessageType::ObjectUpdate));
    writer.write_bits(id, 16);
    writer.write_bits(type_index, 8);
    writer.write_bits(mask, field_count);
}

GameObject *NetworkGame::new_object(u32 id, u64 owner, u32 type_index, const u8 *state)
{
    const GameObjectType *type = _config.object_type(type_index);
    auto *object = make_new<GameObject>(_object_allocator);
    object->id = id;
    object->owner = owner;
    object->creator = owner;
    object->type_index = type_index;
    object->type = type;
    object->state = static_cast<u8 *>(_object_allocator.allocate(type->state_size ? type->state_size : 1, 8));
    memcpy(object->state, state, type->state_size);
    return object;
}

void NetworkGame::delete_object(GameObject *object)
{
    _object_allocator.deallocate(object->targets);
    _object_allocator.deallocate(object->early_state);
    _object_allocator.deallocate(object->state);
    delete_with_allocator(_object_allocator, object);
}

GameObject *NetworkGame::make_object(u32 id, u64 owner, u32 type_index, const u8 *state)
{
    GameObject *object = new_object(id, owner, type_index, state);
    if (owner != _own_id)
        make_field_buffer(*object);
    _objects.push_back(object);
    _object_index[id] = _objects.size();
    count_owner(owner, 1);
    return object;
}

void NetworkGame::free_object(u32 id)
{
    GameObject *object = find_object(id);
    if (!object)
        return;
    if (object->queued)
        for (u32 i = 0; i < _changed.size(); ++i)
            if (_changed[i] == id) {
                _changed.erase(i);
                break;
            }
    const u32 index = _object_index[id] - 1;
    _object_index[id] = 0;
    if (index + 1 != _objects.size()) {
        _objects[index] = _objects.back();
        _object_index[_objects[index]->id] = index + 1;
    }
    _objects.pop_back();
    count_owner(object->creator, -1);
    delete_object(object);
}

GameObject *NetworkGame::find_held(u64 sender, u32 id) const
{
    for (GameObject *held : _held)
        if (held->id == id && held->owner == sender)
            return held;
    return nullptr;
}

GameObject *NetworkGame::take_held(u32 index)
{
    GameObject *held = _held[index];
    _held.erase(index);
    count_held(held->owner, -1);
    return held;
}

void NetworkGame::count_held(u64 owner, i32 change)
{
    change_count(_held_counts, owner, change);
}

u32 NetworkGame::held_of(u64 owner) const
{
    return count_of(_held_counts, owner);
}

void NetworkGame::drop_held_of(u64 peer)
{
    for (u32 i = _held.size(); i-- > 0;)
        if (_held[i]->owner == peer) {
            delete_object(take_held(i));
            ++_stats.held_dropped;
        }
}

void NetworkGame::raise(u32 id, ObjectEvent event, u64 peer)
{
    for (ISynchronizer *synchronizer : _synchronizers)
        synchronizer->object_event(id, event);
    if (_objects_callback.function)
        _objects_callback.function(_objects_callback.user, id, event, peer);
}

void NetworkGame::drop_object(u32 id)
{
    GameObject *object = find_object(id);
    if (!object)
        return;
    const u64 owner = object->owner;
    if (owner == _own_id)
        remove_owned(id);
    // Synchronizers must let go of the object now; the script hears of it in an update.
    for (ISynchronizer *synchronizer : _synchronizers)
        synchronizer->object_event(id, ObjectEvent::Destroyed);
    if (_in_update && _objects_callback.function)
        _objects_callback.function(_objects_callback.user, id, ObjectEvent::Destroyed, owner);
    else
        _pending_destroyed.push_back({id, owner});
    free_object(id);
}

void NetworkGame::drop_objects_of(u64 peer)
{
    for (u32 i = _objects.size(); i-- > 0;)
        if (i < _objects.size() && _objects[i]->owner == peer)
            drop_object(_objects[i]->id);
}

void NetworkGame::remove_owned(u32 id)
{
    for (u32 i = 0; i < _owned.size(); ++i) {
        if (_owned[i] != id)
            continue;
        const u32 last = _owned.size() - 1;
        _owned[i] = _owned[last];
        for (NetworkPeer &peer : _peers) {
            peer.records[i] = peer.records[last];
            peer.records[last] = ReplicationRecord();
        }
        _owned.pop_back();
        return;
    }
}

u32 NetworkGame::create_object(u32 type_index, const u8 *state)
{
    const GameObjectType *type = _config.object_type(type_index);
    const i32 slot = own_slot();
    if (!type || !state || slot < 0) {
        log_message(log_category, "network game: object not created (%s)",
                    !type ? "unknown type" : !state ? "no state" : "this machine is not in the game");
        return no_object;
    }
    if (_owned.size() >= max_owned_objects) {
        log_message(log_category, "network game: object not created: %u objects owned already", max_owned_objects);
        return no_object;
    }
    // Every other peer refuses a creator's objects past the quota, so one made here past it
    // would exist only here.
    if (objects_of(_own_id) >= _settings.max_objects_per_peer) {
        _refusal_log.log(_clock_s, log_category,
                         "network game: object not created: this machine made %u objects that still exist, the "
                         "quota of objects per peer (destroy some first)",
                         objects_of(_own_id));
        return no_object;
    }
    // Ids are (slot << 10) + a draw of 10 bits. Every draw of a full cycle of the generator
    // is tried at most once, so a slot whose 1024 ids are all taken ends the search.
    u32 id = no_object;
    for (u32 attempt = 0; attempt < 4096; ++attempt) {
        _id_generator = _id_generator * 1664525u + 1013904223u;
        const u32 candidate = (u32(slot) << 10) + (_id_generator >> 22);
        if (!find_object(candidate)) {
            id = candidate;
            break;
        }
    }
    if (id == no_object) {
        log_message(log_category, "network game: object not created: no free id in slot %d", slot);
        return no_object;
    }
    make_object(id, _own_id, type_index, state);
    _owned.push_back(id);
    for (NetworkPeer &peer : _peers)
        peer.records[_owned.size() - 1] = ReplicationRecord();
    return id;
}

bool NetworkGame::set_object_field(u32 id, u32 field, const void *value)
{
    GameObject *object = find_object(id);
    if (!object || object->owner != _own_id || field >= object->type->field_count || !value)
        return false;
    const FieldDescriptor &descriptor = object->type->fields[field];
    if (field_changed(descriptor, object->state + object->type->field_offset(field), static_cast<const u8 *>(value))) {
        ++object->change_count;
        object->changed_at[field] = object->change_count;
    }
    return true;
}

bool NetworkGame::destroy_object(u32 id)
{
    GameObject *object = find_object(id);
    if (!object || object->owner != _own_id)
        return false;
    BitWriter writer(_message, sizeof(_message));
    writer.write_u8(u8(GameMessageType::ObjectDestroyed));
    writer.write_bits(id, 16);
    writer.flush();
    send_to_others(_message, writer.size_bytes(), 1);
    remove_owned(id);
    free_object(id);
    return true;
}

bool NetworkGame::migrate_object(u32 id, u64 new_owner)
{
    GameObject *object = find_object(id);
    if (!object)
        return false;
    if (object->owner == new_owner)
        return true;
    if ((object->owner != _own_id && _host != _own_id) || !has_peer(new_owner))
        return false;
    if (new_owner == _own_id && _owned.size() >= max_owned_objects)
        return false;
    BitWriter writer(_message, sizeof(_message));
    writer.write_u8(u8(GameMessageType::Migration));
    writer.write_bits(id, 16);
    writer.write_u64(new_owner);
    const u32 size = writer.size_bytes();
    u8 message[16];
    memcpy(message, _message, size);
    // Sent first: the migration's callback may end the game.
    send_to_others(message, size, 1);
    apply_migration(id, new_owner, _own_id);
    return true;
}

void NetworkGame::objects_owned_by(u64 peer, Array<u32> &out) const
{
    for (const GameObject *object : _objects)
        if (object->owner == peer)
            out.push_back(object->id);
}

bool NetworkGame::apply_migration(u32 id, u64 new_owner, u64)
{
    GameObject *object = find_object(id);
    const u64 previous = object->owner;
    if (previous == new_owner)
        return true;
    if (previous == _own_id) {
        remove_owned(id);
        make_field_buffer(*object);
    }
    // The quota stays with the creator: handing objects on frees none of it.
    object->owner = new_owner;
    object->migrating_to = 0;
    object->has_creation_sequence = false;
    // The new owner's datagrams count from its own sequence numbers; fields it sent before
    // this migration reached us are taken now.
    object->sequenced_fields = 0;
    if (object->early_sender == new_owner && new_owner != _own_id && object->early_fields) {
        const GameObjectType &type = *object->type;
        for (u32 f = 0; f < type.field_count; ++f) {
            if (!(object->early_fields & (1u << f)))
                continue;
            const u32 size = field_size(type.fields[f].field_type());
            const u8 *value = object->early_state + type.field_offset(f);
            if (object->targets && type.fields[f].interpolate) {
                object->targets[f].time_s = _clock_s + blend_lead_s;
                memcpy(object->targets[f].value, value, size);
                object->targets[f].active = true;
            } else {
                memcpy(object->state + type.field_offset(f), value, size);
            }
            object->field_sequence[f] = object->early_sequence[f];
        }
        object->sequenced_fields = object->early_fields;
        if (!object->queued) {
            object->queued = true;
            _changed.push_back(id);
        }
    }
    object->early_sender = 0;
    object->early_fields = 0;
    if (new_owner == _own_id) {
        _owned.push_back(id);
        for (NetworkPeer &peer : _peers) {
            ReplicationRecord &record = peer.records[_owned.size() - 1];
            record = ReplicationRecord();
            record.state = 2;
            record.all_fields = true; // every peer gets every field, whatever the change count
        }
        _object_allocator.deallocate(object->targets);
        object->targets = nullptr;
    }
    // Last: the callback may destroy the object or end the game.
    if (previous == _own_id)
        raise(id, ObjectEvent::MigratedAway, new_owner);
    else if (new_owner == _own_id)
        raise(id, ObjectEvent::MigratedToMe, previous);
    return true;
}

void NetworkGame::send_objects(f32 dt_s)
{
    for (ISynchronizer *synchronizer : _synchronizers)
        synchronizer->write(dt_s);
    for (u32 i = 0; i < _owned.size(); ++i) {
        GameObject *object = find_object(_owned[i]);
        if (!object)
            continue;
        const GameObjectType &type = *object->type;
        for (NetworkPeer &peer : _peers) {
            if (peer.id == _own_id)
                continue;
            ReplicationRecord &r = peer.records[i];
            if (r.state == 0) {
                BitWriter writer(_message, sizeof(_message));
                writer.write_u8(u8(GameMessageType::ObjectCreated));
                writer.write_bits(object->type_index, 8);
                writer.write_bits(object->id, 16);
                writer.write_bytes(object->state, type.state_size);
                const u32 sequence = _connection.send(peer.id, 1, _message, writer.size_bytes());
                // The creation carries every change made so far.
                r = ReplicationRecord();
                r.state = 1;
                r.creation_sequence = sequence;
                r.acknowledged = r.sent = object->change_count;
                return; // one creation per update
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

bool NetworkGame::receive_object_created(u64 sender, u32 sequence, BitReader &reader)
{
    const u32 type_index = reader.read_bits(8);
    const u32 id = reader.read_bits(16);
    reader.align();
    const GameObjectType *type = _config.object_type(type_index);
    if (reader.has_overflowed() || !type || reader.remaining_bytes() < type->state_size) {
        refuse(_stats.bad_object, "an object creation of an unknown type or cut short", sender);
        return false;
    }
    const u8 *state = reader.cursor();
    reader.skip_bytes(type->state_size);
    if (sender == _own_id) {
        refuse(_stats.bad_object, "a creation of an existing object", sender);
        return true;
    }
    if (!state_is_finite(*type, state)) {
        refuse(_stats.bad_value, "an object creation with a NaN or infinite value", sender);
        return true;
    }
    if (has_peer(sender)) {
        admit_creation(sender, sequence, id, type_index, state, nullptr);
        return true;
    }
    // The host's list is the game: the host takes nothing from an id that is in no game.
    if (_host == _own_id) {
        refuse(_stats.not_in_game, "a creation from a peer that is not in the game", sender);
        return true;
    }
    // Elsewhere the host's list naming the sender may still be on its way (it comes over
    // another channel), and a creation refused now would never be sent again: it waits.
    hold_creation(sender, sequence, id, type_index, state);
    return true;
}

void NetworkGame::hold_creation(u64 sender, u32 sequence, u32 id, u32 type_index, const u8 *state)
{
    if (find_held(sender, id)) {
        refuse(_stats.bad_object, "a creation of an existing object", sender);
        return;
    }
    const u32 of_sender = held_of(sender);
    if (of_sender >= _settings.max_objects_per_peer) {
        ++_stats.over_quota;
        _refusal_log.log(_clock_s, log_category,
                         "network game: peer %llx, not in the game yet, sent %u creations, its quota; its further "
                         "creations are refused",
                         static_cast<unsigned long long>(sender), of_sender);
        return;
    }
    if (_held.size() >= max_held_creations) {
        // Room goes to the sender with fewer: the one that holds the most gives up its
        // oldest, so ids that flood creations cannot keep a newcomer's out.
        const OwnerCount *most = nullptr;
        for (const OwnerCount &count : _held_counts)
            if (!most || count.objects > most->objects)
                most = &count;
        if (!most || most->objects <= of_sender + 1) {
            refuse(_stats.not_in_game, "a creation from a peer not in the game, past the creations held", sender);
            return;
        }
        const u64 evicted_owner = most->owner;
        for (u32 i = 0; i < _held.size(); ++i)
            if (_held[i]->owner == evicted_owner) {
                delete_object(take_held(i));
                ++_stats.held_dropped;
                break;
            }
    }
    GameObject *held = new_object(id, sender, type_index, state);
    held->creation_sequence = sequence;
    held->has_creation_sequence = true;
    held->held_since_s = _clock_s;
    _held.push_back(held);
    count_held(sender, 1);
    ++_stats.held;
}

void NetworkGame::admit_creation(u64 sender, u32 sequence, u32 id, u32 type_index, const u8 *state,
                                 const GameObject *held)
{
    const i32 index = find_peer(sender);
    if (index < 0)
        return;
    const u32 slot = _peers[u32(index)].slot;
    const u32 range = id >> 10;
    if (range != slot) {
        // Another listed peer's range is its own; a range nobody holds carries only objects
        // handed on from a creator that left.
        for (const NetworkPeer &peer : _peers)
            if (peer.slot == range) {
                refuse(_stats.foreign_range, "a creation under an id of another peer's range", sender);
                return;
            }
    }
    if (GameObject *existing = find_object(id)) {
        // The range's holder takes its id over from whatever another peer put under it.
        if (range != slot || existing->creator == sender) {
            refuse(_stats.bad_object, "a creation of an existing object", sender);
            return;
        }
        ++_stats.taken_over;
        drop_object(id);
        // The object's event may have ended the game, or the sender's membership.
        if (find_object(id) || !has_peer(sender))
            return;
    }
    if (objects_of(sender) >= _settings.max_objects_per_peer) {
        ++_stats.over_quota;
        for (OwnerCount &count : _owner_counts)
            if (count.owner == sender && !count.refused) {
                count.refused = true;
                _refusal_log.log(_clock_s, log_category,
                                 "network game: peer %llx created %u objects that are still here, its quota; its "
                                 "further creations are refused",
                                 static_cast<unsigned long long>(sender), count.objects);
            }
        return;
    }
    GameObject *object = make_object(id, sender, type_index, state);
    object->creation_sequence = sequence;
    object->has_creation_sequence = true;
    if (held) {
        // What its updates brought while it was held; its migration waits for the list.
        object->sequenced_fields = held->sequenced_fields;
        memcpy(object->field_sequence, held->field_sequence, sizeof(object->field_sequence));
        object->migrating_to = held->migrating_to;
    }
    raise(id, ObjectEvent::Created, sender);
}

void NetworkGame::admit_held()
{
    // In arrival order; an object's event may end the game, which empties the list.
    for (u32 i = 0; i < _held.size();) {
        GameObject *held = _held[i];
        if (!has_peer(held->owner)) {
            if (_clock_s - held->held_since_s <= held_creation_s) {
                ++i;
                continue;
            }
            delete_object(take_held(i));
            ++_stats.held_dropped;
            continue;
        }
        take_held(i);
        admit_creation(held->owner, held->creation_sequence, held->id, held->type_index, held->state, held);
        delete_object(held);
    }
}

bool NetworkGame::receive_object_destroyed(u64 sender, BitReader &reader)
{
    const u32 id = reader.read_bits(16);
    reader.align();
    if (reader.has_overflowed())
        return false;
    GameObject *object = find_object(id);
    if (!object || object->owner != sender) {
        for (u32 i = 0; i < _held.size(); ++i)
            if (_held[i]->owner == sender && _held[i]->id == id) {
                delete_object(take_held(i));
                return true;
            }
        refuse(!object ? _stats.bad_object : _stats.not_from_owner, "a destruction of an object it does not own",
               sender);
        return true;
    }
    raise(id, ObjectEvent::Destroyed, sender);
    free_object(id);
    return true;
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
    const bool early = foreign && object->owner != _own_id && sender != _own_id;
    if (early && object->early_sender != sender) {
        object->early_sender = sender;
        object->early_fields = 0;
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

bool NetworkGame::receive_migration(u64 sender, BitReader &reader)
{
    const u32 id = reader.read_bits(16);
    const u64 new_owner = reader.read_u64();
    if (reader.has_overflowed())
        return false;
    GameObject *object = find_object(id);
    // A held creation's migration waits with it for the list naming its sender.
    if ((!object || object->owner != sender) && new_owner != 0) {
        if (GameObject *held = find_held(sender, id)) {
            held->migrating_to = new_owner;
            return true;
        }
    }
    // The new owner may not be listed here yet (its peer list may still be on the way).
    if (!object || new_owner == 0 ||
        (new_owner == _own_id && object->owner != _own_id && _owned.size() >= max_owned_objects)) {
        refuse(_stats.bad_object, "a migration of an unknown object, to no peer, or past the owned list", sender);
        return true;
    }
    if (object->owner != sender && sender != _host) {
        refuse(_stats.not_from_owner, "a migration of an object it does not own", sender);
        return true;
    }
    // Objects go only to peers of the game. The host's list may name the new owner here
    // after the owner's migration arrives (they come over different channels): until then
    // the migration waits on the object, and the host, whose list is the game, refuses it.
    if (!has_peer(new_owner)) {
        if (_host == _own_id || _host == 0) {
            refuse(_stats.not_in_game, "a migration to a peer that is not in the game", sender);
            return true;
        }
        object->migrating_to = new_owner;
        return true;
    }
    apply_migration(id, new_owner, sender);
    return true;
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

bool NetworkGame::validate() const
{
    for (u32 i = 0; i < _objects.size(); ++i)
        if (_object_index[_objects[i]->id] != i + 1)
            return false;
    u32 owned = 0;
    for (const GameObject *object : _objects)
        owned += object->owner == _own_id;
    if (owned != _owned.size())
        return false;
    for (u32 id : _owned) {
        const GameObject *object = find_object(id);
        if (!object || object->owner != _own_id)
            return false;
    }
    for (u32 id : _changed) {
        const GameObject *object = find_object(id);
        if (object && !object->queued)
            return false;
    }
    u32 counted = 0;
    for (const OwnerCount &count : _owner_counts) {
        u32 objects = 0;
        for (const GameObject *object : _objects)
            objects += object->creator == count.owner;
        if (objects != count.objects)
            return false;
        counted += objects;
    }
    if (counted != _objects.size())
        return false;
    // Held creations wait for a list naming their sender, which admits them at once.
    if (_held.size() > max_held_creations)
        return false;
    u32 held_counted = 0;
    for (const GameObject *held : _held)
        if (has_peer(held->owner) || held->queued || held->targets)
            return false;
    for (const OwnerCount &count : _held_counts) {
        u32 objects = 0;
        for (const GameObject *held : _held)
            objects += held->owner == count.owner;
        if (objects != count.objects)
            return false;
        held_counted += objects;
    }
    if (held_counted != _held.size())
        return false;
    return _peers.size() <= max_game_peers;
}

} // namespace tallow::network

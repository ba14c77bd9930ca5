// NetworkGame: the object map and what this machine does to its objects: creation, fields,
// destruction, hand-overs, quota counts and the checks tests run. Sending and receiving
// changes is in network_game_replication.cpp, taking in other peers' creations and destructions
// in network_game_admission.cpp, and the order of hand-overs in network_game_handover.cpp.
#include "network/field_codec.h"
#include "network/network_game_internal.h"

#include "foundation/log.h"

#include <cstring>

namespace tallow::network {

namespace {
const char *const log_category = "network";
constexpr u32 no_object = 0xFFFFFFFFu;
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

GameObject *NetworkGame::make_object(u32 id, u64 owner, u64 creator, u32 type_index, const u8 *state)
{
    GameObject *object = new_object(id, owner, type_index, state);
    object->creator = creator;
    if (owner != _own_id)
        make_field_buffer(*object);
    _objects.push_back(object);
    _object_index[id] = _objects.size();
    count_owner(creator, 1);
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
    keep_waiting(*object);
    // The destruction of a handed-on object may reach peers after its creator's next
    // creation, and its first creation may reach a peer after its handed-on creation and
    // destruction: its id stays out of use for a while.
    if (object->handovers != 0) {
        if (_freed_ids.size() >= max_owned_objects)
            _freed_ids.erase(0);
        _freed_ids.push_back({id, object->creator, _clock_s});
    }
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
    for (u32 i = _objects.size(); i-- > 0;) {
        if (i >= _objects.size() || _objects[i]->owner != peer)
            continue;
        GameObject *object = _objects[i];
        // Handed on before its owner left, and its new owner's creation came first: it
        // stays, with that owner.
        if (object->early_claim && object->early_sender != peer && has_peer(object->early_sender)) {
            apply_migration(object->id, object->early_sender, object->early_claim_count, false);
            continue;
        }
        drop_object(object->id);
    }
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
    while (!_freed_ids.empty() && _clock_s - _freed_ids[0].time_s > 2 * held_creation_s)
        _freed_ids.erase(0);
    u32 id = no_object;
    for (u32 attempt = 0; attempt < 4096; ++attempt) {
        _id_generator = _id_generator * 1664525u + 1013904223u;
        const u32 candidate = (u32(slot) << 10) + (_id_generator >> 22);
        if (!find_object(candidate) && !freed_lately(_own_id, candidate, 2 * held_creation_s)) {
            id = candidate;
            break;
        }
    }
    if (id == no_object) {
        log_message(log_category, "network game: object not created: no free id in slot %d", slot);
        return no_object;
    }
    make_object(id, _own_id, _own_id, type_index, state);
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
    // A peer this machine's own object (never handed on) has not been sent to has nothing
    // to destroy. Told anyway, it would keep the destruction for a later object under the id
    // that reaches it handed on.
    const bool never_handed_on = object->creator == _own_id && object->handovers == 0;
    u32 owned_index = 0;
    while (owned_index < _owned.size() && _owned[owned_index] != id)
        ++owned_index;
    for (const NetworkPeer &peer : _peers)
        if (peer.id != _own_id && !(never_handed_on && peer.records[owned_index].state == 0))
            send_object_message(peer.id, _message, writer.size_bytes());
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
    if (object->creator != new_owner && handed_on_of(new_owner) >= _settings.max_objects_per_peer) {
        _refusal_log.log(_clock_s, log_category,
                         "network game: object %u not handed to %llx: it owns %u objects others made, the most it "
                         "may be handed",
                         id, static_cast<unsigned long long>(new_owner), handed_on_of(new_owner));
        return false;
    }
    const u16 count = u16(object->handovers + 1);
    // The new owner needs the object before the hand-over; every other peer that lacks it
    // gets the new owner's handed-on creation. Both wait, in order, for room in the channel
    // when a burst of hand-overs fills it.
    if (object->owner == _own_id) {
        const i32 peer = find_peer(new_owner);
        for (u32 i = 0; i < _owned.size() && peer >= 0; ++i)
            if (_owned[i] == id && _peers[u32(peer)].records[i].state == 0)
                send_object_message(new_owner, _message, write_creation(*object));
    }
    BitWriter writer(_message, sizeof(_message));
    writer.write_u8(u8(GameMessageType::Migration));
    writer.write_bits(id, 16);
    writer.write_u64(new_owner);
    writer.write_bits(count, 16);
    writer.flush();
    const u32 size = writer.size_bytes();
    u8 message[16];
    memcpy(message, _message, size);
    // Sent first: the migration's callback may end the game.
    for (u32 p = 0; p < _peers.size(); ++p)
        if (_peers[p].id != _own_id)
            send_object_message(_peers[p].id, message, size);
    apply_migration(id, new_owner, count, _host == _own_id);
    return true;
}

void NetworkGame::drop_unclaimed()
{
    // Objects handed on by a creator that has left, whose new owner never sent its
    // handed-on creation here: nobody will update or destroy them.
    for (u32 i = _objects.size(); i-- > 0;) {
        if (i >= _objects.size())
            continue;
        const GameObject *object = _objects[i];
        if (object->unclaimed_since_s >= 0 && _clock_s - object->unclaimed_since_s > held_creation_s &&
            !has_peer(object->creator) && object->owner != _own_id)
            drop_object(object->id);
    }
}

bool NetworkGame::freed_lately(u64 creator, u32 id, f64 within_s) const
{
    for (const FreedId &freed : _freed_ids)
        if (freed.id == id && freed.creator == creator && _clock_s - freed.time_s <= within_s)
            return true;
    return false;
}

void NetworkGame::objects_owned_by(u64 peer, Array<u32> &out) const
{
    for (const GameObject *object : _objects)
        if (object->owner == peer)
            out.push_back(object->id);
}

void NetworkGame::apply_migration(u32 id, u64 new_owner, u16 count, bool by_host, bool contested)
{
    GameObject *object = find_object(id);
    const u64 previous = object->owner;
    object->host_handed = by_host;
    if (previous == _own_id) {
        remove_owned(id);
        make_field_buffer(*object);
    }
    // Its new owner destroyed it before the hand-over arrived here.
    if (object->destroyed_by == new_owner && new_owner != _own_id) {
        object->handovers = count;
        raise(id, ObjectEvent::Destroyed, new_owner);
        free_object(id);
        return;
    }
    // The quota stays with the creator: handing objects on frees none of it.
    object->owner = new_owner;
    object->handovers = count;
    object->has_creation_sequence = false;
    // The new owner's datagrams count from its own sequence numbers; fields it sent before
    // this migration reached us (its updates, its handed-on creation) are taken now.
    object->sequenced_fields = 0;
    const bool claim_ahead = object->early_claim && handover_after(object->early_claim_count, count);
    if (object->early_sender == new_owner && new_owner != _own_id && object->early_fields && !claim_ahead) {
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
    const bool claimed = object->early_claim && object->early_sender == new_owner && !claim_ahead;
    // Two hand-overs to this count were made at once, and the winner's handed-on creation
    // may have come while the loser held the object (or been kept out by the loser's): the
    // winner is asked to send its objects again, so its whole state arrives.
    contested |= object->early_claim && object->early_sender != new_owner && object->early_claim_count == count;
    if (contested && !claimed && new_owner != _own_id && has_peer(new_owner)) {
        const u8 request = u8(GameMessageType::ResendObjects);
        _connection.send(new_owner, 1, &request, 1);
    }
    object->unclaimed_since_s = new_owner == _own_id || claimed ? -1.0 : _clock_s;
    // A claim of a later hand-over stays for it; anything else was this one's or is stale.
    if (!claim_ahead) {
        object->early_sender = 0;
        object->early_fields = 0;
        object->early_claim = false;
    }
    if (new_owner == _own_id) {
        // Every peer gets the handed-on creation, then updates: one that lacks the object
        // (a newcomer, or one the old owner's creation never reached) needs it whole.
        _owned.push_back(id);
        for (NetworkPeer &peer : _peers)
            peer.records[_owned.size() - 1] = ReplicationRecord();
        _object_allocator.deallocate(object->targets);
        object->targets = nullptr;
    }
    // Last: the callback may destroy the object or end the game.
    if (previous == _own_id)
        raise(id, ObjectEvent::MigratedAway, new_owner);
    else if (new_owner == _own_id)
        raise(id, ObjectEvent::MigratedToMe, previous);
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
        if (held->queued || held->targets)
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

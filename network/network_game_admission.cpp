// NetworkGame: what other peers' creations and destructions may do here. A creation is
// admitted, held (until the host's list names its sender, or room or its id frees up), or
// refused; a destruction counts only from the object's owner. The order of hand-overs is in
// network_game_handover.cpp.
#include "network/field_codec.h"
#include "network/network_game_internal.h"

#include "foundation/log.h"

#include <cstring>

namespace tallow::network {

namespace {
const char *const log_category = "network";
} // namespace

u32 NetworkGame::handed_on_of(u64 owner) const
{
    u32 count = 0;
    for (const GameObject *object : _objects)
        count += object->owner == owner && object->creator != owner;
    return count;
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
    take_creation({sender, sequence, id, type_index, state, sender, 0});
    return true;
}

bool NetworkGame::receive_object_handed_on(u64 sender, u32 sequence, BitReader &reader)
{
    const u32 type_index = reader.read_bits(8);
    const u32 id = reader.read_bits(16);
    const u64 creator = reader.read_u64();
    const u16 count = u16(reader.read_bits(16));
    reader.align();
    const GameObjectType *type = _config.object_type(type_index);
    if (reader.has_overflowed() || !type || reader.remaining_bytes() < type->state_size) {
        refuse(_stats.bad_object, "a handed-on object of an unknown type or cut short", sender);
        return false;
    }
    const u8 *state = reader.cursor();
    reader.skip_bytes(type->state_size);
    if (sender == _own_id || creator == 0) {
        refuse(_stats.bad_object, "a handed-on object from this machine or no creator", sender);
        return true;
    }
    if (!state_is_finite(*type, state)) {
        refuse(_stats.bad_value, "an object creation with a NaN or infinite value", sender);
        return true;
    }
    GameObject *object = find_object(id);
    const Creation creation{sender, sequence, id, type_index, state, creator, count};
    if (object && object->creator == creator && object->type_index == type_index) {
        take_known_creation(*object, creation, nullptr);
        return true;
    }
    take_creation(creation);
    return true;
}

void NetworkGame::take_known_creation(GameObject &object, const Creation &c, const GameObject *held)
{
    const bool handed_on = c.creator != c.sender || c.handovers != 0;
    if (!handed_on && object.owner == c.sender && object.handovers == 0) {
        // Sent again (it was asked to resend its objects): the owner's state.
        refresh_object(object, c.sequence, c.state);
    } else if (!handed_on) {
        // Handed on since, and its handed-on creation came first; or an earlier object under
        // the id, destroyed before this one was made and handed on. (Its creator draws no id
        // of a handed-on object destroyed lately, so this is no newer object.)
        ++_stats.late_handovers;
        bool first_handover_heard = object.first_handover_heard;
        for (u32 k = 0; held && k < held->pending_count; ++k)
            first_handover_heard |= held->pending[k].count == 1 && held->pending[k].from == c.creator;
        object.creation_overtaken = !first_handover_heard;
    } else if (handover_after(c.handovers, object.handovers)) {
        // The sender's state is the newest owner's, once the hand-overs up to it are here.
        keep_claim(object, c.sender, c.sequence, c.handovers, c.state);
    } else if (c.handovers == object.handovers && object.owner == c.sender) {
        refresh_object(object, c.sequence, c.state);
    } else if (c.handovers == object.handovers) {
        refuse(_stats.not_from_owner, "a handed-on object it does not own", c.sender);
    } else {
        ++_stats.late_handovers;
    }
    // Hand-overs that waited with a held copy wait on the object now.
    const u32 id = object.id;
    if (held) {
        for (u32 k = 0; k < held->pending_count; ++k)
            add_pending(object, held->pending[k].count, held->pending[k].from, held->pending[k].to);
        if (held->destroyed_by && !object.destroyed_by)
            object.destroyed_by = held->destroyed_by;
    }
    apply_pending(id);
}

void NetworkGame::take_creation(const Creation &creation)
{
    if (has_peer(creation.sender)) {
        if (admit_creation(creation, nullptr) == Admission::Wait)
            hold_creation(creation);
        return;
    }
    // The host's list is the game: the host takes nothing from an id that is in no game.
    if (_host == _own_id) {
        refuse(_stats.not_in_game, "a creation from a peer that is not in the game", creation.sender);
        return;
    }
    // Elsewhere the host's list naming the sender may still be on its way (it comes over
    // another channel), and a creation refused now would never be sent again: it waits.
    hold_creation(creation);
}

void NetworkGame::hold_creation(const Creation &creation)
{
    const u64 sender = creation.sender;
    if (find_held(sender, creation.id)) {
        refuse(_stats.bad_object, "a creation of an existing object", sender);
        return;
    }
    // A peer sends a newcomer its own creations (its quota at most) and those of objects
    // handed to it (twice that at most).
    const u32 of_sender = held_of(sender);
    const bool handed_on = creation.creator != sender || creation.handovers != 0;
    u32 of_kind = 0;
    for (const GameObject *held : _held)
        of_kind += held->owner == sender && (held->creator != sender || held->handovers != 0) == handed_on &&
                   held->destroyed_by == 0; // (one destroyed by a later owner is as good as gone)
    if (of_kind >= (handed_on ? 2 : 1) * _settings.max_objects_per_peer) {
        // Creations it has handed on since count against its quota where it is only until
        // their new owners destroy them, which this machine may hear later: the oldest of
        // them makes room (its hand-overs wait for its new owner's handed-on creation).
        for (u32 i = 0; i < _held.size(); ++i) {
            GameObject *held = _held[i];
            if (held->owner != sender || held->pending_count == 0 ||
                (held->creator != sender || held->handovers != 0) != handed_on)
                continue;
            for (u32 k = 0; k < held->pending_count; ++k)
                keep_early({held->pending[k].from, held->id, _clock_s, held->pending[k].to, held->pending[k].count});
            if (held->destroyed_by)
                keep_early({held->destroyed_by, held->id, _clock_s, 0, 0});
            delete_object(take_held(i));
            --of_kind;
            break;
        }
    }
    if (of_kind >= (handed_on ? 2 : 1) * _settings.max_objects_per_peer) {
        // (A listed sender's creation was counted and logged as over its quota already.)
        if (has_peer(sender))
            return;
        ++_stats.over_quota;
        _refusal_log.log(_clock_s, log_category,
                         "network game: peer %llx, not in the game yet, sent %u creations, its quota; its further "
                         "creations are refused",
                         static_cast<unsigned long long>(sender), of_kind);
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
    GameObject *held = new_object(creation.id, sender, creation.type_index, creation.state);
    held->creator = creation.creator;
    held->handovers = creation.handovers;
    held->creation_sequence = creation.sequence;
    held->has_creation_sequence = true;
    held->held_since_s = _clock_s;
    _held.push_back(held);
    count_held(sender, 1);
    ++_stats.held;
}

NetworkGame::Admission NetworkGame::admit_creation(const Creation &c, const GameObject *held)
{
    const i32 index = find_peer(c.sender);
    if (index < 0)
        return Admission::Wait;
    const u64 sender = c.sender;
    const u32 slot = _peers[u32(index)].slot;
    const u32 range = c.id >> 10;
    const bool handed_on = c.creator != sender || c.handovers != 0;
    // A peer's range is its own; a range nobody holds carries objects handed on from a
    // creator that left. A handed-on object of a listed creator lies in the creator's range.
    const i32 creator_index = find_peer(c.creator);
    bool foreign = false;
    if (c.creator != sender && creator_index >= 0)
        foreign = range != _peers[u32(creator_index)].slot;
    else if (c.creator != sender || range != slot)
        for (const NetworkPeer &peer : _peers)
            foreign |= peer.slot == range;
    if (foreign) {
        refuse(_stats.foreign_range, "a creation under an id of another peer's range", sender);
        return Admission::Refused;
    }
    if (handed_on && c.creator != sender && handed_on_of(sender) >= 2 * _settings.max_objects_per_peer) {
        ++_stats.handed_on_bound;
        refuse(_stats.bad_object, "a handed-on object past the bound of objects others made", sender);
        return Admission::Refused;
    }
    GameObject *existing = find_object(c.id);
    if (!existing && freed_lately(c.creator, c.id, held_creation_s)) {
        // Handed on and destroyed before this creation (its first, or an earlier owner's
        // handed-on one) arrived here.
        ++_stats.late_handovers;
        return Admission::Refused;
    }
    if (existing && existing->creator == c.creator && existing->type_index == c.type_index) {
        take_known_creation(*existing, c, held);
        return Admission::Admitted;
    }
    // The range's holder takes its id over from whatever another peer put under it.
    const bool take_over = existing && !handed_on && range == slot;
    if (existing && !take_over) {
        refuse(_stats.bad_object, "a creation of an existing object", sender);
        return Admission::Refused;
    }
    if (objects_of(c.creator) >= _settings.max_objects_per_peer) {
        // The creator's count here may be ahead of its own: destructions of its objects by
        // other owners, and its own that came back to it and went on again, come over other
        // channels than its creations. So a creation past the quota waits (held) for room,
        // at most `held_creation_s`; a creator truly past its quota (which its own game
        // does not allow) only fills its share of the held list.
        if (!held) {
            ++_stats.over_quota;
            for (OwnerCount &count : _owner_counts)
                if (count.owner == c.creator && !count.refused) {
                    count.refused = true;
                    _refusal_log.log(_clock_s, log_category,
                                     "network game: peer %llx created %u objects that are still here, its quota; its "
                                     "further creations wait for room",
                                     static_cast<unsigned long long>(c.creator), count.objects);
                }
        }
        return Admission::Wait;
    }
    if (take_over) {
        ++_stats.taken_over;
        drop_object(c.id);
        // The object's event may have ended the game, or the sender's membership.
        if (find_object(c.id) || !has_peer(sender))
            return Admission::Refused;
    }
    GameObject *object = make_object(c.id, sender, c.creator, c.type_index, c.state);
    object->handovers = c.handovers;
    apply_early(*object);
    object->creation_sequence = c.sequence;
    object->has_creation_sequence = true;
    if (held) {
        // What its updates brought while it was held; its hand-overs wait for the list.
        object->sequenced_fields = held->sequenced_fields;
        memcpy(object->field_sequence, held->field_sequence, sizeof(object->field_sequence));
        for (u32 k = 0; k < held->pending_count; ++k)
            add_pending(*object, held->pending[k].count, held->pending[k].from, held->pending[k].to);
        if (held->destroyed_by)
            object->destroyed_by = held->destroyed_by;
    }
    const u32 id = c.id;
    if (object->destroyed_by == sender) {
        // Its owner's destruction came first.
        object->destroyed_by = 0;
        free_object(id);
        ++_stats.late_handovers;
        return Admission::Refused;
    }
    raise(id, ObjectEvent::Created, sender);
    apply_pending(id);
    return Admission::Admitted;
}

void NetworkGame::forget_early(u32 index)
{
    _object_allocator.deallocate(_early_messages[index].state);
    _early_messages.erase(index);
}

void NetworkGame::keep_early(const EarlyMessage &message)
{
    while (!_early_messages.empty() && _clock_s - _early_messages[0].time_s > held_creation_s)
        forget_early(0);
    if (_early_messages.size() >= max_held_creations)
        forget_early(0);
    _early_messages.push_back(message);
}

void NetworkGame::keep_waiting(const GameObject &object)
{
    if (object.destroyed_by != 0 && object.destroyed_by != object.owner)
        keep_early({object.destroyed_by, object.id, _clock_s, 0, 0});
    for (u32 k = 0; k < object.pending_count; ++k)
        if (handover_after(object.pending[k].count, object.handovers))
            keep_early({object.pending[k].from, object.id, _clock_s, object.pending[k].to, object.pending[k].count});
    if (object.early_claim && handover_after(object.early_claim_count, object.handovers) &&
        object.early_fields == (1u << object.type->field_count) - 1) {
        const u32 size = object.type->state_size ? object.type->state_size : 1;
        u8 *state = static_cast<u8 *>(_object_allocator.allocate(size, 8));
        memcpy(state, object.early_state, object.type->state_size);
        u32 sequence = object.early_sequence[0];
        for (u32 f = 1; f < object.type->field_count; ++f)
            if (sequence_before(object.early_sequence[f], sequence))
                sequence = object.early_sequence[f];
        keep_early({object.early_sender, object.id, _clock_s, 0, object.early_claim_count, sequence,
                    object.type_index, state, object.creator});
    }
}

void NetworkGame::apply_early(GameObject &object)
{
    for (u32 i = 0; i < _early_messages.size();) {
        const EarlyMessage m = _early_messages[i];
        if (m.id != object.id || _clock_s - m.time_s > held_creation_s) {
            ++i;
            continue;
        }
        if (m.state) {
            if (m.type_index == object.type_index && handover_after(m.count, object.handovers))
                keep_claim(object, m.sender, m.sequence, m.count, m.state);
        } else if (m.to == 0 && (object.creator != m.sender || object.handovers != 0)) {
            // (A creator's creation comes before its destruction: one of an object it made
            // and never handed on was of an earlier object under the id.)
            object.destroyed_by = m.sender;
        } else if (m.to != 0) {
            add_pending(object, m.count, m.sender, m.to);
        }
        forget_early(i);
    }
}

void NetworkGame::admit_early_creations()
{
    // A handed-on creation that waited on an object its owner then destroyed is of a later
    // object under the id, which may reach this machine no other way (its creator handed it
    // on before sending it here).
    for (u32 i = 0; i < _early_messages.size();) {
        EarlyMessage &m = _early_messages[i];
        bool wait = !m.state || find_object(m.id) || _clock_s - m.time_s > held_creation_s;
        for (u32 h = 0; h < _held.size() && !wait; ++h)
            wait = _held[h]->id == m.id;
        if (wait) {
            ++i;
            continue;
        }
        const EarlyMessage kept = m;
        _early_messages.erase(i);
        take_creation({kept.sender, kept.sequence, kept.id, kept.type_index, kept.state, kept.creator, kept.count});
        _object_allocator.deallocate(kept.state);
        i = 0; // the creation's events may have changed the list
    }
}

void NetworkGame::admit_held()
{
    // In arrival order; an object's event may end the game, which empties the list.
    for (u32 i = 0; i < _held.size();) {
        GameObject *held = _held[i];
        const bool waited_out = _clock_s - held->held_since_s > held_creation_s;
        if (!has_peer(held->owner)) {
            if (!waited_out) {
                ++i;
                continue;
            }
            delete_object(take_held(i));
            ++_stats.held_dropped;
            continue;
        }
        take_held(i);
        const Admission admission = admit_creation(
            {held->owner, held->creation_sequence, held->id, held->type_index, held->state, held->creator, held->handovers},
            held);
        if (admission == Admission::Wait && !waited_out && i <= _held.size()) {
            _held.insert(i, held);
            count_held(held->owner, 1);
            ++i;
            continue;
        }
        if (admission == Admission::Wait)
            ++_stats.held_dropped;
        delete_object(held);
    }
}

void NetworkGame::refresh_object(GameObject &object, u32 sequence, const u8 *state)
{
    const GameObjectType &type = *object.type;
    for (u32 f = 0; f < type.field_count; ++f) {
        if ((object.sequenced_fields & (1u << f)) && older_update(sequence, object.field_sequence[f]))
            continue;
        object.sequenced_fields |= 1u << f;
        object.field_sequence[f] = sequence;
        const u32 size = field_size(type.fields[f].field_type());
        if (object.targets && type.fields[f].interpolate) {
            object.targets[f].time_s = _clock_s + blend_lead_s;
            memcpy(object.targets[f].value, state + type.field_offset(f), size);
            object.targets[f].active = true;
        } else {
            memcpy(object.state + type.field_offset(f), state + type.field_offset(f), size);
        }
    }
    object.creation_sequence = sequence;
    object.has_creation_sequence = true;
    object.unclaimed_since_s = -1;
    if (!object.queued) {
        object.queued = true;
        _changed.push_back(object.id);
    }
}

bool NetworkGame::receive_object_destroyed(u64 sender, BitReader &reader)
{
    const u32 id = reader.read_bits(16);
    reader.align();
    if (reader.has_overflowed())
        return false;
    GameObject *object = find_object(id);
    if (object && object->creation_overtaken && sender == object->creator && object->owner != sender) {
        ++_stats.late_handovers; // of an earlier object under the id
        return true;
    }
    if (!object || object->owner != sender) {
        bool handed_on = false;
        for (u32 i = 0; i < _held.size(); ++i)
            if (_held[i]->owner == sender && _held[i]->id == id) {
                // Handed on (here or since): the destruction may be of a later tenure,
                // whose handed-on creation is still to come.
                handed_on = _held[i]->handovers != 0 || _held[i]->pending_count != 0;
                delete_object(take_held(i));
                if (!handed_on)
                    return true;
                break;
            }
        // The sender may be the new owner, whose hand-over (or the object's creation) has not
        // arrived: the destruction waits on the object, or for it, to be applied with it.
        // (Away from the host, the list naming the sender may be on its way too.)
        if (has_peer(sender) || _host != _own_id) {
            if (object)
                object->destroyed_by = sender;
            else
                keep_early({sender, id, _clock_s, 0, 0});
            for (GameObject *held : _held)
                if (!object && held->id == id && held->owner != sender)
                    held->destroyed_by = sender;
        }
        if (handed_on)
            return true;
        refuse(!object ? _stats.bad_object : _stats.not_from_owner, "a destruction of an object it does not own",
               sender);
        return true;
    }
    raise(id, ObjectEvent::Destroyed, sender);
    free_object(id);
    return true;
}

void NetworkGame::receive_resend_request(u64 sender)
{
    const i32 index = find_peer(sender);
    if (index < 0 || sender == _own_id)
        return;
    ReplicationRecord *records = _peers[u32(index)].records;
    for (u32 i = 0; i < _owned.size(); ++i)
        records[i] = ReplicationRecord();
}

} // namespace tallow::network

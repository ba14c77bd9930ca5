// NetworkGame: what other peers' creations, destructions and hand-overs may do here. A
// creation is admitted, held until the host's list names its sender, or refused; a
// destruction and a hand-over count only from the object's owner (a hand-over also from the
// host).
#include "network/field_codec.h"
#include "network/network_game_internal.h"

#include "foundation/log.h"

#include <cstring>

namespace tallow::network {

namespace {
const char *const log_category = "network";
} // namespace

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

} // namespace tallow::network

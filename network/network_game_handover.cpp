// NetworkGame: the order of hand-overs. Each carries the count it brings the object to;
// one heard before those it follows waits on the object, one older than the object's count
// is dropped, and at one count the host's wins over the owner's made at the same time. A
// handed-on creation from a newer owner is kept as a claim until its hand-over comes.
#include "network/field_codec.h"
#include "network/network_game_internal.h"

#include <cstring>

namespace tallow::network {

void NetworkGame::keep_claim(GameObject &object, u64 sender, u32 sequence, u16 count, const u8 *state)
{
    // One claim is kept: the latest hand-over's.
    if (object.early_claim && object.early_sender != sender && !handover_after(count, object.early_claim_count))
        return;
    const GameObjectType &type = *object.type;
    if (object.early_sender != sender) {
        object.early_sender = sender;
        object.early_fields = 0;
    }
    if (!object.early_state)
        object.early_state = static_cast<u8 *>(_object_allocator.allocate(type.state_size ? type.state_size : 1, 8));
    for (u32 f = 0; f < type.field_count; ++f) {
        if ((object.early_fields & (1u << f)) && older_update(sequence, object.early_sequence[f]))
            continue;
        object.early_fields |= 1u << f;
        object.early_sequence[f] = sequence;
        memcpy(object.early_state + type.field_offset(f), state + type.field_offset(f),
               field_size(type.fields[f].field_type()));
    }
    object.early_claim = true;
    object.early_claim_count = count;
}

void NetworkGame::add_pending(GameObject &object, u16 count, u64 from, u64 to)
{
    for (u32 k = 0; k < object.pending_count; ++k)
        if (object.pending[k].count == count && object.pending[k].to == to)
            return;
    if (object.pending_count < max_pending_handovers) {
        object.pending[object.pending_count++] = {count, from, to};
        return;
    }
    // Full: the one furthest ahead gives way (the ones before it are needed first).
    u32 furthest = 0;
    for (u32 k = 1; k < object.pending_count; ++k)
        if (handover_after(object.pending[k].count, object.pending[furthest].count))
            furthest = k;
    if (handover_after(object.pending[furthest].count, count))
        object.pending[furthest] = {count, from, to};
}

bool NetworkGame::host_outranks(const GameObject &object, u16 count, u64 from) const
{
    // The host makes one hand-over per count, so its hand-over at the count the object has
    // here, when that count's was not the host's, was made at once with the owner's.
    return count == object.handovers && from == _host && _host != 0 && !object.host_handed;
}

void NetworkGame::apply_pending(u32 id)
{
    for (u32 round = 0; round < 2 * max_pending_handovers + 1; ++round) {
        GameObject *object = find_object(id);
        if (!object || object->pending_count == 0)
            return;
        // At one count the host's hand-over goes first: the owner's made at the same time
        // is then late. One at the count the object has already outranks the one taken.
        i32 next = -1;
        bool next_by_host = false, contested = false;
        for (u32 k = 0; k < object->pending_count;) {
            const PendingHandover &p = object->pending[k];
            const bool listed = p.to == _own_id || has_peer(p.to);
            const bool outranks = host_outranks(*object, p.count, p.from);
            if (!handover_after(p.count, object->handovers) && !outranks) {
                object->pending[k] = object->pending[--object->pending_count];
                ++_stats.late_handovers;
                continue;
            }
            const bool in_turn = outranks || (u16(p.count) == u16(object->handovers + 1) &&
                                              (p.from == object->owner || p.from == _host));
            if (in_turn && listed) {
                contested |= next >= 0 || outranks;
                const bool by_host = p.from == _host;
                if (next < 0 || (by_host && !next_by_host) || outranks) {
                    next = i32(k);
                    next_by_host = by_host;
                }
                if (outranks)
                    break;
            }
            ++k;
        }
        if (next < 0)
            return;
        const PendingHandover p = object->pending[u32(next)];
        object->pending[u32(next)] = object->pending[--object->pending_count];
        if (p.to == object->owner) {
            object->handovers = p.count;
            object->host_handed = p.from == _host;
            continue;
        }
        if ((p.to == _own_id && _owned.size() >= max_owned_objects) ||
            (object->creator != p.to && handed_on_of(p.to) >= 2 * _settings.max_objects_per_peer)) {
            ++_stats.handed_on_bound;
            continue;
        }
        apply_migration(id, p.to, p.count, p.from == _host, contested);
    }
}

bool NetworkGame::receive_migration(u64 sender, BitReader &reader)
{
    const u32 id = reader.read_bits(16);
    const u64 new_owner = reader.read_u64();
    const u16 count = u16(reader.read_bits(16));
    reader.align();
    if (reader.has_overflowed())
        return false;
    GameObject *object = find_object(id);
    if (object && sender == object->creator && count == 1) {
        object->first_handover_heard = true;
        object->creation_overtaken = false;
    }
    // A held creation's hand-over waits with it (for the list naming its sender, or for room).
    if ((!object || object->owner != sender) && new_owner != 0) {
        GameObject *held = find_held(sender, id);
        for (u32 i = 0; i < _held.size() && !held && !object; ++i)
            if (_held[i]->id == id)
                held = _held[i];
        if (held) {
            add_pending(*held, count, sender, new_owner);
            return true;
        }
    }
    if (!object || new_owner == 0) {
        // An object not here: its creation may be on its way from another peer (the
        // hand-over waits for it), or its new owner sends its handed-on creation.
        if (!object && new_owner != 0 && (has_peer(sender) || _host != _own_id))
            keep_early({sender, id, _clock_s, new_owner, count});
        else
            refuse(_stats.bad_object, "a migration of an unknown object, or to no peer", sender);
        return true;
    }
    if (!handover_after(count, object->handovers) && !host_outranks(*object, count, sender)) {
        ++_stats.late_handovers; // a later hand-over, or the new owner's creation, came first
        return true;
    }
    const bool next = u16(count) == u16(object->handovers + 1);
    if (next && object->owner != sender && sender != _host) {
        refuse(_stats.not_from_owner, "a migration of an object it does not own", sender);
        return true;
    }
    // The new owner may not be listed here yet (its peer list may still be on the way):
    // the hand-over then waits on the object, and the host, whose list is the game, refuses
    // it. A hand-over that follows others not here yet waits for them.
    if (new_owner != _own_id && !has_peer(new_owner) && (_host == _own_id || _host == 0)) {
        refuse(_stats.not_in_game, "a migration to a peer that is not in the game", sender);
        return true;
    }
    add_pending(*object, count, sender, new_owner);
    apply_pending(id);
    return true;
}

} // namespace tallow::network

#pragma once
// The records behind NetworkGame, shared by network_game.cpp (peers and messages) and
// the object files (network_game_objects.cpp, network_game_replication.cpp,
// network_game_admission.cpp, network_game_handover.cpp). Not for other subsystems.

#include "network/network_game.h"

#include <cmath>
#include <cstring>

namespace tallow::network {

/// How far ahead of the clock a received interpolating value is aimed, so that it blends
/// in over the next frame or two.
constexpr f64 blend_lead_s = 0.015;

/// True when every f32 component of a Float, Vector3 or Quaternion value is finite (other
/// field types have none).
inline bool value_is_finite(FieldType type, const u8 *value)
{
    const u32 components = type == FieldType::Float ? 1 : type == FieldType::Vector3 ? 3
                           : type == FieldType::Quaternion ? 4 : 0;
    for (u32 i = 0; i < components; ++i) {
        f32 component;
        memcpy(&component, value + 4 * i, 4);
        if (!std::isfinite(component))
            return false;
    }
    return true;
}

inline bool state_is_finite(const GameObjectType &type, const u8 *state)
{
    for (u32 f = 0; f < type.field_count; ++f)
        if (!value_is_finite(type.fields[f].field_type(), state + type.field_offset(f)))
            return false;
    return true;
}

/// Reliable bytes of a channel's resend ring that object messages leave free for what goes
/// out without waiting for room (peer lists, removals, game messages, timeout reports): the
/// ring breaks the channel for good when a send overflows it.
constexpr u32 reliable_reserve_bytes = 2048;

/// An update datagram sent to a peer and not yet resolved.
struct InFlightUpdate {
    u32 sequence;
    u32 change_count; // every change up to this one is in the peer's copy once it arrives
};

/// Update datagrams per peer and object whose fate is awaited; past it the oldest is
/// forgotten (a later acknowledgement says as much).
constexpr u32 max_in_flight_updates = 8;
/// An acknowledgement of a change's datagram is awaited this long before the change is
/// sent again (the connection resends reliable bytes after the same time).
constexpr f64 update_retry_s = 0.2;
/// A field's value is taken as older than the one it holds only when its datagram's
/// sequence is at most this far behind; a held sequence further ahead than that came from
/// no datagram the owner sent lately (a forgery, or from before a long silence).
constexpr u32 max_update_reorder = 32;
/// An update is taken only from a datagram whose sequence lies within this window around
/// the connection's receive point E: at most `max_update_reorder` behind the newest one
/// taken in (E - 1), and less than this far ahead of E (the connection takes in nothing
/// further ahead either). A replay of an older datagram lies behind it, so it cannot
/// rewind a field; a forgery ahead holds a field for a few of the owner's datagrams at most.
constexpr u32 update_window_ahead = 64;

/// True when a value from datagram `sequence` is older than the one a field holds from
/// datagram `held`. A held sequence more than `max_update_reorder` ahead came from no
/// datagram the owner sent lately (a forgery from its address, or from before a long
/// silence), and is overwritten rather than let freeze the field.
inline bool older_update(u32 sequence, u32 held)
{
    const i32 behind = sequence_difference(held, sequence);
    return behind > 0 && behind <= i32(max_update_reorder);
}

/// What one peer has of one owned object (parallel to the owned list).
///
/// Every update carries every field changed since the peer's acknowledged change count,
/// with the newest values; an update lost needs no detection, since the next one carries
/// its fields again. Updates go out when new changes come, and otherwise while changes
/// are unacknowledged once per `update_retry_s`, so nothing waits on the fate of an
/// earlier datagram.
struct ReplicationRecord {
    u8 state = 0;              // 0 not created there, 1 creation in flight, 2 created
    bool all_fields = false;   // every field goes out until such an update is acknowledged
    u8 in_flight_count = 0;    // oldest first
    u8 in_flight_all = 0;      // bit k: in_flight[k] carried every field
    u32 creation_sequence = 0;
    u32 acknowledged = 0;      // change count the peer is known to have
    u32 sent = 0;              // newest change count sent
    f64 last_send_s = 0;       // game clock of the newest update sent
    InFlightUpdate in_flight[max_in_flight_updates];
};

struct NetworkPeer {
    u64 id = 0;
    u32 slot = 0;
    bool wants_to_leave = false;
    f64 last_report_s = -1e9;
    ReplicationRecord *records = nullptr; // max_owned_objects, from the object allocator
};

/// The target of one interpolating field.
struct FieldTarget {
    f64 time_s;
    u8 value[16];
    bool active; // a value arrived and is not reached yet
};

/// A hand-over heard before the ones it follows (or before the host's list names its new
/// owner): applied once the object has had `count - 1` hand-overs, `from` owns it then (or
/// is the host), and `to` is listed.
struct PendingHandover {
    u16 count;
    u64 from;
    u64 to;
};
constexpr u32 max_pending_handovers = 4;

/// True when hand-over count `a` is later than `b` (16-bit, wrapping).
inline bool handover_after(u32 a, u32 b) { return i16(u16(a - b)) > 0; }

struct GameObject {
    u32 id;
    u64 owner;
    u64 creator;                  // the peer whose quota it counts against, wherever it goes
    // Hand-overs so far. Each one sent carries the count it brings the object to, so a
    // hand-over or handed-on creation that arrives after a later one is known as late.
    u16 handovers = 0;
    // The hand-over that brought `handovers` is known to be the host's. The host and the
    // owner may hand the object on at once, both to the same count; the host's wins at
    // every peer, whichever arrives first, so one that took the owner's moves on.
    bool host_handed = false;
    u8 pending_count = 0;
    PendingHandover pending[max_pending_handovers];
    // A destruction from a peer that does not own the object here yet: it may be the new
    // owner, whose hand-over has not arrived. Applied if the hand-over to that peer follows.
    u64 destroyed_by = 0;
    // Its creator's plain creation came after its handed-on one. Until the creator's first
    // hand-over of it follows, a destruction from the creator was of an earlier object under
    // the id (sent between that creation and this one's hand-over).
    bool creation_overtaken = false;
    bool first_handover_heard = false; // the creator's hand-over to count 1 came
    // Handed to another peer here, whose handed-on creation has not come yet (game clock;
    // negative: it came, or nothing awaits it). A hand-over its new owner never heard of (it
    // was sent to this machine alone) leaves an object nobody updates.
    f64 unclaimed_since_s = -1;
    u32 type_index;
    const GameObjectType *type;
    u8 *state;
    // The datagram sequence of the creation, on the creator's channel: the creator sends
    // updates only once the creation is acknowledged, so an update from a datagram at or
    // before it belongs to an earlier object under the same id. Cleared by a migration (the
    // new owner counts its own sequences).
    u32 creation_sequence = 0;
    bool has_creation_sequence = false;
    f64 held_since_s = 0;         // a held creation (see NetworkGame::_held): when it came
    u32 change_count = 0;
    u32 changed_at[max_object_fields] = {}; // change count of each field's newest change
    u32 field_sequence[max_object_fields] = {}; // datagram sequence of each field's value
    u32 sequenced_fields = 0;     // bit i: field_sequence[i] holds a received sequence
    FieldTarget *targets = nullptr; // per field, when the type interpolates and it is not owned
    bool queued = false;          // on the changed list
    // Fields from a peer that is not (yet) the owner: a new owner's updates and its handed-on
    // creation may overtake the migration message from the old one. Applied if the
    // migration to that peer follows.
    u64 early_sender = 0;
    bool early_claim = false;     // early_sender sent its handed-on creation, at early_claim_count
    u16 early_claim_count = 0;
    u32 early_fields = 0;         // bit i: early_state holds field i
    u32 early_sequence[max_object_fields] = {};
    u8 *early_state = nullptr;    // state-sized, allocated on first use
};

} // namespace tallow::network

#pragma once
// A networked game over a connection: the peers with their slots and the host, game
// messages carrying script traffic, leave requests, timeout reports with the vote on
// which peer's connection is broken, and replicated game objects.
//
//   NetworkGame game(connection, config, own_id);       // config opened and validated
//   game.set_host();                                    // this machine hosts, slot 0
//   game.add_peer(other_id);                            // sends the peer list
//   u32 id = game.create_object(type_index, state);     // replicated to every peer
//   game.set_object_field(id, field, &value);           // sent when it changed enough
//   each frame, on the main thread (through NetworkManager::update):
//       game.update(messages, objects);                 // send, receive, apply
//
// Messages (type byte first; bit fields least significant bit first after it; each
// message ends on a byte boundary; u64 values little-endian at a byte boundary):
//   0 game message [opaque...]          reliable     the game-message callback, whose
//                                                    result is where the next one starts
//   1 peer list [u8 n][n x (u64 id, u8 slot)]       reliable, from the host
//   2 removed, 3 game closed                        reliable, from the host: clear the game
//   4 leave request                                 reliable, to the host
//   5 object created [8b type][16b id][state]       reliable, from the owner
//   6 object destroyed [16b id]                     reliable, from the owner
//   7 object update [16b id][8b type][mask][fields] unreliable, from the owner; the
//                                                    type makes it readable without the
//                                                    object (write_object_update_head)
//   8 migration [16b id][u64 new owner][16b hand-overs]   reliable, from the owner or the
//                                                    host; the count it brings the object to
//   9 timeout report [u64 silent peer]              reliable, to the host
//  10 handed-on creation [8b type][16b id][u64 creator][16b hand-overs][state]
//                                                    reliable, from the owner of an object
//                                                    it did not create, or got back
//  11 resend objects                                reliable: the receiver sends its
//                                                    objects' creations to the sender again
//   250-255 connection control messages; any other type ends the delivery.
//
// Every message is untrusted. Peer lists, removals and closings count only from the host
// (or, before this machine has a host, a list naming its sender as host, from the expected
// host when one is set: the game server the lobby names; or, when the host's connection
// is broken, a list from the listed peer it names as the new host: host migration). A game
// with no expected host (no lobby names a server) takes the first such list, from anyone.
// Object messages count only from the object's owner (migration also from the host), for
// types and ids that exist, within the sender's quota of objects, and with finite values in
// every float, vector and quaternion field.
//
// Objects go only to peers of the game, and only the peers the host's list names make them.
// At the host, whose list is the game, a creation from an id it does not list and a
// migration to one are refused. Elsewhere a creation from a peer the list does not name yet
// is held, unseen (the list comes over another channel, and a newcomer may be heard before
// it): its sender's updates, destruction and migration apply to it, and it appears (the
// Created event) when a list names the sender; it is dropped when its sender leaves the
// list, or after `held_creation_s` without a list naming it. A migration to a peer not
// listed yet waits on the object until the list names it. Objects owned by a peer that
// leaves the list go with it.
//
// Ids. A peer draws its objects' ids from its slot's range, (slot << 10) + 0..1023. No peer
// creates under a range that another listed peer holds; a range no listed peer holds is
// open only to objects handed on (a departed creator's objects that migrated to someone
// else, which their owner sends to newcomers), and a creation from the range's holder takes
// an id over from any such object under it. The host gives a newcomer a slot whose range
// holds no object when there is one. So an id cannot be taken from a peer: one claimed ahead
// of a newcomer goes to the newcomer at its first creation under it.
//
// Quota. A peer's creations count against its quota (`max_objects_per_peer`) wherever the
// objects go, until they are destroyed. The creator holds itself to it: `create_object`
// fails past it. A creation past the quota here waits (held, as below) for room rather than
// being refused: destructions by the creator's objects' other owners come over other
// channels, and the creator may have heard them first. An id whose handed-on object was
// destroyed is not drawn again for twice `held_creation_s`, for the same reason.
//
// Hand-overs. Every hand-over carries the object's hand-over count it brings, so each
// peer applies them in the order they were made, whichever channel brings them first: a
// late one is dropped; one heard before those it follows waits on the object, and one for
// an object not here yet waits (`held_creation_s` at most) for its creation. The new owner
// sends every other peer the object's handed-on creation (message 10: creator, count and
// its state; one creation per update in all), and only then its updates: a newcomer, a
// peer the old owner's creation never reached, and a peer the hand-over has not reached yet
// all end with it. Peers that hold the object take it as the owner's full state; a peer
// that still lists an earlier owner keeps it aside until the hand-over arrives, as it does
// with the new owner's updates and destruction (a destruction of an object not here yet
// waits for it like a hand-over). An old owner sends its creation to the new owner before
// the hand-over when it had not gone out yet. A handed-on creation is admitted under the
// creator's range (or a range nobody holds, once the creator left). What waited on an
// object its owner destroys waits on for the next object under the id. When an owner
// leaves the list, an object it handed on whose new owner's creation is here already goes
// to that owner rather than with it. An object handed here to another peer whose handed-on
// creation never comes (the hand-over was sent to this machine alone) is dropped once its
// creator has left and `held_creation_s` has passed, so nothing stays that nobody updates.
//
// The host and the owner may hand an object on at once, both to the same count: the host's
// hand-over wins at every peer, whichever arrives first. Among hand-overs waiting for the
// same count the host's goes first, and one from the host at the count the object has here,
// when that count's hand-over was not known to be the host's, takes the object from the
// owner's pick (which gives it up, as on any hand-over away). The host's pick's handed-on
// creation may have come while the loser held the object, and been refused: a peer that
// moves the object to the host's pick without holding its claim asks it to send its objects
// again (message 11), so the pick's whole state arrives; the loser's updates are kept aside
// like any non-owner's. Only the pair is settled: a hand-over on by the losing pick, made
// before the host's reached it, is not.
//
// Room. The reliable object messages to a peer (creations, handed-on creations, hand-overs,
// destructions) go out in the order they were made, and only as far as its channel's
// resend ring has room beyond `reliable_reserve_bytes` (kept for peer lists, removals, game
// messages and reports, which do not wait): the rest wait in an outbox and go out in later
// updates, nothing dropped. So a burst (hundreds of objects handed on in one frame) takes a
// few round trips and breaks no channel; a game message sent right after it may arrive first.
//
// Handed-on objects are bounded per owner: `migrate_object` fails when the new owner owns
// `max_objects_per_peer` objects others created, and every peer refuses a hand-over to a
// peer that owns twice that many (the slack covers hand-overs made at once by different
// peers, which the sender's check cannot see). So objects a member made and handed on
// before leaving stay with their owners, but no member can make a peer own, or a world
// hold, more than that per peer, whatever ids it rejoins under.
//
// Rejoining. A peer the host's list dropped and names again is asked to send its objects
// again (message 11), and creations held from it while it was out are dropped: a list
// that names it again may arrive after creations it sent while out.
//
// Anything malformed ends its delivery; what is refused is counted in `NetworkGameStats`
// and logged once per kind under "network" (lines naming a peer are rate-limited, with a
// count of those left out).
//
// What replication promises. Updates are unreliable and carry every field changed since
// the peer's acknowledged copy, so the newest state wins and nothing waits on a lost
// datagram: a copy is the owner's state as of the newest update datagram that arrived
// (one-way delay plus 0.03 s per datagram lost in a row). A change not yet acknowledged goes
// out again every 0.2 s while the object is otherwise still, and an update datagram counts
// as acknowledged only when it arrived. An update of an object the receiver does not hold
// (destroyed there, refused, or an earlier object under the same id) is read past and costs
// nothing else, so every field's final value reaches every peer that holds the object, and
// a value the owner keeps for longer than a round trip plus the resends of a loss is seen.
// Values the owner replaces faster than that may be skipped, never shown out of order for
// one field; fields of one update arrive together.
//
// Nothing in the wire format proves who sent a datagram. Whoever sends from a listed
// peer's address with plausible sequences is that peer: it can set that peer's objects'
// fields (until the owner next changes them), and, if it lands reliable bytes at the
// sequence the connection expects, send anything that peer may send. What a forger cannot
// do: send game-control messages in the unreliable part of a datagram (peer lists,
// removals, closings, creations, destructions, migrations, leave and timeout reports and
// game messages are taken only from the reliable bytes), replay the owner's old datagrams
// to rewind a field (an update is taken only from a datagram within 32 sequences behind
// the newest one the connection took in, and newer than the field's), or freeze a field
// with a sequence far ahead of the owner's: updates 64 or more ahead of the receive point
// are refused, and a field's held sequence stands against older updates only within
// `max_update_reorder` (32) datagrams. A forgery within that window shows its value until
// the owner's next update of the field. Ids in no game (forged or departed) get creations
// held unseen, at most `max_objects_per_peer` creations each (and twice that of handed-on
// ones) and `max_held_creations` in all, for `held_creation_s`; a full list makes room from
// the sender that holds the most, so they cannot keep a newcomer's creations out. Kept
// destructions and hand-overs of objects not here are bounded by the same count.
//
// Objects that vanish without a destroy message (a peer dropped from the list, the game
// cleared) are reported as destroyed to the synchronizers at once and to the object-event
// callback within the next update, so nothing keeps a mapping to a gone object.
//
// Main thread only; no locks. Memory comes from two TraceAllocators over `parent`.

#include "foundation/containers/array.h"
#include "foundation/memory/trace_allocator.h"
#include "foundation/types.h"
#include "network/connection.h"
#include "network/log_limiter.h"
#include "network/network_game_config.h"

namespace tallow::network {

/// What happened to an object, as the object-event callback and synchronizers hear it.
enum class ObjectEvent : u32 { Created = 0, Destroyed = 1, MigratedToMe = 2, MigratedAway = 3 };

/// Game-message callback: (user, sender, bytes after the type byte, bytes left in the
/// delivery) → where the next message starts (within the delivery, past `bytes`), or null to stop.
struct GameMessageCallback {
    const u8 *(*function)(void *user, u64 sender, const u8 *bytes, u32 remaining) = nullptr;
    void *user = nullptr;
};
/// Object-event callback: (user, object id, event, peer).
struct ObjectEventCallback {
    void (*function)(void *user, u32 id, ObjectEvent event, u64 peer) = nullptr;
    void *user = nullptr;
};

/// Keeps something (units of a world) in step with replicated objects.
class ISynchronizer {
  public:
    virtual ~ISynchronizer() = default;
    virtual void object_event(u32 id, ObjectEvent event) = 0;
    /// Called first in each update's send pass: store what is owned with set_object_field.
    virtual void write(f32 dt_s) = 0;
    /// Called after each receive with the changed objects (still blending first).
    virtual void apply(f32 dt_s, const u32 *ids, u32 count) = 0;
};

class INetworkGame;
/// Makes a game's default synchronizer (id 0); null for none. Destroyed with the game
/// through the default allocator.
using SynchronizerFactory = ISynchronizer *(*)(INetworkGame &game, const NetworkGameConfig &config);

/// Seconds from a monotonic clock; tests inject their own.
struct NetworkClock {
    f64 (*now_s)(void *user) = nullptr; // null: the process's monotonic clock
    void *user = nullptr;
};

struct NetworkGameSettings {
    NetworkClock clock;
    u32 object_id_seed = 0;                  // start of the object-id generator
    SynchronizerFactory create_synchronizer = nullptr;
    /// Objects another peer may have created here; its creations past them are refused
    /// (logged with the peer, rate-limited), so one peer cannot make every other spawn
    /// without limit. An object counts against its creator wherever it migrates, until it
    /// is destroyed, so handing objects on frees no quota. Also the most objects others
    /// made that a peer may be handed (every peer takes twice that; see Hand-overs above).
    u32 max_objects_per_peer = 256;
};

/// Creations held at once from peers the host's list does not name yet, and how long one
/// waits for a list naming its sender (game clock).
constexpr u32 max_held_creations = 512;
constexpr f64 held_creation_s = 10.0;

constexpr u32 max_game_peers = 64;        // object ids (slot << 10) must fit 16 bits
constexpr u32 max_owned_objects = 1024;
constexpr u32 max_timeout_reports = 64;
/// Refusal lines logged per window of game clock at most; the rest are counted.
constexpr u32 refusal_log_lines = 8;
constexpr f64 refusal_log_window_s = 10.0;
/// The longest game message payload (the type byte and the payload are one reliable send).
constexpr u32 max_game_message_bytes = max_reliable_payload_bytes - 1; // 1188

enum class GameMessageType : u8 {
    Game = 0,
    PeerList = 1,
    Removed = 2,
    Closed = 3,
    LeaveRequest = 4,
    ObjectCreated = 5,
    ObjectDestroyed = 6,
    ObjectUpdate = 7,
    Migration = 8,
    TimeoutReport = 9,
    HandedOn = 10,
    ResendObjects = 11,
};

/// Counts of what a game refused (since creation).
struct NetworkGameStats {
    u64 malformed = 0;          // short messages, unknown types, bad callback results
    u64 not_from_host = 0;      // peer lists, removals, closings from anyone but the host
    u64 bad_peer_list = 0;      // counts past the bytes, repeated ids, over 64 peers
    u64 bad_object = 0;         // unknown type or id, repeated creation, full owned list
    u64 not_from_owner = 0;     // object messages from anyone but the owner
    u64 stale_fields = 0;       // field values older than the ones applied
    u64 over_quota = 0;         // creations from a peer that owns its quota of objects
    u64 bad_value = 0;          // creations and updates with a NaN or infinite value
    u64 not_reliable = 0;       // messages sent only reliably, found in unreliable bytes
    u64 not_in_game = 0;        // creations from, and migrations to, ids the game does not list
    u64 outside_window = 0;     // updates from datagrams far behind (replays) or ahead of the
                                // connection's receive point
    u64 foreign_range = 0;      // creations under an id of another listed peer's range
    u64 absent_object = 0;      // updates of objects not here (destroyed, refused, an earlier
                                // object under the id), read past
    u64 held = 0;               // creations held until the host's list named their sender
    u64 held_dropped = 0;       // held creations whose sender left or was never listed
    u64 taken_over = 0;         // objects dropped for the creation of their range's holder
    u64 late_handovers = 0;     // hand-overs and handed-on creations older than the object's count
    u64 handed_on_bound = 0;    // hand-overs to a peer that owns its bound of others' objects
};

/// Writes the head of an object update: [7][16b id][8b type][mask: the type's field-count
/// bits]; the values of the fields whose bit is set follow (write_field), then a flush. The
/// one writer of the layout, for the game and for tests and fuzzing.
void write_object_update_head(BitWriter &writer, u32 id, u32 type_index, u32 field_count, u32 mask);

class INetworkGame {
  public:
    virtual ~INetworkGame() = default;
    virtual const NetworkGameConfig &config() const = 0;
    /// Makes this machine the host (own peer first, slot 0). A listed peer may take over
    /// from a host whose connection broke: it moves to the front, keeps its slot and sends
    /// the list. False when it already hosts, or another host's connection still works.
    virtual bool set_host() = 0;
    /// Tells every other peer the game is closed, then clears it.
    virtual void leave() = 0;
    /// Host: lists `peer` in the lowest free slot and sends the list. False when this
    /// machine is not the host, for the own id, a listed id, or a full list (64 peers).
    virtual bool add_peer(u64 peer) = 0;
    /// Host: drops `peer` and what it owns, tells it, sends the list; false when this
    /// machine is not the host or the peer is not listed.
    virtual bool remove_peer(u64 peer) = 0;
    /// Asks the host to let this machine leave.
    virtual void request_leave() = 0;
    /// Peers this machine, as host, let out of the game (remove_peer) since the last call,
    /// oldest first; at most `max`, and at most 64 are kept between calls. NetworkManager
    /// hands them to its lobbies (ILobby::game_let_out).
    virtual u32 take_let_out(u64 *out, u32 max) = 0;
    /// The peer the game's host must be (the game server its lobby names; 0: not known).
    /// While it is set, a first peer list counts only from it. NetworkManager sets it from
    /// its lobbies each update.
    virtual void set_expected_host(u64 host) = 0;
    virtual u64 own_peer_id() const = 0;
    virtual u32 peer_count() const = 0;
    /// Peer `index` (host first); 0 past the count.
    virtual u64 peer_id(u32 index) const = 0;
    virtual bool has_peer(u64 peer) const = 0;
    virtual bool has_joined() const = 0;
    /// Peers whose connection is broken, then the vote's pick; at most `max`.
    virtual u32 broken_connections(u64 *out, u32 max) = 0;
    virtual u32 leave_requests(u64 *out, u32 max) const = 0;
    /// Listed peers (not this machine) whose connection is broken or has been silent for at
    /// least `seconds`; at most `max`. Tells of a peer whose process died within seconds,
    /// where a broken connection takes a minute.
    virtual u32 silent_peers(u64 *out, u32 max, f32 seconds) = 0;
    /// Creates an owned object of type `type_index` from `state` (the type's state size);
    /// returns its id, or 0xFFFFFFFF (with a log line) when this machine is not listed, owns
    /// 1024 objects, created `max_objects_per_peer` objects that still exist (the quota the
    /// other peers hold it to), or its slot has no free id.
    virtual u32 create_object(u32 type_index, const u8 *state) = 0;
    /// The object's state (the type's state size), or null; creates nothing.
    virtual const u8 *object_state(u32 id) const = 0;
    virtual const GameObjectType *object_type(u32 id) const = 0;
    virtual u64 object_owner(u32 id) const = 0;
    /// Stores a field of an owned object when it changed enough; false for an unknown id,
    /// a field past the type's, or an object owned elsewhere.
    virtual bool set_object_field(u32 id, u32 field, const void *value) = 0;
    /// Destroys an owned object everywhere; false when unknown or owned elsewhere.
    virtual bool destroy_object(u32 id) = 0;
    /// Hands an object to `new_owner` (a listed peer). Only its owner or the host may;
    /// true when done or nothing to do; false (logged) also when `new_owner` owns
    /// `max_objects_per_peer` objects others created.
    virtual bool migrate_object(u32 id, u64 new_owner) = 0;
    virtual void objects_owned_by(u64 peer, Array<u32> &out) const = 0;
    /// Sends [0][bytes] reliably to `peer`; false (nothing sent) when over 1188 bytes or
    /// the connection refuses. The datagram's sequence goes to `out_sequence`.
    virtual bool send_game_message(u64 peer, const void *bytes, u32 size, u32 *out_sequence = nullptr) = 0;
    virtual void update(const GameMessageCallback &messages, const ObjectEventCallback &objects) = 0;
    /// The default synchronizer, or null when the game was made without one.
    virtual ISynchronizer *unit_synchronizer() = 0;
    virtual void add_synchronizer(ISynchronizer &synchronizer) = 0;
};

struct GameObject;
struct NetworkPeer;
struct ReplicationRecord;

class NetworkGame final : public INetworkGame {
  public:
    /// `connection` and `config` (opened) must outlive the game.
    NetworkGame(IConnection &connection, const NetworkGameConfig &config, u64 own_peer_id, Allocator &parent,
                const NetworkGameSettings &settings = {});
    ~NetworkGame() override;
    NetworkGame(const NetworkGame &) = delete;
    NetworkGame &operator=(const NetworkGame &) = delete;

    const NetworkGameConfig &config() const override { return _config; } // See INetworkGame
    bool set_host() override;                                              // See INetworkGame
    void leave() override;
    bool add_peer(u64 peer) override;
    bool remove_peer(u64 peer) override;
    void request_leave() override;
    void set_expected_host(u64 host) override { _expected_host = host; }
    u32 take_let_out(u64 *out, u32 max) override;
    u64 expected_host() const { return _expected_host; }
    u64 own_peer_id() const override { return _own_id; }
    u32 peer_count() const override { return _peers.size(); }
    u64 peer_id(u32 index) const override;
    bool has_peer(u64 peer) const override { return find_peer(peer) >= 0; }
    bool has_joined() const override { return _host != 0 && has_peer(_own_id); }
    u32 broken_connections(u64 *out, u32 max) override;
    u32 leave_requests(u64 *out, u32 max) const override;
    u32 silent_peers(u64 *out, u32 max, f32 seconds) override;
    u32 create_object(u32 type_index, const u8 *state) override;
    const u8 *object_state(u32 id) const override;
    const GameObjectType *object_type(u32 id) const override;
    u64 object_owner(u32 id) const override;
    bool set_object_field(u32 id, u32 field, const void *value) override;
    bool destroy_object(u32 id) override;
    bool migrate_object(u32 id, u64 new_owner) override;
    void objects_owned_by(u64 peer, Array<u32> &out) const override;
    bool send_game_message(u64 peer, const void *bytes, u32 size, u32 *out_sequence = nullptr) override;
    void update(const GameMessageCallback &messages, const ObjectEventCallback &objects) override;
    ISynchronizer *unit_synchronizer() override { return _default_synchronizer; }
    void add_synchronizer(ISynchronizer &synchronizer) override { _synchronizers.push_back(&synchronizer); }

    u64 host_id() const { return _host; }
    /// This machine's slot in the peer list (its objects' ids are (slot << 10) + 0..1023), or
    /// -1 when it is not listed.
    i32 own_slot() const;
    u32 object_count() const { return _objects.size(); }
    /// Creations held for a peer the host's list does not name yet.
    u32 held_count() const { return _held.size(); }
    u32 owned_count() const { return _owned.size(); }
    f64 game_clock_s() const { return _clock_s; }
    const NetworkGameStats &stats() const { return _stats; }
    /// Checks the object map, owned list and records against each other; for tests.
    bool validate() const;
    /// Walks one delivery as the connection would hand it over; for tests and fuzzing.
    void receive_delivery(u64 sender, u32 sequence, const u8 *bytes, u32 size, f32 delay_s, DeliveryKind kind);

  private:
    struct TimeoutReport {
        u64 reporter;
        u64 silent;
        f64 time_s;
    };
    struct PendingEvent {
        u32 id;
        u64 peer;
    };

    static void on_receive(void *context, u64 peer, u32 sequence, const u8 *bytes, u32 size, f32 delay_s,
                           DeliveryKind kind);
    f64 now_s() const;
    i32 find_peer(u64 peer) const;
    void send_to_others(const u8 *bytes, u32 size, u32 reliable);
    void send_peer_list();
    void clear_game();
    void erase_peer(u32 index);
    void send_timeout_reports();
    void refuse(u64 &counter, const char *what, u64 sender);
    void apply_waiting_migrations();
    void note_list_change(const u64 *before, u32 before_count); // peers let out and named again

    // Messages; each returns false when the rest of the delivery must be dropped.
    bool receive_peer_list(u64 sender, BitReader &reader);
    bool receive_object_created(u64 sender, u32 sequence, BitReader &reader);
    bool receive_object_destroyed(u64 sender, BitReader &reader);
    bool receive_object_update(u64 sender, u32 sequence, f32 delay_s, BitReader &reader);
    bool receive_migration(u64 sender, BitReader &reader);
    bool receive_object_handed_on(u64 sender, u32 sequence, BitReader &reader);
    void receive_resend_request(u64 sender);

    // Objects (network_game_objects.cpp).
    GameObject *find_object(u32 id) const;
    GameObject *new_object(u32 id, u64 owner, u32 type_index, const u8 *state);
    void delete_object(GameObject *object);
    GameObject *make_object(u32 id, u64 owner, u64 creator, u32 type_index, const u8 *state);
    void free_object(u32 id);
    GameObject *find_held(u64 sender, u32 id) const;
    GameObject *take_held(u32 index); // out of the list; the caller frees or admits it
    void count_held(u64 owner, i32 change);
    u32 held_of(u64 owner) const;
    /// What may become of a creation now: taken in, refused for good, or held to be tried again.
    enum class Admission { Admitted, Refused, Wait };
    struct Creation {
        u64 sender;
        u32 sequence;
        u32 id;
        u32 type_index;
        const u8 *state;
        u64 creator;    // the sender, but for a handed-on creation
        u16 handovers;  // 0, but for a handed-on creation
    };
    void take_creation(const Creation &creation);
    void hold_creation(const Creation &creation);
    Admission admit_creation(const Creation &creation, const GameObject *held);
    void refresh_object(GameObject &object, u32 sequence, const u8 *state);
    /// A creation of an object that is here: a resend, a late first creation, a newer owner's
    /// state (kept until its hand-over comes) or a late one.
    void take_known_creation(GameObject &object, const Creation &creation, const GameObject *held);
    void keep_claim(GameObject &object, u64 sender, u32 sequence, u16 count, const u8 *state);
    void add_pending(GameObject &object, u16 count, u64 from, u64 to);
    void apply_pending(u32 id);
    u32 handed_on_of(u64 owner) const; // objects here that `owner` owns and did not create
    void admit_held();
    void drop_held_of(u64 peer);
    void drop_object(u32 id); // without a destroy message: events to synchronizers, queued for the script
    void drop_objects_of(u64 peer);
    void drop_unclaimed();
    void remove_owned(u32 id);
    /// `by_host`: the host made the hand-over; `contested`: it wins over another one to the
    /// same count, which this machine may have taken first.
    void apply_migration(u32 id, u64 new_owner, u16 count, bool by_host, bool contested = false);
    /// The host's hand-over to `to` at the object's own count, which wins over the owner's
    /// that got there first (and a hand-over to the owner marks it as the host's).
    bool host_outranks(const GameObject &object, u16 count, u64 from) const;
    u32 write_creation(const GameObject &object); // into _message; its size
    void send_creation(const GameObject &object, u64 peer, ReplicationRecord &record);
    // Reliable object messages wait in the outbox while their peer's channel lacks room
    // (network_game_replication.cpp), in send order per peer.
    u32 object_room(u64 peer);
    bool has_waiting(u64 peer) const;
    void send_object_message(u64 peer, const u8 *bytes, u32 size);
    void send_waiting();
    void drop_waiting(u64 peer);
    void make_field_buffer(GameObject &object);
    void count_owner(u64 owner, i32 change);
    u32 objects_of(u64 owner) const;
    void send_objects(f32 dt_s);
    void send_update(const GameObject &object, u64 peer, ReplicationRecord &record);
    void apply_changes(f32 dt_s);
    void raise(u32 id, ObjectEvent event, u64 peer);
    ReplicationRecord *new_records();

    TraceAllocator _allocator;
    TraceAllocator _object_allocator;
    IConnection &_connection;
    const NetworkGameConfig &_config;
    u64 _own_id;
    NetworkGameSettings _settings;
    u64 _host = 0;
    u64 _expected_host = 0;
    u64 _let_out[max_game_peers];
    u32 _let_out_count = 0;
    Array<NetworkPeer> _peers;
    u8 _message[max_datagram_bytes];
    f64 _last_update_s;
    f64 _clock_s = 0;
    GameMessageCallback _messages;
    ObjectEventCallback _objects_callback;
    bool _in_update = false;
    Array<GameObject *> _objects;  // dense; the map below points into it
    Array<u32> _object_index;      // 65536 entries: id -> index in _objects + 1, 0 = none
    Array<u32> _changed;           // object ids waiting to be applied
    Array<u32> _owned;             // owned ids; peer records are parallel to it
    Array<GameObject *> _held;     // creations from peers not listed yet, oldest first; not indexed
    Array<TimeoutReport> _reports;
    Array<PendingEvent> _pending_destroyed;
    struct OwnerCount {
        u64 owner;
        u32 objects;
        bool refused; // a creation over its quota was logged
    };
    /// Adds `change` to `owner`'s count in `counts`, dropping a count that reaches 0.
    static void change_count(Array<OwnerCount> &counts, u64 owner, i32 change);
    static u32 count_of(const Array<OwnerCount> &counts, u64 owner);
    Array<OwnerCount> _owner_counts; // every owner of an object here, with its object count
    Array<OwnerCount> _held_counts;  // every sender of a held creation, with its count
    struct FreedId {
        u32 id;
        u64 creator;
        f64 time_s;
    };
    /// Handed-on objects destroyed lately. Their creator draws none of its own for twice
    /// `held_creation_s`; a plain creation of one arriving within `held_creation_s` is its
    /// first creation, overtaken by the handed-on one and the destruction.
    Array<FreedId> _freed_ids;
    bool freed_lately(u64 creator, u32 id, f64 within_s) const;
    struct LetOut {
        u64 peer;
        f64 time_s;
    };
    Array<LetOut> _let_out_seen;     // peers the host's list dropped, until it names them again
    struct EarlyMessage {
        u64 sender;
        u32 id;
        f64 time_s;
        u64 to;            // a hand-over's new owner; 0: a destruction or a handed-on creation
        u16 count;         // a hand-over's or handed-on creation's count
        u32 sequence = 0;  // a handed-on creation's datagram
        u32 type_index = 0;
        u8 *state = nullptr; // a handed-on creation's state (object allocator), else null
        u64 creator = 0;     // a handed-on creation's creator
    };
    /// Destructions, hand-overs and handed-on creations of objects not here yet: the
    /// object's creation (and, for a destruction, its hand-over to the sender) may still be
    /// on their way. Those that waited on an object that was then destroyed by its owner
    /// are kept too: they were about a later object under the id, whose creation comes after
    /// that destruction. Kept for `held_creation_s`, and applied to the object when it is
    /// admitted.
    Array<EarlyMessage> _early_messages;
    // Object messages waiting for room in their peer's channel, oldest first: [u64 peer]
    // [u16 size][bytes] each.
    Array<u8> _outbox;
    void keep_early(const EarlyMessage &message);
    void forget_early(u32 index);
    void keep_waiting(const GameObject &object); // its waiting hand-overs and claim, before it goes
    void admit_early_creations(); // kept handed-on creations of objects neither here nor held
    void apply_early(GameObject &object); // takes out what was kept for its id
    u32 _id_generator;
    ISynchronizer *_default_synchronizer = nullptr;
    Array<ISynchronizer *> _synchronizers;
    NetworkGameStats _stats;
    u32 _logged_kinds = 0;
    LogLimiter _refusal_log{refusal_log_lines, refusal_log_window_s}; // lines naming a peer
};

} // namespace tallow::network

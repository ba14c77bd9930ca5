// Replicated game objects between two and three games over the seeded lossy network:
// creation, updates, destruction and migration converge; updates lost or reordered lose
// no field; blending reaches received values; objects that vanish raise events.
#include "network/field_codec.h"
#include "network/network_game_internal.h"
#include "network/packet_format.h"
#include "tests/support/log_capture.h"
#include "tests/support/writers/datagram_writer.h"
#include "tests/support/writers/network_config_writer.h"
#include "tests/support/fakes/network_game_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tallow::test {
namespace {

using namespace network;

NetworkConfigSpec replication_spec()
{
    NetworkConfigSpec spec;
    ObjectTypeSpec thing{"thing", {}};
    thing.fields.push_back(bool_field("on"));
    thing.fields.push_back(int_field("count", 10, -100));
    thing.fields.push_back(float_field("x", 12, -50, 50, 0.05f));
    thing.fields.push_back(float_field("y", 12, -50, 50, 0.05f));
    thing.fields.push_back(vector3_field("at", 16, -100, 100, 0.01f));
    thing.fields.push_back(quaternion_field("turn", 32, 0.001f));
    thing.fields.push_back(id_field("unit"));
    spec.types.push_back(thing);
    ObjectTypeSpec glider{"glider", {}};
    glider.fields.push_back(float_field("height", 16, 0, 100, 0, true));
    glider.fields.push_back(vector3_field("at", 16, -100, 100, 0, true));
    glider.fields.push_back(quaternion_field("turn", 32, 0, true));
    glider.fields.push_back(int_field("mode", 4, 0));
    spec.types.push_back(glider);
    return spec;
}

/// The bytes a field's value has on the wire: two states agree when these agree.
std::vector<u8> wire_of(const GameObjectType &type, const u8 *state)
{
    std::vector<u8> bytes(256);
    BitWriter writer(bytes.data(), u32(bytes.size()));
    for (u32 f = 0; f < type.field_count; ++f)
        write_field(writer, type.fields[f], state + type.field_offset(f));
    writer.flush();
    bytes.resize(writer.size_bytes());
    return bytes;
}

/// Every object of every game exists in every game, with the same owner and state.
::testing::AssertionResult converged(GameCluster &cluster)
{
    for (auto &peer : cluster.peers) {
        NetworkGame &game = *peer->game();
        if (!game.validate())
            return ::testing::AssertionFailure() << "game of " << std::hex << peer->id << " fails validate";
        for (auto &other : cluster.peers) {
            NetworkGame &theirs = *other->game();
            if (game.object_count() != theirs.object_count())
                return ::testing::AssertionFailure() << "object counts " << game.object_count() << " and "
                                                     << theirs.object_count();
            Array<u32> ids(default_allocator());
            for (u32 i = 0; i < cluster.peers.size(); ++i)
                game.objects_owned_by(cluster[i].id, ids);
            for (u32 id : ids) {
                const u8 *mine = game.object_state(id);
                const u8 *other_state = theirs.object_state(id);
                if (!other_state)
                    return ::testing::AssertionFailure() << "object " << id << " missing";
                if (game.object_owner(id) != theirs.object_owner(id))
                    return ::testing::AssertionFailure() << "owners of " << id << " differ";
                const std::vector<u8> a = wire_of(*game.object_type(id), mine);
                const std::vector<u8> b = wire_of(*theirs.object_type(id), other_state);
                if (a != b) {
                    auto failure = ::testing::AssertionFailure();
                    failure << "states of " << id << " (owner " << std::hex << game.object_owner(id) << ") differ between "
                            << peer->id << " and " << other->id << ":";
                    for (u32 i = 0; i < a.size(); ++i)
                        failure << ' ' << u32(a[i]) << '/' << u32(b[i]);
                    return failure;
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

void set_random_field(NetworkGame &game, u32 id, std::mt19937 &random)
{
    const GameObjectType &type = *game.object_type(id);
    const u32 field = random() % type.field_count;
    std::uniform_real_distribution<f32> unit(-1, 1);
    u8 value[16] = {};
    switch (type.fields[field].field_type()) {
    case FieldType::Bool: value[0] = random() & 1; break;
    case FieldType::Int: {
        const i32 v = i32(random() % 1000) - 100;
        memcpy(value, &v, 4);
        break;
    }
    case FieldType::Float: {
        const f32 v = unit(random) * 60; // beyond the range now and then: clamped
        memcpy(value, &v, 4);
        break;
    }
    case FieldType::Vector3: {
        const f32 v[3] = {unit(random) * 90, unit(random) * 90, unit(random) * 90};
        memcpy(value, v, 12);
        break;
    }
    case FieldType::Quaternion: {
        f32 q[4] = {unit(random), unit(random), unit(random), unit(random)};
        const f32 length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (f32 &c : q)
            c /= length;
        memcpy(value, q, 16);
        break;
    }
    case FieldType::Id: {
        const u64 v = (u64(random()) << 32) | random();
        memcpy(value, &v, 8);
        break;
    }
    default: break;
    }
    game.set_object_field(id, field, value);
}

TEST(Replication, ThreeGamesConvergeUnderLossAndReordering)
{
    GameCluster cluster(1234, lossy_link(0.15f), write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const u32 glider = object_type_index(cluster.config, "glider");
    std::mt19937 random(99);
    std::vector<std::vector<u32>> owned(3);
    for (u32 p = 0; p < 3; ++p)
        for (u32 k = 0; k < 6; ++k) {
            const u32 type = k % 2 ? glider : thing;
            const u32 id = cluster[p].game()->create_object(type, cluster.config.data_at(*cluster.config.object_type(type)));
            ASSERT_NE(id, 0xFFFFFFFFu);
            owned[p].push_back(id);
        }
    // Three seconds of changes on every peer, with objects destroyed and migrated on the way.
    for (u32 frame = 0; frame < 300; ++frame) {
        for (u32 p = 0; p < 3; ++p)
            for (u32 id : owned[p])
                if (random() % 4 == 0)
                    set_random_field(*cluster[p].game(), id, random);
        if (frame == 100) {
            ASSERT_TRUE(cluster[1].game()->destroy_object(owned[1].back()));
            owned[1].pop_back();
        }
        if (frame == 150) {
            // Peer 2 hands an object to peer 0.
            const u32 id = owned[2].front();
            ASSERT_TRUE(cluster[2].game()->migrate_object(id, cluster[0].id));
            owned[2].erase(owned[2].begin());
            owned[0].push_back(id);
        }
        cluster.step();
    }
    // Quiet: whatever was lost went out again in later updates, or goes out again once its
    // acknowledgement is overdue, so every copy agrees within a few round trips.
    cluster.run_until([&] { return bool(converged(cluster)); }, 1.0f);
    EXPECT_TRUE(converged(cluster));
    EXPECT_EQ(cluster[0].game()->object_count(), 17u);
    EXPECT_GT(cluster.network.stats().lost, 0u);
    EXPECT_GT(cluster.network.stats().reordered, 0u);

    // Each game heard of every remote object's creation, the destruction and the migration.
    for (u32 p = 0; p < 3; ++p) {
        u32 created = 0, destroyed = 0, to_me = 0, away = 0;
        for (const RecordedEvent &e : cluster[p].events) {
            created += e.event == ObjectEvent::Created;
            destroyed += e.event == ObjectEvent::Destroyed;
            to_me += e.event == ObjectEvent::MigratedToMe;
            away += e.event == ObjectEvent::MigratedAway;
        }
        SCOPED_TRACE(p);
        EXPECT_EQ(created, 12u);
        EXPECT_EQ(destroyed, p == 1 ? 0u : 1u);
        EXPECT_EQ(to_me, p == 0 ? 1u : 0u);
        EXPECT_EQ(away, p == 2 ? 1u : 0u);
    }

    // Destroying everything empties every game.
    for (u32 p = 0; p < 3; ++p)
        for (u32 id : owned[p])
            ASSERT_TRUE(cluster[p].game()->destroy_object(id));
    ASSERT_TRUE(cluster.run_until([&] {
        return cluster[0].game()->object_count() == 0 && cluster[1].game()->object_count() == 0 &&
               cluster[2].game()->object_count() == 0;
    }));
}

TEST(Replication, SameSeedSameRun)
{
    auto run = [](u64 seed) {
        GameCluster cluster(seed, lossy_link(0.15f), write_network_config(replication_spec()), 3);
        cluster.host(0);
        cluster.run(1.0f);
        const u32 thing = object_type_index(cluster.config, "thing");
        std::mt19937 random(5);
        const u32 id = cluster[1].game()->create_object(thing, cluster.config.data_at(*cluster.config.object_type(thing)));
        for (u32 frame = 0; frame < 200; ++frame) {
            set_random_field(*cluster[1].game(), id, random);
            cluster.step();
        }
        std::vector<u8> seen = wire_of(*cluster[2].game()->object_type(id), cluster[2].game()->object_state(id));
        seen.push_back(u8(cluster.network.stats().lost));
        seen.push_back(u8(id));
        return seen;
    };
    EXPECT_EQ(run(77), run(77));
}

/// A creation message [5][8b type][16b id][state] as a peer would send it.
std::vector<u8> creation_message(u32 type_index, u32 id, const u8 *state, u32 state_size)
{
    std::vector<u8> bytes(4 + state_size);
    BitWriter writer(bytes.data(), u32(bytes.size()));
    writer.write_u8(5);
    writer.write_bits(type_index, 8);
    writer.write_bits(id, 16);
    writer.flush();
    memcpy(bytes.data() + 4, state, state_size);
    return bytes;
}

/// Two games without loss, where the test steers individual datagrams.
class TwoGames : public ::testing::Test {
  protected:
    TwoGames() : cluster(31, {}, write_network_config(replication_spec()), 2)
    {
        cluster.host(0);
        EXPECT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
        thing = object_type_index(cluster.config, "thing");
        id = owner().create_object(thing, cluster.config.data_at(*cluster.config.object_type(thing)));
        EXPECT_TRUE(cluster.run_until([&] { return receiver().object_state(id) != nullptr; }));
        cluster.run(0.5f);
    }
    NetworkGame &owner() { return *cluster[0].game(); }
    NetworkGame &receiver() { return *cluster[1].game(); }
    f32 seen_float(u32 field)
    {
        f32 v;
        memcpy(&v, receiver().object_state(id) + receiver().object_type(id)->field_offset(field), 4);
        return v;
    }
    void set_float(u32 field, f32 value) { ASSERT_TRUE(owner().set_object_field(id, field, &value)); }
    std::vector<u8> update_message(u32 field, f32 value)
    {
        const GameObjectType &type = *owner().object_type(id);
        u8 bytes[64];
        BitWriter writer(bytes, sizeof(bytes));
        write_object_update_head(writer, id, thing, type.field_count, 1u << field);
        write_field(writer, type.fields[field], reinterpret_cast<const u8 *>(&value));
        writer.flush();
        return std::vector<u8>(bytes, bytes + writer.size_bytes());
    }

    GameCluster cluster;
    u32 thing = 0;
    u32 id = 0;
};

constexpr u32 field_x = 2, field_y = 3;

TEST_F(TwoGames, AnOlderUpdateArrivingLateKeepsItsOtherFields)
{
    // Update A (x, sequence 500) and update B (y, sequence 501) arrive B first: both fields
    // end applied, as only x was in A and only y in B.
    const std::vector<u8> a = update_message(field_x, 10);
    const std::vector<u8> b = update_message(field_y, 20);
    const u32 at = cluster[1].sequence_near(cluster[0].id, 10);
    receiver().receive_delivery(cluster[0].id, at + 1, b.data(), u32(b.size()), 0, DeliveryKind::Unreliable);
    receiver().receive_delivery(cluster[0].id, at, a.data(), u32(a.size()), 0, DeliveryKind::Unreliable);
    EXPECT_NEAR(seen_float(field_x), 10, 0.05f);
    EXPECT_NEAR(seen_float(field_y), 20, 0.05f);
    // A stale value of a field that a newer update set is discarded.
    const std::vector<u8> stale = update_message(field_y, -30);
    receiver().receive_delivery(cluster[0].id, at - 1, stale.data(), u32(stale.size()), 0, DeliveryKind::Unreliable);
    EXPECT_NEAR(seen_float(field_y), 20, 0.05f);
    EXPECT_EQ(receiver().stats().stale_fields, 1u);
}

TEST_F(TwoGames, UpdatesOfObjectsNotHereAreReadPastAndTheRestOfTheDatagramStands)
{
    // One datagram's updates: of an id never created, of a glider under the live thing's
    // id (another object under it), of a destroyed object, then of the live thing. The last
    // one is taken whatever came before it.
    const u32 glider = object_type_index(cluster.config, "glider");
    const GameObjectType &glider_type = *cluster.config.object_type(glider);
    const u32 gone = owner().create_object(thing, cluster.config.data_at(*cluster.config.object_type(thing)));
    ASSERT_TRUE(cluster.run_until([&] { return receiver().object_state(gone) != nullptr; }));
    ASSERT_TRUE(owner().destroy_object(gone));
    ASSERT_TRUE(cluster.run_until([&] { return receiver().object_state(gone) == nullptr; }));
    std::vector<u8> delivery;
    auto append = [&](u32 object, u32 type_index, const GameObjectType &type, u32 field, f32 value) {
        u8 bytes[64];
        BitWriter writer(bytes, sizeof(bytes));
        write_object_update_head(writer, object, type_index, type.field_count, 1u << field);
        write_field(writer, type.fields[field], reinterpret_cast<const u8 *>(&value));
        writer.flush();
        delivery.insert(delivery.end(), bytes, bytes + writer.size_bytes());
    };
    const GameObjectType &thing_type = *owner().object_type(id);
    append(0xFFF0, thing, thing_type, field_x, 1);
    append(id, glider, glider_type, 0, 50);
    append(gone, thing, thing_type, field_y, 2);
    append(id, thing, thing_type, field_x, 31);
    const u64 absent = receiver().stats().absent_object;
    receiver().receive_delivery(cluster[0].id, cluster[1].sequence_near(cluster[0].id, 1), delivery.data(),
                                u32(delivery.size()), 0, DeliveryKind::Unreliable);
    EXPECT_NEAR(seen_float(field_x), 31, 0.05f);
    EXPECT_EQ(receiver().stats().absent_object, absent + 3);
    EXPECT_EQ(receiver().stats().malformed, 0u);
}

TEST_F(TwoGames, AnUpdateFromBeforeAnObjectsCreationIsNotTakenForIt)
{
    // The owner destroys its object and makes another under the same id; an update of the
    // first one arriving late (from a datagram before the second one's creation) must not
    // land in the second, while one from after it does.
    const GameObjectType &type = *owner().object_type(id);
    const u8 destroy[3] = {6, u8(id), u8(id >> 8)};
    const u32 created_at = cluster[1].sequence_near(cluster[0].id, 5);
    receiver().receive_delivery(cluster[0].id, created_at, destroy, 3, 0, DeliveryKind::Reliable);
    const auto creation = creation_message(thing, id, cluster.config.data_at(type), type.state_size);
    receiver().receive_delivery(cluster[0].id, created_at, creation.data(), u32(creation.size()), 0,
                                DeliveryKind::Reliable);
    ASSERT_NE(receiver().object_state(id), nullptr);
    const std::vector<u8> late = update_message(field_x, -20);
    receiver().receive_delivery(cluster[0].id, created_at - 1, late.data(), u32(late.size()), 0,
                                DeliveryKind::Unreliable);
    EXPECT_NEAR(seen_float(field_x), 0, 0.05f) << "an update of the earlier object was taken";
    const std::vector<u8> fresh = update_message(field_x, 20);
    receiver().receive_delivery(cluster[0].id, created_at + 1, fresh.data(), u32(fresh.size()), 0,
                                DeliveryKind::Unreliable);
    EXPECT_NEAR(seen_float(field_x), 20, 0.05f);
}

TEST_F(TwoGames, AnUpdateLostBeforeANewerOneArrivesIsSentAgain)
{
    // x changes and its datagram is lost; y changes and its datagram arrives and is
    // acknowledged. The lost datagram's x must still reach the receiver.
    MemoryLinkSettings dead;
    dead.loss = 1;
    cluster.network.set_link_settings(cluster[0].id, cluster[1].id, dead);
    set_float(field_x, 12);
    cluster.run(0.05f);
    cluster.network.set_link_settings(cluster[0].id, cluster[1].id, MemoryLinkSettings{});
    set_float(field_y, -7);
    ASSERT_TRUE(cluster.run_until([&] { return std::fabs(seen_float(field_y) + 7) < 0.05f; }));
    // The update with y carried x again (x was never acknowledged), so both arrive together.
    EXPECT_TRUE(cluster.run_until([&] { return std::fabs(seen_float(field_x) - 12) < 0.05f; }, 0.1f));
}

/// The newest header fields the owner sent to the receiver, as a forger watching the
/// traffic (or guessing) would copy them.
struct LastHeader {
    u64 from = 0, to = 0;
    PacketHeader header;
    static void observe(void *user, u64 from, u64 to, const u8 *bytes, u32 size)
    {
        auto *self = static_cast<LastHeader *>(user);
        if (from == self->from && to == self->to)
            read_packet_header(bytes, size, self->header);
    }
};

TEST_F(TwoGames, OneForgedUpdateFarAheadCannotFreezeAField)
{
    // A datagram from the owner's address whose sequence is ahead of the owner's carries
    // an x of its own. Within the window round the receive point its value shows once
    // (nothing tells it from the owner's); further ahead it is refused. Either way the
    // owner's x, which it goes on moving, must show again within a few datagrams, not once
    // the owner's sequences catch up with the forged one.
    struct Case {
        const char *name;
        u32 ahead;
        bool shows; // the forged value is taken
        f32 most_s; // until the owner's value shows again
    };
    const Case cases[] = {
        {"300 ahead", 300, false, 0.2f},
        {"100 ahead", 100, false, 0.2f},
        {"40 ahead", 40, true, 0.2f},
        {"600 ahead reads as 424 behind", 600, false, 0.2f},
        // Within the reordering a field tolerates, the forged value holds the field for
        // at most that many of the owner's datagrams.
        {"20 ahead", 20, true, f32(max_update_reorder + 4) * 0.03f},
    };
    LastHeader last;
    last.from = cluster[0].id;
    last.to = cluster[1].id;
    cluster.network.set_observer(&LastHeader::observe, &last);
    f32 value = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_float(field_x, value);
        ASSERT_TRUE(cluster.run_until([&] { return std::fabs(seen_float(field_x) - value) < 0.05f; }, 1.0f));
        cluster.run(0.3f);
        const std::vector<u8> forged = DatagramWriter()
                                           .sequence(last.header.sequence + c.ahead)
                                           .ack(last.header.ack)
                                           .unreliable_bytes(update_message(field_x, -40))
                                           .build();
        ASSERT_TRUE(cluster.network.inject(cluster[0].id, cluster[1].id, forged.data(), u32(forged.size())));
        cluster.step();
        EXPECT_NEAR(seen_float(field_x), c.shows ? -40 : value, 0.05f);
        value += 1;
        const f32 moved_from = value;
        const f64 start = cluster.clock_s;
        EXPECT_TRUE(cluster.run_until([&] {
            value += 0.1f;
            set_float(field_x, value);
            return seen_float(field_x) > moved_from - 0.05f;
        }, 10.0f));
        EXPECT_LE(cluster.clock_s - start, c.most_s);
        EXPECT_FALSE(cluster[1].manager.connection()->is_broken(cluster[0].id));
    }
}

/// Every datagram the owner sent to the receiver, with its sequence, as a replaying
/// attacker on the path would record them.
struct RecordedDatagrams {
    u64 from = 0, to = 0;
    std::vector<std::pair<u32, std::vector<u8>>> datagrams;
    static void observe(void *user, u64 from, u64 to, const u8 *bytes, u32 size)
    {
        auto *self = static_cast<RecordedDatagrams *>(user);
        PacketHeader header;
        if (from == self->from && to == self->to && read_packet_header(bytes, size, header))
            self->datagrams.push_back({header.sequence, std::vector<u8>(bytes, bytes + size)});
    }
};

TEST_F(TwoGames, ReplayedDatagramsCannotRewindAField)
{
    // The owner moves x on every frame, so each of its datagrams carries an update; then it
    // stands still. A replay of one of its datagrams from 33 to 511 sequences before its
    // newest must not take x back to where it was then.
    RecordedDatagrams recorded;
    recorded.from = cluster[0].id;
    recorded.to = cluster[1].id;
    cluster.network.set_observer(&RecordedDatagrams::observe, &recorded);
    f32 value = 0;
    for (u32 i = 0; i < 10000 && recorded.datagrams.size() < 540; ++i) {
        value += 0.01f;
        set_float(field_x, value);
        cluster.step();
    }
    cluster.run(0.5f);
    cluster.network.set_observer(nullptr, nullptr);
    ASSERT_NEAR(seen_float(field_x), value, 0.05f);
    ASSERT_GT(recorded.datagrams.size(), 520u);
    struct Case {
        const char *name;
        u32 behind; // sequences before the newest the owner sent
    };
    const Case cases[] = {{"33 behind", 33}, {"100 behind", 100}, {"300 behind", 300}, {"511 behind", 511}};
    const u32 newest = recorded.datagrams.back().first;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u8> *replay = nullptr;
        for (const auto &[sequence, bytes] : recorded.datagrams)
            if (sequence == ((newest - c.behind) & 0x3FF))
                replay = &bytes;
        ASSERT_NE(replay, nullptr);
        // Refused by the game, or already by the connection (the oldest ones acknowledge
        // sequences that, read against the newest, were never sent).
        const auto refusals = [&] {
            return receiver().stats().outside_window +
                   static_cast<Connection *>(cluster[1].manager.connection())->stats().dropped_bad_ack;
        };
        const u64 refused = refusals();
        for (u32 i = 0; i < 5; ++i) {
            ASSERT_TRUE(cluster.network.inject(cluster[0].id, cluster[1].id, replay->data(), u32(replay->size())));
            cluster.step();
        }
        EXPECT_NEAR(seen_float(field_x), value, 0.05f) << "a replay rewound x";
        EXPECT_GT(refusals(), refused);
        EXPECT_FALSE(cluster[1].manager.connection()->is_broken(cluster[0].id));
    }
}

TEST_F(TwoGames, NineChangesBehindSendsEveryField)
{
    // Ten changes while the receiver cannot hear: once reachable, all fields are sent and
    // every field converges, including ones changed only in the lost updates.
    MemoryLinkSettings dead;
    dead.loss = 1;
    cluster.network.set_link_settings(cluster[0].id, cluster[1].id, dead);
    for (u32 i = 0; i < 10; ++i) {
        set_float(i % 2 ? field_x : field_y, f32(i));
        cluster.step();
    }
    cluster.network.set_link_settings(cluster[0].id, cluster[1].id, MemoryLinkSettings{});
    cluster.run(1.5f);
    EXPECT_NEAR(seen_float(field_x), 9, 0.05f);
    EXPECT_NEAR(seen_float(field_y), 8, 0.05f);
}

TEST_F(TwoGames, MigrationSendsEveryFieldFromTheNewOwner)
{
    // The receiver takes the object over and changes one field; the old owner then holds
    // the new owner's full state, whatever the change counts were.
    ASSERT_TRUE(owner().migrate_object(id, cluster[1].id));
    EXPECT_TRUE(owner().migrate_object(id, cluster[1].id)); // to the current owner: nothing
    ASSERT_TRUE(cluster.run_until([&] { return receiver().object_owner(id) == cluster[1].id; }));
    EXPECT_EQ(owner().owned_count(), 0u);
    EXPECT_EQ(receiver().owned_count(), 1u);
    const f32 value = 33;
    ASSERT_TRUE(receiver().set_object_field(id, field_x, &value));
    EXPECT_FALSE(owner().set_object_field(id, field_x, &value)); // no longer its own
    cluster.run(1.0f);
    EXPECT_TRUE(converged(cluster));
    const std::vector<RecordedEvent> &old_events = cluster[0].events;
    ASSERT_FALSE(old_events.empty());
    EXPECT_EQ(old_events.back().event, ObjectEvent::MigratedAway);
    EXPECT_EQ(cluster[1].events.back().event, ObjectEvent::MigratedToMe);
    EXPECT_EQ(cluster[1].events.back().peer, cluster[0].id);
}

TEST_F(TwoGames, ObjectsOfARemovedPeerRaiseDestroyedEvents)
{
    const u32 theirs = receiver().create_object(thing, cluster.config.data_at(*cluster.config.object_type(thing)));
    ASSERT_TRUE(cluster.run_until([&] { return owner().object_state(theirs) != nullptr; }));
    cluster[0].events.clear();
    cluster[1].events.clear();
    ASSERT_TRUE(owner().remove_peer(cluster[1].id));
    EXPECT_EQ(owner().object_state(theirs), nullptr);
    cluster.run(0.5f);
    // The host hears of the dropped object in its next update; the removed peer, cleared,
    // hears of both objects it had.
    ASSERT_EQ(cluster[0].events.size(), 1u);
    EXPECT_EQ(cluster[0].events[0].id, theirs);
    EXPECT_EQ(cluster[0].events[0].event, ObjectEvent::Destroyed);
    EXPECT_EQ(cluster[1].events.size(), 2u);
    EXPECT_EQ(receiver().object_count(), 0u);
    EXPECT_TRUE(owner().validate());
    EXPECT_TRUE(receiver().validate());
}

TEST_F(TwoGames, APeersCreationsPastItsQuotaAreRefused)
{
    const u64 sender = cluster[0].id;
    const GameObjectType &type = *cluster.config.object_type(thing);
    const u8 *defaults = cluster.config.data_at(type);
    const u32 quota = NetworkGameSettings{}.max_objects_per_peer;
    ASSERT_GE(quota, 16u);
    ASSERT_LT(quota, 4096u);
    u32 sequence = 100;
    // Many creations in one delivery, as a flood would pack them.
    u32 made = 0;
    while (made < 3 * quota) {
        std::vector<u8> delivery;
        for (u32 k = 0; k < 20; ++k, ++made) {
            const auto message = creation_message(thing, 20000 + made, defaults, type.state_size);
            delivery.insert(delivery.end(), message.begin(), message.end());
        }
        receiver().receive_delivery(sender, sequence++, delivery.data(), u32(delivery.size()), 0, DeliveryKind::Reliable);
    }
    Array<u32> owned(default_allocator());
    receiver().objects_owned_by(sender, owned);
    EXPECT_EQ(owned.size(), quota);
    EXPECT_EQ(receiver().stats().over_quota, made - (quota - 1)) << "the fixture's object counts too";
    EXPECT_TRUE(receiver().validate());
    // A destroyed object makes room for one more.
    const u8 destroy[3] = {6, u8(owned[5]), u8(owned[5] >> 8)};
    receiver().receive_delivery(sender, sequence++, destroy, 3, 0, DeliveryKind::Reliable);
    const auto again = creation_message(thing, 30000, defaults, type.state_size);
    receiver().receive_delivery(sender, sequence++, again.data(), u32(again.size()), 0, DeliveryKind::Reliable);
    EXPECT_NE(receiver().object_state(30000), nullptr);
    EXPECT_TRUE(receiver().validate());
}

TEST(Replication, HandingObjectsOnFreesNoQuotaAndTheyGoWithTheirPeer)
{
    // Peer 1 creates its quota of objects at the host (0) and at peer 2, hands them all to
    // an id that is in no game, some to the host, and creates as many again. Nothing more
    // is made anywhere, nothing goes to the id in no game, and when peer 1 leaves the game
    // what it still owns goes with it.
    GameCluster cluster(17, {}, write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const GameObjectType &type = *cluster.config.object_type(thing);
    const u8 *defaults = cluster.config.data_at(type);
    const u64 member = cluster[1].id, host_id = cluster[0].id, nobody = 0xDEAD0000BEEFull;
    const u32 quota = NetworkGameSettings{}.max_objects_per_peer;
    NetworkGame *receivers[] = {cluster[0].game(), cluster[2].game()};
    auto deliver = [&](NetworkGame &to, const std::vector<u8> &bytes) {
        to.receive_delivery(member, 1, bytes.data(), u32(bytes.size()), 0, DeliveryKind::Reliable);
    };
    auto migration = [](u32 id, u64 to) {
        std::vector<u8> bytes{8, u8(id), u8(id >> 8)};
        for (u32 i = 0; i < 8; ++i)
            bytes.push_back(u8(to >> (8 * i)));
        bytes.insert(bytes.end(), {1, 0}); // the first hand-over
        return bytes;
    };
    for (NetworkGame *game : receivers) {
        const u32 before = game->object_count();
        for (u32 k = 0; k < quota; ++k)
            deliver(*game, creation_message(thing, 20000 + k, defaults, type.state_size));
        ASSERT_EQ(game->object_count(), before + quota);
        for (u32 k = 0; k < quota; ++k)
            deliver(*game, migration(20000 + k, k < 10 ? host_id : nobody));
        for (u32 k = 0; k < quota; ++k)
            deliver(*game, creation_message(thing, 30000 + k, defaults, type.state_size));
        EXPECT_EQ(game->object_count(), before + quota) << "handing objects on freed quota";
        EXPECT_EQ(game->object_owner(20000 + 5), host_id);
        EXPECT_EQ(game->object_owner(20000 + 50), member) << "an object went to an id in no game";
        EXPECT_EQ(game->stats().over_quota, quota);
        EXPECT_TRUE(game->validate());
    }
    NetworkGame &host = *cluster[0].game();
    EXPECT_EQ(host.stats().not_in_game, quota - 10);
    // At the host, whose list is the game, an id in no game creates nothing.
    const auto stranger = creation_message(thing, 40000, defaults, type.state_size);
    host.receive_delivery(nobody, 1, stranger.data(), u32(stranger.size()), 0, DeliveryKind::Reliable);
    EXPECT_EQ(host.object_state(40000), nullptr);
    EXPECT_EQ(host.stats().not_in_game, quota - 10 + 1);
    // Peer 1 leaves: what it owns goes, at the host at once and at peer 2 with the list.
    ASSERT_TRUE(host.remove_peer(member));
    Array<u32> left(default_allocator());
    host.objects_owned_by(member, left);
    EXPECT_EQ(left.size(), 0u);
    ASSERT_TRUE(cluster.run_until([&] { return !cluster[2].game()->has_peer(member); }));
    left.clear();
    cluster[2].game()->objects_owned_by(member, left);
    EXPECT_EQ(left.size(), 0u);
    EXPECT_EQ(cluster[2].game()->object_owner(20000 + 5), host_id);
    EXPECT_TRUE(host.validate());
    EXPECT_TRUE(cluster[2].game()->validate());
}

TEST(Replication, AMigrationThatOvertakesThePeerListNamingItsOwnerWaitsForIt)
{
    // Away from the host, a migration to a peer this machine does not list yet waits on
    // the object, and is applied when the host's list names that peer.
    GameCluster cluster(19, {}, write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const GameObjectType &type = *cluster.config.object_type(thing);
    NetworkGame &peer = *cluster[2].game();
    const u64 member = cluster[1].id, later = 0x5000000000000005ull;
    const auto creation = creation_message(thing, 21000, cluster.config.data_at(type), type.state_size);
    peer.receive_delivery(member, 1, creation.data(), u32(creation.size()), 0, DeliveryKind::Reliable);
    std::vector<u8> migration{8, u8(21000 & 0xFF), u8(21000 >> 8)};
    for (u32 i = 0; i < 8; ++i)
        migration.push_back(u8(later >> (8 * i)));
    migration.insert(migration.end(), {1, 0}); // the first hand-over
    peer.receive_delivery(member, 2, migration.data(), u32(migration.size()), 0, DeliveryKind::Reliable);
    EXPECT_EQ(peer.object_owner(21000), member);
    // The host's list that names the new peer.
    std::vector<u8> list{1, 4};
    const u64 ids[] = {cluster[0].id, cluster[1].id, cluster[2].id, later};
    for (u32 k = 0; k < 4; ++k) {
        for (u32 i = 0; i < 8; ++i)
            list.push_back(u8(ids[k] >> (8 * i)));
        list.push_back(u8(k));
    }
    peer.receive_delivery(cluster[0].id, 1, list.data(), u32(list.size()), 0, DeliveryKind::Reliable);
    ASSERT_TRUE(peer.has_peer(later));
    EXPECT_EQ(peer.object_owner(21000), later);
    EXPECT_TRUE(peer.validate());
}

TEST(Replication, RefusalsNamingManyPeersAreLoggedAtABoundedRate)
{
    // Creations past a quota of one from 200 ids: every refusal is counted, but only a few
    // lines a window are logged, and the next window's first line says how many were left out.
    GameCluster cluster(23, {}, write_network_config(replication_spec()), 1);
    const u32 thing = object_type_index(cluster.config, "thing");
    const GameObjectType &type = *cluster.config.object_type(thing);
    NetworkGameSettings settings;
    settings.max_objects_per_peer = 1;
    settings.clock = NetworkClock{[](void *user) { return *static_cast<f64 *>(user); }, &cluster.clock_s};
    NetworkGame game(*cluster[0].manager.connection(), cluster.config, 0x77, default_allocator(), settings);
    LogCapture log("network");
    u32 id = 1000;
    auto flood = [&](u64 first_sender) {
        for (u64 sender = first_sender; sender < first_sender + 200; ++sender)
            for (u32 k = 0; k < 2; ++k) {
                const auto creation = creation_message(thing, id++, cluster.config.data_at(type), type.state_size);
                game.receive_delivery(sender, k, creation.data(), u32(creation.size()), 0, DeliveryKind::Reliable);
            }
    };
    flood(0x100000);
    EXPECT_EQ(game.stats().over_quota, 200u);
    EXPECT_LE(log.lines().size(), refusal_log_lines);
    // A window later (the game's clock moves with its updates).
    cluster.clock_s += refusal_log_window_s + 1;
    game.update({}, {});
    flood(0x200000);
    EXPECT_EQ(game.stats().over_quota, 400u);
    EXPECT_LE(log.lines().size(), 2 * refusal_log_lines + 1);
    bool summary = false;
    for (const std::string &line : log.lines())
        summary |= line.find("left out") != std::string::npos;
    EXPECT_TRUE(summary);
}

TEST_F(TwoGames, CreationsWithNaNOrInfiniteValuesAreRefused)
{
    const u64 sender = cluster[0].id;
    const GameObjectType &type = *cluster.config.object_type(thing);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    struct Case {
        const char *name;
        u32 field;
        u32 component;
        f32 value;
        bool taken;
    };
    const Case cases[] = {{"NaN x", 2, 0, nan, false},
                          {"infinite y", 3, 0, -inf, false},
                          {"NaN in a vector", 4, 2, nan, false},
                          {"infinite quaternion w", 5, 3, inf, false},
                          {"huge but finite x", 2, 0, 1e30f, true}};
    u32 id = 40000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> state(cluster.config.data_at(type), cluster.config.data_at(type) + type.state_size);
        memcpy(state.data() + type.field_offset(c.field) + 4 * c.component, &c.value, 4);
        const auto message = creation_message(thing, ++id, state.data(), type.state_size);
        receiver().receive_delivery(sender, id, message.data(), u32(message.size()), 0, DeliveryKind::Reliable);
        EXPECT_EQ(receiver().object_state(id) != nullptr, c.taken);
    }
    EXPECT_EQ(receiver().stats().bad_value, 4u);
    EXPECT_TRUE(receiver().validate());
}

TEST(Replication, UpdatesFromANewOwnerThatOvertakeItsMigrationAreKept)
{
    // Peer 2 hands its object to peer 0. At peer 1, peer 0's first update (every field)
    // arrives before peer 2's migration message: it is held, then applied with it.
    GameCluster cluster(41, {}, write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const u32 id = cluster[2].game()->create_object(thing, cluster.config.data_at(*cluster.config.object_type(thing)));
    ASSERT_TRUE(cluster.run_until([&] { return cluster[1].game()->object_state(id) != nullptr; }));
    NetworkGame &third = *cluster[1].game();
    const GameObjectType &type = *third.object_type(id);
    u8 bytes[64];
    BitWriter update(bytes, sizeof(bytes));
    write_object_update_head(update, id, thing, type.field_count, 1u << 2); // x
    const f32 x = 21;
    write_field(update, type.fields[2], reinterpret_cast<const u8 *>(&x));
    update.flush();
    const u32 at = cluster[1].sequence_near(cluster[0].id, 10);
    third.receive_delivery(cluster[0].id, at, bytes, update.size_bytes(), 0, DeliveryKind::Unreliable);
    f32 seen;
    memcpy(&seen, third.object_state(id) + type.field_offset(2), 4);
    EXPECT_EQ(seen, 0); // not the owner (yet): not applied
    u8 migration[13] = {8, u8(id), u8(id >> 8)};
    memcpy(migration + 3, &cluster[0].id, 8);
    migration[11] = 1; // the first hand-over
    third.receive_delivery(cluster[2].id, 50, migration, sizeof(migration), 0, DeliveryKind::Reliable);
    EXPECT_EQ(third.object_owner(id), cluster[0].id);
    memcpy(&seen, third.object_state(id) + type.field_offset(2), 4);
    EXPECT_NEAR(seen, 21, 0.05f);
    // An older update from the new owner does not undo it.
    const f32 old_x = -5;
    BitWriter stale(bytes, sizeof(bytes));
    write_object_update_head(stale, id, thing, type.field_count, 1u << 2);
    write_field(stale, type.fields[2], reinterpret_cast<const u8 *>(&old_x));
    stale.flush();
    third.receive_delivery(cluster[0].id, at - 1, bytes, stale.size_bytes(), 0, DeliveryKind::Unreliable);
    memcpy(&seen, third.object_state(id) + type.field_offset(2), 4);
    EXPECT_NEAR(seen, 21, 0.05f);
}

TEST(Replication, ACreationThatOvertakesThePeerListWaitsForItUnseen)
{
    // The host adds peer 2 over a slow link; peer 1 hears of it first and sends its
    // object's creation and changes, which reach peer 2 before the host's list does. Peer 2
    // holds them unseen, and the object appears, with the changes, once the list names peer 1.
    GameCluster cluster(12, {}, write_network_config(replication_spec()), 3);
    MemoryLinkSettings slow;
    slow.latency_s = 0.4f;
    cluster.network.set_link_settings(cluster[0].id, cluster[2].id, slow);
    for (auto &peer : cluster.peers)
        peer->manager.create_game();
    cluster[0].game()->set_host();
    cluster[0].game()->add_peer(cluster[1].id);
    ASSERT_TRUE(cluster.run_until([&] { return cluster[1].game()->has_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    NetworkGame &maker = *cluster[1].game();
    NetworkGame &newcomer = *cluster[2].game();
    const u32 id = maker.create_object(thing, cluster.config.data_at(*cluster.config.object_type(thing)));
    cluster[0].game()->add_peer(cluster[2].id);
    bool held_first = false;
    f32 x = 0;
    ASSERT_TRUE(cluster.run_until([&] {
        // Changes while the creation is held must not be lost.
        x += 0.25f;
        EXPECT_TRUE(maker.set_object_field(id, 2, &x));
        if (!newcomer.has_joined()) {
            held_first |= newcomer.held_count() == 1;
            EXPECT_EQ(newcomer.object_state(id), nullptr) << "taken before the host's list named its maker";
        }
        return newcomer.has_joined() && newcomer.object_state(id) != nullptr;
    }));
    EXPECT_TRUE(held_first);
    EXPECT_EQ(newcomer.held_count(), 0u);
    EXPECT_EQ(newcomer.stats().held, 1u);
    cluster.run(1.0f);
    EXPECT_TRUE(converged(cluster));
    EXPECT_TRUE(newcomer.validate());
}

TEST(Replication, CreationIsRefusedWhenIdsOrTheOwnedListRunOut)
{
    GameCluster cluster(2, {}, write_network_config(replication_spec()), 1);
    NetworkGameSettings settings;
    settings.max_objects_per_peer = 2000; // beyond the owned list and the slot's ids
    NetworkGame game(*cluster[0].manager.connection(), cluster.config, 0x77, default_allocator(), settings);
    const u32 thing = object_type_index(cluster.config, "thing");
    const u8 *defaults = cluster.config.data_at(*cluster.config.object_type(thing));
    EXPECT_EQ(game.create_object(thing, defaults), 0xFFFFFFFFu); // not in a game yet
    ASSERT_TRUE(game.set_host());
    u32 made = 0;
    while (game.create_object(thing, defaults) != 0xFFFFFFFFu && made <= 1024)
        ++made;
    EXPECT_EQ(made, 1024u);
    EXPECT_EQ(game.owned_count(), 1024u);
    EXPECT_TRUE(game.validate());
    EXPECT_EQ(game.create_object(99, defaults), 0xFFFFFFFFu);
}

TEST(Replication, ACreatorPastItsQuotaIsToldAndEveryPeerHoldsTheSameObjects)
{
    // A joiner creates 300 objects where every peer takes 256 of one creator: creations past
    // the quota fail where they are made (nil to a script, a log line), so every peer ends
    // with the same objects; a destroyed one makes room for one more.
    GameCluster cluster(29, {}, write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const u8 *defaults = cluster.config.data_at(*cluster.config.object_type(thing));
    const u32 quota = NetworkGameSettings{}.max_objects_per_peer;
    NetworkGame &joiner = *cluster[1].game();
    LogCapture log("network");
    std::vector<u32> ids;
    u32 refused = 0;
    for (u32 k = 0; k < 300; ++k) {
        const u32 id = joiner.create_object(thing, defaults);
        if (id == 0xFFFFFFFFu)
            ++refused;
        else
            ids.push_back(id);
    }
    EXPECT_EQ(ids.size(), quota);
    EXPECT_EQ(refused, 300 - quota);
    bool told = false;
    for (const std::string &line : log.lines())
        told |= line.find("not created") != std::string::npos && line.find("quota") != std::string::npos;
    EXPECT_TRUE(told) << "the creator was not told";
    ASSERT_TRUE(joiner.destroy_object(ids.back()));
    ids.pop_back();
    const u32 again = joiner.create_object(thing, defaults);
    ASSERT_NE(again, 0xFFFFFFFFu);
    ids.push_back(again);
    ASSERT_TRUE(cluster.run_until([&] {
        for (u32 p : {0u, 2u}) {
            Array<u32> theirs(default_allocator());
            cluster[p].game()->objects_owned_by(cluster[1].id, theirs);
            if (theirs.size() != ids.size())
                return false;
        }
        return true;
    }, 30.0f));
    for (u32 p : {0u, 2u}) {
        SCOPED_TRACE(p);
        for (u32 id : ids)
            EXPECT_NE(cluster[p].game()->object_state(id), nullptr);
        EXPECT_EQ(cluster[p].game()->stats().over_quota, 0u);
    }
}

/// Sends `message` from `from`'s connection to `to` reliably, as a member's own game would
/// send it: what a member can make its game send, beyond what its API allows.
void send_as_member(GamePeer &from, u64 to, const std::vector<u8> &message)
{
    from.manager.connection()->send(to, 1, message.data(), u32(message.size()));
}

TEST(Replication, NoMemberCreatesUnderAnotherPeersIdRange)
{
    // A member sends creations under ids of the host's range and of the other member's
    // range: no peer takes them, and the owners of those ranges go on creating there.
    GameCluster cluster(43, {}, write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const GameObjectType &type = *cluster.config.object_type(thing);
    const u8 *defaults = cluster.config.data_at(type);
    GamePeer &member = cluster[1];
    const u32 slot_of_host = 0, slot_of_other = 2;
    ASSERT_EQ(cluster[2].game()->peer_count(), 3u);
    for (u32 k = 0; k < 40; ++k)
        for (u32 to : {0u, 2u}) {
            send_as_member(member, cluster[to].id, creation_message(thing, (slot_of_host << 10) + k, defaults, type.state_size));
            send_as_member(member, cluster[to].id, creation_message(thing, (slot_of_other << 10) + k, defaults, type.state_size));
        }
    cluster.run(1.0f);
    for (u32 p : {0u, 2u}) {
        SCOPED_TRACE(p);
        Array<u32> taken(default_allocator());
        cluster[p].game()->objects_owned_by(member.id, taken);
        EXPECT_EQ(taken.size(), 0u);
        EXPECT_EQ(cluster[p].game()->stats().foreign_range, 80u);
    }
    // The ranges' owners can still use every id of them.
    for (u32 p : {0u, 2u})
        for (u32 k = 0; k < 60; ++k)
            ASSERT_NE(cluster[p].game()->create_object(thing, defaults), 0xFFFFFFFFu);
    cluster.run(2.0f);
    EXPECT_TRUE(converged(cluster));
}

TEST(Replication, AnIdClaimedAheadOfANewcomerGoesToTheNewcomer)
{
    // Before a newcomer joins, a member creates under the first id the newcomer will draw in
    // every slot it might get (the id generator's start is no secret). The newcomer's
    // objects still reach every peer, and the member's claims under its range go.
    const u64 seed = 47;
    GameCluster cluster(seed, {}, write_network_config(replication_spec()), 4);
    for (auto &peer : cluster.peers)
        peer->manager.create_game();
    NetworkGame &host = *cluster[0].game();
    ASSERT_TRUE(host.set_host());
    ASSERT_TRUE(host.add_peer(cluster[1].id));
    ASSERT_TRUE(host.add_peer(cluster[2].id));
    ASSERT_TRUE(cluster.run_until([&] { return cluster[1].game()->peer_count() == 3 && cluster[2].game()->peer_count() == 3; }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const GameObjectType &type = *cluster.config.object_type(thing);
    const u8 *defaults = cluster.config.data_at(type);
    GamePeer &member = cluster[1];
    // The newcomer's generator starts at the fixture's seed for its index.
    const u32 first_draw = (u32(seed + 3) * 1664525u + 1013904223u) >> 22;
    for (u32 slot = 3; slot < max_game_peers; ++slot)
        for (u32 to : {0u, 2u})
            send_as_member(member, cluster[to].id, creation_message(thing, (slot << 10) + first_draw, defaults, type.state_size));
    ASSERT_TRUE(cluster.run_until([&] {
        for (u32 p : {0u, 2u}) {
            Array<u32> claims(default_allocator());
            cluster[p].game()->objects_owned_by(member.id, claims);
            if (claims.size() != max_game_peers - 3)
                return false;
        }
        return true;
    }));
    ASSERT_TRUE(host.add_peer(cluster[3].id));
    NetworkGame &newcomer = *cluster[3].game();
    ASSERT_TRUE(cluster.run_until([&] { return newcomer.has_joined(); }));
    std::vector<u8> state(defaults, defaults + type.state_size);
    const i32 count = 77;
    memcpy(state.data() + type.field_offset(1), &count, 4);
    const u32 id = newcomer.create_object(thing, state.data());
    ASSERT_NE(id, 0xFFFFFFFFu);
    EXPECT_EQ(id & 1023, first_draw) << "the newcomer drew another id: the claim is not tested";
    ASSERT_TRUE(cluster.run_until([&] {
        for (u32 p = 0; p < 3; ++p)
            if (cluster[p].game()->object_owner(id) != cluster[3].id)
                return false;
        return true;
    }, 5.0f));
    for (u32 p = 0; p < 3; ++p) {
        SCOPED_TRACE(p);
        i32 seen;
        memcpy(&seen, cluster[p].game()->object_state(id) + type.field_offset(1), 4);
        EXPECT_EQ(seen, 77);
        EXPECT_TRUE(cluster[p].game()->validate());
    }
    EXPECT_EQ(host.stats().taken_over, 1u);
    EXPECT_EQ(cluster[2].game()->stats().taken_over, 1u);
}

TEST(Replication, AMemberLetOutLeavesNoObjectsBehind)
{
    // The host lets a member out; the member goes on sending creations to a joiner for two
    // seconds, over the lists that name it and those that no longer do. The joiner ends with
    // the objects the host has, and none of the member's.
    GameCluster cluster(53, {}, write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const GameObjectType &type = *cluster.config.object_type(thing);
    const u8 *defaults = cluster.config.data_at(type);
    GamePeer &member = cluster[1];
    NetworkGame &host = *cluster[0].game();
    NetworkGame &joiner = *cluster[2].game();
    ASSERT_NE(host.create_object(thing, defaults), 0xFFFFFFFFu);
    ASSERT_NE(joiner.create_object(thing, defaults), 0xFFFFFFFFu);
    ASSERT_TRUE(cluster.run_until([&] { return host.object_count() == 2 && joiner.object_count() == 2; }));
    ASSERT_TRUE(host.remove_peer(member.id));
    for (u32 frame = 0; frame < 200; ++frame) {
        send_as_member(member, joiner.own_peer_id(), creation_message(thing, (1u << 10) + frame, defaults, type.state_size));
        cluster.step();
    }
    EXPECT_FALSE(joiner.has_peer(member.id));
    cluster.run(f32(held_creation_s) + 1.0f);
    Array<u32> left(default_allocator());
    joiner.objects_owned_by(member.id, left);
    EXPECT_EQ(left.size(), 0u);
    EXPECT_EQ(joiner.object_count(), host.object_count());
    EXPECT_EQ(joiner.held_count(), 0u);
    EXPECT_GT(joiner.stats().held_dropped, 0u);
    EXPECT_TRUE(joiner.validate());
}

TEST(Replication, CreationsFromIdsInNoGameCannotCrowdOutANewcomers)
{
    // Away from the host, two ids in no game fill the creations held for peers not listed
    // yet. A newcomer's creation, heard before the host's list names it, still finds room
    // and appears with the list; the strangers' creations are let go in time.
    GameCluster cluster(59, {}, write_network_config(replication_spec()), 3);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 thing = object_type_index(cluster.config, "thing");
    const GameObjectType &type = *cluster.config.object_type(thing);
    const u8 *defaults = cluster.config.data_at(type);
    NetworkGame &peer = *cluster[2].game();
    const u64 strangers[] = {0x5000000000000001ull, 0x5000000000000002ull};
    u32 sequence = 1;
    for (u32 s = 0; s < 2; ++s)
        for (u32 k = 0; k < max_held_creations; ++k) {
            const auto creation = creation_message(thing, ((40 + s) << 10) + k % 1024, defaults, type.state_size);
            peer.receive_delivery(strangers[s], sequence++, creation.data(), u32(creation.size()), 0, DeliveryKind::Reliable);
        }
    EXPECT_EQ(peer.held_count(), max_held_creations);
    const u64 newcomer = 0x5000000000000009ull;
    const auto creation = creation_message(thing, (3u << 10) + 5, defaults, type.state_size);
    peer.receive_delivery(newcomer, 1, creation.data(), u32(creation.size()), 0, DeliveryKind::Reliable);
    EXPECT_EQ(peer.object_state((3u << 10) + 5), nullptr);
    std::vector<u8> list{1, 4};
    const u64 ids[] = {cluster[0].id, cluster[1].id, cluster[2].id, newcomer};
    for (u32 k = 0; k < 4; ++k) {
        for (u32 i = 0; i < 8; ++i)
            list.push_back(u8(ids[k] >> (8 * i)));
        list.push_back(u8(k));
    }
    peer.receive_delivery(cluster[0].id, 1, list.data(), u32(list.size()), 0, DeliveryKind::Reliable);
    EXPECT_EQ(peer.object_owner((3u << 10) + 5), newcomer);
    EXPECT_TRUE(peer.validate());
    cluster.run(f32(held_creation_s) + 1.0f);
    EXPECT_EQ(peer.held_count(), 0u);
    EXPECT_TRUE(peer.validate());
}

/// Records what a synchronizer hears.
class RecordingSynchronizer final : public ISynchronizer {
  public:
    void object_event(u32 id, ObjectEvent event) override { events.push_back({id, event, 0}); }
    void write(f32) override { ++writes; }
    void apply(f32, const u32 *ids, u32 count) override
    {
        applied.push_back(std::vector<u32>(ids, ids + count));
    }
    std::vector<RecordedEvent> events;
    std::vector<std::vector<u32>> applied;
    u32 writes = 0;
};

ISynchronizer *make_recording(INetworkGame &, const NetworkGameConfig &)
{
    return make_new<RecordingSynchronizer>(default_allocator());
}

TEST(Replication, BlendingMovesReceivedValuesInOverTime)
{
    GameCluster cluster(17, {}, write_network_config(replication_spec()), 2, make_recording);
    cluster.host(0);
    ASSERT_TRUE(cluster.run_until([&] { return cluster.everyone_joined(); }));
    const u32 glider = object_type_index(cluster.config, "glider");
    NetworkGame &owner = *cluster[0].game();
    NetworkGame &receiver = *cluster[1].game();
    const u32 id = owner.create_object(glider, cluster.config.data_at(*cluster.config.object_type(glider)));
    ASSERT_TRUE(cluster.run_until([&] { return receiver.object_state(id) != nullptr; }));
    cluster.run(0.3f);
    auto &sync = *static_cast<RecordingSynchronizer *>(receiver.unit_synchronizer());
    ASSERT_FALSE(sync.events.empty());
    EXPECT_EQ(sync.events[0].event, ObjectEvent::Created);
    EXPECT_GT(sync.writes, 0u);
    sync.applied.clear();

    const f32 height = 80;
    const i32 mode = 9;
    ASSERT_TRUE(owner.set_object_field(id, 0, &height));
    ASSERT_TRUE(owner.set_object_field(id, 3, &mode));
    // Heights seen on the receiver rise step by step to 80; the int steps at once when due.
    std::vector<f32> heights;
    for (u32 i = 0; i < 40; ++i) {
        cluster.step(0.005f);
        f32 h;
        memcpy(&h, receiver.object_state(id), 4);
        heights.push_back(h);
    }
    ASSERT_FALSE(heights.empty());
    EXPECT_NEAR(heights.back(), 80, 0.01f);
    u32 between = 0;
    for (f32 h : heights) {
        EXPECT_GE(h, 0);
        EXPECT_LE(h, 80.01f);
        between += h > 0.5f && h < 79.5f;
    }
    EXPECT_GT(between, 0u); // it passed through values between, not in one jump
    i32 seen_mode;
    memcpy(&seen_mode, receiver.object_state(id) + receiver.object_type(id)->field_offset(3), 4);
    EXPECT_EQ(seen_mode, 9);
    // The synchronizer heard of the object while it blended, and the list emptied after.
    bool heard = false;
    for (const auto &ids : sync.applied)
        for (u32 x : ids)
            heard |= x == id;
    EXPECT_TRUE(heard);
    EXPECT_TRUE(sync.applied.back().empty());
}

} // namespace
} // namespace tallow::test

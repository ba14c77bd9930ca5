// Objects handed from player to player (migrate_object) over the seeded in-memory network:
// every game of the cluster, there from the start or joining late, under loss, reordering
// and duplicates, ends with the same objects, owners and field values; a member that hands
// on what it makes and rejoins under new ids leaves a bounded world.
#include "network/field_codec.h"
#include "network/network_game_internal.h"
#include "tests/support/fakes/network_game_peer.h"
#include "tests/support/writers/network_config_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

namespace tallow::test {
namespace {

using namespace network;

constexpr u32 no_object = 0xFFFFFFFFu;

NetworkConfigSpec handover_spec()
{
    NetworkConfigSpec spec;
    ObjectTypeSpec ball{"ball", {}};
    ball.fields.push_back(int_field("count", 10, -100));
    ball.fields.push_back(float_field("x", 12, -50, 50, 0.05f));
    ball.fields.push_back(vector3_field("at", 16, -100, 100, 0.01f));
    ball.fields.push_back(bool_field("held"));
    spec.types.push_back(ball);
    return spec;
}

struct Held {
    u64 owner;
    std::vector<u8> wire; // the state as it goes on the wire: two copies agree when these do
};

/// What a game holds: every object with its owner and state.
std::map<u32, Held> world_of(NetworkGame &game)
{
    std::map<u32, Held> world;
    Array<u32> ids(default_allocator());
    for (u32 p = 0; p < game.peer_count(); ++p)
        game.objects_owned_by(game.peer_id(p), ids);
    for (u32 id : ids) {
        const GameObjectType &type = *game.object_type(id);
        std::vector<u8> bytes(256);
        BitWriter writer(bytes.data(), u32(bytes.size()));
        for (u32 f = 0; f < type.field_count; ++f)
            write_field(writer, type.fields[f], game.object_state(id) + type.field_offset(f));
        writer.flush();
        bytes.resize(writer.size_bytes());
        world[id] = {game.object_owner(id), bytes};
    }
    return world;
}

/// The games of `peers` hold the same objects, each owned by a peer of the game (so no
/// object is frozen without an owner), with the same owners and states.
::testing::AssertionResult one_world(GameCluster &cluster, const std::vector<u32> &peers)
{
    std::vector<std::map<u32, Held>> worlds;
    for (u32 p : peers) {
        NetworkGame &game = *cluster[p].game();
        if (!game.validate())
            return ::testing::AssertionFailure() << "game " << p << " fails validate";
        if (world_of(game).size() != game.object_count())
            return ::testing::AssertionFailure() << "game " << p << " holds objects of peers it does not list";
        worlds.push_back(world_of(game));
    }
    for (u32 i = 1; i < worlds.size(); ++i) {
        std::ostringstream out;
        u32 missing = 0, extra = 0, owners = 0, values = 0;
        for (const auto &[id, held] : worlds[0]) {
            const auto it = worlds[i].find(id);
            if (it == worlds[i].end())
                ++missing;
            else if (it->second.owner != held.owner)
                ++owners;
            else if (it->second.wire != held.wire)
                ++values;
        }
        for (const auto &[id, held] : worlds[i])
            extra += worlds[0].count(id) == 0;
        if (missing + extra + owners + values)
            return ::testing::AssertionFailure()
                   << "game " << peers[i] << " against game " << peers[0] << " (" << worlds[0].size()
                   << " objects): " << missing << " missing, " << extra << " extra, " << owners << " with another owner, "
                   << values << " with other values";
    }
    return ::testing::AssertionSuccess();
}

/// Games for every peer of the cluster; peer 0 hosts, and only the peers named join now.
void start(GameCluster &cluster, std::initializer_list<u32> joiners)
{
    for (auto &peer : cluster.peers)
        peer->manager.create_game();
    cluster[0].game()->set_host();
    for (u32 p : joiners)
        cluster[0].game()->add_peer(cluster[p].id);
}

bool joined(GameCluster &cluster, u32 p)
{
    NetworkGame *game = cluster[p].game();
    return game && game->has_joined() && game->peer_count() == cluster[0].game()->peer_count();
}

u32 create_ball(GameCluster &cluster, u32 p, i32 count)
{
    const u32 ball = object_type_index(cluster.config, "ball");
    const GameObjectType &type = *cluster.config.object_type(ball);
    std::vector<u8> state(cluster.config.data_at(type), cluster.config.data_at(type) + type.state_size);
    memcpy(state.data() + type.field_offset(0), &count, 4);
    return cluster[p].game()->create_object(ball, state.data());
}

constexpr u32 field_count = 0, field_x = 1;

TEST(Handover, AnObjectHandedOnReachesEveryLaterJoiner)
{
    // The host makes objects as soon as the first joiner is in and hands some of them to it
    // 3 s later; the joiner changes them; a second joiner arrives 8 s after the hand-over.
    struct Case {
        const char *name;
        u32 made;
        u32 handed; // the last ones made
    };
    const Case cases[] = {{"five made, five handed on", 5, 5}, {"sixty made in one frame, five handed on", 60, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GameCluster cluster(61, {}, write_network_config(handover_spec()), 3);
        start(cluster, {1});
        ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1); }));
        std::vector<u32> ids;
        for (u32 k = 0; k < c.made; ++k)
            ids.push_back(create_ball(cluster, 0, i32(k)));
        cluster.run(3.0f);
        for (u32 k = c.made - c.handed; k < c.made; ++k)
            ASSERT_TRUE(cluster[0].game()->migrate_object(ids[k], cluster[1].id));
        ASSERT_TRUE(cluster.run_until([&] { return cluster[1].game()->owned_count() == c.handed; }));
        for (u32 k = c.made - c.handed; k < c.made; ++k) {
            const f32 x = 7.0f + f32(k % 10);
            ASSERT_TRUE(cluster[1].game()->set_object_field(ids[k], field_x, &x));
        }
        cluster.run(8.0f);
        ASSERT_TRUE(cluster[0].game()->add_peer(cluster[2].id));
        ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 2); }));
        cluster.run_until([&] { return cluster[2].game()->object_count() == c.made; }, 10.0f);
        cluster.run(1.0f);
        EXPECT_EQ(cluster[2].game()->object_count(), c.made);
        EXPECT_EQ(cluster[2].game()->stats().foreign_range, 0u);
        EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
        for (u32 k = c.made - c.handed; k < c.made; ++k)
            EXPECT_EQ(cluster[2].game()->object_owner(ids[k]), cluster[1].id);
    }
}

TEST(Handover, AnObjectHandedOnInTheFrameOfItsCreationReachesEveryPeer)
{
    // Five times the host makes an object and hands it to the first joiner in the same
    // frame. Every peer holds the five, owned by the joiner, which can change and destroy them.
    GameCluster cluster(67, {}, write_network_config(handover_spec()), 3);
    start(cluster, {1, 2});
    ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1) && joined(cluster, 2); }));
    std::vector<u32> ids;
    for (u32 k = 0; k < 5; ++k) {
        ids.push_back(create_ball(cluster, 0, i32(k)));
        ASSERT_TRUE(cluster[0].game()->migrate_object(ids.back(), cluster[1].id));
        cluster.step();
    }
    ASSERT_TRUE(cluster.run_until([&] {
        for (u32 p = 0; p < 3; ++p)
            if (cluster[p].game()->object_count() != 5)
                return false;
        return true;
    }, 5.0f));
    EXPECT_EQ(cluster[1].game()->owned_count(), 5u);
    for (u32 id : ids) {
        const f32 x = -3;
        ASSERT_TRUE(cluster[1].game()->set_object_field(id, field_x, &x));
    }
    cluster.run(1.0f);
    EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
    ASSERT_TRUE(cluster[1].game()->destroy_object(ids[0]));
    ASSERT_TRUE(cluster[1].game()->destroy_object(ids[1]));
    cluster.run(1.0f);
    EXPECT_EQ(cluster[2].game()->object_count(), 3u);
    EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
}

/// True when no channel between two of the cluster's peers broke.
::testing::AssertionResult no_channel_broken(GameCluster &cluster)
{
    for (u32 p = 0; p < cluster.peers.size(); ++p)
        for (u32 q = 0; q < cluster.peers.size(); ++q)
            if (p != q && cluster[p].manager.connection()->is_broken(cluster[q].id))
                return ::testing::AssertionFailure() << "the channel from peer " << p << " to peer " << q << " broke";
    return ::testing::AssertionSuccess();
}

TEST(Handover, ABurstOfHandOversKeepsEveryChannel)
{
    // The host makes 250 objects and hands each to the first joiner in the frame it makes it:
    // 250 creations and hand-overs to the joiner, 250 hand-overs to the second joiner, then
    // the first joiner's 250 handed-on creations to both. More than a channel's resend ring
    // holds at once; every message still arrives, and no channel breaks. Then the second
    // joiner is let out and back in, and the first sends it all 250 again.
    struct Case {
        const char *name;
        MemoryLinkSettings link;
        bool readmit;
    };
    const Case cases[] = {{"no loss", MemoryLinkSettings{}, false},
                          {"20 % loss", lossy_link(0.2f), false},
                          {"20 % loss, the second joiner let out and back in", lossy_link(0.2f), true}};
    const u32 made = 250;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GameCluster cluster(67, c.link, write_network_config(handover_spec()), 3);
        start(cluster, {1, 2});
        ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1) && joined(cluster, 2); }));
        for (u32 k = 0; k < made; ++k) {
            const u32 id = create_ball(cluster, 0, i32(k % 90));
            ASSERT_NE(id, no_object);
            ASSERT_TRUE(cluster[0].game()->migrate_object(id, cluster[1].id));
        }
        const auto all_hold = [&](u32 count) {
            for (u32 p = 0; p < 3; ++p)
                if (!cluster[p].game() || cluster[p].game()->object_count() != count)
                    return false;
            return true;
        };
        EXPECT_TRUE(cluster.run_until([&] { return all_hold(made); }, 120.0f));
        EXPECT_EQ(cluster[1].game()->owned_count(), made);
        EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
        EXPECT_TRUE(no_channel_broken(cluster));
        if (!c.readmit)
            continue;
        ASSERT_TRUE(cluster[0].game()->remove_peer(cluster[2].id));
        ASSERT_TRUE(cluster.run_until([&] {
            return cluster[2].game()->object_count() == 0 && cluster[1].game()->peer_count() == 2;
        }));
        ASSERT_TRUE(cluster[0].game()->add_peer(cluster[2].id));
        EXPECT_TRUE(cluster.run_until([&] { return joined(cluster, 2) && all_hold(made); }, 120.0f));
        EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
        EXPECT_TRUE(no_channel_broken(cluster));
    }
}

TEST(Handover, ManyHandOversUnderLossEndInOneWorld)
{
    // Three players create (up to a small quota, so creators re-create as soon as objects
    // they made are destroyed elsewhere), change, destroy, and hand a random owned object to
    // a random other player 10 times a second for 30 s, over 20 % loss with reordering and
    // duplicates; the third joins 5 s in. When all stop, every game holds the same objects,
    // owners and values, and goes on holding them.
    struct Case {
        const char *name;
        u64 seed;
        MemoryLinkSettings link;
    };
    std::vector<Case> cases = {{"no loss", 71, MemoryLinkSettings{}}, {"no loss, another seed", 72, MemoryLinkSettings{}}};
    for (u64 seed : {73, 79, 101, 111, 201, 333, 445, 467, 641, 755, 798, 1423, 1566, 1700, 3444, 3894, 8939, 11616, 17789, 20389, 22559})
        cases.push_back({"20 % loss", seed, lossy_link(0.2f)});
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", seed " << c.seed);
        const u32 quota = 12;
        GameCluster cluster(c.seed, c.link, write_network_config(handover_spec()), 3, nullptr, quota);
        start(cluster, {1});
        ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1); }));
        std::mt19937 random(u32(c.seed));
        u32 handed = 0, destroyed = 0;
        for (u32 frame = 0; frame < 3000; ++frame) {
            if (frame == 500) {
                ASSERT_TRUE(cluster[0].game()->add_peer(cluster[2].id));
            }
            std::vector<u32> in_game;
            for (u32 p = 0; p < 3; ++p)
                if (joined(cluster, p))
                    in_game.push_back(p);
            for (u32 p : in_game) {
                NetworkGame &game = *cluster[p].game();
                Array<u32> owned(default_allocator());
                game.objects_owned_by(game.own_peer_id(), owned);
                if (random() % 8 == 0)
                    create_ball(cluster, p, i32(random() % 100));
                for (u32 id : owned)
                    if (random() % 6 == 0) {
                        const f32 x = f32(i32(random() % 80) - 40);
                        game.set_object_field(id, field_x, &x);
                        const i32 count = i32(random() % 150) - 50;
                        game.set_object_field(id, field_count, &count);
                    }
                if (!owned.empty() && random() % (p == 0 ? 10 : 40) == 0)
                    destroyed += game.destroy_object(owned[random() % owned.size()]);
            }
            if (frame % 10 == 0 && in_game.size() > 1) {
                const u32 from = in_game[random() % in_game.size()];
                u32 to = in_game[random() % in_game.size()];
                if (to == from)
                    to = in_game[(std::find(in_game.begin(), in_game.end(), from) - in_game.begin() + 1) % in_game.size()];
                NetworkGame &game = *cluster[from].game();
                Array<u32> owned(default_allocator());
                game.objects_owned_by(game.own_peer_id(), owned);
                if (!owned.empty())
                    handed += game.migrate_object(owned[random() % owned.size()], cluster[to].id);
            }
            cluster.step();
        }
        EXPECT_GT(handed, 150u);
        EXPECT_GT(destroyed, 50u);
        cluster.run_until([&] { return bool(one_world(cluster, {0, 1, 2})); }, 10.0f);
        EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
        const std::map<u32, Held> before = world_of(*cluster[2].game());
        EXPECT_GT(before.size(), 10u);
        cluster.run(2.0f);
        EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
        EXPECT_EQ(world_of(*cluster[2].game()).size(), before.size());
    }
}

TEST(Handover, TheHostAndTheOwnerHandingOnOneObjectAtOnceEndInOneWorld)
{
    // Peer 1 makes an object; in one frame the host hands it to one peer and its owner hands
    // it to another (or back to the host). Both hand-overs bring the same count. For half a
    // second whoever owns it sets a value of its own each frame, so the loser's updates are
    // in flight when it learns it lost. Every peer ends with one owner and its values, and
    // the owner can still change and destroy the object.
    struct Case {
        const char *name;
        MemoryLinkSettings link;
        u32 host_to;
        u32 owner_to;
    };
    const Case cases[] = {{"to two other peers", MemoryLinkSettings{}, 2, 3},
                          {"to two other peers, the other way round", MemoryLinkSettings{}, 3, 2},
                          {"to two other peers, 20 % loss", lossy_link(0.2f), 2, 3},
                          {"the owner hands it back to the host", MemoryLinkSettings{}, 2, 0},
                          {"the owner hands it back to the host, 20 % loss", lossy_link(0.2f), 3, 0}};
    for (const Case &c : cases) {
        for (u64 seed = 60; seed < 110; ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
            GameCluster cluster(seed, c.link, write_network_config(handover_spec()), 4);
            start(cluster, {1, 2, 3});
            ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1) && joined(cluster, 2) && joined(cluster, 3); }));
            const u32 id = create_ball(cluster, 1, 5);
            ASSERT_NE(id, no_object);
            ASSERT_TRUE(cluster.run_until([&] {
                for (u32 p = 0; p < 4; ++p)
                    if (cluster[p].game()->object_count() != 1)
                        return false;
                return true;
            }));
            ASSERT_TRUE(cluster[0].game()->migrate_object(id, cluster[c.host_to].id));
            ASSERT_TRUE(cluster[1].game()->migrate_object(id, cluster[c.owner_to].id));
            for (u32 frame = 0; frame < 50; ++frame) {
                for (u32 p = 0; p < 4; ++p) {
                    const f32 x = f32(p * 10 + frame % 7);
                    cluster[p].game()->set_object_field(id, field_x, &x);
                }
                cluster.step();
            }
            cluster.run_until([&] { return bool(one_world(cluster, {0, 1, 2, 3})); }, 10.0f);
            EXPECT_TRUE(one_world(cluster, {0, 1, 2, 3}));
            cluster.run(2.0f);
            ASSERT_TRUE(one_world(cluster, {0, 1, 2, 3}));
            const u64 owner = cluster[0].game()->object_owner(id);
            u32 winner = 4, owning = 0;
            for (u32 p = 0; p < 4; ++p) {
                owning += cluster[p].game()->owned_count();
                if (cluster[p].id == owner)
                    winner = p;
            }
            ASSERT_LT(winner, 4u) << "nobody owns the object";
            EXPECT_EQ(winner, c.host_to) << "the host's hand-over wins";
            EXPECT_EQ(owning, 1u);
            NetworkGame &game = *cluster[winner].game();
            const f32 x = -21;
            ASSERT_TRUE(game.set_object_field(id, field_x, &x));
            const u32 x_offset = game.object_type(id)->field_offset(field_x);
            const auto everyone_sees_x = [&] {
                for (u32 p = 0; p < 4; ++p) {
                    const u8 *state = cluster[p].game()->object_state(id);
                    f32 seen;
                    if (!state)
                        return false;
                    memcpy(&seen, state + x_offset, 4);
                    if (std::fabs(seen - x) > 0.1f)
                        return false;
                }
                return true;
            };
            EXPECT_TRUE(cluster.run_until(everyone_sees_x, 10.0f));
            EXPECT_TRUE(one_world(cluster, {0, 1, 2, 3}));
            ASSERT_TRUE(game.destroy_object(id));
            EXPECT_TRUE(cluster.run_until([&] {
                for (u32 p = 0; p < 4; ++p)
                    if (cluster[p].game()->object_count() != 0)
                        return false;
                return true;
            }, 10.0f));
        }
    }
}

/// Sends `message` from `from`'s connection to `to` reliably: what a member can make its
/// game send, beyond what its API allows.
void send_as_member(GamePeer &from, u64 to, const std::vector<u8> &message)
{
    from.manager.connection()->send(to, 1, message.data(), u32(message.size()));
}

std::vector<u8> creation_message(GameCluster &cluster, u32 id)
{
    const u32 ball = object_type_index(cluster.config, "ball");
    const GameObjectType &type = *cluster.config.object_type(ball);
    std::vector<u8> bytes(4 + type.state_size);
    BitWriter writer(bytes.data(), u32(bytes.size()));
    writer.write_u8(u8(GameMessageType::ObjectCreated));
    writer.write_bits(ball, 8);
    writer.write_bits(id, 16);
    writer.flush();
    memcpy(bytes.data() + 4, cluster.config.data_at(type), type.state_size);
    return bytes;
}

/// A hand-over [8][16b id][u64 new owner][16b count] as its owner's game writes it.
std::vector<u8> migration_message(u32 id, u64 to, u16 count)
{
    std::vector<u8> bytes{u8(GameMessageType::Migration), u8(id), u8(id >> 8)};
    for (u32 i = 0; i < 8; ++i)
        bytes.push_back(u8(to >> (8 * i)));
    bytes.push_back(u8(count));
    bytes.push_back(u8(count >> 8));
    return bytes;
}

TEST(Handover, AMemberThatHandsOnItsQuotaAndRejoinsLeavesABoundedWorld)
{
    // A member joins, creates its quota, hands every object to the receiver (peer 1) and is
    // let out; it rejoins under a new id (peers 2 to 5) and does it again. Through its game,
    // or sending the creations and hand-overs to the host alone. The receiver owns a bounded
    // number of objects others made and keeps creating its own; the host holds nothing
    // frozen for long; both hold the same objects.
    struct Case {
        const char *name;
        bool host_only;
    };
    const Case cases[] = {{"through the game", false}, {"to the host alone", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 quota = 16;
        GameCluster cluster(83, {}, write_network_config(handover_spec()), 6, nullptr, quota);
        start(cluster, {1});
        ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1); }));
        NetworkGame &host = *cluster[0].game();
        NetworkGame &receiver = *cluster[1].game();
        u32 most_at_host = 0;
        for (u32 m = 2; m < 6; ++m) {
            SCOPED_TRACE(m);
            ASSERT_TRUE(host.add_peer(cluster[m].id));
            ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, m); }));
            NetworkGame &member = *cluster[m].game();
            std::vector<u32> made;
            if (c.host_only) {
                ASSERT_GE(member.own_slot(), 0);
                for (u32 k = 0; k < quota; ++k) {
                    // Ids of the member's own range, as its game would draw them.
                    const u32 id = (u32(member.own_slot()) << 10) + 100 + k;
                    made.push_back(id);
                    send_as_member(cluster[m], host.own_peer_id(), creation_message(cluster, id));
                    send_as_member(cluster[m], host.own_peer_id(), migration_message(id, cluster[1].id, 1));
                }
            } else {
                for (u32 k = 0; k < quota; ++k)
                    made.push_back(create_ball(cluster, m, i32(k)));
                ASSERT_EQ(member.owned_count(), quota);
                ASSERT_TRUE(cluster.run_until([&] { return receiver.object_count() >= quota; }));
                cluster.run(1.0f);
                for (u32 id : made)
                    member.migrate_object(id, cluster[1].id);
            }
            cluster.run(1.0f);
            most_at_host = std::max(most_at_host, host.object_count());
            ASSERT_TRUE(host.remove_peer(cluster[m].id));
            cluster.run(1.0f);
        }
        cluster.run(f32(held_creation_s) + 1.0f);
        EXPECT_LE(receiver.owned_count(), 2 * quota) << "the receiver was made to own what every member made";
        EXPECT_LE(most_at_host, 4 * quota);
        EXPECT_LE(host.object_count(), 2 * quota);
        EXPECT_NE(create_ball(cluster, 1, 1), no_object) << "the receiver can no longer create its own objects";
        cluster.run(1.0f);
        EXPECT_TRUE(one_world(cluster, {0, 1}));
    }
}

TEST(Handover, AMemberLetBackInWithinTheHoldTimeBringsNothingItSentWhileOut)
{
    // The host lets a member out; for two seconds the member goes on sending creations under
    // its range to the host and the joiner; the host lets it back in with the same id. Every
    // game holds the same objects, while the member is out and once it is back.
    GameCluster cluster(89, {}, write_network_config(handover_spec()), 3);
    start(cluster, {1, 2});
    ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1) && joined(cluster, 2); }));
    NetworkGame &host = *cluster[0].game();
    ASSERT_NE(create_ball(cluster, 0, 1), no_object);
    ASSERT_NE(create_ball(cluster, 2, 2), no_object);
    cluster.run(1.0f);
    ASSERT_TRUE(host.remove_peer(cluster[1].id));
    for (u32 frame = 0; frame < 200; ++frame) {
        for (u32 to : {0u, 2u})
            send_as_member(cluster[1], cluster[to].id, creation_message(cluster, (1u << 10) + frame));
        cluster.step();
    }
    cluster.run(0.5f); // what it sent reaches the others while it is out
    ASSERT_TRUE(host.add_peer(cluster[1].id));
    ASSERT_TRUE(cluster.run_until([&] { return joined(cluster, 1) && joined(cluster, 2); }));
    ASSERT_NE(create_ball(cluster, 1, 3), no_object);
    cluster.run(2.0f);
    EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
    EXPECT_EQ(host.object_count(), 3u);
    cluster.run(f32(held_creation_s));
    EXPECT_TRUE(one_world(cluster, {0, 1, 2}));
}

} // namespace
} // namespace tallow::test

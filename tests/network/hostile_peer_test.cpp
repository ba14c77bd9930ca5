// A host of a LAN game (lobby, transport, connection and game on real UDP sockets on
// 127.0.0.1, driven as the sample drives them) under a hostile peer for a bounded number of
// frames: join and leave cycles under forged ids, garbage at both ports from many sockets,
// one socket that echoes every member list under three forged ids, a member whose game
// traffic floods creations (NaN poses among them) and bursts of reliable bytes with gaps it
// never fills, and leaves forged from the real player's address. The host's memory stays
// under a stated bound, the work it holds stays bounded (objects, channels, peers, lobby
// places and checks), and a real player still joins the lobby of four, creates an object the
// host sees move, and sees the host's object. Then datagrams forged from each one's
// address: an update of the player's object with a sequence far ahead (its object must not
// freeze on the host), and a closing and a peer list in the unreliable bytes (the player
// must stay in the game).
#include "foundation/math/vector3.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/trace_allocator.h"
#include "network/connection.h"
#include "network/field_codec.h"
#include "network/lan/lan_lobby.h"
#include "network/lan/lan_transport.h"
#include "network/network_game.h"
#include "tests/support/fakes/fake_lan_member.h"
#include "tests/support/log_capture.h"
#include "tests/support/writers/datagram_writer.h"
#include "tests/support/writers/lan_datagram_writer.h"
#include "tests/support/writers/network_config_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unistd.h>
#include <vector>

namespace tallow::test {
namespace {

using namespace network;

constexpr u64 host_id = 0xA1, real_id = 0xB2, hostile_id = 0xC3;
constexpr f32 frame_s = 0.02f;

NetworkConfigSpec hostile_spec()
{
    NetworkConfigSpec spec;
    spec.types.push_back({"thing", {vector3_field("position", 20, -1000, 1000, 0.001f), quaternion_field("rotation", 32)}});
    return spec;
}

struct TestClock {
    f64 now = 0;
    static f64 read(void *user) { return static_cast<TestClock *>(user)->now; }
};

void ignore_message_walk(void *, u32, ObjectEvent, u64) {}

/// A lobby member with a game, stepped as the sample steps it.
struct Player {
    Player(u64 id, const NetworkGameConfig &config, TestClock &clock, u32 lobby_port)
        : memory("hostile_test_player", default_allocator()), transport(0, memory),
          lobby(lobby_port ? make_new<LanLobby>(memory, transport, id, 0u, IpAddress{ipv4_loopback, lobby_port}, memory)
                           : make_new<LanLobby>(memory, transport, id, 0u, 4u, memory)),
          connection(transport, memory), game(connection, config, id, memory, settings(clock))
    {
    }
    ~Player() { delete_with_allocator(memory, lobby); }
    static NetworkGameSettings settings(TestClock &clock)
    {
        NetworkGameSettings s;
        s.clock = {&TestClock::read, &clock};
        return s;
    }
    /// The host's part of a frame: lobby members are let in, and whoever left is let out.
    void let_members_in()
    {
        for (u32 i = 1; i < lobby->member_count(); ++i)
            if (!game.has_peer(lobby->member(i)))
                game.add_peer(lobby->member(i));
        for (u32 i = game.peer_count(); i-- > 0;) {
            const u64 peer = game.peer_id(i);
            bool member = peer == game.own_peer_id();
            for (u32 m = 0; m < lobby->member_count() && !member; ++m)
                member = lobby->member(m) == peer;
            if (!member)
                game.remove_peer(peer);
        }
    }
    void set_position(u32 id, const Vector3 &at) { game.set_object_field(id, 0, &at); }
    void frame()
    {
        lobby->update(frame_s);
        if (lobby->is_owner())
            let_members_in();
        game.update({}, {&ignore_message_walk, nullptr});
    }

    TraceAllocator memory;
    LanTransport transport;
    LanLobby *lobby;
    Connection connection;
    NetworkGame game;
};

/// A raw UDP socket on 127.0.0.1 with a port of the system's choosing.
struct RawSocket {
    RawSocket()
    {
        socket.open(SocketKind::Datagram);
        socket.set_blocking(false);
        EXPECT_TRUE(socket.bind({ipv4_loopback, 0}));
    }
    void send(const std::vector<u8> &bytes, u32 port) { socket.send_to(bytes.data(), i32(bytes.size()), {ipv4_loopback, port}); }
    Socket socket;
};

/// The sequence `connection` sends `peer` next, found through `status` alone: every
/// sequence below it reads as sent in some way, every one from it on as not sent.
u32 next_sequence_to(Connection &connection, u64 peer)
{
    u32 low = 0, high = 1u << 24;
    while (low < high) {
        const u32 middle = low + (high - low) / 2;
        if (connection.status(peer, middle) == PacketStatus::NotSent)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

/// A datagram as `from` would send it to `to` (its sequence `ahead` of the real one, an
/// acknowledgement a little behind), with `unreliable` as its unreliable bytes.
std::vector<u8> forged_datagram(Connection &from, u64 to, Connection &at, u64 from_id, u32 ahead,
                                const std::vector<u8> &unreliable)
{
    const u32 ack = next_sequence_to(at, from_id);
    return DatagramWriter()
        .sequence(next_sequence_to(from, to) + ahead)
        .ack(ack > 40 ? ack - 40 : 0)
        .unreliable_bytes(unreliable)
        .build();
}

std::vector<u8> creation(u32 type, u32 id, const Vector3 &position)
{
    std::vector<u8> bytes(4 + 28);
    bytes[0] = 5;
    bytes[1] = u8(type);
    bytes[2] = u8(id);
    bytes[3] = u8(id >> 8);
    const f32 rotation[4] = {0, 0, 0, 1};
    memcpy(bytes.data() + 4, &position, 12);
    memcpy(bytes.data() + 16, rotation, 16);
    return bytes;
}

TEST(HostilePeer, AHostUnderFloodKeepsItsBoundsAndARealPlayerStillPlays)
{
    LogCapture log;
    const std::vector<u8> config_bytes = write_network_config(hostile_spec());
    NetworkGameConfig config;
    ASSERT_TRUE(config.open(config_bytes.data(), u32(config_bytes.size())));
    const u32 thing = object_type_index(config, "thing");
    TestClock clock;
    Player host(host_id, config, clock, 0);
    ASSERT_EQ(host.lobby->state(), LanLobbyState::Joined);
    ASSERT_TRUE(host.game.set_host());
    const u32 lobby_port = host.lobby->port(), game_port = host.transport.port();

    // The hostile member: a real lobby membership, and game traffic written by hand.
    Player hostile(hostile_id, config, clock, lobby_port);
    std::vector<RawSocket> strangers(8);
    FakeLanMember echo({0xE1, 0xE2, 0xE3}); // answers every list it gets under all three
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    u32 sequence = 0, next_object = 1, frames = 0;
    u64 seed = 7;
    auto random = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return u32(seed >> 33);
    };
    auto step = [&] {
        clock.now += frame_s;
        host.frame();
        hostile.lobby->update(frame_s);
        const u8 *bytes;
        u32 size;
        u64 from;
        while (hostile.transport.receive(&bytes, &size, &from)) {
        }
        echo.poll();
        ++frames;
        usleep(200);
    };

    constexpr u32 flood_frames = 400;
    bool hostile_in_game = false;
    u32 most_members = 0, most_pending = 0, most_retiring = 0;
    for (u32 f = 0; f < flood_frames; ++f) {
        if (f % 50 == 10)
            echo.join(echo.ids[(f / 50) % 3], 7000, {ipv4_loopback, lobby_port});
        // Join and leave cycles with forged ids, and garbage, from many sockets.
        for (u32 k = 0; k < 4; ++k) {
            RawSocket &s = strangers[random() % strangers.size()];
            const u64 forged = 0x100000 + random();
            s.send(lan_join_request(forged, u16(1 + random() % 60000)), lobby_port);
            s.send(lan_leave(forged), lobby_port);
            std::vector<u8> garbage(1 + random() % 200);
            for (u8 &b : garbage)
                b = u8(random());
            s.send(garbage, random() % 2 ? lobby_port : game_port);
            s.send(lan_query(), lobby_port);
        }
        hostile_in_game |= host.game.has_peer(hostile_id);
        if (host.game.has_peer(hostile_id) && hostile.transport.has_peer(host_id)) {
            // Creations, a NaN pose in every fourth; in order for half the flood, then bursts
            // of reliable bytes with gaps that are never filled.
            std::vector<u8> reliable;
            for (u32 n = 0; n < 30; ++n, ++next_object) {
                const Vector3 at = next_object % 4 ? Vector3{f32(next_object % 50), 0, 1} : Vector3{nan, 0, 1e30f};
                const auto message = creation(thing, next_object & 0xFFFF, at);
                reliable.insert(reliable.end(), message.begin(), message.end());
            }
            const bool gappy = f >= flood_frames / 2;
            const u32 burst = gappy ? 6 : 1;
            for (u32 b = 0; b < burst; ++b, ++sequence) {
                if (gappy && random() % 10 == 0)
                    continue; // "lost": never sent, never resent
                const auto datagram = DatagramWriter().sequence(sequence).ack(0).reliable_bytes(reliable).build();
                hostile.transport.send(host_id, datagram.data(), u32(datagram.size()));
            }
        }
        step();
        most_members = std::max(most_members, host.lobby->member_count());
        most_pending = std::max(most_pending, host.lobby->pending_join_count());
        most_retiring = std::max(most_retiring, host.lobby->retiring_peer_count());
    }
    EXPECT_TRUE(hostile_in_game);
    // The forged joins never held a place; the echoing socket holds one, whatever its ids.
    EXPECT_LE(most_members, 3u) << "the host, the hostile member and the echoing socket";
    EXPECT_LE(most_pending, lan_max_pending_joins);
    EXPECT_LE(most_retiring, lan_max_retiring_peers);
    u32 echo_members = 0;
    for (u32 i = 0; i < host.lobby->member_count(); ++i)
        for (u64 id : echo.ids)
            echo_members += host.lobby->member(i) == id;
    EXPECT_EQ(echo_members, 1u);

    // What the flood left: bounded objects, channels and peers; the refusals were counted.
    const u32 quota = NetworkGameSettings{}.max_objects_per_peer;
    Array<u32> hostile_objects(default_allocator());
    host.game.objects_owned_by(hostile_id, hostile_objects);
    EXPECT_LE(hostile_objects.size(), quota);
    EXPECT_LE(host.game.object_count(), quota);
    EXPECT_GT(host.game.stats().bad_value, 0u);
    EXPECT_GT(host.lobby->stats().refused, 0u);
    EXPECT_LE(host.lobby->member_count(), 4u);
    EXPECT_LE(host.transport.peers().size(), 3u);
    EXPECT_LE(host.connection.channel_count(), ConnectionSettings{}.max_channels);
    EXPECT_LE(host.game.peer_count(), 4u);
    EXPECT_TRUE(host.game.validate());
    EXPECT_TRUE(host.connection.validate());
    // Memory: the game's fixed tables (the 256 KiB id map, 1024 replication records per
    // peer) plus what the flood may hold: its quota of objects and a few channels of
    // about 20 KiB; about 0.55 MiB in all when this was written. Without the quota the
    // objects alone would pass the bound within the flood.
    constexpr u64 memory_bound = 3u << 19; // 1.5 MiB
    EXPECT_LE(host.memory.peak_bytes(), memory_bound);
    for (u32 i = 0; i < hostile_objects.size(); ++i) {
        const u8 *state = host.game.object_state(hostile_objects[i]);
        f32 position[3];
        memcpy(position, state, 12);
        for (f32 c : position)
            ASSERT_TRUE(std::isfinite(c)) << "a NaN pose got in";
    }

    // A real player joins through the same host and plays, while the garbage goes on.
    Player real(real_id, config, clock, lobby_port);
    const u32 host_thing = host.game.create_object(thing, creation(thing, 0, {1, 2, 3}).data() + 4);
    ASSERT_NE(host_thing, 0xFFFFFFFFu);
    u32 real_thing = 0xFFFFFFFFu;
    const Vector3 moved{5, 6, 7};
    bool moved_set = false, seen_move = false;
    const IpAddress real_lobby_at{ipv4_loopback, real.lobby->port()};
    for (u32 f = 0; f < 600 && !seen_move; ++f) {
        RawSocket &s = strangers[random() % strangers.size()];
        s.send(lan_join_request(0x200000 + random(), 9), lobby_port);
        std::vector<u8> garbage(1 + random() % 50, u8(random()));
        s.send(garbage, game_port);
        real.frame();
        step();
        if (real.game.has_joined() && real_thing == 0xFFFFFFFFu)
            real_thing = real.game.create_object(thing, creation(thing, 0, {1, 1, 1}).data() + 4);
        if (real_thing != 0xFFFFFFFFu && host.game.object_state(real_thing) && !moved_set)
            moved_set = real.game.set_object_field(real_thing, 0, &moved);
        if (moved_set && host.game.object_state(real_thing)) {
            f32 seen[3];
            memcpy(seen, host.game.object_state(real_thing), 12);
            seen_move = std::fabs(seen[0] - 5) + std::fabs(seen[1] - 6) + std::fabs(seen[2] - 7) < 0.01f;
        }
    }
    ASSERT_TRUE(real.game.has_joined());
    EXPECT_TRUE(seen_move) << "the host sees the real player's object move";
    EXPECT_NE(real.game.object_state(host_thing), nullptr) << "the real player sees the host's object";
    // Leaves forged with the real player's own address: it still answers, so it stays.
    for (u32 f = 0; f < u32((lan_leave_check_s + 1) / frame_s); ++f) {
        if (f % 25 == 0)
            host.lobby->handle_datagram(lan_leave(real_id).data(), 9, real_lobby_at);
        real.frame();
        step();
    }
    EXPECT_FALSE(host.connection.is_broken(real_id));
    EXPECT_EQ(real.lobby->state(), LanLobbyState::Joined);
    EXPECT_TRUE(host.game.has_peer(real_id));
    EXPECT_LE(host.lobby->pending_join_count(), lan_max_pending_joins);

    // From the player's address: an update of its object 300 sequences ahead of its own.
    // It lies far outside the window round the receive point and is refused; the player's
    // own positions, as it moves on, keep showing.
    u8 update[64];
    BitWriter writer(update, sizeof(update));
    const Vector3 forged_at{-7, -7, -7};
    write_object_update_head(writer, real_thing, thing, 2, 1);
    write_field(writer, config.object_type(thing)->fields[0], reinterpret_cast<const u8 *>(&forged_at));
    writer.flush();
    const auto forged_update = forged_datagram(real.connection, host_id, host.connection, real_id, 300,
                                               std::vector<u8>(update, update + writer.size_bytes()));
    real.transport.send(host_id, forged_update.data(), u32(forged_update.size()));
    step();
    f32 seen[3];
    memcpy(seen, host.game.object_state(real_thing), 12);
    EXPECT_GT(std::fabs(seen[0] + 7), 0.01f) << "the forged update was taken";
    EXPECT_GE(host.game.stats().outside_window, 1u);
    u32 frames_frozen = 0;
    for (f32 x = 10; frames_frozen < 200 && seen[0] < 10; x += 0.1f, ++frames_frozen) {
        const Vector3 at{x, 0, 0};
        real.set_position(real_thing, at);
        real.frame();
        step();
        memcpy(seen, host.game.object_state(real_thing), 12);
    }
    EXPECT_LT(frames_frozen, 30u) << "the player's object froze on the host";

    // From the host's address, in the unreliable bytes: the game closed, and a peer list
    // without the player. Neither counts; the player plays on.
    const auto forged_closing = forged_datagram(host.connection, real_id, real.connection, host_id, 2, {3});
    host.transport.send(real_id, forged_closing.data(), u32(forged_closing.size()));
    std::vector<u8> list = {1, 1};
    for (u32 i = 0; i < 8; ++i)
        list.push_back(u8(host_id >> (8 * i)));
    list.push_back(0);
    const auto forged_list = forged_datagram(host.connection, real_id, real.connection, host_id, 3, list);
    host.transport.send(real_id, forged_list.data(), u32(forged_list.size()));
    for (u32 f = 0; f < 20; ++f) {
        real.frame();
        step();
    }
    EXPECT_TRUE(real.game.has_joined());
    EXPECT_EQ(real.game.host_id(), host_id);
    EXPECT_NE(real.game.object_state(host_thing), nullptr);
    EXPECT_GE(real.game.stats().not_reliable, 2u);
    EXPECT_FALSE(host.connection.is_broken(real_id));
    EXPECT_FALSE(real.connection.is_broken(host_id));
    EXPECT_LE(host.memory.peak_bytes(), memory_bound);
}

} // namespace
} // namespace tallow::test

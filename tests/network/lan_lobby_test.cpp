// LAN lobbies and the lobby browser over real UDP sockets on the loopback address: a host
// and two joiners in one process, the browser, members written by hand that echo, go
// silent or stall, and hostile datagrams.
#include "foundation/memory/memory_globals.h"
#include "foundation/memory/allocator.h"
#include "foundation/strings/murmur_hash.h"
#include "network/lan/lan_client.h"
#include "network/lan/lan_lobby.h"
#include "tests/support/fakes/fake_lan_member.h"
#include "tests/support/fakes/lossy_udp_relay.h"
#include "tests/support/writers/lan_datagram_writer.h"
#include "tests/support/writers/network_config_writer.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

namespace tallow::test {
namespace {

using namespace network;

LanClientSettings client_settings(u64 id)
{
    LanClientSettings settings;
    settings.own_id = id;
    settings.targets.targets[0] = {ipv4_loopback, 0}; // the refresh port on this machine
    settings.targets.count = 1;
    return settings;
}

struct LobbyDeleter {
    void operator()(LanLobby *lobby) const { delete_with_allocator(default_allocator(), lobby); }
};
using LobbyPtr = std::unique_ptr<LanLobby, LobbyDeleter>;

class LanLobbyTest : public ::testing::Test {
  protected:
    LanLobbyTest()
    {
        for (u64 id : {0xA1u, 0xB2u, 0xC3u})
            clients.push_back(std::make_unique<LanClient>(default_allocator(), client_settings(id)));
    }

    LobbyPtr host(u32 max_members = 4)
    {
        return LobbyPtr(make_new<LanLobby>(default_allocator(), clients[0]->lan_transport(), clients[0]->own_peer_id(),
                                           0u, max_members, default_allocator()));
    }
    LobbyPtr join(u32 client, const LanLobby &lobby)
    {
        return LobbyPtr(make_new<LanLobby>(default_allocator(), clients[client]->lan_transport(),
                                           clients[client]->own_peer_id(), 0u, IpAddress{ipv4_loopback, lobby.port()},
                                           default_allocator()));
    }

    /// Updates every lobby (and the clients' browsers) in steps of `dt` until `done` holds
    /// or `seconds` of lobby time pass; the sockets get a moment between steps.
    bool run_until(const std::function<bool()> &done, f32 seconds = 5, f32 dt = 0.05f)
    {
        for (f32 t = 0; t < seconds; t += dt) {
            step(dt);
            if (done())
                return true;
        }
        return done();
    }
    void run(f32 seconds, f32 dt = 0.05f) { run_until([] { return false; }, seconds, dt); }
    void step(f32 dt)
    {
        for (LanLobby *lobby : lobbies)
            lobby->update(dt);
        for (auto &client : clients)
            client->update(dt);
        for (FakeLanMember *fake : fakes)
            fake->poll();
        usleep(500);
    }
    static IpAddress address_of(const LanLobby &lobby) { return {ipv4_loopback, lobby.port()}; }

    std::vector<std::unique_ptr<LanClient>> clients;
    std::vector<LanLobby *> lobbies;
    std::vector<FakeLanMember *> fakes;
};

TEST_F(LanLobbyTest, HostAndTwoJoinersConvergeAndStopSending)
{
    LobbyPtr owner = host();
    ASSERT_EQ(owner->state(), LanLobbyState::Joined);
    // Lobby data of 1025 bytes: two chunks, the second holding one byte.
    const std::string blob(1025 - 6, 'x');
    ASSERT_TRUE(owner->set_data("blob", blob.c_str()));
    ASSERT_EQ(owner->data().size(), 1025u);
    LobbyPtr first = join(1, *owner);
    LobbyPtr second = join(2, *owner);
    lobbies = {owner.get(), first.get(), second.get()};
    EXPECT_EQ(first->state(), LanLobbyState::Joining);
    owner->set_game_server(0xA1);
    const char *names[] = {"hugin", "munin", "sleipnir"};
    for (u32 i = 0; i < 3; ++i)
        lobbies[i]->set_player_data("name", names[i]);

    auto converged = [&] {
        for (LanLobby *lobby : lobbies) {
            if (lobby->state() != LanLobbyState::Joined || lobby->member_count() != 3 || lobby->owner() != 0xA1 ||
                lobby->game_server() != 0xA1 || !lobby->get_data("blob") || lobby->get_data("blob") != blob)
                return false;
            for (u32 m = 0; m < 3; ++m) {
                const char *name = lobby->get_member_data(m, "name");
                const u64 id = lobby->member(m);
                const u32 expected = id == 0xA1 ? 0 : id == 0xB2 ? 1 : 2;
                if (!name || std::string(name) != names[expected])
                    return false;
            }
        }
        return true;
    };
    if (!run_until(converged)) {
        for (LanLobby *l : lobbies) {
            printf("state %u members %u owner %llx server %llx blob %d\n", u32(l->state()), l->member_count(), (unsigned long long)l->owner(), (unsigned long long)l->game_server(), l->get_data("blob") != nullptr);
            for (u32 m = 0; m < l->member_count(); ++m) printf("  %llx %s\n", (unsigned long long)l->member(m), l->get_member_data(m, "name") ? l->get_member_data(m, "name") : "-");
        }
        FAIL();
    }
    EXPECT_EQ(first->data().size(), 1025u);
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lobbies[i]->member(0), 0xA1u);
        // Each transport knows the others' transport ports.
        for (u32 j = 0; j < 3; ++j) {
            const u64 other = clients[j]->own_peer_id();
            bool listed = false;
            for (const LanPeer &peer : clients[i]->lan_transport().peers())
                if (peer.id == other)
                    listed = peer.address == IpAddress{ipv4_loopback, clients[j]->lan_transport().port()};
            EXPECT_EQ(listed, i != j);
        }
    }
    // Once every receiver has acknowledged everything, nothing goes out any more.
    run(1.5f);
    u64 sent[3];
    for (u32 i = 0; i < 3; ++i)
        sent[i] = lobbies[i]->stats().sent;
    run(3);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(lobbies[i]->stats().sent, sent[i]) << i;
    // Setting a key to its value sends nothing; a new value goes out (to two members).
    EXPECT_FALSE(owner->set_data("blob", blob.c_str()));
    run(0.5f);
    EXPECT_EQ(owner->stats().sent, sent[0]);
    EXPECT_TRUE(owner->set_data("mode", "duel"));
    ASSERT_TRUE(run_until([&] { return second->get_data("mode") && std::string(second->get_data("mode")) == "duel"; }));
    EXPECT_GT(owner->stats().sent, sent[0]);
    // A new game server reaches members that had acknowledged the list before.
    owner->set_game_server(0xB2);
    ASSERT_TRUE(run_until([&] { return first->game_server() == 0xB2 && second->game_server() == 0xB2; }));
}

TEST_F(LanLobbyTest, AFullLobbyRefusesAndLeavingUpdatesTheOthers)
{
    LobbyPtr owner = host(2);
    LobbyPtr first = join(1, *owner);
    lobbies = {owner.get(), first.get()};
    ASSERT_TRUE(run_until([&] { return first->member_count() == 2; }));
    LobbyPtr refused = join(2, *owner);
    lobbies.push_back(refused.get());
    ASSERT_TRUE(run_until([&] { return refused->state() != LanLobbyState::Joining; }));
    EXPECT_EQ(refused->state(), LanLobbyState::Failed);
    EXPECT_EQ(owner->member_count(), 2u);
    lobbies.pop_back();
    refused.reset();
    // A member leaves: the owner drops it.
    lobbies.pop_back();
    first.reset();
    ASSERT_TRUE(run_until([&] { return owner->member_count() == 1; }));
}

TEST_F(LanLobbyTest, WhenTheOwnerLeavesTheNextMemberOwnsTheLobby)
{
    LobbyPtr owner = host();
    LobbyPtr first = join(1, *owner);
    LobbyPtr second = join(2, *owner);
    lobbies = {owner.get(), first.get(), second.get()};
    ASSERT_TRUE(run_until([&] { return first->member_count() == 3 && second->member_count() == 3; }));
    lobbies.erase(lobbies.begin());
    owner.reset();
    ASSERT_TRUE(run_until([&] { return first->member_count() == 2 && second->member_count() == 2; }));
    EXPECT_EQ(first->owner(), second->owner());
    EXPECT_TRUE(first->is_owner() || second->is_owner());
    // The new owner's data reaches the other.
    LanLobby *now = first->is_owner() ? first.get() : second.get();
    LanLobby *other = now == first.get() ? second.get() : first.get();
    now->set_data("map", "yard");
    ASSERT_TRUE(run_until([&] { return other->get_data("map") != nullptr; }));
}

TEST_F(LanLobbyTest, TheBrowserFindsTheLobbyForThreeSeconds)
{
    LobbyPtr owner = host();
    owner->set_data("name", "the yard");
    lobbies = {owner.get()};
    LanLobbyBrowser &browser = clients[1]->browser();
    browser.refresh(owner->port());
    EXPECT_TRUE(browser.is_refreshing());
    ASSERT_TRUE(run_until([&] { return browser.lobby_count() == 1 && browser.lobby(0)->data.get("name"); }));
    EXPECT_STREQ(browser.lobby(0)->data.get("name"), "the yard");
    EXPECT_EQ(browser.lobby(0)->address, (IpAddress{ipv4_loopback, owner->port()}));
    // The browser acknowledged the data: the lobby stops sending it.
    run(1.5f);
    const u64 sent = owner->stats().sent;
    run(1);
    EXPECT_EQ(owner->stats().sent, sent);
    run(1);
    EXPECT_FALSE(browser.is_refreshing());
    // Once the search is over, answers are no longer read.
    owner->handle_datagram(lan_query().data(), 1, {ipv4_loopback, 9}); // keeps the lobby busy
    run(0.5f);
    EXPECT_EQ(browser.lobby_count(), 1u);
}

TEST_F(LanLobbyTest, BrowserQueriesAreCappedAndForgotten)
{
    LobbyPtr owner = host();
    owner->set_data("name", "the yard");
    lobbies = {owner.get()};
    // Queries from 20 sources (nobody listens there): the lobby answers each, but sends its
    // data to the 16 it remembers, and stops once they are forgotten.
    const std::vector<u8> query = lan_query();
    for (u32 i = 0; i < 20; ++i)
        owner->handle_datagram(query.data(), 1, {ipv4_loopback, 40000 + i});
    const u64 answered = owner->stats().sent;
    EXPECT_EQ(answered, 20u);
    step(0.05f);
    EXPECT_EQ(owner->stats().sent, answered + lan_max_lobby_queries);
    run(lan_query_lifetime_s + 1);
    const u64 sent = owner->stats().sent;
    run(2);
    EXPECT_EQ(owner->stats().sent, sent);
}

TEST_F(LanLobbyTest, LeaversAndUnreachableMembersAreDroppedFromTheLobbyAndTheTransport)
{
    LobbyPtr owner = host(4);
    lobbies = {owner.get()};
    const LanTransport &transport = clients[0]->lan_transport();
    // Join and leave 90 times from one socket: nothing stays behind.
    const IpAddress churn{ipv4_loopback, 40100};
    for (u32 i = 0; i < 90; ++i) {
        owner->handle_datagram(lan_join_request(0x1000 + i, 5000).data(), 11, churn);
        owner->handle_datagram(lan_leave(0x1000 + i).data(), 9, churn);
    }
    EXPECT_EQ(owner->member_count(), 1u);
    EXPECT_LE(owner->pending_join_count(), 1u) << "one check per socket";
    EXPECT_EQ(transport.peers().size(), 0u);
    // A member that answers and then falls silent, and a real member.
    FakeLanMember quiet({0x2000});
    fakes = {&quiet};
    quiet.join(0x2000, 5000, address_of(*owner));
    LobbyPtr real = join(1, *owner);
    lobbies.push_back(real.get());
    ASSERT_TRUE(run_until([&] { return real->state() == LanLobbyState::Joined && real->member_count() == 3; }));
    EXPECT_EQ(transport.peers().size(), 2u);
    quiet.answering = false;
    owner->set_game_server(0x77); // the list changes; the silent member never acknowledges it
    run(lan_member_unreachable_s + 1);
    ASSERT_EQ(owner->member_count(), 2u) << "the silent member is dropped";
    EXPECT_EQ(owner->member(1), 0xB2u);
    EXPECT_TRUE(run_until([&] { return real->member_count() == 2; }));
    run(lan_retire_s);
    ASSERT_EQ(transport.peers().size(), 1u);
    EXPECT_EQ(transport.peers()[0].id, 0xB2u);
}

// The sample's lobby holds four. Forged joins from sockets that never answer, and three
// ids echoing every check from one socket, used to hold its three free places for good.
TEST_F(LanLobbyTest, APlaceCostsAReachablePeer)
{
    LobbyPtr owner = host(4);
    lobbies = {owner.get()};
    const IpAddress lobby_at = address_of(*owner);
    std::vector<std::unique_ptr<FakeLanMember>> silent;
    for (u32 i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<FakeLanMember>(std::vector<u64>{}));
        silent.back()->join(0x3000 + i, u16(6000 + i), lobby_at);
    }
    FakeLanMember echo({0xE1, 0xE2, 0xE3});
    fakes = {&echo};
    for (u64 id : echo.ids) {
        echo.join(id, u16(7000 + id), lobby_at);
        run(0.5f);
    }
    EXPECT_EQ(owner->member_count(), 2u) << "one place for the echoing socket, none for the silent ones";
    EXPECT_EQ(echo.accepted, 1u);
    EXPECT_EQ(echo.refused, 2u);
    EXPECT_EQ(clients[0]->lan_transport().peers().size(), 1u);
    EXPECT_LE(owner->pending_join_count(), 3u);

    LobbyPtr real = join(1, *owner);
    lobbies.push_back(real.get());
    ASSERT_TRUE(run_until([&] { return real->state() != LanLobbyState::Joining; }));
    EXPECT_EQ(real->state(), LanLobbyState::Joined);
    ASSERT_TRUE(run_until([&] { return real->member_count() == 3; }));
    // The silent ones' checks run out; the echoing member keeps its one place.
    run(lan_join_wait_s + 1);
    EXPECT_EQ(owner->pending_join_count(), 0u);
    EXPECT_EQ(owner->member_count(), 3u);
    for (auto &fake : silent) {
        fake->poll();
        EXPECT_EQ(fake->accepted, 0u);
        EXPECT_EQ(fake->refused, 1u) << "told when its check ran out";
    }
}

TEST_F(LanLobbyTest, ARealJoinerGetsInWithinThreeSecondsOfAJoinFlood)
{
    // 3000 join requests a simulated second, each from another forged loopback address
    // (127.42.x.y, port 9, where nothing answers), reach the owner of a lobby of four; a
    // real joiner behind a link that loses 5 % of the datagrams each way asks to join a
    // second into the flood. Its check must outlive the flood's: it is in within 3 seconds
    // of lobby time. Several seeds of the loss draw.
    struct Case {
        const char *name;
        u32 seed;
    };
    const Case cases[] = {{"seed 1", 1}, {"seed 2", 2}, {"seed 3", 3}, {"seed 4", 4}};
    const f32 dt = 1.0f / 60;
    const u32 requests_per_frame = 50; // 3000 a second
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LobbyPtr owner = host(4);
        lobbies = {owner.get()};
        LossyUdpRelay relay(address_of(*owner), 0.05f, c.seed);
        u32 forged = 0;
        auto frame = [&] {
            for (u32 k = 0; k < requests_per_frame; ++k, ++forged) {
                const IpAddress from{ipv4(127, 42, (forged >> 8) & 0xFF, forged & 0xFF), 9};
                owner->handle_datagram(lan_join_request(0x500000 + forged, 9000).data(), 11, from);
            }
            step(dt);
            relay.poll();
        };
        for (u32 f = 0; f < 60; ++f)
            frame();
        LobbyPtr real(make_new<LanLobby>(default_allocator(), clients[1]->lan_transport(), clients[1]->own_peer_id(), 0u,
                                         relay.front_address(), default_allocator()));
        lobbies.push_back(real.get());
        u32 frames = 0;
        for (; frames < u32(3.0f / dt) && real->state() == LanLobbyState::Joining; ++frames)
            frame();
        EXPECT_EQ(real->state(), LanLobbyState::Joined) << "after " << frames << " frames";
        EXPECT_EQ(owner->member_count(), 2u);
        EXPECT_LE(owner->join_check_count(), lan_max_join_checks);
        EXPECT_LE(owner->pending_join_count(), lan_max_pending_joins);
        lobbies.clear();
    }
}

// Members that answered once and fell silent hold a full lobby only until a newcomer's
// check asks them to answer again.
TEST_F(LanLobbyTest, SilentMembersGiveTheirPlacesToANewcomer)
{
    LobbyPtr owner = host(3);
    lobbies = {owner.get()};
    FakeLanMember a({0xD1}), b({0xD2});
    fakes = {&a, &b};
    a.join(0xD1, 5001, address_of(*owner));
    b.join(0xD2, 5002, address_of(*owner));
    ASSERT_TRUE(run_until([&] { return owner->member_count() == 3; }));
    run(0.5f); // both acknowledge the list that names them both
    a.answering = b.answering = false;
    run(lan_member_unreachable_s + 2);
    EXPECT_EQ(owner->member_count(), 3u) << "nothing changed, nothing was asked";
    LobbyPtr real = join(1, *owner);
    lobbies.push_back(real.get());
    ASSERT_TRUE(run_until([&] { return real->state() != LanLobbyState::Joining; }, lan_join_wait_s + 1));
    EXPECT_EQ(real->state(), LanLobbyState::Joined);
    EXPECT_EQ(owner->member_count(), 2u);
    EXPECT_EQ(owner->member(1), 0xB2u);
}

TEST_F(LanLobbyTest, AForgedLeaveDoesNotRemoveAMemberThatStillAnswers)
{
    LobbyPtr owner = host();
    LobbyPtr first = join(1, *owner);
    lobbies = {owner.get(), first.get()};
    ASSERT_TRUE(run_until([&] { return first->state() == LanLobbyState::Joined && first->member_count() == 2; }));
    // From the member's own address, as a spoofer sends it.
    owner->handle_datagram(lan_leave(0xB2).data(), 9, address_of(*first));
    run(lan_leave_check_s + 1);
    EXPECT_EQ(owner->member_count(), 2u);
    EXPECT_EQ(first->state(), LanLobbyState::Joined);
    EXPECT_EQ(first->member_count(), 2u);
    EXPECT_TRUE(clients[0]->lan_transport().has_peer(0xB2));
    // The member's own leave still takes it out.
    lobbies.pop_back();
    first.reset();
    EXPECT_TRUE(run_until([&] { return owner->member_count() == 1; }, lan_leave_check_s + 1));
}

TEST_F(LanLobbyTest, AcknowledgementsWithAnotherHashDoNotCostAMemberItsPlace)
{
    // From the member's own address, as a spoofer sends them, several times a second for
    // longer than the unreachable rule: acknowledgements of member lists the owner never
    // sent. They are ignored, so the member, which answers the real list, stays.
    LobbyPtr owner = host();
    LobbyPtr first = join(1, *owner);
    lobbies = {owner.get(), first.get()};
    ASSERT_TRUE(run_until([&] { return first->state() == LanLobbyState::Joined && first->member_count() == 2; }));
    run(0.5f);
    const f32 dt = 0.05f;
    for (u32 i = 0; i < u32((lan_member_unreachable_s + 3) / dt); ++i) {
        owner->handle_datagram(lan_ack(7, 0xB2, 0x1234567800000000ull + i).data(), 17, address_of(*first));
        step(dt);
    }
    EXPECT_EQ(owner->member_count(), 2u);
    EXPECT_EQ(first->state(), LanLobbyState::Joined);
    EXPECT_TRUE(clients[0]->lan_transport().has_peer(0xB2));
}

TEST_F(LanLobbyTest, MembersTheGameLetsOutLoseTheirPlacesAndARealJoinerGetsIn)
{
    // The owner hosts the lobby of four and the game it names as its game server, and lets
    // members into the game as the sample does: whoever left the lobby, or whose game
    // channel is silent for 3 seconds, is let out (and not let back). Three sockets that
    // answer member lists but say nothing on the game's channel fill the lobby; a real
    // player, whose game answers, asks to join meanwhile. The game lets the idle three out,
    // they lose their places, and the real player gets in and stays.
    struct Clock {
        f64 now = 0;
        static f64 read(void *user) { return static_cast<Clock *>(user)->now; }
    } clock;
    NetworkConfigSpec spec;
    spec.types.push_back({"thing", {bool_field("on")}});
    const std::vector<u8> config_bytes = write_network_config(spec);
    NetworkGameConfig config;
    ASSERT_TRUE(config.open(config_bytes.data(), u32(config_bytes.size())));
    NetworkManagerSettings settings;
    settings.game.clock = {&Clock::read, &clock};
    NetworkManager host_side(default_allocator(), settings), player_side(default_allocator(), settings);
    ASSERT_TRUE(host_side.set_backend(*clients[0], config));
    ASSERT_TRUE(player_side.set_backend(*clients[1], config));
    const u64 host_id = clients[0]->own_peer_id(), player_id = clients[1]->own_peer_id();
    auto *owner = make_new<LanLobby>(host_side.allocator(), clients[0]->lan_transport(), host_id, 0u, 4u,
                                     host_side.allocator());
    host_side.add_lobby(owner);
    owner->set_game_server(host_id);
    INetworkGame &game = *host_side.create_game();
    ASSERT_TRUE(game.set_host());
    ASSERT_NE(player_side.create_game(), nullptr);

    const f32 silent_s = 3.0f, dt = 0.05f;
    std::vector<u64> out;
    auto host_rule = [&] {
        for (u32 i = 1; i < owner->member_count(); ++i) {
            const u64 member = owner->member(i);
            if (!game.has_peer(member) && std::find(out.begin(), out.end(), member) == out.end())
                game.add_peer(member);
        }
        u64 silent[8];
        const u32 count = game.silent_peers(silent, 8, silent_s);
        for (u32 i = game.peer_count(); i-- > 0;) {
            const u64 peer = game.peer_id(i);
            bool member = false;
            for (u32 m = 0; m < owner->member_count(); ++m)
                member |= owner->member(m) == peer;
            if (peer != host_id && (!member || std::find(silent, silent + count, peer) != silent + count)) {
                game.remove_peer(peer);
                out.push_back(peer);
            }
        }
    };
    FakeLanMember idle({0xD1}), idle2({0xD2}), idle3({0xD3});
    FakeLanMember *idlers[] = {&idle, &idle2, &idle3};
    LanLobby *joining = nullptr;
    auto frame = [&] {
        clock.now += dt;
        host_side.update(dt, {}, {});
        host_rule();
        player_side.update(dt, {}, {});
        for (FakeLanMember *fake : idlers)
            fake->poll();
        usleep(500);
    };
    for (u32 i = 0; i < 3; ++i)
        idlers[i]->join(0xD1 + i, u16(5001 + i), address_of(*owner));
    for (u32 i = 0; i < 20 && owner->member_count() < 4; ++i)
        frame();
    ASSERT_EQ(owner->member_count(), 4u);
    for (u32 i = 0; i < 10; ++i)
        frame();
    joining = make_new<LanLobby>(player_side.allocator(), clients[1]->lan_transport(), player_id, 0u,
                                 address_of(*owner), player_side.allocator());
    player_side.add_lobby(joining);
    // A limit that only catches a join that never comes: the idle three go after 3 seconds.
    for (u32 i = 0; i < u32((lan_join_wait_s + 1) / dt) && joining->state() == LanLobbyState::Joining; ++i)
        frame();
    ASSERT_EQ(joining->state(), LanLobbyState::Joined);
    for (u32 i = 0; i < u32((silent_s + 2) / dt); ++i)
        frame();
    EXPECT_EQ(joining->state(), LanLobbyState::Joined) << "the player, heard on the game's channel, stays";
    EXPECT_EQ(owner->member_count(), 2u);
    EXPECT_EQ(owner->member(1), player_id);
    EXPECT_TRUE(game.has_peer(player_id));
    for (FakeLanMember *fake : idlers)
        EXPECT_FALSE(fake->last_list_names(fake->ids[0])) << "an idle member was told it is out";
}

// A member stalled past the unreachable rule is dropped; it learns so once it runs again,
// and the transports still reach each other for a while, so the game can tell it too.
TEST_F(LanLobbyTest, ADroppedMemberIsToldAndStaysReachableForAWhile)
{
    LobbyPtr owner = host();
    LobbyPtr first = join(1, *owner);
    lobbies = {owner.get(), first.get()};
    ASSERT_TRUE(run_until([&] { return first->member_count() == 2 && owner->member_count() == 2; }));
    lobbies = {owner.get()}; // the member stalls
    owner->set_game_server(0x77);
    run(lan_member_unreachable_s + 0.5f);
    ASSERT_EQ(owner->member_count(), 1u);
    EXPECT_TRUE(clients[0]->lan_transport().has_peer(0xB2)) << "still reachable for the game's notice";
    lobbies = {owner.get(), first.get()};
    ASSERT_TRUE(run_until([&] { return first->state() == LanLobbyState::Failed; }, 2));
    EXPECT_EQ(first->member_count(), 0u);
    EXPECT_EQ(first->owner(), 0u);
    EXPECT_TRUE(clients[1]->lan_transport().has_peer(0xA1));
    run(lan_retire_s + 0.5f);
    EXPECT_FALSE(clients[0]->lan_transport().has_peer(0xB2));
    EXPECT_FALSE(clients[1]->lan_transport().has_peer(0xA1));
    EXPECT_EQ(owner->retiring_peer_count(), 0u);
    const u64 sent = owner->stats().sent;
    run(2);
    EXPECT_EQ(owner->stats().sent, sent) << "the member was told; nothing more goes out";
}

TEST_F(LanLobbyTest, OneQueryDrawsABoundedPartOfALargeBlock)
{
    LobbyPtr owner = host();
    const std::string blob(60000, 'x');
    ASSERT_TRUE(owner->set_data("blob", blob.c_str()));
    lobbies = {owner.get()};
    step(0.05f);
    const u64 before = owner->stats().sent;
    owner->handle_datagram(lan_query().data(), 1, {ipv4_loopback, 40300}); // nobody listens there
    run(lan_query_lifetime_s + 1);
    EXPECT_EQ(owner->stats().sent - before, 1 + lan_query_chunks) << "the answer and a few chunks";
}

TEST(LanLobbyHostile, MalformedDatagramsAreDropped)
{
    LanClient host_client(default_allocator(), client_settings(0xA1));
    LanClient member_client(default_allocator(), client_settings(0xB2));
    LanLobby owner(host_client.lan_transport(), 0xA1, 0, 4, default_allocator());
    const IpAddress owner_at{ipv4_loopback, owner.port()};
    LanLobby member(member_client.lan_transport(), 0xB2, 0, owner_at, default_allocator());
    const IpAddress member_at{ipv4_loopback, member.port()};
    const IpAddress stranger{ipv4_loopback, 9};
    // The member joins through the owner's handler (answering its check, the list with the
    // member at the end), then takes the owner's list.
    const u16 owner_transport = u16(host_client.lan_transport().port());
    const auto list = lan_member_list(
        {{0xA1, ipv4_loopback, owner.port(), owner_transport}, {0xB2, ipv4_loopback, member.port(), 5000}}, 0);
    owner.handle_datagram(lan_join_request(0xB2, 5000).data(), 11, member_at);
    EXPECT_EQ(owner.member_count(), 1u) << "not a member before it answers";
    const auto answer = lan_ack(7, 0xB2, murmur_hash_64(list.data(), u32(list.size()), 0));
    owner.handle_datagram(answer.data(), u32(answer.size()), member_at);
    member.handle_datagram(lan_join_reply(true).data(), 2, owner_at);
    member.handle_datagram(list.data(), u32(list.size()), owner_at);
    ASSERT_EQ(member.state(), LanLobbyState::Joined);
    ASSERT_EQ(member.member_count(), 2u);
    ASSERT_EQ(owner.member_count(), 2u);

    const std::vector<u8> good_block = lan_block({{"k", "v"}});
    std::vector<u8> big(1100, 1);
    struct Case {
        const char *name;
        LanLobby *to;
        std::vector<u8> bytes;
        IpAddress from;
    };
    const Case cases[] = {
        {"empty", &owner, {}, member_at},
        {"short join request", &owner, {0, 1, 2, 3}, stranger},
        {"join request of 12 bytes", &owner, [] { auto b = lan_join_request(0xC3, 1); b.push_back(0); return b; }(),
         stranger},
        {"join request without a transport port", &owner, lan_join_request(0xC3, 0), stranger},
        {"join request with id 0", &owner, lan_join_request(0, 1), stranger},
        {"join request with the owner's id", &owner, lan_join_request(0xA1, 1), stranger},
        {"join request for a member's id from elsewhere", &owner, lan_join_request(0xB2, 1), stranger},
        {"join request from a member's address under another id", &owner, lan_join_request(0xC3, 1), member_at},
        {"join request for a member's transport address", &owner, lan_join_request(0xC3, 5000), stranger},
        {"join reply to the owner", &owner, lan_join_reply(false), member_at},
        {"join reply to a joined member", &member, lan_join_reply(false), owner_at},
        {"short leave", &owner, {2, 0xB2}, member_at},
        {"leave of the owner's id", &owner, lan_leave(0xA1), member_at},
        {"leave from another address", &owner, lan_leave(0xB2), stranger},
        {"owner leaving from a stranger", &member, lan_owner_leaving(), stranger},
        {"owner leaving at the owner", &owner, lan_owner_leaving(), member_at},
        {"member list from a stranger", &member, list, stranger},
        {"member list to the owner", &owner, list, member_at},
        {"member list claiming more than it holds", &member,
         lan_member_list({{0xA1, ipv4_loopback, 1, 1}}, 0, 60), owner_at},
        {"member list claiming 65535", &member, lan_member_list({}, 0, 65535), owner_at},
        {"member list with a repeated id", &member,
         lan_member_list({{0xA1, ipv4_loopback, 1, 1}, {0xA1, ipv4_loopback, 1, 1}}, 0), owner_at},
        {"member list with id 0", &member, lan_member_list({{0, 0, 0, 0}}, 0), owner_at},
        {"short member list", &member, {6, 1}, owner_at},
        {"lobby data from a stranger", &member, lan_chunk(8, 4, 0, good_block), stranger},
        {"lobby data to the owner", &owner, lan_chunk(8, 4, 0, good_block), member_at},
        {"chunk past its total", &member, lan_chunk(8, 2, 0, good_block), owner_at},
        {"chunk index past the total", &member, lan_chunk(8, 4, 9, good_block), owner_at},
        {"chunk of a huge total", &member, lan_chunk(8, 0xFFFFFFFF, 0, big), owner_at},
        {"chunk longer than 1024", &member, lan_chunk(8, 2048, 0, big), owner_at},
        {"chunk shorter than its place", &member, lan_chunk(8, 2048, 1, {1, 2}), owner_at},
        {"chunk header cut", &member, {8, 1, 0}, owner_at},
        {"member data from a stranger", &owner, lan_chunk(10, 4, 0, good_block), stranger},
        {"short ack", &owner, {7, 1, 2}, member_at},
        {"ack from another address", &owner, lan_ack(7, 0xB2, 1), stranger},
        {"unknown type", &owner, {200, 1, 2, 3}, member_at},
        {"query answer at a lobby", &owner, {5}, member_at},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const u64 refused = c.to->stats().refused;
        c.to->handle_datagram(c.bytes.data(), u32(c.bytes.size()), c.from);
        EXPECT_EQ(owner.state(), LanLobbyState::Joined);
        EXPECT_EQ(member.state(), LanLobbyState::Joined);
        EXPECT_EQ(owner.member_count(), 2u);
        EXPECT_EQ(member.member_count(), 2u);
        EXPECT_EQ(owner.owner(), 0xA1u);
        EXPECT_EQ(member.owner(), 0xA1u);
        EXPECT_EQ(member.data().size(), 0u);
        if (!c.bytes.empty() && c.bytes[0] != 5 && c.bytes[0] != 200) {
            EXPECT_GT(c.to->stats().refused, refused);
        }
    }
    // A block without its last NUL is stored but reads as holding nothing past it.
    std::vector<u8> cut = lan_block({{"a", "1"}, {"b", "2"}});
    cut.back() = 'x';
    member.handle_datagram(lan_chunk(8, u32(cut.size()), 0, cut).data(), u32(cut.size()) + 7, owner_at);
    EXPECT_STREQ(member.get_data("a"), "1");
    EXPECT_EQ(member.get_data("b"), nullptr);
    EXPECT_EQ(member.data().next_key(member.data().next_key(nullptr)), nullptr);
    // A repeated join request is answered without listing the member twice.
    owner.handle_datagram(lan_join_request(0xB2, 5000).data(), 11, member_at);
    EXPECT_EQ(owner.member_count(), 2u);
    // Member data and acks from the right address count.
    member.handle_datagram(lan_chunk(10, 4, 0, good_block).data(), 11, owner_at);
    EXPECT_STREQ(member.get_member_data(0, "k"), "v");
    EXPECT_EQ(member.get_member_data(7, "k"), nullptr);
}

TEST(LanLobbyBrowser, KeepsDataOnlyOfLobbiesThatAnswered)
{
    LanLobbyBrowser browser(default_allocator(), client_settings(1).targets);
    browser.refresh(5); // 127.0.0.1:5
    const std::vector<u8> block = lan_block({{"k", "v"}});
    const auto chunk = lan_chunk(8, 4, 0, block);
    browser.handle_datagram(chunk.data(), u32(chunk.size()), {ipv4_loopback, 5});
    EXPECT_EQ(browser.lobby_count(), 0u);
    const u8 answer = 5;
    browser.handle_datagram(&answer, 1, {ipv4_loopback, 5});
    browser.handle_datagram(chunk.data(), u32(chunk.size()), {ipv4_loopback, 6}); // another source
    ASSERT_EQ(browser.lobby_count(), 1u);
    EXPECT_EQ(browser.lobby(0)->data.size(), 0u);
    browser.handle_datagram(chunk.data(), u32(chunk.size()), {ipv4_loopback, 5});
    EXPECT_STREQ(browser.lobby(0)->data.get("k"), "v");
    EXPECT_EQ(browser.lobby(1), nullptr);
}

// A socket on another port, or a host the query never went to, that answers first used to
// be the first lobby found, and the sample joins the first.
TEST(LanLobbyBrowser, TakesAnswersOnlyFromTheHostsAndPortsItQueried)
{
    LanBroadcastTargets targets;
    targets.targets[0] = {ipv4_loopback, 0};            // at the port refresh names
    targets.targets[1] = {ipv4(127, 0, 0, 3), 47001};   // at its own port
    targets.count = 2;
    LanLobbyBrowser browser(default_allocator(), targets);
    const u32 port = 47000;
    browser.refresh(port);
    struct Case {
        const char *name;
        IpAddress from;
        bool counted;
    };
    const Case cases[] = {
        {"the queried host at the lobby port", {ipv4_loopback, port}, true},
        {"the queried host at another port", {ipv4_loopback, port + 5}, false},
        {"a host not queried at the lobby port", {ipv4(127, 0, 0, 2), port}, false},
        {"a target at its own port", {ipv4(127, 0, 0, 3), 47001}, true},
        {"a target with its own port at the refresh port", {ipv4(127, 0, 0, 3), port}, false},
    };
    const u8 answer = 5;
    u32 expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const u64 refused = browser.stats().refused;
        browser.handle_datagram(&answer, 1, c.from);
        const std::vector<u8> block = lan_block({{"name", c.name}});
        const auto chunk = lan_chunk(8, u32(block.size()), 0, block);
        browser.handle_datagram(chunk.data(), u32(chunk.size()), c.from);
        expected += c.counted;
        ASSERT_EQ(browser.lobby_count(), expected);
        if (c.counted) {
            EXPECT_STREQ(browser.lobby(expected - 1)->data.get("name"), c.name);
        } else {
            EXPECT_EQ(browser.stats().refused, refused + 2);
        }
    }
}

TEST(LanLobbyBrowser, BroadcastTargetsCoverTheHostsOfTheirNetwork)
{
    struct Case {
        u32 target, host;
        bool covered;
    };
    const Case cases[] = {
        {ipv4(127, 0, 0, 1), ipv4(127, 0, 0, 1), true},
        {ipv4(127, 0, 0, 1), ipv4(127, 0, 0, 2), false},
        {ipv4(192, 168, 1, 255), ipv4(192, 168, 1, 20), true},
        {ipv4(192, 168, 1, 255), ipv4(192, 168, 2, 20), false},
        {ipv4(10, 1, 255, 255), ipv4(10, 1, 7, 9), true},
        {ipv4(10, 1, 255, 255), ipv4(10, 2, 7, 9), false},
        {ipv4(127, 255, 255, 255), ipv4(127, 4, 5, 6), true},
        {ipv4_real_lan_broadcast, ipv4(172, 16, 0, 1), true},
        {ipv4(192, 168, 1, 20), ipv4(192, 168, 1, 255), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lan_target_covers(c.target, c.host), c.covered) << std::hex << c.target << " " << c.host;
}

// A hosted lobby is joined from the start (its owner is its first member); a joining one
// is JOINING until the owner answers, and FAILED when refused, when the owner's list
// leaves it out, or when the lobby closes before letting it in.
TEST(LanLobbyState, FollowsTheLobbysLife)
{
    LanClient host_client(default_allocator(), client_settings(0xA1));
    LanClient member_client(default_allocator(), client_settings(0xB2));
    {
        LanLobby hosted(host_client.lan_transport(), 0xA1, 0, 4, default_allocator());
        EXPECT_EQ(hosted.state(), LanLobbyState::Joined);
        EXPECT_EQ(hosted.member_count(), 1u);
        EXPECT_TRUE(hosted.is_owner());
        LogCapture log;
        LanLobby taken(host_client.lan_transport(), 0xA1, hosted.port(), 4, default_allocator());
        EXPECT_EQ(taken.state(), LanLobbyState::Failed);
        LanLobby joining_taken(member_client.lan_transport(), 0xB2, hosted.port(), {ipv4_loopback, 9},
                               default_allocator());
        EXPECT_EQ(joining_taken.state(), LanLobbyState::Failed);
    }
    FakeLanMember owner({});
    const IpAddress owner_at = owner.address();
    const auto with_me = lan_member_list({{0xA1, ipv4_loopback, owner_at.port, 4000}, {0xB2, ipv4_loopback, 9, 5000}}, 0);
    const auto with_three = lan_member_list(
        {{0xA1, ipv4_loopback, owner_at.port, 4000}, {0xB2, ipv4_loopback, 9, 5000}, {0xC3, ipv4_loopback, 10, 5001}}, 0);
    const auto without_me = lan_member_list({{0xA1, ipv4_loopback, owner_at.port, 4000}}, 0);
    using S = LanLobbyState;
    struct Step {
        std::vector<u8> bytes;
        S state;
        u32 members;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"accepted, listed", {{lan_join_reply(true), S::Joined, 0}, {with_me, S::Joined, 2}}},
        {"the list changes", {{lan_join_reply(true), S::Joined, 0}, {with_me, S::Joined, 2}, {with_three, S::Joined, 3},
                              {with_me, S::Joined, 2}}},
        {"refused", {{lan_join_reply(false), S::Failed, 0}}},
        {"a reply without its byte", {{{1}, S::Failed, 0}}},
        {"checked, then refused", {{with_me, S::Joining, 2}, {lan_join_reply(false), S::Failed, 0}}},
        {"checked, then accepted", {{with_me, S::Joining, 2}, {lan_join_reply(true), S::Joined, 2}}},
        {"left out of the owner's list", {{lan_join_reply(true), S::Joined, 0}, {with_me, S::Joined, 2},
                                          {without_me, S::Failed, 0}}},
        {"the lobby closes while joining", {{with_me, S::Joining, 2}, {lan_owner_leaving(), S::Failed, 0}}},
        {"the owner leaves a joined member", {{lan_join_reply(true), S::Joined, 0}, {with_me, S::Joined, 2},
                                              {lan_owner_leaving(), S::Joined, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        LanLobby joining(member_client.lan_transport(), 0xB2, 0, owner_at, default_allocator());
        EXPECT_EQ(joining.state(), S::Joining);
        for (u32 i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            joining.handle_datagram(c.steps[i].bytes.data(), u32(c.steps[i].bytes.size()), owner_at);
            EXPECT_EQ(joining.state(), c.steps[i].state);
            EXPECT_EQ(joining.member_count(), c.steps[i].members);
        }
    }
}

} // namespace
} // namespace tallow::test

// The network manager: backend, connection and game held once each; remote calls between
// connected peers before a game exists; lobbies gone with the backend.
#include "tests/support/log_capture.h"
#include "tests/support/writers/datagram_writer.h"
#include "tests/support/writers/network_config_writer.h"
#include "tests/support/fakes/network_game_peer.h"

#include <gtest/gtest.h>

namespace tallow::test {
namespace {

using namespace network;

class CountingLobby final : public ILobby {
  public:
    explicit CountingLobby(u32 *updates, u32 *destroyed) : _updates(updates), _destroyed(destroyed) {}
    ~CountingLobby() override { ++*_destroyed; }
    void update(f32) override { ++*_updates; }

  private:
    u32 *_updates;
    u32 *_destroyed;
};

NetworkConfigSpec spec_with_chat()
{
    NetworkConfigSpec spec;
    spec.rpcs.push_back({"chat", {string_argument(), int_field("n", 8, 0)}});
    return spec;
}

TEST(NetworkManager, RemoteCallsTravelWithoutAGame)
{
    GameCluster cluster(3, {}, write_network_config(spec_with_chat()), 2);
    for (auto &peer : cluster.peers)
        peer->rpc_mode = true;
    // Without a game the test peers decode calls against no config: count the raw messages.
    cluster[1].rpc_mode = false;
    const u8 message[] = {3, 0, 'a', 'b', 'c'};
    ASSERT_TRUE(cluster[0].manager.send_message(cluster[1].id, message, sizeof(message)));
    ASSERT_TRUE(cluster.run_until([&] { return cluster[1].messages.size() == 1; }));
    EXPECT_EQ(cluster[1].messages[0].bytes, (std::vector<u8>{'a', 'b', 'c'}));
    EXPECT_EQ(cluster[1].messages[0].sender, cluster[0].id);
    EXPECT_GT(cluster[0].backend.updates, 0u);
    std::vector<u8> too_large(max_game_message_bytes + 1);
    EXPECT_FALSE(cluster[0].manager.send_message(cluster[1].id, too_large.data(), u32(too_large.size())));
    // Pings and acknowledgements keep flowing: a minute later nothing is broken.
    cluster.run(65, 0.05f);
    EXPECT_FALSE(cluster[0].manager.connection()->is_broken(cluster[1].id));
}

TEST(NetworkManager, GameMessagesWithoutAGameCountOnlyFromTheReliableBytes)
{
    GameCluster cluster(3, {}, write_network_config(spec_with_chat()), 2);
    const u8 message[] = {3, 0, 'a', 'b', 'c'};
    ASSERT_TRUE(cluster[0].manager.send_message(cluster[1].id, message, sizeof(message)));
    ASSERT_TRUE(cluster.run_until([&] { return cluster[1].messages.size() == 1; }));
    // A datagram from peer 0's address with a game message in its unreliable bytes.
    LogCapture log("network");
    const std::vector<u8> forged =
        DatagramWriter().sequence(900).ack(0).unreliable_bytes({0, 3, 0, 'x', 'y', 'z'}).build();
    ASSERT_TRUE(cluster.network.inject(cluster[0].id, cluster[1].id, forged.data(), u32(forged.size())));
    cluster.run(0.1f);
    EXPECT_EQ(cluster[1].messages.size(), 1u);
    EXPECT_TRUE(log.contains("outside the reliable bytes"));
    ASSERT_TRUE(cluster[0].manager.send_message(cluster[1].id, message, sizeof(message)));
    EXPECT_TRUE(cluster.run_until([&] { return cluster[1].messages.size() == 2; }));
}

TEST(NetworkManager, RefusesToReplaceWhatIsInUse)
{
    GameCluster cluster(3, {}, write_network_config(spec_with_chat()), 1);
    NetworkManager &manager = cluster[0].manager;
    LogCapture log;
    EXPECT_FALSE(manager.set_backend(cluster[0].backend, cluster.config)); // set already
    INetworkGame *game = manager.create_game();
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(manager.create_game(), nullptr); // one exists
    EXPECT_EQ(manager.game(), game);
    EXPECT_EQ(log.lines().size(), 2u);

    NetworkManager empty(default_allocator());
    EXPECT_EQ(empty.create_game(), nullptr); // no backend, no connection
    EXPECT_EQ(empty.own_peer_id(), 0u);
    NetworkGameConfig unopened;
    MemoryBackend other(cluster.network.create_endpoint(55), 55);
    EXPECT_FALSE(empty.set_backend(other, unopened));
}

TEST(NetworkManager, ShutdownTakesLobbiesGameAndConnection)
{
    GameCluster cluster(3, {}, write_network_config(spec_with_chat()), 1);
    NetworkManager &manager = cluster[0].manager;
    u32 updates = 0, destroyed = 0;
    manager.add_lobby(make_new<CountingLobby>(manager.allocator(), &updates, &destroyed));
    manager.add_lobby(make_new<CountingLobby>(manager.allocator(), &updates, &destroyed));
    ASSERT_NE(manager.create_game(), nullptr);
    EXPECT_EQ(manager.own_peer_id(), cluster[0].id);
    cluster.step();
    EXPECT_EQ(updates, 2u);
    manager.shutdown_backend();
    EXPECT_EQ(destroyed, 2u);
    EXPECT_EQ(manager.lobby_count(), 0u);
    EXPECT_EQ(manager.game(), nullptr);
    EXPECT_EQ(manager.connection(), nullptr);
    cluster.step();
    EXPECT_EQ(updates, 2u);
    // A new backend may be set afterwards.
    EXPECT_TRUE(manager.set_backend(cluster[0].backend, cluster.config));
}

TEST(NetworkManager, AHeldConfigIsGivenBackOnlyAfterEveryUserOfTheBackendIsGone)
{
    // The config is a resource's data that the caller holds for the backend: given back
    // before the game, its synchronizers or the lobbies were destroyed, an unload of its
    // package would free it under them.
    GameCluster cluster(3, {}, write_network_config(spec_with_chat()), 1);
    struct Probe {
        u32 releases = 0;
        u32 lobbies_destroyed_then = 0;
        u32 *destroyed = nullptr;
    };
    u32 updates = 0, destroyed = 0;
    Probe probe;
    probe.destroyed = &destroyed;
    const ConfigHold hold{[](void *user, const NetworkGameConfig *) {
                              auto *p = static_cast<Probe *>(user);
                              ++p->releases;
                              p->lobbies_destroyed_then = *p->destroyed;
                          },
                          &probe};
    struct Case {
        const char *name;
        bool inside_callbacks;
    };
    const Case cases[] = {{"shut down directly", false}, {"shut down by a callback", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NetworkManager manager(default_allocator());
        MemoryBackend backend(cluster.network.create_endpoint(60 + u32(c.inside_callbacks)),
                              60 + u32(c.inside_callbacks));
        probe.releases = 0;
        destroyed = 0;
        EXPECT_FALSE(manager.set_backend(backend, NetworkGameConfig{}, hold)); // refused: still the caller's
        ASSERT_TRUE(manager.set_backend(backend, cluster.config, hold));
        EXPECT_FALSE(manager.set_backend(backend, cluster.config, hold));
        manager.add_lobby(make_new<CountingLobby>(manager.allocator(), &updates, &destroyed));
        ASSERT_NE(manager.create_game(), nullptr);
        if (c.inside_callbacks) {
            manager.begin_callbacks();
            manager.shutdown_backend();
            EXPECT_EQ(probe.releases, 0u); // the callbacks on the stack may still read it
            EXPECT_EQ(destroyed, 0u);
            manager.end_callbacks();
        } else {
            manager.shutdown_backend();
        }
        EXPECT_EQ(probe.releases, 1u);
        EXPECT_EQ(probe.lobbies_destroyed_then, 1u);
    }
    EXPECT_EQ(probe.releases, 1u); // the managers' destruction gives nothing back twice
}

} // namespace
} // namespace tallow::test

// Two engine processes play the sample's LAN game together over the loopback address: one
// hosts a lobby, the other finds it with its lobby browser and joins, and each sees the
// other's character move. The host plays on when a player leaves or its process dies, and
// takes the next; a joiner whose host removes it from the game ends cleanly. The tests wait
// on the processes' log lines and exits (a limit on each wait only catches a hang) and then
// read the logs.
#include "tests/support/engine_process.h"
#include "tests/support/fakes/fake_lan_member.h"
#include "tests/support/temp_directory.h"
#include "tests/support/writers/lan_datagram_writer.h"

#include "foundation/memory/memory_globals.h"
#include "network/connection.h"
#include "network/lan/lan_lobby.h"
#include "network/network_game.h"
#include "network/network_game_config.h"
#include "platform/net/socket.h"
#include "tools/network/network_config_compiler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace tallow::test {
namespace {

/// The program with `arguments` after it, its output going to `log`, its settings under `home`.
pid_t start(const std::vector<std::string> &arguments, const std::string &log, const std::string &home)
{
    std::vector<std::string> argv = {TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = start_program(argv, {}, log, home);
    EXPECT_GT(pid, 0) << log;
    return pid;
}

std::string read_file(const std::string &path) { return read_text_file(path); }

/// A UDP port free on the loopback address just now.
u32 free_port()
{
    platform::Socket socket;
    EXPECT_TRUE(socket.open(platform::SocketKind::Datagram));
    EXPECT_TRUE(socket.bind({platform::ipv4_loopback, 0}));
    return socket.local_address().port;
}

// A host and, once its lobby is open, a joiner on a free loopback port, each with its own
// home folder and log.
struct LanPair {
    LanPair()
    {
        host = start({"-lan", "host", port}, host_log, std::string(home.path()) + "/host");
        hosting = wait_for_line(host_log, "lan host: hosting lobby", host);
        if (hosting)
            joiner = start_joiner("join");
    }
    ~LanPair()
    {
        // A test that stopped early leaves no process behind.
        for (pid_t pid : {host, joiner})
            if (pid > 0 && !has_ended(pid)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
    }

    /// Another joiner, its log and home named `name`.
    pid_t start_joiner(const std::string &name) const
    {
        return start({"-lan", "join", port}, std::string(home.path()) + "/" + name + ".log",
                     std::string(home.path()) + "/" + name);
    }

    TempDirectory home;
    const std::string port = std::to_string(free_port());
    const std::string host_log = std::string(home.path()) + "/host.log";
    const std::string join_log = std::string(home.path()) + "/join.log";
    pid_t host = -1, joiner = -1;
    bool hosting = false; // the host's lobby opened
};

TEST(SampleLan, TwoProcessesFindEachOtherAndSeeTheOthersCharacterMove)
{
    LanPair pair;
    ASSERT_TRUE(pair.hosting) << read_file(pair.host_log);
    const TempDirectory &home = pair.home;
    const std::string &port = pair.port, &host_log = pair.host_log, &join_log = pair.join_log;
    const int join_status = wait_for_exit(pair.joiner);
    const int host_status = wait_for_exit(pair.host);
    const std::string hosted = read_file(host_log);
    const std::string joined = read_file(join_log);
    EXPECT_EQ(host_status, 0) << hosted;
    EXPECT_EQ(join_status, 0) << joined;
    EXPECT_NE(hosted.find("lan host: hosting lobby 'the sample yard' on port " + port), std::string::npos) << hosted;
    EXPECT_NE(joined.find("lan join: found lobby 'the sample yard' at 127.0.0.1:" + port), std::string::npos) << joined;
    EXPECT_NE(hosted.find("joined the lobby; letting it into the game"), std::string::npos) << hosted;
    EXPECT_NE(hosted.find("greeting from"), std::string::npos) << hosted;
    EXPECT_NE(hosted.find("lan host: the character of player"), std::string::npos) << hosted;
    EXPECT_NE(joined.find("lan join: the character of player"), std::string::npos) << joined;
    EXPECT_NE(hosted.find("lan host: sees the other player's character move"), std::string::npos) << hosted;
    EXPECT_NE(joined.find("lan join: sees the other player's character move"), std::string::npos) << joined;
    EXPECT_NE(hosted.find("lan host: done"), std::string::npos) << hosted;
    EXPECT_NE(joined.find("lan join: done"), std::string::npos) << joined;
    EXPECT_EQ(hosted.find("[Lua] update:"), std::string::npos) << hosted;
    EXPECT_EQ(joined.find("[Lua] update:"), std::string::npos) << joined;
    // Both sides save on the way out, though the network game took the synchronised
    // character unit with it (the shutdown used to raise reading the destroyed mover).
    for (const auto &[side, log] : {std::pair{"host", hosted}, std::pair{"join", joined}}) {
        SCOPED_TRACE(side);
        EXPECT_EQ(log.find("[Lua] shutdown"), std::string::npos) << log;
        EXPECT_NE(log.find("boot: saving the game"), std::string::npos) << log;
        const std::filesystem::path saves = std::string(home.path()) + "/" + side + "/data/tallow/saves";
        EXPECT_TRUE(std::filesystem::exists(saves) && !std::filesystem::is_empty(saves)) << saves;
    }
}


// The joiner dies the moment it is in the game: the host lets it go once it has been silent
// for a few seconds and takes the next player (it used to end the game instead).
TEST(SampleLan, WhenAPlayersProcessDiesTheHostPlaysOnWithTheNext)
{
    LanPair pair;
    ASSERT_TRUE(pair.hosting) << read_file(pair.host_log);
    ASSERT_TRUE(wait_for_line(pair.join_log, "lan join: in the game", pair.joiner)) << read_file(pair.join_log);
    kill(pair.joiner, SIGKILL);
    waitpid(pair.joiner, nullptr, 0);
    ASSERT_TRUE(wait_for_line(pair.host_log, "it leaves the game; playing on", pair.host)) << read_file(pair.host_log);
    const pid_t next = pair.start_joiner("next");
    const std::string next_log = std::string(pair.home.path()) + "/next.log";
    const int next_status = wait_for_exit(next);
    const int host_status = wait_for_exit(pair.host);
    const std::string hosted = read_file(pair.host_log), joined = read_file(next_log);
    EXPECT_EQ(host_status, 0) << hosted;
    EXPECT_EQ(next_status, 0) << joined;
    EXPECT_NE(hosted.find("has been silent for 3 seconds; it leaves the game"), std::string::npos) << hosted;
    EXPECT_NE(hosted.find("lan host: sees the other player's character move"), std::string::npos) << hosted;
    EXPECT_NE(joined.find("lan join: sees the other player's character move"), std::string::npos) << joined;
    EXPECT_NE(joined.find("lan join: done"), std::string::npos) << joined;
    for (const std::string &log : {hosted, joined})
        EXPECT_EQ(log.find("[Lua] update:"), std::string::npos) << log;
}

// A forged join (from a socket that answers the lobby's check) and its leave, before any
// real player comes: the host used to take it for its partner and end when it left.
TEST(SampleLan, AHostOutlivesAPlayerWhoJoinsAndLeavesBeforeTheRealOne)
{
    TempDirectory home;
    const std::string port = std::to_string(free_port());
    const std::string host_log = std::string(home.path()) + "/host.log";
    const std::string join_log = std::string(home.path()) + "/join.log";
    const pid_t host = start({"-lan", "host", port}, host_log, std::string(home.path()) + "/host");
    const struct Reap {
        pid_t pid;
        ~Reap() // a test that stopped early leaves no process behind
        {
            if (pid > 0 && !has_ended(pid)) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{host};
    ASSERT_TRUE(wait_for_line(host_log, "lan host: hosting lobby", host)) << read_file(host_log);
    const platform::IpAddress lobby{platform::ipv4_loopback, u32(std::stoi(port))};
    FakeLanMember forged({0xF00D});
    forged.join(0xF00D, u16(forged.address().port), lobby);
    // A check that ran out (a host that stalled past its limit) is refused: ask again, as
    // the fake answers every check it reads.
    u32 refusals = 0;
    ASSERT_TRUE(wait_for_line(host_log, "player f00d joined the lobby; letting it into the game", host,
                              [&] {
                                  forged.poll();
                                  if (forged.refused > refusals) {
                                      refusals = forged.refused;
                                      forged.join(0xF00D, u16(forged.address().port), lobby);
                                  }
                              }))
        << "the forged member read " << forged.lists.size() << " member lists, " << forged.accepted << " acceptances, "
        << forged.refused << " refusals\n"
        << read_file(host_log);
    // A moment in the game (until the host's game has sent it a few datagrams), then it
    // leaves and falls silent.
    u32 datagrams = 0;
    ASSERT_TRUE(wait_until([&] { return (datagrams += forged.poll()) >= 3; }, host)) << read_file(host_log);
    forged.answering = false;
    forged.send(lan_leave(0xF00D), lobby);
    // Gone from the lobby, or silent in the game (it never spoke the game's messages) first.
    ASSERT_TRUE(wait_for_line(host_log, "; it leaves the game; playing on", host)) << read_file(host_log);
    const pid_t joiner = start({"-lan", "join", port}, join_log, std::string(home.path()) + "/join");
    const int join_status = wait_for_exit(joiner);
    const int host_status = wait_for_exit(host);
    const std::string hosted = read_file(host_log), joined = read_file(join_log);
    EXPECT_EQ(host_status, 0) << hosted;
    EXPECT_EQ(join_status, 0) << joined;
    EXPECT_EQ(hosted.find("ending the game"), std::string::npos) << hosted;
    EXPECT_NE(hosted.find("lan host: sees the other player's character move"), std::string::npos) << hosted;
    EXPECT_NE(joined.find("lan join: done"), std::string::npos) << joined;
}

// A host written with the engine's own lobby and game in this process, on the sample's
// network config: it lets the sample's joiner in and then removes it from the game.
struct StandInHost {
    explicit StandInHost(u32 lobby_port)
        : config_bytes(compiled_config()), memory("stand_in_lan_host", default_allocator()), transport(0, memory),
          lobby(transport, own_id, lobby_port, 4, memory), connection(transport, memory),
          game(connection, open_config(), own_id, memory)
    {
        lobby.set_data("name", "the sample yard");
        lobby.set_game_server(own_id);
        game.set_host();
    }
    static std::vector<u8> compiled_config()
    {
        const std::string text = read_file(std::string(TALLOW_SOURCE_DATA_DIR) + "/network/sample.network_game_config");
        std::vector<u8> bytes;
        std::string error;
        EXPECT_TRUE(compile_network_config_source(text.c_str(), text.size(), bytes, error)) << error;
        return bytes;
    }
    const network::NetworkGameConfig &open_config()
    {
        EXPECT_TRUE(config.open(config_bytes.data(), u32(config_bytes.size())));
        return config;
    }
    static void ignore_objects(void *, u32, network::ObjectEvent, u64) {}
    /// One frame: the lobby, then its members into the game, then the game.
    void frame(f32 dt_s)
    {
        lobby.update(dt_s);
        for (u32 i = 1; i < lobby.member_count(); ++i)
            if (!game.has_peer(lobby.member(i)) && lobby.member(i) != removed)
                game.add_peer(lobby.member(i));
        game.update({}, {&ignore_objects, nullptr});
    }

    static constexpr u64 own_id = 0x5a5a;
    std::vector<u8> config_bytes;
    network::NetworkGameConfig config;
    TraceAllocator memory;
    network::LanTransport transport;
    network::LanLobby lobby;
    network::Connection connection;
    network::NetworkGame game;
    u64 removed = 0;
};

// Removed from the game, the joiner's game is cleared with its character. Taken straight
// back (as the sample's host used to take back every lobby member), it used to raise "the
// mover has been destroyed" every frame and never end; now it joins again, and when it is
// removed for good it ends cleanly.
TEST(SampleLan, AJoinerRemovedFromTheGameEndsCleanly)
{
    TempDirectory home;
    const u32 port = free_port();
    const std::string join_log = std::string(home.path()) + "/join.log";
    StandInHost host(port);
    ASSERT_EQ(host.lobby.state(), network::LanLobbyState::Joined);
    auto frame = [&] { host.frame(0.01f); };
    const pid_t joiner = start({"-lan", "join", std::to_string(port)}, join_log, std::string(home.path()) + "/join");
    ASSERT_TRUE(wait_for_line(join_log, "lan join: in the game", joiner, frame)) << read_file(join_log);
    ASSERT_GE(host.lobby.member_count(), 2u);
    const u64 player = host.lobby.member(1);
    // A moment in the game: until the stand-in has read a few more of its datagrams.
    const u64 received = host.connection.stats().datagrams_received;
    ASSERT_TRUE(wait_until([&] { return frame(), host.connection.stats().datagrams_received >= received + 3; }, joiner))
        << read_file(join_log);
    ASSERT_TRUE(host.game.remove_peer(player));
    ASSERT_TRUE(host.game.add_peer(player)); // in the same frame: one delivery clears and lets in
    ASSERT_TRUE(wait_for_line(join_log, "lan join: in the game again", joiner, frame)) << read_file(join_log);
    host.removed = player;
    ASSERT_TRUE(host.game.remove_peer(player));
    // The removal is sent reliably: the stand-in keeps running while the joiner ends.
    const bool ended = wait_until([&] { return frame(), has_ended(joiner); });
    if (!ended)
        kill(joiner, SIGKILL);
    int status = -1;
    waitpid(joiner, &status, 0);
    const std::string joined = read_file(join_log);
    ASSERT_TRUE(WIFEXITED(status)) << "still running long after its removal (a hang)\n" << joined;
    EXPECT_EQ(WEXITSTATUS(status), 0) << joined;
    EXPECT_NE(joined.find("the game was closed, or this player was removed from it; ending"), std::string::npos)
        << joined;
    EXPECT_EQ(joined.find("[Lua] update:"), std::string::npos) << joined;
    EXPECT_NE(joined.find("boot: saving the game"), std::string::npos) << joined;
}

} // namespace
} // namespace tallow::test

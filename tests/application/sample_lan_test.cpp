// Two engine processes play the sample's LAN game together over the loopback address: one
// hosts a lobby, the other finds it with its lobby browser and joins, and each sees the
// other's character move. The host plays on when a player leaves or its process dies, and
// takes the next; a joiner whose host removes it from the game ends cleanly. Every process
// runs under a time limit; the tests read the logs.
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

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tallow::test {
namespace {

/// Starts the program with `arguments`, its output going to `log`; the process id. Only
/// async-signal-safe calls run between fork and exec.
pid_t start(const std::vector<std::string> &arguments, const std::string &log, const std::string &home)
{
    // Its own settings home and headless devices; the rest of the environment as it is.
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                            "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                            "TALLOW_D3D11_BACKEND=headless"};
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (key != "XDG_CONFIG_HOME" && key != "XDG_DATA_HOME" && key != "SDL_VIDEODRIVER" &&
            key != "SDL_AUDIODRIVER" && key != "TALLOW_D3D11_BACKEND")
            environment.push_back(entry);
    }
    std::vector<char *> argv, envp;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(out, 0) << log;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out);
    return pid;
}

/// Waits up to `limit` for the process; kills it past that. Its exit status, or -1 when killed.
int finish(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// A UDP port free on the loopback address just now.
u32 free_port()
{
    platform::Socket socket;
    EXPECT_TRUE(socket.open(platform::SocketKind::Datagram));
    EXPECT_TRUE(socket.bind({platform::ipv4_loopback, 0}));
    return socket.local_address().port;
}

// A host and, once it has had a moment to open its lobby, a joiner on a free loopback port,
// each with its own home folder and log.
struct LanPair {
    TempDirectory home;
    const std::string port = std::to_string(free_port());
    const std::string host_log = std::string(home.path()) + "/host.log";
    const std::string join_log = std::string(home.path()) + "/join.log";
    const pid_t host = start({TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR, "-lan", "host", port}, host_log,
                             std::string(home.path()) + "/host");
    const pid_t joiner = (std::this_thread::sleep_for(std::chrono::milliseconds(300)), start_joiner("join"));

    /// Another joiner, its log and home named `name`.
    pid_t start_joiner(const std::string &name) const
    {
        return start({TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR, "-lan", "join", port},
                     std::string(home.path()) + "/" + name + ".log", std::string(home.path()) + "/" + name);
    }
};

/// Waits up to `limit` for `text` in the file at `log`; whether it came.
bool wait_for(const std::string &log, const std::string &text, std::chrono::seconds limit,
              const std::function<void()> &meanwhile = {})
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (read_file(log).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        if (meanwhile)
            meanwhile();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(SampleLan, TwoProcessesFindEachOtherAndSeeTheOthersCharacterMove)
{
    LanPair pair;
    const TempDirectory &home = pair.home;
    const std::string &port = pair.port, &host_log = pair.host_log, &join_log = pair.join_log;
    const pid_t host = pair.host, joiner = pair.joiner;
    const int join_status = finish(joiner, std::chrono::seconds(60));
    const int host_status = finish(host, std::chrono::seconds(15));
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
    ASSERT_TRUE(wait_for(pair.join_log, "lan join: in the game", std::chrono::seconds(40))) << read_file(pair.join_log);
    kill(pair.joiner, SIGKILL);
    waitpid(pair.joiner, nullptr, 0);
    ASSERT_TRUE(wait_for(pair.host_log, "it leaves the game; playing on", std::chrono::seconds(20)))
        << read_file(pair.host_log);
    const pid_t next = pair.start_joiner("next");
    const std::string next_log = std::string(pair.home.path()) + "/next.log";
    const int next_status = finish(next, std::chrono::seconds(60));
    const int host_status = finish(pair.host, std::chrono::seconds(15));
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
    const pid_t host = start({TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR, "-lan", "host", port}, host_log,
                             std::string(home.path()) + "/host");
    ASSERT_TRUE(wait_for(host_log, "lan host: hosting lobby", std::chrono::seconds(40))) << read_file(host_log);
    const platform::IpAddress lobby{platform::ipv4_loopback, u32(std::stoi(port))};
    FakeLanMember forged({0xF00D});
    forged.join(0xF00D, u16(forged.address().port), lobby);
    // A check that ran out (a host that stalled past its limit) is refused: ask again, as
    // the fake answers every check it reads.
    u32 refusals = 0;
    ASSERT_TRUE(wait_for(host_log, "player f00d joined the lobby; letting it into the game", std::chrono::seconds(40),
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
    // A moment in the game, then it leaves and falls silent.
    wait_for(host_log, "(never written)", std::chrono::seconds(1), [&] { forged.poll(); });
    forged.answering = false;
    forged.send(lan_leave(0xF00D), lobby);
    // Gone from the lobby, or silent in the game (it never spoke the game's messages) first.
    ASSERT_TRUE(wait_for(host_log, "; it leaves the game; playing on", std::chrono::seconds(20)))
        << read_file(host_log);
    const pid_t joiner = start({TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR, "-lan", "join", port}, join_log,
                               std::string(home.path()) + "/join");
    const int join_status = finish(joiner, std::chrono::seconds(60));
    const int host_status = finish(host, std::chrono::seconds(15));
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
    const pid_t joiner = start({TALLOW_PROGRAM, "-data-dir", TALLOW_BUILT_DATA_DIR, "-lan", "join", std::to_string(port)},
                               join_log, std::string(home.path()) + "/join");
    ASSERT_TRUE(wait_for(join_log, "lan join: in the game", std::chrono::seconds(40), frame)) << read_file(join_log);
    wait_for(join_log, "(never written)", std::chrono::seconds(1), frame);
    ASSERT_GE(host.lobby.member_count(), 2u);
    const u64 player = host.lobby.member(1);
    ASSERT_TRUE(host.game.remove_peer(player));
    ASSERT_TRUE(host.game.add_peer(player)); // in the same frame: one delivery clears and lets in
    ASSERT_TRUE(wait_for(join_log, "lan join: in the game again", std::chrono::seconds(20), frame))
        << read_file(join_log);
    host.removed = player;
    ASSERT_TRUE(host.game.remove_peer(player));
    // The removal is sent reliably: the stand-in keeps running while the joiner ends.
    int status = -1;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
        frame();
        if (waitpid(joiner, &status, WNOHANG) == joiner)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::chrono::steady_clock::now() >= limit) {
        kill(joiner, SIGKILL);
        waitpid(joiner, &status, 0);
    }
    const std::string joined = read_file(join_log);
    ASSERT_TRUE(WIFEXITED(status)) << "still running 20 seconds after its removal\n" << joined;
    EXPECT_EQ(WEXITSTATUS(status), 0) << joined;
    EXPECT_NE(joined.find("the game was closed, or this player was removed from it; ending"), std::string::npos)
        << joined;
    EXPECT_EQ(joined.find("[Lua] update:"), std::string::npos) << joined;
    EXPECT_NE(joined.find("boot: saving the game"), std::string::npos) << joined;
}

} // namespace
} // namespace tallow::test

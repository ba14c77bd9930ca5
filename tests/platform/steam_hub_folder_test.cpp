// The online-services stand-in's folder hub between processes: a flood of datagrams under
// forged sender ids at a user's endpoint, a game server in another process found through a
// server list and reached with datagrams, records a process leaves for the next one, and
// the text records' readers.
#include "platform/steam/steam_hub.h"
#include "platform/steam/steam_hub_internal.h"

#include "tests/support/engine_process.h"
#include "tests/support/temp_directory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tallow::steam {
namespace {

constexpr u64 own_user = 0xb0b, peer_user = 0xc0ffee;

void accept_every_request(void *, const void *data)
{
    P2PSessionRequest request;
    memcpy(&request, data, sizeof(request));
    if (Networking *n = networking())
        n->accept_p2p_session_with_user(request.remote);
}

/// A child process of steam_hub_peer (its stdout read through a pipe).
struct Peer {
    pid_t pid = -1;
    int out = -1;
    std::string pending;

    Peer(const std::string &root, u64 user, const std::vector<std::string> &arguments)
    {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0)
            return;
        char user_text[48];
        snprintf(user_text, sizeof(user_text), "TALLOW_STEAM_USER=%llx", static_cast<unsigned long long>(user));
        const std::string root_text = "TALLOW_STEAM_ROOT=" + root;
        std::vector<std::string> args = {TALLOW_STEAM_HUB_PEER};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv, envp = {const_cast<char *>(root_text.c_str()), user_text, nullptr};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(pipe_ends[1], 1);
            close(pipe_ends[0]);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        out = pipe_ends[0];
    }
    ~Peer()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
    /// The next line the peer prints; "" when none comes (a hang: process_hang_limit).
    std::string line()
    {
        const auto end = std::chrono::steady_clock::now() + test::process_hang_limit;
        while (pending.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd ready{out, POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            char chunk[256];
            const ssize_t n = read(out, chunk, sizeof(chunk));
            if (n <= 0)
                break;
            pending.append(chunk, size_t(n));
        }
        const size_t at = pending.find('\n');
        if (at == std::string::npos)
            return "";
        std::string text = pending.substr(0, at);
        pending.erase(0, at + 1);
        return text;
    }
    /// Its exit status; -1 when it has not ended (a hang: process_hang_limit; it is killed then).
    int wait()
    {
        const auto end = std::chrono::steady_clock::now() + test::process_hang_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
};

struct ServerList final : IServerListResponse {
    std::vector<ServerDetails> servers;
    bool complete = false;
    void server_responded(u64 request, i32 index) override
    {
        if (const ServerDetails *d = matchmaking_servers()->get_server_details(request, index))
            servers.push_back(*d);
    }
    void server_failed_to_respond(u64, i32) override {}
    void refresh_complete(u64, u32) override { complete = true; }
};

/// This process as `own_user` on a folder hub in a fresh folder; app.cfg declares the
/// records the tests keep.
class SteamHubBetweenProcesses : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = folder.file("hub");
        mkdir(root.c_str(), 0755);
        std::ofstream(root + "/app.cfg") << "app_id 777\nachievement a1\nstat kills\nleaderboard best\n";
        setenv("TALLOW_STEAM_ROOT", root.c_str(), 1);
        setenv("TALLOW_STEAM_USER", "b0b", 1);
        set_current_user(nullptr, 0); // no in-memory hub: api_init finds the folder
        ASSERT_TRUE(api_init());
        hub = process_folder_hub();
        ASSERT_NE(hub, nullptr);
    }
    void TearDown() override
    {
        api_shutdown();
        set_current_user(nullptr, 0);
        unsetenv("TALLOW_STEAM_ROOT");
        unsetenv("TALLOW_STEAM_USER");
    }
    /// Lists the servers (the internet list, game directory "test") over the pumps it needs.
    std::vector<ServerDetails> list_servers()
    {
        ServerList list;
        KeyValuePair filter{};
        snprintf(filter.key, sizeof(filter.key), "gamedir");
        snprintf(filter.value, sizeof(filter.value), "test");
        const u64 request = matchmaking_servers()->request_internet_server_list(777, &filter, 1, &list);
        EXPECT_NE(request, 0u);
        for (u32 pump = 0; pump < 100 && !list.complete; ++pump)
            run_callbacks();
        EXPECT_TRUE(list.complete);
        matchmaking_servers()->release_request(request);
        return list.servers;
    }
    P2PHoldings own_holdings() { return holdings(*find_context(*hub, own_user)); }

    test::TempDirectory folder;
    std::string root;
    HubState *hub = nullptr;
};

/// The loopback port of `user`'s endpoint, from endpoints/<id>.
u16 endpoint_port(const std::string &root, u64 user)
{
    char name[24];
    snprintf(name, sizeof(name), "/endpoints/%llx", static_cast<unsigned long long>(user));
    std::ifstream file(root + name);
    u32 port = 0;
    file >> port;
    return u16(port);
}

TEST_F(SteamHubBetweenProcesses, AFloodUnderForgedSendersKeepsTheReceiverBounded)
{
    hub->manual_clock = true; // ages move only when the test moves them
    CallbackRegistration session;
    register_callback(session, callback_p2p_session_request, false, &accept_every_request, nullptr);
    const int flooder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(flooder, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(endpoint_port(root, own_user));
    ASSERT_NE(to.sin_port, 0);
    // The receiver's frame as the client backend runs it: pump (accepting every session
    // request), then read the game's channel until it is empty.
    u32 read_on_game_channel = 0;
    auto frame = [&] {
        run_callbacks();
        u8 buffer[max_p2p_bytes];
        u32 size;
        u64 from;
        while (networking()->read_p2p_packet(buffer, sizeof(buffer), &size, &from, 0))
            read_on_game_channel++;
    };
    struct Case {
        const char *name;
        u32 senders;     // forged ids, one after another
        u32 per_sender;  // datagrams each
        u32 channel;
        bool fills_unread;   // the flood reaches the unread bound
        bool fills_sessions; // and the session bound
    };
    const Case cases[] = {
        {"one sender floods a channel nobody reads", 1, 6000, 7, true, false},
        {"a new sender id for every datagram, on a channel nobody reads", 3000, 1, 7, true, true},
        {"a new sender id for every datagram, on the game's channel", 3000, 1, 0, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        read_on_game_channel = 0;
        P2PHoldings peak;
        u32 sent = 0;
        for (u32 s = 0; s < c.senders; ++s) {
            for (u32 i = 0; i < c.per_sender; ++i) {
                u8 datagram[9 + 1000] = {};
                const u64 sender = 0x7000000000000000ull + s;
                memcpy(datagram, &sender, 8);
                datagram[8] = u8(c.channel);
                sendto(flooder, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
                // A frame every few datagrams, so the socket's buffer never drops one.
                if (++sent % 16 == 0)
                    frame();
                const P2PHoldings h = own_holdings();
                peak.unread = std::max(peak.unread, h.unread);
                peak.unread_bytes = std::max(peak.unread_bytes, h.unread_bytes);
                peak.held = std::max(peak.held, h.held);
                peak.held_senders = std::max(peak.held_senders, h.held_senders);
                peak.sessions = std::max(peak.sessions, h.sessions);
                peak.requested = std::max(peak.requested, h.requested);
            }
        }
        frame();
        frame();
        // Everything the flood made the receiver keep stays within the stated bounds...
        EXPECT_LE(peak.unread, max_unread_datagrams);
        EXPECT_LE(peak.unread_bytes, max_unread_datagrams * max_p2p_bytes);
        EXPECT_LE(peak.held, max_held_senders * max_held_per_sender);
        EXPECT_LE(peak.held_senders, max_held_senders);
        EXPECT_LE(peak.requested, max_held_senders);
        EXPECT_LE(peak.sessions, max_p2p_sessions);
        // ...and the flood did reach them (the bounds were what held it).
        if (c.fills_unread) {
            EXPECT_EQ(peak.unread, max_unread_datagrams);
        }
        if (c.fills_sessions) {
            EXPECT_EQ(peak.sessions, max_p2p_sessions);
        }
        if (c.channel == 0) {
            EXPECT_EQ(read_on_game_channel, sent); // the game's channel loses nothing
        }
        EXPECT_EQ(own_holdings().requested, 0u); // every request was answered
        // What waits unread, and the sessions, go with time.
        hub->manual_now_s += std::max(p2p_unread_lifetime_s, p2p_session_idle_s) + 1;
        frame();
        const P2PHoldings after = own_holdings();
        EXPECT_EQ(after.unread, 0u);
        EXPECT_EQ(after.held, 0u);
        EXPECT_EQ(after.sessions, 0u);
        EXPECT_EQ(after.requested, 0u);
    }
    close(flooder);
    unregister_callback(session);
}

TEST_F(SteamHubBetweenProcesses, AGameServerInAnotherProcessIsListedAndReached)
{
    const u64 server_id = game_server_id(peer_user);
    {
        Peer server(root, peer_user, {"server"});
        char ready[64];
        snprintf(ready, sizeof(ready), "ready %llx", static_cast<unsigned long long>(server_id));
        ASSERT_EQ(server.line(), ready);
        const std::vector<ServerDetails> listed = list_servers();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].steam_id, server_id);
        EXPECT_EQ(listed[0].app_id, 777u);
        EXPECT_EQ(listed[0].ip, 0x7F000001u);
        EXPECT_EQ(listed[0].connection_port, 27015);
        EXPECT_STREQ(listed[0].name, "the peer's server");
        EXPECT_STREQ(listed[0].map, "a map");
        EXPECT_STREQ(listed[0].game_description, "a peer");
        EXPECT_EQ(listed[0].players, 1);
        EXPECT_EQ(listed[0].max_players, 4);
        EXPECT_EQ(listed[0].server_version, 7);
        // Reached: the server accepts the session and answers; this side accepts its answer.
        CallbackRegistration session;
        register_callback(session, callback_p2p_session_request, false, &accept_every_request, nullptr);
        ASSERT_TRUE(networking()->send_p2p_packet(server_id, "hello", 5, 0, 0));
        std::string answer;
        u64 from = 0;
        const auto end = std::chrono::steady_clock::now() + test::process_hang_limit;
        while (answer.empty() && std::chrono::steady_clock::now() < end) {
            run_callbacks();
            char buffer[max_p2p_bytes];
            u32 size = 0;
            if (networking()->read_p2p_packet(buffer, sizeof(buffer), &size, &from, 0))
                answer.assign(buffer, size);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(answer, "echo:hello");
        EXPECT_EQ(from, server_id);
        ASSERT_TRUE(networking()->send_p2p_packet(server_id, "quit", 4, 0, 0));
        EXPECT_EQ(server.wait(), 0);
        unregister_callback(session);
    }
    EXPECT_TRUE(list_servers().empty()); // it shut down: unlisted
    {
        Peer server(root, peer_user, {"server"});
        ASSERT_NE(server.line(), "");
        ASSERT_EQ(list_servers().size(), 1u);
        kill(server.pid, SIGKILL); // dies without shutting down
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
    }
    EXPECT_TRUE(list_servers().empty());
    EXPECT_NE(access((root + "/servers").c_str(), F_OK), -1);
    char record[64];
    snprintf(record, sizeof(record), "/servers/%llx", static_cast<unsigned long long>(server_id));
    EXPECT_EQ(access((root + record).c_str(), F_OK), -1); // the dead one's record is gone
}

TEST_F(SteamHubBetweenProcesses, RecordsOutliveTheProcessThatKeptThem)
{
    struct Case {
        i32 score;
        const char *found;    // what the run finds of the runs before it
        i32 best_afterwards;  // the board keeps the best score
    };
    const Case runs[] = {
        {42, "achieved 0 kills 0 best none", 42},
        {40, "achieved 1 kills 42 best 42", 42},
        {50, "achieved 1 kills 40 best 42", 50},
    };
    for (const Case &run : runs) {
        SCOPED_TRACE(run.score);
        Peer peer(root, peer_user, {"records", std::to_string(run.score)});
        EXPECT_EQ(peer.line(), run.found);
        EXPECT_EQ(peer.line(), "stored");
        EXPECT_EQ(peer.wait(), 0);
    }
    // Another user in another process reads the board: the peer's best.
    std::vector<BoardEntry> entries;
    ASSERT_TRUE(folder_load_board(*hub, "best", &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].user, peer_user);
    EXPECT_EQ(entries[0].score, 50);
    UserData peer;
    ASSERT_TRUE(folder_load_stats(*hub, peer_user, &peer));
    EXPECT_EQ(peer.stats["kills"], 50);
    EXPECT_TRUE(peer.achievements["a1"]);
}

// --- Text records ---

TEST(SteamHubRecords, RecordsRoundTripAndBrokenTextIsRefused)
{
    ServerDetails server{};
    server.steam_id = 0x0190000000000011;
    server.app_id = 777;
    server.ip = 0x7F000001;
    server.connection_port = 27015;
    server.players = -1;
    snprintf(server.name, sizeof(server.name), "a name with spaces\nand a line");
    snprintf(server.map, sizeof(server.map), "%s", std::string(sizeof(server.map) - 1, 'm').c_str());
    const std::string server_text = write_server_text(server, "test");
    ServerDetails server_back;
    std::string game_dir;
    ASSERT_TRUE(read_server_text(server_text.data(), server_text.size(), &server_back, &game_dir));
    EXPECT_EQ(memcmp(&server_back.name, &server.name, sizeof(server.name)), 0);
    EXPECT_STREQ(server_back.map, server.map);
    EXPECT_EQ(server_back.players, -1);
    EXPECT_EQ(game_dir, "test");

    UserData user;
    user.stats = {{"kills", -5}, {"time", 7}};
    user.achievements = {{"a1", true}, {"a2", false}};
    const std::string stats_text = write_stats_text(user);
    UserData user_back;
    ASSERT_TRUE(read_stats_text(stats_text.data(), stats_text.size(), &user_back));
    EXPECT_EQ(user_back.stats, user.stats);
    EXPECT_EQ(user_back.achievements, (std::map<std::string, bool>{{"a1", true}}));

    const std::vector<BoardEntry> board = {{0x11, 90, {1, -2}}, {0x22, 80, {}}};
    const std::string board_text = write_board_text(board);
    std::vector<BoardEntry> board_back;
    ASSERT_TRUE(read_board_text(board_text.data(), board_text.size(), &board_back));
    ASSERT_EQ(board_back.size(), 2u);
    EXPECT_EQ(board_back[0].details, (std::vector<i32>{1, -2}));
    const char *unsorted = "entry 22 80 0\nentry 11 90 0\n"; // read best first, whatever the order
    ASSERT_TRUE(read_board_text(unsorted, strlen(unsorted), &board_back));
    EXPECT_EQ(board_back[0].user, 0x11u);

    struct Broken {
        const char *kind;
        std::string text;
    };
    const std::string long_word(3000, 'a');
    const Broken broken[] = {
        {"server", "app 1\n"},                                // no id
        {"server", "id 0\n"},
        {"server", "id 11 port 10000\n"},                     // past a port
        {"server", "id 11 name " + std::string(200, '6') + "\n"}, // past the name's bytes
        {"server", "id 11 map 6100\n"},                       // a zero inside
        {"server", "id 11 what 1\n"},
        {"server", "id 11 map " + long_word + "\n"},
        {"stats", "stat 61\n"},
        {"stats", "stat 61 99999999999\n"},
        {"stats", "medal 61\n"},
        {"stats", "achievement -\n"},                         // an empty name
        {"stats", "stat " + long_word + " 1\n"},
        {"board", "entry 11 5 2 1\n"},                        // fewer details than counted
        {"board", "entry 11 5 65 " + std::string(65 * 2, ' ') + "\n"},
        {"board", "entry 11 5 -1\n"},
        {"board", "entry 0 5 0\n"},
        {"board", "entry 11 5 0\nentry 11 6 0\n"},            // a user twice
        {"board", "score 11 5 0\n"},
    };
    for (const Broken &b : broken) {
        SCOPED_TRACE(b.text.substr(0, 60));
        if (strcmp(b.kind, "server") == 0)
            EXPECT_FALSE(read_server_text(b.text.data(), b.text.size(), &server_back, &game_dir));
        else if (strcmp(b.kind, "stats") == 0)
            EXPECT_FALSE(read_stats_text(b.text.data(), b.text.size(), &user_back));
        else
            EXPECT_FALSE(read_board_text(b.text.data(), b.text.size(), &board_back));
    }
}

} // namespace
} // namespace tallow::steam

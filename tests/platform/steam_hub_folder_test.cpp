// The online-services stand-in's folder hub between processes: a flood of datagrams under
// forged sender ids at a user's endpoint, a game server in another process found through a
// server list and reached with datagrams, records a process leaves for the next one, and
// the text records' readers.
#include "platform/steam/steam_hub.h"
#include "platform/steam/steam_hub_internal.h"

#include "tests/platform/steam_hub_folder_fixture.h"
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tallow::steam {
namespace {

using namespace folder_test;

void accept_every_request(void *, const void *data)
{
    P2PSessionRequest request;
    memcpy(&request, data, sizeof(request));
    if (Networking *n = networking())
        n->accept_p2p_session_with_user(request.remote);
}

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

/// A loopback socket of the test's own that sends as `id`; `registered` writes an endpoint
/// record naming it, as a writer of the folder could.
struct Sender {
    int socket = -1;
    u64 id = 0;
    Sender(const std::string &root, u64 sender_id, bool registered) : id(sender_id)
    {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(own);
        if (socket < 0 || bind(socket, reinterpret_cast<sockaddr *>(&own), sizeof(own)) != 0 ||
            getsockname(socket, reinterpret_cast<sockaddr *>(&own), &length) != 0)
            return;
        if (registered) {
            char name[48];
            snprintf(name, sizeof(name), "/endpoints/%llx", static_cast<unsigned long long>(id));
            std::ofstream(root + name) << ntohs(own.sin_port) << " " << getpid() << " a sender\n";
        }
    }
    ~Sender()
    {
        if (socket >= 0)
            close(socket);
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    void send(const sockaddr_in &to, u64 claimed, u32 channel, u32 size)
    {
        std::vector<u8> datagram(9 + size);
        memcpy(datagram.data(), &claimed, 8);
        datagram[8] = u8(channel);
        sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }
};

TEST_F(SteamHubBetweenProcesses, AFloodUnderForgedSendersKeepsTheReceiverBounded)
{
    hub->manual_clock = true; // ages move only when the test moves them
    CallbackRegistration session;
    register_callback(session, callback_p2p_session_request, false, &accept_every_request, nullptr);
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
        u32 senders;     // sending addresses, one after another
        u32 per_sender;  // datagrams each
        u32 channel;
        bool registered; // each address has an endpoint record of its own (a writer of the folder)
        bool made_up;    // each datagram claims a new id, none of them the address's
        bool fills_unread;   // the flood reaches the unread bound
        bool fills_sessions; // and the session bound
    };
    const Case cases[] = {
        {"one sender floods a channel nobody reads", 1, 6000, 7, true, false, true, false},
        {"300 senders on a channel nobody reads", 300, 10, 7, true, false, true, true},
        {"300 senders on the game's channel", 300, 10, 0, true, false, false, true},
        {"a made-up id for every datagram, from one address", 1, 3000, 0, false, true, false, false},
        {"made-up ids from an address that has an id of its own", 1, 3000, 0, true, true, false, false},
    };
    u64 next_id = 0x7000000000000000ull;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        read_on_game_channel = 0;
        const u32 refused_before = own_holdings().refused;
        std::vector<std::unique_ptr<Sender>> senders;
        for (u32 s = 0; s < c.senders; ++s)
            senders.push_back(std::make_unique<Sender>(root, next_id++, c.registered));
        P2PHoldings peak;
        u32 sent = 0;
        for (auto &sender : senders) {
            ASSERT_GE(sender->socket, 0);
            for (u32 i = 0; i < c.per_sender; ++i) {
                sender->send(to, c.made_up ? 0x7100000000000000ull + sent : sender->id, c.channel, 1000);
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
        if (c.made_up) {
            // An id is taken only from the address its endpoint record names: nothing of
            // these opens a session or reaches the game.
            EXPECT_EQ(own_holdings().refused - refused_before, sent);
            EXPECT_EQ(peak.sessions, 0u);
            EXPECT_EQ(peak.held, 0u);
            EXPECT_EQ(read_on_game_channel, 0u);
        } else if (c.channel == 0) {
            EXPECT_EQ(read_on_game_channel, sent); // the game's channel loses nothing
        }
        EXPECT_EQ(own_holdings().requested, 0u); // every request was answered
        // What waits unread, and the sessions, go with time.
        hub->manual_now_s += std::max(std::max(p2p_unread_lifetime_s, p2p_session_idle_s), address_check_s) + 1;
        frame();
        const P2PHoldings after = own_holdings();
        EXPECT_EQ(after.unread, 0u);
        EXPECT_EQ(after.held, 0u);
        EXPECT_EQ(after.sessions, 0u);
        EXPECT_EQ(after.requested, 0u);
    }
    // An endpoint's port on another loopback address is another program's socket.
    {
        Sender real(root, next_id++, true);
        sockaddr_in own{};
        socklen_t length = sizeof(own);
        ASSERT_EQ(getsockname(real.socket, reinterpret_cast<sockaddr *>(&own), &length), 0);
        const int other = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(other, 0);
        own.sin_addr.s_addr = htonl(0x7F000002);
        ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&own), sizeof(own)), 0);
        std::vector<u8> datagram(9 + 4);
        memcpy(datagram.data(), &real.id, 8);
        const u32 refused_before = own_holdings().refused;
        sendto(other, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        frame();
        EXPECT_EQ(own_holdings().refused - refused_before, 1u);
        EXPECT_EQ(own_holdings().held + own_holdings().sessions, 0u);
        real.send(to, real.id, 0, 4); // from its own address it counts
        frame();
        EXPECT_EQ(own_holdings().sessions, 1u);
        close(other);
    }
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


TEST_F(SteamHubBetweenProcesses, NamesOfOtherUsersOutliveTheirProcesses)
{
    // A member of the same lobby in another process: named while it runs and after it ended.
    {
        Peer carol(root, peer_user, {"lobby"}, "carol");
        const std::string announced = carol.line();
        ASSERT_EQ(announced.rfind("lobby ", 0), 0u) << announced;
        const u64 lobby = strtoull(announced.c_str() + 6, nullptr, 16);
        LobbyEvents events;
        CallbackRegistration entered;
        register_call_result(entered, matchmaking()->join_lobby(lobby), &LobbyEvents::on_entered, &events);
        ASSERT_TRUE(pump_until([&] { return events.entered; }));
        EXPECT_EQ(matchmaking()->get_lobby_owner(lobby), peer_user); // it stays until this one leaves
        EXPECT_STREQ(friends()->get_friend_persona_name(peer_user), "carol");
        EXPECT_EQ(carol.line(), "member user b0b"); // and it names this process's user
        unregister_call_result(entered);
        matchmaking()->leave_lobby(lobby);
        EXPECT_EQ(carol.wait(), 0);
        EXPECT_STREQ(friends()->get_friend_persona_name(peer_user), "carol");
    }
    // Board entries of users whose processes ended, read by a process started afterwards.
    {
        Peer carol(root, peer_user, {"records", "42"}, "carol");
        EXPECT_EQ(carol.line(), "achieved 0 kills 0 best none");
        EXPECT_EQ(carol.line(), "stored");
        EXPECT_EQ(carol.wait(), 0);
    }
    char carol_id[24], own_id[24], nobody_id[24];
    snprintf(carol_id, sizeof(carol_id), "%llx", static_cast<unsigned long long>(peer_user));
    snprintf(own_id, sizeof(own_id), "%llx", static_cast<unsigned long long>(own_user));
    snprintf(nobody_id, sizeof(nobody_id), "%x", 0x5eed);
    Peer dave(root, 0xda7e, {"names", carol_id, own_id, nobody_id}, "dave");
    EXPECT_EQ(dave.line(), "name carol");
    EXPECT_EQ(dave.line(), "name user b0b");
    EXPECT_EQ(dave.line(), "name [unknown]"); // a user that never ran here
    EXPECT_EQ(dave.line(), "entry carol 42");
    EXPECT_EQ(dave.wait(), 0);
    // A name file that is no name (someone else wrote it) names nobody.
    struct Case {
        const char *name;
        std::string text;
        const char *read;
    };
    const Case cases[] = {
        {"a name and a line end", "eve\n", "eve"},
        {"only the first line", "mallory\nsecond line\n", "mallory"},
        {"a control character", std::string("ev\x1b[2Je\n"), "[unknown]"},
        {"too long", std::string(200, 'x') + "\n", "[unknown]"},
        {"empty", "\n", "[unknown]"},
    };
    u64 id = 0xe0000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        char folder_name[64];
        snprintf(folder_name, sizeof(folder_name), "/users/%llx", static_cast<unsigned long long>(id));
        mkdir((root + folder_name).c_str(), 0755);
        std::ofstream(root + folder_name + "/name", std::ios::binary) << c.text;
        EXPECT_STREQ(friends()->get_friend_persona_name(id), c.read);
    }
}

TEST_F(SteamHubBetweenProcesses, PlantedPipesAreNeverWaitedFor)
{
    char own_id[24];
    snprintf(own_id, sizeof(own_id), "%llx", static_cast<unsigned long long>(own_user));
    const std::string pid_suffix = ".tmp" + std::to_string(getpid());
    LobbyEvents events;
    CallbackRegistration listed, received;
    bool stats_received = false;
    struct Case {
        const char *name;
        std::string pipe;                    // planted under the hub's root
        std::function<void()> setup, action; // the action must end, whatever the pipe holds
    };
    auto list_lobbies_now = [&] {
        events.listed = false;
        register_call_result(listed, matchmaking()->request_lobby_list(), &LobbyEvents::on_listed, &events);
        EXPECT_TRUE(pump_until([&] { return events.listed; }));
        EXPECT_EQ(events.listed_count, 0u);
    };
    const Case cases[] = {
        {"a lobby record", "/lobbies/18600000000abcd", nullptr, list_lobbies_now},
        {"the endpoint of a lobby's owner", "/endpoints/dead",
         [&] {
             std::ofstream(root + "/lobbies/18600000000abce")
                 << "id 18600000000abce\napp 309\ntype 2\nmax 4\nowner dead\nmember dead\n";
         },
         list_lobbies_now},
        {"a server record", "/servers/1900000000000abc", nullptr, [&] { EXPECT_TRUE(list_servers().empty()); }},
        {"a board", "/boards/best", nullptr,
         [&] {
             // A board file that is no regular file reads as no entries; the upload replaces it.
             struct Board {
                 u64 handle = 0;
                 bool found = false, answered = false, uploaded = false;
             } board;
             CallbackRegistration found, uploaded;
             register_call_result(
                 found, user_stats()->find_leaderboard("best"),
                 [](void *self, const void *data, bool) {
                     auto *b = static_cast<Board *>(self);
                     LeaderboardFindResult r;
                     memcpy(&r, data, sizeof(r));
                     b->found = true;
                     b->handle = r.found ? r.board : 0;
                 },
                 &board);
             ASSERT_TRUE(pump_until([&] { return board.found; }));
             ASSERT_NE(board.handle, 0u);
             register_call_result(
                 uploaded, user_stats()->upload_leaderboard_score(board.handle, 1, 5, nullptr, 0),
                 [](void *self, const void *data, bool) {
                     auto *b = static_cast<Board *>(self);
                     LeaderboardScoreUploaded r;
                     memcpy(&r, data, sizeof(r));
                     b->answered = true;
                     b->uploaded = r.success != 0;
                 },
                 &board);
             ASSERT_TRUE(pump_until([&] { return board.answered; }));
             EXPECT_TRUE(board.uploaded);
             std::vector<BoardEntry> entries;
             EXPECT_TRUE(folder_load_board(*hub, "best", &entries));
             EXPECT_EQ(entries.size(), 1u);
             unregister_call_result(found);
             unregister_call_result(uploaded);
         }},
        {"the user's statistics", std::string("/users/") + own_id + "/stats", nullptr,
         [&] {
             stats_received = false;
             register_callback(received, callback_user_stats_received, false,
                               [](void *flag, const void *) { *static_cast<bool *>(flag) = true; }, &stats_received);
             ASSERT_TRUE(user_stats()->request_current_stats());
             EXPECT_TRUE(pump_until([&] { return stats_received; }));
         }},
        {"where the statistics are written", std::string("/users/") + own_id + "/stats" + pid_suffix, nullptr,
         [&] {
             stats_received = false;
             register_callback(received, callback_user_stats_received, false,
                               [](void *flag, const void *) { *static_cast<bool *>(flag) = true; }, &stats_received);
             ASSERT_TRUE(user_stats()->request_current_stats());
             ASSERT_TRUE(pump_until([&] { return stats_received; }));
             EXPECT_TRUE(user_stats()->set_stat("kills", 3));
             EXPECT_TRUE(user_stats()->store_stats());
             UserData back;
             EXPECT_TRUE(folder_load_stats(*hub, own_user, &back));
             EXPECT_EQ(back.stats["kills"], 3);
         }},
        {"a lobby record, at the exit", "/lobbies/18600000000abcf", nullptr,
         [&] {
             api_shutdown();
             EXPECT_TRUE(api_init());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pipe = root + c.pipe;
        ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0) << pipe;
        if (c.setup)
            c.setup();
        std::atomic<bool> done{false};
        std::thread runner([&] {
            c.action();
            done = true;
        });
        // A reader the old way waits for a writer for ever: the limit only catches that hang
        // (generous; the action takes milliseconds), and then a writer comes to release it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(done.load()) << "waited on the pipe";
        while (!done) {
            const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK); // a writer waiting for a reader
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (writer >= 0)
                close(writer);
            if (reader >= 0)
                close(reader);
        }
        runner.join();
        unlink(pipe.c_str());
        unregister_call_result(listed);
        unregister_callback(received);
    }
}

TEST_F(SteamHubBetweenProcesses, ManyLobbyRecordsCostAFewReadsAPump)
{
    LobbyEvents events;
    CallbackRegistration created, listed, updates;
    register_callback(updates, callback_lobby_data_update, false, &LobbyEvents::on_update, &events);
    register_call_result(created, matchmaking()->create_lobby(2, 4), &LobbyEvents::on_created, &events);
    ASSERT_TRUE(pump_until([&] { return events.created; }));
    const u64 own_lobby = events.lobby;
    ASSERT_NE(own_lobby, 0u);
    // Lobby records anyone on this machine could write: public, this application's, owned by
    // a user whose process lives (this one), no name.
    constexpr u32 forged = 300;
    auto forge = [&](u64 id, u32 version) {
        LobbyRecord r;
        r.id = id;
        r.app = 777;
        r.type = 2;
        r.max_members = 4;
        r.owner = own_user;
        r.members = {own_user};
        r.version = version;
        const std::string text = write_lobby_text(r);
        ASSERT_TRUE(write_atomically(root + "/lobbies/" + hex(id), text.data(), text.size()));
    };
    for (u32 i = 0; i < forged; ++i)
        forge(0x0187000000000000ull + i, 1);
    // A browser's refresh: the list, then the data of every lobby without a name.
    register_call_result(listed, matchmaking()->request_lobby_list(), &LobbyEvents::on_listed, &events);
    ASSERT_TRUE(pump_until([&] { return events.listed; }));
    EXPECT_EQ(events.listed_count, max_lobbies_listed); // lowest ids first: this one's among them
    bool own_listed = false;
    for (u32 i = 0; i < events.listed_count; ++i) {
        const u64 id = matchmaking()->get_lobby_by_index(i32(i));
        own_listed |= id == own_lobby;
        if (id != own_lobby) {
            EXPECT_TRUE(matchmaking()->request_lobby_data(id));
        }
    }
    EXPECT_TRUE(own_listed);
    run_callbacks();
    events.updates.clear();
    // Each pump reads the lobby joined here, and a few of the others in turn.
    u64 most = 0;
    for (u32 pump = 0; pump < 50; ++pump) {
        const u64 before = folder_file_reads();
        run_callbacks();
        most = std::max(most, folder_file_reads() - before);
    }
    // The joined lobby, its member's endpoint (once a second), the rest in turn.
    EXPECT_LE(most, 1u + 1u + max_watched_reads_per_pump);
    EXPECT_TRUE(events.updates.empty()); // nothing changed
    // Changes still arrive: the joined lobby's in the next pump, another's within a round.
    ASSERT_TRUE(matchmaking()->set_lobby_data(own_lobby, "name", "the hall"));
    run_callbacks();
    EXPECT_EQ(events.updates, std::vector<u64>{own_lobby});
    events.updates.clear();
    const u64 changed = 0x0187000000000007ull;
    forge(changed, 2);
    const u32 round = max_lobbies_listed / max_watched_reads_per_pump + 1;
    EXPECT_TRUE(pump_until([&] { return !events.updates.empty(); }, round));
    EXPECT_EQ(events.updates, std::vector<u64>{changed});
    unregister_callback(updates);
    unregister_call_result(created);
    unregister_call_result(listed);
}

// Anyone on this machine may write server records. With thousands of them, whose
// endpoints name a living process, the server the lobby joined here names is still found,
// first, and the listing reads a bounded number of files in every pump while it reads
// every record over the pumps (the old way read the first 1024 names the folder gave in
// the call itself, then reported one a pump: the lobby's server, past them, never came).
TEST_F(SteamHubBetweenProcesses, AServerALobbyNamesIsFoundAmongThousandsOfForgedRecords)
{
    ASSERT_TRUE(game_server_init(0, 8766, 27015, 0, 27016, 3, "test", "1.0.0.0"));
    master_server_updater()->set_active(true);
    game_server()->log_on();
    game_server()->update_server_status(0, 4, 0, "the real one", nullptr, "a map");
    const u64 real = game_server()->get_steam_id();
    LobbyEvents events;
    CallbackRegistration created;
    register_call_result(created, matchmaking()->create_lobby(2, 4), &LobbyEvents::on_created, &events);
    ASSERT_TRUE(pump_until([&] { return events.created; }));
    ASSERT_NE(events.lobby, 0u);
    matchmaking()->set_lobby_game_server(events.lobby, 0, 0, real);
    // Forged records under lower ids than the real one's, so no order of the folder's or of
    // ids puts it among the first thousand.
    constexpr u32 forged = 4000;
    const std::string endpoint = "1 " + std::to_string(getpid()) + " a forger\n";
    for (u32 i = 0; i < forged; ++i) {
        ServerDetails d{};
        d.steam_id = 0x0180000000000001ull + i;
        d.app_id = 777;
        d.ip = 0x7F000001;
        d.connection_port = u16(30000 + i % 1000);
        snprintf(d.name, sizeof(d.name), "forged %u", i);
        const std::string text = write_server_text(d, "test");
        ASSERT_TRUE(write_atomically(root + "/servers/" + hex(d.steam_id), text.data(), text.size()));
        ASSERT_TRUE(write_atomically(root + "/endpoints/" + hex(d.steam_id), endpoint.data(), endpoint.size()));
    }

    ServerList list;
    KeyValuePair filter{};
    snprintf(filter.key, sizeof(filter.key), "gamedir");
    snprintf(filter.value, sizeof(filter.value), "test");
    u64 before = folder_file_reads();
    const u64 request = matchmaking_servers()->request_internet_server_list(777, &filter, 1, &list);
    ASSERT_NE(request, 0u);
    u64 most = folder_file_reads() - before; // the request itself, then each pump
    // A pump reads the lobby joined here and its members' endpoints besides the listing.
    const u64 bound = 2 * server_records_per_pump + 2 + max_watched_reads_per_pump;
    u32 pumps = 0;
    while (!list.complete && pumps < 100 * (forged / server_records_per_pump)) {
        before = folder_file_reads();
        run_callbacks();
        most = std::max(most, folder_file_reads() - before);
        ++pumps;
    }
    ASSERT_TRUE(list.complete);
    EXPECT_EQ(list.response, list_responded);
    EXPECT_LE(most, bound);
    ASSERT_FALSE(list.servers.empty());
    EXPECT_EQ(list.servers[0].steam_id, real) << "the lobby's server comes first";
    EXPECT_STREQ(list.servers[0].name, "the real one");
    EXPECT_EQ(list.servers.size(), forged + 1) << "every record was read once";
    EXPECT_EQ(std::count_if(list.servers.begin(), list.servers.end(),
                            [&](const ServerDetails &d) { return d.steam_id == real; }),
              1);
    matchmaking_servers()->release_request(request);
    unregister_call_result(created);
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

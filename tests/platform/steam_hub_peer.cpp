// A second process on the online-services stand-in's folder hub, for the folder hub tests. It
// runs as the user TALLOW_STEAM_USER on the hub TALLOW_STEAM_ROOT and plays one role:
//
//   steam_hub_peer server      starts a game server, prints "ready <server id hex>", echoes
//                              every datagram it receives ("echo:" + the bytes) until one
//                              says "quit", then shuts down and exits 0
//   steam_hub_peer records N   prints what the user's records hold ("achieved 0|1 kills K
//                              best B|none"), then unlocks "a1", sets "kills" to N and posts
//                              N to the board "best", and prints "stored"
//   steam_hub_peer lobby       creates a public lobby, prints "lobby <id hex>", waits for a
//                              second member and prints "member <its name>", then leaves
//                              once that member has left (so it owns the lobby till then)
//   steam_hub_peer names ID... prints "name <name>" for each user id, then "entry <name>
//                              <score>" for each entry of the board "best", best first
//   steam_hub_peer find NAME   lists lobbies until one's "name" is NAME, joins it and prints
//                              "joined <id hex> server <its game server hex>", then leaves
//
// Every wait is bounded (20 s); a role that cannot finish exits 1 and says why.
#include "platform/steam/steam_platform.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace tallow;

namespace {

bool within_limit(std::chrono::steady_clock::time_point start)
{
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(20);
}

// Each wait loop in this file sleeps 2 ms between polls so it does not spin. A 20 s limit
// therefore allows at most about 10,000 polls, fewer once the work in each pass is counted.
void nap() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// The payload arrives as an untyped pointer, so it is copied into a P2PSessionRequest before any
// field is read. Copying avoids relying on the payload's alignment. The remote user is accepted on
// the game server's networking, and nothing happens if that interface is null.
void accept_on_server(void *, const void *data)
{
    steam::P2PSessionRequest request;
    memcpy(&request, data, sizeof(request));
    if (steam::Networking *n = steam::game_server_networking())
        n->accept_p2p_session_with_user(request.remote);
}

int serve()
{
    // The session callback is registered before the game server starts. A session request is then
    // accepted from the first callback pump on, and the serve loop can read packets from the
    // sender.
    steam::CallbackRegistration session{};
    steam::register_callback(session, steam::callback_p2p_session_request, true, &accept_on_server, nullptr);
    if (!steam::game_server_init(0, 8766, 27015, 0, 27016, 3, "test", "1.0.0.0")) {
        printf("no game server\n");
        return 1;
    }
    steam::master_server_updater()->set_active(true);
    steam::game_server()->log_on();
    steam::master_server_updater()->set_basic_server_data(7, true, "255", "the stand-in", 4, false, "a peer");
    steam::game_server()->update_server_status(1, 4, 0, "the peer's server", nullptr, "a map");
    // The id is printed in hex because the tests read it back from this line. The flush pushes it
    // out at once, since the parent waits for "ready" before it sends anything.
    printf("ready %llx\n", static_cast<unsigned long long>(steam::game_server()->get_steam_id()));
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    // Each pass pumps both the client and the game-server callbacks, then drains every waiting
    // packet, then naps. Session requests reach accept_on_server only through one of these pumps.
    while (within_limit(start)) {
        steam::run_callbacks();
        steam::game_server_run_callbacks();
        u8 buffer[steam::max_p2p_bytes];
        u32 size = 0;
        u64 from = 0;
        while (steam::game_server_networking()->read_p2p_packet(buffer, sizeof(buffer), &size, &from, 0)) {
            // Only an exact 4-byte "quit" ends the role. A packet holding "quit!" or "quitting" is
            // echoed like any other.
            if (size == 4 && memcmp(buffer, "quit", 4) == 0) {
                steam::unregister_callback(session);
                steam::game_server_shutdown();
                return 0;
            }
            // The copy uses the explicit size, so packets with zero bytes or no terminator are
            // echoed whole. For example, the 2 bytes "hi" come back as the 7 bytes "echo:hi" to
            // the same sender.
            std::string echo = "echo:" + std::string(reinterpret_cast<const char *>(buffer), size);
            steam::game_server_networking()->send_p2p_packet(from, echo.data(), u32(echo.size()), 0, 0);
        }
        nap();
    }
    printf("no quit arrived\n");
    return 1;
}

// Results is the shared state for the records and names roles. Each static handler gets the
// Results instance as self and sets a flag that a pump_until condition polls. The handlers that
// take io are call-result handlers, and they treat io as failure.
struct Results {
    bool received = false, stored = false, found = false, uploaded = false;
    u64 board = 0;
    static void on_received(void *self, const void *) { static_cast<Results *>(self)->received = true; }
    static void on_stored(void *self, const void *) { static_cast<Results *>(self)->stored = true; }
    static void on_found(void *self, const void *data, bool io)
    {
        auto *r = static_cast<Results *>(self);
        steam::LeaderboardFindResult found;
        memcpy(&found, data, sizeof(found));
        r->found = true;
        // A board of 0 means no usable board, whether from an io failure or a name that was not
        // found. Callers check board == 0 once found turns true.
        r->board = io || !found.found ? 0 : found.board;
    }
    static void on_uploaded(void *self, const void *data, bool io)
    {
        steam::LeaderboardScoreUploaded uploaded;
        memcpy(&uploaded, data, sizeof(uploaded));
        // On failure, uploaded stays false. The upload wait then runs the full 20 s before
        // reporting "not uploaded".
        static_cast<Results *>(self)->uploaded = !io && uploaded.success;
    }
    static void on_downloaded(void *self, const void *data, bool io)
    {
        auto *r = static_cast<Results *>(self);
        memcpy(&r->downloaded, data, sizeof(r->downloaded));
        r->download_failed = io;
        r->download_done = true;
    }
    steam::LeaderboardScoresDownloaded downloaded{};
    bool download_done = false, download_failed = false;
};

// The loop polls done, pumps only the client callbacks and naps, until done holds or 20 s have
// passed. The final re-check of done counts a condition that became true during the last pump.
template <typename Done> bool pump_until(Done done)
{
    const auto start = std::chrono::steady_clock::now();
    while (!done() && within_limit(start)) {
        steam::run_callbacks();
        nap();
    }
    return done();
}

// The steps run in order: stats must arrive before they are read, and the board must be found
// before its download. The old values are printed before the new ones are set, so the output shows
// what a previous run stored.
int keep_records(i32 score)
{
    Results r;
    steam::CallbackRegistration received{}, stored{}, found{}, uploaded{}, downloaded{};
    steam::register_callback(received, steam::callback_user_stats_received, false, &Results::on_received, &r);
    steam::register_callback(stored, steam::callback_user_stats_stored, false, &Results::on_stored, &r);
    steam::UserStats *stats = steam::user_stats();
    // If request_current_stats returns false, the short-circuit skips the wait and fails at once.
    if (!stats->request_current_stats() || !pump_until([&] { return r.received; })) {
        printf("no statistics\n");
        return 1;
    }
    steam::register_call_result(found, stats->find_leaderboard("best"), &Results::on_found, &r);
    if (!pump_until([&] { return r.found; }) || r.board == 0) {
        printf("no board\n");
        return 1;
    }
    steam::register_call_result(downloaded, stats->download_leaderboard_entries(r.board, 1, 0, 0),
                                &Results::on_downloaded, &r);
    if (!pump_until([&] { return r.download_done; }) || r.download_failed) {
        printf("no download\n");
        return 1;
    }
    bool achieved = false;
    i32 kills = 0;
    // The return values are ignored, so an unread achievement or stat prints as 0.
    stats->get_achievement("a1", &achieved);
    stats->get_stat("kills", &kills);
    steam::LeaderboardEntry entry{};
    // A score is printed only when the download holds at least one entry and that entry can be
    // read. Otherwise "none" is printed, for example when no score was ever posted.
    if (r.downloaded.count > 0 && stats->get_downloaded_leaderboard_entry(r.downloaded.entries, 0, &entry, nullptr, 0))
        printf("achieved %d kills %d best %d\n", achieved ? 1 : 0, kills, entry.score);
    else
        printf("achieved %d kills %d best none\n", achieved ? 1 : 0, kills);
    // The short-circuit stops at the first refused step. The wait for the stored callback starts
    // only after store_stats has accepted.
    if (!stats->set_achievement("a1") || !stats->set_stat("kills", score) || !stats->store_stats() ||
        !pump_until([&] { return r.stored; })) {
        printf("not stored\n");
        return 1;
    }
    // The upload happens only after the stats are stored, and it posts the same N that was written
    // to "kills".
    steam::register_call_result(uploaded, stats->upload_leaderboard_score(r.board, 1, score, nullptr, 0),
                                &Results::on_uploaded, &r);
    if (!pump_until([&] { return r.uploaded; })) {
        printf("not uploaded\n");
        return 1;
    }
    printf("stored\n");
    // Plain callbacks and call results are released through their matching unregister calls.
    for (steam::CallbackRegistration *slot : {&received, &stored})
        steam::unregister_callback(*slot);
    for (steam::CallbackRegistration *slot : {&found, &uploaded, &downloaded})
        steam::unregister_call_result(*slot);
    return 0;
}

struct LobbyWait {
    u64 lobby = 0;
    bool created = false;
    static void on_created(void *self, const void *data, bool io)
    {
        auto *w = static_cast<LobbyWait *>(self);
        steam::LobbyCreated created;
        memcpy(&created, data, sizeof(created));
        w->created = true;
        // As with Results::board, a lobby of 0 marks failure, whether from io or from a result
        // other than result_ok.
        w->lobby = io || created.result != steam::result_ok ? 0 : created.lobby;
    }
};

int host_lobby()
{
    LobbyWait wait;
    steam::CallbackRegistration created{};
    steam::register_call_result(created, steam::matchmaking()->create_lobby(2, 4), &LobbyWait::on_created, &wait);
    if (!pump_until([&] { return wait.created; }) || wait.lobby == 0) {
        printf("no lobby\n");
        return 1;
    }
    printf("lobby %llx\n", static_cast<unsigned long long>(wait.lobby));
    steam::Matchmaking *m = steam::matchmaking();
    // The member count is polled directly rather than through a callback. A count of two or more
    // means someone other than the host has joined.
    if (!pump_until([&] { return m->get_num_lobby_members(wait.lobby) >= 2; })) {
        printf("nobody came\n");
        return 1;
    }
    const u64 self = steam::user()->get_steam_id();
    // Every member except this user is printed. With exactly two members, that is one "member"
    // line.
    for (i32 i = 0; i < m->get_num_lobby_members(wait.lobby); ++i)
        if (const u64 other = m->get_lobby_member_by_index(wait.lobby, i); other != self)
            printf("member %s\n", steam::friends()->get_friend_persona_name(other));
    // The host leaves only after the count drops below 2. It therefore stays a member, and the
    // owner, for as long as the joiner is inside.
    if (!pump_until([&] { return m->get_num_lobby_members(wait.lobby) < 2; })) {
        printf("the other member stayed\n");
        return 1;
    }
    m->leave_lobby(wait.lobby);
    steam::unregister_call_result(created);
    return 0;
}

struct JoinWait {
    bool listed = false, entered = false, came = false;
    u32 count = 0;
    static void on_listed(void *self, const void *data, bool io)
    {
        auto *w = static_cast<JoinWait *>(self);
        steam::LobbyMatchList list;
        memcpy(&list, data, sizeof(list));
        w->listed = true;
        w->count = io ? 0 : list.count;
    }
    static void on_entered(void *self, const void *data, bool io)
    {
        auto *w = static_cast<JoinWait *>(self);
        steam::LobbyEnter entered;
        memcpy(&entered, data, sizeof(entered));
        w->came = true;
        w->entered = !io && entered.response == steam::enter_success;
    }
};

/// A joiner as a game's lobby browser finds a lobby: by the name in its data.
int find_lobby(const char *name)
{
    steam::Matchmaking *m = steam::matchmaking();
    steam::CallbackRegistration listed{}, entered{};
    u64 lobby = 0;
    const auto start = std::chrono::steady_clock::now();
    // Each pass makes a fresh JoinWait so that listed and count from the previous request cannot
    // end the next wait. The same listed registration slot is reused for every request.
    while (lobby == 0 && within_limit(start)) {
        JoinWait list;
        steam::register_call_result(listed, m->request_lobby_list(), &JoinWait::on_listed, &list);
        // If a list request gets no answer within 20 s, the search stops with lobby still 0 and
        // the role reports failure.
        if (!pump_until([&] { return list.listed; }))
            break;
        // The scan covers at most count lobbies and stops at the first whose "name" data equals
        // the argument.
        for (u32 i = 0; i < list.count && lobby == 0; ++i) {
            const u64 id = m->get_lobby_by_index(i32(i));
            if (strcmp(m->get_lobby_data(id, "name"), name) == 0)
                lobby = id;
        }
        nap();
    }
    steam::unregister_call_result(listed);
    if (lobby == 0) {
        printf("no lobby named %s\n", name);
        return 1;
    }
    JoinWait join;
    steam::register_call_result(entered, m->join_lobby(lobby), &JoinWait::on_entered, &join);
    // came marks any answer to the join, while entered is true only for enter_success without io
    // failure.
    if (!pump_until([&] { return join.came; }) || !join.entered) {
        printf("not entered\n");
        return 1;
    }
    u32 ip = 0;
    u16 port = 0;
    u64 server = 0;
    // The ip and port are fetched but not used; only the lobby's game server id is printed.
    m->get_lobby_game_server(lobby, &ip, &port, &server);
    printf("joined %llx server %llx\n", static_cast<unsigned long long>(lobby), static_cast<unsigned long long>(server));
    m->leave_lobby(lobby);
    steam::unregister_call_result(entered);
    return 0;
}

int print_names(int count, char **ids)
{
    // The ids are parsed as hex with strtoull, matching the hex ids that the other roles print. An
    // unparsable id parses to 0.
    for (int i = 0; i < count; ++i)
        printf("name %s\n", steam::friends()->get_friend_persona_name(strtoull(ids[i], nullptr, 16)));
    Results r;
    steam::CallbackRegistration found{}, downloaded{};
    steam::UserStats *stats = steam::user_stats();
    steam::register_call_result(found, stats->find_leaderboard("best"), &Results::on_found, &r);
    if (!pump_until([&] { return r.found; }) || r.board == 0) {
        printf("no board\n");
        return 1;
    }
    steam::register_call_result(downloaded, stats->download_leaderboard_entries(r.board, 0, 1, 10),
                                &Results::on_downloaded, &r);
    if (!pump_until([&] { return r.download_done; }) || r.download_failed) {
        printf("no download\n");
        return 1;
    }
    // Entries are printed in the order the download returns them. Any entry that cannot be read is
    // skipped without a line.
    for (i32 i = 0; i < r.downloaded.count; ++i) {
        steam::LeaderboardEntry entry{};
        if (stats->get_downloaded_leaderboard_entry(r.downloaded.entries, i, &entry, nullptr, 0))
            printf("entry %s %d\n", steam::friends()->get_friend_persona_name(entry.user), entry.score);
    }
    steam::unregister_call_result(found);
    steam::unregister_call_result(downloaded);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering sends each printed line to a parent reading through a pipe as soon as it is
    // complete. This matters for lines such as "ready" and "lobby" that the parent waits on.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2 || !steam::api_init()) {
        printf("no platform\n");
        return 1;
    }
    // An unknown role, or "records" or "find" without exactly one argument, leaves the status at 1
    // and still shuts the API down. "names" with no ids still prints the board entries.
    int status = 1;
    if (strcmp(argv[1], "server") == 0)
        status = serve();
    else if (strcmp(argv[1], "records") == 0 && argc == 3)
        status = keep_records(i32(atoi(argv[2])));
    else if (strcmp(argv[1], "lobby") == 0)
        status = host_lobby();
    else if (strcmp(argv[1], "names") == 0)
        status = print_names(argc - 2, argv + 2);
    else if (strcmp(argv[1], "find") == 0 && argc == 3)
        status = find_lobby(argv[2]);
    steam::api_shutdown();
    return status;
}

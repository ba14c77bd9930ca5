#pragma once
// Our stand-in for the online-services platform: the calls, callbacks and call results the
// engine's online services (network/steam/) make, and nothing more. There is no vendor SDK
// on these machines; this layer is written from what the engine expects of one.
//
//   if (!steam::api_init()) { ... no online services this run ... }
//   steam::CallbackRegistration stored{};
//   steam::register_callback(stored, steam::callback_user_stats_stored, false, &on_stored, this);
//   steam::CallHandle call = steam::user_stats()->find_leaderboard("best_times");
//   steam::register_call_result(result, call, &on_found, this);    // delivered in a later pump
//   each frame: steam::run_callbacks();                           // callbacks run only here
//   steam::unregister_callback(stored); steam::api_shutdown();
//
// Where it reaches: the test control header (steam_hub.h) installs an in-memory hub and
// picks the current user; without one, api_init looks for a folder hub named by the
// environment variable TALLOW_STEAM_ROOT (user TALLOW_STEAM_USER), shared with other
// processes on this machine through files and loopback sockets. With neither, api_init
// fails: that is the "not configured" path, and every accessor returns null.
//
// Behaviours chosen here (the stricter of the open choices, so the engine cannot lean on a
// friendly platform):
// - Callbacks and call results are queued and delivered only inside run_callbacks (the
//   client queue) or game_server_run_callbacks (the game-server queue), never inside the
//   call that caused them, and no earlier than `delay` pumps later (default 1).
// - A callback registered with the game-server flag runs only in the game-server pump;
//   one without it only in the client pump.
// - Calls that start a request return a CallHandle that is never 0 unless a fault was
//   injected; its result goes only to a call-result registration made for that handle.
// - Accessors return null before api_init succeeds and after api_shutdown; interface
//   objects kept from before answer every later call with a neutral value (0, false, "").
// - Peer-to-peer: datagrams up to 1200 bytes (larger sends return false). The first
//   datagram from a peer without a session queues a session request in the receiver's pump
//   and is held until the receiver accepts the session or itself sends to that peer, which
//   opens it. Reads never report a size above the buffer's capacity (a larger datagram is
//   dropped). Any process may send under any sender id, so all a receiver keeps is bounded
//   and ages (the constants below):
//   - held: up to max_held_per_sender datagrams per peer (older ones dropped) for at most
//     max_held_senders peers (one more pushes out the lowest id, whose later datagrams ask
//     again);
//   - unread datagrams of open sessions: at most max_unread_datagrams in all channels; one
//     more drops the oldest datagram of the channel with the most waiting, so a flood on a
//     channel nobody reads never pushes out those of a channel that is read;
//   - a datagram held or unread for p2p_unread_lifetime_s is dropped (checked in every pump
//     and on every read of its channel);
//   - a session with no datagram either way for p2p_session_idle_s closes; at most
//     max_p2p_sessions are open, and opening one more closes the one idle longest. A closed
//     session's peer asks again with its next datagram.
//   In the folder hub a datagram counts only when its sender id's endpoint record names the
//   loopback address it came from (and a process that lives): an address speaks for one id,
//   so a program that makes up ids gets nothing of them held, opened or read. What a spoofer
//   on this machine can still do: write endpoint records of its own (it may write the
//   folder) and send from as many sockets as it opens, each one id, taking held places and
//   sessions within these bounds; or send from another program's address, which needs more
//   than a loopback socket.
// - Folder hub lobbies: a listing reads at most 256 lobby files (the lowest ids; lobby files
//   anyone writes can push others out of it, as they could remove them) and looks at each
//   lobby's owner only; a member's pump reads the lobbies it is in each pump (and their
//   members' processes once a second), and the lobbies whose data it asked for (at most 256)
//   four a pump in turn, so a change to one of those arrives within 64 pumps. Every record
//   is read only when it is a regular file, and never waited for.
// - A user's name: the folder hub keeps it where other processes read it, also after its
//   process ended; a user it never knew (or a name file that is no name) is "[unknown]".
// - Lobby data and the lobby's game server are written only by the lobby's owner; other
//   members get false. Ownership passes to the next member when the owner leaves; a lobby
//   with no members is deleted. A missing key reads as "". Member counts are 0 for
//   anyone outside the lobby. A full, missing or other application's lobby refuses a join.
// - Statistics and achievements can be set only after the current statistics were
//   received (the received callback has run) and only for names in the schema; leaderboards
//   are found only by names in the schema (or boards that hold entries). The schema is
//   what the application declares: in the folder hub its app.cfg lines, and the names a
//   game hands to declare_schema_name before api_init (steam_hub.h gives the folder).
// - In the folder hub a user's statistics and achievements are read from the folder when
//   the current statistics are requested and written back by store_stats; a board's
//   entries live in the folder, shared by every user. So both outlast the process.
// - Game servers: the server's id is 0x0190000000000000 | the low 32 bits of the user who
//   started it. It is listed (by both server-list requests, filtered by game directory
//   only for the internet list) while it runs, is logged on and its master-server updater
//   is active; in the folder hub it has an endpoint of its own, so other processes list and
//   reach it, and its record goes when it shuts down or its process dies.
// - In the folder hub, no call and no pump waits for the folder's lock, whoever holds it
//   (a process stopped in a debugger, a hung or hostile one, a slow disk): a busy lock means
//   "not answered yet". Records are replaced whole, so reads (lobby members, owner, data and
//   game server, lobby lists, server lists, statistics, leaderboard downloads) need no lock
//   and answer from the records, and lobby creation needs none either (an id no other
//   process makes). Changes of shared records (lobby joins, leaves, data and game server,
//   leaderboard uploads, a game server's listing, writing out members whose process is
//   gone) wait in the order they were made until a try takes the lock, in the call or in a
//   later pump; what this process reads of a lobby shows its own waiting changes at once.
//   Their call results stay pending until then. A join or an upload that waited 30 s (on
//   the hub's clock) gives up: its call result arrives with its I/O-failure flag. A lobby's
//   leave, data and game server are this process's own state and wait on until the lock is
//   had (a host's lobby made under a busy lock is named once it frees); a data or game-server
//   change that then cannot be made (the lobby is gone, or no longer this user's) posts
//   LobbyDataUpdate with success false, a made one the usual update. Each give-up and wait
//   past 30 s is logged, and so is a lock busy for over 1.5 s. At most 256 changes wait; a
//   call past that fails as unanswered at once. Only shutting the services or the game
//   server down waits for the lock, at most 1.5 s, to leave lobbies and unlist the server
//   (without it the others drop them once the process is gone).
// - Folder hub server lists read over the pumps, a bounded step each over all of a
//   process's requests (256 names of servers/ and 16 records, each with its endpoint): the
//   servers the lobbies joined here name come first, read by id whatever else the folder
//   holds, then every other record in id order (at most 65536 names looked at and 4096
//   servers reported); each server is reported in the pump that read it, and the list
//   completes once every record was read.
// - Remote storage is thread-safe (the cloud thread calls it while the main thread pumps).
// All other calls are for the main thread.

#include "foundation/types.h"

namespace tallow::steam {

/// A request's handle; 0 means the request could not be started.
using CallHandle = u64;

// Callback and call-result ids.
constexpr u32 callback_lobby_enter = 504;
constexpr u32 callback_lobby_data_update = 505;
constexpr u32 callback_lobby_match_list = 510;
constexpr u32 callback_lobby_created = 513;
constexpr u32 callback_user_stats_received = 1101;
constexpr u32 callback_user_stats_stored = 1102;
constexpr u32 callback_user_achievement_stored = 1103;
constexpr u32 callback_leaderboard_find_result = 1104;
constexpr u32 callback_leaderboard_scores_downloaded = 1105;
constexpr u32 callback_leaderboard_score_uploaded = 1106;
constexpr u32 callback_p2p_session_request = 1202;

constexpr u32 result_ok = 1;   // results and lobby-creation results
constexpr u32 result_fail = 2;
constexpr u32 enter_success = 1;        // lobby enter responses
constexpr u32 enter_does_not_exist = 2;
constexpr u32 enter_full = 4;
constexpr u32 enter_error = 5;
constexpr u32 list_responded = 0;       // server list completions (refresh_complete)
constexpr u32 list_failed = 1;          // the list could not be read: no servers came
constexpr u32 max_p2p_bytes = 1200;
constexpr u32 max_held_per_sender = 64;
constexpr u32 max_held_senders = 64;
constexpr u32 max_unread_datagrams = 1024;
constexpr u32 max_p2p_sessions = 256;
constexpr f64 p2p_unread_lifetime_s = 10;
constexpr f64 p2p_session_idle_s = 30;
constexpr u32 max_leaderboard_details = 64;

struct P2PSessionRequest {
    u64 remote;
};
struct LobbyCreated {
    u32 result;
    u64 lobby;
};
struct LobbyEnter {
    u64 lobby;
    u32 response;
};
struct LobbyMatchList {
    u32 count;
};
struct LobbyDataUpdate {
    u64 lobby;
    u64 member; // the lobby itself for lobby data
    bool success; // false: the lobby is missing, or a data change of this user's could not be made
};
struct UserStatsReceived {
    u64 game_id;
    u32 result;
};
struct UserStatsStored {
    u64 game_id;
    u32 result;
};
struct UserAchievementStored {
    u64 game_id;
    char name[128]; // not necessarily zero-terminated
    u32 current_progress;
    u32 max_progress;
};
struct LeaderboardFindResult {
    u64 board; // 0 when not found
    u8 found;
};
struct LeaderboardScoreUploaded {
    u8 success;
    u64 board;
    i32 score;
};
struct LeaderboardScoresDownloaded {
    u64 board;
    u64 entries; // handle for get_downloaded_entry
    i32 count;
};
struct LeaderboardEntry {
    u64 user;
    i32 global_rank;
    i32 score;
    i32 details; // detail count the entry holds (may exceed what was copied)
};

/// A callback's function: `data` points at the struct named by the id.
using CallbackFunction = void (*)(void *object, const void *data);
/// A call result's function; `io_failure` means the data is not valid.
using CallResultFunction = void (*)(void *object, const void *data, bool io_failure);

/// A registration's slot; zero-initialised means "not registered". Keep it at a fixed
/// address while registered.
struct CallbackRegistration {
    u64 id = 0;
};

/// Registers `function(object, data)` for callback `callback_id` of the current user's
/// queues (the game-server queue when `game_server`). Safe to register again (replaces).
void register_callback(CallbackRegistration &slot, u32 callback_id, bool game_server, CallbackFunction function,
                       void *object);
void unregister_callback(CallbackRegistration &slot);
/// Registers for the result of `call`; a 0 handle registers nothing.
void register_call_result(CallbackRegistration &slot, CallHandle call, CallResultFunction function, void *object);
void unregister_call_result(CallbackRegistration &slot);

/// What a schema name names.
enum class SchemaKind : u32 { Achievement = 0, Stat = 1, Leaderboard = 2 };
constexpr u32 max_schema_name_bytes = 128; // with the terminating zero

/// The stand-in's own set-up, no platform call: adds a name the application declares (a
/// real platform keeps them in the application's configuration on its servers). Names are
/// added to the schema of every hub a later api_init starts on; an empty name or one of
/// max_schema_name_bytes or more is ignored. Main thread, before api_init.
void declare_schema_name(SchemaKind kind, const char *name);

// Life and pumps.
[[nodiscard]] bool api_init();
void api_shutdown();
void run_callbacks();
bool is_steam_running();
using WarningHook = void (*)(i32 severity, const char *text);
/// Crash-dump calls: recorded nowhere (no dump is written here).
void set_mini_dump_comment(const char *comment);
void write_mini_dump(u32 exception_code, void *exception_info, u32 build_id);

/// Starts the game server of this process. Ports are recorded, never bound.
[[nodiscard]] bool game_server_init(u32 ip, u16 steam_port, u16 game_port, u16 spectator_port, u16 query_port,
                                    u32 server_mode, const char *game_dir, const char *version);
void game_server_run_callbacks();
void game_server_shutdown();

struct Context;

class User {
  public:
    u64 get_steam_id();
    bool logged_on();
    Context *_context = nullptr;
};

class Friends {
  public:
    /// "[unknown]" for a user the platform does not know; the pointer stays valid until
    /// shutdown.
    const char *get_friend_persona_name(u64 user);
    Context *_context = nullptr;
};

class Utils {
  public:
    u32 get_app_id();
    Context *_context = nullptr;
};

class Apps {
  public:
    const char *get_current_game_language();
    Context *_context = nullptr;
};

class Client {
  public:
    void set_warning_message_hook(WarningHook hook);
    Context *_context = nullptr;
};

class Networking {
  public:
    /// False for more than 1200 bytes or an unknown peer.
    bool send_p2p_packet(u64 remote, const void *data, u32 size, u32 send_type, u32 channel);
    /// One waiting datagram on `channel`; false when none waits.
    bool read_p2p_packet(void *buffer, u32 capacity, u32 *out_size, u64 *out_remote, u32 channel);
    bool accept_p2p_session_with_user(u64 remote);
    Context *_context = nullptr;
};

class Matchmaking {
  public:
    CallHandle create_lobby(u32 lobby_type, u32 max_members); // -> LobbyCreated
    CallHandle join_lobby(u64 lobby);                           // -> LobbyEnter
    void leave_lobby(u64 lobby);
    bool set_lobby_data(u64 lobby, const char *key, const char *value);
    /// "" for a missing key or lobby; valid until the next matchmaking call.
    const char *get_lobby_data(u64 lobby, const char *key);
    void set_lobby_game_server(u64 lobby, u32 ip, u16 port, u64 server);
    bool get_lobby_game_server(u64 lobby, u32 *out_ip, u16 *out_port, u64 *out_server);
    u64 get_lobby_owner(u64 lobby);
    i32 get_num_lobby_members(u64 lobby);
    u64 get_lobby_member_by_index(u64 lobby, i32 index);
    CallHandle request_lobby_list(); // -> LobbyMatchList; public lobbies of this application
    u64 get_lobby_by_index(i32 index);
    /// Posts LobbyDataUpdate for the lobby in a later pump; false for a missing lobby.
    bool request_lobby_data(u64 lobby);
    Context *_context = nullptr;
};

/// What a server list reports for one server.
struct ServerDetails {
    u32 ip;
    u16 connection_port;
    u16 query_port;
    i32 ping;
    char map[32];
    char game_description[64];
    char game_dir[32];
    i32 players;
    i32 max_players;
    i32 bots;
    bool password;
    bool secure;
    i32 server_version;
    char name[64];
    u64 steam_id;
    u32 app_id;
};

struct KeyValuePair {
    char key[256];
    char value[256];
};

/// The receiver of a server-list request; every call comes from the client pump.
class IServerListResponse {
  public:
    virtual void server_responded(u64 request, i32 index) = 0;
    virtual void server_failed_to_respond(u64 request, i32 index) = 0;
    virtual void refresh_complete(u64 request, u32 response) = 0;

  protected:
    ~IServerListResponse() = default;
};

class MatchmakingServers {
  public:
    /// Lists live servers whose game directory matches the "gamedir" filter; one
    /// server_responded per server over the following pumps, then refresh_complete
    /// (list_responded; list_failed would say the list could not be read).
    u64 request_internet_server_list(u32 app, const KeyValuePair *filters, u32 filter_count,
                                     IServerListResponse *response);
    u64 request_lan_server_list(u32 app, IServerListResponse *response);
    /// Cancels the request: no further calls reach its response object.
    void release_request(u64 request);
    /// Null for an unknown request or index.
    const ServerDetails *get_server_details(u64 request, i32 index);
    Context *_context = nullptr;
};

class GameServer {
  public:
    void log_on();
    void log_off();
    u64 get_steam_id();
    void update_server_status(i32 players, i32 max_players, i32 bots, const char *server_name,
                              const char *spectator_name, const char *map);
    Context *_context = nullptr;
};

class MasterServerUpdater {
  public:
    void set_active(bool active);
    void set_basic_server_data(u16 protocol_version, bool dedicated, const char *region, const char *product,
                               u16 max_reported_clients, bool password, const char *description);
    Context *_context = nullptr;
};

class UserStats {
  public:
    bool request_current_stats(); // -> UserStatsReceived callback
    bool get_achievement(const char *name, bool *out_achieved);
    bool set_achievement(const char *name);
    bool get_stat(const char *name, i32 *out_value);
    bool set_stat(const char *name, i32 value);
    /// -> UserAchievementStored per achievement newly achieved, then UserStatsStored.
    bool store_stats();
    bool reset_all_stats(bool achievements_too);
    CallHandle find_leaderboard(const char *name); // -> LeaderboardFindResult
    /// method 1 keeps the best score, 2 replaces; at most 64 details (0 handle above).
    CallHandle upload_leaderboard_score(u64 board, u32 method, i32 score, const i32 *details, i32 detail_count);
    /// kind 0 global [start, end] (1-based, inclusive), 1 around the user [rank+start,
    /// rank+end], 2 the user and friends. -> LeaderboardScoresDownloaded
    CallHandle download_leaderboard_entries(u64 board, u32 kind, i32 start, i32 end);
    /// Copies up to `max_details` details; out_entry->details tells how many the entry has.
    bool get_downloaded_leaderboard_entry(u64 entries, i32 index, LeaderboardEntry *out_entry, i32 *details,
                                          i32 max_details);
    Context *_context = nullptr;
};

class RemoteStorage {
  public:
    bool is_cloud_enabled_for_app();
    bool file_exists(const char *name);
    i32 get_file_size(const char *name);
    /// Bytes read (at most `size`); 0 on failure.
    i32 file_read(const char *name, void *buffer, i32 size);
    bool file_write(const char *name, const void *data, i32 size);
    Context *_context = nullptr;
};

// Accessors: null before api_init succeeded (game_server_init for the two server ones)
// and after shutdown. Remote storage may be reached from any thread.
User *user();
Friends *friends();
Utils *utils();
Apps *apps();
Client *client();
Networking *networking();
Matchmaking *matchmaking();
MatchmakingServers *matchmaking_servers();
UserStats *user_stats();
RemoteStorage *remote_storage();
GameServer *game_server();
Networking *game_server_networking();
MasterServerUpdater *master_server_updater();

} // namespace tallow::steam

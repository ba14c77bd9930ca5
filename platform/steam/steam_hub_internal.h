#pragma once
// The stand-in's shared state and the helpers its files share (every steam_hub_*.cpp). One
// recursive mutex guards all of it; callbacks run with the mutex released.

#include "platform/steam/steam_hub.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tallow::steam {

struct Pending {
    enum Kind : u32 { Callback, CallResult, ServerResponded, RefreshComplete } kind = Callback;
    u32 callback_id = 0;
    CallHandle call = 0;
    std::vector<u8> data;
    bool io_failure = false;
    u32 due = 0;       // the pump count at which it may be delivered
    u64 request = 0;   // server lists
    i32 index = 0;
};

struct Packet {
    u64 sender = 0;
    u32 channel = 0;
    f64 arrived_s = 0; // the hub's clock when it arrived
    std::vector<u8> bytes;
};

/// A folder that is read a few names at a time (readdir across pumps); closes itself.
class DirectoryWalk {
  public:
    DirectoryWalk() = default;
    ~DirectoryWalk();
    DirectoryWalk(DirectoryWalk &&other) noexcept : _dir(other._dir) { other._dir = nullptr; }
    DirectoryWalk &operator=(DirectoryWalk &&other) noexcept;
    DirectoryWalk(const DirectoryWalk &) = delete;
    DirectoryWalk &operator=(const DirectoryWalk &) = delete;

    /// False when the folder does not open (the walk then ends at once).
    bool open(const std::string &path);
    /// The next name (. and .. too); false at the end.
    bool next(std::string *out_name);

  private:
    void *_dir = nullptr; // DIR
};

struct ServerRequest {
    IServerListResponse *response = nullptr;
    std::vector<ServerDetails> servers; // reported so far, by index

    // Folder hub: the listing goes on in the pumps, a bounded step each (list_servers_step).
    bool listing = false;
    bool filtered = false;          // by game directory
    std::string game_dir;
    std::vector<u64> named;         // servers the lobbies joined here name: read first, by id
    DirectoryWalk walk;             // servers/, a few names a pump
    bool walked = false;            // every name was read (or the bound reached)
    u32 names_seen = 0;
    std::vector<u64> ids;           // found by the walk; read in id order once walked
    size_t next_id = 0;
    std::set<u64> reported;         // ids reported already
};

/// A lobby a user hears of: one it is in (read every pump) or one whose data it asked for.
struct WatchedLobby {
    u32 version = 0;              // the version last reported
    bool member = false;          // created or joined here
    f64 departed_checked_s = -1e9; // the hub's clock when its members' processes were last looked at
    u64 server = 0;               // the game server the lobby named when last read
};

/// A change of shared records that needs hub.lock (folder hub). Changes wait in their
/// context's queue, in the order they were made, until a try takes the lock (in the call
/// that made them or in a later pump). Past folder_task_deadline_s a join or an upload gives
/// up; a lobby's leave, data and game server wait on until the lock is had.
struct FolderTask {
    enum Kind : u32 { JoinLobby, LeaveLobby, SetLobbyData, SetLobbyServer, UploadScore } kind = JoinLobby;
    u64 lobby = 0;
    std::string key, value; // lobby data
    u64 server = 0;         // the lobby's game server
    CallHandle call = 0;    // the call whose result it owes (joins, uploads)
    bool faulted = false;   // an injected fault to apply to its result
    Fault fault = Fault::ZeroHandle;
    u64 board = 0;          // uploads
    u32 method = 0;
    i32 score = 0;
    std::vector<i32> details;
    f64 deadline_s = 0;     // the hub's clock at which it gives up (or is logged as overdue)
    bool overdue_logged = false; // a change that waits on past its deadline was logged
};

struct Context {
    HubState *hub = nullptr;
    u64 user = 0;  // the user's id; for a game server its server id
    bool server = false;
    bool live = false;
    Context *owner = nullptr;      // a server context's client context
    Context *game_server = nullptr; // a client context's server context
    u32 pumps = 0;
    std::deque<Pending> queue;

    std::map<u32, std::deque<Packet>> inbox; // unread datagrams of open sessions, per channel
    u32 unread = 0;                          // datagrams in the inbox, all channels
    std::map<u64, f64> sessions;             // open sessions: peer -> last datagram either way (s)
    std::map<u64, std::deque<Packet>> held;  // datagrams of peers without a session
    std::set<u64> requested;                 // peers with held datagrams whose request was posted
    u64 refused_senders = 0; // folder hub: datagrams whose sender id is not the sending address's
    Packet reordered; // a datagram held back by the reorder fault
    bool has_reordered = false;

    bool stats_received = false;
    std::set<std::string> pending_achievements;
    std::vector<u64> lobby_list;
    std::map<u64, WatchedLobby> watched_lobbies;
    u64 watch_cursor = 0; // the lobby not joined here that was read last (they are read in turn)
    std::string data_return;
    std::map<u64, ServerRequest> requests;
    std::deque<FolderTask> folder_tasks; // changes waiting for hub.lock, oldest first

    bool logged_on = false;
    bool master_active = false;
    ServerDetails record{};
    char game_dir[32] = {};
    std::string published; // folder hub: the server file's text last written ("" none)

    int socket = -1; // folder hub: loopback UDP socket of this user
    WarningHook warning_hook = nullptr;

    User user_if;
    Friends friends_if;
    Utils utils_if;
    Apps apps_if;
    Client client_if;
    Networking networking_if;
    Matchmaking matchmaking_if;
    MatchmakingServers servers_if;
    UserStats stats_if;
    RemoteStorage storage_if;
    GameServer game_server_if;
    MasterServerUpdater master_if;
};

struct UserData {
    std::string persona;
    bool logged_on = true;
    std::vector<u64> friends;
    std::map<std::string, i32> stats;
    std::map<std::string, bool> achievements;
    std::map<std::string, std::vector<u8>> files;
};

struct LobbyRecord {
    u64 id = 0;
    u32 app = 0;
    u32 type = 0;
    u32 max_members = 0;
    u64 owner = 0;
    std::vector<u64> members;
    std::vector<std::pair<std::string, std::string>> data;
    u64 server = 0;
    u32 version = 0;
};

struct BoardEntry {
    u64 user;
    i32 score;
    std::vector<i32> details;
};
struct Board {
    u64 handle = 0;
    std::string name;
    std::vector<BoardEntry> entries; // best first
};
struct DownloadedEntries {
    std::vector<LeaderboardEntry> entries;
    std::vector<std::vector<i32>> details;
};

struct Registration {
    Context *owner = nullptr; // the client context current when registered
    u32 callback_id = 0;
    bool game_server = false;
    CallbackFunction function = nullptr;
    CallHandle call = 0;
    CallResultFunction result_function = nullptr;
    void *object = nullptr;
};

struct FaultSlot {
    Fault fault = Fault::ZeroHandle;
    u32 count = 0;
};

struct HubState {
    std::recursive_mutex mutex;
    u32 app_id = 0x3039;
    u64 callback_game_id = ~u64(0); // ~0: the app id
    std::string language = "english";
    bool cloud = true;
    u64 cloud_quota = 100u << 20;
    u32 delay = 1;
    std::set<std::string> achievements_schema, stats_schema, boards_schema;
    bool manual_clock = true; // in memory: time moves only when a test moves it
    f64 manual_now_s = 0;
    std::map<u64, UserData> users;
    std::map<u64, std::unique_ptr<Context>> clients;
    std::map<u64, std::unique_ptr<Context>> servers;
    std::map<u64, LobbyRecord> lobbies; // in-memory hub only
    std::map<std::string, Board> boards;
    std::map<u64, DownloadedEntries> downloads;
    std::map<u64, Registration> registrations;
    u64 next_registration = 1;
    u64 next_handle = 0x1000;
    u64 next_lobby = 0x0186000000000001;
    FaultSlot faults[u32(Call::Count)];
    u32 counters[u32(Call::Count)] = {};
    P2PFaults p2p;
    std::mt19937 random{1};
    std::string unknown_name = "[unknown]";

    // Folder hub.
    struct AddressCheck {
        u64 sender = 0;   // the id the address last sent under
        bool verified = false;
        f64 checked_s = 0; // the hub's clock when the endpoint record was read for it
    };
    std::map<u16, AddressCheck> addresses; // loopback port -> what its datagrams may claim
    std::set<std::string> persona_names;   // other users' names read from the folder (kept:
                                           // handed-out pointers stay valid until shutdown)
    bool folder = false;
    std::string root;
    int lock_fd = -1;
    u32 folder_lock_depth = 0; // FolderLocks held (under the mutex)
    f64 lock_busy_since_s = -1; // the hub's clock at the first try of a busy spell (-1: none)
    bool lock_stall_logged = false;
};

u64 game_id(HubState &hub);
/// Seconds on the hub's clock: the steady clock in the folder hub, a test's clock in memory.
f64 hub_now(HubState &hub);

// Peer-to-peer (steam_hub_p2p.cpp).
/// A datagram from `sender` reaches `to`: into the unread datagrams of its session, or held
/// with a session request posted.
void p2p_arrive(Context &to, u64 sender, u32 channel, const u8 *bytes, u32 size);
/// Drops what waited past its time and closes idle sessions; run in every pump.
void p2p_expire(Context &c);
/// Forgets every session and datagram (start and shutdown).
void p2p_clear(Context &c);
P2PHoldings holdings(const Context &c);

/// The id of the game server a user's process starts.
inline u64 game_server_id(u64 user) { return 0x0190000000000000ull | (user & 0xFFFFFFFFull); }
/// Queues a callback (call 0) or call result for `c`'s pump, `delay` pumps from now.
void post(Context &c, u32 callback_id, const void *data, u32 size, CallHandle call = 0, bool io_failure = false);
CallHandle new_handle(HubState &hub);
/// Starts a request: counts it and applies an injected fault; 0 for a zero-handle fault.
CallHandle start_request(HubState &hub, Call call, Fault *out_fault, bool *out_faulted);
bool usable(Context *c);
Board &board_named(HubState &hub, const std::string &name);
template <typename T> void post_result(Context &c, u32 id, const T &data, CallHandle call, bool faulted, Fault fault)
{
    if (faulted && fault == Fault::Withhold)
        return;
    post(c, id, &data, sizeof(T), call, faulted && fault == Fault::IoFailure);
}
/// The call result of a request the folder could not answer (its lock stayed busy past the
/// deadline, or too many changes waited): it arrives with its I/O-failure flag, as when the
/// service does not answer.
template <typename T> void post_unanswered(Context &c, u32 id, const T &data, CallHandle call)
{
    post(c, id, &data, sizeof(T), call, true);
}

/// The fault to apply to this call, if one is pending (counts it).
bool take_fault(HubState &hub, Call call, Fault *out);
Context *find_context(HubState &hub, u64 id);

// Lobby storage: the in-memory map, or files under the folder hub's root.
bool load_lobby(HubState &hub, u64 id, LobbyRecord *out);
void store_lobby(HubState &hub, LobbyRecord &record); // bumps the version
void erase_lobby(HubState &hub, u64 id);
/// The lobbies there are: in the folder hub at most max_lobbies_listed, lowest ids first.
std::vector<u64> list_lobbies(HubState &hub);
/// Folder hub: true while `user` has an endpoint whose process lives (in memory: always).
bool user_alive(HubState &hub, u64 user);
/// Drops the members whose process is gone, as if each had left (a departed owner passes
/// the lobby to the first member left), storing the record when it changed; erases the
/// lobby and returns false when nobody is left. Call under a FolderLock.
bool drop_departed_members(HubState &hub, LobbyRecord &record);
/// hub.lock busy this long gets one line in the log (a neighbour stopped in a debugger,
/// hung, or a slow disk), and one more once it is free.
constexpr f64 folder_lock_stall_log_s = 1.5;
/// Seconds a waiting FolderLock (shutdowns only) tries before it gives up.
constexpr f64 folder_lock_wait_s = 1.5;
/// Seconds a join or an upload waits for hub.lock before it gives up: its call result then
/// arrives with its I/O-failure flag (logged). A lobby's leave, data and game server are this
/// user's own state and are never dropped: past this they are logged once and wait on.
constexpr f64 folder_task_deadline_s = 30.0;
/// Changes a context keeps waiting; a call past it fails as unanswered at once.
constexpr u32 max_folder_tasks = 256;

/// Holds flock(2) on hub.lock in the folder hub (nothing in memory); nests. Take it with the
/// hub's mutex held. Another process may hold the lock for any time (stopped, hung,
/// hostile), so a FolderLock tries once and never waits: `held` is false when it is busy,
/// and the caller keeps its change for a later try (folder_tasks) or answers from what it
/// knows. Only a shutdown, which no frame repeats, waits for it (at most folder_lock_wait_s).
class FolderLock {
  public:
    enum class Wait : u32 { No, AtShutdown };
    explicit FolderLock(HubState &hub, Wait wait = Wait::No);
    ~FolderLock();
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    /// False only in the folder hub, when hub.lock is busy: nothing may be read to change
    /// and write back.
    bool held() const { return _held; }

  private:
    HubState &_hub;
    bool _held = true;
    bool _counted = false; // took a nesting level (released in the destructor)
};

/// Times flock(2) was tried on hub.lock in this process since it started: tests count that
/// a call tried once and did not wait. Any thread.
u64 folder_lock_tries();

// Changes that wait for hub.lock (steam_hub_changes.cpp).
/// Queues a change (the caller then runs the queue); false when the queue is full. A lobby
/// value set again while the lock is busy replaces the waiting one.
bool queue_folder_task(Context &c, FolderTask task);
/// Runs `c`'s waiting changes in order if a try takes the lock (posting the results they
/// owe), and gives up those past their deadline. Every call that queues one runs it, and
/// so does every client pump.
void run_folder_tasks(Context &c, FolderLock::Wait wait = FolderLock::Wait::No);

// Lobbies (steam_hub_lobbies.cpp).
/// The lobby as `c` sees it: its record with `c`'s waiting changes of it applied (data,
/// game server, its own leave). False when the record does not read.
bool view_lobby(Context &c, u64 lobby, LobbyRecord *out);
/// Makes a waiting join under hub.lock and posts its LobbyEnter.
void join_lobby_now(Context &c, const FolderTask &t);
/// Makes a waiting leave, data or game-server change of a lobby under hub.lock.
void change_lobby_now(Context &c, const FolderTask &t);

// Statistics and leaderboards (steam_hub_user_stats.cpp, steam_hub_leaderboards.cpp).
/// The context's user's records; null for a user the hub does not know.
UserData *user_data(Context *c);
/// Makes a waiting leaderboard upload under hub.lock and posts its result.
void upload_score_now(Context &c, const FolderTask &t);

// Server lists (steam_hub_records.cpp).
/// Listing bounds, per client pump and over all of a context's requests: names of servers/
/// read, and server records read (a record costs its file and its endpoint's).
constexpr u32 server_names_per_pump = 256;
constexpr u32 server_records_per_pump = 16;
constexpr u32 max_server_names = 1u << 16;  // names a listing looks at in all
constexpr u32 max_servers_listed = 4096;    // servers a listing reports
constexpr u32 max_named_servers = 16;       // servers named by lobbies, read first
/// Starts a folder listing: the servers the lobbies joined here name come first (read by
/// id, whatever else the folder holds), then every other record in id order.
void begin_server_listing(Context &c, ServerRequest &request);
/// One pump's step of `c`'s listings: reports servers (ServerResponded due this pump) and
/// completes a listing once every record was read, within the bounds above.
void list_servers_step(Context &c);

// Folder hub: files (steam_hub_folder.cpp).
// What the folder hub bounds (steam_platform.h states the rules).
constexpr u32 max_lobbies_listed = 256;       // lobby files a listing reads, lowest ids first
constexpr u32 max_watched_lobbies = max_lobbies_listed;
constexpr u32 max_watched_reads_per_pump = 4; // lobbies not joined here, read in turn
constexpr f64 departed_check_interval_s = 1.0; // members' processes looked at, per joined lobby
constexpr f64 address_check_s = 1.0;          // a sending address's endpoint check holds this long
constexpr u32 max_checked_addresses = 4096;
constexpr u32 max_persona_name_bytes = 128;   // with the terminating zero
constexpr u32 max_known_names = 16384 + 1024; // a full leaderboard's users, and some

/// Files the folder hub opened to read in this process, since it started: tests count the
/// work of a pump with it. Any thread.
u64 folder_file_reads();
/// Lower-case hexadecimal text of `v`, no leading zeros ("0" for zero).
std::string hex(u64 v);
/// False when the file is missing, is no regular file (a named pipe is never waited for) or
/// holds more than `limit` bytes.
bool read_whole(const std::string &path, std::vector<u8> *out, u64 limit);
/// Writes a temporary file and renames it into place: readers see the old or the new bytes.
bool write_atomically(const std::string &path, const void *data, u64 size);
/// Keeps [A-Za-z0-9_-] and inner dots; everything else becomes %XX, so no name leaves its
/// folder.
std::string escape_name(const char *name);
void make_folders(const std::string &path);

// Folder hub.
HubState *open_folder_hub(const char *root, u64 user, const char *name);
void close_folder_hub(HubState *hub);
/// Binds the context's loopback socket and writes endpoints/<id hex> ("port pid name").
bool folder_open_endpoint(HubState &hub, Context &context, const char *name);
void folder_close_endpoint(HubState &hub, Context &context);
bool folder_send(HubState &hub, Context &from, u64 to, u32 channel, const void *data, u32 size);
/// Reads waiting loopback datagrams and hands each to `arrive`: those whose sender id's
/// endpoint record names the address they came from (and a living process); the rest are
/// refused and counted.
void folder_receive(HubState &hub, Context &context, void (*arrive)(Context &, u64, u32, const u8 *, u32));
bool folder_read_file(HubState &hub, u64 user, const char *name, std::vector<u8> *out);
bool folder_write_file(HubState &hub, u64 user, const char *name, const void *data, u32 size);
bool folder_file_exists(HubState &hub, u64 user, const char *name);
/// Keeps the user's name in users/<id hex>/name, where other processes read it, also after
/// this one ended.
bool folder_store_persona_name(HubState &hub, u64 user, const std::string &name);
/// The name another process kept for `user`; null when there is none, it does not read (over
/// 127 bytes, control characters) or too many names were read already.
const std::string *folder_persona_name(HubState &hub, u64 user);
/// An id for a new lobby that no lobby file has: only this process makes ids with its
/// process id, so a creation needs no lock.
u64 folder_new_lobby_id(HubState &hub);
/// Text form of a lobby record and its bounded reader (untrusted: another process wrote it).
std::string write_lobby_text(const LobbyRecord &record);
bool read_lobby_text(const char *text, u64 size, LobbyRecord *out);

// Folder hub records of servers, statistics and boards (steam_hub_records.cpp). Their
// readers are bounded: another process wrote the bytes.
constexpr u32 max_board_entries = 16384;
struct ListedServer {
    ServerDetails details{};
    std::string game_dir;
};
std::string write_server_text(const ServerDetails &details, const char *game_dir);
bool read_server_text(const char *text, u64 size, ServerDetails *out, std::string *out_game_dir);
/// Writes or removes servers/<id hex> as the server's listing changed (nothing in memory).
void folder_publish_server(HubState &hub, Context &server);
/// In memory: the servers listed now (running, logged on and active), in id order.
void collect_servers(HubState &hub, std::vector<ListedServer> *out);
std::string write_stats_text(const UserData &user);
/// Fills the statistics and achievements of `out`.
bool read_stats_text(const char *text, u64 size, UserData *out);
/// False (and `out` untouched) when the user's file does not read; a missing file is empty.
/// Only the user's process writes the file, whole, so neither takes hub.lock.
bool folder_load_stats(HubState &hub, u64 user, UserData *out);
bool folder_store_stats(HubState &hub, u64 user, const UserData &user_data);
std::string write_board_text(const std::vector<BoardEntry> &entries);
/// Entries best first, one per user, at most max_board_entries.
bool read_board_text(const char *text, u64 size, std::vector<BoardEntry> *out);
/// False (and no entries) when the board's file does not read; a missing file is empty.
/// Reads without hub.lock (files are replaced whole); a change reads it again under it.
bool folder_load_board(HubState &hub, const std::string &name, std::vector<BoardEntry> *out);
bool folder_store_board(HubState &hub, const std::string &name, const std::vector<BoardEntry> &entries);
bool folder_board_exists(HubState &hub, const std::string &name);

} // namespace tallow::steam

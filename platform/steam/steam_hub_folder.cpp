// Lobby storage (in memory, or one file per lobby under the folder hub's root), the folder
// hub's endpoints and loopback datagrams, and its remote-storage files.
#include "platform/steam/steam_hub_internal.h"

#include "foundation/log.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tallow::steam {

std::string hex(u64 v)
{
    char text[24];
    snprintf(text, sizeof(text), "%" PRIx64, v);
    return text;
}

namespace {
std::atomic<u64> g_file_reads{0};
} // namespace

u64 folder_file_reads() { return g_file_reads.load(); }

// Reads the whole regular file at `path`, up to `limit` bytes, into `out`, and returns false if it
// is missing, not a regular file, too large or unreadable. `out` is cleared only after the fstat
// checks pass, so a refused file leaves the caller's buffer as it was.
bool read_whole(const std::string &path, std::vector<u8> *out, u64 limit)
{
    g_file_reads++;
    // Anyone on this machine may put a named pipe, a device or a link to one in the folder:
    // opening a pipe for reading would wait for a writer, and reading it for its bytes, so
    // the open never waits and only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // O_NONBLOCK makes this open return at once, even on a FIFO with no writer; fstat below then
    // refuses anything that is not a regular file.
    if (fd < 0)
        return false;
    struct stat s;
    // The size from fstat is only a first bound. A file that grows after this check is caught by
    // the size test inside the read loop.
    if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_size < 0 || u64(s.st_size) > limit) {
        close(fd);
        return false;
    }
    out->clear();
    u8 chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 is end of file and counts as success; a negative read (other than EINTR) is
        // failure. The descriptor is closed on both paths.
        if (n <= 0) {
            close(fd);
            return n == 0;
        }
        out->insert(out->end(), chunk, chunk + n);
        // The limit is checked after each 4096-byte chunk, so at most one chunk past `limit` is
        // buffered before the read gives up.
        if (out->size() > limit) { // it grew since fstat
            close(fd);
            return false;
        }
    }
}

// Writes into a temporary file beside `path` and renames it into place. A reader in another
// process therefore sees either the old file or the whole new one, never a part. The process-id
// suffix keeps two processes writing the same path from sharing one temporary.
bool write_atomically(const std::string &path, const void *data, u64 size)
{
    // A name planted where the temporary file goes (a pipe would hold the open) is removed
    // first, and the file is made anew: never opened through what someone else put there.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    unlink(temporary.c_str());
    // O_EXCL with O_NOFOLLOW refuses any name that reappeared after the unlink, a symlink
    // included, instead of writing through it.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const u8 *bytes = static_cast<const u8 *>(data);
    u64 written = 0;
    while (written < size) {
        const ssize_t n = write(fd, bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 or fails (other than EINTR) ends the loop short. `complete` then
        // turns false and the temporary is discarded.
        if (n <= 0)
            break;
        written += u64(n);
    }
    const bool complete = written == size;
    // On a failed close, a short write or a failed rename, the temporary is removed and any
    // earlier file at `path` stays as it was.
    if (close(fd) != 0 || !complete || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

/// Keeps [A-Za-z0-9_-] and inner dots; everything else becomes %XX, so no name leaves the
/// user's folder.
std::string escape_name(const char *name)
{
    std::string out;
    for (const char *p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // A dot is kept only past the first character, so no escaped name can be "." or "..". For
        // example, "../x" becomes "%2E.%2Fx".
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && p != name);
        if (plain) {
            out += char(c);
        } else {
            char code[4];
            // "%02X" writes two uppercase hex digits; `code` holds the '%', both digits and the
            // terminator.
            snprintf(code, sizeof(code), "%%%02X", c);
            out += code;
        }
    }
    // An empty name still yields a non-empty file name, so the path never ends at the remote
    // folder itself.
    return out.empty() ? "%00" : out;
}

// Creates every prefix that ends before a slash, then the whole path, like mkdir -p: "/r/a" makes
// "/r", then "/r/a". Starting at 1 skips the root of an absolute path. Errors, "already exists"
// included, are ignored, so failure only shows when a later open fails.
void make_folders(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

namespace {

std::string remote_path(HubState &hub, u64 user, const char *name)
{
    return hub.root + "/users/" + hex(user) + "/remote/" + escape_name(name);
}

// Signal 0 only probes for the process. EPERM means it exists under another user, so it counts as
// alive. Pids of 0 or below are refused because kill would then address process groups.
bool pid_alive(long pid) { return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

std::atomic<u64> g_lock_tries{0};

bool try_folder_lock(HubState &hub)
{
    g_lock_tries++;
    // LOCK_NB makes flock return at once when another process holds the lock, instead of waiting.
    return flock(hub.lock_fd, LOCK_EX | LOCK_NB) == 0;
}

/// Notes a busy try: a spell longer than folder_lock_stall_log_s gets one line.
void note_busy(HubState &hub)
{
    const f64 now = hub_now(hub);
    // The first busy try starts a busy spell. A clock that went backwards (a manual clock moved
    // back) restarts the spell rather than producing a negative length.
    if (hub.lock_busy_since_s < 0 || now < hub.lock_busy_since_s) {
        hub.lock_busy_since_s = now;
        return;
    }
    // One log line per spell. note_had clears `lock_stall_logged`, so a later stall is reported
    // again.
    if (!hub.lock_stall_logged && now - hub.lock_busy_since_s >= folder_lock_stall_log_s) {
        hub.lock_stall_logged = true;
        log_message("Steam",
                    "%s/hub.lock held by another process for over %.1f s (stopped or hung?); lobby joins and "
                    "leaderboard uploads wait for it (at most %.0f s), lobby changes and server records until "
                    "it is free",
                    hub.root.c_str(), folder_lock_stall_log_s, folder_task_deadline_s);
    }
}

// Called whenever the lock is had: ends the busy spell, and reports recovery only if the stall had
// been logged.
void note_had(HubState &hub)
{
    if (hub.lock_stall_logged)
        log_message("Steam", "%s/hub.lock is free again", hub.root.c_str());
    hub.lock_stall_logged = false;
    hub.lock_busy_since_s = -1;
}

/// Takes hub.lock with one try, or (at a shutdown) with a backoff for folder_lock_wait_s.
bool take_folder_lock(HubState &hub, FolderLock::Wait wait)
{
    using clock = std::chrono::steady_clock;
    if (try_folder_lock(hub)) {
        note_had(hub);
        return true;
    }
    // Only a shutdown waits. It retries with pauses of 1, 2, 4 … ms, capped at 32 ms, on the
    // steady clock, so a test's manual hub clock cannot stretch or shorten the wait.
    if (wait == FolderLock::Wait::AtShutdown) {
        const auto give_up = clock::now() + std::chrono::duration<f64>(folder_lock_wait_s);
        auto pause = std::chrono::milliseconds(1);
        while (clock::now() < give_up) {
            std::this_thread::sleep_for(pause);
            if (try_folder_lock(hub)) {
                note_had(hub);
                return true;
            }
            pause = std::min(pause * 2, std::chrono::milliseconds(32));
        }
    }
    // A plain busy try and a shutdown wait that ran out both feed the stall log and report the
    // lock as not taken.
    note_busy(hub);
    return false;
}

} // namespace

u64 folder_lock_tries() { return g_lock_tries.load(); }

// flock(2) does not count: an inner unlock would free the outer hold, so holds nest here.
FolderLock::FolderLock(HubState &hub, Wait wait) : _hub(hub)
{
    // An in-memory hub, or one without a lock file, takes no lock; `_counted` stays false, so the
    // destructor unlocks nothing.
    if (!hub.folder || hub.lock_fd < 0)
        return;
    // Only the outermost hold on a hub calls flock; nested holds just raise the depth. A failed
    // take leaves `_counted` false, so the depth is never lowered for a hold that was not had.
    if (hub.folder_lock_depth == 0 && !take_folder_lock(hub, wait)) {
        _held = false;
        return;
    }
    ++hub.folder_lock_depth;
    _counted = true;
}

FolderLock::~FolderLock()
{
    // Only the release that brings the depth back to 0 unlocks, so an inner FolderLock cannot free
    // an outer one's hold.
    if (_counted && --_hub.folder_lock_depth == 0)
        flock(_hub.lock_fd, LOCK_UN);
}

DirectoryWalk::~DirectoryWalk()
{
    if (_dir)
        closedir(static_cast<DIR *>(_dir));
}

// Move assignment closes this walk's own directory first, then takes the other's handle and
// empties it, so each DIR is closed exactly once.
DirectoryWalk &DirectoryWalk::operator=(DirectoryWalk &&other) noexcept
{
    if (this != &other) {
        if (_dir)
            closedir(static_cast<DIR *>(_dir));
        _dir = other._dir;
        other._dir = nullptr;
    }
    return *this;
}

bool DirectoryWalk::open(const std::string &path)
{
    if (_dir)
        closedir(static_cast<DIR *>(_dir));
    _dir = opendir(path.c_str());
    return _dir != nullptr;
}

bool DirectoryWalk::next(std::string *out_name)
{
    if (!_dir)
        return false;
    dirent *e = readdir(static_cast<DIR *>(_dir));
    // Reaching the end closes the directory at once. Further next calls return false without
    // touching a freed handle. Names come as readdir gives them, "." and ".." included.
    if (!e) {
        closedir(static_cast<DIR *>(_dir));
        _dir = nullptr;
        return false;
    }
    *out_name = e->d_name;
    return true;
}

// Lobby text: one field per line, "key value"; data lines "data <hex key> <hex value>".
std::string write_lobby_text(const LobbyRecord &r)
{
    std::string out;
    // Every number, including member and owner ids, is written in hex() form, the only form that
    // read_lobby_text's `number` accepts back.
    auto line = [&](const char *key, u64 value) { out += std::string(key) + " " + hex(value) + "\n"; };
    line("id", r.id);
    line("app", r.app);
    line("type", r.type);
    line("max", r.max_members);
    line("owner", r.owner);
    line("server", r.server);
    line("version", r.version);
    for (u64 m : r.members)
        line("member", m);
    // Data keys and values are written byte by byte as two lowercase hex digits, so spaces or
    // newlines in them cannot break the line format. For example, "ab" becomes "6162", and an
    // empty string becomes "-".
    auto text_hex = [](const std::string &s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) {
            snprintf(b, sizeof(b), "%02x", c);
            h += b;
        }
        return h.empty() ? std::string("-") : h;
    };
    for (auto &[k, v] : r.data)
        out += "data " + text_hex(k) + " " + text_hex(v) + "\n";
    return out;
}

// Parses text written by write_lobby_text, with every line a key and a value. An unknown key, a
// malformed number, a bad hex pair, a repeated member, or more than 256 members or data pairs
// rejects the whole record. `out` is reset first, so a record that fails can be partly filled.
bool read_lobby_text(const char *text, u64 size, LobbyRecord *out)
{
    *out = LobbyRecord{};
    u64 at = 0;
    auto word = [&](std::string *w) {
        while (at < size && (text[at] == ' ' || text[at] == '\n'))
            ++at;
        w->clear();
        while (at < size && text[at] != ' ' && text[at] != '\n' && w->size() < 2048)
            *w += text[at++];
        return !w->empty();
    };
    auto number = [](const std::string &w, u64 *v) {
        // Only lowercase hex of at most 16 digits is accepted, so the shift-and-or cannot overflow
        // a u64.
        if (w.empty() || w.size() > 16)
            return false;
        *v = 0;
        for (char c : w) {
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            *v = *v << 4 | u64(d);
        }
        return true;
    };
    auto unhex = [](const std::string &w, std::string *s) {
        s->clear();
        if (w == "-")
            return true;
        if (w.size() % 2)
            return false;
        for (size_t i = 0; i < w.size(); i += 2) {
            char b[3] = {w[i], w[i + 1], 0};
            char *end = nullptr;
            const long c = strtol(b, &end, 16);
            // The end check requires strtol to consume exactly the two characters of the pair.
            if (end != b + 2)
                return false;
            *s += char(c);
        }
        return true;
    };
    std::string key, value, second;
    while (word(&key)) {
        if (!word(&value))
            return false;
        if (key == "data") {
            std::string k, v;
            if (!word(&second) || !unhex(value, &k) || !unhex(second, &v) || out->data.size() >= 256)
                return false;
            out->data.emplace_back(k, v);
            continue;
        }
        u64 v;
        if (!number(value, &v))
            return false;
        if (key == "id") out->id = v;
        else if (key == "app") out->app = u32(v);
        else if (key == "type") out->type = u32(v);
        else if (key == "max") out->max_members = u32(v);
        else if (key == "owner") out->owner = v;
        else if (key == "server") out->server = v;
        else if (key == "version") out->version = u32(v);
        else if (key == "member") {
            if (out->members.size() >= 256 ||
                std::find(out->members.begin(), out->members.end(), v) != out->members.end())
                return false; // a member once
            out->members.push_back(v);
        } else
            return false;
    }
    // A text with no nonzero id line is not a lobby.
    return out->id != 0;
}

bool load_lobby(HubState &hub, u64 id, LobbyRecord *out)
{
    if (!hub.folder) {
        auto it = hub.lobbies.find(id);
        if (it == hub.lobbies.end())
            return false;
        *out = it->second;
        return true;
    }
    std::vector<u8> bytes;
    if (!read_whole(hub.root + "/lobbies/" + hex(id), &bytes, 1 << 20))
        return false;
    // The stored id must match the file name, so a record copied under another lobby's name is not
    // taken for that lobby.
    return read_lobby_text(reinterpret_cast<const char *>(bytes.data()), bytes.size(), out) && out->id == id;
}

void store_lobby(HubState &hub, LobbyRecord &record)
{
    // The version rises on each store, in both modes, before the record is written. The caller's
    // record therefore carries the new number: a lobby stored at version 3 is written, and left,
    // at 4.
    record.version++;
    if (!hub.folder) {
        hub.lobbies[record.id] = record;
        return;
    }
    const std::string text = write_lobby_text(record);
    // The write's result is not checked; if the write fails, the earlier file stays at the path.
    write_atomically(hub.root + "/lobbies/" + hex(record.id), text.data(), text.size());
}

void erase_lobby(HubState &hub, u64 id)
{
    if (!hub.folder) {
        hub.lobbies.erase(id);
        return;
    }
    unlink((hub.root + "/lobbies/" + hex(id)).c_str());
}

std::vector<u64> list_lobbies(HubState &hub)
{
    std::vector<u64> ids;
    if (!hub.folder) {
        for (auto &[id, r] : hub.lobbies)
            ids.push_back(id);
        return ids;
    }
    DIR *dir = opendir((hub.root + "/lobbies").c_str());
    if (!dir)
        return ids;
    // Anyone may add files here: the scan and the list are bounded, and the list is the
    // lowest ids, whatever order the folder gives.
    constexpr u32 max_entries_scanned = 1u << 16;
    u32 scanned = 0;
    while (dirent *e = readdir(dir)) {
        if (++scanned > max_entries_scanned)
            break;
        char *end = nullptr;
        // A name counts only if the whole of it parses as a nonzero hex id. "." and "..",
        // temporaries ("….tmp<pid>") and names starting with a sign or space (which strtoull would
        // accept) are skipped.
        const u64 id = strtoull(e->d_name, &end, 16);
        if (id != 0 && end && *end == 0 && e->d_name[0] != '-' && e->d_name[0] != '+' && e->d_name[0] != ' ')
            ids.push_back(id);
    }
    closedir(dir);
    // Sorting and removing repeats (such as "ff" and "0ff") before the cut keeps the lowest
    // max_lobbies_listed distinct ids.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.size() > max_lobbies_listed)
        ids.resize(max_lobbies_listed);
    return ids;
}

bool user_alive(HubState &hub, u64 user)
{
    if (!hub.folder)
        return true;
    std::vector<u8> line;
    // In the folder hub, a user is alive only while its endpoint record reads as "port pid" and
    // that pid exists. A missing or malformed record counts as departed.
    if (!read_whole(hub.root + "/endpoints/" + hex(user), &line, 1024))
        return false;
    line.push_back(0);
    long port = 0, pid = 0;
    return sscanf(reinterpret_cast<const char *>(line.data()), "%ld %ld", &port, &pid) == 2 && pid_alive(pid);
}

// Removes members whose process is gone. Returns false only when no member is left and the lobby
// file was erased. If the owner left, the first remaining member becomes owner: with members {A,
// B}, owner A and A gone, the result is {B} with owner B, stored once. Nothing is stored when
// nobody left.
bool drop_departed_members(HubState &hub, LobbyRecord &record)
{
    if (!hub.folder)
        return true;
    const size_t before = record.members.size();
    std::erase_if(record.members, [&](u64 member) { return !user_alive(hub, member); });
    if (record.members.size() == before)
        return true;
    if (record.members.empty()) {
        erase_lobby(hub, record.id);
        return false;
    }
    if (std::find(record.members.begin(), record.members.end(), record.owner) == record.members.end())
        record.owner = record.members[0];
    store_lobby(hub, record);
    return true;
}

u64 folder_new_lobby_id(HubState &hub)
{
    // Only this process makes ids with its process id, so no other creation races for one;
    // a record left by an earlier process of the same id (a reused process id) is kept.
    u64 id = 0;
    for (u32 attempt = 0; attempt < 64; ++attempt) {
        // Composed of fixed high bits, the low 24 bits of the pid and the low 16 bits of a per-hub
        // counter. With pid 0x1234 and counter 5 this gives 0x0186000012340005. lstat does not
        // follow links, so even a dangling symlink marks an id as taken.
        id = 0x0186000000000000ull | (u64(getpid() & 0xFFFFFF) << 16) | (hub.next_lobby++ & 0xFFFF);
        struct stat s;
        if (lstat((hub.root + "/lobbies/" + hex(id)).c_str(), &s) != 0)
            break;
    }
    return id;
}

// Creates the hub's folders, opens hub.lock and reads app.cfg. Returns null if the lock file
// cannot be opened or is not a regular file. The caller owns the result and frees it with
// close_folder_hub.
HubState *open_folder_hub(const char *root, u64 user, const char *name)
{
    auto *hub = new HubState;
    hub->folder = true;
    hub->root = root;
    hub->manual_clock = false;
    make_folders(hub->root + "/lobbies");
    make_folders(hub->root + "/servers");
    make_folders(hub->root + "/boards");
    make_folders(hub->root + "/endpoints");
    make_folders(hub->root + "/users/" + hex(user) + "/remote");
    // O_NONBLOCK keeps this open from waiting if a FIFO stands at the lock's name; the S_ISREG
    // check below then refuses it.
    hub->lock_fd = open((hub->root + "/hub.lock").c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    struct stat lock_stat;
    if (hub->lock_fd < 0 || fstat(hub->lock_fd, &lock_stat) != 0 || !S_ISREG(lock_stat.st_mode)) {
        if (hub->lock_fd >= 0)
            close(hub->lock_fd);
        delete hub;
        return nullptr;
    }
    std::vector<u8> config;
    if (read_whole(hub->root + "/app.cfg", &config, 1 << 16)) {
        std::string text(config.begin(), config.end());
        size_t at = 0;
        // Each line splits at its first space into key and value. Lines without a space and
        // unknown keys are skipped. "cloud" is on only for exactly "1". The length bound applies
        // only to schema names.
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const size_t space = line.find(' ');
            if (space == std::string::npos)
                continue;
            const std::string key = line.substr(0, space), value = line.substr(space + 1);
            if (key == "app_id")
                hub->app_id = u32(strtoul(value.c_str(), nullptr, 10));
            else if (key == "language")
                hub->language = value;
            else if (key == "cloud")
                hub->cloud = value == "1";
            else if (value.empty() || value.size() >= max_schema_name_bytes)
                continue;
            else if (key == "achievement")
                hub->achievements_schema.insert(value);
            else if (key == "stat")
                hub->stats_schema.insert(value);
            else if (key == "leaderboard")
                hub->boards_schema.insert(value);
        }
    }
    UserData &u = hub->users[user];
    // Uses the given name, or "user " plus the hex id when it is null or empty.
    u.persona = name && *name ? name : "user " + hex(user);
    return hub;
}

void close_folder_hub(HubState *hub)
{
    if (hub && hub->lock_fd >= 0)
        close(hub->lock_fd);
    delete hub;
}

bool folder_open_endpoint(HubState &hub, Context &c, const char *name)
{
    c.socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.socket < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(c.socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        getsockname(c.socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(c.socket);
        c.socket = -1;
        return false;
    }
    // Only this process writes or removes its endpoint record, whole, and every reader reads
    // it without the folder lock: so no lock, and a neighbour that holds it for ever cannot
    // keep this process off the hub.
    const std::string line =
        std::to_string(ntohs(address.sin_port)) + " " + std::to_string(getpid()) + " " + (name ? name : "") + "\n";
    return write_atomically(hub.root + "/endpoints/" + hex(c.user), line.data(), line.size());
}

void folder_close_endpoint(HubState &hub, Context &c)
{
    if (c.socket >= 0)
        close(c.socket);
    c.socket = -1;
    unlink((hub.root + "/endpoints/" + hex(c.user)).c_str());
}

bool folder_send(HubState &hub, Context &from, u64 to, u32 channel, const void *data, u32 size)
{
    if (from.socket < 0)
        return false;
    std::vector<u8> line;
    // The recipient's record is read on each send. The send fails if the port is out of range or
    // the recipient's process has died.
    if (!read_whole(hub.root + "/endpoints/" + hex(to), &line, 1024))
        return false;
    line.push_back(0);
    long port = 0, pid = 0;
    if (sscanf(reinterpret_cast<const char *>(line.data()), "%ld %ld", &port, &pid) != 2 || port <= 0 ||
        port > 65535 || !pid_alive(pid))
        return false;
    // The buffer holds a 9-byte header plus max_p2p_bytes, so callers must keep `size` within
    // max_p2p_bytes. The header is the raw sender id followed by one channel byte.
    u8 datagram[9 + max_p2p_bytes];
    memcpy(datagram, &from.user, 8); // little-endian on every machine this runs on
    datagram[8] = u8(channel);
    if (size)
        memcpy(datagram + 9, data, size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never anywhere but this machine
    address.sin_port = htons(u16(port));
    // Success only if the whole datagram went out. The socket is non-blocking, so a full send
    // buffer fails instead of waiting.
    return sendto(from.socket, datagram, 9 + size, 0, reinterpret_cast<sockaddr *>(&address), sizeof(address)) ==
           ssize_t(9 + size);
}

namespace {

/// Whether a datagram from loopback port `port` may be `sender`'s: the sender's endpoint
/// record names that port for a process that lives. An address speaks for one id: once it
/// was checked, datagrams from it under another id are refused without reading anything
/// until the check is `address_check_s` old, so a flood of made-up ids costs one read a
/// second per address.
bool sender_verified(HubState &hub, u64 sender, u16 port)
{
    const f64 now = hub_now(hub);
    auto known = hub.addresses.find(port);
    // A cached check is trusted only while it is younger than address_check_s and not in the
    // future (a clock moved back). A port verified for id A then refuses id B without reading
    // anything.
    if (known != hub.addresses.end() && now - known->second.checked_s < address_check_s &&
        now >= known->second.checked_s)
        return known->second.verified && known->second.sender == sender;
    // When the cache is full it is emptied outright rather than trimmed.
    if (hub.addresses.size() >= max_checked_addresses)
        hub.addresses.clear();
    std::vector<u8> line;
    long endpoint_port = 0, pid = 0;
    bool verified = false;
    if (read_whole(hub.root + "/endpoints/" + hex(sender), &line, 1024)) {
        line.push_back(0);
        verified = sscanf(reinterpret_cast<const char *>(line.data()), "%ld %ld", &endpoint_port, &pid) == 2 &&
                   endpoint_port == long(port) && pid_alive(pid);
    }
    // Refusals are cached too, so a port that failed is read again only after address_check_s.
    hub.addresses[port] = HubState::AddressCheck{sender, verified, now};
    return verified;
}

} // namespace

void folder_receive(HubState &hub, Context &c, void (*arrive)(Context &, u64, u32, const u8 *, u32))
{
    if (c.socket < 0)
        return;
    // One byte more than the largest valid datagram: a longer one is cut to the buffer size and
    // then fails the length check instead of passing as valid.
    u8 datagram[9 + max_p2p_bytes + 1];
    // Drains at most 4096 datagrams per call. Any receive error, including an empty queue on this
    // non-blocking socket, ends the loop.
    for (u32 i = 0; i < 4096; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(c.socket, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 0)
            return;
        if (n < 9 || n > ssize_t(9 + max_p2p_bytes) || (ntohl(from.sin_addr.s_addr) >> 24) != 127)
            continue; // too short, too long, or not from this machine
        u64 sender;
        memcpy(&sender, datagram, 8);
        // Endpoints are bound to 127.0.0.1, so a port names an endpoint only from there: the
        // same port on another loopback address is somebody else's socket.
        const bool from_endpoint_address = ntohl(from.sin_addr.s_addr) == INADDR_LOOPBACK;
        if (!from_endpoint_address || !sender_verified(hub, sender, ntohs(from.sin_port))) {
            // Counted per context, for the `refused` figure of P2PHoldings.
            c.refused_senders++;
            continue;
        }
        // Byte 8 is the channel, and the payload is whatever follows the 9-byte header.
        arrive(c, sender, datagram[8], datagram + 9, u32(n - 9));
    }
}

bool folder_read_file(HubState &hub, u64 user, const char *name, std::vector<u8> *out)
{
    // The read is capped at the hub's cloud quota; a larger file reads as missing.
    return read_whole(remote_path(hub, user, name), out, hub.cloud_quota);
}

bool folder_write_file(HubState &hub, u64 user, const char *name, const void *data, u32 size)
{
    // The folder is made on each write because `user` need not be the user whose folders
    // open_folder_hub created.
    make_folders(hub.root + "/users/" + hex(user) + "/remote");
    return write_atomically(remote_path(hub, user, name), data, size);
}

bool folder_store_persona_name(HubState &hub, u64 user, const std::string &name)
{
    const std::string line = name + "\n";
    make_folders(hub.root + "/users/" + hex(user));
    return write_atomically(hub.root + "/users/" + hex(user) + "/name", line.data(), line.size());
}

// Reads the first line of the user's name file. A control byte or a name reaching
// max_persona_name_bytes rejects it. Results are kept in hub.persona_names, so a name seen again
// returns the same entry. Once max_known_names names are kept, a new name returns null.
const std::string *folder_persona_name(HubState &hub, u64 user)
{
    std::vector<u8> bytes;
    if (!read_whole(hub.root + "/users/" + hex(user) + "/name", &bytes, 1024))
        return nullptr;
    std::string name;
    for (u8 b : bytes) {
        if (b == '\n')
            break;
        if (b < 0x20 || b == 0x7F || name.size() + 1 >= max_persona_name_bytes)
            return nullptr; // another process wrote it: nothing a script would print oddly
        name += char(b);
    }
    if (name.empty())
        return nullptr;
    auto known = hub.persona_names.find(name);
    if (known != hub.persona_names.end())
        return &*known;
    if (hub.persona_names.size() >= max_known_names)
        return nullptr;
    return &*hub.persona_names.insert(name).first;
}

bool folder_file_exists(HubState &hub, u64 user, const char *name)
{
    struct stat s;
    // stat follows symlinks; the name counts only if it ends at a regular file.
    return stat(remote_path(hub, user, name).c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

} // namespace tallow::steam

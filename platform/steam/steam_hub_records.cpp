// The folder hub's records of game servers, user statistics and leaderboards: their text
// forms, their bounded readers (another process wrote them) and where they live.
//
//   servers/<id hex>      one running game server: "key value" lines, text values in hex
//   users/<id hex>/stats  "stat <name hex> <value>" and "achievement <name hex>" lines
//   boards/<escaped name> "entry <user hex> <score> <detail count> <details...>" lines,
//                         best first
//
// Numbers are hexadecimal unless they may be negative (values, scores, details, counts:
// decimal). A missing file is an empty record. A file that does not read as a whole is
// never written over: a server record is skipped, a board lists nothing and refuses
// uploads, a user's statistics are not received (so none are set or stored).
#include "platform/steam/steam_hub_internal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tallow::steam {

namespace {

constexpr u64 max_record_file_bytes = 8u << 20;
constexpr u32 max_stats_entries = 4096;

/// Words of a record's text, separated by spaces and line ends, each at most 2048 bytes.
class Words {
  public:
    Words(const char *text, u64 size) : _text(text), _size(size) {}
    bool next(std::string *w)
    {
        while (_at < _size && (_text[_at] == ' ' || _text[_at] == '\n'))
            ++_at;
        w->clear();
        while (_at < _size && _text[_at] != ' ' && _text[_at] != '\n') {
            if (w->size() >= 2048) {
                _broken = true;
                return false;
            }
            *w += _text[_at++];
        }
        return !w->empty();
    }
    /// A word was too long: the text does not read as a whole.
    bool broken() const { return _broken; }

  private:
    const char *_text;
    u64 _size;
    u64 _at = 0;
    bool _broken = false;
};

bool parse_hex(const std::string &w, u64 *v)
{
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
}

bool parse_i32(const std::string &w, i32 *v)
{
    if (w.empty() || w.size() > 11)
        return false;
    char *end = nullptr;
    errno = 0;
    const long long n = strtoll(w.c_str(), &end, 10);
    if (errno != 0 || !end || *end != 0 || n < INT32_MIN || n > INT32_MAX)
        return false;
    *v = i32(n);
    return true;
}

std::string text_to_hex(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        h += b;
    }
    return h.empty() ? std::string("-") : h;
}

/// "-" is the empty text; at most `limit` bytes.
bool hex_to_text(const std::string &w, u64 limit, std::string *s)
{
    s->clear();
    if (w == "-")
        return true;
    if (w.size() % 2 || w.size() / 2 > limit)
        return false;
    for (size_t i = 0; i < w.size(); i += 2) {
        u64 c;
        if (!parse_hex(w.substr(i, 2), &c))
            return false;
        *s += char(c);
    }
    return s->find('\0') == std::string::npos;
}

void add(std::string &out, const char *key, const std::string &value) { out += std::string(key) + " " + value + "\n"; }

bool copy_text(const std::string &from, char *to, size_t capacity)
{
    if (from.size() >= capacity)
        return false;
    memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

std::string server_path(HubState &hub, u64 id) { return hub.root + "/servers/" + hex(id); }
std::string stats_path(HubState &hub, u64 user) { return hub.root + "/users/" + hex(user) + "/stats"; }
std::string board_path(HubState &hub, const std::string &name) { return hub.root + "/boards/" + escape_name(name.c_str()); }

bool listed(const Context &s) { return s.live && s.logged_on && s.master_active; }

} // namespace

// --- Game servers ---

std::string write_server_text(const ServerDetails &d, const char *game_dir)
{
    std::string out;
    add(out, "id", hex(d.steam_id));
    add(out, "app", hex(d.app_id));
    add(out, "ip", hex(d.ip));
    add(out, "port", hex(d.connection_port));
    add(out, "query", hex(d.query_port));
    add(out, "ping", std::to_string(d.ping));
    add(out, "players", std::to_string(d.players));
    add(out, "max", std::to_string(d.max_players));
    add(out, "bots", std::to_string(d.bots));
    add(out, "password", d.password ? "1" : "0");
    add(out, "secure", d.secure ? "1" : "0");
    add(out, "version", std::to_string(d.server_version));
    auto text = [](const char *field, size_t capacity) { return text_to_hex(std::string(field, strnlen(field, capacity))); };
    add(out, "map", text(d.map, sizeof(d.map)));
    add(out, "description", text(d.game_description, sizeof(d.game_description)));
    add(out, "gamedir", text_to_hex(game_dir ? game_dir : ""));
    add(out, "name", text(d.name, sizeof(d.name)));
    return out;
}

bool read_server_text(const char *text, u64 size, ServerDetails *out, std::string *out_game_dir)
{
    *out = ServerDetails{};
    out_game_dir->clear();
    Words words(text, size);
    std::string key, value, s;
    u32 seen = 0;
    while (words.next(&key)) {
        if (!words.next(&value))
            return false;
        u64 h = 0;
        i32 n = 0;
        bool ok = true;
        if (key == "id") {
            ok = parse_hex(value, &out->steam_id);
            seen |= 1;
        } else if (key == "app") {
            ok = parse_hex(value, &h) && h <= UINT32_MAX;
            out->app_id = u32(h);
        } else if (key == "ip") {
            ok = parse_hex(value, &h) && h <= UINT32_MAX;
            out->ip = u32(h);
        } else if (key == "port" || key == "query") {
            ok = parse_hex(value, &h) && h <= UINT16_MAX;
            (key == "port" ? out->connection_port : out->query_port) = u16(h);
        } else if (key == "ping" || key == "players" || key == "max" || key == "bots" || key == "version") {
            ok = parse_i32(value, &n);
            (key == "ping" ? out->ping
             : key == "players" ? out->players
             : key == "max" ? out->max_players
             : key == "bots" ? out->bots
                             : out->server_version) = n;
        } else if (key == "password" || key == "secure") {
            ok = value == "0" || value == "1";
            (key == "password" ? out->password : out->secure) = value == "1";
        } else if (key == "map") {
            ok = hex_to_text(value, sizeof(out->map), &s) && copy_text(s, out->map, sizeof(out->map));
        } else if (key == "description") {
            ok = hex_to_text(value, sizeof(out->game_description), &s) &&
                 copy_text(s, out->game_description, sizeof(out->game_description));
        } else if (key == "name") {
            ok = hex_to_text(value, sizeof(out->name), &s) && copy_text(s, out->name, sizeof(out->name));
        } else if (key == "gamedir") {
            ok = hex_to_text(value, sizeof(Context::game_dir) - 1, out_game_dir);
        } else {
            ok = false;
        }
        if (!ok)
            return false;
    }
    return !words.broken() && seen == 1 && out->steam_id != 0;
}

void folder_publish_server(HubState &hub, Context &server)
{
    if (!hub.folder)
        return;
    const std::string text = listed(server) ? write_server_text(server.record, server.game_dir) : std::string();
    if (text == server.published)
        return;
    FolderLock folder(hub);
    if (!folder.held())
        return; // tried again in the server's next pump
    if (text.empty())
        unlink(server_path(hub, server.user).c_str());
    else if (!write_atomically(server_path(hub, server.user), text.data(), text.size()))
        return; // tried again at the next change
    server.published = text;
}

void collect_servers(HubState &hub, std::vector<ListedServer> *out)
{
    out->clear();
    for (auto &[id, s] : hub.servers)
        if (listed(*s))
            out->push_back({s->record, s->game_dir});
}

namespace {

/// Server ids are hexadecimal file names; anything else in servers/ is not a record.
bool server_file_id(const std::string &name, u64 *out)
{
    if (name.empty() || name.size() > 16)
        return false;
    return parse_hex(name, out) && *out != 0;
}

/// Reads servers/<id hex> and reports it to the request when it is listed: a record that
/// reads whole, names its own id and a process that lives, of the game directory asked
/// for. A dead process's record is removed when hub.lock is free (under it, so a server
/// starting again under the id does not lose its new record); else left for a later try.
void read_listed_server(Context &c, u64 request_id, ServerRequest &request, u64 id)
{
    HubState &hub = *c.hub;
    if (!request.reported.insert(id).second || request.servers.size() >= max_servers_listed)
        return;
    std::vector<u8> bytes;
    ServerDetails details;
    std::string game_dir;
    if (!read_whole(server_path(hub, id), &bytes, 1 << 16) ||
        !read_server_text(reinterpret_cast<const char *>(bytes.data()), bytes.size(), &details, &game_dir) ||
        details.steam_id != id)
        return;
    if (!user_alive(hub, id)) {
        FolderLock folder(hub);
        if (folder.held() && !user_alive(hub, id))
            unlink(server_path(hub, id).c_str()); // its process died without shutting down
        return;
    }
    if (request.filtered && game_dir != request.game_dir)
        return;
    request.servers.push_back(details);
    Pending p;
    p.kind = Pending::ServerResponded;
    p.request = request_id;
    p.index = i32(request.servers.size() - 1);
    p.due = c.pumps + 1; // this pump (the step runs before the pump delivers)
    c.queue.push_back(std::move(p));
}

} // namespace

void begin_server_listing(Context &c, ServerRequest &request)
{
    HubState &hub = *c.hub;
    request.listing = true;
    // The servers the lobbies joined here name: a lobby's members look for exactly those,
    // and a folder full of other records must not hide them.
    for (auto &[lobby, watched] : c.watched_lobbies)
        if (watched.member && watched.server != 0 && request.named.size() < max_named_servers &&
            std::find(request.named.begin(), request.named.end(), watched.server) == request.named.end())
            request.named.push_back(watched.server);
    if (!request.walk.open(hub.root + "/servers"))
        request.walked = true; // no server listed yet
}

void list_servers_step(Context &c)
{
    u32 names = server_names_per_pump, records = server_records_per_pump;
    for (auto &[id, request] : c.requests) {
        if (!request.listing)
            continue;
        while (records > 0 && !request.named.empty()) {
            const u64 named = request.named.front();
            request.named.erase(request.named.begin());
            read_listed_server(c, id, request, named);
            --records;
        }
        std::string name;
        while (!request.walked && names > 0) {
            --names;
            u64 server = 0;
            if (!request.walk.next(&name) || ++request.names_seen >= max_server_names)
                request.walked = true;
            else if (server_file_id(name, &server))
                request.ids.push_back(server);
            if (request.walked) {
                request.walk = DirectoryWalk{};
                // A fixed order, whatever the folder's.
                std::sort(request.ids.begin(), request.ids.end());
                request.ids.erase(std::unique(request.ids.begin(), request.ids.end()), request.ids.end());
            }
        }
        if (!request.walked)
            continue; // the names of this pump are used up: the rest wait for the next one
        while (records > 0 && request.next_id < request.ids.size() && request.servers.size() < max_servers_listed) {
            const u64 server = request.ids[request.next_id++];
            if (!request.reported.count(server)) {
                read_listed_server(c, id, request, server);
                --records;
            }
        }
        if (request.next_id < request.ids.size() && request.servers.size() < max_servers_listed)
            continue;
        request.listing = false;
        request.ids = {};
        request.reported = {};
        Pending done;
        done.kind = Pending::RefreshComplete;
        done.request = id;
        done.due = c.pumps + 1;
        c.queue.push_back(std::move(done));
    }
}

// --- User statistics ---

std::string write_stats_text(const UserData &u)
{
    std::string out;
    for (auto &[name, value] : u.stats)
        out += "stat " + text_to_hex(name) + " " + std::to_string(value) + "\n";
    for (auto &[name, achieved] : u.achievements)
        if (achieved)
            out += "achievement " + text_to_hex(name) + "\n";
    return out;
}

bool read_stats_text(const char *text, u64 size, UserData *out)
{
    out->stats.clear();
    out->achievements.clear();
    Words words(text, size);
    std::string key, value, name;
    while (words.next(&key)) {
        if (out->stats.size() + out->achievements.size() >= max_stats_entries || !words.next(&value) ||
            !hex_to_text(value, max_schema_name_bytes - 1, &name) || name.empty())
            return false;
        if (key == "stat") {
            i32 n;
            if (!words.next(&value) || !parse_i32(value, &n))
                return false;
            out->stats[name] = n;
        } else if (key == "achievement") {
            out->achievements[name] = true;
        } else {
            return false;
        }
    }
    return !words.broken();
}

bool folder_load_stats(HubState &hub, u64 user, UserData *out)
{
    std::vector<u8> bytes;
    if (!read_whole(stats_path(hub, user), &bytes, max_record_file_bytes))
        bytes.clear(); // none yet
    UserData read;
    if (!read_stats_text(reinterpret_cast<const char *>(bytes.data()), bytes.size(), &read))
        return false;
    out->stats = std::move(read.stats);
    out->achievements = std::move(read.achievements);
    return true;
}

bool folder_store_stats(HubState &hub, u64 user, const UserData &u)
{
    const std::string text = write_stats_text(u);
    make_folders(hub.root + "/users/" + hex(user));
    return write_atomically(stats_path(hub, user), text.data(), text.size());
}

// --- Leaderboards ---

std::string write_board_text(const std::vector<BoardEntry> &entries)
{
    std::string out;
    for (const BoardEntry &e : entries) {
        out += "entry " + hex(e.user) + " " + std::to_string(e.score) + " " + std::to_string(e.details.size());
        for (i32 d : e.details)
            out += " " + std::to_string(d);
        out += "\n";
    }
    return out;
}

bool read_board_text(const char *text, u64 size, std::vector<BoardEntry> *out)
{
    out->clear();
    Words words(text, size);
    std::string key, value;
    while (words.next(&key)) {
        BoardEntry e{};
        i32 count = 0;
        if (key != "entry" || out->size() >= max_board_entries || !words.next(&value) || !parse_hex(value, &e.user) ||
            e.user == 0 || !words.next(&value) || !parse_i32(value, &e.score) || !words.next(&value) ||
            !parse_i32(value, &count) || count < 0 || count > i32(max_leaderboard_details))
            return false;
        for (i32 i = 0; i < count; ++i) {
            i32 d;
            if (!words.next(&value) || !parse_i32(value, &d))
                return false;
            e.details.push_back(d);
        }
        for (const BoardEntry &other : *out)
            if (other.user == e.user)
                return false; // one entry per user
        out->push_back(std::move(e));
    }
    if (words.broken())
        return false;
    // Best first, whatever order the file held.
    std::stable_sort(out->begin(), out->end(), [](const BoardEntry &a, const BoardEntry &b) { return a.score > b.score; });
    return true;
}

bool folder_load_board(HubState &hub, const std::string &name, std::vector<BoardEntry> *out)
{
    std::vector<u8> bytes;
    if (!read_whole(board_path(hub, name), &bytes, max_record_file_bytes))
        bytes.clear();
    if (read_board_text(reinterpret_cast<const char *>(bytes.data()), bytes.size(), out))
        return true;
    out->clear();
    return false;
}

bool folder_store_board(HubState &hub, const std::string &name, const std::vector<BoardEntry> &entries)
{
    const std::string text = write_board_text(entries);
    FolderLock folder(hub);
    return folder.held() && write_atomically(board_path(hub, name), text.data(), text.size());
}

bool folder_board_exists(HubState &hub, const std::string &name)
{
    return access(board_path(hub, name).c_str(), F_OK) == 0;
}

} // namespace tallow::steam

// The stand-in's leaderboards: look-ups, uploads (a change that waits for hub.lock in the
// folder hub) and downloads (see steam_platform.h for the behaviours).
#include "platform/steam/steam_hub_internal.h"

#include <algorithm>
#include <cstring>

namespace tallow::steam {

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

Board *board_by_handle(HubState &hub, u64 handle)
{
    for (auto &[name, b] : hub.boards)
        if (b.handle == handle)
            return &b;
    return nullptr;
}

/// In the folder hub the board's entries are read afresh (other processes post to it);
/// false when its file does not read. In memory the board is what it holds.
bool refresh_board(HubState &hub, Board &b) { return !hub.folder || folder_load_board(hub, b.name, &b.entries); }

} // namespace

// Runs a queued upload after the board is read afresh, and keeps at most one entry per user,
// ordered from the highest score down. r.success starts at 0, so an unknown handle or a board that
// does not read reports failure.
void upload_score_now(Context &c, const FolderTask &t)
{
    HubState &hub = *c.hub;
    LeaderboardScoreUploaded r{0, t.board, t.score};
    Board *b = board_by_handle(hub, t.board);
    if (b && refresh_board(hub, *b)) {
        r.success = 1;
        auto it = std::find_if(b->entries.begin(), b->entries.end(),
                               [&](const BoardEntry &e) { return e.user == c.user; });
        // Method 1 keeps only a better score: with 500 stored, an upload of 400 changes nothing
        // yet still reports success. Any other method replaces the user's entry whatever the
        // score.
        const bool better = it == b->entries.end() || t.method != 1 || t.score > it->score;
        if (better) {
            if (it != b->entries.end())
                b->entries.erase(it);
            BoardEntry e{c.user, t.score, t.details};
            // The entry goes before the first strictly lower score, so equal scores keep older
            // entries ahead: into [900, 500, 500] a new 500 lands at index 3.
            auto at = std::find_if(b->entries.begin(), b->entries.end(),
                                   [&](const BoardEntry &o) { return o.score < t.score; });
            b->entries.insert(at, std::move(e));
            if (b->entries.size() > max_board_entries)
                b->entries.pop_back(); // the worst score goes
            // A failed write in the folder hub reports failure, though the in-memory board already
            // carries the change.
            if (hub.folder && !folder_store_board(hub, b->name, b->entries))
                r.success = 0;
        }
    }
    post_result(c, callback_leaderboard_score_uploaded, r, t.call, t.faulted, t.fault);
}

// operator[] default-constructs a missing board, and handle 0 marks it as new. So a handle is
// given once, and later calls for the same name return the same board and handle.
Board &board_named(HubState &hub, const std::string &name)
{
    Board &b = hub.boards[name];
    if (b.handle == 0) {
        b.handle = new_handle(hub);
        b.name = name;
    }
    return b;
}

CallHandle UserStats::find_leaderboard(const char *name)
{
    if (!usable(_context) || !name)
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::FindLeaderboard, &fault, &faulted);
    if (!call)
        return 0;
    LeaderboardFindResult r{0, 0};
    // A board counts as found if the schema declares it, memory holds it, or the folder has its
    // file. Finding it also creates it in memory, so later handle look-ups in this file succeed.
    if (hub.boards_schema.count(name) || hub.boards.count(name) || (hub.folder && folder_board_exists(hub, name))) {
        r.board = board_named(hub, name).handle;
        r.found = 1;
    }
    post_result(*_context, callback_leaderboard_find_result, r, call, faulted, fault);
    return call;
}

CallHandle UserStats::upload_leaderboard_score(u64 board, u32 method, i32 score, const i32 *details,
                                               i32 detail_count)
{
    // Rejects a negative count, more than max_leaderboard_details, or a null array with a positive
    // count. A count of 0 with null details passes, and assign then copies nothing.
    if (!usable(_context) || detail_count < 0 || detail_count > i32(max_leaderboard_details) ||
        (detail_count > 0 && !details))
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::UploadScore, &fault, &faulted);
    if (!call)
        return 0;
    // Read, change and write the board as one step, under hub.lock (waiting for it).
    FolderTask t;
    t.kind = FolderTask::UploadScore;
    t.call = call;
    t.faulted = faulted;
    t.fault = fault;
    t.board = board;
    t.method = method;
    t.score = score;
    t.details.assign(details, details + detail_count);
    // When the queue is full, the call is still returned and answered through post_unanswered with
    // a result carrying success 0.
    if (!queue_folder_task(*_context, std::move(t))) {
        post_unanswered(*_context, callback_leaderboard_score_uploaded, LeaderboardScoreUploaded{0, board, score},
                        call);
        return call;
    }
    run_folder_tasks(*_context);
    return call;
}

CallHandle UserStats::download_leaderboard_entries(u64 board, u32 kind, i32 start, i32 end)
{
    if (!usable(_context))
        return 0;
    HubState &hub = *_context->hub;
    Lock lock(hub.mutex);
    Fault fault = Fault::ZeroHandle;
    bool faulted;
    const CallHandle call = start_request(hub, Call::DownloadScores, &fault, &faulted);
    if (!call)
        return 0;
    LeaderboardScoresDownloaded r{board, 0, 0};
    Board *b = board_by_handle(hub, board);
    if (b) { // the board's file is replaced whole: read without the lock
        refresh_board(hub, *b); // a board that does not read lists nothing
        DownloadedEntries snapshot;
        const i32 n = i32(b->entries.size());
        auto take = [&](i32 i) {
            const BoardEntry &e = b->entries[u32(i)];
            snapshot.entries.push_back({e.user, i + 1, e.score, i32(e.details.size())});
            snapshot.details.push_back(e.details);
        };
        // Kind 0 takes global ranks, with start and end 1-based and inclusive. Start 1 and end 10
        // on a 4-entry board take indices 0 to 3; a start of 0 or below acts as 1.
        if (kind == 0) {
            for (i32 i = std::max(start, 1) - 1; i < std::min(end, n); ++i)
                take(i);
        } else if (kind == 1) {
            i32 self = -1;
            for (i32 i = 0; i < n; ++i)
                if (b->entries[u32(i)].user == _context->user)
                    self = i;
            if (self >= 0)
                for (i32 i = std::max(self + start, 0); i <= std::min(self + end, n - 1); ++i)
                    take(i);
        } else if (kind == 2) {
            const UserData *u = user_data(_context);
            for (i32 i = 0; i < n; ++i) {
                const u64 who = b->entries[u32(i)].user;
                if (who == _context->user ||
                    (u && std::find(u->friends.begin(), u->friends.end(), who) != u->friends.end()))
                    take(i);
            }
        }
        // Each download gets a new handle, even when empty. Ranks are fixed at index + 1 as the
        // board stood when the download ran, and get_downloaded_leaderboard_entry reads this
        // snapshot.
        r.entries = new_handle(hub);
        r.count = i32(snapshot.entries.size());
        hub.downloads[r.entries] = std::move(snapshot);
    }
    post_result(*_context, callback_leaderboard_scores_downloaded, r, call, faulted, fault);
    return call;
}

bool UserStats::get_downloaded_leaderboard_entry(u64 entries, i32 index, LeaderboardEntry *out_entry, i32 *details,
                                                 i32 max_details)
{
    if (!usable(_context))
        return false;
    Lock lock(_context->hub->mutex);
    auto it = _context->hub->downloads.find(entries);
    if (it == _context->hub->downloads.end() || index < 0 || u32(index) >= it->second.entries.size())
        return false;
    *out_entry = it->second.entries[u32(index)];
    const std::vector<i32> &d = it->second.details[u32(index)];
    // Copies min(stored details, max_details) values, so a negative max_details copies none. The
    // entry itself is returned in every case that reaches this line.
    const i32 copy = std::min(i32(d.size()), std::max(max_details, 0));
    if (copy > 0 && details)
        memcpy(details, d.data(), size_t(copy) * sizeof(i32));
    return true;
}

} // namespace tallow::steam

// Changes of shared records that wait for hub.lock in the folder hub: each context's queue,
// run in order once a try takes the lock; past its deadline a join or an upload gives up (see
// steam_hub_internal.h). What each change does is its service's (lobbies, leaderboards).
#include "platform/steam/steam_hub_internal.h"

#include "foundation/log.h"

namespace tallow::steam {

namespace {

/// Whether a change gives up once it waited past its deadline. A join and an upload owe a
/// call result that a script waits on, so they are answered as unanswered. The others are
/// this user's own lobby state (its data and game server as the lobby's owner, its leave):
/// dropped, they would leave a lobby nobody finds (a host's lobby with no name and no game
/// server) or a member who left, so they wait on and are written once the lock is free.
bool gives_up(FolderTask::Kind kind) { return kind == FolderTask::JoinLobby || kind == FolderTask::UploadScore; }

/// The answer a change owes when it gives up: its call result as unanswered.
void give_up(Context &c, const FolderTask &t)
{
    if (t.kind == FolderTask::JoinLobby)
        post_unanswered(c, callback_lobby_enter, LobbyEnter{t.lobby, enter_error}, t.call);
    else if (t.kind == FolderTask::UploadScore)
        post_unanswered(c, callback_leaderboard_score_uploaded, LeaderboardScoreUploaded{0, t.board, t.score}, t.call);
}

const char *to_string(FolderTask::Kind kind)
{
    switch (kind) {
    case FolderTask::JoinLobby: return "a lobby join";
    case FolderTask::LeaveLobby: return "a lobby leave";
    case FolderTask::SetLobbyData: return "lobby data";
    case FolderTask::SetLobbyServer: return "a lobby's game server";
    case FolderTask::UploadScore: return "a leaderboard upload";
    }
    return "a change";
}

} // namespace

bool queue_folder_task(Context &c, FolderTask task)
{
    // A value set again before the lock was had replaces the waiting one: a script that sets
    // it each frame keeps one change waiting.
    if (task.kind == FolderTask::SetLobbyData || task.kind == FolderTask::SetLobbyServer)
        for (FolderTask &waiting : c.folder_tasks)
            if (waiting.kind == task.kind && waiting.lobby == task.lobby && waiting.key == task.key) {
                waiting.value = task.value;
                waiting.server = task.server;
                return true;
            }
    if (c.folder_tasks.size() >= max_folder_tasks)
        return false;
    task.deadline_s = hub_now(*c.hub) + folder_task_deadline_s;
    c.folder_tasks.push_back(std::move(task));
    return true;
}

void run_folder_tasks(Context &c, FolderLock::Wait wait)
{
    if (c.folder_tasks.empty())
        return;
    HubState &hub = *c.hub;
    FolderLock folder(hub, wait);
    if (folder.held()) {
        // A change's result may post; none queues another, so the queue only shrinks here.
        while (!c.folder_tasks.empty()) {
            const FolderTask t = std::move(c.folder_tasks.front());
            c.folder_tasks.pop_front();
            if (t.kind == FolderTask::JoinLobby)
                join_lobby_now(c, t);
            else if (t.kind == FolderTask::UploadScore)
                upload_score_now(c, t);
            else
                change_lobby_now(c, t);
        }
        return;
    }
    const f64 now = hub_now(hub);
    for (auto it = c.folder_tasks.begin(); it != c.folder_tasks.end();) {
        if (now < it->deadline_s) {
            ++it;
            continue;
        }
        if (!gives_up(it->kind)) {
            if (!it->overdue_logged)
                log_message("Steam", "%s/hub.lock stayed busy for %.0f s: %s waits on, written once the lock is free",
                            hub.root.c_str(), folder_task_deadline_s, to_string(it->kind));
            it->overdue_logged = true;
            ++it;
            continue;
        }
        const FolderTask t = std::move(*it);
        it = c.folder_tasks.erase(it);
        log_message("Steam", "%s/hub.lock stayed busy for %.0f s: %s gave up", hub.root.c_str(),
                    folder_task_deadline_s, to_string(t.kind));
        give_up(c, t);
    }
}

} // namespace tallow::steam

// The online-services stand-in's folder hub when another process holds its lock and never
// lets go: calls fail as unanswered instead of waiting, and work again once it is free.
#include "tests/platform/steam_hub_folder_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tallow::steam {
namespace {

using namespace folder_test;

class SteamHubFolderLock : public SteamHubBetweenProcesses {};

/// hub.lock held the way a neighbour stopped inside a folder call holds it: through an open
/// file description of its own, which flock(2) sets against this process's.
struct NeighbourHold {
    int fd = -1;
    explicit NeighbourHold(const std::string &root) : fd(open((root + "/hub.lock").c_str(), O_RDWR | O_CLOEXEC))
    {
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~NeighbourHold() { release(); }
    NeighbourHold(const NeighbourHold &) = delete;
    NeighbourHold &operator=(const NeighbourHold &) = delete;
    void release()
    {
        if (fd >= 0)
            close(fd); // the last descriptor of the description: the hold goes
        fd = -1;
    }
};

/// Makes `call` and pumps until its result of type T comes: "io failure", or what `say`
/// reads in it ("no answer" when none came).
template <typename T> std::string result_of(CallHandle call, std::string (*say)(const T &))
{
    struct Box {
        bool came = false, io = false;
        T data{};
    } box;
    CallbackRegistration registration;
    register_call_result(
        registration, call,
        [](void *self, const void *data, bool io) {
            auto *b = static_cast<Box *>(self);
            b->came = true;
            b->io = io;
            memcpy(&b->data, data, sizeof(T));
        },
        &box);
    const bool came = pump_until([&] { return box.came; });
    unregister_call_result(registration);
    return !came ? "no answer" : box.io ? "io failure" : say(box.data);
}

/// Pumps until the callback `id` comes after `start` returned true: the result code it
/// carries ("ok", "fail"), "refused" when the call was refused, "no answer" when none came.
std::string callback_result(u32 id, const std::function<bool()> &start)
{
    struct Box {
        bool came = false;
        u32 result = 0;
    } box;
    CallbackRegistration registration;
    register_callback(
        registration, id, false,
        [](void *self, const void *data) {
            auto *b = static_cast<Box *>(self);
            UserStatsStored r; // received and stored read alike: {game id, result}
            memcpy(&r, data, sizeof(r));
            b->came = true;
            b->result = r.result;
        },
        &box);
    const bool started = start();
    const bool came = started && pump_until([&] { return box.came; });
    unregister_callback(registration);
    return !started ? "refused" : !came ? "no answer" : box.result == result_ok ? "ok" : "fail";
}

// A process that holds the hub's lock and stops (a debugger, SIGSTOP, a hang) must not stop
// this one: each call that needs the lock fails the way its call reports failures (a call
// result with its I/O-failure flag, a callback's failed result, false or nothing), the
// first after a short wait and the rest at once, with one line in the log; once the lock is
// free the same calls succeed again.
TEST_F(SteamHubFolderLock, ANeighbourHoldingTheLockForeverFailsCallsInsteadOfStallingThem)
{
    // What the calls work on: a lobby of this user's with data and a game server, the
    // board "best" with this user's score, and this user's statistics received.
    LobbyEvents events;
    CallbackRegistration created;
    register_call_result(created, matchmaking()->create_lobby(2, 4), &LobbyEvents::on_created, &events);
    ASSERT_TRUE(pump_until([&] { return events.created; }));
    unregister_call_result(created);
    const u64 lobby = events.lobby;
    ASSERT_NE(lobby, 0u);
    ASSERT_TRUE(matchmaking()->set_lobby_data(lobby, "colour", "red"));
    matchmaking()->set_lobby_game_server(lobby, 0, 0, 0x1234);
    static u64 board = 0;
    ASSERT_EQ(result_of<LeaderboardFindResult>(user_stats()->find_leaderboard("best"),
                                               [](const LeaderboardFindResult &r) {
                                                   board = r.board;
                                                   return std::string(r.found ? "found" : "not found");
                                               }),
              "found");
    auto say_uploaded = [](const LeaderboardScoreUploaded &r) { return std::string(r.success ? "uploaded" : "not uploaded"); };
    ASSERT_EQ(result_of<LeaderboardScoreUploaded>(user_stats()->upload_leaderboard_score(board, 1, 7, nullptr, 0),
                                                  +say_uploaded),
              "uploaded");
    ASSERT_EQ(callback_result(callback_user_stats_received, [] { return user_stats()->request_current_stats(); }), "ok");

    struct Case {
        const char *name;
        std::function<std::string()> call;
        const char *while_held;
        const char *once_free;
    };
    const Case cases[] = {
        {"create a lobby",
         [] {
             return result_of<LobbyCreated>(matchmaking()->create_lobby(2, 4), [](const LobbyCreated &r) {
                 return std::string(r.result == result_ok && r.lobby ? "created" : "not created");
             });
         },
         "io failure", "created"},
        {"join a lobby",
         [&] {
             return result_of<LobbyEnter>(matchmaking()->join_lobby(lobby), [](const LobbyEnter &r) {
                 return std::string(r.response == enter_success ? "entered" : "refused");
             });
         },
         "io failure", "entered"},
        {"set lobby data", [&] { return std::string(matchmaking()->set_lobby_data(lobby, "size", "9") ? "set" : "refused"); },
         "refused", "set"},
        {"read lobby data", [&] { return std::string(matchmaking()->get_lobby_data(lobby, "colour")); }, "", "red"},
        {"count lobby members", [&] { return std::to_string(matchmaking()->get_num_lobby_members(lobby)); }, "0", "1"},
        {"ask for lobby data", [&] { return std::string(matchmaking()->request_lobby_data(lobby) ? "asked" : "refused"); },
         "refused", "asked"},
        {"the lobby's game server",
         [&] {
             u32 ip = 0;
             u16 port = 0;
             u64 server = 0;
             return matchmaking()->get_lobby_game_server(lobby, &ip, &port, &server) ? std::to_string(server) : "none";
         },
         "none", "4660"},
        {"list servers",
         [] {
             ServerList list;
             const u64 request = matchmaking_servers()->request_lan_server_list(777, &list);
             pump_until([&] { return list.complete; });
             matchmaking_servers()->release_request(request);
             return !list.complete ? std::string("no answer")
                                   : list.response == list_responded ? "listed" : "failed";
         },
         "failed", "listed"},
        {"request statistics",
         [] { return callback_result(callback_user_stats_received, [] { return user_stats()->request_current_stats(); }); },
         "fail", "ok"},
        {"store statistics",
         [] {
             return callback_result(callback_user_stats_stored, [] {
                 return user_stats()->set_stat("kills", 5) && user_stats()->store_stats();
             });
         },
         "fail", "ok"},
        {"upload a score",
         [&] { return result_of<LeaderboardScoreUploaded>(user_stats()->upload_leaderboard_score(board, 1, 9, nullptr, 0), +say_uploaded); },
         "io failure", "uploaded"},
        {"download scores",
         [] {
             return result_of<LeaderboardScoresDownloaded>(
                 user_stats()->download_leaderboard_entries(board, 0, 1, 10),
                 [](const LeaderboardScoresDownloaded &r) { return std::to_string(r.count) + " entries"; });
         },
         "io failure", "1 entries"},
        {"shut down and start again", // last: the statistics are to be requested again after it
         [] {
             api_shutdown();
             return std::string(api_init() ? "started" : "not started");
         },
         "started", "started"},
    };

    test::LogCapture log("Steam");
    // Runs every case on a thread of its own, since the calls hung for good the old way; the
    // limit only catches that hang (generous: all the calls together wait about 1.5 s).
    std::vector<std::string> outcomes;
    auto run_cases = [&](NeighbourHold *hold) {
        outcomes.clear();
        std::promise<void> finished;
        std::future<void> done = finished.get_future();
        std::thread runner([&] {
            for (const Case &c : cases)
                outcomes.push_back(c.call());
            finished.set_value();
        });
        const bool in_time = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        if (!in_time && hold)
            hold->release(); // lets a hung call go on, so the test can end
        runner.join();
        return in_time;
    };

    {
        NeighbourHold hold(root);
        ASSERT_GE(hold.fd, 0);
        EXPECT_TRUE(run_cases(&hold)) << "calls waited for the lock held by the neighbour";
        for (size_t i = 0; i < outcomes.size(); ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EQ(outcomes[i], cases[i].while_held);
        }
        u32 stalls = 0;
        for (const std::string &line : log.lines())
            stalls += line.find("hub.lock held by another process") != std::string::npos;
        EXPECT_EQ(stalls, 1u) << "one line for the whole stall";
    }
    log.clear();
    EXPECT_TRUE(run_cases(nullptr));
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i], cases[i].once_free);
    }
    EXPECT_TRUE(log.contains("hub.lock is free again"));
}

} // namespace
} // namespace tallow::steam

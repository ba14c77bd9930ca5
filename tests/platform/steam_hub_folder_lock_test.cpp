// The online-services stand-in's folder hub while another process holds its lock (stopped
// in a debugger, hung, a slow disk, a hostile program): a busy lock means "not answered
// yet". Reads answer from the folder, changes wait for the lock, call results stay pending,
// nothing reports an empty lobby or a departure, and no call waits for the lock. A host's
// lobby made while the lock was held from before it started is named once the lock is free,
// however long that took.
#include "tests/platform/steam_hub_folder_fixture.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tallow::steam {
namespace {

using namespace folder_test;

/// hub.lock held the way a neighbour stopped inside a folder call holds it: through an open
/// file description of its own, which flock(2) sets against this process's.
struct NeighbourHold {
    int fd = -1;
    explicit NeighbourHold(const std::string &root) { hold(root); }
    ~NeighbourHold() { release(); }
    NeighbourHold(const NeighbourHold &) = delete;
    NeighbourHold &operator=(const NeighbourHold &) = delete;
    void hold(const std::string &root)
    {
        release();
        fd = open((root + "/hub.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); // made by whoever came first
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    void release()
    {
        if (fd >= 0)
            close(fd); // the last descriptor of the description: the hold goes
        fd = -1;
    }
};

template <typename T> T as(const void *bytes)
{
    T value;
    memcpy(&value, bytes, sizeof(T));
    return value;
}

/// A call result a test waits for: "pending" until it came, then "io failure" or what the
/// case's reader says of it.
struct Answer {
    CallbackRegistration registration;
    bool came = false, io = false;
    size_t size = 0; // of the result's struct
    std::vector<u8> data;
    std::function<std::string(const void *)> say;

    template <typename T> void await(CallHandle call, std::function<std::string(const T &)> reader)
    {
        size = sizeof(T);
        say = [reader](const void *bytes) { return reader(as<T>(bytes)); };
        register_call_result(
            registration, call,
            [](void *self, const void *bytes, bool io_failure) {
                auto *a = static_cast<Answer *>(self);
                a->came = true;
                a->io = io_failure;
                a->data.assign(static_cast<const u8 *>(bytes), static_cast<const u8 *>(bytes) + a->size);
            },
            this);
    }
    ~Answer() { unregister_call_result(registration); }
    std::string outcome() const { return !came ? "pending" : io ? "io failure" : say(data.data()); }
};

/// Pumps until the callback `id` comes after `start` returned true: the result code it
/// carries ("ok", "fail"), "refused" when the call was refused, "pending" when none came.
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
            const UserStatsStored r = as<UserStatsStored>(data); // received and stored read alike
            b->came = true;
            b->result = r.result;
        },
        &box);
    const bool started = start();
    const bool came = started && pump_until([&] { return box.came; });
    unregister_callback(registration);
    return !started ? "refused" : !came ? "pending" : box.result == result_ok ? "ok" : "fail";
}

/// What the lock tests do on the folder hub: lobbies made and read, the hub's clock moved.
class SteamHubLockTest : public SteamHubBetweenProcesses {
  protected:
    void SetUp() override
    {
        SteamHubBetweenProcesses::SetUp();
        if (HasFatalFailure())
            return;
        hub->manual_clock = true; // the departed are looked at, and changes give up, as the test moves it
    }

    /// Writes or removes `user`'s endpoint record, naming this (living) process.
    void set_alive(u64 user, bool alive)
    {
        const std::string path = root + "/endpoints/" + hex(user);
        if (alive)
            std::ofstream(path) << "1 " << getpid() << " a neighbour\n";
        else
            unlink(path.c_str());
    }
    u64 create_lobby()
    {
        Answer created;
        created.await<LobbyCreated>(matchmaking()->create_lobby(2, 4), [](const LobbyCreated &r) {
            return std::string(r.result == result_ok && r.lobby ? "created" : "not created");
        });
        if (!pump_until([&] { return created.came; }) || created.io)
            return 0;
        return as<LobbyCreated>(created.data.data()).lobby;
    }
    /// Lobby data as the folder holds it (what other processes read).
    std::string stored_data(u64 lobby, const char *key)
    {
        LobbyRecord r;
        if (!load_lobby(*hub, lobby, &r))
            return "no lobby";
        for (auto &[k, v] : r.data)
            if (k == key)
                return v;
        return "";
    }
    /// Pumps `count` times with the hub's clock moving `step_s` before each.
    void pump(u32 count, f64 step_s = 0.25)
    {
        for (u32 i = 0; i < count; ++i) {
            hub->manual_now_s += step_s;
            run_callbacks();
        }
    }
};

/// The folder hub with the hub's clock in the test's hands, a lobby of this user's that a
/// second user (a live process) is in, with data and a game server, a lobby of that second
/// user's, the board "best" with this user's score and this user's statistics received.
class SteamHubFolderLock : public SteamHubLockTest {
  protected:
    void SetUp() override
    {
        SteamHubLockTest::SetUp();
        if (HasFatalFailure())
            return;
        set_alive(peer_user, true);
        own_lobby = create_lobby();
        ASSERT_NE(own_lobby, 0u);
        ASSERT_TRUE(matchmaking()->set_lobby_data(own_lobby, "colour", "red"));
        matchmaking()->set_lobby_game_server(own_lobby, 0, 0, 0x1234);
        LobbyRecord r;
        ASSERT_TRUE(load_lobby(*hub, own_lobby, &r));
        r.members.push_back(peer_user);
        store_lobby(*hub, r);
        peer_lobby = 0x0187000000000001ull;
        r = LobbyRecord{};
        r.id = peer_lobby;
        r.app = 777;
        r.type = 2;
        r.max_members = 4;
        r.owner = peer_user;
        r.members = {peer_user};
        store_lobby(*hub, r);
        Answer found;
        found.await<LeaderboardFindResult>(user_stats()->find_leaderboard("best"), [](const LeaderboardFindResult &r) {
            return std::string(r.found ? "found" : "not found");
        });
        ASSERT_TRUE(pump_until([&] { return found.came; }));
        ASSERT_EQ(found.outcome(), "found");
        board = as<LeaderboardFindResult>(found.data.data()).board;
        Answer uploaded;
        uploaded.await<LeaderboardScoreUploaded>(user_stats()->upload_leaderboard_score(board, 1, 7, nullptr, 0),
                                                 say_uploaded);
        ASSERT_TRUE(pump_until([&] { return uploaded.came; }));
        ASSERT_EQ(uploaded.outcome(), "uploaded");
        ASSERT_EQ(callback_result(callback_user_stats_received, [] { return user_stats()->request_current_stats(); }),
                  "ok");
    }

    static std::string say_uploaded(const LeaderboardScoreUploaded &r)
    {
        return r.success ? "uploaded" : "not uploaded";
    }

    u64 own_lobby = 0, peer_lobby = 0, board = 0;
};

// Each call is made while the neighbour holds the lock and pumped with the hub's clock
// moving a second after it (16 in all, past the old 1.5 s wait), then read again once the
// lock is free. Reads answer
// from the folder, changes show in this process at once and in the folder once the lock is
// had, call results that need the lock stay pending and then arrive; none waits.
TEST_F(SteamHubFolderLock, WhileTheLockIsBusyReadsAnswerAndChangesAndResultsWaitForIt)
{
    static constexpr const char *awaiting = "(a call result)";
    struct Case {
        const char *name;
        // Makes the call: returns what it answered at once, or `awaiting` and awaits `answer`.
        std::function<std::string(Answer &)> call;
        const char *while_held; // at once, or the answer after the pumps
        const char *once_free;  // the answer that came, or the call made again
    };
    auto servers_listed = [] {
        ServerList list;
        const u64 request = matchmaking_servers()->request_lan_server_list(777, &list);
        pump_until([&] { return list.complete; });
        matchmaking_servers()->release_request(request);
        return !list.complete ? std::string("pending") : list.response == list_responded ? "listed" : "failed";
    };
    const Case cases[] = {
        {"create a lobby",
         [](Answer &a) {
             a.await<LobbyCreated>(matchmaking()->create_lobby(2, 4), [](const LobbyCreated &r) {
                 return std::string(r.result == result_ok && r.lobby ? "created" : "not created");
             });
             return std::string(awaiting);
         },
         "created", "created"},
        {"join another's lobby",
         [&](Answer &a) {
             a.await<LobbyEnter>(matchmaking()->join_lobby(peer_lobby), [](const LobbyEnter &r) {
                 return std::string(r.response == enter_success ? "entered" : "refused");
             });
             return std::string(awaiting);
         },
         "pending", "entered"},
        {"set lobby data",
         [&](Answer &) { return std::string(matchmaking()->set_lobby_data(own_lobby, "size", "9") ? "set" : "refused"); },
         "set", "set"},
        {"read the data just set", [&](Answer &) { return std::string(matchmaking()->get_lobby_data(own_lobby, "size")); },
         "9", "9"},
        {"the data just set, in the folder", [&](Answer &) { return stored_data(own_lobby, "size"); }, "", "9"},
        {"read lobby data", [&](Answer &) { return std::string(matchmaking()->get_lobby_data(own_lobby, "colour")); },
         "red", "red"},
        {"count lobby members", [&](Answer &) { return std::to_string(matchmaking()->get_num_lobby_members(own_lobby)); },
         "2", "2"},
        {"the lobby's owner",
         [&](Answer &) { return std::string(matchmaking()->get_lobby_owner(own_lobby) == own_user ? "this user" : "another"); },
         "this user", "this user"},
        {"the second member",
         [&](Answer &) {
             return std::string(matchmaking()->get_lobby_member_by_index(own_lobby, 1) == peer_user ? "the peer" : "none");
         },
         "the peer", "the peer"},
        {"ask for lobby data",
         [&](Answer &) { return std::string(matchmaking()->request_lobby_data(own_lobby) ? "asked" : "refused"); },
         "asked", "asked"},
        {"the lobby's game server",
         [&](Answer &) {
             u32 ip = 0;
             u16 port = 0;
             u64 server = 0;
             return matchmaking()->get_lobby_game_server(own_lobby, &ip, &port, &server) ? std::to_string(server) : "none";
         },
         "4660", "4660"},
        {"list servers", [&](Answer &) { return servers_listed(); }, "listed", "listed"},
        {"request statistics",
         [](Answer &) {
             return callback_result(callback_user_stats_received, [] { return user_stats()->request_current_stats(); });
         },
         "ok", "ok"},
        {"store statistics",
         [](Answer &) {
             return callback_result(callback_user_stats_stored, [] {
                 return user_stats()->set_stat("kills", 5) && user_stats()->store_stats();
             });
         },
         "ok", "ok"},
        {"upload a score",
         [&](Answer &a) {
             a.await<LeaderboardScoreUploaded>(user_stats()->upload_leaderboard_score(board, 1, 9, nullptr, 0),
                                               say_uploaded);
             return std::string(awaiting);
         },
         "pending", "uploaded"},
        {"download scores",
         [&](Answer &a) {
             a.await<LeaderboardScoresDownloaded>(user_stats()->download_leaderboard_entries(board, 0, 1, 10),
                                                  [](const LeaderboardScoresDownloaded &r) {
                 return std::to_string(r.count) + " entries";
             });
             return std::string(awaiting);
         },
         "1 entries", "1 entries"},
    };
    constexpr size_t count = sizeof(cases) / sizeof(cases[0]);

    test::LogCapture log("Steam");
    NeighbourHold hold(root);
    ASSERT_GE(hold.fd, 0);
    std::vector<std::unique_ptr<Answer>> answers;
    std::vector<std::string> at_once(count);
    // The calls run on a thread of their own: a call that waited for the lock for good would
    // hang here, and the limit only catches that (generous; no call waits at all).
    std::promise<void> finished;
    std::thread runner([&] {
        for (size_t i = 0; i < count; ++i) {
            answers.push_back(std::make_unique<Answer>());
            at_once[i] = cases[i].call(*answers.back());
            pump(4); // a second of the hub's clock with the lock busy (16 in all: the deadline is 30)
        }
        finished.set_value();
    });
    const bool returned = finished.get_future().wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (!returned)
        hold.release(); // lets a hung call go on, so the test can end
    runner.join();
    ASSERT_TRUE(returned) << "a call waited for the lock the neighbour holds";
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(at_once[i] == awaiting ? answers[i]->outcome() : at_once[i], cases[i].while_held);
    }
    EXPECT_EQ(matchmaking()->get_num_lobby_members(peer_lobby), 0); // not joined yet
    u32 stalls = 0;
    for (const std::string &line : log.lines())
        stalls += line.find("hub.lock held by another process") != std::string::npos;
    EXPECT_EQ(stalls, 1u) << "one line for the whole stall";

    hold.release();
    run_callbacks(); // takes the lock: the waiting changes are written, their results come
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        if (at_once[i] == awaiting) {
            EXPECT_TRUE(pump_until([&] { return answers[i]->came; }));
            EXPECT_EQ(answers[i]->outcome(), cases[i].once_free);
        } else {
            Answer again;
            const std::string now = cases[i].call(again);
            EXPECT_EQ(now, cases[i].once_free);
        }
    }
    EXPECT_EQ(matchmaking()->get_num_lobby_members(peer_lobby), 2); // joined once the lock was had
    EXPECT_TRUE(log.contains("hub.lock is free again"));
}

// A member sees a lobby as the folder holds it while the lock is busy: the owner and the
// members stay (the old way answered "0 members, owner 0" and the members ended their
// sessions). A member whose process ended while the lock was busy cannot be written out of
// the record, so it stays until the lock is had; then it leaves, and ownership passes on.
TEST_F(SteamHubFolderLock, AMemberSeesTheLobbyAndNoDepartureWhileTheLockIsBusy)
{
    Answer entered;
    entered.await<LobbyEnter>(matchmaking()->join_lobby(peer_lobby), [](const LobbyEnter &r) {
        return std::string(r.response == enter_success ? "entered" : "refused");
    });
    ASSERT_TRUE(pump_until([&] { return entered.came; }));
    ASSERT_EQ(entered.outcome(), "entered");
    LobbyEvents events;
    CallbackRegistration updates;
    register_callback(updates, callback_lobby_data_update, false, &LobbyEvents::on_update, &events);
    auto seen = [&] {
        return std::to_string(matchmaking()->get_num_lobby_members(peer_lobby)) + " members, owner " +
               hex(matchmaking()->get_lobby_owner(peer_lobby));
    };
    const std::string both = "2 members, owner " + hex(peer_user);

    NeighbourHold hold(root);
    ASSERT_GE(hold.fd, 0);
    for (u32 second = 0; second < 4; ++second) {
        SCOPED_TRACE(second);
        pump(4);
        EXPECT_EQ(seen(), both);
    }
    set_alive(peer_user, false); // the owner's process ends while the lock is busy
    for (u32 second = 0; second < 4; ++second) {
        SCOPED_TRACE(second);
        pump(4);
        EXPECT_EQ(seen(), both);
    }
    EXPECT_TRUE(events.updates.empty()) << "no change was reported";
    hold.release();
    pump(4); // a second on: the departed are looked at again, with the lock had
    EXPECT_EQ(seen(), "1 members, owner " + hex(own_user));
    EXPECT_NE(std::find(events.updates.begin(), events.updates.end(), peer_lobby), events.updates.end());
    unregister_callback(updates);
}

// A lock held for long spells and freed for short ones, over and over, costs no call a wait
// (the old way waited 1.5 s at the start of every spell): each call tries the lock once,
// reads answer throughout, and each change is written in the first pump that has the lock.
TEST_F(SteamHubFolderLock, ALockHeldAndFreedOverAndOverCostsNoWaitAndLosesNoChange)
{
    NeighbourHold hold(root);
    for (u32 spell = 0; spell < 5; ++spell) {
        SCOPED_TRACE(spell);
        hold.hold(root);
        ASSERT_GE(hold.fd, 0);
        const std::string value = "v" + std::to_string(spell);
        const u64 tries_before = folder_lock_tries();
        EXPECT_TRUE(matchmaking()->set_lobby_data(own_lobby, "round", value.c_str()));
        EXPECT_EQ(matchmaking()->get_num_lobby_members(own_lobby), 2);
        EXPECT_EQ(matchmaking()->get_lobby_owner(own_lobby), own_user);
        EXPECT_EQ(std::string(matchmaking()->get_lobby_data(own_lobby, "round")), value);
        pump(8); // two seconds of the hub's clock
        EXPECT_LE(folder_lock_tries() - tries_before, 1u + 8u) << "at most one try by the call and one a pump";
        EXPECT_NE(stored_data(own_lobby, "round"), value); // not written: the lock is busy
        hold.release();
        run_callbacks();
        EXPECT_EQ(stored_data(own_lobby, "round"), value);
    }
}

// A join and an upload wait for the lock for a bounded time: past folder_task_deadline_s on
// the hub's clock their results arrive as unanswered and they are dropped, each with a line in
// the log; neither is made once the lock is free. Lobby data waits on and is written then.
TEST_F(SteamHubFolderLock, AJoinAndAnUploadGiveUpAfterTheirDeadline)
{
    test::LogCapture log("Steam");
    NeighbourHold hold(root);
    ASSERT_GE(hold.fd, 0);
    Answer entered, uploaded;
    entered.await<LobbyEnter>(matchmaking()->join_lobby(peer_lobby),
                              [](const LobbyEnter &) { return std::string("answered"); });
    uploaded.await<LeaderboardScoreUploaded>(user_stats()->upload_leaderboard_score(board, 1, 99, nullptr, 0),
                                             say_uploaded);
    EXPECT_TRUE(matchmaking()->set_lobby_data(own_lobby, "late", "1"));
    pump(u32(folder_task_deadline_s) * 4 - 8); // short of the deadline: still waiting
    EXPECT_EQ(entered.outcome(), "pending");
    EXPECT_EQ(uploaded.outcome(), "pending");
    pump(16);
    EXPECT_EQ(entered.outcome(), "io failure");
    EXPECT_EQ(uploaded.outcome(), "io failure");
    u32 gave_up = 0;
    for (const std::string &line : log.lines())
        gave_up += line.find("gave up") != std::string::npos;
    EXPECT_EQ(gave_up, 2u);
    hold.release();
    pump(4);
    EXPECT_EQ(stored_data(own_lobby, "late"), "1");
    EXPECT_EQ(std::string(matchmaking()->get_lobby_data(own_lobby, "late")), "1");
    EXPECT_EQ(matchmaking()->get_num_lobby_members(peer_lobby), 0);
    std::vector<BoardEntry> entries;
    ASSERT_TRUE(folder_load_board(*hub, "best", &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].score, 7);
}

/// A host whose neighbour took hub.lock before the host started on the folder, and holds it.
class SteamHubHostUnderBusyLock : public SteamHubLockTest {
  protected:
    void before_start() override
    {
        hold = std::make_unique<NeighbourHold>(root);
        ASSERT_GE(hold->fd, 0);
    }

    /// The LobbyDataUpdate callbacks this user heard.
    struct Updates {
        std::vector<LobbyDataUpdate> heard;
        CallbackRegistration registration;
        Updates()
        {
            register_callback(
                registration, callback_lobby_data_update, false,
                [](void *self, const void *data) { static_cast<Updates *>(self)->heard.push_back(as<LobbyDataUpdate>(data)); },
                this);
        }
        ~Updates() { unregister_callback(registration); }
        /// What was heard of `lobby`: "failed" when an update said so, else "changed" when one
        /// came (the others say success), else "none".
        std::string of(u64 lobby) const
        {
            std::string said = "none";
            for (const LobbyDataUpdate &u : heard)
                if (u.lobby == lobby && said != "failed")
                    said = u.success ? "changed" : "failed";
            return said;
        }
    };
    u64 stored_server(u64 lobby)
    {
        LobbyRecord r;
        return load_lobby(*hub, lobby, &r) ? r.server : 0;
    }

    std::unique_ptr<NeighbourHold> hold;
};

// The host creates its lobby (no lock needed), names it and names its game server while the
// neighbour holds the lock, which it keeps well past the 30 s a change waits: the folder holds
// a lobby with no name and server 0. Those are the host's own lobby state, so they wait on:
// once the lock is free they are written, the host hears its lobby changed, and a joiner in
// another process finds the lobby by its name, joins it and reads its game server. (Dropped
// at 30 s, they left a lobby nobody found.)
TEST_F(SteamHubHostUnderBusyLock, AHostsLobbyIsWrittenOnceTheLockIsFreeHoweverLongItWasBusy)
{
    const char *hall = "the sample hall";
    const u64 server = game_server_id(own_user);
    test::LogCapture log("Steam");
    Updates updates;
    const u64 lobby = create_lobby();
    ASSERT_NE(lobby, 0u);
    ASSERT_TRUE(matchmaking()->set_lobby_data(lobby, "name", hall));
    matchmaking()->set_lobby_game_server(lobby, 0, 0, server);

    pump(u32(folder_task_deadline_s) * 4 + 40); // 40 s of the hub's clock, the lock busy throughout
    EXPECT_EQ(stored_data(lobby, "name"), "") << "written under a lock held by another";
    EXPECT_EQ(stored_server(lobby), 0u);
    EXPECT_EQ(std::string(matchmaking()->get_lobby_data(lobby, "name")), hall) << "the host sees its own change";
    EXPECT_EQ(updates.of(lobby), "none");
    EXPECT_FALSE(log.contains("gave up"));
    EXPECT_TRUE(log.contains("lobby data waits on"));
    EXPECT_TRUE(log.contains("a lobby's game server waits on"));

    hold->release();
    ASSERT_TRUE(pump_until([&] { return updates.of(lobby) != "none"; })) << "the host heard nothing of its lobby";
    EXPECT_EQ(updates.of(lobby), "changed");
    EXPECT_EQ(stored_data(lobby, "name"), hall);
    EXPECT_EQ(stored_server(lobby), server);

    Peer joiner(root, peer_user, {"find", hall});
    EXPECT_EQ(joiner.line(), "joined " + hex(lobby) + " server " + hex(server));
    EXPECT_EQ(joiner.wait(), 0);
}

// A change that waited on for the lock and then cannot be made tells the host so: its lobby is
// gone (another program removed the record) or no longer its own, and the update it hears of
// the lobby says "failed", not a lobby silently left without the change.
TEST_F(SteamHubHostUnderBusyLock, AWaitingLobbyChangeThatCannotBeMadeIsReportedAsFailed)
{
    struct Case {
        const char *name;
        std::function<void(LobbyRecord &)> meanwhile; // what another process did to the record
    };
    const Case cases[] = {
        {"the lobby's record was removed", nullptr},
        {"ownership passed on", [](LobbyRecord &r) {
             r.members.push_back(peer_user);
             r.owner = peer_user;
         }},
    };
    set_alive(peer_user, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hold->hold(root);
        ASSERT_GE(hold->fd, 0);
        Updates updates;
        const u64 lobby = create_lobby();
        ASSERT_NE(lobby, 0u);
        ASSERT_TRUE(matchmaking()->set_lobby_data(lobby, "name", "a hall"));
        pump(u32(folder_task_deadline_s) * 4 + 40);
        LobbyRecord r;
        ASSERT_TRUE(load_lobby(*hub, lobby, &r));
        if (c.meanwhile) {
            c.meanwhile(r);
            store_lobby(*hub, r);
        } else {
            erase_lobby(*hub, lobby);
        }
        hold->release();
        ASSERT_TRUE(pump_until([&] { return updates.of(lobby) == "failed"; })) << "heard: " << updates.of(lobby);
        EXPECT_NE(stored_data(lobby, "name"), "a hall");
    }
}

} // namespace
} // namespace tallow::steam
